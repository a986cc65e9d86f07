// The libusb driver. Every slot keeps WinUSB's behaviour, which the layers above were written
// against, on top of libusb's asynchronous transfers:
//  - one libusb context for the process and one event thread that completes transfers into the
//    callers' overlapped records and signals their events;
//  - a read completes with one USB packet: each pending read keeps one packet-sized IN transfer
//    in flight, and what a packet brings beyond the read's length waits for the next read (as
//    with ALLOW_PARTIAL_READS); a zero-length packet completes a read with 0 bytes;
//  - a write is one OUT transfer whose time-out is the pipe's PIPE_TRANSFER_TIMEOUT;
//  - abort, cancel and free complete the callers' records at once as OperationAborted and
//    cancel the transfers underneath; the transfers' own buffers are the driver's, so a record
//    may go as soon as it was collected;
//  - an adapter that went away (a transfer or call reports no device, or the hotplug monitor saw
//    it leave) fails every later call and every pending transfer as DeviceNotConnected.
#include "drivers/libusb/libusb_driver.h"

#include "drivers/libusb/libusb_errors.h"
#include "drivers/libusb/libusb_state.h"

#include <algorithm>
#include <cstring>

namespace drivers::libusb {

namespace {

// ---- what every slot on an interface looks up first ---------------------------------------------

// The interface of `iface`, with the caller holding s.m; nullptr with the last error set as the
// registry tells it (InvalidHandle, DeviceNotConnected).
std::shared_ptr<Interface> interfaceOrFail(State& s, InterfaceHandle iface)
{
    uint32_t e = 0;
    auto i = interfaceOf(s, iface, e);
    if (!i)
        fail(e);
    return i;
}

// A present pipe of an interface: the slots that name a pipe look it up through pipeOf().
struct PipeRef {
    std::shared_ptr<Interface> iface; // nullptr: the lookup failed and set the last error
    PipeState* pipe = nullptr;
    int slot = -1;
};

// The interface of `iface` and its pipe `pipe`, with the caller holding s.m. The interface's
// error comes first; then a pipe the interface does not have, or arguments the slot refuses
// (`argumentsValid` false), fail with InvalidParameter.
PipeRef pipeOf(State& s, InterfaceHandle iface, uint8_t pipe, bool argumentsValid = true)
{
    PipeRef ref;
    std::shared_ptr<Interface> i = interfaceOrFail(s, iface);
    if (!i)
        return ref;
    const int slot = slotOf(pipe);
    if (slot < 0 || !i->pipes[slot].present || !argumentsValid) {
        fail(err::InvalidParameter);
        return ref;
    }
    ref.pipe = &i->pipes[slot];
    ref.slot = slot;
    ref.iface = std::move(i);
    return ref;
}

// ---- the slots -----------------------------------------------------------------------------------

bool initialize(DeviceHandle device, InterfaceHandle* out)
{
    if (out)
        *out = nullptr;
    State& s = state();
    annotated::Locker lock(s.m);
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
    annotated::Locker lock(s.m);
    const auto i = interfaceOrFail(s, iface);
    if (!i)
        return false;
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
        annotated::UniqueLock lock(s.m);
        auto it = s.devices.find(reinterpret_cast<uintptr_t>(device));
        if (it == s.devices.end() || it->second->closing)
            return fail(err::InvalidHandle);
        d = it->second;
        d->closing = true;
        last = d->iface;
        if (last)
            freeLocked(s, lock, last);
        s.changed.wait(lock.native(), [&d] { return d->ioUsers == 0; });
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
            annotated::Locker lock(s.m);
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
    annotated::UniqueLock lock(s.m);
    const PipeRef ref = pipeOf(s, iface, pipe, !(pipe & 0x80) && (data || !length));
    if (!ref.iface)
        return false;
    const std::shared_ptr<Interface>& i = ref.iface;
    if (ov && !reusable(*i, ov))
        return fail(err::InvalidParameter);
    PipeState& p = *ref.pipe;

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
        return fail(errorFor(rc));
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
    annotated::UniqueLock lock(s.m);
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
    annotated::Locker lock(s.m);
    const PipeRef ref = pipeOf(s, iface, pipe);
    if (!ref.iface)
        return false;
    endPipe(s, *ref.iface, ref.slot, err::OperationAborted);
    return true;
}

bool resetPipe(InterfaceHandle iface, uint8_t pipe)
{
    State& s = state();
    std::shared_ptr<Device> d;
    {
        annotated::Locker lock(s.m);
        const PipeRef ref = pipeOf(s, iface, pipe);
        if (!ref.iface)
            return false;
        d = ref.iface->device;
        ++d->ioUsers;
    }
    const int rc = libusb_clear_halt(d->usb, pipe);
    annotated::Locker lock(s.m);
    --d->ioUsers;
    s.changed.notify_all();
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        markGone(s, *d);
    if (rc != 0)
        return fail(errorFor(rc));
    return true;
}

bool freeInterface(InterfaceHandle iface)
{
    State& s = state();
    annotated::UniqueLock lock(s.m);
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
    annotated::UniqueLock lock(s.m);
    const PipeRef ref = pipeOf(s, iface, pipe, (pipe & 0x80) && (buffer || !length));
    if (!ref.iface)
        return false;
    const std::shared_ptr<Interface>& i = ref.iface;
    if (ov && !reusable(*i, ov))
        return fail(err::InvalidParameter);
    PipeState& p = *ref.pipe;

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
            return fail(errorFor(rc));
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
    annotated::Locker lock(s.m);
    const PipeRef ref = pipeOf(s, iface, pipe, value != nullptr);
    if (!ref.iface)
        return false;
    PipeState& p = *ref.pipe;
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
    annotated::Locker lock(s.m);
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
    annotated::Locker lock(s.m);
    const auto i = interfaceOrFail(s, iface);
    if (!i)
        return false;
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
    annotated::Locker lock(s.m);
    const auto i = interfaceOrFail(s, iface);
    if (!i)
        return false;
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

const Driver& driver()
{
    static const Driver d = makeLibUsbDriver();
    return d;
}

} // namespace drivers::libusb
