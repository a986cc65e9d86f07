// The one polling helper of the suites: it must neither give up early nor report a condition that
// never held, and the Qt pump must deliver what is queued for the polling thread.
#include "support/eventually.h"
#include "support/qt_events.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using testsupport::eventually;

TEST(Eventually, AsksUntilTheConditionHoldsAndPausesBetweenAsks)
{
    int asks = 0;
    int pauses = 0;
    EXPECT_TRUE(eventually([&] { return ++asks == 3; }, 10000, [&] { ++pauses; }));
    EXPECT_EQ(asks, 3);
    EXPECT_EQ(pauses, 2);
}

TEST(Eventually, GivesUpAfterTheLimitWhenTheConditionNeverHolds)
{
    int asks = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(eventually([&] { return ++asks < 0; }, 30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_GE(asks, 2);
}

TEST(Eventually, AsksOnceMoreAfterTheLimit)
{
    // The only pause outlasts the limit; what became true during it still counts.
    int asks = 0;
    EXPECT_TRUE(eventually([&] { return ++asks == 2; }, 5, testsupport::Sleep{20}));
    EXPECT_EQ(asks, 2);
}

TEST(Eventually, SeesWhatAnotherThreadDoes)
{
    std::atomic<bool> set{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set = true;
    });
    EXPECT_TRUE(eventually([&] { return set.load(); }));
    other.join();
}

TEST(Eventually, RunEventsDeliversQueuedCallsToThisThread)
{
    bool delivered = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { delivered = true; }, Qt::QueuedConnection);
    // Sleeping alone never delivers it.
    EXPECT_FALSE(eventually([&] { return delivered; }, 30));
    EXPECT_TRUE(eventually([&] { return delivered; }, 10000, testsupport::runEvents));
}

} // namespace
