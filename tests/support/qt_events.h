// What a test runs between two polls when the thing it waits for arrives through this thread's Qt
// events (queued signals, timers): testsupport::eventually(condition, ms, testsupport::runEvents).
#pragma once

#include "support/eventually.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <functional>

namespace testsupport {

// Delivers the calling thread's pending events for up to 5 ms, then sleeps a millisecond.
inline void runEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
}

// Polls `condition` with this thread's events delivered between polls (see eventually.h).
inline bool eventuallyWithEvents(const std::function<bool()>& condition, int ms = 20000)
{
    return eventually(condition, ms, runEvents);
}

// The one application object a test program that needs Qt's event dispatch creates; made on the
// first call and kept for the life of the process, as Qt wants it.
inline void ensureCoreApplication()
{
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

} // namespace testsupport
