// The test API of one virtual adapter: stimuli and observation, each under the adapter's lock.
#include "adapter_impl.h"
#include "wire.h"

namespace drivers::virtual_adapter {

// Lets a test drive the simulated adapter from outside and look at what it did. Input that reaches
// the host goes through the same emit, deliverFrames and serve paths as the adapter's own traffic,
// while faults, short writes and stalls are only queued here for later operations. The observers
// return copies made under m_, so a result stays valid after the lock is released but is a
// snapshot, and two calls in a row may see different moments.
void AdapterImpl::injectIn(uint8_t pipe, std::vector<uint8_t> bytes)
{
    Lock lock(m_);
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
    Lock lock(m_);
    vanishLocked(error);
    // The worker may be asleep on a wake time chosen before the device left; the kick makes it
    // choose again.
    kickWorker();
}

void AdapterImpl::reappear()
{
    Lock lock(m_);
    reappearLocked();
}

void AdapterImpl::failNext(Op op, uint32_t error, int count)
{
    // A count of zero or less queues nothing and leaves the wait flag alone.
    if (count <= 0)
        return;
    if (op == Op::WaitWrite || op == Op::WaitRead)
        waitFaultsArmed.store(true);
    Lock lock(m_);
    faults_[op].emplace_back(error, count);
}

void AdapterImpl::shortWriteNext(int bytesShort, uint8_t pipe)
{
    Lock lock(m_);
    // Calls queue up in order here, whereas stallWrites adds its counts together: 2 and then 3
    // leave 5.
    shortNext_[pipe].push_back(bytesShort);
}

void AdapterImpl::stallWrites(uint8_t pipe, int count)
{
    Lock lock(m_);
    stallNext_[pipe] += count;
}

void AdapterImpl::setCodeFlag(int which, uint8_t code, bool on)
{
    Lock lock(m_);
    (which == 0 ? noReply_ : which == 1 ? malformed_ : hold_)[code] = on;
}

void AdapterImpl::releaseHeldReplies()
{
    Lock lock(m_);
    // The replies are moved out first, so the loop does not depend on held_ while emit runs.
    auto held = std::move(held_);
    held_.clear();
    for (auto& h : held) {
        ++counters_.commandsAnswered;
        emit(h.first, h.second);
    }
}

void AdapterImpl::sendDiagnostic(uint8_t busState, uint8_t lec, uint8_t tx, uint8_t rx)
{
    Lock lock(m_);
    emit(0x81, wire::framed(0x21, deviceClock(nowUs()), {busState, lec, tx, rx}));
    ++counters_.diagnosticReports;
}

void AdapterImpl::sendResistorStatus(bool on)
{
    Lock lock(m_);
    emit(0x81, wire::framed(0x20, deviceClock(nowUs()), {uint8_t(on ? 1 : 0)}));
}

int AdapterImpl::peerSend(const std::vector<Frame>& frames)
{
    Lock lock(m_);
    if (frames.empty() || !ifaceLive_ || !present_)
        return 0;
    // The frames share one timestamp and skip busSchedule, so they take no bus time; the result
    // counts those that passed the filter.
    std::vector<uint64_t> times(frames.size(), nowUs());
    return deliverFrames(frames.data(), times.data(), frames.size());
}

std::vector<std::vector<uint8_t>> AdapterImpl::writes(uint8_t pipe) const
{
    Lock lock(m_);
    // Any pipe other than 0x01 gets the list of 0x02.
    const auto& w = pipe == 0x01 ? writes01_ : writes02_;
    return std::vector<std::vector<uint8_t>>(w.begin(), w.end());
}

std::vector<CallRecord> AdapterImpl::calls() const
{
    Lock lock(m_);
    return calls_;
}

Counters AdapterImpl::counters() const
{
    Lock lock(m_);
    return counters_;
}

CanState AdapterImpl::canState() const
{
    Lock lock(m_);
    return can_;
}

FilterState AdapterImpl::filter() const
{
    Lock lock(m_);
    return filter_;
}

FirmwareState AdapterImpl::firmware() const
{
    Lock lock(m_);
    return firmware_;
}

bool AdapterImpl::terminatorOn() const
{
    Lock lock(m_);
    return terminator_;
}

bool AdapterImpl::deviceFileOpen() const
{
    Lock lock(m_);
    return fileOpen_;
}

bool AdapterImpl::interfaceOpen() const
{
    Lock lock(m_);
    return ifaceLive_;
}

size_t AdapterImpl::pendingInBytes(uint8_t pipe) const
{
    Lock lock(m_);
    if (pipe == 0x81)
        return in81_.available();
    if (pipe == 0x82)
        return in82_.available();
    return 0;
}

} // namespace drivers::virtual_adapter
