// The test API of one virtual adapter: stimuli and observation, each under the adapter's lock.
#include "adapter_impl.h"
#include "wire.h"

namespace sim {

void AdapterImpl::injectIn(uint8_t pipe, std::vector<uint8_t> bytes)
{
    Lock lock(*this);
    InStream* s = stream(pipe);
    if (!s || !ifaceLive_ || !present_ || !hasPipe(pipe)) {
        counters_.inBytesWithoutHost += bytes.size();
        return;
    }
    s->bytes.insert(s->bytes.end(), bytes.begin(), bytes.end());
    serve(*s);
}

void AdapterImpl::vanish(uint32_t error)
{
    Lock lock(*this);
    vanishLocked(error);
    kickWorker();
}

void AdapterImpl::reappear()
{
    Lock lock(*this);
    reappearLocked();
}

void AdapterImpl::failNext(Op op, uint32_t error, int count)
{
    if (count <= 0)
        return;
    if (op == Op::WaitWrite || op == Op::WaitRead)
        waitFaultsArmed.store(true);
    Lock lock(*this);
    faults_[op].emplace_back(error, count);
}

void AdapterImpl::shortWriteNext(int bytesShort, uint8_t pipe)
{
    Lock lock(*this);
    shortNext_[pipe].push_back(bytesShort);
}

void AdapterImpl::stallWrites(uint8_t pipe, int count)
{
    Lock lock(*this);
    stallNext_[pipe] += count;
}

void AdapterImpl::setCodeFlag(int which, uint8_t code, bool on)
{
    Lock lock(*this);
    (which == 0 ? noReply_ : which == 1 ? malformed_ : hold_)[code] = on;
}

void AdapterImpl::releaseHeldReplies()
{
    Lock lock(*this);
    auto held = std::move(held_);
    held_.clear();
    for (auto& h : held) {
        ++counters_.commandsAnswered;
        emit(h.first, h.second);
    }
}

void AdapterImpl::sendDiagnostic(uint8_t busState, uint8_t lec, uint8_t tx, uint8_t rx)
{
    Lock lock(*this);
    emit(0x81, wire::framed(0x21, deviceClock(nowUs()), {busState, lec, tx, rx}));
    ++counters_.diagnosticReports;
}

void AdapterImpl::sendResistorStatus(bool on)
{
    Lock lock(*this);
    emit(0x81, wire::framed(0x20, deviceClock(nowUs()), {uint8_t(on ? 1 : 0)}));
}

int AdapterImpl::peerSend(const std::vector<Frame>& frames)
{
    Lock lock(*this);
    if (frames.empty() || !ifaceLive_ || !present_)
        return 0;
    std::vector<uint64_t> times(frames.size(), nowUs());
    return deliverFrames(frames.data(), times.data(), frames.size());
}

std::vector<std::vector<uint8_t>> AdapterImpl::writes(uint8_t pipe) const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    const auto& w = pipe == 0x01 ? writes01_ : writes02_;
    return std::vector<std::vector<uint8_t>>(w.begin(), w.end());
}

std::vector<CallRecord> AdapterImpl::calls() const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    return calls_;
}

Counters AdapterImpl::counters() const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    return counters_;
}

CanState AdapterImpl::canState() const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    return can_;
}

FilterState AdapterImpl::filter() const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    return filter_;
}

FirmwareState AdapterImpl::firmware() const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    return firmware_;
}

bool AdapterImpl::terminatorOn() const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    return terminator_;
}

bool AdapterImpl::deviceFileOpen() const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    return fileOpen_;
}

bool AdapterImpl::interfaceOpen() const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    return ifaceLive_;
}

size_t AdapterImpl::pendingInBytes(uint8_t pipe) const
{
    std::lock_guard<std::mutex> lock(m_); // completes nothing
    if (pipe == 0x81)
        return in81_.available();
    if (pipe == 0x82)
        return in82_.available();
    return 0;
}

} // namespace sim
