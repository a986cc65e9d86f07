// The driver-operation table: every pipe-level call of usbdevice's open, close, write and shared
// receive paths goes through one of these slots. A driver (WinUSB on Windows, libusb on Linux, the
// virtual adapter everywhere) fills them; usbdevice never calls a platform function by name.
//
// Common rules for every slot:
//  - A slot returns the platform's boolean (or wait result) and leaves the calling thread's
//    last-error code (drivers::lastError) set on failure; on success the code is unspecified
//    unless the slot says otherwise.
//  - Slots are thread-safe: usbdevice calls the write slots on the transmit worker, the read slots
//    on its receive threads and abort/cancel slots from yet other threads, at the same time.
//  - usbdevice holds no lock of its own across a read slot; it holds writeMutex (data pipe) or
//    commandWriteMutex (command pipe) across the write slots. A slot never calls back into
//    usbdevice, so no usbdevice lock can be taken inside a slot.
//  - A vanished adapter fails every call with err::DeviceNotConnected, err::NoSuchDevice,
//    err::InvalidHandle or err::BadCommand, and completes every pending transfer with one of
//    those codes (the disconnection codes).
//  - Error numbers below are drivers::err names (usb_platform.h); wait results are kWait*.
#pragma once

#include "usb_platform.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace drivers {

struct DriverTable {
    // 0: opens the adapter for an open. (guid, out handle) -> true with an open device handle, or
    //    false with the last error set. Empty after construction; the session layer fills it only
    //    while it opens a chosen path, otherwise usbdevice uses its own discovery. May block briefly
    //    (a file open); called on the session thread under openMutex.
    std::function<bool(const Guid& guid, DeviceHandle* out)> deviceOpener;

    // 1: WinUsb_Initialize. (device file, out interface) -> true with an interface handle.
    //    Errors: InvalidHandle for an invalid device handle, a disconnection code when the adapter
    //    is gone.
    std::function<bool(DeviceHandle device, InterfaceHandle* out)> initialize;

    // 2: WinUsb_QueryDeviceInformation. (interface, kDeviceSpeedInfo, in/out length 1, buffer) ->
    //    true with one speed byte (kSpeedFull or kSpeedHigh). Non-blocking.
    std::function<bool(InterfaceHandle iface, uint32_t infoType, uint32_t* length, void* buffer)>
        queryDeviceInformation;

    // 3: CloseHandle on the device file. -> true with the handle released; every later call with
    //    it fails with InvalidHandle. Non-blocking.
    std::function<bool(DeviceHandle device)> closeHandle;

    // 4: WinUsb_WritePipe. (interface, pipe id, bytes, length, transferred, overlapped)
    //    overlapped == nullptr: blocking; returns when the adapter took the bytes (true, *transferred
    //    = count) or the pipe's transfer time-out passed (false, SemTimeout), or the pipe was
    //    aborted (false, OperationAborted). Bounded by PIPE_TRANSFER_TIMEOUT (0 = no limit).
    //    overlapped != nullptr: false with IoPending while the write runs (or true if done at
    //    once); the write completes through the record and its event. Errors at submit:
    //    InvalidHandle, InvalidParameter, a disconnection code.
    std::function<bool(InterfaceHandle iface, uint8_t pipe, const uint8_t* data, uint32_t length,
                       uint32_t* transferred, Overlapped* overlapped)>
        writePipe;

    // 5: WinUsb_GetOverlappedResult for the write path. (interface, record, transferred, wait)
    //    With wait = true blocks until the write ends; then true with the count, or false with the
    //    completion error (SemTimeout, OperationAborted after an abort, disconnection codes).
    std::function<bool(InterfaceHandle iface, Overlapped* overlapped, uint32_t* transferred, bool wait)>
        getOverlappedResultWrite;

    // 6: WinUsb_AbortPipe. (interface, pipe) -> every pending transfer on that pipe completes at
    //    once with OperationAborted; a blocked synchronous write on it returns false with
    //    OperationAborted. Non-blocking.
    std::function<bool(InterfaceHandle iface, uint8_t pipe)> abortPipe;

    // 7: WinUsb_ResetPipe. (interface, pipe) -> pipe halt and data toggle cleared. Non-blocking.
    std::function<bool(InterfaceHandle iface, uint8_t pipe)> resetPipe;

    // 8: WaitForSingleObject on a write's event. (event, ms; the write path passes 750) ->
    //    kWaitObject0 signalled, kWaitTimeout, kWaitFailed. Blocks at most ms.
    std::function<uint32_t(EventHandle event, uint32_t timeoutMs)> waitWrite;

    // 9: WinUsb_Free. (interface) -> handle released; pending transfers on it complete with
    //    OperationAborted.
    std::function<bool(InterfaceHandle iface)> freeInterface;

    // 10: WinUsb_ReadPipe, overlapped. (interface, pipe, buffer, length, transferred, record) ->
    //     false with IoPending while the read runs (true if it completed at once). A read
    //     completes as soon as one USB packet arrived (partial reads allowed, short packets not
    //     ignored).
    std::function<bool(InterfaceHandle iface, uint8_t pipe, uint8_t* buffer, uint32_t length,
                       uint32_t* transferred, Overlapped* overlapped)>
        readPipe;

    // 11: WinUsb_SetPipePolicy. (interface, pipe, policy, value length 1 or 4, value) -> true when
    //     applied. Non-blocking.
    std::function<bool(InterfaceHandle iface, uint8_t pipe, uint32_t policyType, uint32_t valueLength,
                       const void* value)>
        setPipePolicy;

    // 12: WinUsb_GetOverlappedResult for the read paths. (interface, record, transferred, wait)
    //     wait = false on a running read: false with IoIncomplete. Finished: true with the count,
    //     or false with the completion error (OperationAborted when cancelled or aborted,
    //     SemTimeout, disconnection codes).
    std::function<bool(InterfaceHandle iface, Overlapped* overlapped, uint32_t* transferred, bool wait)>
        getOverlappedResultRead;

    // 13: WaitForSingleObject on a read's event. (event, ms; kInfinite waits without limit, and
    //     the receive loops use it: a cancel (14) of the read ends such a wait) -> kWaitObject0,
    //     kWaitTimeout, or kWaitFailed.
    std::function<uint32_t(EventHandle event, uint32_t timeoutMs)> waitRead;

    // 14: CancelIoEx. (device file, record) -> only that transfer is cancelled; it completes with
    //     OperationAborted (unless it had already finished) and its event is signalled at once.
    //     May be called from any thread. false with NotFound when nothing was running.
    std::function<bool(DeviceHandle device, Overlapped* overlapped)> cancelIo;

    // 15: WinUsb_QueryInterfaceSettings. (interface, alternate setting 0, out descriptor) -> true
    //     with the descriptor; numEndpoints is what the endpoint query walks.
    std::function<bool(InterfaceHandle iface, uint8_t altSetting, InterfaceDescriptor* out)>
        queryInterfaceSettings;

    // 16: WinUsb_QueryPipe. (interface, alternate setting 0, endpoint index, out info) -> true with
    //     pipe type (bulk is 2), pipe id and maximum packet size.
    std::function<bool(InterfaceHandle iface, uint8_t altSetting, uint8_t pipeIndex, PipeInformation* out)>
        queryPipe;
};

// What a driver offers besides the table: discovery and opening a device path.
struct Driver {
    const char* name = "";
    DriverTable table;

    // The device paths (UTF-16) of present interfaces of the given class, in the platform's order,
    // unfiltered. Returns 0, or the error number when the set of present devices cannot be
    // obtained (paths empty) or the walk ended on an unexpected error (paths holds what was found
    // before). The caller filters by "vid_0caa&pid_1250" without regard to case.
    std::function<uint32_t(const Guid& guid, std::vector<std::u16string>* paths)> listInterfacePaths;

    // Opens a device path exclusively for overlapped I/O (CreateFileW, no sharing, OPEN_EXISTING).
    // Errors: FileNotFound not present, SharingViolation already open elsewhere, AccessDenied.
    std::function<bool(const std::u16string& path, DeviceHandle* out)> openPath;
};

// True when ZORVIK_SIMULATOR is set to a non-empty value other than "0".
bool simulatorRequested();

// One driver compiled into this build. The list of them is drivers/drivers.cpp: a new driver is
// one entry there, and nothing in this seam names a particular driver.
struct DriverRegistration {
    const char* name;
    // True when this process should use the driver now (asked before every open and discovery).
    bool (*wanted)();
    // The driver itself; its reference stays valid for the life of the process.
    const Driver& (*driver)();
    // The platform's own route to real adapters (not the virtual adapter).
    bool native;
};

// The drivers of this build, the most specific first: the first whose `wanted` holds is used.
const std::vector<DriverRegistration>& registeredDrivers();

// The driver for this process right now: the first registered driver that is wanted (the
// virtual adapter when requested or installed by a test, then the platform's own driver, WinUSB
// on Windows), else a driver that finds nothing. The returned reference stays valid for the life
// of the process.
const Driver& activeDriver();

// The platform's own driver, or the driver that finds nothing where there is none.
const Driver& nativeDriver();
// A driver whose discovery finds nothing and whose slots fail with err::InvalidHandle.
const Driver& absentDriver();

// Test hook: use this driver instead of the choice above, or nullptr to go back to it.
void overrideDriver(const Driver* driver);

} // namespace drivers
