// The libusb driver. Every slot keeps WinUSB's behaviour, which the layers above were written
// against, on top of libusb's asynchronous transfers:
//  - one libusb context for the process and one event thread that completes transfers into the
//    callers' overlapped records and signals their events;
//  - a read completes with one USB packet: each pending read keeps one packet-sized IN transfer
//    in flight, and what a packet brings beyond the read's length waits for the next read (as
//    with ALLOW_PARTIAL_READS); a zero-length packet completes a read with 0 bytes;
//  - a write is one OUT transfer whose time-out is the pipe's PIPE_TRANSFER_TIMEOUT;
//  - abort, cancel and free complete the callers' records at once with 995 and cancel the
//    transfers underneath; the transfers' own buffers are the driver's, so a record may go as
//    soon as it was collected;
//  - an adapter that went away (a transfer or call reports no device, or the hotplug monitor saw
//    it leave) fails every later call and every pending transfer with 1167.
#include "drivers/libusb/libusb_driver.h"

#include "drivers/libusb/libusb_errors.h"

#include <libusb.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace usbplat {

namespace {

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

int slotOf(uint8_t pipe)
{
    switch (pipe) {
    case 0x01: return 0;
    case 0x02: return 1;
    case 0x81: return 2;
    case 0x82: return 3;
    default: return -1;
    }
}

bool fail(uint32_t error)
{
    setLastError(error);
    return false;
}

// Everything the driver knows, for the life of the process.
struct State {
    // Guards everything below and every Device, Interface, Request, Urb and PipeState, and the
    // overlapped records while the driver owns them. Taken by the slots and by libusb's callbacks
    // on the event thread; nothing is taken after it except an event's own lock (setEvent) and
    // libusb's internal locks (submit, cancel). No call that waits for the event thread
    // (libusb_open, libusb_close, interface claim and release, clear halt) runs under it.
    std::mutex m;
    std::condition_variable changed; // a request finished, a transfer came back, a call ended
    libusb_context* ctx = nullptr;
    uint64_t nextId = 1;
    std::map<uintptr_t, std::shared_ptr<Device>> devices;
    std::map<uintptr_t, std::shared_ptr<Interface>> interfaces;
    int timedReads = 0;
    std::thread* events = nullptr; // the event thread, never joined
    std::set<std::string> permissionHinted;
};

State& state()
{
    static State* s = new State; // outlives every static destructor that might still call in
    return *s;
}

// Serialises the one-time creation of the context and the event thread (taken before m).
std::mutex& initMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

// ---- completion --------------------------------------------------------------------------------

void finish(State& s, Request* r, uint32_t error, uint32_t bytes)
{
    if (r->done)
        return;
    r->done = true;
    r->error = error;
    r->bytes = bytes;
    if (r->timed) {
        r->timed = false;
        --s.timedReads;
    }
    if (r->ov) {
        r->ov->internal = error;
        r->ov->internalHigh = bytes;
        if (r->ov->event)
            setEvent(r->ov->event);
    }
    s.changed.notify_all();
}

void unqueueRead(PipeState& p, Request* r)
{
    auto it = std::find(p.reads.begin(), p.reads.end(), r);
    if (it != p.reads.end())
        p.reads.erase(it);
}

void cancelUrb(Urb* u)
{
    if (u->cancelled)
        return;
    u->cancelled = true;
    libusb_cancel_transfer(u->transfer); // it comes back through the callback
}

// Ends every request of the pipe (or of all pipes) with `error` and cancels what runs beneath.
void endPipe(State& s, Interface& i, int slot, uint32_t error)
{
    PipeState& p = i.pipes[slot];
    for (Request* r : std::deque<Request*>(p.reads))
        finish(s, r, error, 0);
    p.reads.clear();
    p.packets.clear();
    p.offset = 0;
    for (Urb* u : p.urbs) {
        if (u->request) {
            finish(s, u->request, error, 0);
            u->request->urb = nullptr;
            u->request = nullptr;
        }
        u->discard = true;
        cancelUrb(u);
    }
    for (Request* r : i.blocking)
        if (r->pipe == p.address)
            finish(s, r, error, 0);
}

void endInterface(State& s, Interface& i, uint32_t error)
{
    for (int slot = 0; slot < 4; ++slot)
        endPipe(s, i, slot, error);
    for (auto& r : i.tracked)
        finish(s, r.get(), error, 0);
    for (Request* r : i.blocking)
        finish(s, r, error, 0);
}

void markGone(State& s, Device& d)
{
    if (d.gone)
        return;
    d.gone = true;
    if (d.iface)
        endInterface(s, *d.iface, err::DeviceNotConnected);
    s.changed.notify_all();
}

size_t urbsInFlight(const Interface& i)
{
    size_t n = 0;
    for (const PipeState& p : i.pipes)
        n += p.urbs.size();
    return n;
}

// ---- IN pipes ------------------------------------------------------------------------------------

// Hands packets received to pending reads, one packet (or what is left of it) per read.
void serve(State& s, PipeState& p)
{
    while (!p.reads.empty() && !p.packets.empty()) {
        Request* r = p.reads.front();
        const std::vector<uint8_t>& packet = p.packets.front();
        const size_t left = packet.size() - p.offset;
        const uint32_t n = uint32_t(std::min<size_t>(left, r->length));
        if (n)
            std::memcpy(r->buffer, packet.data() + p.offset, n);
        p.offset += n;
        if (p.offset >= packet.size()) {
            p.packets.pop_front();
            p.offset = 0;
        }
        p.reads.pop_front();
        finish(s, r, 0, n);
    }
}

void LIBUSB_CALL onTransfer(libusb_transfer* transfer);

// Submits one packet-sized IN transfer on the pipe; the libusb error on failure.
int submitIn(Interface& i, PipeState& p, const std::shared_ptr<Interface>& self)
{
    auto* u = new Urb;
    u->iface = self;
    u->pipe = p.address;
    u->buffer.assign(p.maxPacket ? p.maxPacket : 64, 0);
    u->transfer = libusb_alloc_transfer(0);
    if (!u->transfer) {
        delete u;
        return LIBUSB_ERROR_NO_MEM;
    }
    libusb_fill_bulk_transfer(u->transfer, i.device->usb, p.address, u->buffer.data(), int(u->buffer.size()),
                              onTransfer, u, 0);
    const int rc = libusb_submit_transfer(u->transfer);
    if (rc != 0) {
        libusb_free_transfer(u->transfer);
        delete u;
        return rc;
    }
    p.urbs.push_back(u);
    return 0;
}

// Keeps one transfer in flight per pending read. A submit that fails ends the reads left
// without a transfer.
void topUp(State& s, const std::shared_ptr<Interface>& self, PipeState& p)
{
    Interface& i = *self;
    if (i.freed || i.device->gone)
        return;
    while (p.urbs.size() < p.reads.size()) {
        const int rc = submitIn(i, p, self);
        if (rc == 0)
            continue;
        if (rc == LIBUSB_ERROR_NO_DEVICE) {
            markGone(s, *i.device);
            return;
        }
        while (p.urbs.size() < p.reads.size()) {
            Request* r = p.reads.back();
            p.reads.pop_back();
            finish(s, r, lu::errorFor(rc), 0);
        }
    }
}

void LIBUSB_CALL onTransfer(libusb_transfer* transfer)
{
    State& s = state();
    auto* u = static_cast<Urb*>(transfer->user_data);
    {
        std::lock_guard<std::mutex> lock(s.m);
        Interface& i = *u->iface;
        const int slot = slotOf(u->pipe);
        PipeState& p = i.pipes[slot];
        p.urbs.erase(std::remove(p.urbs.begin(), p.urbs.end(), u), p.urbs.end());
        const uint32_t error = lu::errorFor(transfer->status);
        const uint32_t actual = transfer->actual_length > 0 ? uint32_t(transfer->actual_length) : 0;
        if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE)
            markGone(s, *i.device);
        if (u->pipe & 0x80) {
            const bool usable = !u->discard && !i.freed && !i.device->gone;
            if (usable && (transfer->status == LIBUSB_TRANSFER_COMPLETED ||
                           (transfer->status == LIBUSB_TRANSFER_CANCELLED && actual > 0))) {
                p.packets.emplace_back(u->buffer.begin(), u->buffer.begin() + actual);
                serve(s, p);
            } else if (usable && transfer->status != LIBUSB_TRANSFER_CANCELLED && !p.reads.empty()) {
                // A stall or a wire error ends the oldest read; the others go on.
                Request* r = p.reads.front();
                p.reads.pop_front();
                finish(s, r, error, 0);
            }
            if (usable)
                topUp(s, u->iface, p);
        } else if (u->request) {
            Request* r = u->request;
            r->urb = nullptr;
            finish(s, r, error, error ? 0 : actual);
        }
        s.changed.notify_all();
    }
    libusb_free_transfer(transfer);
    delete u;
}

// ---- the context and its event thread ------------------------------------------------------------

int LIBUSB_CALL onDeviceLeft(libusb_context*, libusb_device* dev, libusb_hotplug_event, void*)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    for (auto& entry : s.devices)
        if (entry.second->dev == dev)
            markGone(s, *entry.second);
    return 0;
}

void expireReads(State& s)
{
    if (s.timedReads == 0)
        return;
    const auto now = Clock::now();
    for (auto& entry : s.interfaces)
        for (PipeState& p : entry.second->pipes)
            for (Request* r : std::deque<Request*>(p.reads))
                if (r->timed && r->deadline <= now) {
                    unqueueRead(p, r);
                    finish(s, r, err::SemTimeout, 0);
                }
}

void eventLoop(libusb_context* ctx)
{
    State& s = state();
    for (;;) {
        bool timed;
        {
            std::lock_guard<std::mutex> lock(s.m);
            timed = s.timedReads > 0;
        }
        // Transfers, hotplug and a new timed read (libusb_interrupt_event_handler) end the wait
        // early; with no deadline to watch the period is only a safety net.
        timeval tv{timed ? 0 : 1, timed ? 10000 : 0};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        std::lock_guard<std::mutex> lock(s.m);
        expireReads(s);
    }
}

// The process's context, made on first use; nullptr where there is no USB to reach (no usbfs),
// asked again next time. The event thread runs from then on for the life of the process.
libusb_context* context()
{
    State& s = state();
    std::lock_guard<std::mutex> init(initMutex());
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.ctx)
            return s.ctx;
    }
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0 || !ctx)
        return nullptr;
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
                                         kVendorId, kProductId, LIBUSB_HOTPLUG_MATCH_ANY, onDeviceLeft,
                                         nullptr, nullptr);
    // Never joined: it serves the context for the life of the process.
    auto* events = new std::thread(eventLoop, ctx);
    // Named, so that its wake-ups can be told from the others' (/proc/<pid>/task/*/comm).
    pthread_setname_np(events->native_handle(), "libusb-events");
    std::lock_guard<std::mutex> lock(s.m);
    s.ctx = ctx;
    s.events = events;
    return ctx;
}

// ---- discovery -----------------------------------------------------------------------------------

std::string locationOf(libusb_device* dev)
{
    std::string text = "bus" + std::to_string(libusb_get_bus_number(dev));
    uint8_t ports[8] = {};
    const int n = libusb_get_port_numbers(dev, ports, int(sizeof ports));
    if (n <= 0)
        return text + "-addr" + std::to_string(libusb_get_device_address(dev));
    text += "-port";
    for (int k = 0; k < n; ++k) {
        if (k)
            text += '.';
        text += std::to_string(ports[k]);
    }
    return text;
}

std::u16string pathFor(const std::string& location)
{
    const std::string text = "\\\\?\\usb#vid_0caa&pid_1250#" + location + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    return std::u16string(text.begin(), text.end());
}

std::u16string lower(std::u16string text)
{
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return text;
}

bool isAdapter(libusb_device* dev)
{
    libusb_device_descriptor desc{};
    return libusb_get_device_descriptor(dev, &desc) == 0 && desc.idVendor == kVendorId && desc.idProduct == kProductId;
}

uint32_t listPaths(const Guid& guid, std::vector<std::u16string>* paths)
{
    if (paths)
        paths->clear();
    if (!(guid == kUsbDeviceInterfaceGuid))
        return 0;
    libusb_context* ctx = context();
    if (!ctx)
        return 0; // no USB on this machine: no adapters, not an error
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0)
        return lu::errorFor(int(n));
    std::vector<std::string> found;
    for (ssize_t k = 0; k < n; ++k)
        if (isAdapter(list[k]))
            found.push_back(locationOf(list[k]));
    libusb_free_device_list(list, 1);
    // A stable order whatever the order of enumeration.
    std::sort(found.begin(), found.end());
    if (paths)
        for (const std::string& location : found)
            paths->push_back(pathFor(location));
    return 0;
}

void hintPermissions(State& s, const std::string& location, libusb_device* dev)
{
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.permissionHinted.insert(location).second)
            return;
    }
    std::fprintf(stderr,
                 "zorvik: no permission to open the adapter at %s (/dev/bus/usb/%03u/%03u); install "
                 "udev/60-zorvik.rules as /etc/udev/rules.d/60-zorvik.rules, then run "
                 "'udevadm control --reload-rules && udevadm trigger' and plug the adapter in again\n",
                 location.c_str(), unsigned(libusb_get_bus_number(dev)), unsigned(libusb_get_device_address(dev)));
}

void describe(Device& d)
{
    const libusb_speed speed = libusb_speed(libusb_get_device_speed(d.dev));
    d.speed = speed >= LIBUSB_SPEED_HIGH ? kSpeedHigh : kSpeedFull;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(d.dev, &config) != 0 || !config) {
        if (libusb_get_config_descriptor(d.dev, 0, &config) != 0)
            config = nullptr;
    }
    if (!config || config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
        if (config)
            libusb_free_config_descriptor(config);
        return;
    }
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    d.interfaceNumber = alt.bInterfaceNumber;
    d.descriptor.length = alt.bLength;
    d.descriptor.descriptorType = alt.bDescriptorType;
    d.descriptor.interfaceNumber = alt.bInterfaceNumber;
    d.descriptor.alternateSetting = alt.bAlternateSetting;
    d.descriptor.numEndpoints = alt.bNumEndpoints;
    d.descriptor.interfaceClass = alt.bInterfaceClass;
    d.descriptor.interfaceSubClass = alt.bInterfaceSubClass;
    d.descriptor.interfaceProtocol = alt.bInterfaceProtocol;
    d.descriptor.interfaceString = alt.iInterface;
    for (int k = 0; k < alt.bNumEndpoints; ++k) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[k];
        PipeInformation info;
        info.pipeType = ep.bmAttributes & 0x3;
        info.pipeId = ep.bEndpointAddress;
        info.maximumPacketSize = uint16_t(ep.wMaxPacketSize & 0x7FF);
        info.interval = ep.bInterval;
        d.pipes.push_back(info);
    }
    libusb_free_config_descriptor(config);
}

bool openPath(const std::u16string& path, DeviceHandle* out)
{
    if (!out)
        return fail(err::InvalidParameter);
    *out = nullptr;
    State& s = state();
    libusb_context* ctx = context();
    if (!ctx)
        return fail(err::FileNotFound);
    const std::u16string wanted = lower(path);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0)
        return fail(lu::errorFor(int(n)));
    libusb_device* dev = nullptr;
    std::string location;
    for (ssize_t k = 0; k < n && !dev; ++k)
        if (isAdapter(list[k]) && lower(pathFor(locationOf(list[k]))) == wanted) {
            dev = libusb_ref_device(list[k]);
            location = locationOf(dev);
        }
    libusb_free_device_list(list, 1);
    if (!dev)
        return fail(err::FileNotFound);

    {
        std::lock_guard<std::mutex> lock(s.m);
        for (auto& entry : s.devices)
            if (entry.second->location == location && !entry.second->gone) {
                libusb_unref_device(dev);
                return fail(err::SharingViolation);
            }
    }

    libusb_device_handle* usb = nullptr;
    int rc = libusb_open(dev, &usb);
    if (rc != 0) {
        if (rc == LIBUSB_ERROR_ACCESS)
            hintPermissions(s, location, dev);
        libusb_unref_device(dev);
        return fail(rc == LIBUSB_ERROR_NO_DEVICE ? err::FileNotFound : lu::errorFor(rc));
    }
    auto d = std::make_shared<Device>();
    d->dev = dev;
    d->usb = usb;
    d->location = location;
    describe(*d);
    rc = libusb_claim_interface(usb, d->interfaceNumber);
    if (rc != 0) {
        if (rc == LIBUSB_ERROR_ACCESS)
            hintPermissions(s, location, dev);
        libusb_close(usb);
        libusb_unref_device(dev);
        return fail(rc == LIBUSB_ERROR_NO_DEVICE ? err::FileNotFound : lu::errorFor(rc));
    }

    {
        std::lock_guard<std::mutex> lock(s.m);
        bool taken = false;
        for (auto& entry : s.devices)
            taken = taken || (entry.second->location == location && !entry.second->gone);
        if (!taken) {
            d->handle = uintptr_t(s.nextId++) << 2 | 1;
            s.devices[d->handle] = d;
            *out = reinterpret_cast<DeviceHandle>(d->handle);
            return true;
        }
    }
    // Another thread of this process opened it meanwhile.
    libusb_release_interface(usb, d->interfaceNumber);
    libusb_close(usb);
    libusb_unref_device(dev);
    return fail(err::SharingViolation);
}

// ---- handle lookup (under the lock) --------------------------------------------------------------

std::shared_ptr<Device> deviceOf(State& s, DeviceHandle handle, uint32_t& error)
{
    auto it = s.devices.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.devices.end() || it->second->closing) {
        error = err::InvalidHandle;
        return nullptr;
    }
    if (it->second->gone) {
        error = err::DeviceNotConnected;
        return nullptr;
    }
    return it->second;
}

// The interface, or nullptr with `error`: 6 for an unknown handle, 1167 once the adapter went.
std::shared_ptr<Interface> interfaceOf(State& s, InterfaceHandle handle, uint32_t& error)
{
    auto it = s.interfaces.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.interfaces.end()) {
        error = err::InvalidHandle;
        return nullptr;
    }
    if (it->second->device->gone) {
        error = err::DeviceNotConnected;
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<Request> findShared(Interface& i, const Overlapped* ov)
{
    for (auto& r : i.tracked)
        if (r->ov == ov)
            return r;
    return nullptr;
}

Request* findTracked(Interface& i, const Overlapped* ov)
{
    return findShared(i, ov).get();
}

void release(Interface& i, Request* r)
{
    i.tracked.erase(std::remove_if(i.tracked.begin(), i.tracked.end(),
                                   [r](const std::shared_ptr<Request>& q) { return q.get() == r; }),
                    i.tracked.end());
}

// A record may be submitted again once its earlier transfer ended and nobody waits on it.
bool reusable(Interface& i, const Overlapped* ov)
{
    Request* old = findTracked(i, ov);
    if (!old)
        return true;
    if (!old->done || old->waiters)
        return false;
    release(i, old);
    return true;
}

Request* newRequest(Interface& i, Overlapped* ov, uint8_t pipe)
{
    i.tracked.push_back(std::make_shared<Request>());
    Request* r = i.tracked.back().get();
    r->ov = ov;
    r->pipe = pipe;
    ov->internal = err::IoPending;
    ov->internalHigh = 0;
    if (ov->event)
        resetEvent(ov->event);
    return r;
}

// Waits, the lock released meanwhile, until the request is done.
void waitDone(State& s, std::unique_lock<std::mutex>& lock, Request* r)
{
    s.changed.wait(lock, [r] { return r->done; });
}

// Frees the interface's state: every request ends with 995, the transfers are cancelled and
// waited for (bounded), the handle is dead.
void freeLocked(State& s, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Interface>& i)
{
    s.interfaces.erase(i->handle);
    i->freed = true;
    endInterface(s, *i, err::OperationAborted);
    if (i->device->iface == i)
        i->device->iface.reset();
    s.changed.wait_until(lock, Clock::now() + kDrainLimit, [&i] { return urbsInFlight(*i) == 0; });
    i->tracked.clear();
}

// ---- the slots -----------------------------------------------------------------------------------

bool initialize(DeviceHandle device, InterfaceHandle* out)
{
    if (out)
        *out = nullptr;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    uint32_t e = 0;
    auto d = deviceOf(s, device, e);
    if (!d)
        return fail(e);
    if (!out)
        return fail(err::InvalidParameter);
    if (d->iface)
        return fail(err::Busy);
    auto i = std::make_shared<Interface>();
    i->device = d;
    for (const PipeInformation& info : d->pipes) {
        const int slot = slotOf(info.pipeId);
        if (slot < 0 || info.pipeType != kPipeTypeBulk)
            continue;
        i->pipes[slot].present = true;
        i->pipes[slot].address = info.pipeId;
        i->pipes[slot].maxPacket = info.maximumPacketSize ? info.maximumPacketSize : 64;
    }
    i->handle = uintptr_t(s.nextId++) << 2 | 2;
    s.interfaces[i->handle] = i;
    d->iface = i;
    *out = reinterpret_cast<InterfaceHandle>(i->handle);
    return true;
}

bool queryDeviceInformation(InterfaceHandle iface, uint32_t infoType, uint32_t* length, void* buffer)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    uint32_t e = 0;
    auto i = interfaceOf(s, iface, e);
    if (!i)
        return fail(e);
    if (infoType != kDeviceSpeedInfo || !length || *length < 1 || !buffer)
        return fail(err::InvalidParameter);
    *static_cast<uint8_t*>(buffer) = i->device->speed;
    *length = 1;
    return true;
}

bool closeHandle(DeviceHandle device)
{
    State& s = state();
    std::shared_ptr<Device> d;
    std::shared_ptr<Interface> last;
    {
        std::unique_lock<std::mutex> lock(s.m);
        auto it = s.devices.find(reinterpret_cast<uintptr_t>(device));
        if (it == s.devices.end() || it->second->closing)
            return fail(err::InvalidHandle);
        d = it->second;
        d->closing = true;
        last = d->iface;
        if (last)
            freeLocked(s, lock, last);
        s.changed.wait(lock, [&d] { return d->ioUsers == 0; });
        s.devices.erase(reinterpret_cast<uintptr_t>(device));
    }
    libusb_release_interface(d->usb, d->interfaceNumber);
    libusb_close(d->usb);
    libusb_unref_device(d->dev);
    d->usb = nullptr;
    d->dev = nullptr;
    if (last) {
        // Transfers the kernel never gave back (a device that went without a word) were dropped
        // by the close and will not call back: they are freed here.
        std::vector<Urb*> left;
        {
            std::lock_guard<std::mutex> lock(s.m);
            for (PipeState& p : last->pipes) {
                left.insert(left.end(), p.urbs.begin(), p.urbs.end());
                p.urbs.clear();
            }
        }
        for (Urb* u : left) {
            libusb_free_transfer(u->transfer);
            delete u;
        }
    }
    return true;
}

bool writePipe(InterfaceHandle iface, uint8_t pipe, const uint8_t* data, uint32_t length, uint32_t* transferred,
               Overlapped* ov)
{
    if (transferred)
        *transferred = 0;
    State& s = state();
    std::unique_lock<std::mutex> lock(s.m);
    uint32_t e = 0;
    auto i = interfaceOf(s, iface, e);
    if (!i)
        return fail(e);
    const int slot = slotOf(pipe);
    if (slot < 0 || (pipe & 0x80) || !i->pipes[slot].present || (!data && length))
        return fail(err::InvalidParameter);
    if (ov && !reusable(*i, ov))
        return fail(err::InvalidParameter);
    PipeState& p = i->pipes[slot];

    Request local;
    Request* r = ov ? newRequest(*i, ov, pipe) : &local;
    r->pipe = pipe;
    auto* u = new Urb;
    u->iface = i;
    u->pipe = pipe;
    u->request = r;
    u->buffer.assign(data, data + length);
    u->transfer = libusb_alloc_transfer(0);
    int rc = u->transfer ? 0 : LIBUSB_ERROR_NO_MEM;
    if (rc == 0) {
        libusb_fill_bulk_transfer(u->transfer, i->device->usb, pipe, u->buffer.data(), int(length), onTransfer, u,
                                  p.timeoutMs);
        rc = libusb_submit_transfer(u->transfer);
    }
    if (rc != 0) {
        if (u->transfer)
            libusb_free_transfer(u->transfer);
        delete u;
        if (ov)
            release(*i, r);
        if (rc == LIBUSB_ERROR_NO_DEVICE)
            markGone(s, *i->device);
        return fail(lu::errorFor(rc));
    }
    r->urb = u;
    p.urbs.push_back(u);
    if (ov)
        return fail(err::IoPending);

    i->blocking.push_back(r);
    waitDone(s, lock, r);
    i->blocking.erase(std::remove(i->blocking.begin(), i->blocking.end(), r), i->blocking.end());
    if (r->error)
        return fail(r->error);
    if (transferred)
        *transferred = r->bytes;
    return true;
}

bool overlappedResult(InterfaceHandle iface, Overlapped* ov, uint32_t* transferred, bool wait)
{
    if (transferred)
        *transferred = 0;
    if (!ov)
        return fail(err::InvalidParameter);
    State& s = state();
    std::unique_lock<std::mutex> lock(s.m);
    auto it = s.interfaces.find(reinterpret_cast<uintptr_t>(iface));
    const std::shared_ptr<Request> held = it != s.interfaces.end() ? findShared(*it->second, ov) : nullptr;
    Request* r = held.get();
    if (!r) {
        // Not (or no longer) the driver's: the record tells how it ended.
        if (it == s.interfaces.end() && ov->internal == err::IoPending)
            return fail(err::InvalidHandle);
        if (ov->internal == err::IoPending)
            return fail(err::IoIncomplete);
        if (ov->internal != 0)
            return fail(uint32_t(ov->internal));
        if (transferred)
            *transferred = uint32_t(ov->internalHigh);
        return true;
    }
    std::shared_ptr<Interface> i = it->second;
    if (!r->done) {
        if (!wait)
            return fail(err::IoIncomplete);
        ++r->waiters;
        waitDone(s, lock, r);
        --r->waiters;
    }
    const uint32_t error = r->error;
    const uint32_t bytes = r->bytes;
    if (r->waiters == 0)
        release(*i, r);
    if (error)
        return fail(error);
    if (transferred)
        *transferred = bytes;
    return true;
}

bool abortPipe(InterfaceHandle iface, uint8_t pipe)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    uint32_t e = 0;
    auto i = interfaceOf(s, iface, e);
    if (!i)
        return fail(e);
    const int slot = slotOf(pipe);
    if (slot < 0 || !i->pipes[slot].present)
        return fail(err::InvalidParameter);
    endPipe(s, *i, slot, err::OperationAborted);
    return true;
}

bool resetPipe(InterfaceHandle iface, uint8_t pipe)
{
    State& s = state();
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> lock(s.m);
        uint32_t e = 0;
        auto i = interfaceOf(s, iface, e);
        if (!i)
            return fail(e);
        const int slot = slotOf(pipe);
        if (slot < 0 || !i->pipes[slot].present)
            return fail(err::InvalidParameter);
        d = i->device;
        ++d->ioUsers;
    }
    const int rc = libusb_clear_halt(d->usb, pipe);
    std::lock_guard<std::mutex> lock(s.m);
    --d->ioUsers;
    s.changed.notify_all();
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        markGone(s, *d);
    if (rc != 0)
        return fail(lu::errorFor(rc));
    return true;
}

bool freeInterface(InterfaceHandle iface)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.m);
    auto it = s.interfaces.find(reinterpret_cast<uintptr_t>(iface));
    if (it == s.interfaces.end())
        return fail(err::InvalidHandle);
    freeLocked(s, lock, std::shared_ptr<Interface>(it->second));
    return true;
}

bool readPipe(InterfaceHandle iface, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
              Overlapped* ov)
{
    if (transferred)
        *transferred = 0;
    State& s = state();
    std::unique_lock<std::mutex> lock(s.m);
    uint32_t e = 0;
    auto i = interfaceOf(s, iface, e);
    if (!i)
        return fail(e);
    const int slot = slotOf(pipe);
    if (slot < 0 || !(pipe & 0x80) || !i->pipes[slot].present || (!buffer && length))
        return fail(err::InvalidParameter);
    if (ov && !reusable(*i, ov))
        return fail(err::InvalidParameter);
    PipeState& p = i->pipes[slot];

    Request local;
    Request* r = ov ? newRequest(*i, ov, pipe) : &local;
    r->pipe = pipe;
    r->read = true;
    r->buffer = buffer;
    r->length = length;
    if (p.timeoutMs) {
        r->timed = true;
        r->deadline = Clock::now() + std::chrono::milliseconds(p.timeoutMs);
        // The event thread may sleep in a long wait: it looks at the deadlines again now.
        if (s.timedReads++ == 0)
            libusb_interrupt_event_handler(s.ctx);
    }
    p.reads.push_back(r);
    serve(s, p);
    if (!r->done && p.urbs.size() < p.reads.size()) {
        const int rc = submitIn(*i, p, i);
        if (rc != 0) {
            unqueueRead(p, r);
            if (r->timed) {
                r->timed = false;
                --s.timedReads;
            }
            if (ov)
                release(*i, r);
            if (rc == LIBUSB_ERROR_NO_DEVICE)
                markGone(s, *i->device);
            return fail(lu::errorFor(rc));
        }
    }
    if (!ov) {
        i->blocking.push_back(r);
        waitDone(s, lock, r);
        i->blocking.erase(std::remove(i->blocking.begin(), i->blocking.end(), r), i->blocking.end());
        unqueueRead(p, r);
    }
    if (!r->done)
        return fail(err::IoPending);
    if (r->error)
        return fail(r->error);
    if (transferred)
        *transferred = r->bytes;
    return true;
}

bool setPipePolicy(InterfaceHandle iface, uint8_t pipe, uint32_t policyType, uint32_t valueLength, const void* value)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    uint32_t e = 0;
    auto i = interfaceOf(s, iface, e);
    if (!i)
        return fail(e);
    const int slot = slotOf(pipe);
    if (slot < 0 || !i->pipes[slot].present || !value)
        return fail(err::InvalidParameter);
    PipeState& p = i->pipes[slot];
    if (policyType == policy::PipeTransferTimeout) {
        if (valueLength != 4)
            return fail(err::InvalidParameter);
        std::memcpy(&p.timeoutMs, value, 4);
        return true;
    }
    if (policyType >= 1 && policyType <= 9 && policyType != 8 && valueLength == 1) {
        p.values[policyType] = *static_cast<const uint8_t*>(value);
        return true;
    }
    return fail(err::InvalidParameter);
}

bool cancelIo(DeviceHandle device, Overlapped* ov)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    uint32_t e = 0;
    auto d = deviceOf(s, device, e);
    if (!d)
        return fail(e);
    Request* r = d->iface && ov ? findTracked(*d->iface, ov) : nullptr;
    if (!r || r->done)
        return fail(err::NotFound);
    PipeState& p = d->iface->pipes[slotOf(r->pipe)];
    if (r->read) {
        // The transfer beneath stays: what it brings waits for the next read.
        unqueueRead(p, r);
    } else if (r->urb) {
        r->urb->request = nullptr;
        cancelUrb(r->urb);
        r->urb = nullptr;
    }
    finish(s, r, err::OperationAborted, 0);
    return true;
}

uint32_t waitOn(EventHandle event, uint32_t timeoutMs)
{
    return waitForEvent(event, timeoutMs);
}

bool queryInterfaceSettings(InterfaceHandle iface, uint8_t altSetting, InterfaceDescriptor* out)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    uint32_t e = 0;
    auto i = interfaceOf(s, iface, e);
    if (!i)
        return fail(e);
    if (altSetting != 0)
        return fail(err::NoMoreItems);
    if (!out)
        return fail(err::InvalidParameter);
    *out = i->device->descriptor;
    return true;
}

bool queryPipe(InterfaceHandle iface, uint8_t altSetting, uint8_t index, PipeInformation* out)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    uint32_t e = 0;
    auto i = interfaceOf(s, iface, e);
    if (!i)
        return fail(e);
    if (!out)
        return fail(err::InvalidParameter);
    if (altSetting != 0 || index >= i->device->pipes.size())
        return fail(err::NoMoreItems);
    *out = i->device->pipes[index];
    return true;
}

Driver makeLibUsbDriver()
{
    Driver d;
    d.name = "libusb";
    d.listInterfacePaths = listPaths;
    d.openPath = openPath;
    DriverTable& t = d.table;
    t.initialize = initialize;
    t.queryDeviceInformation = queryDeviceInformation;
    t.closeHandle = closeHandle;
    t.writePipe = writePipe;
    t.getOverlappedResultWrite = overlappedResult;
    t.abortPipe = abortPipe;
    t.resetPipe = resetPipe;
    t.waitWrite = waitOn;
    t.freeInterface = freeInterface;
    t.readPipe = readPipe;
    t.setPipePolicy = setPipePolicy;
    t.getOverlappedResultRead = overlappedResult;
    t.waitRead = waitOn;
    t.cancelIo = cancelIo;
    t.queryInterfaceSettings = queryInterfaceSettings;
    t.queryPipe = queryPipe;
    return d;
}

} // namespace

const Driver& libUsbDriver()
{
    static const Driver d = makeLibUsbDriver();
    return d;
}

} // namespace usbplat
