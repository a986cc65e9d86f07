// The libusb driver's transfer engine: how a request ends, how a pipe or an interface is ended,
// how IN packets are handed to reads one packet per read, and every transfer's completion.
#include "drivers/libusb/libusb_state.h"

#include "drivers/libusb/libusb_errors.h"

#include <algorithm>
#include <cstring>

namespace drivers::libusb {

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
namespace {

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
            finish(s, r, errorFor(rc), 0);
        }
    }
}
} // namespace

void LIBUSB_CALL onTransfer(libusb_transfer* transfer)
{
    State& s = state();
    auto* u = static_cast<Urb*>(transfer->user_data);
    {
        annotated::Locker lock(s.m);
        Interface& i = *u->iface;
        const int slot = slotOf(u->pipe);
        PipeState& p = i.pipes[slot];
        p.urbs.erase(std::remove(p.urbs.begin(), p.urbs.end(), u), p.urbs.end());
        const uint32_t error = errorFor(transfer->status);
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
} // namespace drivers::libusb
