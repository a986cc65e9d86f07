// The trace ring: a bounded in-memory history of what crossed the USB pipes, kept so that an
// acknowledgement time-out can be explained with the traffic of the seconds before it.
#pragma once

#include "common/thread_annotations.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>

#include <atomic>
#include <vector>

namespace usbdev::diagnostics {

// One entry of the ring. Kinds: 'T' OUT submit, 'W' OUT result, 'R' raw IN bytes,
// 'E' IN completion error, 'A' acknowledgement decision, 'P' OUT recovery stage.
struct TraceEvent {
    qint64 t_us = 0;    // microseconds since the device clock started
    char kind = 0;
    quint16 seq = 0;
    qint32 value = 0;
    QByteArray data;    // shares the recorder's bytes (implicitly shared, never deep-copied)
};

// A consistent copy of the ring, oldest event first. A bounded snapshot (snapshotUpTo) holds only
// the newest of the events it describes; retainedEvents and retainedSpanUs describe them all.
struct TraceSnapshot {
    QList<TraceEvent> events;
    quint64 droppedOldOrOverLimit = 0;
    int retainedEvents = 0;      // events held, of which `events` are the newest
    qint64 retainedSpanUs = 0;   // newest held event's time minus the oldest's; 0 when none
};

// The ring's position at one moment: the events recorded up to then can be copied later, after
// newer ones have arrived, without holding up the recorder at that moment.
struct TraceMark {
    quint64 appended = 0;  // events appended since construction, up to the mark
};

class TraceRing {
public:
    static constexpr qint64 kMaxAgeUs = 8000000;            // oldest vs newest event time
    static constexpr qint64 kMaxRetainedBytes = 8388608;    // sum of the events' data sizes
    static constexpr int kMaxEvents = 262144;

    // `deviceClock` must outlive the ring; it is the zero of every event time.
    explicit TraceRing(const QElapsedTimer& deviceClock);

    TraceRing(const TraceRing&) = delete;
    TraceRing& operator=(const TraceRing&) = delete;

    // Appends one event stamped with the device clock (nanoseconds / 1000), then evicts the
    // oldest events while any limit is exceeded.
    void record(char kind, quint16 seq, qint32 value, const QByteArray& data = QByteArray());
    // Same with an explicit time; for callers that already hold a reading, and for tests.
    void recordAt(qint64 t_us, char kind, quint16 seq, qint32 value,
                  const QByteArray& data = QByteArray());

    // What an open does: empties the ring and zeroes the retained bytes and the dropped count.
    void reset();

    TraceSnapshot snapshot() const;

    // Constant time and without the lock, so taking a mark never waits for a snapshot being
    // copied; for a report that is written later on another thread.
    TraceMark mark() const;
    // The events recorded up to `mark` that the ring still holds, or rather the newest of them:
    // at most `maxEvents`, whose data sizes add up to at most `maxDataBytes`, oldest first. Events
    // of the mark that were evicted since count as dropped. After a reset the mark's events are
    // gone and the snapshot is empty.
    TraceSnapshot snapshotUpTo(const TraceMark& mark, int maxEvents, qint64 maxDataBytes) const;

    int size() const;
    qint64 retainedBytes() const;
    quint64 droppedOldOrOverLimit() const;
    // Newest event time minus the oldest's; 0 when empty.
    qint64 retainedSpanUs() const;
    // Slots of the fixed storage; never changes after construction.
    int capacity() const { return kMaxEvents; }

    qint64 nowUs() const;

private:
    void appendLocked(qint64 t_us, char kind, quint16 seq, qint32 value, const QByteArray& data)
        ZORVIK_REQUIRES(traceMutex);
    void popOldestLocked() ZORVIK_REQUIRES(traceMutex);

    const QElapsedTimer& deviceClock;

    // Guards every member below. Held only for one append with its eviction, a reset or a copy;
    // nothing else is taken while it is held. Callers may hold pendingMutex, writeMutex,
    // commandReadMutex (polled IN 0x82 reads) or openMutex when they come here, never the reverse.
    mutable annotated::Mutex<QMutex> traceMutex;
    // Circular storage allocated at full size at construction, so sustained traffic never makes
    // it grow; `head` is the oldest event, `count` the number held.
    std::vector<TraceEvent> traceEvents ZORVIK_GUARDED_BY(traceMutex);
    int head ZORVIK_GUARDED_BY(traceMutex) = 0;
    int count ZORVIK_GUARDED_BY(traceMutex) = 0;
    qint64 traceRetainedBytes ZORVIK_GUARDED_BY(traceMutex) = 0;
    quint64 droppedCount ZORVIK_GUARDED_BY(traceMutex) = 0;
    // Never reset, so a mark stays comparable across a reset. Written under the lock, read by
    // mark() without it.
    std::atomic<quint64> appendedCount{0};
    quint64 resetAtAppended ZORVIK_GUARDED_BY(traceMutex) = 0;  // appendedCount at the last reset
};

} // namespace usbdev::diagnostics
