// What the libusb driver's files share: the state kept for the process, the records of devices,
// interfaces, requests and transfers, and the functions one file offers the others. Everything
// here is guarded by State::m unless a function says otherwise.
#pragma once

#include "drivers/driver_table.h"

#include "common/thread_annotations.h"

#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace drivers::libusb {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kVendorId = 0x0caa;
constexpr uint16_t kProductId = 0x1250;
// How long a free or close waits for the transfers it cancelled to come back from the kernel.
constexpr auto kDrainLimit = std::chrono::seconds(2);

struct Interface;

// One host transfer: an overlapped record the caller collects, or a blocking call's own.
struct Request {
    Overlapped* ov = nullptr;
    uint8_t pipe = 0;
    bool read = false;
    uint8_t* buffer = nullptr; // reads: the caller's buffer
    uint32_t length = 0;
    bool done = false;
    uint32_t error = 0;
    uint32_t bytes = 0;
    int waiters = 0;          // collects blocked on it; the last one releases it
    bool timed = false;       // reads with a pipe transfer time-out
    Clock::time_point deadline;
    struct Urb* urb = nullptr; // writes: the transfer carrying it
};

// One libusb transfer in flight, with its own buffer.
struct Urb {
    libusb_transfer* transfer = nullptr;
    std::shared_ptr<Interface> iface; // the pipe state outlives the transfer
    uint8_t pipe = 0;
    Request* request = nullptr; // OUT: the write it carries, until that write ended otherwise
    bool discard = false;       // IN: what it brings is dropped (aborted pipe, freed interface)
    bool cancelled = false;
    std::vector<uint8_t> buffer;
};

struct PipeState {
    bool present = false;
    uint8_t address = 0;
    uint16_t maxPacket = 64;
    uint32_t timeoutMs = 0;   // PIPE_TRANSFER_TIMEOUT, 0 = none
    uint8_t values[10] = {};  // the one-byte policies as set (their behaviour is fixed, see top)
    std::deque<Request*> reads;                  // IN: pending reads, oldest first
    std::deque<std::vector<uint8_t>> packets;    // IN: packets received and not yet read
    size_t offset = 0;                           // IN: bytes of packets.front() already read
    std::vector<Urb*> urbs;                      // transfers in flight on this pipe
};

struct Device {
    uintptr_t handle = 0;
    libusb_device* dev = nullptr; // referenced while open
    libusb_device_handle* usb = nullptr;
    std::string location;         // "bus1-port3.2"
    int interfaceNumber = 0;
    bool gone = false;
    bool closing = false;
    int ioUsers = 0; // synchronous libusb calls running outside the lock
    std::shared_ptr<Interface> iface;
    InterfaceDescriptor descriptor;
    std::vector<PipeInformation> pipes; // in descriptor order
    uint8_t speed = kSpeedFull;
};

struct Interface {
    uintptr_t handle = 0;
    std::shared_ptr<Device> device;
    bool freed = false;
    PipeState pipes[4]; // 0x01, 0x02, 0x81, 0x82
    // Overlapped requests not yet collected; a collect that waits holds its own reference, so a
    // free may drop them meanwhile.
    std::vector<std::shared_ptr<Request>> tracked;
    std::vector<Request*> blocking;                // blocking calls waiting
};

inline int slotOf(uint8_t pipe)
{
    switch (pipe) {
    case 0x01: return 0;
    case 0x02: return 1;
    case 0x81: return 2;
    case 0x82: return 3;
    default: return -1;
    }
}

inline bool fail(uint32_t error)
{
    setLastError(error);
    return false;
}

// Everything the driver knows, for the life of the process.
struct State {
    // Serialises the one-time creation of the context and the event thread; held while that
    // creation takes m.
    annotated::Mutex<std::mutex> initMutex ZORVIK_ACQUIRED_BEFORE(m);
    // Guards everything below and every Device, Interface, Request, Urb and PipeState, and the
    // overlapped records while the driver owns them. Taken by the slots and by libusb's callbacks
    // on the event thread; nothing is taken after it except an event's own lock (setEvent) and
    // libusb's internal locks (submit, cancel). No call that waits for the event thread
    // (libusb_open, libusb_close, interface claim and release, clear halt) runs under it.
    annotated::Mutex<std::mutex> m;
    std::condition_variable changed; // a request finished, a transfer came back, a call ended
    libusb_context* ctx = nullptr;
    uint64_t nextId = 1;
    std::map<uintptr_t, std::shared_ptr<Device>> devices;
    std::map<uintptr_t, std::shared_ptr<Interface>> interfaces;
    int timedReads = 0;
    std::thread* events = nullptr; // the event thread, never joined
    std::set<std::string> permissionHinted;
};

// The driver's state, made on first use and never destroyed.
State& state();

// ---- the process context (libusb_context.cpp) ---------------------------------------------------

// The process's context, made on first use; nullptr where there is no USB to reach (no usbfs),
// asked again next time. The event thread runs from then on for the life of the process.
libusb_context* context();

// ---- completion and transfers, under the lock (libusb_transfers.cpp) ----------------------------

void finish(State& s, Request* r, uint32_t error, uint32_t bytes);
void unqueueRead(PipeState& p, Request* r);
void cancelUrb(Urb* u);
// Ends every request of the pipe (or of all pipes) with `error` and cancels what runs beneath.
void endPipe(State& s, Interface& i, int slot, uint32_t error);
void endInterface(State& s, Interface& i, uint32_t error);
void markGone(State& s, Device& d);
size_t urbsInFlight(const Interface& i);
// Hands packets received to pending reads, one packet (or what is left of it) per read.
void serve(State& s, PipeState& p);
// Submits one packet-sized IN transfer on the pipe; the libusb error on failure.
int submitIn(Interface& i, PipeState& p, const std::shared_ptr<Interface>& self);
// Every transfer's completion, on the event thread.
void LIBUSB_CALL onTransfer(libusb_transfer* transfer);

// ---- discovery and opening (libusb_discovery.cpp) -----------------------------------------------

uint32_t listPaths(const Guid& guid, std::vector<std::u16string>* paths);
bool openPath(const std::u16string& path, DeviceHandle* out);

// ---- the registry of handles and requests, under the lock (libusb_registry.cpp) -----------------

std::shared_ptr<Device> deviceOf(State& s, DeviceHandle handle, uint32_t& error);
// The interface, or nullptr with `error`: InvalidHandle for an unknown handle,
// DeviceNotConnected once the adapter went.
std::shared_ptr<Interface> interfaceOf(State& s, InterfaceHandle handle, uint32_t& error);
std::shared_ptr<Request> findShared(Interface& i, const Overlapped* ov);
Request* findTracked(Interface& i, const Overlapped* ov);
void release(Interface& i, Request* r);
// A record may be submitted again once its earlier transfer ended and nobody waits on it.
bool reusable(Interface& i, const Overlapped* ov);
Request* newRequest(Interface& i, Overlapped* ov, uint8_t pipe);
// Waits, the lock released meanwhile, until the request is done.
void waitDone(State& s, annotated::UniqueLock<std::mutex>& lock, Request* r) ZORVIK_REQUIRES(s.m);
// Frees the interface's state: every request ends as OperationAborted, the transfers are
// cancelled and waited for (bounded), the handle is dead.
void freeLocked(State& s, annotated::UniqueLock<std::mutex>& lock, const std::shared_ptr<Interface>& i)
    ZORVIK_REQUIRES(s.m);

} // namespace drivers::libusb
