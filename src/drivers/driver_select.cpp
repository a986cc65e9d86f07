// Driver choice and the portable pieces of the seam.
#include "drivers/driver_table.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace drivers {

// Decides which driver's table the layers above call through, and builds the fallback used when
// nothing else applies. activeDriver() takes the override first, then the first registered driver
// whose wanted() holds, then absentDriver(). The choice is made afresh on each call, so code that
// must stay with one driver has to keep the reference it was given.
bool operator==(const Guid& a, const Guid& b)
{
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3
        && std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

bool simulatorRequested()
{
    // Unset, empty and exactly "0" mean no; any other text, even "false" or "00", means yes.
    const char* value = std::getenv("ZORVIK_SIMULATOR");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

namespace {

// Holds a borrowed pointer: an installed driver must outlive its use here.
std::atomic<const Driver*> overridden{nullptr};

Driver makeAbsentDriver()
{
    Driver d;
    d.name = "absent";
    auto fail = [] { setLastError(err::InvalidHandle); return false; };
    auto failWait = [](EventHandle, uint32_t) { setLastError(err::InvalidHandle); return kWaitFailed; };
    // deviceOpener is left empty, so callers must test it first: calling an empty std::function
    // throws.
    DriverTable& t = d.table;
    t.initialize = [fail](DeviceHandle, InterfaceHandle* out) { if (out) *out = nullptr; return fail(); };
    t.queryDeviceInformation = [fail](InterfaceHandle, uint32_t, uint32_t*, void*) { return fail(); };
    t.closeHandle = [fail](DeviceHandle) { return fail(); };
    // The count is zeroed before failing, so a caller that reads it regardless sees no bytes
    // moved.
    t.writePipe = [fail](InterfaceHandle, uint8_t, const uint8_t*, uint32_t, uint32_t* n, Overlapped*) {
        if (n) *n = 0;
        return fail();
    };
    t.getOverlappedResultWrite = [fail](InterfaceHandle, Overlapped*, uint32_t* n, bool) {
        if (n) *n = 0;
        return fail();
    };
    t.abortPipe = [fail](InterfaceHandle, uint8_t) { return fail(); };
    t.resetPipe = [fail](InterfaceHandle, uint8_t) { return fail(); };
    t.waitWrite = failWait;
    t.freeInterface = [fail](InterfaceHandle) { return fail(); };
    t.readPipe = [fail](InterfaceHandle, uint8_t, uint8_t*, uint32_t, uint32_t* n, Overlapped*) {
        if (n) *n = 0;
        return fail();
    };
    t.setPipePolicy = [fail](InterfaceHandle, uint8_t, uint32_t, uint32_t, const void*) { return fail(); };
    t.getOverlappedResultRead = [fail](InterfaceHandle, Overlapped*, uint32_t* n, bool) {
        if (n) *n = 0;
        return fail();
    };
    t.waitRead = failWait;
    t.cancelIo = [fail](DeviceHandle, Overlapped*) { return fail(); };
    t.queryInterfaceSettings = [fail](InterfaceHandle, uint8_t, InterfaceDescriptor*) { return fail(); };
    t.queryPipe = [fail](InterfaceHandle, uint8_t, uint8_t, PipeInformation*) { return fail(); };
    // Finding nothing is a success: 0 with an empty list reads as "no adapter", not as a failed
    // discovery.
    d.listInterfacePaths = [](const Guid&, std::vector<std::u16string>* paths) -> uint32_t {
        if (paths) paths->clear();
        return 0;
    };
    d.openPath = [](const std::u16string&, DeviceHandle* out) {
        if (out) *out = nullptr;
        setLastError(err::FileNotFound);
        return false;
    };
    return d;
}

} // namespace

const Driver& absentDriver()
{
    static const Driver d = makeAbsentDriver();
    return d;
}

void overrideDriver(const Driver* driver)
{
    overridden.store(driver);
}

const Driver& activeDriver()
{
    if (const Driver* d = overridden.load())
        return *d;
    for (const DriverRegistration& r : registeredDrivers())
        if (r.wanted())
            return r.driver();
    return absentDriver();
}

const Driver& nativeDriver()
{
    // Neither the override nor wanted() is consulted, so this finds the platform's driver even
    // while the virtual one is active.
    for (const DriverRegistration& r : registeredDrivers())
        if (r.native)
            return r.driver();
    return absentDriver();
}

} // namespace drivers
