// Built by scripts/check-windows with the MinGW-w64 cross compiler (not run): proves that the
// platform layer, the WinUSB driver and the virtual adapter compile and link for Windows against
// the winusb and setupapi import libraries, and walks the table's wiring.
#include "../../src/UsbDevice/platform/driver_table.h"
#include "../../src/sim/virtual_adapter.h"

#include <cstdio>
#include <vector>

using namespace usbplat;

// Checks that each driver's function table is filled, then drives the active driver through open,
// query, read and close, first as it stands and again with the virtual adapter installed. Only the
// table check decides the exit status, so a machine without a device can still return 0.
// deviceOpener is the one entry that has to be unset.
static int checkTable(const Driver& d)
{
    const DriverTable& t = d.table;
    const bool filled = t.initialize && t.queryDeviceInformation && t.closeHandle && t.writePipe
        && t.getOverlappedResultWrite && t.abortPipe && t.resetPipe && t.waitWrite && t.freeInterface && t.readPipe
        && t.setPipePolicy && t.getOverlappedResultRead && t.waitRead && t.cancelIo && t.queryInterfaceSettings
        && t.queryPipe && d.listInterfacePaths && d.openPath && !t.deviceOpener;
    std::printf("%s: table %s\n", d.name, filled ? "complete" : "INCOMPLETE");
    return filled ? 0 : 1;
}

// Stops after the first path that opens and skips those that do not. The result is 0 whatever
// happens on the way.
static int openFirst(const Driver& d)
{
    std::vector<std::u16string> paths;
    uint32_t e = d.listInterfacePaths(kUsbDeviceInterfaceGuid, &paths);
    std::printf("%s: %u paths (error %u)\n", d.name, unsigned(paths.size()), unsigned(e));
    for (const std::u16string& path : paths) {
        DeviceHandle device = nullptr;
        if (!d.openPath(path, &device))
            continue;
        InterfaceHandle iface = nullptr;
        if (d.table.initialize(device, &iface)) {
            uint8_t speed = 0;
            uint32_t length = 1;
            d.table.queryDeviceInformation(iface, kDeviceSpeedInfo, &length, &speed);
            InterfaceDescriptor desc;
            if (d.table.queryInterfaceSettings(iface, 0, &desc)) {
                for (uint8_t i = 0; i < desc.numEndpoints; ++i) {
                    PipeInformation pipe;
                    if (d.table.queryPipe(iface, 0, i, &pipe))
                        std::printf("  pipe 0x%02x max %u\n", pipe.pipeId, unsigned(pipe.maximumPacketSize));
                }
            }
            // The buffer and ov must outlive the read, which may write to them after readPipe has
            // returned.
            uint8_t buffer[64];
            Overlapped ov;
            ov.event = createEvent();
            uint32_t n = 0;
            // A false return with IoPending means the read has started and will finish later, so
            // it must be waited for.
            if (!d.table.readPipe(iface, 0x81, buffer, sizeof buffer, &n, &ov) && lastError() == err::IoPending) {
                if (d.table.waitRead(ov.event, 20) != kWaitObject0)
                    d.table.cancelIo(device, &ov);
                // The final true waits for completion, also after a cancel. Without it the event
                // would be closed and the stack buffer left while the read could still be using
                // them.
                d.table.getOverlappedResultRead(iface, &ov, &n, true);
            }
            closeEvent(ov.event);
            d.table.freeInterface(iface);
        }
        d.table.closeHandle(device);
        break;
    }
    return 0;
}

int main()
{
    // The plain | evaluates all three checks, so each table is reported even if another is
    // incomplete; || would stop at the first failure.
    int rc = checkTable(nativeDriver()) | checkTable(sim::driver()) | checkTable(absentDriver());
    openFirst(activeDriver());
    sim::Config config;
    sim::install(config);
    openFirst(activeDriver());
    sim::uninstall();
    return rc;
}
