/*
 * Puts one thread to sleep until a given time while other threads can end that sleep or move its
 * end forward. On Linux the sleeper polls a timer descriptor and an event descriptor: wake()
 * writes to the event, bringForward() re-arms the timer. Elsewhere a condition variable does both
 * jobs. The sleeper passes in its held lock, which is released during the sleep and held again on
 * return.
 */
#include "model_sleep.h"

#ifdef __linux__
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#endif

#include <algorithm>
#include <thread>

namespace sim {

#ifdef __linux__

// steady_clock is CLOCK_MONOTONIC with libstdc++ and libc++ on Linux, which the timer reads too.
static_assert(std::chrono::steady_clock::is_steady);

ModelSleep::ModelSleep()
    : timer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
    , wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

ModelSleep::~ModelSleep()
{
    if (timer_ >= 0)
        close(timer_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void ModelSleep::arm(Clock::time_point until)
{
    // The time is absolute on the monotonic clock: 1500000000 ns becomes 1 s and 500000000 ns. The
    // interval stays zero, so the timer fires once.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    itimerspec spec{};
    // A time already passed fires at once; zero would disarm the timer instead.
    spec.it_value.tv_sec = ns > 0 ? time_t(ns / 1000000000) : 0;
    spec.it_value.tv_nsec = ns > 0 ? long(ns % 1000000000) : 1;
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void ModelSleep::sleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until)
{
    if (timer_ < 0 || wakeFd_ < 0) {
        // No descriptors (the process ran out of them): look again every millisecond at most.
        lock.unlock();
        std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(1)));
        lock.lock();
        return;
    }
    // Arming comes before the unlock. bringForward() runs under the same lock, so its earlier time
    // cannot be overwritten by this later one.
    arm(until);
    lock.unlock();
    pollfd fds[2] = {{timer_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    uint64_t count = 0;
    // Reading resets a descriptor; left unread, it would end the next poll at once. The timer may
    // be re-armed between poll and read, and being non-blocking the read then returns instead of
    // waiting.
    if (fds[0].revents & POLLIN)
        (void)!read(timer_, &count, sizeof count);
    if (fds[1].revents & POLLIN)
        (void)!read(wakeFd_, &count, sizeof count);
    lock.lock();
}

void ModelSleep::wake()
{
    if (wakeFd_ < 0)
        return;
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void ModelSleep::bringForward(Clock::time_point until)
{
    if (timer_ >= 0)
        arm(until);
}

#else

ModelSleep::ModelSleep() = default;
ModelSleep::~ModelSleep() = default;

void ModelSleep::sleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until)
{
    cv_.wait_until(lock, until);
}

void ModelSleep::wake()
{
    cv_.notify_all();
}

void ModelSleep::bringForward(Clock::time_point)
{
    cv_.notify_all();
}

#endif

} // namespace sim
