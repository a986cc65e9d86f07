// The platform's own driver where there is no WinUSB. A user-space USB backend (for example one
// built on libusb) slots in here later; until then discovery finds nothing, so an open reports
// that no adapter is present instead of failing in some other way.
#include "../driver_table.h"

namespace usbplat {

const Driver& nativeDriver()
{
    return absentDriver();
}

} // namespace usbplat
