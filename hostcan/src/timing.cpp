/*
 * Finds, checks and describes CAN bit timings for a given clock. A timing comes either from
 * calculateTiming, which searches all prescalers and segment splits for a requested rate, or from
 * parseExplicitTiming, which reads the four numbers and hands them to checkTiming. Both work
 * against a TimingLimits value that holds the clock, the ranges for each phase and the highest
 * rates. A bit is 1 + segment 1 + segment 2 time quanta long, and nearly every formula here starts
 * from that sum.
 */
#include <hostcan/timing.h>

#include <hostcan/numbers.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace hostcan {

namespace {

// The library's own rules for a timing's fields (the same in both phases).
constexpr uint32_t kLibraryPrescalerMax = 1024;
constexpr uint32_t kLibrarySeg1Max = 16;
constexpr uint32_t kLibrarySeg2Max = 8;
constexpr uint32_t kLibrarySjwMax = 4;

// The shortest bit a controller runs. The library's field ranges alone let a bit be 3 time quanta
// (1,1,1,1 at 48 MHz: 16 Mbit/s), which no CAN controller samples: the CAN protocol programs the
// arbitration-phase bit from 8 time quanta up (the "8 to 25 tq" of Bosch CAN 2.0 and ISO 11898-1)
// and the CAN FD data-phase bit from 5 up. Linux's can_bittiming_const values follow each
// controller's registers instead (tseg1_min 1 to 4, tseg2_min 1 or 2: 3 to 7 quanta at the
// least), and its calculator takes whatever they allow; here the protocol's minimum is the limit,
// for calculated and explicit timings alike, so that every route refuses the same timings.
constexpr uint32_t kNominalQuantaMin = 8;
constexpr uint32_t kDataQuantaMin = 5;

// The two phases share their field ranges and differ only in the shortest bit. The longest is 1 +
// 16 + 8 = 25 quanta, so with prescaler 1024 a 48 MHz clock goes down to 1875 bit/s.
constexpr PhaseLimits kNominalLimits{1, kLibraryPrescalerMax, 1, 1, kLibrarySeg1Max, 1, kLibrarySeg2Max,
                                     kLibrarySjwMax, kNominalQuantaMin};
constexpr PhaseLimits kDataLimits{1, kLibraryPrescalerMax, 1, 1, kLibrarySeg1Max, 1, kLibrarySeg2Max, kLibrarySjwMax,
                                  kDataQuantaMin};

// Classic CAN and the arbitration phase of CAN FD run at most 1 Mbit/s (ISO 11898-2). The data
// phase: 8 Mbit/s, the fastest CAN FD transceivers are specified for; at 48 MHz that is 6 quanta.
constexpr TimingLimits kAdapterLimits{kAdapterClockHz, kNominalLimits, kDataLimits, 1000000, 1000000, 8000000};

// The names are worded to fit into the middle of the error messages below.
const char* phaseName(Phase p)
{
    switch (p) {
    case Phase::Classic: return "classic CAN";
    case Phase::Nominal: return "the arbitration phase of CAN FD";
    case Phase::Data: return "the data phase of CAN FD";
    }
    return "";
}

// True means refused, with the error set, which is the reverse of the check functions' results.
bool aboveCeiling(const TimingLimits& limits, Phase phase, uint64_t bitrate, std::string& error)
{
    if (bitrate <= limits.maxBitrate(phase))
        return false;
    error = std::to_string(bitrate) + " bit/s is above " + std::to_string(limits.maxBitrate(phase)) +
            " bit/s, the highest rate of " + phaseName(phase);
    return true;
}

} // namespace

const TimingLimits& adapterLimits()
{
    return kAdapterLimits;
}

// Only the clock changes; the field ranges and the highest rates stay those of the adapter.
TimingLimits limitsWithClock(uint32_t clockHz)
{
    TimingLimits limits = kAdapterLimits;
    limits.clockHz = clockHz;
    return limits;
}

double samplePointPercent(const ZORVIK_BitTiming& t)
{
    const double quanta = 1.0 + t.timeSeg1 + t.timeSeg2;
    return 100.0 * (1.0 + t.timeSeg1) / quanta;
}

// Prescaler 6 with 16 quanta at 48 MHz gives 500000 bit/s. A zero prescaler gives 0 instead of a
// division by zero.
double timingRate(const ZORVIK_BitTiming& t, uint32_t clockHz)
{
    const double quanta = 1.0 + t.timeSeg1 + t.timeSeg2;
    return t.prescaler == 0 ? 0 : static_cast<double>(clockHz) / (static_cast<double>(t.prescaler) * quanta);
}

// The sign is kept: a positive result means the timing runs faster than requested.
double rateDeviationPercent(const ZORVIK_BitTiming& t, uint32_t clockHz, uint32_t requested)
{
    return requested == 0 ? 0 : 100.0 * (timingRate(t, clockHz) - requested) / requested;
}

// Ranks candidates by rate error first, then by distance from the wanted sample point range, then
// by more quanta per bit. For 500000 bit/s at 48 MHz and a target of 87.5 %, prescaler 12 with 8
// quanta and prescaler 6 with 16 both fit exactly; 24 quanta cannot reach 87.5 % because segment 1
// would have to be 20. The 16 quanta win, giving 6,13,2,1. The timing may already be overwritten
// when the final tolerance test fails.
bool calculateTiming(const TimingLimits& limits, Phase phase, uint32_t bitrate, SamplePointTarget target,
                     Tolerance tolerance, ZORVIK_BitTiming& timing, std::string& error)
{
    // The upper limit is the largest value the signed 32-bit bitrate field can hold.
    if (bitrate == 0 || bitrate > 0x7FFFFFFFu) {
        error = "the bit rate must be between 1 and 2147483647 bit/s";
        return false;
    }
    const uint32_t clockHz = limits.clockHz;
    if (clockHz == 0) {
        error = "the clock must be above 0 Hz";
        return false;
    }
    if (aboveCeiling(limits, phase, bitrate, error))
        return false;
    const PhaseLimits& p = limits.phase(phase);
    // The leading 1 is the synchronisation quantum, which has no field of its own. Whichever is
    // larger applies, the phase's shortest bit or the sum of the smallest segments.
    const uint64_t minQuanta = std::max<uint64_t>(p.quantaMin, 1ull + p.tseg1Min + p.tseg2Min);
    const uint64_t maxQuanta = 1ull + p.tseg1Max + p.tseg2Max;
    bool found = false;
    double bestDeviation = 0;
    double bestDistance = 0;
    uint32_t bestQuanta = 0;
    // A zero increment counts as 1, as otherwise the loop would never advance; a start below 1 is
    // raised for the division inside.
    const uint32_t step = p.brpInc == 0 ? 1 : p.brpInc;
    for (uint32_t prescaler = p.brpMin < 1 ? 1 : p.brpMin; prescaler <= p.brpMax; prescaler += step) {
        // Needs 64 bits: 8 Mbit/s times prescaler 1024 is already above the 32-bit range.
        const uint64_t perQuantum = static_cast<uint64_t>(bitrate) * prescaler;
        // The two whole numbers of quanta around the exact value are the only candidates.
        const uint64_t below = clockHz / perQuantum;
        for (uint64_t quanta = below; quanta <= below + 1; ++quanta) {
            if (quanta < minQuanta || quanta > maxQuanta)
                continue;
            // The product is the clock at which this candidate would hit the rate exactly. At 48
            // MHz, 900000 bit/s with prescaler 3 and 18 quanta would need 48.6 MHz, which is off
            // by 0.6 MHz or about 1.2 %; 17 quanta would be off by about 4.6 %.
            const uint64_t product = perQuantum * quanta;
            const uint64_t off = product > clockHz ? product - clockHz : clockHz - product;
            if (tolerance.exact() && off != 0)
                continue;
            const double deviation = static_cast<double>(off) / static_cast<double>(product);
            for (uint32_t seg2 = p.tseg2Min; seg2 <= p.tseg2Max; ++seg2) {
                // Keeps segment 1 at or above its minimum and the unsigned subtraction below from
                // wrapping.
                if (quanta < 1ull + seg2 + p.tseg1Min)
                    continue;
                const uint64_t seg1 = quanta - 1 - seg2;
                if (seg1 > p.tseg1Max)
                    continue;
                const double sp = 100.0 * static_cast<double>(1 + seg1) / static_cast<double>(quanta);
                // Every sample point inside the target range counts as equally good, with distance
                // 0.
                double distance = 0;
                if (sp < target.lowPercent)
                    distance = target.lowPercent - sp;
                else if (sp > target.highPercent)
                    distance = sp - target.highPercent;
                bool better = !found;
                // The margins keep rounding noise in the doubles from deciding. On a full tie the
                // earlier candidate stays; as segment 2 counts upwards, splits of one bit that all
                // lie in the target range leave the smallest segment 2, and so the latest sample
                // point.
                if (found) {
                    if (deviation < bestDeviation - 1e-12)
                        better = true;
                    else if (deviation <= bestDeviation + 1e-12)
                        better = distance < bestDistance - 1e-9 ||
                                 (std::fabs(distance - bestDistance) <= 1e-9 && quanta > bestQuanta);
                }
                if (better) {
                    found = true;
                    bestDeviation = deviation;
                    bestDistance = distance;
                    bestQuanta = static_cast<uint32_t>(quanta);
                    timing.prescaler = prescaler;
                    timing.timeSeg1 = static_cast<uint32_t>(seg1);
                    timing.timeSeg2 = seg2;
                    // An SJW of 1 fits every segment 2 that the library allows.
                    timing.sjw = 1;
                }
            }
        }
        // Tested only after both candidates were tried, since the higher one can still reach the
        // minimum: an exact value of 7.6 quanta rounds down to 7, but 8 is usable.
        if (below < minQuanta)
            break; // larger prescalers only give fewer quanta
    }
    if (!found) {
        error = std::to_string(bitrate) + " bit/s cannot be reached " + (tolerance.exact() ? "exactly " : "") +
                "with a " + std::to_string(clockHz) + " Hz clock (a bit must be " + std::to_string(minQuanta) +
                " to " + std::to_string(maxQuanta) + " time quanta of clock/prescaler, the prescaler " +
                std::to_string(p.brpMin) + " to " + std::to_string(p.brpMax) +
                "); give another rate, --clock or an explicit timing";
        return false;
    }
    const double rate = timingRate(timing, clockHz);
    // Stores the rate the timing really gives, rounded to a whole number, not the requested one.
    timing.bitrate = static_cast<int32_t>(rate + 0.5);
    const double deviation = rateDeviationPercent(timing, clockHz, bitrate);
    // Compares the unrounded rate, so the rounding above does not affect the tolerance.
    if (std::fabs(deviation) > tolerance.maxDeviationPercent) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "%u bit/s cannot be reached within %.0f %% with a %u Hz clock: the nearest is %.0f bit/s "
                      "(%+.2f %%); give another rate, --clock or an explicit timing",
                      bitrate, tolerance.maxDeviationPercent, clockHz, rate, deviation);
        error = buf;
        return false;
    }
    return true;
}

// Needs neither clock nor phase. The first field that fails is the one reported.
bool checkTimingFields(const ZORVIK_BitTiming& t, std::string& error)
{
    if (t.bitrate <= 0)
        error = "the bit rate must be above 0";
    else if (t.prescaler < 1 || t.prescaler > kLibraryPrescalerMax)
        error = "the prescaler must be 1 to 1024";
    else if (t.timeSeg1 < 1 || t.timeSeg1 > kLibrarySeg1Max)
        error = "segment 1 must be 1 to 16";
    else if (t.timeSeg2 < 1 || t.timeSeg2 > kLibrarySeg2Max)
        error = "segment 2 must be 1 to 8";
    else if (t.sjw > (t.timeSeg2 < kLibrarySjwMax ? t.timeSeg2 : kLibrarySjwMax))
        error = "the SJW must be at most the smaller of segment 2 and 4";
    else
        return true;
    return false;
}

// A timing has to pass the library's own rules as well as the limits passed in, so limits for
// another controller can narrow the ranges but not widen them. The first call also ensures a
// positive rate, which the conversion to unsigned further down relies on.
bool checkTiming(const TimingLimits& limits, Phase phase, const ZORVIK_BitTiming& t, std::string& error)
{
    if (!checkTimingFields(t, error))
        return false;
    const PhaseLimits& p = limits.phase(phase);
    const uint64_t quanta = 1ull + t.timeSeg1 + t.timeSeg2;
    auto range = [](const char* what, uint32_t lo, uint32_t hi) {
        return std::string(what) + " must be " + std::to_string(lo) + " to " + std::to_string(hi);
    };
    if (t.prescaler < p.brpMin || t.prescaler > p.brpMax || (p.brpInc > 1 && t.prescaler % p.brpInc != 0))
        error = range("the prescaler", p.brpMin, p.brpMax);
    else if (t.timeSeg1 < p.tseg1Min || t.timeSeg1 > p.tseg1Max)
        error = range("segment 1", p.tseg1Min, p.tseg1Max);
    else if (t.timeSeg2 < p.tseg2Min || t.timeSeg2 > p.tseg2Max)
        error = range("segment 2", p.tseg2Min, p.tseg2Max);
    else if (t.sjw > p.sjwMax || t.sjw > t.timeSeg2)
        error = "the SJW must be at most the smaller of segment 2 and " + std::to_string(p.sjwMax);
    else if (quanta < p.quantaMin)
        error = "a bit of " + std::to_string(quanta) + " time quanta (1 + segment 1 + segment 2) is too short: " +
                phaseName(phase) + " needs at least " + std::to_string(p.quantaMin);
    else if (aboveCeiling(limits, phase, static_cast<uint64_t>(t.bitrate), error))
        return false;
    else if (limits.clockHz != 0 && std::fabs(timingRate(t, limits.clockHz) - t.bitrate) > 0.5) {
        // The field holds whole bit/s, so up to half a bit/s of rounding is accepted. Prescaler 7
        // with 16 quanta at 48 MHz gives 428571.429: 428571 passes, 428570 does not. With a clock
        // of 0 this comparison is skipped.
        char buf[200];
        std::snprintf(buf, sizeof buf, "prescaler %u with %llu time quanta gives %.3f bit/s at %u Hz, not %d bit/s",
                      t.prescaler, static_cast<unsigned long long>(quanta), timingRate(t, limits.clockHz),
                      limits.clockHz, t.bitrate);
        error = buf;
    } else
        return true;
    return false;
}

// With a rate of 0 the rate is worked out from the clock; otherwise the given rate has to match
// the timing exactly. The timing is filled in before the last checks, so it may hold refused
// values when the result is false.
bool parseExplicitTiming(const TimingLimits& limits, Phase phase, const std::string& text, uint32_t bitrate,
                         ZORVIK_BitTiming& timing, std::string& error)
{
    const uint32_t clockHz = limits.clockHz;
    std::vector<uint32_t> values;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // A missing number or a trailing comma leaves an empty part, which parseUnsigned refuses.
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint64_t v = 0;
        if (!parseUnsigned(part, v, 0xFFFFFFFFu)) {
            error = "a timing is PRESC,SEG1,SEG2,SJW in numbers, e.g. 6,13,2,1";
            return false;
        }
        values.push_back(static_cast<uint32_t>(v));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (values.size() != 4) {
        error = "a timing is PRESC,SEG1,SEG2,SJW in numbers, e.g. 6,13,2,1";
        return false;
    }
    timing.prescaler = values[0];
    timing.timeSeg1 = values[1];
    timing.timeSeg2 = values[2];
    timing.sjw = values[3];
    const uint64_t quanta = 1ull + values[1] + values[2];
    // A zero prescaler is replaced by 1 only to keep the divisions below defined; checkTiming
    // still sees the zero and refuses it.
    const uint64_t divisor = quanta * (values[0] == 0 ? 1 : values[0]);
    if (bitrate != 0) {
        timing.bitrate = static_cast<int32_t>(bitrate);
        // Both tests are needed: the first refuses a fractional rate, the second a whole rate that
        // differs. For 6,13,2 the divisor is 96, and 48 MHz / 96 is exactly 500000.
        if (values[0] != 0 && clockHz != 0 && (clockHz % divisor != 0 || clockHz / divisor != bitrate)) {
            error = "prescaler " + std::to_string(values[0]) + " with " + std::to_string(quanta) +
                    " time quanta does not give " + std::to_string(bitrate) + " bit/s at " + std::to_string(clockHz) +
                    " Hz";
            return false;
        }
    } else {
        // Only a whole rate is accepted here. 7,13,2 gives the divisor 112, which does not divide
        // 48 MHz, so the result is 0 and the timing is refused. A clock of 0 ends the same way.
        timing.bitrate = clockHz % divisor == 0 ? static_cast<int32_t>(clockHz / divisor) : 0;
        if (timing.bitrate == 0) {
            error = "this timing gives no whole bit rate at " + std::to_string(clockHz) + " Hz; add the rate";
            return false;
        }
    }
    return checkTiming(limits, phase, timing, error);
}

// Works out the rate from the clock again, because the bitrate field is already rounded and would
// hide the small difference this text is meant to show.
std::string describeNearTiming(uint32_t requested, const ZORVIK_BitTiming& t, uint32_t clockHz)
{
    char buf[240];
    std::snprintf(buf, sizeof buf,
                  "%u bit/s is %.3f bit/s at %u Hz (%+.4f %%): prescaler %u, seg1 %u, seg2 %u, sjw %u (sample point "
                  "%.1f %%)",
                  requested, timingRate(t, clockHz), clockHz, rateDeviationPercent(t, clockHz, requested), t.prescaler,
                  t.timeSeg1, t.timeSeg2, t.sjw, samplePointPercent(t));
    return buf;
}

// Prints the stored rate, so it needs no clock.
std::string describeTiming(const ZORVIK_BitTiming& t)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d bit/s: prescaler %u, seg1 %u, seg2 %u, sjw %u (sample point %.1f %%)", t.bitrate,
                  t.prescaler, t.timeSeg1, t.timeSeg2, t.sjw, samplePointPercent(t));
    return buf;
}

} // namespace hostcan
