// The simulated bus and everything that happens in time: bus occupancy, the peers (echo and
// traffic generator), delayed acknowledgements, diagnostic reports, the FD scan, unplug and
// reset. One worker thread per adapter runs it.
#include "adapter_impl.h"
#include "wire.h"

#include <algorithm>

namespace drivers::virtual_adapter {

using namespace wire;

namespace {

// The adapter's CAN clock, which the reported timings divide: 48 MHz, the clock of the protocol's
// own example (prescaler 6, segments 11 and 4 for 500 kbit/s) and of the tool's calculator.
constexpr uint32_t kTimingClockHz = 48000000;
constexpr size_t kRealtimeBatchBytes = 480;   // keeps a batch within one high-speed packet
constexpr size_t kBulkBatchBytes = 4096;
constexpr size_t kBacklogLimit = 8u << 20;    // IN bytes the host may fall behind by

// One bit takes 1 + seg1 + seg2 time quanta. `bitrate` holds the rate asked for, even when the
// other fields only come close to it.
struct Timing {
    uint32_t bitrate = 0;
    uint16_t prescaler = 0;
    uint8_t seg1 = 0, seg2 = 0, sjw = 0;
};

// A valid timing for `bitrate` at the model clock: exact when the clock divides evenly,
// otherwise the closest one.
Timing timingFor(uint32_t bitrate)
{
    Timing best;
    best.bitrate = bitrate;
    uint64_t bestError = UINT64_MAX;
    // Tries 25 quanta per bit down to 5. Only a smaller error replaces the best, so a tie keeps
    // the larger count. For 500 kbit/s, 25 quanta with prescaler 4 give 480 kbit/s; 24 quanta with
    // prescaler 4 are exact and end the search with segments 16 and 7.
    for (uint32_t tq = 25; tq >= 5; --tq) {
        // seg2 gets about a fifth of the bit, or more where seg1 would otherwise exceed 16: at 25
        // quanta a fifth is 5, but 8 is needed to leave seg1 at 16.
        uint32_t seg2 = std::max<uint32_t>(tq / 5, tq > 17 ? tq - 17 : 1);
        seg2 = std::min<uint32_t>(std::max<uint32_t>(seg2, 1), 8);
        const uint32_t seg1 = tq - 1 - seg2;
        if (seg1 < 1 || seg1 > 16)
            continue;
        // Adding half the divisor rounds the prescaler to the nearest integer. The bitrate is part
        // of the divisor, so it must not be zero.
        uint64_t pre = (uint64_t(kTimingClockHz) + uint64_t(bitrate) * tq / 2) / (uint64_t(bitrate) * tq);
        pre = std::min<uint64_t>(std::max<uint64_t>(pre, 1), 1024);
        const uint64_t actual = kTimingClockHz / (pre * tq);
        const uint64_t error = actual > bitrate ? actual - bitrate : bitrate - actual;
        if (error < bestError) {
            bestError = error;
            best.prescaler = uint16_t(pre);
            best.seg1 = uint8_t(seg1);
            best.seg2 = uint8_t(seg2);
            best.sjw = uint8_t(std::min<uint32_t>(seg2, 4));
            if (error == 0)
                break;
        }
    }
    return best;
}

} // namespace

bool AdapterImpl::passesFilter(const Frame& f) const
{
    // With the filter on, a frame needs one matching rule, so an empty rule list passes nothing.
    // `second` is the mask and `first` the value: 0x120 with mask 0x7F0 passes standard ids 0x120
    // to 0x12F.
    if (!filter_.enabled)
        return true;
    for (const FilterRule& r : filter_.rules)
        if ((r.idType == 1) == f.extended && (f.id & r.second) == (r.first & r.second))
            return true;
    return false;
}

uint64_t AdapterImpl::frameTimeUs(const Frame& f) const
{
    const uint32_t nominal = can_.nominalBitrate ? can_.nominalBitrate : config_.busBitrate;
    const uint32_t data = can_.dataBitrate ? can_.dataBitrate : config_.busDataBitrate;
    // Each phase is rounded up to whole microseconds on its own: 100 nominal bits at 300 kbit/s
    // take 334. The minimum of 1 makes every scheduled frame move the bus time forward.
    const FrameBits bits = frameBits(f.extended, f.fd, f.brs, f.remote, f.length);
    const uint64_t us = (uint64_t(bits.nominal) * 1000000 + nominal - 1) / nominal
        + (bits.data ? (uint64_t(bits.data) * 1000000 + data - 1) / data : 0);
    return std::max<uint64_t>(us, 1);
}

uint64_t AdapterImpl::busSchedule(uint64_t earliestUs, const Frame& f)
{
    // A frame waits until the bus is free, and the result is the time it ends. With the bus busy
    // until 1000, a 200 us frame wanted at 900 ends at 1200, and the next cannot start before
    // that.
    const uint64_t start = std::max(earliestUs, busFreeUs_);
    busFreeUs_ = start + frameTimeUs(f);
    return busFreeUs_;
}

int AdapterImpl::deliverFrames(const Frame* frames, const uint64_t* atUs, size_t n)
{
    const size_t limit = config_.realtime ? kRealtimeBatchBytes : kBulkBatchBytes;
    int passed = 0;
    // SIZE_MAX means that no batch is open. The first frame that passes the filter opens one, so
    // an input that is filtered out completely emits nothing.
    size_t header = SIZE_MAX;
    uint64_t baseUs = 0;
    scratch_.clear();
    auto close = [&] {
        if (header == SIZE_MAX)
            return;
        endFramed(scratch_, header);
        emit(0x81, scratch_.data() + header, scratch_.size() - header);
        header = SIZE_MAX;
        scratch_.clear();
    };
    for (size_t i = 0; i < n; ++i) {
        const Frame& f = frames[i];
        if (!passesFilter(f)) {
            ++counters_.framesFiltered;
            continue;
        }
        // A remote frame keeps its requested length in the DLC, capped at 8, but carries no data
        // bytes.
        const uint8_t dlc = f.remote ? std::min<uint8_t>(f.length, 8) : lengthDlc(f.length);
        const uint8_t dataBytes = f.remote ? 0 : dlcLength(f.fd, dlc);
        // A record is 8 bytes plus data, and its time is a 16-bit offset from the first frame of
        // the batch, so a frame more than 65535 us later needs a new batch. An earlier time wraps
        // to a huge unsigned difference and also starts one.
        if (header != SIZE_MAX && (scratch_.size() - header - 9 + 8 + dataBytes > limit || atUs[i] - baseUs > 0xFFFF))
            close();
        if (header == SIZE_MAX) {
            baseUs = atUs[i];
            header = beginFramed(scratch_, 0x28, deviceClock(baseUs));
        }
        const size_t at = scratch_.size();
        scratch_.resize(at + 8 + dataBytes, 0);
        // Taken after the resize, which may move the buffer. The zeros it added remain as padding
        // where the DLC stands for more bytes than f.length.
        uint8_t* r = scratch_.data() + at;
        put32(r, f.id);
        put16(r + 4, uint16_t(atUs[i] - baseUs));
        r[6] = uint8_t((f.extended ? kFlagExtended : 0) | (f.remote ? kFlagRemote : 0) | (f.fd ? kFlagFd : 0)
                       | (f.brs ? kFlagBrs : 0) | (f.esi ? kFlagEsi : 0));
        r[7] = dlc;
        std::copy(f.data.begin(), f.data.begin() + std::min<uint8_t>(dataBytes, f.length), r + 8);
        ++counters_.framesToHost;
        ++passed;
    }
    close();
    return passed;
}

void AdapterImpl::generateTraffic(uint64_t now)
{
    if (config_.trafficProfile == TrafficProfile::Mixed) {
        generateMixedTraffic(now);
        return;
    }
    if (!config_.traffic || !can_.open || !ifaceLive_ || !present_ || now < trafficStartUs_)
        return;
    // Counting from the start time rather than from the last pass loses no fractions: at 1000
    // frames per second, 2500 us make 2 due, and the remaining half counts in the next pass.
    const uint64_t due = (now - trafficStartUs_) * config_.traffic / 1000000;
    if (due <= trafficCount_)
        return;
    uint64_t n = due - trafficCount_;
    // Behind means the bus is booked over 100 ms ahead in real time, or the host has left too many
    // bytes unread otherwise. The frames due are then counted as skipped and never made up.
    const bool behind = config_.realtime ? busFreeUs_ > now + 100000 : in81_.available() > kBacklogLimit;
    if (behind) {
        counters_.trafficSkipped += n;
        trafficCount_ = due;
        return;
    }
    // One pass makes at most a fiftieth of a second's frames, but at least 1000. At 100000 per
    // second the cap is 2000: if 5000 are due, the oldest 3000 are skipped and trafficCount_ moves
    // past them, so the rest keep their own scheduled times.
    const uint64_t maxPerPass = std::max<uint64_t>(config_.traffic / 50, 1000);
    if (n > maxPerPass) {
        counters_.trafficSkipped += n - maxPerPass;
        trafficCount_ += n - maxPerPass;
        n = maxPerPass;
    }
    scratchFrames_.resize(size_t(n));
    scratchTimes_.resize(size_t(n));
    size_t ready = 0;
    for (uint64_t k = 0; k < n; ++k) {
        Frame f;
        // Ids cycle through 0x100 to 0x7FF, and the first eight data bytes hold the serial, low
        // byte first. Skipped frames use up no serial.
        f.id = 0x100 + uint32_t(trafficSerial_ % 0x700);
        f.length = uint8_t(config_.trafficLength);
        for (int b = 0; b < 8; ++b)
            f.data[size_t(b)] = uint8_t(trafficSerial_ >> (8 * b));
        ++trafficSerial_;
        ++counters_.trafficFrames;
        const uint64_t scheduled = trafficStartUs_ + (trafficCount_ + k) * 1000000 / config_.traffic;
        const uint64_t done = config_.realtime ? busSchedule(scheduled, f) : now;
        if (done <= now) {
            scratchFrames_[ready] = f;
            scratchTimes_[ready] = done;
            ++ready;
        } else {
            // Frames that end in the future wait in bus_ for the worker, which looks only at the
            // front, so entries must stay in order of due time.
            bus_.push_back(BusDelivery{done, f});
        }
    }
    trafficCount_ = due;
    if (ready)
        deliverFrames(scratchFrames_.data(), scratchTimes_.data(), ready);
}

void AdapterImpl::fdScanStep(uint64_t now)
{
    if (!scan_.active || now < scan_.nextUs)
        return;
    std::vector<uint8_t> out(28, 0);
    put16(out.data(), scan_.id);
    put16(out.data() + 6, scan_.id);
    const uint32_t candidates = config_.fdScanCandidates;
    uint32_t dataRate = config_.busDataBitrate;
    // A cancelled scan sends one last report with the timing fields left zero, then stops.
    if (scan_.cancelled) {
        out[4] = 2;
        out[5] = 0x12;
        out[8] = uint8_t(scan_.step);
        out[9] = uint8_t(candidates + 1);
        scan_.active = false;
    } else {
        // Steps below `candidates` are interim reports and the step equal to it is the final one,
        // hence the total of candidates + 1.
        const bool final = scan_.step >= candidates;
        out[4] = final ? 2 : 1;
        out[5] = final ? 0x10 : 0;
        out[8] = uint8_t(scan_.step);
        out[9] = uint8_t(candidates + 1);
        // Interim data rates double towards the bus's own rate but never drop below the nominal
        // one. With 3 candidates, 500 kbit/s nominal and 2 Mbit/s data, steps 0 to 2 report 500k,
        // 500k and 1M, and the final one 2M.
        if (!final)
            dataRate = std::max(config_.busBitrate, config_.busDataBitrate >> (candidates - scan_.step));
        const Timing nominal = timingFor(config_.busBitrate);
        const Timing data = timingFor(dataRate);
        put32(out.data() + 10, nominal.bitrate);
        put32(out.data() + 14, data.bitrate);
        put16(out.data() + 18, nominal.prescaler);
        out[20] = nominal.seg1;
        out[21] = nominal.seg2;
        out[22] = nominal.sjw;
        put16(out.data() + 23, data.prescaler);
        out[25] = data.seg1;
        out[26] = data.seg2;
        out[27] = data.sjw;
        ++scan_.step;
        if (final)
            scan_.active = false;
        scan_.nextUs = now + uint64_t(config_.fdScanStepMs) * 1000;
    }
    emit(0x81, framed(0x18, deviceClock(now), out));
}

uint64_t AdapterImpl::nextWakeUs(uint64_t now) const
{
    // Every change that brings work forward kicks the worker, so with nothing scheduled it
    // sleeps; the long wait is only a safety net, and an idle adapter costs its host nothing.
    uint64_t wake = now + 1000000;
    // Zero stands for "not scheduled". Times that may be zero or past while work is waiting are
    // therefore raised to `now` before they come here.
    auto consider = [&](uint64_t t) {
        if (t && t < wake)
            wake = t;
    };
    consider(resetAtUs_);
    consider(unplugAtUs_);
    consider(replugAtUs_);
    consider(nextDiagUs_);
    if (scan_.active)
        consider(std::max(scan_.nextUs, now));
    if (!acks_.empty())
        consider(std::max(acks_.front().dueUs, now));
    if (!bus_.empty())
        consider(std::max(bus_.front().dueUs, now));
    for (const Transfer* t : active_)
        if (!t->done && t->deadlineUs)
            consider(t->deadlineUs);
    // Generated traffic has no due time of its own, so it is polled every millisecond.
    if ((config_.traffic || config_.trafficProfile == TrafficProfile::Mixed) && can_.open && ifaceLive_)
        consider(now + 1000);
    return std::max(wake, now);
}

void AdapterImpl::workerLoop()
{
    // The lock is held for the whole pass and released only while waiting, so the steps below call
    // the Locked variants.
    Lock lock(m_);
    while (!stopping_) {
        const uint64_t now = nowUs();
        if (resetAtUs_ && now >= resetAtUs_) {
            resetAtUs_ = 0;
            vanishLocked(drivers::err::DeviceNotConnected);
            // At least 1 us ahead, so even a reset time of zero leaves the device absent until a
            // later pass.
            replugAtUs_ = now + std::max<uint64_t>(uint64_t(config_.resetMs) * 1000, 1);
        }
        if (unplugAtUs_ && now >= unplugAtUs_) {
            unplugAtUs_ = 0;
            vanishLocked(drivers::err::DeviceNotConnected);
            if (config_.replugAfterMs)
                replugAtUs_ = now + uint64_t(config_.replugAfterMs) * 1000;
        }
        if (replugAtUs_ && now >= replugAtUs_)
            reappearLocked();
        expireTransfers(now);
        while (!acks_.empty() && acks_.front().dueUs <= now) {
            sendAck(acks_.front());
            acks_.pop_front();
        }
        if (!bus_.empty() && bus_.front().dueUs <= now) {
            // These scratch vectors are shared with generateTraffic, so the queued frames must be
            // delivered before it runs.
            scratchFrames_.clear();
            scratchTimes_.clear();
            while (!bus_.empty() && bus_.front().dueUs <= now) {
                scratchFrames_.push_back(bus_.front().frame);
                scratchTimes_.push_back(bus_.front().dueUs);
                bus_.pop_front();
            }
            deliverFrames(scratchFrames_.data(), scratchTimes_.data(), scratchFrames_.size());
        }
        generateTraffic(now);
        reportBusErrorChanges(now);
        if (nextDiagUs_ && now >= nextDiagUs_) {
            if (can_.open && ifaceLive_)
                sendDiagnosticReport(now);
            const uint64_t interval = uint64_t(config_.diagIntervalMs) * 1000;
            // Keeps the original rhythm unless a whole interval was missed. With 100 ms and a
            // report due at 1000 ms, a pass at 1030 sets 1100, while a pass at 1250 restarts at
            // 1350. A zero interval turns the reports off.
            nextDiagUs_ = !interval ? 0 : (nextDiagUs_ + interval > now ? nextDiagUs_ + interval : now + interval);
        }
        fdScanStep(now);
        // The clock is read again because the pass itself took time. An early or spurious wake-up
        // is harmless, since each step checks its own due time.
        const uint64_t wake = nextWakeUs(nowUs());
        workerCv_.wait_until(lock.native(), created_ + std::chrono::microseconds(wake));
    }
}

} // namespace drivers::virtual_adapter
