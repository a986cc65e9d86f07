// Transfers of a virtual adapter: the pool of records, completion, serving IN data packet by
// packet, time-outs, aborts and the loss of the device.
#include "adapter_impl.h"

#include <algorithm>
#include <cstring>

namespace drivers::virtual_adapter {


// ---- helpers -----------------------------------------------------------------------------------

bool AdapterImpl::hasPipe(uint8_t pipe) const
{
    // Addresses outside these four do not exist. Callers test this before they index policies_
    // through pipeSlot(), which gives -1 for the same addresses.
    switch (pipe) {
    case 0x01: return config_.hasDataOut;
    case 0x02: return config_.hasCommandOut;
    case 0x81: return config_.hasDataIn;
    case 0x82: return config_.legacyIn;
    default: return false;
    }
}

uint16_t AdapterImpl::maxPacket() const
{
    // A configured size wins. Zero means the bulk packet size follows from the bus speed.
    if (config_.maxPacketSize)
        return config_.maxPacketSize;
    return config_.highSpeed ? 512 : 64;
}

bool AdapterImpl::handleUsable(uint32_t id, uint32_t liveId, bool live, uint32_t gen,
                               const std::vector<uint32_t>& stale, uint32_t& error) const
{
    // Matching the current id is not enough: a handle from before the last loss of the device has
    // an older generation and reports the reason of that loss, even after the device is back.
    if (id != 0 && id == liveId && live) {
        if (!present_ || gen != presenceGen_) {
            error = vanishError_;
            return false;
        }
        return true;
    }
    // Retired ids also report the loss, while ids that were never handed out, or are closed, are
    // invalid handles.
    error = std::find(stale.begin(), stale.end(), id) != stale.end() ? vanishError_ : err::InvalidHandle;
    return false;
}

bool AdapterImpl::fileUsable(uint32_t fileId, uint32_t& error) const
{
    return handleUsable(fileId, fileId_, fileOpen_, fileGen_, staleFiles_, error);
}

bool AdapterImpl::ifaceUsable(uint32_t ifaceId, uint32_t& error) const
{
    return handleUsable(ifaceId, ifaceId_, ifaceLive_, ifaceGen_, staleIfaces_, error);
}

bool AdapterImpl::fault(Op op, uint32_t& error)
{
    auto it = faults_.find(op);
    if (it == faults_.end() || it->second.empty())
        return false;
    // A queue entry is an error and the number of calls it still applies to. An entry of (error,
    // 3) fails three calls and is then removed, and the next entry takes over.
    auto& front = it->second.front();
    error = front.first;
    if (--front.second <= 0)
        it->second.pop_front();
    return true;
}

uint32_t AdapterImpl::takeFault(Op op)
{
    // fault() itself does not lock, so callers that do not already hold m_ come through here.
    Lock lock(m_);
    uint32_t error = 0;
    return fault(op, error) ? error : 0;
}

void AdapterImpl::log(Op op, uint8_t pipe, uint32_t policy, uint32_t value, uint32_t error)
{
    // The log is bounded: at 100000 records the oldest 50000 go, so positions in calls_ shift.
    if (calls_.size() >= 100000)
        calls_.erase(calls_.begin(), calls_.begin() + 50000);
    calls_.push_back(CallRecord{op, pipe, policy, value, error});
}

bool AdapterImpl::fail(Op op, uint8_t pipe, uint32_t error)
{
    // Failed pipe reads, writes and result collection are not logged, only the control calls
    // listed here.
    switch (op) {
    case Op::SetPipePolicy:
    case Op::ResetPipe:
    case Op::AbortPipe:
    case Op::CancelIo:
    case Op::OpenPath:
    case Op::Initialize:
    case Op::FreeInterface:
    case Op::CloseHandle:
        log(op, pipe, 0, 0, error);
        break;
    default:
        break;
    }
    setLastError(error);
    return false;
}

InStream* AdapterImpl::stream(uint8_t pipe)
{
    if (pipe == 0x81)
        return &in81_;
    if (pipe == 0x82)
        return &in82_;
    return nullptr;
}

Transfer* AdapterImpl::newTransfer()
{
    Transfer* t;
    if (!free_.empty()) {
        t = free_.back();
        free_.pop_back();
    } else {
        // pool_ owns the records, while active_, free_ and the read queues hold plain pointers.
        // Each record is allocated on its own, so its address survives growth of the pool.
        pool_.push_back(std::make_unique<Transfer>());
        t = pool_.back().get();
    }
    *t = Transfer();
    return t;
}

void AdapterImpl::unqueueRead(Transfer* t)
{
    if (InStream* s = stream(t->pipe)) {
        auto r = std::find(s->reads.begin(), s->reads.end(), t);
        if (r != s->reads.end())
            s->reads.erase(r);
    }
}

Transfer* AdapterImpl::track(Overlapped* ov, uint32_t ifaceId, uint8_t pipe)
{
    Transfer* t = newTransfer();
    t->ov = ov;
    t->ifaceId = ifaceId;
    t->pipe = pipe;
    active_.push_back(t);
    return t;
}

Transfer* AdapterImpl::trackPending(Overlapped* ov, uint32_t ifaceId, uint8_t pipe, uint64_t deadlineUs)
{
    Transfer* t = track(ov, ifaceId, pipe);
    t->deadlineUs = deadlineUs;
    // The caller's structure reads as pending until complete() fills it in. The event is reset as
    // well, or a signal left from its previous use would look like this transfer's completion.
    ov->internal = err::IoPending;
    ov->internalHigh = 0;
    if (ov->event)
        resetEvent(ov->event);
    return t;
}

void AdapterImpl::releaseTransfer(Transfer* t)
{
    auto it = std::find(active_.begin(), active_.end(), t);
    if (it != active_.end())
        active_.erase(it);
    // A record must leave the read queue before it is recycled, or serve() would fill a buffer
    // through a record that now belongs to another transfer.
    unqueueRead(t);
    free_.push_back(t);
}

void AdapterImpl::forgetTransfers()
{
    // The loop runs over a copy because both branches erase from active_. A record with waiters is
    // not put in free_, since a thread in overlappedResult() still reads it; the last waiter
    // releases it.
    for (Transfer* t : std::vector<Transfer*>(active_)) {
        if (t->waiters > 0)
            active_.erase(std::find(active_.begin(), active_.end(), t));
        else
            releaseTransfer(t);
    }
}

Transfer* AdapterImpl::findTransfer(const Overlapped* ov)
{
    for (Transfer* t : active_)
        if (t->ov == ov)
            return t;
    return nullptr;
}

void AdapterImpl::complete(Transfer* t, uint32_t error, uint32_t bytes)
{
    // The first outcome stands, so a late time-out or abort cannot overwrite a result already
    // reported.
    if (t->done)
        return;
    unqueueRead(t);
    t->done = true;
    t->error = error;
    t->bytes = bytes;
    if (t->ov) {
        t->ov->internal = error;
        t->ov->internalHigh = bytes;
        if (t->ov->event)
            setEvent(t->ov->event);
    }
    ioCv_.notify_all();
}

void AdapterImpl::failPending(uint8_t pipe, uint32_t error, bool onlyPipe)
{
    for (Transfer* t : std::vector<Transfer*>(active_))
        if (!t->done && (!onlyPipe || t->pipe == pipe))
            complete(t, error, 0);
    // Blocking calls keep their record on the caller's stack and are listed in blocked_, not in
    // active_.
    for (Transfer* t : std::vector<Transfer*>(blocked_))
        if (!t->done && (!onlyPipe || t->pipe == pipe))
            complete(t, error, 0);
}

void AdapterImpl::serve(InStream& s)
{
    const uint32_t packet = maxPacket();
    while (!s.reads.empty() && s.available() > 0) {
        Transfer* t = s.reads.front();
        // A read takes one packet at most, however large its buffer. With 512-byte packets and
        // 1300 bytes waiting, three reads of 4096 get 512, 512 and 276.
        uint32_t n = uint32_t(std::min<size_t>(std::min<uint32_t>(t->length, packet), s.available()));
        if (n)
            std::memcpy(t->buffer, s.bytes.data() + s.head, n);
        s.head += n;
        complete(t, 0, n); // removes t from s.reads
    }
    if (s.head == s.bytes.size()) {
        // Consumed bytes are normally dropped when the stream runs empty. If it never does, the
        // branch below moves the rest down once over 64 KiB is consumed and that is more than half
        // the buffer, which keeps the copying rare.
        s.discard();
    } else if (s.head > (1u << 16) && s.head * 2 > s.bytes.size()) {
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + std::ptrdiff_t(s.head));
        s.head = 0;
    }
}

void AdapterImpl::expireTransfers(uint64_t now)
{
    // A zero deadline means no time-out. Blocking calls are not covered here because
    // waitBlocking() watches their deadline itself.
    for (Transfer* t : std::vector<Transfer*>(active_))
        if (!t->done && t->deadlineUs && t->deadlineUs <= now)
            complete(t, err::SemTimeout, 0);
}

void AdapterImpl::vanishLocked(uint32_t error)
{
    if (!present_)
        return;
    present_ = false;
    vanishError_ = error ? error : err::DeviceNotConnected;
    // Every handle opened so far becomes stale with this step, and stays so when the device
    // returns.
    ++presenceGen_;
    failPending(0, vanishError_, false);
    in81_.discard();
    in82_.discard();
    resetDeviceState();
    // Power is gone: the adapter forgets its filter and terminator setting.
    filter_ = FilterState();
    terminator_ = false;
    unplugAtUs_ = 0;
    ioCv_.notify_all();
}

void AdapterImpl::reappearLocked()
{
    // The generation is left alone: vanishLocked() has already advanced it.
    present_ = true;
    replugAtUs_ = 0;
}

} // namespace drivers::virtual_adapter
