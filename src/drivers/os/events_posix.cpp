// Manual-reset events built on a mutex and a condition variable.
#include "drivers/usb_platform.h"

#include "common/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

// The seam declares the tag; its one definition lives here, beside the functions that use it.
struct drivers::EventTag {
    // Guards `signalled`; nothing is taken after it.
    annotated::Mutex<std::mutex> stateMutex;
    std::condition_variable changed;
    bool signalled ZORVIK_GUARDED_BY(stateMutex) = false;
};

namespace drivers::os {

EventHandle createEvent()
{
    EventHandle event = new (std::nothrow) EventTag;
    if (!event)
        setLastError(err::NoSystemResources);
    return event;
}

bool setEvent(EventHandle event)
{
    if (!event) {
        setLastError(err::InvalidHandle);
        return false;
    }
    {
        annotated::Locker lock(event->stateMutex);
        event->signalled = true;
    }
    event->changed.notify_all();
    return true;
}

bool resetEvent(EventHandle event)
{
    if (!event) {
        setLastError(err::InvalidHandle);
        return false;
    }
    annotated::Locker lock(event->stateMutex);
    event->signalled = false;
    return true;
}

void closeEvent(EventHandle event)
{
    delete event;
}

uint32_t waitForEvent(EventHandle event, uint32_t timeoutMs)
{
    if (!event) {
        setLastError(err::InvalidHandle);
        return kWaitFailed;
    }
    annotated::UniqueLock lock(event->stateMutex);
    // The condition variable asks with the lock held.
    const auto signalled = [event] {
        event->stateMutex.assertHeld();
        return event->signalled;
    };
    // Handled apart because kInfinite is 0xFFFFFFFF, which as milliseconds would end the wait
    // after about 49.7 days.
    if (timeoutMs == kInfinite) {
        event->changed.wait(lock.native(), signalled);
        return kWaitObject0;
    }
    // One fixed deadline keeps spurious wake-ups from lengthening the wait. With timeoutMs 0 this
    // is a poll: the flag is tested before the time-out is reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (event->changed.wait_until(lock.native(), deadline, signalled))
        return kWaitObject0;
    return kWaitTimeout;
}

} // namespace drivers::os
