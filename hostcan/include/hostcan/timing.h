// Bit timing: the adapter's limits as data, one calculator for every route (prescaler and
// segments for a bit rate, within a tolerance) and the check that refuses what the adapter cannot
// run. Modelled on the Linux CAN core: TimingLimits is its can_bittiming_const plus the clock and
// the bit-rate ceilings, calculateTiming its can_calc_bittiming (nearest rate first, then the
// sample point).
#pragma once

#include <zorvik.h>

#include <cstdint>
#include <string>

namespace hostcan {

// The adapter's CAN controller clock, which every timing divides.
constexpr uint32_t kAdapterClockHz = 48000000;
constexpr uint32_t kDefaultClockHz = kAdapterClockHz;

// The classic frame, the arbitration phase of a CAN FD frame, and its data phase. Classic and
// nominal share the segment ranges; they differ in the highest rate.
enum class Phase { Classic, Nominal, Data };

// One phase's ranges, in time quanta (segment 1 is propagation + phase segment 1, as the adapter
// and Linux's tseg1 count it; the sync segment is the one quantum outside both).
struct PhaseLimits {
    uint32_t brpMin;
    uint32_t brpMax;
    uint32_t brpInc;
    uint32_t tseg1Min;
    uint32_t tseg1Max;
    uint32_t tseg2Min;
    uint32_t tseg2Max;
    uint32_t sjwMax;    // and at most segment 2
    uint32_t quantaMin; // the shortest bit, sync + segment 1 + segment 2
};

struct TimingLimits {
    uint32_t clockHz;
    PhaseLimits nominal;
    PhaseLimits data;
    uint32_t maxClassicBitrate;
    uint32_t maxNominalBitrate;
    uint32_t maxDataBitrate;

    const PhaseLimits& phase(Phase p) const { return p == Phase::Data ? data : nominal; }
    uint32_t maxBitrate(Phase p) const
    {
        return p == Phase::Data ? maxDataBitrate : p == Phase::Nominal ? maxNominalBitrate : maxClassicBitrate;
    }
};

// The adapter's own limits (48 MHz clock).
const TimingLimits& adapterLimits();
// The same ranges and ceilings for a controller clock of clockHz (the tool's --clock).
TimingLimits limitsWithClock(uint32_t clockHz);

struct SamplePointTarget {
    double lowPercent;
    double highPercent;
};

// The CiA recommendation for the arbitration phase; the data phase samples earlier.
constexpr SamplePointTarget kNominalTarget{87.5, 87.5};
constexpr SamplePointTarget kDataTarget{75.0, 80.0};
inline SamplePointTarget targetFor(Phase p) { return p == Phase::Data ? kDataTarget : kNominalTarget; }

// How far the timing's rate may lie from the one asked for, in percent (0: exactly).
struct Tolerance {
    double maxDeviationPercent;
    bool exact() const { return maxDeviationPercent <= 0; }
};
// Nodes of one bus must agree on the rate far closer than this; 1 % leaves the rest of the budget
// to the oscillators. The tool, the bridge and the plugin calculate with it.
constexpr Tolerance kToolTolerance{1.0};
constexpr Tolerance kExact{0.0};
constexpr double kMaxRateDeviationPercent = kToolTolerance.maxDeviationPercent;

// Sample point in percent: (sync + segment 1) / (sync + segment 1 + segment 2).
double samplePointPercent(const ZORVIK_BitTiming& timing);
// The exact rate of a timing at the clock, and its deviation from `requested` in percent.
double timingRate(const ZORVIK_BitTiming& timing, uint32_t clockHz);
double rateDeviationPercent(const ZORVIK_BitTiming& timing, uint32_t clockHz, uint32_t requested);

// Finds the timing whose bit rate lies nearest `bitrate` within the phase's ranges (as ip link's
// calculator does) and, among those, whose sample point lies nearest the target range (ties: more
// time quanta per bit, for finer resynchronisation). SJW is 1. timing.bitrate is the rate the
// timing gives, rounded. False with a message when the rate is above the phase's ceiling or the
// nearest rate lies outside the tolerance.
bool calculateTiming(const TimingLimits& limits, Phase phase, uint32_t bitrate, SamplePointTarget target,
                     Tolerance tolerance, ZORVIK_BitTiming& timing, std::string& error);

// The library's own field rules (ZORVIK_Open checks the same): bit rate above 0, prescaler 1 to
// 1024, segment 1 1 to 16, segment 2 1 to 8, SJW at most the smaller of segment 2 and 4.
bool checkTimingFields(const ZORVIK_BitTiming& timing, std::string& error);

// True when the adapter runs this timing in this phase: the library's field rules (bit rate above
// 0, prescaler, segments, SJW at most the smaller of segment 2 and 4), the phase's ranges, the
// shortest bit and the phase's highest rate. On false, error names what is at fault.
bool checkTiming(const TimingLimits& limits, Phase phase, const ZORVIK_BitTiming& timing, std::string& error);

// "PRESC,SEG1,SEG2,SJW". The bit rate is taken from `bitrate` when non-zero, else derived from
// the clock; a rate that the clock cannot produce with these values is an error, and so is a
// timing checkTiming refuses.
bool parseExplicitTiming(const TimingLimits& limits, Phase phase, const std::string& text, uint32_t bitrate,
                         ZORVIK_BitTiming& timing, std::string& error);

// "500000 bit/s: prescaler 6, seg1 13, seg2 2, sjw 1 (sample point 87.5 %)"
std::string describeTiming(const ZORVIK_BitTiming& timing);
// "83333 bit/s is 83333.333 bit/s at 48000000 Hz (+0.0004 %): prescaler 36, seg1 13, seg2 2, sjw 1
// (sample point 87.5 %)", for a rate the clock reaches only nearly.
std::string describeNearTiming(uint32_t requested, const ZORVIK_BitTiming& timing, uint32_t clockHz);

} // namespace hostcan
