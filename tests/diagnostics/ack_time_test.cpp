#include "usbdevice/diagnostics/ack_time.h"

#include <gtest/gtest.h>

#include <cstring>

namespace diagnostics = usbdev::diagnostics;

using diagnostics::AckDecision;

namespace {

// One call of widenDeviceTime: the host time base passed in, the three anchor values as they stand
// before the call, the 32-bit time and the 64-bit result. A base of -1 means there is none.
struct WidenCase {
    const char* name;
    qint64 hostTimeBaseUs;
    qint64 anchorHostBase;
    quint64 anchorTimeUs;
    bool anchorValid;
    quint32 deviceTimeUs;
    quint64 expected;
};

TEST(WidenDeviceTime, Vectors)
{
    const WidenCase cases[] = {
        {"first after open without host base: the 32-bit time itself", -1, -1, 0, false,
         0x89abcdefu, 0x89abcdefull},
        {"host base set after the open", 0x0000001200000000ll, -1, 0, false, 0x00000100u,
         0x0000001200000100ull},
        {"forward over a wrap", 0x0000001200000000ll, 0x0000001200000000ll, 0x00000001FFFFFFF0ull,
         true, 0x00000010u, 0x0000000200000010ull},
        {"just before a wrap", 0x0000001200000000ll, 0x0000001200000000ll, 0x0000000200000010ull,
         true, 0xFFFFFFF0u, 0x00000001FFFFFFF0ull},
        {"no step below zero", -1, -1, 0x10, true, 0xFFFFFFF0u, 0x00000000FFFFFFF0ull},
        {"batch wrap with a valid anchor", -1, -1, 0xFFFFFF00ull, true, 0x00000010u,
         0x0000000100000010ull},
        {"changed host base wins over a valid anchor", 0x0000000900000000ll, 0x0000001200000000ll,
         0x0000001200000500ull, true, 0x00000020u, 0x0000000900000020ull},
        {"changed host base to -1 takes the batch time", -1, 0x0000001200000000ll,
         0x0000001200000500ull, true, 0x00000020u, 0x20ull},
        {"unchanged host base without anchor uses the host base", 0x0000000300000000ll,
         0x0000000300000000ll, 0, false, 0x5u, 0x0000000300000005ull},
        {"distance of exactly 2^31 backwards changes nothing", -1, -1, 0x0000000180000000ull, true,
         0x00000000u, 0x0000000100000000ull},
        {"distance of exactly 2^31 forwards changes nothing", -1, -1, 0x0000000100000000ull, true,
         0x80000000u, 0x0000000180000000ull},
        {"small step forward", -1, -1, 0x0000000500001000ull, true, 0x00002000u,
         0x0000000500002000ull},
        {"small step backward stays in the period", -1, -1, 0x0000000500002000ull, true,
         0x00001000u, 0x0000000500001000ull},
    };
    for (const WidenCase& c : cases) {
        SCOPED_TRACE(c.name);
        qint64 hostBase = c.anchorHostBase;
        quint64 anchor = c.anchorTimeUs;
        bool valid = c.anchorValid;
        const quint64 w = diagnostics::widenDeviceTime(c.hostTimeBaseUs, hostBase, anchor, valid,
                                                   c.deviceTimeUs);
        EXPECT_EQ(w, c.expected);
        EXPECT_EQ(anchor, c.expected);
        EXPECT_TRUE(valid);
        EXPECT_EQ(hostBase, c.hostTimeBaseUs);
    }
}

TEST(AckTimeAnchor, FollowsBatchesAndRestartsAfterReset)
{
    diagnostics::AckTimeAnchor a;
    EXPECT_EQ(a.expand(-1, 0xFFFFFF00u), 0xFFFFFF00ull);
    EXPECT_EQ(a.expand(-1, 0x00000010u), 0x0000000100000010ull);
    EXPECT_EQ(a.expand(-1, 0x00000400u), 0x0000000100000400ull);
    // A read-device command went out: the next batch starts from the new host base.
    EXPECT_EQ(a.expand(0x0000007700000000ll, 0x00000500u), 0x0000007700000500ull);
    EXPECT_EQ(a.expand(0x0000007700000000ll, 0x00000600u), 0x0000007700000600ull);

    a.reset();
    const diagnostics::AckTimeAnchor::State s = a.state();
    EXPECT_EQ(s.ackAnchorHostBase, -1);
    EXPECT_FALSE(s.ackAnchorValid);
    EXPECT_EQ(a.expand(-1, 0x00000010u), 0x10ull);
}

TEST(AckDecision, NamesAndTraceValues)
{
    const struct {
        int value;
        const char* name;
    } names[] = {{0, "matched"},  {1, "unknown_sequence"}, {2, "duplicate"},
                 {3, "after_deadline"}, {4, "disconnecting"}, {5, "unknown"},
                 {7, "unknown"},  {-1, "unknown"},         {1 << 23, "unknown"}};
    for (const auto& n : names)
        EXPECT_STREQ(diagnostics::ackDecisionName(n.value), n.name) << n.value;

    EXPECT_EQ(diagnostics::ackDecisionValue(AckDecision::Disconnecting, 0x12), 0x0412);
    EXPECT_EQ(diagnostics::ackDecisionValue(AckDecision::Matched, 0), 0);
    EXPECT_EQ(diagnostics::ackDecisionValue(AckDecision::Duplicate, 0x1FF), 0x02FF);  // low byte only
    EXPECT_EQ(diagnostics::ackDecisionValue(AckDecision::AfterDeadline, 255), 0x03FF);
}

}  // namespace
