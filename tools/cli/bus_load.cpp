/*
 * Estimates bus load from frame lengths: frameBitCount() gives the bits per phase, frameTimeNs()
 * turns them into bus time, and BusLoadMeter::add() books that time in the totals and in a ring of
 * time slots. windowSums() picks the slots for the two recent figures, while the total load rests
 * on the first and last time stamps. Time comes from the frames and the caller's nowUs; no clock
 * is read here.
 */
#include "bus_load.h"

#include <algorithm>

namespace zcli {

FrameBitCount frameBitCount(const ZORVIK_Frame& frame)
{
    const bool extended = (frame.flags & ZORVIK_FLAG_EXTENDED) != 0;
    const bool remote = (frame.flags & ZORVIK_FLAG_REMOTE) != 0;
    const bool fd = (frame.flags & ZORVIK_FLAG_FD) != 0 && !remote;
    const uint32_t n = remote ? 0u : std::min<uint32_t>(frame.length, fd ? 64u : 8u);
    FrameBitCount bits;
    if (!fd) {
        bits.nominal = (extended ? 80u : 55u) + 10u * n;
        return bits;
    }
    const bool longCrc = n > 16;
    const uint32_t arbitration = extended ? 56u : 33u;
    const uint32_t dataPhase = (extended ? 35u : 34u) + (longCrc ? 5u : 0u) + 10u * n;
    if (frame.flags & ZORVIK_FLAG_BRS) {
        bits.nominal = arbitration;
        bits.data = dataPhase;
    } else {
        bits.nominal = arbitration + dataPhase;
    }
    return bits;
}

uint64_t frameTimeNs(const ZORVIK_Frame& frame, uint32_t nominalBitrate, uint32_t dataBitrate)
{
    const FrameBitCount bits = frameBitCount(frame);
    const uint64_t nominal = std::max<uint32_t>(nominalBitrate, 1);
    const uint64_t data = std::max<uint32_t>(dataBitrate, 1);
    // Adding half the divisor rounds to the nearest nanosecond. A classic 11-bit frame with 8
    // bytes has 135 bits, so it takes 270000 ns at 500000 bit/s.
    return (uint64_t(bits.nominal) * 1000000000u + nominal / 2) / nominal +
           (bits.data ? (uint64_t(bits.data) * 1000000000u + data / 2) / data : 0);
}

BusLoadMeter::BusLoadMeter(uint32_t nominalBitrate, uint32_t dataBitrate)
    : nominal_(nominalBitrate), data_(dataBitrate)
{
}

void BusLoadMeter::add(const ZORVIK_Frame& frame)
{
    const uint64_t ns = frameTimeNs(frame, nominal_, data_);
    const uint64_t t = frame.timestampUs;
    if (frames_ == 0 || t < firstUs_) {
        firstUs_ = t;
        // Kept in step with firstUs_, because totalLoadPercent() takes this frame's time out of
        // the sum.
        firstNs_ = ns;
    }
    if (frames_ == 0 || t > lastUs_)
        lastUs_ = t;
    ++frames_;
    busyNs_ += ns;
    const uint64_t index = t / kSlotUs;
    if (index + kWindowSlots < lastUs_ / kSlotUs)
        return; // older than anything the window can show
    // The ring has one entry more than the window, so the accepted indexes, from the newest slot
    // back to 100 before it, fall on different entries and a late frame cannot displace a newer
    // slot.
    Slot& slot = slots_[index % slots_.size()];
    if (slot.index != index) {
        // The entry holds an older slot (or a newer one, which cannot be, since frames come in
        // order within a window): reuse it.
        slot = Slot{};
        slot.index = index;
    }
    slot.busyNs += ns;
    ++slot.frames;
}

void BusLoadMeter::windowSums(uint64_t nowUs, uint64_t& busyNs, uint64_t& frames) const
{
    busyNs = 0;
    frames = 0;
    const uint64_t current = nowUs / kSlotUs;
    // Old entries stay in the ring until reused, so the index decides: with current 250, slots 150
    // to 249 count.
    for (const Slot& s : slots_)
        if (s.index != UINT64_MAX && s.index < current && s.index + kWindowSlots >= current) {
            busyNs += s.busyNs;
            frames += s.frames;
        }
}

double BusLoadMeter::recentLoadPercent(uint64_t nowUs) const
{
    uint64_t busy = 0, frames = 0;
    windowSums(nowUs, busy, frames);
    // The window is 1000000000 ns long, so 250000000 ns of busy time gives 25 %.
    return double(busy) * 100.0 / (double(kWindowSlots * kSlotUs) * 1000.0);
}

double BusLoadMeter::recentFramesPerSecond(uint64_t nowUs) const
{
    uint64_t busy = 0, frames = 0;
    windowSums(nowUs, busy, frames);
    return double(frames) * 1000000.0 / double(kWindowSlots * kSlotUs);
}

double BusLoadMeter::totalLoadPercent() const
{
    if (frames_ < 2 || lastUs_ == firstUs_)
        return 0.0;
    // A time stamp marks the end of a frame: the first frame's bits lie before the span.
    return double(busyNs_ - firstNs_) * 100.0 / (double(lastUs_ - firstUs_) * 1000.0);
}

} // namespace zcli
