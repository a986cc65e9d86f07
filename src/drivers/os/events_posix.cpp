// Manual-reset events built on a mutex and a condition variable.
#include "drivers/usb_platform.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace usbplat {

struct EventTag {
    // Guards `signalled`; nothing is taken after it.
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
};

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
        std::lock_guard<std::mutex> lock(event->mutex);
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
    std::lock_guard<std::mutex> lock(event->mutex);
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
    std::unique_lock<std::mutex> lock(event->mutex);
    if (timeoutMs == kInfinite) {
        event->changed.wait(lock, [event] { return event->signalled; });
        return kWaitObject0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (event->changed.wait_until(lock, deadline, [event] { return event->signalled; }))
        return kWaitObject0;
    return kWaitTimeout;
}

} // namespace usbplat
