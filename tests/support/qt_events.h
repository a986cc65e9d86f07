// What a test runs between two polls when the thing it waits for arrives through this thread's Qt
// events (queued signals, timers): testsupport::eventually(condition, ms, testsupport::runEvents).
#pragma once

#include "support/eventually.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

namespace testsupport {

// Delivers the calling thread's pending events for up to 5 ms, then sleeps a millisecond.
inline void runEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
}

} // namespace testsupport
