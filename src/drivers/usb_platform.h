// Portable layer below usbdevice: the types the driver operations speak, the calling thread's
// last-error code, manual-reset events, overlapped transfer records, discovery and driver choice.
//
// Plain C++17 with no Qt so that the Windows driver builds with the MinGW-w64 cross compiler.
// Only the Windows driver includes the system's own headers; this layer declares its own names.
// Error numbers are the Windows values on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drivers {

// ---- Error numbers (Windows values) ------------------------------------------------------------
namespace err {
constexpr uint32_t Success = 0;
constexpr uint32_t FileNotFound = 2;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidHandle = 6;
constexpr uint32_t InvalidData = 13;
constexpr uint32_t BadCommand = 22;
constexpr uint32_t WriteFault = 29;
constexpr uint32_t ReadFault = 30;
constexpr uint32_t GenFailure = 31;
constexpr uint32_t SharingViolation = 32;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t SemTimeout = 121;
constexpr uint32_t Busy = 170;
constexpr uint32_t NoMoreItems = 259;
constexpr uint32_t NoSuchDevice = 433;
constexpr uint32_t OperationAborted = 995;
constexpr uint32_t IoIncomplete = 996;
constexpr uint32_t IoPending = 997;
constexpr uint32_t DeviceNotConnected = 1167;
constexpr uint32_t NotFound = 1168;
constexpr uint32_t NoSystemResources = 1450;
} // namespace err

// Wait results.
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The operating system's primitives below are implemented per platform in os/ (namespace
// drivers::os); the using-declarations name them as part of this seam, which is how every
// layer calls them.

// The calling thread's last-error code (SetLastError/GetLastError on Windows, a thread-local elsewhere).
namespace os {
uint32_t lastError();
void setLastError(uint32_t error);
} // namespace os
using os::lastError;
using os::setLastError;

// ---- Handles -----------------------------------------------------------------------------------
// Opaque handles; nullptr is the invalid value on every platform (the Windows driver maps
// INVALID_HANDLE_VALUE to nullptr at its boundary).
struct DeviceFileTag;
struct InterfaceTag;
struct EventTag;
using DeviceHandle = DeviceFileTag*;
using InterfaceHandle = InterfaceTag*;
using EventHandle = EventTag*;

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
bool operator==(const Guid& a, const Guid& b);

// {A5DCBF10-6530-11D2-901F-00C04FB951ED}: the USB device interface class.
constexpr Guid kUsbDeviceInterfaceGuid = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// ---- Manual-reset events -----------------------------------------------------------------------
namespace os {
// Created not signalled. nullptr with the last error set on failure.
EventHandle createEvent();
bool setEvent(EventHandle event);
bool resetEvent(EventHandle event);
void closeEvent(EventHandle event);
// kWaitObject0 when signalled, kWaitTimeout when timeoutMs passed first, kWaitFailed (last error
// set) for an invalid event. timeoutMs kInfinite waits without limit.
uint32_t waitForEvent(EventHandle event, uint32_t timeoutMs);
} // namespace os
using os::closeEvent;
using os::createEvent;
using os::resetEvent;
using os::setEvent;
using os::waitForEvent;

// ---- Thread priority ---------------------------------------------------------------------------
// The receive loop and the transmit worker sleep between packets; on a busy machine a late
// wake-up of either leaves the bus idle, so they ask for more than an ordinary thread gets.
enum class ThreadRole { ReceiveLoop, TransmitWorker };
// Raises the calling thread's scheduling priority as far as the process may without asking for
// anything: on Windows the role's thread priority (time-critical for the receive loop, highest
// for the worker); elsewhere SCHED_FIFO when the administrator granted real-time priority
// (RLIMIT_RTPRIO), else a lower nice value as far as allowed (RLIMIT_NICE, or the privilege to
// lower it), never below its present priority. Returns what it did, for a log line.
namespace os {
std::string raiseThreadPriority(ThreadRole role);
} // namespace os
using os::raiseThreadPriority;

// ---- Overlapped transfer record ----------------------------------------------------------------
// The first five fields lie exactly like the platform's overlapped record on Windows x64, so the
// Windows driver hands it to the kernel as it is. Drivers that run transfers themselves keep the
// completion status in `internal` (err::IoPending while running, else the final error number) and
// the transferred byte count in `internalHigh`, and signal `event` when the transfer ends.
// The caller owns the record and the buffer and keeps both alive until the transfer has been
// collected (GetOverlappedResult returned anything but IoIncomplete).
struct Overlapped {
    uintptr_t internal = 0;
    uintptr_t internalHigh = 0;
    uint32_t offset = 0;
    uint32_t offsetHigh = 0;
    EventHandle event = nullptr;
};

// ---- WinUSB-level records ----------------------------------------------------------------------
constexpr uint32_t kDeviceSpeedInfo = 1; // query type of the speed byte
constexpr uint8_t kSpeedFull = 1;
constexpr uint8_t kSpeedHigh = 3;

constexpr uint32_t kPipeTypeBulk = 2;

// Pipe policy numbers.
namespace policy {
constexpr uint32_t AutoClearStall = 2;
constexpr uint32_t PipeTransferTimeout = 3;
constexpr uint32_t IgnoreShortPackets = 4;
constexpr uint32_t AllowPartialReads = 5;
constexpr uint32_t AutoFlush = 6;
} // namespace policy

struct InterfaceDescriptor {
    uint8_t length = 9;
    uint8_t descriptorType = 4;
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t numEndpoints = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    uint8_t interfaceString = 0;
};

struct PipeInformation {
    uint32_t pipeType = 0;
    uint8_t pipeId = 0;
    uint16_t maximumPacketSize = 0;
    uint8_t interval = 0;
};

} // namespace drivers
