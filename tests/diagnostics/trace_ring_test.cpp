#include "usbdevice/diagnostics/trace_ring.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace diagnostics = usbdev::diagnostics;

using diagnostics::TraceEvent;
using diagnostics::TraceRing;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

class TraceRingTest : public ::testing::Test {
protected:
    TraceRingTest() { clock.start(); }
    QElapsedTimer clock;
    TraceRing ring{clock};
};

struct AgeCase {
    const char* name;
    qint64 newestUs;
    bool oldestKept;
};

TEST_F(TraceRingTest, AgeLimitIsMeasuredAgainstTheNewestEvent)
{
    const AgeCase cases[] = {
        {"exactly 8 s newer keeps the oldest", 1000 + 8000000, true},
        {"one microsecond more evicts it", 1000 + 8000001, false},
        {"8.5 s newer evicts it", 1000 + 8500000, false},
        {"same time keeps it", 1000, true},
    };
    for (const AgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ring.reset();
        ring.recordAt(1000, 'T', 1, 0, QByteArray("abc"));
        ring.recordAt(c.newestUs, 'W', 2, 0, QByteArray("de"));
        const diagnostics::TraceSnapshot snap = ring.snapshot();
        ASSERT_EQ(snap.events.size(), c.oldestKept ? 2 : 1);
        EXPECT_EQ(snap.events.last().seq, 2);
        EXPECT_EQ(snap.droppedOldOrOverLimit, c.oldestKept ? 0u : 1u);
        EXPECT_EQ(ring.retainedBytes(), c.oldestKept ? 5 : 2);
    }
}

TEST_F(TraceRingTest, AgeEvictionRemovesEveryTooOldEventButNoMore)
{
    for (int i = 0; i < 10; ++i)
        ring.recordAt(i * 1000000LL, 'R', 0, 0x81);  // 0 s .. 9 s
    // At 9 s the event at 0 s (9 s old) is gone; 1 s is exactly 8 s old and stays.
    const diagnostics::TraceSnapshot snap = ring.snapshot();
    ASSERT_EQ(snap.events.size(), 9);
    EXPECT_EQ(snap.events.first().t_us, 1000000);
    EXPECT_EQ(snap.droppedOldOrOverLimit, 1u);

    ring.recordAt(20000000, 'E', 0, 31);
    EXPECT_EQ(ring.size(), 1);
    EXPECT_EQ(ring.droppedOldOrOverLimit(), 10u);
}

TEST_F(TraceRingTest, EventLimitKeepsTheNewest262144)
{
    const int total = TraceRing::kMaxEvents + 1;
    for (int i = 0; i < total; ++i)
        ring.recordAt(500000 + i, 'R', static_cast<quint16>(i), 0x81);  // within a second
    EXPECT_EQ(ring.size(), 262144);
    EXPECT_EQ(ring.droppedOldOrOverLimit(), 1u);
    const diagnostics::TraceSnapshot snap = ring.snapshot();
    ASSERT_EQ(snap.events.size(), 262144);
    // Oldest first, across the wrap of the storage.
    for (int i = 0; i < snap.events.size(); ++i)
        ASSERT_EQ(snap.events[i].t_us, 500000 + i + 1) << i;
}

struct BytesCase {
    const char* name;
    QList<qint64> sizes;
    int expectedEvents;
    qint64 expectedBytes;
    quint64 expectedDropped;
};

TEST_F(TraceRingTest, RetainedBytesStayWithin8MiB)
{
    const BytesCase cases[] = {
        {"exactly 8 MiB is kept", {4 * kMiB, 4 * kMiB}, 2, 8 * kMiB, 0},
        {"one byte over evicts the oldest", {kMiB, 7 * kMiB, 1}, 2, 7 * kMiB + 1, 1},
        {"evicts as many as needed", {kMiB, kMiB, kMiB, 7 * kMiB}, 2, 8 * kMiB, 2},
        {"9 MiB at once leaves nothing", {100, 9 * kMiB}, 0, 0, 2},
        {"an oversized event alone evicts itself", {8 * kMiB + 1}, 0, 0, 1},
    };
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        ring.reset();
        for (qint64 size : c.sizes)
            ring.recordAt(10, 'T', 0, 0, QByteArray(size, 'x'));
        EXPECT_EQ(ring.size(), c.expectedEvents);
        EXPECT_EQ(ring.retainedBytes(), c.expectedBytes);
        EXPECT_EQ(ring.droppedOldOrOverLimit(), c.expectedDropped);
    }
}

TEST_F(TraceRingTest, DataIsSharedWhileHeldAndReleasedOnEviction)
{
    QByteArray packet(1000, '\x5a');
    ring.record('T', 7, 0, packet);
    {
        const diagnostics::TraceSnapshot snap = ring.snapshot();
        ASSERT_EQ(snap.events.size(), 1);
        EXPECT_EQ(snap.events[0].data.constData(), packet.constData());  // not copied
        // Push the event out by age; only the snapshot still holds the bytes then.
        ring.recordAt(snap.events[0].t_us + 9000000, 'W', 7, 0);
        EXPECT_EQ(ring.size(), 1);
        EXPECT_FALSE(packet.isDetached());
    }
    // The ring let go of its reference when it evicted the event, not when the slot is reused.
    EXPECT_TRUE(packet.isDetached());

    QByteArray second(10, 'y');
    ring.record('R', 0, 0x81, second);
    EXPECT_FALSE(second.isDetached());
    ring.reset();
    EXPECT_TRUE(second.isDetached());
}

TEST_F(TraceRingTest, RecordStampsWithTheDeviceClock)
{
    QThread::msleep(5);
    const qint64 before = clock.nsecsElapsed() / 1000;
    ring.record('E', 0, 995);
    const qint64 after = clock.nsecsElapsed() / 1000;
    const diagnostics::TraceSnapshot snap = ring.snapshot();
    ASSERT_EQ(snap.events.size(), 1);
    const TraceEvent& e = snap.events[0];
    EXPECT_GE(e.t_us, before);
    EXPECT_LE(e.t_us, after);
    EXPECT_GE(e.t_us, 5000);
    EXPECT_EQ(e.kind, 'E');
    EXPECT_EQ(e.seq, 0);
    EXPECT_EQ(e.value, 995);
    EXPECT_TRUE(e.data.isEmpty());
}

TEST_F(TraceRingTest, ResetEmptiesTheRingAndItsCounters)
{
    for (int i = 0; i < 5; ++i)
        ring.recordAt(0, 'R', 0, 0x81, QByteArray(3 * kMiB, 'z'));
    ASSERT_GT(ring.droppedOldOrOverLimit(), 0u);
    ring.reset();
    EXPECT_EQ(ring.size(), 0);
    EXPECT_EQ(ring.retainedBytes(), 0);
    EXPECT_EQ(ring.droppedOldOrOverLimit(), 0u);
    EXPECT_TRUE(ring.snapshot().events.isEmpty());

    ring.recordAt(1, 'A', 3, 0x0100);
    EXPECT_EQ(ring.size(), 1);
    EXPECT_EQ(ring.snapshot().events.first().value, 0x0100);
}

// Sustained traffic in phases where each limit in turn is the binding one: after every event all
// three limits hold, every event is either held or counted as dropped, and the storage keeps its
// size.
TEST_F(TraceRingTest, SustainedTrafficNeverExceedsTheLimits)
{
    struct Phase {
        const char* name;
        int events;
        qint64 stepUs;
        int dataBytes;
        int expectedSize;   // at the end of the phase
    };
    const Phase phases[] = {
        {"dense small events hit the event limit", 400000, 1, 8, TraceRing::kMaxEvents},
        {"large reads hit the byte limit", 2000, 1, 100000, 83},       // 8388608 / 100000
        {"sparse events hit the age limit", 3000, 10000, 64, 801},      // 8 s / 10 ms + 1
        {"bursts again", 300000, 1, 16, TraceRing::kMaxEvents},
    };
    qint64 t = 0;
    quint64 recorded = 0;
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.name);
        const QByteArray data(p.dataBytes, 'd');
        for (int i = 0; i < p.events; ++i) {
            t += p.stepUs;
            ring.recordAt(t, 'R', static_cast<quint16>(i), 0x81, data);
            ++recorded;
            ASSERT_LE(ring.size(), TraceRing::kMaxEvents);
            ASSERT_LE(ring.retainedBytes(), TraceRing::kMaxRetainedBytes);
            ASSERT_LE(ring.retainedSpanUs(), TraceRing::kMaxAgeUs);
        }
        EXPECT_EQ(ring.size(), p.expectedSize);
        EXPECT_EQ(static_cast<quint64>(ring.size()) + ring.droppedOldOrOverLimit(), recorded);
    }
    EXPECT_EQ(ring.capacity(), TraceRing::kMaxEvents);
}

TEST_F(TraceRingTest, ConcurrentRecordersKeepTimeOrderAndAccountEveryEvent)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    const QByteArray data(16, 'c');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                ring.record('R', static_cast<quint16>(t), i, data);
        });
    for (auto& th : threads)
        th.join();

    const diagnostics::TraceSnapshot snap = ring.snapshot();
    EXPECT_EQ(static_cast<quint64>(snap.events.size()) + snap.droppedOldOrOverLimit,
              static_cast<quint64>(kThreads * kPerThread));
    EXPECT_EQ(ring.retainedBytes(), 16LL * snap.events.size());
    for (int i = 1; i < snap.events.size(); ++i)
        ASSERT_LE(snap.events[i - 1].t_us, snap.events[i].t_us) << i;
}

// A report is asked for at one moment and written later: it must show the trace up to that
// moment, however much arrives meanwhile, and copy no more of it than the report can print.
TEST_F(TraceRingTest, SnapshotUpToAMarkShowsOnlyTheNewestEventsOfTheMarkWithinLimits)
{
    for (int i = 0; i < 10; ++i)
        ring.recordAt(1000 + i * 100, 'R', quint16(i), 0x81, QByteArray(10, char(i)));
    const diagnostics::TraceMark mark = ring.mark();
    for (int i = 10; i < 15; ++i)
        ring.recordAt(1000 + i * 100, 'R', quint16(i), 0x81, QByteArray(10, char(i)));

    const struct {
        const char* name;
        int maxEvents;
        qint64 maxDataBytes;
        int firstSeq;  // the events 'firstSeq'..9 come out
    } cases[] = {
        {"no limit reached: all events of the mark", 100, 1 << 20, 0},
        {"event limit: the newest three", 3, 1 << 20, 7},
        {"data limit: the newest that fit 25 bytes", 100, 25, 8},
        {"data limit exactly at two events", 100, 20, 8},
        {"nothing fits", 100, 9, 10},
        {"no events allowed", 0, 1 << 20, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const diagnostics::TraceSnapshot snap = ring.snapshotUpTo(mark, c.maxEvents, c.maxDataBytes);
        ASSERT_EQ(snap.events.size(), 10 - c.firstSeq);
        for (int k = 0; k < snap.events.size(); ++k)
            EXPECT_EQ(snap.events[k].seq, c.firstSeq + k);
        // The header still describes everything the mark covers.
        EXPECT_EQ(snap.retainedEvents, 10);
        EXPECT_EQ(snap.retainedSpanUs, 900);
        EXPECT_EQ(snap.droppedOldOrOverLimit, 0u);
    }
}

TEST_F(TraceRingTest, SnapshotUpToAMarkCountsWhatWasEvictedAndEndsAtAReset)
{
    for (int i = 0; i < 10; ++i)
        ring.recordAt(i * 1000000LL, 'R', quint16(i), 0x81);  // 0 s .. 9 s: the first is evicted
    const diagnostics::TraceMark mark = ring.mark();
    EXPECT_EQ(ring.droppedOldOrOverLimit(), 1u);
    ring.recordAt(11500000, 'R', 10, 0x81);  // evicts 1 s, 2 s and 3 s of the mark

    diagnostics::TraceSnapshot snap = ring.snapshotUpTo(mark, 100, 1 << 20);
    ASSERT_EQ(snap.events.size(), 6);
    EXPECT_EQ(snap.events.first().seq, 4);
    EXPECT_EQ(snap.events.last().seq, 9);
    EXPECT_EQ(snap.retainedEvents, 6);
    EXPECT_EQ(snap.retainedSpanUs, 5000000);
    EXPECT_EQ(snap.droppedOldOrOverLimit, 4u);

    // Everything after the mark evicted every event of it.
    ring.recordAt(30000000, 'R', 11, 0x81);
    snap = ring.snapshotUpTo(mark, 100, 1 << 20);
    EXPECT_TRUE(snap.events.isEmpty());
    EXPECT_EQ(snap.retainedEvents, 0);
    EXPECT_EQ(snap.droppedOldOrOverLimit, 10u);

    // A reset (a new open) ends the mark's trace, even with new events since.
    const diagnostics::TraceMark beforeReset = ring.mark();
    ring.reset();
    ring.recordAt(5, 'R', 12, 0x81);
    snap = ring.snapshotUpTo(beforeReset, 100, 1 << 20);
    EXPECT_TRUE(snap.events.isEmpty());
    EXPECT_EQ(snap.retainedEvents, 0);

    // A mark taken after the reset sees only what came after it.
    const diagnostics::TraceMark afterReset = ring.mark();
    ring.recordAt(6, 'R', 13, 0x81);
    snap = ring.snapshotUpTo(afterReset, 100, 1 << 20);
    ASSERT_EQ(snap.events.size(), 1);
    EXPECT_EQ(snap.events.first().seq, 12);
    EXPECT_EQ(snap.droppedOldOrOverLimit, 0u);
}

}  // namespace
