// The USB side of a virtual adapter: handles, pipes and transfers with WinUSB's semantics.
#include "adapter_impl.h"

#include <algorithm>
#include <cstring>

namespace drivers::virtual_adapter {


namespace {

std::u16string makePath(uint64_t serial)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string s = "\\\\?\\USB#VID_0CAA&PID_1250#";
    // Twelve hex digits, highest first, cover the 48 bits the constructor keeps of the serial
    // number.
    for (int shift = 44; shift >= 0; shift -= 4)
        s += hex[(serial >> shift) & 0xF];
    s += "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    return std::u16string(s.begin(), s.end());
}

int pipeSlot(uint8_t pipe)
{
    // These are the positions in policies_. Callers must have ruled out -1 with hasPipe().
    switch (pipe) {
    case 0x01: return 0;
    case 0x02: return 1;
    case 0x81: return 2;
    case 0x82: return 3;
    default: return -1;
    }
}

// Closing a handle of an earlier presence only forgets it; false when `id` is not one.
bool forgetStale(std::vector<uint32_t>& stale, uint32_t id)
{
    auto it = std::find(stale.begin(), stale.end(), id);
    if (id == 0 || it == stale.end())
        return false;
    stale.erase(it);
    return true;
}

} // namespace

AdapterImpl::AdapterImpl(const Config& config, int index)
    : config_(config)
    , index_(index)
    , serial_((config.serial + uint64_t(index)) & 0xFFFFFFFFFFFFull)
    , path_(makePath(serial_))
    , created_(std::chrono::steady_clock::now())
{
    filter_.enabled = false;
    in81_.bytes.reserve(1 << 16);
    worker_ = std::thread([this] {
        // The adapter's own processor never waits for the host's CPU: its model runs above
        // ordinary threads as far as the process may, like the host's receive loop, so that a
        // busy host machine slows the host's side, not the simulated bus.
        drivers::raiseThreadPriority(drivers::ThreadRole::ReceiveLoop);
        workerLoop();
    });
}

AdapterImpl::~AdapterImpl()
{
    shutdown(err::InvalidHandle);
}

void AdapterImpl::shutdown(uint32_t error)
{
    {
        // The lock is held only for this block. Joining with m_ held would deadlock if the worker
        // were waiting for it.
        Lock lock(m_);
        // A repeated call, such as the destructor's after an explicit shutdown, has nothing left
        // to do.
        if (stopping_)
            return;
        stopping_ = true;
        vanishLocked(error);
    }
    workerCv_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

uint64_t AdapterImpl::nowUs() const
{
    // Time counts from construction on a monotonic clock, so changes of the system time do not
    // move deadlines.
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - created_)
                        .count());
}

uint64_t AdapterImpl::transferDeadline(uint8_t pipe) const
{
    const uint32_t timeoutMs = policies_[pipeSlot(pipe)].transferTimeoutMs;
    // Zero stands for no deadline. A time-out of 1500 ms set at 2000000 us gives 3500000.
    return timeoutMs ? nowUs() + uint64_t(timeoutMs) * 1000 : 0;
}

bool AdapterImpl::reuseOverlapped(const Overlapped* ov)
{
    Transfer* old = findTransfer(ov);
    if (!old)
        return true;
    // A structure still in flight, or one a thread is waiting on, cannot be used again. A finished
    // transfer nobody collected is dropped, and its result with it.
    if (!old->done || old->waiters)
        return false;
    releaseTransfer(old);
    return true;
}

void AdapterImpl::waitBlocking(Lock& lock, Transfer& t)
{
    blocked_.push_back(&t);
    while (!t.done) {
        if (t.deadlineUs) {
            auto until = created_ + std::chrono::microseconds(t.deadlineUs);
            if (ioCv_.wait_until(lock.native(), until) == std::cv_status::timeout && !t.done && nowUs() >= t.deadlineUs)
                complete(&t, err::SemTimeout, 0);
        } else {
            ioCv_.wait(lock.native());
        }
    }
    blocked_.erase(std::find(blocked_.begin(), blocked_.end(), &t));
}

bool AdapterImpl::presentNow()
{
    Lock lock(m_);
    return present_;
}

// ---- slots -------------------------------------------------------------------------------------

bool AdapterImpl::openFile(uint32_t* fileId)
{
    Lock lock(m_);
    uint32_t e = 0;
    if (fault(Op::OpenPath, e))
        return fail(Op::OpenPath, 0, e);
    if (!present_)
        return fail(Op::OpenPath, 0, err::FileNotFound);
    // One file handle at a time per presence of the device. A handle left from an earlier presence
    // does not block a new one; its id is kept so that closing it still succeeds.
    if (fileOpen_ && fileGen_ == presenceGen_)
        return fail(Op::OpenPath, 0, err::SharingViolation);
    if (fileOpen_)
        staleFiles_.push_back(fileId_);
    // File and interface ids come from the same counter, so an id kept as stale is not handed out
    // again for the next handle.
    fileId_ = nextId_++;
    fileGen_ = presenceGen_;
    fileOpen_ = true;
    *fileId = fileId_;
    log(Op::OpenPath, 0, 0, 0, 0);
    return true;
}

bool AdapterImpl::initialize(uint32_t fileId, uint32_t* ifaceId)
{
    Lock lock(m_);
    uint32_t e = 0;
    // The handle is checked first, so a call with a bad handle does not use up an injected fault.
    if (!fileUsable(fileId, e) || fault(Op::Initialize, e))
        return fail(Op::Initialize, 0, e);
    if (ifaceLive_ && ifaceGen_ == presenceGen_)
        return fail(Op::Initialize, 0, err::Busy);
    if (ifaceLive_) {
        staleIfaces_.push_back(ifaceId_);
        // Records of the old interface would otherwise still be found by their Overlapped address.
        forgetTransfers();
    }
    ifaceId_ = nextId_++;
    ifaceGen_ = presenceGen_;
    ifaceLive_ = true;
    // A new interface starts with default policies, empty streams and a reset device, whatever the
    // previous one left behind.
    for (PipePolicy& p : policies_)
        p = PipePolicy();
    in81_.discard();
    in82_.discard();
    resetDeviceState();
    const uint64_t now = nowUs();
    // The automatic unplug counts from this call, not from the opening of the file. Zero disarms
    // it.
    unplugAtUs_ = config_.unplugAfterMs ? now + uint64_t(config_.unplugAfterMs) * 1000 : 0;
    *ifaceId = ifaceId_;
    log(Op::Initialize, 0, 0, 0, 0);
    kickWorker();
    return true;
}

bool AdapterImpl::queryDeviceInformation(uint32_t ifaceId, uint32_t infoType, uint32_t* length, void* buffer)
{
    Lock lock(m_);
    uint32_t e = 0;
    if (!ifaceUsable(ifaceId, e) || fault(Op::QueryDeviceInformation, e))
        return fail(Op::QueryDeviceInformation, 0, e);
    if (config_.speedQueryFails)
        return fail(Op::QueryDeviceInformation, 0, err::GenFailure);
    if (infoType != kDeviceSpeedInfo || !length || *length < 1 || !buffer)
        return fail(Op::QueryDeviceInformation, 0, err::InvalidParameter);
    *static_cast<uint8_t*>(buffer) = config_.highSpeed ? kSpeedHigh : kSpeedFull;
    *length = 1;
    return true;
}

bool AdapterImpl::closeFile(uint32_t fileId)
{
    Lock lock(m_);
    uint32_t e = 0;
    // An injected failure leaves the handle open, so the caller can try the close again.
    if (fault(Op::CloseHandle, e))
        return fail(Op::CloseHandle, 0, e);
    if (forgetStale(staleFiles_, fileId)) {
        log(Op::CloseHandle, 0, 0, 0, 0);
        return true;
    }
    if (fileId == 0 || fileId != fileId_ || !fileOpen_)
        return fail(Op::CloseHandle, 0, err::InvalidHandle);
    // Only the file is marked closed; the interface and its transfers are left as they are.
    fileOpen_ = false;
    log(Op::CloseHandle, 0, 0, 0, 0);
    return true;
}

bool AdapterImpl::writePipe(uint32_t ifaceId, uint8_t pipe, const uint8_t* data, uint32_t length,
                            uint32_t* transferred, Overlapped* ov)
{
    if (transferred)
        *transferred = 0;
    const Op op = pipe == 0x02 ? Op::WritePipe02 : Op::WritePipe01;
    Lock lock(m_);
    uint32_t e = 0;
    if (!ifaceUsable(ifaceId, e))
        return fail(op, pipe, e);
    // Bit 7 of the address marks an IN pipe, which cannot be written. A null buffer is accepted
    // when the length is zero.
    if (!hasPipe(pipe) || (pipe & 0x80) || (!data && length))
        return fail(op, pipe, err::InvalidParameter);
    if (fault(op, e))
        return fail(op, pipe, e);
    if (ov && !reuseOverlapped(ov))
        return fail(op, pipe, err::InvalidParameter);
    const bool dataPipe = pipe == 0x01;
    // Stalled and shortened writes count too, so the periodic injections below follow the number
    // of writes attempted.
    const uint64_t nth = dataPipe ? ++counters_.dataWrites : ++counters_.commandWrites;

    bool stall = false;
    auto st = stallNext_.find(pipe);
    // Stalls requested for this pipe come before the periodic ones, and neither lets any data
    // through.
    if (st != stallNext_.end() && st->second > 0) {
        --st->second;
        stall = true;
    } else if (dataPipe && config_.writeTimeoutEvery && nth % config_.writeTimeoutEvery == 0) {
        stall = true;
    }
    if (stall) {
        if (dataPipe)
            ++counters_.writeTimeoutsInjected;
        const uint64_t deadline = transferDeadline(pipe);
        if (ov) {
            // The write stays pending until its deadline, an abort or the loss of the device ends
            // it. The worker is woken because there may be a new deadline to watch.
            trackPending(ov, ifaceId, pipe, deadline);
            kickWorker();
            setLastError(err::IoPending);
            return false;
        }
        Transfer t;
        t.ifaceId = ifaceId;
        t.pipe = pipe;
        t.deadlineUs = deadline;
        // With no time-out set, this waits until another thread aborts the pipe, frees the
        // interface or the device goes away. It always ends in an error, as a stalled write never
        // succeeds.
        waitBlocking(lock, t);
        return fail(op, pipe, t.error);
    }

    uint32_t taken = length;
    auto sh = shortNext_.find(pipe);
    if (sh != shortNext_.end() && !sh->second.empty()) {
        // The entry is the number of bytes to hold back: of 100 bytes, 30 leaves 70, and 100 or
        // more leaves none. A negative entry holds back nothing.
        uint32_t shortBy = uint32_t(std::max(0, sh->second.front()));
        sh->second.pop_front();
        taken = length > shortBy ? length - shortBy : 0;
        ++counters_.shortWritesInjected;
    } else if (dataPipe && config_.shortWriteEvery && nth % config_.shortWriteEvery == 0) {
        taken = length / 2;
        ++counters_.shortWritesInjected;
    }

    auto& observed = dataPipe ? writes01_ : writes02_;
    // The record of writes is bounded too, and the oldest goes first.
    if (observed.size() >= 65536)
        observed.pop_front();
    observed.emplace_back(data, data + taken);
    // The device side sees only the bytes taken, so a short write can cut a batch in two. It runs
    // before the write completes, so replies may already be waiting when the caller gets its
    // result.
    if (dataPipe)
        handleBatches(data, taken);
    else
        handleCommands(data, taken);

    if (transferred)
        *transferred = taken;
    // The write is finished already, but it is tracked so that overlappedResult() can still
    // collect it.
    if (ov)
        complete(track(ov, ifaceId, pipe), 0, taken);
    return true;
}

bool AdapterImpl::overlappedResult(uint32_t ifaceId, Overlapped* ov, uint32_t* transferred, bool wait, bool readPath)
{
    if (transferred)
        *transferred = 0;
    Lock lock(m_);
    if (!ov)
        return fail(Op::Collect81, 0, err::InvalidParameter);
    Transfer* t = findTransfer(ov);
    if (!t) {
        uint32_t e = 0;
        if (!ifaceUsable(ifaceId, e) && e == err::InvalidHandle && ifaceId != ifaceId_)
            return fail(Op::Collect81, 0, e);
        if (ov->internal == err::IoPending)
            return fail(Op::Collect81, 0, err::IoIncomplete);
        if (ov->internal != 0)
            return fail(Op::Collect81, 0, uint32_t(ov->internal));
        if (transferred)
            *transferred = uint32_t(ov->internalHigh);
        return true;
    }
    const Op op = !t->read ? Op::CollectWrite : (t->pipe == 0x82 ? Op::Collect82 : Op::Collect81);
    (void)readPath;
    uint32_t e = 0;
    if (fault(op, e)) {
        complete(t, e, 0);
        if (t->waiters == 0)
            releaseTransfer(t);
        return fail(op, 0, e);
    }
    if (!t->done) {
        if (!wait)
            return fail(op, 0, err::IoIncomplete);
        ++t->waiters;
        ioCv_.wait(lock.native(), [t] { return t->done; });
        --t->waiters;
    }
    const uint32_t error = t->error;
    const uint32_t bytes = t->bytes;
    if (t->waiters == 0)
        releaseTransfer(t);
    if (error)
        return fail(op, 0, error);
    if (transferred)
        *transferred = bytes;
    return true;
}

bool AdapterImpl::abortPipe(uint32_t ifaceId, uint8_t pipe)
{
    Lock lock(m_);
    uint32_t e = 0;
    if (!ifaceUsable(ifaceId, e) || fault(Op::AbortPipe, e))
        return fail(Op::AbortPipe, pipe, e);
    if (!hasPipe(pipe))
        return fail(Op::AbortPipe, pipe, err::InvalidParameter);
    // This ends overlapped and blocking transfers of the pipe alike, stalled writes included.
    failPending(pipe, err::OperationAborted, true);
    log(Op::AbortPipe, pipe, 0, 0, 0);
    return true;
}

bool AdapterImpl::resetPipe(uint32_t ifaceId, uint8_t pipe)
{
    Lock lock(m_);
    uint32_t e = 0;
    if (!ifaceUsable(ifaceId, e) || fault(Op::ResetPipe, e))
        return fail(Op::ResetPipe, pipe, e);
    if (!hasPipe(pipe))
        return fail(Op::ResetPipe, pipe, err::InvalidParameter);
    // Nothing changes in the simulation: buffered data, pending transfers and policies all stay.
    log(Op::ResetPipe, pipe, 0, 0, 0);
    return true;
}

bool AdapterImpl::freeInterface(uint32_t ifaceId)
{
    Lock lock(m_);
    uint32_t e = 0;
    if (fault(Op::FreeInterface, e))
        return fail(Op::FreeInterface, 0, e);
    if (forgetStale(staleIfaces_, ifaceId)) {
        log(Op::FreeInterface, 0, 0, 0, 0);
        return true;
    }
    if (ifaceId == 0 || ifaceId != ifaceId_ || !ifaceLive_)
        return fail(Op::FreeInterface, 0, err::InvalidHandle);
    // Transfers are failed before they are forgotten. In the other order the overlapped ones would
    // no longer be in active_, and their structures would read as pending for ever.
    failPending(0, err::OperationAborted, false);
    forgetTransfers();
    ifaceLive_ = false;
    in81_.discard();
    in82_.discard();
    resetDeviceState();
    unplugAtUs_ = 0;
    log(Op::FreeInterface, 0, 0, 0, 0);
    return true;
}

bool AdapterImpl::readPipe(uint32_t ifaceId, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                           Overlapped* ov)
{
    if (transferred)
        *transferred = 0;
    const Op op = pipe == 0x82 ? Op::ReadPipe82 : Op::ReadPipe81;
    Lock lock(m_);
    uint32_t e = 0;
    if (!ifaceUsable(ifaceId, e))
        return fail(op, pipe, e);
    if (!hasPipe(pipe) || !(pipe & 0x80) || (!buffer && length))
        return fail(op, pipe, err::InvalidParameter);
    if (fault(op, e))
        return fail(op, pipe, e);
    // The checks above leave only 0x81 and 0x82, so there is always a stream.
    InStream& s = *stream(pipe);
    const uint64_t deadline = transferDeadline(pipe);
    if (ov) {
        if (!reuseOverlapped(ov))
            return fail(op, pipe, err::InvalidParameter);
        Transfer* t = trackPending(ov, ifaceId, pipe, deadline);
        t->read = true;
        t->buffer = buffer;
        t->length = length;
        // Reads are served in the order they were issued, so an older pending read gets the data
        // first.
        s.reads.push_back(t);
        serve(s);
        // Data that was already buffered completes the read at once. The record stays tracked
        // until it is collected or its structure is used again.
        if (t->done) {
            if (transferred)
                *transferred = t->bytes;
            return true;
        }
        if (deadline)
            kickWorker();
        setLastError(err::IoPending);
        return false;
    }
    Transfer t;
    t.ifaceId = ifaceId;
    t.pipe = pipe;
    t.read = true;
    t.buffer = buffer;
    t.length = length;
    t.deadlineUs = deadline;
    // This record is on the stack, and complete() takes it out of the queue before the call
    // returns.
    s.reads.push_back(&t);
    serve(s);
    waitBlocking(lock, t);
    if (t.error)
        return fail(op, pipe, t.error);
    if (transferred)
        *transferred = t.bytes;
    return true;
}

bool AdapterImpl::setPipePolicy(uint32_t ifaceId, uint8_t pipe, uint32_t policyType, uint32_t valueLength,
                                const void* value)
{
    Lock lock(m_);
    uint32_t e = 0;
    if (!ifaceUsable(ifaceId, e) || fault(Op::SetPipePolicy, e)) {
        // Logged here and not through fail(), which would lose the policy type.
        log(Op::SetPipePolicy, pipe, policyType, 0, e);
        setLastError(e);
        return false;
    }
    uint32_t v = 0;
    bool ok = hasPipe(pipe) && value != nullptr;
    if (ok && policyType == policy::PipeTransferTimeout) {
        // The time-out is a 4-byte value; the other accepted policies take exactly one byte. Any
        // other size or type is refused, and the log then shows the value as 0.
        ok = valueLength == 4;
        if (ok) {
            std::memcpy(&v, value, 4);
            policies_[pipeSlot(pipe)].transferTimeoutMs = v;
        }
    } else if (ok && policyType >= 1 && policyType <= 9 && policyType != 8) {
        ok = valueLength == 1;
        if (ok) {
            v = *static_cast<const uint8_t*>(value);
            policies_[pipeSlot(pipe)].values[policyType] = uint8_t(v);
        }
    } else {
        ok = false;
    }
    const uint32_t error = ok ? 0 : err::InvalidParameter;
    log(Op::SetPipePolicy, pipe, policyType, v, error);
    if (!ok)
        setLastError(error);
    return ok;
}

bool AdapterImpl::cancelIo(uint32_t fileId, Overlapped* ov)
{
    Lock lock(m_);
    uint32_t e = 0;
    if (!fileUsable(fileId, e) || fault(Op::CancelIo, e))
        return fail(Op::CancelIo, 0, e);
    Transfer* t = ov ? findTransfer(ov) : nullptr;
    // A null structure, an unknown one and a transfer that has already finished all give the same
    // answer.
    if (!t || t->done) {
        log(Op::CancelIo, t ? t->pipe : 0, 0, 0, err::NotFound);
        setLastError(err::NotFound);
        return false;
    }
    const uint8_t pipe = t->pipe;
    // The cancelled transfer stays tracked, and collecting it reports the abort.
    complete(t, err::OperationAborted, 0);
    log(Op::CancelIo, pipe, 0, 0, 0);
    return true;
}

bool AdapterImpl::queryInterfaceSettings(uint32_t ifaceId, uint8_t alt, InterfaceDescriptor* out)
{
    Lock lock(m_);
    uint32_t e = 0;
    if (!ifaceUsable(ifaceId, e) || fault(Op::QueryInterfaceSettings, e))
        return fail(Op::QueryInterfaceSettings, 0, e);
    if (alt != 0)
        return fail(Op::QueryInterfaceSettings, 0, err::NoMoreItems);
    if (!out)
        return fail(Op::QueryInterfaceSettings, 0, err::InvalidParameter);
    *out = InterfaceDescriptor();
    out->interfaceClass = 0xFF;
    // Counts the same pipes, in the same order, that queryPipe() numbers.
    for (uint8_t p : {uint8_t(0x81), uint8_t(0x01), uint8_t(0x02), uint8_t(0x82)})
        if (hasPipe(p))
            ++out->numEndpoints;
    return true;
}

bool AdapterImpl::queryPipe(uint32_t ifaceId, uint8_t alt, uint8_t index, PipeInformation* out)
{
    Lock lock(m_);
    uint32_t e = 0;
    if (!ifaceUsable(ifaceId, e) || fault(Op::QueryPipe, e))
        return fail(Op::QueryPipe, 0, e);
    if (!out)
        return fail(Op::QueryPipe, 0, err::InvalidParameter);
    uint8_t n = 0;
    for (uint8_t p : {uint8_t(0x81), uint8_t(0x01), uint8_t(0x02), uint8_t(0x82)}) {
        if (!hasPipe(p))
            continue;
        // Only pipes that exist are counted, so indexes have no gaps: without 0x02, the indexes 0,
        // 1 and 2 give 0x81, 0x01 and 0x82. Any alternate setting but 0 runs through to the end
        // and has no pipes.
        if (n++ == index && alt == 0) {
            out->pipeType = kPipeTypeBulk;
            out->pipeId = p;
            out->maximumPacketSize = maxPacket();
            out->interval = 0;
            return true;
        }
    }
    return fail(Op::QueryPipe, 0, err::NoMoreItems);
}

} // namespace drivers::virtual_adapter
