// Drives one adapter through a driver's discovery and table slots the way usbdevice does: open
// by listed path, initialise the interface, blocking and overlapped writes, one overlapped read
// at a time. Shared by the contract suite and by the drivers' own tests. Plain C++17, no Qt.
#pragma once

#include "drivers/driver_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace contract {

using Bytes = std::vector<uint8_t>;

// The listed device paths of the driver (adapter interfaces only, in the driver's order), or
// an empty list when discovery failed.
std::vector<std::u16string> adapterPaths(const drivers::Driver& driver);

// ASCII-only narrowing for messages and comparisons.
std::string narrow(const std::u16string& text);
std::u16string lowered(const std::u16string& text);

// The calling thread's last-error code after `ok`: 0 when the call succeeded.
inline uint32_t errorOf(bool ok) { return ok ? 0 : drivers::lastError(); }

class TableHost {
public:
    explicit TableHost(const drivers::Driver& driver) : d(driver) {}
    ~TableHost() { close(); }
    TableHost(const TableHost&) = delete;
    TableHost& operator=(const TableHost&) = delete;

    // Opens the adapter listed at `index` and initialises its interface.
    bool open(int index = 0);
    // Frees the interface and closes the file (whatever of the two is held).
    void close();
    // Forgets the handles without releasing them (after a case released them itself).
    void forget()
    {
        iface = nullptr;
        dev = nullptr;
    }

    bool writeBlocking(uint8_t pipe, const Bytes& bytes, uint32_t* transferred = nullptr);
    // Overlapped write bounded by a 750 ms wait; on time-out aborts the pipe, as the write path
    // does. Returns the completion error (0 on success).
    uint32_t writeOverlapped(uint8_t pipe, const Bytes& bytes, uint32_t* transferred = nullptr);
    // One overlapped read of up to `length` bytes; empty when nothing came within timeoutMs (the
    // read is then cancelled). `error` receives the completion error (OperationAborted after that cancel).
    Bytes readOnce(uint8_t pipe, uint32_t timeoutMs, uint32_t length = 512, uint32_t* error = nullptr);

    const drivers::Driver& d;
    drivers::DeviceHandle dev = nullptr;
    drivers::InterfaceHandle iface = nullptr;
    std::u16string path;
};

// An overlapped record with its own event, closed with the object. The caller collects the
// transfer before the object goes.
struct OverlappedIo {
    OverlappedIo() { ov.event = drivers::createEvent(); }
    ~OverlappedIo() { drivers::closeEvent(ov.event); }
    OverlappedIo(const OverlappedIo&) = delete;
    OverlappedIo& operator=(const OverlappedIo&) = delete;
    drivers::Overlapped ov;
    Bytes buffer = Bytes(512);
    uint32_t transferred = 0;
};

} // namespace contract
