/*
 * Finds, checks and describes CAN bit timings. A bit is one fixed quantum plus segments 1 and 2, a
 * quantum lasts prescaler clock ticks, and so the rate is clock / (prescaler * quanta). A timing
 * comes either from a search for a wanted rate or from four numbers given as text, which must also
 * pass the range check. Failures return false with a message in error, and the timing may already
 * have been changed by then.
 */
#include "bit_timing.h"

#include "numbers.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace zcli {

namespace {
constexpr uint32_t kMaxPrescaler = 1024;
constexpr uint32_t kMaxSeg1 = 16;
constexpr uint32_t kMaxSeg2 = 8;
// The leading 1 is the fixed quantum at the start of a bit, so the longest bit has 25 quanta; the
// shortest has 3, with both segments at 1.
constexpr uint32_t kMaxQuanta = 1 + kMaxSeg1 + kMaxSeg2;
constexpr uint32_t kMinQuanta = 3;
} // namespace

// The sample is taken at the end of segment 1: with segments 13 and 2 that is 14 of 16 quanta, or
// 87.5 %.
double samplePointPercent(const ZORVIK_BitTiming& t)
{
    const double quanta = 1.0 + t.timeSeg1 + t.timeSeg2;
    return 100.0 * (1.0 + t.timeSeg1) / quanta;
}

// At 48 MHz, prescaler 6 with 16 quanta gives 48000000 / 96 = 500000 bit/s. A prescaler of 0
// yields 0 instead of a division by zero.
double timingRate(const ZORVIK_BitTiming& t, uint32_t clockHz)
{
    const double quanta = 1.0 + t.timeSeg1 + t.timeSeg2;
    return t.prescaler == 0 ? 0 : static_cast<double>(clockHz) / (static_cast<double>(t.prescaler) * quanta);
}

double rateDeviationPercent(const ZORVIK_BitTiming& t, uint32_t clockHz, uint32_t requested)
{
    return requested == 0 ? 0 : 100.0 * (timingRate(t, clockHz) - requested) / requested;
}

bool calculateTiming(uint32_t bitrate, uint32_t clockHz, SamplePointTarget target, ZORVIK_BitTiming& timing,
                     std::string& error)
{
    // The upper limit is the largest value of the signed 32-bit bitrate field.
    if (bitrate == 0 || bitrate > 0x7FFFFFFFu) {
        error = "the bit rate must be between 1 and 2147483647 bit/s";
        return false;
    }
    if (clockHz == 0) {
        error = "the clock must be above 0 Hz";
        return false;
    }
    bool found = false;
    uint64_t bestOff = 0; // |clock - rate * prescaler * quanta|, compared per requested rate
    double bestDeviation = 0;
    double bestDistance = 0;
    uint32_t bestQuanta = 0;
    for (uint32_t prescaler = 1; prescaler <= kMaxPrescaler; ++prescaler) {
        // Needs 64 bits: a large bit rate times a prescaler of up to 1024 does not fit in 32.
        const uint64_t perQuantum = static_cast<uint64_t>(bitrate) * prescaler;
        // The two whole numbers of quanta around the exact value are the only candidates.
        const uint64_t below = clockHz / perQuantum;
        for (uint64_t quanta = below; quanta <= below + 1; ++quanta) {
            if (quanta < kMinQuanta || quanta > kMaxQuanta)
                continue;
            const uint64_t product = perQuantum * quanta;
            const uint64_t off = product > clockHz ? product - clockHz : clockHz - product;
            // The rate's deviation is off / product; compare off/product exactly in integers.
            const double deviation = static_cast<double>(off) / static_cast<double>(product);
            for (uint32_t seg2 = 1; seg2 <= kMaxSeg2; ++seg2) {
                // If seg2 leaves no room, the unsigned subtraction wraps to a huge value, which
                // the upper limit then rejects.
                const uint64_t seg1 = quanta - 1 - seg2;
                if (seg1 < 1 || seg1 > kMaxSeg1)
                    continue;
                const double sp = 100.0 * static_cast<double>(1 + seg1) / static_cast<double>(quanta);
                // Stays 0 for a sample point inside the target range, so all points within it rank
                // equally.
                double distance = 0;
                if (sp < target.lowPercent)
                    distance = target.lowPercent - sp;
                else if (sp > target.highPercent)
                    distance = sp - target.highPercent;
                // The smaller rate deviation wins, then the sample point nearer the target, then
                // more quanta; the small tolerances absorb rounding. For 500000 bit/s at 48 MHz
                // and a target of 87.5 %, prescalers 4, 6 and 12 all hit the rate. Prescaler 4
                // needs 24 quanta and reaches only 70.8 %, while 6 and 12 reach 87.5 %, so 6 wins
                // with 16 quanta against 8. On a full tie the earlier candidate stays.
                bool better = !found;
                if (found) {
                    if (deviation < bestDeviation - 1e-12)
                        better = true;
                    else if (deviation <= bestDeviation + 1e-12)
                        better = distance < bestDistance - 1e-9 ||
                                 (std::fabs(distance - bestDistance) <= 1e-9 && quanta > bestQuanta);
                }
                if (better) {
                    found = true;
                    bestOff = off;
                    bestDeviation = deviation;
                    bestDistance = distance;
                    bestQuanta = static_cast<uint32_t>(quanta);
                    timing.prescaler = prescaler;
                    timing.timeSeg1 = static_cast<uint32_t>(seg1);
                    timing.timeSeg2 = seg2;
                    timing.sjw = 1;
                }
            }
        }
        // If below is 2, 3 quanta have just been tried; a larger prescaler could offer 3 again
        // only at a rate further under the requested one.
        if (below < kMinQuanta)
            break; // larger prescalers only give fewer quanta
    }
    (void)bestOff;
    // Happens at both ends: 1 bit/s at 48 MHz would still need 46875 quanta with prescaler 1024,
    // and a rate above half the clock leaves fewer than 3.
    if (!found) {
        error = std::to_string(bitrate) + " bit/s cannot be reached with a " + std::to_string(clockHz) +
                " Hz clock (a bit must be " + std::to_string(kMinQuanta) + " to " + std::to_string(kMaxQuanta) +
                " time quanta of clock/prescaler, the prescaler 1 to 1024); give another rate, --clock or an "
                "explicit timing";
        return false;
    }
    const double rate = timingRate(timing, clockHz);
    // Holds the rate actually reached, rounded to a whole number, not the requested one.
    timing.bitrate = static_cast<int32_t>(rate + 0.5);
    const double deviation = rateDeviationPercent(timing, clockHz, bitrate);
    // The search accepts the nearest rate however far off it is, so the limit has to be applied
    // here.
    if (std::fabs(deviation) > kMaxRateDeviationPercent) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "%u bit/s cannot be reached within %.0f %% with a %u Hz clock: the nearest is %.0f bit/s "
                      "(%+.2f %%); give another rate, --clock or an explicit timing",
                      bitrate, kMaxRateDeviationPercent, clockHz, rate, deviation);
        error = buf;
        return false;
    }
    return true;
}

bool checkTiming(const ZORVIK_BitTiming& t, std::string& error)
{
    // The first broken rule supplies the message, and error is left alone on success. The SJW
    // limit follows segment 2: a segment of 2 allows at most 2, a segment of 7 at most 4.
    if (t.bitrate <= 0)
        error = "the bit rate must be above 0";
    else if (t.prescaler < 1 || t.prescaler > kMaxPrescaler)
        error = "the prescaler must be 1 to 1024";
    else if (t.timeSeg1 < 1 || t.timeSeg1 > kMaxSeg1)
        error = "segment 1 must be 1 to 16";
    else if (t.timeSeg2 < 1 || t.timeSeg2 > kMaxSeg2)
        error = "segment 2 must be 1 to 8";
    else if (t.sjw > (t.timeSeg2 < 4 ? t.timeSeg2 : 4))
        error = "the SJW must be at most the smaller of segment 2 and 4";
    else
        return true;
    return false;
}

bool parseExplicitTiming(const std::string& text, uint32_t bitrate, uint32_t clockHz, ZORVIK_BitTiming& timing,
                         std::string& error)
{
    std::vector<uint32_t> values;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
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
    // Counted after the whole text is split, so both missing and surplus numbers are refused.
    if (values.size() != 4) {
        error = "a timing is PRESC,SEG1,SEG2,SJW in numbers, e.g. 6,13,2,1";
        return false;
    }
    timing.prescaler = values[0];
    timing.timeSeg1 = values[1];
    timing.timeSeg2 = values[2];
    timing.sjw = values[3];
    const uint64_t quanta = 1ull + values[1] + values[2];
    // A prescaler of 0 is treated as 1 to keep it from making the divisor zero; checkTiming()
    // refuses it if the rate checks have not failed first.
    const uint64_t divisor = quanta * (values[0] == 0 ? 1 : values[0]);
    if (bitrate != 0) {
        timing.bitrate = static_cast<int32_t>(bitrate);
        // A given rate must match exactly: 6,13,2,1 at 48 MHz has divisor 96 and passes with
        // 500000 but not with 500001. Without a clock this comparison is skipped.
        if (values[0] != 0 && clockHz != 0 && (clockHz % divisor != 0 || clockHz / divisor != bitrate)) {
            error = "prescaler " + std::to_string(values[0]) + " with " + std::to_string(quanta) +
                    " time quanta does not give " + std::to_string(bitrate) + " bit/s at " + std::to_string(clockHz) +
                    " Hz";
            return false;
        }
    } else {
        // Without a given rate it is derived, but only if the division leaves no remainder:
        // 7,13,2,1 at 48 MHz has divisor 112 and is refused.
        timing.bitrate = clockHz % divisor == 0 ? static_cast<int32_t>(clockHz / divisor) : 0;
        if (timing.bitrate == 0) {
            error = "this timing gives no whole bit rate at " + std::to_string(clockHz) + " Hz; add the rate";
            return false;
        }
    }
    // Comes last because it also checks the bit rate, which is only set above.
    return checkTiming(timing, error);
}

std::string describeNearTiming(uint32_t requested, const ZORVIK_BitTiming& t, uint32_t clockHz)
{
    char buf[240];
    // Recomputes the rate from the clock because the bitrate field is rounded. With prescaler 36
    // and 16 quanta at 48 MHz, a request for 83333 shows as 83333.333 bit/s and +0.0004 %.
    std::snprintf(buf, sizeof buf,
                  "%u bit/s is %.3f bit/s at %u Hz (%+.4f %%): prescaler %u, seg1 %u, seg2 %u, sjw %u (sample point "
                  "%.1f %%)",
                  requested, timingRate(t, clockHz), clockHz, rateDeviationPercent(t, clockHz, requested), t.prescaler,
                  t.timeSeg1, t.timeSeg2, t.sjw, samplePointPercent(t));
    return buf;
}

std::string describeTiming(const ZORVIK_BitTiming& t)
{
    char buf[160];
    // Prints the stored whole bit rate and therefore needs no clock.
    std::snprintf(buf, sizeof buf, "%d bit/s: prescaler %u, seg1 %u, seg2 %u, sjw %u (sample point %.1f %%)", t.bitrate,
                  t.prescaler, t.timeSeg1, t.timeSeg2, t.sjw, samplePointPercent(t));
    return buf;
}

} // namespace zcli
