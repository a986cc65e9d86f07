#include "usbdevice/diagnostics/trace_ring.h"


namespace usbdev::diagnostics {

TraceRing::TraceRing(const QElapsedTimer& clock) : deviceClock(clock), traceEvents(kMaxEvents) {}

qint64 TraceRing::nowUs() const
{
    // An unstarted clock has no defined reading; such events count as time zero.
    return deviceClock.isValid() ? deviceClock.nsecsElapsed() / 1000 : 0;
}

void TraceRing::record(char kind, quint16 seq, qint32 value, const QByteArray& data)
{
    annotated::Locker lock(traceMutex);
    // Read under the lock so that event times never decrease along the ring.
    appendLocked(nowUs(), kind, seq, value, data);
}

void TraceRing::recordAt(qint64 t_us, char kind, quint16 seq, qint32 value, const QByteArray& data)
{
    annotated::Locker lock(traceMutex);
    appendLocked(t_us, kind, seq, value, data);
}

void TraceRing::popOldestLocked()
{
    TraceEvent& oldest = traceEvents[static_cast<size_t>(head)];
    traceRetainedBytes -= oldest.data.size();
    oldest.data = QByteArray();  // let go of the shared bytes now, not when the slot is reused
    head = (head + 1) % kMaxEvents;
    --count;
    ++droppedCount;
}

void TraceRing::appendLocked(qint64 t_us, char kind, quint16 seq, qint32 value,
                             const QByteArray& data)
{
    // A full ring would exceed the event limit with this one; its oldest event goes first, which
    // is what the eviction below would remove anyway.
    if (count == kMaxEvents)
        popOldestLocked();

    TraceEvent& slot = traceEvents[static_cast<size_t>((head + count) % kMaxEvents)];
    slot.t_us = t_us;
    slot.kind = kind;
    slot.seq = seq;
    slot.value = value;
    slot.data = data;
    ++count;
    appendedCount.store(appendedCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    traceRetainedBytes += data.size();

    while (count > 0) {
        const TraceEvent& oldest = traceEvents[static_cast<size_t>(head)];
        const bool tooOld = t_us - oldest.t_us > kMaxAgeUs;
        const bool tooBig = traceRetainedBytes > kMaxRetainedBytes;
        if (!tooOld && !tooBig)
            break;
        popOldestLocked();
    }
}

void TraceRing::reset()
{
    annotated::Locker lock(traceMutex);
    for (int i = 0; i < count; ++i)
        traceEvents[static_cast<size_t>((head + i) % kMaxEvents)].data = QByteArray();
    head = 0;
    count = 0;
    traceRetainedBytes = 0;
    droppedCount = 0;
    resetAtAppended = appendedCount.load(std::memory_order_relaxed);
}

TraceSnapshot TraceRing::snapshot() const
{
    TraceSnapshot snap;
    annotated::Locker lock(traceMutex);
    snap.events.reserve(count);
    for (int i = 0; i < count; ++i)
        snap.events.append(traceEvents[static_cast<size_t>((head + i) % kMaxEvents)]);
    snap.droppedOldOrOverLimit = droppedCount;
    snap.retainedEvents = count;
    if (count > 0)
        snap.retainedSpanUs = traceEvents[static_cast<size_t>((head + count - 1) % kMaxEvents)].t_us
                              - traceEvents[static_cast<size_t>(head)].t_us;
    return snap;
}

TraceMark TraceRing::mark() const
{
    return TraceMark{appendedCount.load(std::memory_order_acquire)};
}

TraceSnapshot TraceRing::snapshotUpTo(const TraceMark& m, int maxEvents, qint64 maxDataBytes) const
{
    TraceSnapshot snap;
    annotated::Locker lock(traceMutex);
    const quint64 appended = appendedCount.load(std::memory_order_relaxed);
    if (m.appended < resetAtAppended || m.appended > appended)
        return snap;  // reset since the mark: its events are gone (and so is their count)
    // The newest `newer` events came after the mark; the rest, from head on, are the mark's.
    const quint64 newer = appended - m.appended;
    const int held = newer >= quint64(count) ? 0 : count - int(newer);
    // Events of the mark: all appended since the reset up to the mark; those not held any more
    // were dropped, before the mark or since.
    const quint64 ofMark = m.appended - resetAtAppended;
    snap.droppedOldOrOverLimit = ofMark - quint64(held);
    snap.retainedEvents = held;
    if (held == 0)
        return snap;
    // The lambda reads the storage through a pointer taken here, under the lock.
    const TraceEvent* const storage = traceEvents.data();
    const int oldest = head;
    const auto at = [storage, oldest](int i) -> const TraceEvent& {
        return storage[(oldest + i) % kMaxEvents];
    };
    snap.retainedSpanUs = at(held - 1).t_us - at(0).t_us;
    int first = held;
    qint64 dataBytes = 0;
    while (first > 0 && held - first < maxEvents) {
        const qint64 next = dataBytes + at(first - 1).data.size();
        if (next > maxDataBytes)
            break;
        dataBytes = next;
        --first;
    }
    snap.events.reserve(held - first);
    for (int i = first; i < held; ++i)
        snap.events.append(at(i));
    return snap;
}

int TraceRing::size() const
{
    annotated::Locker lock(traceMutex);
    return count;
}

qint64 TraceRing::retainedBytes() const
{
    annotated::Locker lock(traceMutex);
    return traceRetainedBytes;
}

quint64 TraceRing::droppedOldOrOverLimit() const
{
    annotated::Locker lock(traceMutex);
    return droppedCount;
}

qint64 TraceRing::retainedSpanUs() const
{
    annotated::Locker lock(traceMutex);
    if (count == 0)
        return 0;
    const TraceEvent& oldest = traceEvents[static_cast<size_t>(head)];
    const TraceEvent& newest = traceEvents[static_cast<size_t>((head + count - 1) % kMaxEvents)];
    return newest.t_us - oldest.t_us;
}

} // namespace usbdev::diagnostics
