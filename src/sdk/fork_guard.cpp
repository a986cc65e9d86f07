#include "sdk/fork_guard.h"

#include "usbdevice/usbdevice.h"

namespace sdk {

using usbdev::usbdevice;

// One guard for the whole library: the device layer's exit-time clean-up consults the same one.
bool usableInThisProcess()
{
    return usbdevice::usableInThisProcess();
}

} // namespace sdk
