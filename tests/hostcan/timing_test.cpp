#include <hostcan/timing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using hostcan::Phase;

// The calculator at the tool's tolerance, with the adapter's ranges at `clock`.
bool calculateTiming(uint32_t bitrate, uint32_t clock, hostcan::SamplePointTarget target, ZORVIK_BitTiming& t,
                     std::string& error, Phase phase)
{
    return hostcan::calculateTiming(hostcan::limitsWithClock(clock), phase, bitrate, target, hostcan::kToolTolerance, t,
                                    error);
}

bool checkTiming(const ZORVIK_BitTiming& t, uint32_t clock, Phase phase, std::string& error)
{
    return hostcan::checkTiming(hostcan::limitsWithClock(clock), phase, t, error);
}

bool parseExplicitTiming(const std::string& text, uint32_t bitrate, uint32_t clock, ZORVIK_BitTiming& t,
                         std::string& error, Phase phase = Phase::Classic)
{
    return hostcan::parseExplicitTiming(hostcan::limitsWithClock(clock), phase, text, bitrate, t, error);
}

struct Expect {
    uint32_t bitrate;
    uint32_t clock;
    bool data;
    uint32_t prescaler, seg1, seg2;
};

TEST(BitTiming, CalculatorFindsTheNearestSamplePoint)
{
    const std::vector<Expect> cases = {
        // 48 MHz: 500 kbit/s is 96 clocks a bit; 16 quanta of prescaler 6 put 14/16 = 87.5 % exactly
        {500000, 48000000, false, 6, 13, 2},
        {1000000, 48000000, false, 3, 13, 2},
        {250000, 48000000, false, 12, 13, 2},
        {125000, 48000000, false, 24, 13, 2},
        {10000, 48000000, false, 300, 13, 2},
        // data phase: 2 Mbit/s at 48 MHz has 24 clocks; 12 quanta give 9/12 = 75 %
        {2000000, 48000000, true, 2, 8, 3},
        {4000000, 48000000, true, 1, 8, 3},
        // 1 Mbit/s data phase: 16 quanta with 12/16 = 75 % beat 24 quanta, which cannot go past 70.8 %
        {1000000, 48000000, true, 3, 11, 4},
    };
    for (const Expect& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitrate) + (c.data ? " data" : " nominal"));
        ZORVIK_BitTiming t{};
        std::string error;
        const Phase phase = c.data ? Phase::Data : Phase::Classic;
        ASSERT_TRUE(calculateTiming(c.bitrate, c.clock, hostcan::targetFor(phase), t, error, phase)) << error;
        EXPECT_EQ(t.bitrate, static_cast<int32_t>(c.bitrate));
        EXPECT_EQ(t.prescaler, c.prescaler);
        EXPECT_EQ(t.timeSeg1, c.seg1);
        EXPECT_EQ(t.timeSeg2, c.seg2);
        EXPECT_EQ(t.sjw, 1u);
        std::string why;
        EXPECT_TRUE(checkTiming(t, c.clock, phase, why)) << why;
        EXPECT_EQ(static_cast<uint64_t>(c.clock) % (t.prescaler * (1ull + t.timeSeg1 + t.timeSeg2)), 0u);
        EXPECT_EQ(c.clock / (t.prescaler * (1 + t.timeSeg1 + t.timeSeg2)), c.bitrate);
    }
}

TEST(BitTiming, EveryResultIsTheNearestRateAndWithinLimits)
{
    // A sweep of common rates and clocks: whatever the calculator returns must come nearest the
    // rate of all splits the phase allows (within 1 %), pass the adapter's check, and among the
    // splits as near never be farther from the sample-point target than any other. Rates above
    // the phase's ceiling are refused as such.
    const std::vector<uint32_t> clocks = {48000000, 40000000, 80000000, 16000000, 8000000};
    const std::vector<uint32_t> rates = {10000, 20000, 33333, 50000, 83333, 100000, 125000, 250000, 500000, 800000,
                                         1000000, 2000000, 4000000, 5000000, 8000000, 10000000};
    for (uint32_t clock : clocks) {
        for (uint32_t rate : rates) {
            for (Phase phase : {Phase::Classic, Phase::Nominal, Phase::Data}) {
                const hostcan::TimingLimits limits = hostcan::limitsWithClock(clock);
                const hostcan::SamplePointTarget target = hostcan::targetFor(phase);
                const uint32_t quantaMin = limits.phase(phase).quantaMin;
                ZORVIK_BitTiming t{};
                std::string error;
                bool ok = calculateTiming(rate, clock, target, t, error, phase);
                SCOPED_TRACE(std::to_string(rate) + " at " + std::to_string(clock) + " phase " +
                             std::to_string(static_cast<int>(phase)));
                if (rate > limits.maxBitrate(phase)) {
                    EXPECT_FALSE(ok);
                    EXPECT_NE(error.find("bit/s, the highest rate of"), std::string::npos) << error;
                    continue;
                }
                // brute force: the smallest deviation of any split, and the best sample point at it
                double bestDeviation = 1e9;
                double best = 1e9;
                for (uint32_t p = 1; p <= 1024; ++p)
                    for (uint32_t s1 = 1; s1 <= 16; ++s1)
                        for (uint32_t s2 = 1; s2 <= 8; ++s2) {
                            const uint64_t q = 1ull + s1 + s2;
                            if (q < quantaMin)
                                continue;
                            const double given = static_cast<double>(clock) / (static_cast<double>(p) * q);
                            const double deviation = std::fabs(given - rate) / rate;
                            const double sp = 100.0 * (1 + s1) / q;
                            const double d = sp < target.lowPercent ? target.lowPercent - sp
                                             : sp > target.highPercent ? sp - target.highPercent
                                                                       : 0;
                            if (deviation < bestDeviation - 1e-12) {
                                bestDeviation = deviation;
                                best = d;
                            } else if (deviation <= bestDeviation + 1e-12) {
                                best = std::min(best, d);
                            }
                        }
                ASSERT_EQ(ok, bestDeviation <= 0.01) << error;
                if (!ok) {
                    EXPECT_NE(error.find("cannot be reached"), std::string::npos) << error;
                    continue;
                }
                EXPECT_NEAR(std::fabs(hostcan::rateDeviationPercent(t, clock, rate)), 100 * bestDeviation, 1e-9);
                EXPECT_NEAR(t.bitrate, hostcan::timingRate(t, clock), 0.5);
                std::string why;
                EXPECT_TRUE(checkTiming(t, clock, phase, why)) << why;
                double sp = hostcan::samplePointPercent(t);
                double d = sp < target.lowPercent ? target.lowPercent - sp
                           : sp > target.highPercent ? sp - target.highPercent
                                                     : 0;
                EXPECT_NEAR(d, best, 1e-9);
            }
        }
    }
}

TEST(BitTiming, NearRatesAreTakenWithinOnePercent)
{
    struct Near {
        uint32_t bitrate;
        uint32_t clock;
        bool data;
        uint32_t prescaler, seg1, seg2;
        int32_t given;
    };
    const std::vector<Near> cases = {
        // 83.333 kbit/s: 576 clocks a bit, 16 quanta of prescaler 36 (83333.3 bit/s)
        {83333, 48000000, false, 36, 13, 2, 83333},
        {33333, 48000000, false, 90, 13, 2, 33333},
        {333333, 48000000, false, 9, 13, 2, 333333},
        // exact at 80 MHz, the CAN FD data rate of 5 Mbit/s
        {5000000, 80000000, true, 1, 11, 4, 5000000},
        // 8 Mbit/s, the data phase's ceiling: 6 quanta at 48 MHz (the shortest data bit is 5), 5/6 nearer
        // 75-80 % than 4/6
        {8000000, 48000000, true, 1, 4, 1, 8000000},
    };
    for (const Near& c : cases) {
        SCOPED_TRACE(c.bitrate);
        ZORVIK_BitTiming t{};
        std::string error;
        const Phase phase = c.data ? Phase::Data : Phase::Classic;
        ASSERT_TRUE(calculateTiming(c.bitrate, c.clock, hostcan::targetFor(phase), t, error, phase)) << error;
        EXPECT_EQ(t.prescaler, c.prescaler);
        EXPECT_EQ(t.timeSeg1, c.seg1);
        EXPECT_EQ(t.timeSeg2, c.seg2);
        EXPECT_EQ(t.bitrate, c.given);
        EXPECT_LT(std::fabs(hostcan::rateDeviationPercent(t, c.clock, c.bitrate)), 0.002);
    }
    ZORVIK_BitTiming t{};
    std::string error;
    ASSERT_TRUE(calculateTiming(83333, 48000000, hostcan::kNominalTarget, t, error, Phase::Classic));
    EXPECT_EQ(hostcan::describeNearTiming(83333, t, 48000000),
              "83333 bit/s is 83333.333 bit/s at 48000000 Hz (+0.0004 %): prescaler 36, seg1 13, seg2 2, sjw 1 "
              "(sample point 87.5 %)");
}

TEST(BitTiming, UnreachableRatesAreExplained)
{
    ZORVIK_BitTiming t{};
    std::string error;
    // 9.6 clocks a bit: 10 quanta give 4.8 Mbit/s, 4 % off
    EXPECT_FALSE(calculateTiming(5000000, 48000000, hostcan::kDataTarget, t, error, Phase::Data));
    EXPECT_NE(error.find("5000000 bit/s cannot be reached within 1 % with a 48000000 Hz clock: the nearest is "
                         "4800000 bit/s (-4.00 %)"),
              std::string::npos)
        << error;
    // 7 Mbit/s: 6.86 clocks a bit; 7 quanta give 6.857 Mbit/s, 2 % off
    EXPECT_FALSE(calculateTiming(7000000, 48000000, hostcan::kDataTarget, t, error, Phase::Data));
    EXPECT_NE(error.find("the nearest is 6857143 bit/s (-2.04 %)"), std::string::npos) << error;
    EXPECT_FALSE(calculateTiming(10000000, 48000000, hostcan::kDataTarget, t, error, Phase::Data));
    EXPECT_NE(error.find("10000000 bit/s is above 8000000 bit/s, the highest rate of the data phase of CAN FD"),
              std::string::npos)
        << error;
    EXPECT_FALSE(calculateTiming(0, 48000000, hostcan::kNominalTarget, t, error, Phase::Classic));
    EXPECT_FALSE(calculateTiming(2000000, 48000000, hostcan::kNominalTarget, t, error, Phase::Classic));
    EXPECT_NE(error.find("2000000 bit/s is above 1000000 bit/s, the highest rate of classic CAN"), std::string::npos)
        << error;
    EXPECT_FALSE(calculateTiming(1000, 48000000, hostcan::kNominalTarget, t, error, Phase::Classic)); // prescaler > 1024
    EXPECT_NE(error.find("1000 bit/s cannot be reached"), std::string::npos) << error;
    // a clock too slow for 8 quanta at the ceiling
    EXPECT_FALSE(calculateTiming(1000000, 6000000, hostcan::kNominalTarget, t, error, Phase::Classic));
    EXPECT_NE(error.find("a bit must be 8 to 25 time quanta"), std::string::npos) << error;
}

TEST(BitTiming, LibraryRuleLimits)
{
    struct Case {
        ZORVIK_BitTiming t;
        bool ok;
    };
    const std::vector<Case> cases = {
        {{500000, 6, 11, 4, 1}, true},   {{500000, 6, 11, 4, 0}, true},   {{500000, 1024, 1, 1, 1}, true},
        {{500000, 1025, 1, 1, 1}, false}, {{500000, 0, 1, 1, 0}, false},  {{0, 6, 11, 4, 1}, false},
        {{-1, 6, 11, 4, 1}, false},       {{500000, 6, 16, 8, 4}, true},  {{500000, 6, 17, 4, 1}, false},
        {{500000, 6, 0, 4, 1}, false},    {{500000, 6, 11, 9, 1}, false}, {{500000, 6, 11, 0, 0}, false},
        {{500000, 6, 11, 2, 3}, false},   {{500000, 6, 11, 8, 5}, false}, {{500000, 6, 11, 2, 2}, true},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(hostcan::checkTimingFields(c.t, error), c.ok)
            << c.t.bitrate << " " << c.t.prescaler << "," << c.t.timeSeg1 << "," << c.t.timeSeg2 << "," << c.t.sjw;
        EXPECT_EQ(error.empty(), c.ok);
    }
}

TEST(BitTiming, ExplicitTimings)
{
    ZORVIK_BitTiming t{};
    std::string error;
    // the documented 500 kbit/s example; the rate is derived from the clock when not given
    ASSERT_TRUE(parseExplicitTiming("6,11,4,1", 0, 48000000, t, error)) << error;
    EXPECT_EQ(t.bitrate, 500000);
    EXPECT_EQ(t.prescaler, 6u);
    EXPECT_EQ(t.timeSeg1, 11u);
    EXPECT_EQ(t.timeSeg2, 4u);
    EXPECT_EQ(t.sjw, 1u);
    EXPECT_DOUBLE_EQ(hostcan::samplePointPercent(t), 75.0);
    ASSERT_TRUE(parseExplicitTiming("6,11,4,1", 500000, 48000000, t, error)) << error;
    EXPECT_FALSE(parseExplicitTiming("6,11,4,1", 250000, 48000000, t, error));
    EXPECT_NE(error.find("does not give 250000"), std::string::npos) << error;
    EXPECT_FALSE(parseExplicitTiming("6,11,4", 0, 48000000, t, error));
    EXPECT_FALSE(parseExplicitTiming("6,11,4,1,1", 0, 48000000, t, error));
    EXPECT_FALSE(parseExplicitTiming("6,x,4,1", 0, 48000000, t, error));
    EXPECT_FALSE(parseExplicitTiming("6,11,4,5", 0, 48000000, t, error));
    EXPECT_NE(error.find("SJW"), std::string::npos) << error;
    EXPECT_FALSE(parseExplicitTiming("7,11,4,1", 0, 48000000, t, error)); // 48 MHz / 112 is no whole rate
}

} // namespace
