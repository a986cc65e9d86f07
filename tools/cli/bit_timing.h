// Bit-timing calculator: prescaler and segments for a bit rate at a given controller clock,
// within the limits the library accepts (prescaler 1..1024, segment 1 1..16, segment 2 1..8,
// SJW at most min(segment 2, 4)).
#pragma once

#include <zorvik.h>

#include <cstdint>
#include <string>

namespace zcli {

constexpr uint32_t kDefaultClockHz = 48000000;

struct SamplePointTarget {
    double lowPercent;
    double highPercent;
};

// The CiA recommendation for the arbitration phase; the data phase samples earlier.
constexpr SamplePointTarget kNominalTarget{87.5, 87.5};
constexpr SamplePointTarget kDataTarget{75.0, 80.0};

// Sample point in percent: (sync + segment 1) / (sync + segment 1 + segment 2).
double samplePointPercent(const ZORVIK_BitTiming& timing);

// The largest deviation from the requested rate the calculator accepts, in percent. Nodes of one
// bus must agree on the rate far closer than this; 1 % leaves the rest of the budget to the
// oscillators.
constexpr double kMaxRateDeviationPercent = 1.0;

// Finds the timing whose bit rate lies nearest `bitrate` (as ip link's calculator does) and, among
// those, whose sample point lies nearest the target range (ties: more time quanta per bit, for
// finer resynchronisation). SJW is 1. timing.bitrate is the rate the timing gives, rounded.
// Returns false with a message when the nearest rate is more than kMaxRateDeviationPercent off.
bool calculateTiming(uint32_t bitrate, uint32_t clockHz, SamplePointTarget target, ZORVIK_BitTiming& timing,
                     std::string& error);

// The exact rate of a timing at the clock, and its deviation from `requested` in percent.
double timingRate(const ZORVIK_BitTiming& timing, uint32_t clockHz);
double rateDeviationPercent(const ZORVIK_BitTiming& timing, uint32_t clockHz, uint32_t requested);

// The library's own acceptance rule; on false, error names the field at fault.
bool checkTiming(const ZORVIK_BitTiming& timing, std::string& error);

// "PRESC,SEG1,SEG2,SJW". The bit rate is taken from `bitrate` when non-zero, else derived from
// the clock; a rate that the clock cannot produce with these values is an error.
bool parseExplicitTiming(const std::string& text, uint32_t bitrate, uint32_t clockHz, ZORVIK_BitTiming& timing,
                         std::string& error);

// "500000 bit/s: prescaler 6, seg1 13, seg2 2, sjw 1 (sample point 87.5 %)"
std::string describeTiming(const ZORVIK_BitTiming& timing);
// "83333 bit/s is 83333.333 bit/s at 48000000 Hz (+0.0004 %): prescaler 36, seg1 13, seg2 2, sjw 1
// (sample point 87.5 %)", for a rate the clock reaches only nearly.
std::string describeNearTiming(uint32_t requested, const ZORVIK_BitTiming& timing, uint32_t clockHz);

} // namespace zcli
