// Bus load from the frames seen, the way canbusload estimates it: every frame is counted with its
// length in bits on the wire, stuff bits included for the worst case, and the load is the time
// those bits occupy the bus as a share of the time that passed.
//
// Bits of one frame (n data bytes; a remote frame has no data field, so n = 0):
//
//   classic, 11-bit id:  55 + 10 n   (47 + 8 n fixed bits; the 34 + 8 n bits from SOF to the end
//   classic, 29-bit id:  80 + 10 n    of the CRC, or 54 + 8 n, stuffed in the worst case:
//                                     floor((stuffed - 1) / 4) stuff bits; these are canbusload's
//                                     numbers for its default "worst case bitstuffing")
//
//   CAN FD, the same rule carried over. Arbitration phase (nominal rate): SOF to BRS, 17 bits
//   (11-bit id) or 36 bits (29-bit id), their worst-case stuff bits (4 or 8), and after the CRC
//   delimiter ACK, ACK delimiter, EOF and intermission (12 bits): 33 or 56 bits.
//   Data phase (the data rate with BRS, else the nominal rate): ESI, DLC, the data, the stuff
//   count (4), the CRC (17 bits up to 16 data bytes, else 21) with its fixed stuff bits (6 or 7),
//   the CRC delimiter, and the rest of the worst-case dynamic stuff bits from SOF to the end of
//   the data: 34 + 10 n or 39 + 10 n bits (11-bit id), 35 + 10 n or 40 + 10 n (29-bit id).
//
// A frame's time is its arbitration bits at the nominal rate plus its data-phase bits at the rate
// of that phase. Like canbusload's, the estimate may exceed 100 % on a bus that is really full.
#pragma once

#include <zorvik.h>

#include <array>
#include <cstdint>

namespace zcli {

struct FrameBitCount {
    uint32_t nominal = 0; // bits sent at the nominal rate
    uint32_t data = 0;    // bits of the data phase of a CAN FD frame with BRS (0 otherwise)
};

// The worst-case bit count of the frame (see above).
FrameBitCount frameBitCount(const ZORVIK_Frame& frame);

// The frame's time on the bus in nanoseconds; bit rates in bit/s (0 is taken as 1).
uint64_t frameTimeNs(const ZORVIK_Frame& frame, uint32_t nominalBitrate, uint32_t dataBitrate);

// Adds up the bus time of the frames seen, by their time stamps (the adapter's clock), in 10 ms
// slots over the last second and in total since the first frame.
class BusLoadMeter {
public:
    static constexpr uint64_t kSlotUs = 10000;
    static constexpr size_t kWindowSlots = 100; // one second

    BusLoadMeter(uint32_t nominalBitrate, uint32_t dataBitrate);

    // Frames in time-stamp order; one that is older than the newest by more than the window is
    // counted in the totals only.
    void add(const ZORVIK_Frame& frame);

    // Over the second that ends at the start of the slot holding nowUs (the slot still filling is
    // left out): the load in percent and the frames per second.
    double recentLoadPercent(uint64_t nowUs) const;
    double recentFramesPerSecond(uint64_t nowUs) const;

    // Since the first frame: the load over the span from the first to the last time stamp, which
    // mark the ends of frames, so the first frame's own time lies outside (0 until two frames with
    // different time stamps were seen).
    double totalLoadPercent() const;
    uint64_t totalFrames() const { return frames_; }
    uint64_t totalBusyNs() const { return busyNs_; }
    uint64_t firstUs() const { return firstUs_; }
    uint64_t lastUs() const { return lastUs_; }

private:
    struct Slot {
        uint64_t index = UINT64_MAX; // slot number (time / kSlotUs) that the entry holds
        uint64_t busyNs = 0;
        uint32_t frames = 0;
    };
    // Sums the slots that lie in the window ending before nowUs's slot.
    void windowSums(uint64_t nowUs, uint64_t& busyNs, uint64_t& frames) const;

    uint32_t nominal_;
    uint32_t data_;
    std::array<Slot, kWindowSlots + 1> slots_{};
    uint64_t frames_ = 0;
    uint64_t busyNs_ = 0;
    uint64_t firstNs_ = 0; // bus time of the frame at firstUs_
    uint64_t firstUs_ = 0;
    uint64_t lastUs_ = 0;
};

} // namespace zcli
