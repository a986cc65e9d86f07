// The log capture of the tests themselves: a capture may go away while other threads still log.
#include "support/log_capture.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {
// The messages need a category of their own, because a capture records every category and the
// checks below must pick out only the loggers' lines.
Q_LOGGING_CATEGORY(lcCaptureTest, "zorvik.test.capture")
}

TEST(LogCapture, CaptureEndsSafelyWhileOtherThreadsLog)
{
    std::atomic<bool> running{true};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&running] {
            while (running.load())
                qCInfo(lcCaptureTest) << "line from a logging thread";
        });
    }
    for (int round = 0; round < 300; ++round) {
        // Each round installs the process-wide message handler and takes it down again while three
        // threads may be inside it.
        auto capture = std::make_unique<testsupport::LogCapture>();
        std::this_thread::yield();
        capture.reset();
    }
    testsupport::LogCapture last;
    const bool sawLines = [&] {
        for (int i = 0; i < 2000; ++i) {
            if (!last.messagesOf(QStringLiteral("zorvik.test.capture")).isEmpty())
                return true;
            // The loggers keep running during this wait, since `last` holds nothing written before
            // it existed.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }();
    // Stop and join come before the checks: destroying a joinable std::thread ends the program.
    running.store(false);
    for (std::thread& t : loggers)
        t.join();
    EXPECT_TRUE(sawLines);
    EXPECT_EQ(last.messagesOf(QStringLiteral("zorvik.test.capture")).first(), QStringLiteral("line from a logging thread"));
}
