// The mixed traffic profile: a bus worth watching without hardware. A fixed set of periodic
// messages of every kind (standard and extended, classic and CAN FD with and without BRS, a
// remote request), each on its own schedule from the bus open, and an occasional burst of bus
// errors reported with the adapter's diagnostic status (0x21).
#include "adapter_impl.h"
#include "wire.h"

#include <algorithm>

namespace drivers::virtual_adapter {

using namespace wire;

namespace {

constexpr uint64_t kFirstBurstUs = 2500000;
constexpr uint64_t kBurstCycleUs = 10000000;
constexpr uint64_t kRiseStepUs = 25000;  // one error every 25 ms
constexpr uint32_t kRiseSteps = 16;      // 16 x 8 = 128: error passive
constexpr uint64_t kFallStepUs = 100000; // the counters fall by 8 every 100 ms
constexpr uint32_t kFallSteps = 16;
constexpr uint64_t kCatchUpUs = 1000000; // a worker held up longer drops what is older

uint8_t stateFor(uint32_t tx, uint32_t rx)
{
    const uint32_t worst = std::max(tx, rx);
    return worst >= 128 ? 2 : worst >= 96 ? 1 : 0;
}

} // namespace

const std::vector<MixedMessage>& mixedTraffic()
{
    // About 21 % of a 500 kbit/s bus with a 2 Mbit/s data phase (11 % in classic mode), 807
    // frames per second; offsets keep the messages from all starting at once.
    static const std::vector<MixedMessage> table = {
        {0x0C0, false, false, false, false, 8, 5000, 0},
        {0x0C8, false, false, false, false, 8, 10000, 700},
        {0x1A0, false, false, false, false, 4, 20000, 1400},
        {0x2F0, false, false, false, false, 2, 50000, 2100},
        {0x3E8, false, false, false, false, 8, 100000, 2800},
        {0x7DF, false, false, false, true, 8, 500000, 3500},
        {0x18FEF100, true, false, false, false, 8, 20000, 4200},
        {0x18FF0A21, true, false, false, false, 3, 200000, 4900},
        {0x123, false, true, true, false, 64, 10000, 5600},
        {0x2A0, false, true, true, false, 16, 5000, 6300},
        {0x1CEBFF00, true, true, true, false, 32, 50000, 7000},
        {0x310, false, true, false, false, 12, 20000, 7700},
    };
    return table;
}

BusErrorState mixedBusErrors(uint64_t sinceOpenUs)
{
    BusErrorState s;
    if (sinceOpenUs < kFirstBurstUs)
        return s;
    const uint64_t phase = (sinceOpenUs - kFirstBurstUs) % kBurstCycleUs;
    uint32_t tx = 0, rx = 0;
    if (phase < kRiseSteps * kRiseStepUs) {
        const uint32_t k = uint32_t(phase / kRiseStepUs);
        rx = 8 * (k + 1);
        tx = k >= kRiseSteps / 2 ? 8 * (k + 1 - kRiseSteps / 2) : 0;
        s.lastErrorCode = (k % 2) ? 6 : 1; // CRC, stuff
    } else if (phase < kRiseSteps * kRiseStepUs + kFallSteps * kFallStepUs) {
        const uint32_t m = uint32_t((phase - kRiseSteps * kRiseStepUs) / kFallStepUs);
        const uint32_t down = 8 * (m + 1);
        rx = 8 * kRiseSteps > down ? 8 * kRiseSteps - down : 0;
        tx = 4 * kRiseSteps > down ? 4 * kRiseSteps - down : 0;
    }
    s.txErrors = uint8_t(tx);
    s.rxErrors = uint8_t(rx);
    s.busState = stateFor(tx, rx);
    return s;
}

std::array<uint8_t, 4> AdapterImpl::diagnosticPayload(uint64_t now) const
{
    if (config_.trafficProfile != TrafficProfile::Mixed || now < trafficStartUs_)
        return {{0, 0, 0, 0}};
    const BusErrorState e = mixedBusErrors(now - trafficStartUs_);
    return {{e.busState, e.lastErrorCode, e.txErrors, e.rxErrors}};
}

void AdapterImpl::sendDiagnosticReport(uint64_t now)
{
    lastDiagnostic_ = diagnosticPayload(now);
    emit(0x81, framed(0x21, deviceClock(now), std::vector<uint8_t>(lastDiagnostic_.begin(), lastDiagnostic_.end())));
    ++counters_.diagnosticReports;
}

void AdapterImpl::reportBusErrorChanges(uint64_t now)
{
    // diag_interval_ms=0 means no reports at all, these included.
    if (config_.trafficProfile != TrafficProfile::Mixed || !config_.diagIntervalMs || !can_.open || !ifaceLive_ ||
        !present_)
        return;
    if (diagnosticPayload(now) != lastDiagnostic_)
        sendDiagnosticReport(now);
}

void AdapterImpl::generateMixedTraffic(uint64_t now)
{
    if (!can_.open || !ifaceLive_ || !present_ || now < trafficStartUs_)
        return;
    const std::vector<MixedMessage>& table = mixedTraffic();
    if (mixedStartUs_ != trafficStartUs_ || mixedCount_.size() != table.size()) {
        // A new bus open: every schedule starts again, and so do the error bursts.
        mixedStartUs_ = trafficStartUs_;
        mixedCount_.assign(table.size(), 0);
        lastDiagnostic_ = {};
    }
    mixedDue_.clear();
    for (uint32_t k = 0; k < table.size(); ++k) {
        const MixedMessage& m = table[k];
        const uint64_t first = trafficStartUs_ + m.offsetUs;
        if ((m.fd && !can_.fd) || now < first)
            continue;
        const uint64_t due = (now - first) / m.periodUs + 1;
        uint64_t& count = mixedCount_[k];
        const uint64_t keep = std::max<uint64_t>(kCatchUpUs / m.periodUs, 1);
        if (due - count > keep) {
            counters_.trafficSkipped += due - count - keep;
            count = due - keep;
        }
        for (; count < due; ++count)
            mixedDue_.push_back(MixedDue{first + count * m.periodUs, k, count});
    }
    if (mixedDue_.empty())
        return;
    // The bus takes them in the order they became due.
    std::sort(mixedDue_.begin(), mixedDue_.end(), [](const MixedDue& a, const MixedDue& b) {
        return a.atUs != b.atUs ? a.atUs < b.atUs : a.message < b.message;
    });
    scratchFrames_.clear();
    scratchTimes_.clear();
    for (const MixedDue& d : mixedDue_) {
        const MixedMessage& m = table[d.message];
        Frame f;
        f.id = m.id;
        f.extended = m.extended;
        f.fd = m.fd;
        f.brs = m.brs;
        f.remote = m.remote;
        f.length = m.length;
        if (!m.remote) {
            f.data[0] = uint8_t(d.serial);
            f.data[1] = uint8_t(d.serial / 8);
            for (size_t i = 2; i < m.length; ++i)
                f.data[i] = uint8_t(0x11 * (i + 1) + d.message);
        }
        ++counters_.trafficFrames;
        const uint64_t done = config_.realtime ? busSchedule(d.atUs, f) : d.atUs;
        if (done <= now) {
            scratchFrames_.push_back(f);
            scratchTimes_.push_back(done);
        } else {
            bus_.push_back(BusDelivery{done, f});
        }
    }
    if (!scratchFrames_.empty())
        deliverFrames(scratchFrames_.data(), scratchTimes_.data(), scratchFrames_.size());
}

} // namespace drivers::virtual_adapter
