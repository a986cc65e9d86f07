// The drivers compiled into this build, in the order the choice asks them. Adding a driver is an
// entry here and its folder beside this file; the seam and the layers above stay as they are.
#include "drivers/driver_table.h"
#include "drivers/virtual/virtual_adapter.h"
#ifdef _WIN32
#include "drivers/winusb/winusb_driver.h"
#endif
#ifdef ZORVIK_HAVE_LIBUSB
#include "drivers/libusb/libusb_driver.h"
#endif

namespace drivers {

namespace {

bool virtualAdapterWanted()
{
    // A test's installed configuration or ZORVIK_SIMULATOR in the environment.
    return virtual_adapter::installed() || simulatorRequested();
}

#if defined(_WIN32) || defined(ZORVIK_HAVE_LIBUSB)
bool always()
{
    return true;
}
#endif

} // namespace

const std::vector<DriverRegistration>& registeredDrivers()
{
    static const std::vector<DriverRegistration> drivers = {
        {"virtual", &virtualAdapterWanted, &virtual_adapter::driver, false},
#ifdef _WIN32
        {"winusb", &always, &winusb::driver, true},
#endif
#ifdef ZORVIK_HAVE_LIBUSB
        {"libusb", &always, &libusb::driver, true},
#endif
    };
    return drivers;
}

} // namespace drivers
