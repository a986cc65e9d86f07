/*
 * Drives the receive-length tracker, which holds the longest length noted so far, first from one
 * thread and then from several at once. The result of note, the stored value and the captured log
 * are checked against one another, so a raise must show in each of them.
 */
#include "usbdevice/diagnostics/rx_length.h"

#include "diag_test_support.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

QString lengthLine(int length, const char* endpoint)
{
    // The format already holds the 0x, so the endpoint comes as two hex digits, "02" for 0x02.
    return QStringLiteral("[USB RX] 最大接收长度=%1 字节，端点=0x%2（单次 USB 读取）")
        .arg(length)
        .arg(QLatin1String(endpoint));
}

TEST(RxLengthTracker, RaisesOnlyOnLongerReadsAndLogsEachRaise)
{
    diagtest::LogCapture log;
    usbdev::diagnostics::RxLengthTracker t;
    const struct {
        quint32 length;
        quint8 endpoint;
        bool raised;
        quint32 maxAfter;
    } steps[] = {
        {0, 0x81, false, 0},   {64, 0x81, true, 64},  {64, 0x81, false, 64},
        {512, 0x81, true, 512}, {100, 0x82, false, 512}, {0xFFFFFFFFu, 0x82, true, 0xFFFFFFFFu},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(t.note(s.length, s.endpoint), s.raised) << s.length;
        EXPECT_EQ(t.value(), s.maxAfter);
    }
    const QList<diagtest::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0].text, lengthLine(64, "81"));
    EXPECT_EQ(lines[1].text, lengthLine(512, "81"));
    // Written out because lengthLine takes an int, which cannot hold 4294967295.
    EXPECT_EQ(lines[2].text, QStringLiteral("[USB RX] 最大接收长度=4294967295 字节，端点=0x82（单次 USB 读取）"));
    for (const auto& l : lines)
        EXPECT_EQ(l.type, QtInfoMsg);

    t.reset();
    EXPECT_EQ(t.value(), 0u);
    log.clear();
    // 8 is far below the earlier maximum, so it is a raise only because reset cleared that.
    EXPECT_TRUE(t.note(8, 0x02));
    EXPECT_EQ(log.texts(), QStringList{lengthLine(8, "02")});
}

TEST(RxLengthTracker, ConcurrentRaisesToTheSameValueLogOnce)
{
    diagtest::LogCapture log;
    usbdev::diagnostics::RxLengthTracker t;
    constexpr int kThreads = 8;
    for (int round = 1; round <= 50; ++round) {
        std::atomic<int> ready{0};
        std::atomic<int> raised{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                // Holds the threads until the eighth has arrived, so that their calls to note
                // overlap.
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                if (t.note(static_cast<quint32>(round * 64), 0x81))
                    raised.fetch_add(1);
            });
        for (auto& th : threads)
            th.join();
        // The length is 64 more than last round's: one thread must win the raise, and the other
        // seven find it already made.
        ASSERT_EQ(raised.load(), 1) << round;
    }
    EXPECT_EQ(t.value(), 50u * 64u);
    EXPECT_EQ(log.lines().size(), 50);
}

TEST(RxLengthTracker, ConcurrentDifferentLengthsEndAtTheMaximum)
{
    diagtest::LogCapture log;
    usbdev::diagnostics::RxLengthTracker t;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (quint32 n = 1; n <= 5000; ++n)
                t.note(n * 4 + static_cast<quint32>(i), 0x81);
        });
    for (auto& th : threads)
        th.join();
    // Thread i notes 4n + i, so no two threads share a length; the largest is 20003, from thread
    // 3.
    EXPECT_EQ(t.value(), 5000u * 4u + 3u);
}

}  // namespace
