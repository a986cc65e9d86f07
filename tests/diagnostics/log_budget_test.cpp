// The budget that keeps the diagnostic files' log output bounded.
#include "usbdevice/diagnostics/log_budget.h"

#include "usbdevice/diagnostics/budgeted_log.h"
#include "usbdevice/diagnostics/diag_log.h"

#include "diag_test_support.h"

#include <QElapsedTimer>

using usbdev::diagnostics::LogBudget;
using usbdev::diagnostics::lcUsbDiag;

namespace {

// Only criticals and worse are shown in this category.
Q_LOGGING_CATEGORY(lcQuiet, "zorvik.test.quiet", QtCriticalMsg)

class LogBudgetTest : public diagtest::DiagFixture {};

// No steady rate in these budgets: what is admitted depends only on the calls, not on time.
TEST_F(LogBudgetTest, BurstThenRefusalsThenOneSummaryWithTheNextAdmittedText)
{
    LogBudget budget("test.log", 1 << 20, 1000, 0);
    EXPECT_TRUE(budget.admit(600));
    EXPECT_TRUE(budget.admit(600));  // the allowance was still positive; it is now below zero
    EXPECT_FALSE(budget.admit(10));
    EXPECT_FALSE(budget.admit(20));
    EXPECT_TRUE(log.texts().isEmpty()) << "refusals are reported with the next admitted text";

    budget.refillForTesting();  // what time would earn back
    EXPECT_TRUE(budget.admit(5));
    EXPECT_EQ(log.texts(),
              QStringList{"[USB DIAG LOG] test.log: 2 texts (30 bytes) were left out of the log to "
                          "limit its output (0 bytes per second, 1048576 bytes in all)"});
    EXPECT_EQ(log.lines().first().type, QtWarningMsg);
    const LogBudget::Counters c = budget.counters();
    EXPECT_EQ(c.admittedBytes, 1205u);
    EXPECT_EQ(c.refusedTexts, 2u);
    EXPECT_EQ(c.refusedBytes, 30u);

    // Nothing left out since: no second summary.
    budget.refillForTesting();
    log.clear();
    EXPECT_TRUE(budget.admit(5));
    EXPECT_TRUE(log.texts().isEmpty());

    // Refusals again, but the last summary is too recent: the count waits for a later one
    // instead of following every admitted text.
    EXPECT_TRUE(budget.admit(2000));
    EXPECT_FALSE(budget.admit(7));
    budget.refillForTesting();
    EXPECT_TRUE(budget.admit(5));
    EXPECT_TRUE(log.texts().isEmpty()) << log.texts().join("\n").toStdString();
    EXPECT_EQ(budget.counters().refusedTexts, 3u);
}

TEST_F(LogBudgetTest, TheTotalIsNeverExceededAndItsEndIsLoggedOnce)
{
    LogBudget budget("total.log", 1000, 1 << 20, 0);
    EXPECT_TRUE(budget.admit(600));
    EXPECT_FALSE(budget.admit(600));  // 1200 would pass the total
    EXPECT_FALSE(budget.admit(401));
    EXPECT_TRUE(budget.admit(400));   // exactly up to it
    EXPECT_FALSE(budget.admit(1));
    EXPECT_EQ(budget.counters().admittedBytes, 1000u);
    EXPECT_EQ(log.texts(),
              (QStringList{"[USB DIAG LOG] total.log: log output limit of 1000 bytes reached; "
                           "further texts of this file are left out of the log",
                           "[USB DIAG LOG] total.log: 2 texts (1001 bytes) were left out of the log "
                           "to limit its output (0 bytes per second, 1000 bytes in all)"}));
}

// The real budgets earn their allowance back over time, never faster than their rate: whatever
// the speed of the machine, a flood admits at most the burst plus the rate times the time taken.
TEST_F(LogBudgetTest, AFloodIsAdmittedAtMostAtTheSteadyRate)
{
    LogBudget budget("flood.log", 1 << 30);
    QElapsedTimer clock;
    clock.start();
    qint64 admitted = 0;
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        if (budget.admit(1000))
            admitted += 1000;
        else
            ++refused;
    }
    const qint64 elapsedMs = clock.elapsed() + 1;
    EXPECT_GT(refused, 0);
    EXPECT_LE(admitted, LogBudget::kBurstBytes + 1000 + LogBudget::kBytesPerSecond * elapsedMs / 1000);
}

// A category's warnings and criticals read as qCWarning would print them and go through the
// category's own budget: a flood is cut to the burst plus the steady rate over the time taken,
// and what was left out is counted and said with a later line.
TEST_F(LogBudgetTest, ACategorysWarningsBeyondItsBudgetAreLeftOutCountedAndSaid)
{
    LogBudget& budget = LogBudget::forCategory("zorvik.usb.diag");
    EXPECT_EQ(&budget, &LogBudget::forCategory("zorvik.usb.diag"));
    EXPECT_NE(&budget, &LogBudget::forCategory("zorvik.usb"));
    budget.resetForTesting();

    ZORVIK_LOG_WARNING(lcUsbDiag) << "[T] value:" << 7 << QStringLiteral("text");
    ZORVIK_LOG_CRITICAL(lcUsbDiag).noquote() << "[T] critical" << QStringLiteral("text");
    ASSERT_EQ(log.texts(), (QStringList{"[T] value: 7 \"text\"", "[T] critical text"}));
    EXPECT_EQ(log.lines().at(0).type, QtWarningMsg);
    EXPECT_EQ(log.lines().at(1).type, QtCriticalMsg);
    log.clear();

    // Lines long enough that the steady rate cannot admit one again while the flood runs, even on
    // a slow build (2000 bytes take about two seconds of refill): so no summary comes mid-flood.
    const QString line(2000, QLatin1Char('x'));
    const int attempts = 1000;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < attempts; ++i)
        ZORVIK_LOG_WARNING(lcUsbDiag).noquote() << line;
    const qint64 elapsedMs = clock.elapsed() + 1;
    const int shown = log.texts().count(line);
    EXPECT_EQ(shown, log.texts().size()) << "no summary while nothing was admitted after the refusals";
    EXPECT_LT(shown, attempts);
    EXPECT_LE(qint64(shown) * line.size(),
              LogBudget::kBurstBytes + line.size() + LogBudget::kCategoryBytesPerSecond * elapsedMs / 1000);
    const LogBudget::Counters c = budget.counters();
    EXPECT_EQ(c.refusedTexts, quint64(attempts - shown));
    EXPECT_EQ(c.refusedBytes, quint64(attempts - shown) * quint64(line.size()));

    budget.refillForTesting();
    log.clear();
    ZORVIK_LOG_WARNING(lcUsbDiag) << "[T] after";
    EXPECT_EQ(log.texts(),
              (QStringList{QStringLiteral("[USB DIAG LOG] zorvik.usb.diag: %1 texts (%2 bytes) were left out of the "
                                          "log to limit its output (1024 bytes per second, 4194304 bytes in all)")
                               .arg(c.refusedTexts)
                               .arg(c.refusedBytes),
                           "[T] after"}));
    budget.resetForTesting();
}

TEST_F(LogBudgetTest, ALineOfADisabledLevelIsNeitherBuiltNorCounted)
{
    int built = 0;
    const auto value = [&built] { return ++built; };
    ZORVIK_LOG_WARNING(lcQuiet) << value();
    EXPECT_EQ(built, 0);
    EXPECT_EQ(LogBudget::forCategory("zorvik.test.quiet").counters().admittedBytes, 0u);
}

}  // namespace
