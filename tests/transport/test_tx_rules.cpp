// The three timing rules of a frame in flight.
#include "transport/tx_types.h"

#include <gtest/gtest.h>

#include <limits>

using transport::PendingTxInfo;

namespace {

// Expected deadline of a per-attempt frame that still has resends left: it cannot time out yet.
constexpr qint64 kNever = std::numeric_limits<qint64>::max();

// The fields up to lastWriteError are copied into the frame; the last three are the expected
// answers.
struct RuleCase {
    const char* name;
    // Zero selects the batch rule, a positive value the per-attempt rule with that interval.
    int timeoutMs;
    int maxRetries;
    int retries;
    qint64 createdAtMs;
    qint64 lastSendMs;
    bool continueOnTimeout;
    bool usbCompleted;
    int lastWriteError;
    qint64 deadline;
    qint64 retryAt;
    bool isolated;
};

// Batch times count from creation: after three resends the next is due at 100 + 4 * 1000 = 4100,
// although the last send was late at 3150. Per-attempt times count from the last send: 500 + 200 =
// 700. A batch frame is isolated only if it may continue and its last write completed without
// error.
const RuleCase kRuleCases[] = {
    {"batch_first_send", 0, 4, 0, 100, 100, false, true, 0, 5100, 1100, false},
    {"batch_after_three_resends", 0, 4, 3, 100, 3150, false, true, 0, 5100, 4100, false},
    {"batch_resends_used_up", 0, 4, 4, 100, 4120, false, true, 0, 5100, 5100, false},
    {"continuing_clean_write", 0, 4, 0, 100, 100, true, true, 0, 5100, 1100, true},
    {"continuing_last_write_failed", 0, 4, 0, 100, 100, true, true, 121, 5100, 1100, false},
    {"continuing_never_written", 0, 4, 0, 100, 100, true, false, 0, 5100, 1100, false},
    {"per_attempt_retries_left", 200, 2, 1, 100, 500, false, false, 0, kNever, 700, true},
    {"per_attempt_retries_used_up", 200, 2, 2, 100, 900, false, false, 0, 1100, 1100, true},
    {"per_attempt_no_retries", 300, 0, 0, 40, 60, false, false, 121, 360, 360, true},
};

// GoogleTest finds this by argument type, so it must stay in the namespace of RuleCase.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class PendingRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PendingRules, DeadlineRetryAndIsolation)
{
    const RuleCase& c = GetParam();
    PendingTxInfo info;
    info.timeoutMs = c.timeoutMs;
    info.maxRetries = c.maxRetries;
    info.retries = c.retries;
    info.createdAtMs = c.createdAtMs;
    info.lastSendMs = c.lastSendMs;
    info.continueOnTimeout = c.continueOnTimeout;
    info.usbCompleted = c.usbCompleted;
    info.lastWriteError = c.lastWriteError;
    EXPECT_EQ(info.ackDeadline(), c.deadline);
    EXPECT_EQ(info.retryAt(), c.retryAt);
    EXPECT_EQ(info.hasIsolatedAckTimeout(), c.isolated);
}

// A failure acknowledgement leaves the resend where the rule puts it: the same time as no
// acknowledgement at all, for both rules.
TEST(PendingRules, RefusalKeepsTheResendSchedule)
{
    struct Case {
        const char* name;
        int timeoutMs;
        int retries;
        bool ackReceived;
        int lastAckStatus;
        qint64 retryAt;
    };
    const Case cases[] = {
        {"batch_refused", 0, 0, true, 5, 1100},
        {"batch_refused_after_resend", 0, 1, true, 5, 2100},
        {"batch_no_ack", 0, 1, false, 0, 2100},
        {"per_attempt_refused", 300, 0, true, 5, 400},
        {"per_attempt_refused_after_resend", 300, 1, true, 5, 1500},
        {"per_attempt_no_ack", 300, 1, false, 0, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingTxInfo info;
        info.timeoutMs = c.timeoutMs;
        info.maxRetries = 4;
        info.retries = c.retries;
        info.createdAtMs = 100;
        info.lastSendMs = c.retries ? 1200 : 100;
        info.ackReceived = c.ackReceived;
        info.lastAckStatus = c.lastAckStatus;
        info.ackFailed = c.lastAckStatus != 0;
        EXPECT_EQ(info.retryAt(), c.retryAt);
    }
}

// The case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PendingRules, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

} // namespace
