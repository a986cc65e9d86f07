// candump's filters, and the hardware rules made from them: a rule set must let through every
// frame the filters let through (the tool filters again), and as few others as it can.
#include <hostcan/can_filter.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hostcan::CanFilters;
using hostcan::SocketCanFrame;

SocketCanFrame frame(uint32_t canId)
{
    SocketCanFrame f;
    f.canId = canId;
    return f;
}

CanFilters parsed(const std::vector<std::string>& arguments)
{
    CanFilters filters;
    for (const std::string& a : arguments) {
        std::string error;
        EXPECT_TRUE(hostcan::parseFilterArgument(a, {"can0"}, filters, error)) << a << ": " << error;
    }
    return filters;
}

// The adapter's rule as the virtual adapter (and the adapter) apply it.
bool hardwarePasses(const ZORVIK_HardwareFilter& filter, uint32_t canId)
{
    if (!filter.enabled)
        return true;
    const bool extended = (canId & hostcan::kCanEffFlag) != 0;
    const uint32_t id = canId & (extended ? hostcan::kCanEffMask : hostcan::kCanSffMask);
    for (uint32_t i = 0; i < filter.count; ++i) {
        const ZORVIK_FilterRule& r = filter.rules[i];
        if ((r.idType == 1) == extended && (id & r.second) == (r.first & r.second))
            return true;
    }
    return false;
}

// Identifiers to try every filter on: standard, extended with the same low bits, remote ones.
const std::vector<uint32_t> kProbe = {0x000,      0x123,      0x124,      0x400,      0x40F,      0x47F,
                                      0x7FF,      0x523,      0x80000123, 0x92345123, 0x92345678, 0x9234567F,
                                      0x40000123, 0xC0000123, 0xD2345678, 0x9FFFFFFF, 0x80000000, 0x40000400};

TEST(CanFilter, MatchesAsCandumpDocumentsIt)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<uint32_t> pass; // of kProbe, the identifiers that pass
    };
    const std::vector<Case> cases = {
        // no filter: every data frame
        {{"can0"}, kProbe},
        // "matches CAN ID 123 - including EFF and RTR frames"
        {{"can0,123:7FF"}, {0x123, 0x80000123, 0x92345123, 0x40000123, 0xC0000123}},
        // "matches CAN ID 123 - only SFF and non-RTR frames"
        {{"123:C00007FF"}, {0x123}},
        // "match only for extended CAN ID 12345678"
        {{"can0,12345678:DFFFFFFF"}, {0x92345678}},
        {{"12345678:1FFFFFFF"}, {0x92345678, 0xD2345678}},
        // two filters: either
        {{"can0,123:7FF,400:700"}, {0x123, 0x400, 0x40F, 0x47F, 0x80000123, 0x92345123, 0x40000123, 0xC0000123, 0x40000400}},
        {{"123:7FF", "400:700"}, {0x123, 0x400, 0x40F, 0x47F, 0x80000123, 0x92345123, 0x40000123, 0xC0000123, 0x40000400}},
        // inverted
        {{"400~7F0"}, {0x000, 0x123, 0x124, 0x47F, 0x7FF, 0x523, 0x80000123, 0x92345123, 0x92345678, 0x9234567F,
                       0x40000123, 0xC0000123, 0xD2345678, 0x9FFFFFFF, 0x80000000}},
        // "log only error frames but no(!) data frames"
        {{"any,0~0,#FFFFFFFF"}, {}},
        // join: both must match
        {{"123:700,j,20:F0"}, {0x123, 0x124, 0x80000123, 0x92345123, 0x40000123, 0xC0000123}},
        {{"j"}, kProbe},
        // remote frames only
        {{"0:40000000"}, {0x000, 0x123, 0x124, 0x400, 0x40F, 0x47F, 0x7FF, 0x523, 0x80000123, 0x92345123, 0x92345678,
                          0x9234567F, 0x9FFFFFFF, 0x80000000}},
        {{"40000000:40000000"}, {0x40000123, 0xC0000123, 0xD2345678, 0x40000400}},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        const CanFilters filters = parsed(c.args);
        for (uint32_t id : kProbe) {
            const bool want = std::find(c.pass.begin(), c.pass.end(), id) != c.pass.end();
            EXPECT_EQ(filters.passes(frame(id)), want) << std::hex << id;
        }
    }
}

TEST(CanFilter, ErrorFramesPassByTheirClassOnly)
{
    const SocketCanFrame busOff = frame(hostcan::kCanErrFlag | 0x40);
    const SocketCanFrame warning = frame(hostcan::kCanErrFlag | 0x04);
    EXPECT_FALSE(parsed({"can0"}).passes(busOff)) << "no error frames without an error mask";
    EXPECT_FALSE(parsed({"0:0"}).passes(busOff)) << "data filters never let error frames through";
    EXPECT_TRUE(parsed({"#FFFFFFFF"}).passes(busOff));
    EXPECT_TRUE(parsed({"#40"}).passes(busOff));
    EXPECT_FALSE(parsed({"#40"}).passes(warning));
    EXPECT_TRUE(parsed({"can0,123:7FF,400:700,#000000FF"}).passes(warning));
    // with an error mask alone, data frames still all pass
    EXPECT_TRUE(parsed({"#FF"}).passes(frame(0x555)));
}

TEST(CanFilter, RefusesWhatCandumpCannotRead)
{
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"vcan0,123:7FF", "no interface 'vcan0'"},
        {"can0,123", "bad filter '123'"},
        {"123:XYZ", "bad filter '123:XYZ'"},
        {"123:123456789", "bad filter"},
        {"#G", "error mask"},
        {"can0,,123:7FF", "empty filter"},
        {"can1", "no interface 'can1'"},
    };
    for (const auto& c : cases) {
        CanFilters filters;
        std::string error;
        EXPECT_FALSE(hostcan::parseFilterArgument(c.first, {"can0"}, filters, error)) << c.first;
        EXPECT_NE(error.find(c.second), std::string::npos) << c.first << ": " << error;
    }
}

TEST(CanFilter, HardwareRulesLetThroughEverythingTheFiltersWant)
{
    struct Case {
        std::vector<std::string> args;
        bool fits;
        uint32_t rules;
    };
    const std::vector<Case> cases = {
        {{"123:7FF"}, true, 2},            // both identifier types
        {{"123:C00007FF"}, true, 1},       // standard only
        {{"12345678:DFFFFFFF"}, true, 1},  // extended only
        {{"12345678:1FFFFFFF"}, true, 1},  // no standard identifier has these bits
        {{"123:7FF,400:700,7F0:FF0"}, true, 6},
        {{"123:7FF,400:700,7F0:FF0,1:7FF,2:7FF"}, false, 0}, // ten rules: more than eight slots
        {{"123:7FF,400~700"}, false, 0},   // an inverted filter lets through what no rule can hold
        {{"400~700,j,123:7FF"}, true, 2},  // joined: the positive filter bounds every frame
        {{"400~700,j"}, false, 0},
        {{"can0"}, false, 0},
        {{"#FFFFFFFF"}, false, 0},
        {{"0:40000000"}, true, 2},         // the remote flag is left to the tool
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        const CanFilters filters = parsed(c.args);
        ZORVIK_HardwareFilter hw;
        ASSERT_EQ(filters.hardwareRules(8, hw), c.fits);
        if (!c.fits)
            continue;
        EXPECT_EQ(hw.enabled, 1u);
        EXPECT_EQ(hw.count, c.rules);
        for (uint32_t id : kProbe)
            if (filters.passes(frame(id)))
                EXPECT_TRUE(hardwarePasses(hw, id)) << "the hardware drops " << std::hex << id;
        for (uint32_t i = 0; i < hw.count; ++i)
            EXPECT_LE(hw.rules[i].second, hw.rules[i].idType ? hostcan::kCanEffMask : hostcan::kCanSffMask);
    }
    // Fewer slots than rules: the tool does it alone.
    ZORVIK_HardwareFilter hw;
    EXPECT_FALSE(parsed({"123:7FF"}).hardwareRules(1, hw));
    EXPECT_TRUE(parsed({"123:C00007FF"}).hardwareRules(1, hw));
    // Only the identifiers a rule is for get through the hardware.
    ASSERT_TRUE(parsed({"123:C00007FF"}).hardwareRules(8, hw));
    EXPECT_FALSE(hardwarePasses(hw, 0x124));
    EXPECT_FALSE(hardwarePasses(hw, 0x80000123));
}

} // namespace
