// The table of bit timings every route must answer alike (data/timing_cases.tsv, which Python's
// parity tests read too), on the adapter's own limits.
#include <hostcan/timing.h>

#include "table_rows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kTimingCases[] =
#include "timing_cases.inc"
    ;

hostcan::Phase phaseNamed(const std::string& name)
{
    if (name == "nominal")
        return hostcan::Phase::Nominal;
    if (name == "data")
        return hostcan::Phase::Data;
    EXPECT_EQ(name, "classic");
    return hostcan::Phase::Classic;
}

TEST(TimingTable, EveryCaseGivesItsTimingOrItsRefusal)
{
    int cases = 0;
    for (const hostcantest::TableRow& row : hostcantest::tableRows(kTimingCases, "kind\tphase\tbitrate\tsample_point\ttiming\ttolerance\texpect")) {
        SCOPED_TRACE(row.line);
        const std::vector<std::string>& f = row.fields;
        ASSERT_EQ(f.size(), 7u);
        const hostcan::Phase phase = phaseNamed(f[1]);
        const uint32_t bitrate = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10));
        ZORVIK_BitTiming t{};
        std::string error;
        bool ok = false;
        if (f[0] == "calc") {
            hostcan::SamplePointTarget target = hostcan::targetFor(phase);
            if (f[3] != "-")
                target = {std::atof(f[3].c_str()), std::atof(f[3].c_str())};
            ASSERT_TRUE(f[5] == "1%" || f[5] == "exact");
            ok = hostcan::calculateTiming(hostcan::adapterLimits(), phase, bitrate, target,
                                          f[5] == "exact" ? hostcan::kExact : hostcan::kToolTolerance, t, error);
        } else {
            ASSERT_EQ(f[0], "explicit");
            ok = hostcan::parseExplicitTiming(hostcan::adapterLimits(), phase, f[4], bitrate, t, error);
        }
        std::string got;
        if (ok) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "ok %d %u,%u,%u,%u", t.bitrate, t.prescaler, t.timeSeg1, t.timeSeg2, t.sjw);
            got = buf;
            std::string why;
            EXPECT_TRUE(hostcan::checkTiming(hostcan::adapterLimits(), phase, t, why)) << why;
        } else {
            got = "refused " + error;
        }
        EXPECT_EQ(got, f[6]);
        ++cases;
    }
    EXPECT_GT(cases, 0);
}

} // namespace
