// Waiting in a test for something another thread, the adapter or the event loop brings about.
// Header-only and free of Qt, so the Qt-free suites (drivers, virtual adapter) use it too; the
// Qt pump to run between polls is in support/qt_events.h.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace testsupport {

// The default limit. It only stops a broken build from hanging and is never a speed requirement,
// so it is generous: sanitizers, Wine and a loaded two-core CI machine all fit well inside it.
constexpr int kEventuallyMs = 10000;

// Sleeps `ms` milliseconds between two polls.
struct Sleep {
    int ms = 1;
    void operator()() const { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Asks `condition` until it holds or `limitMs` have passed, running `betweenPolls` between two
// asks. Returns whether it held. It is asked once more after the limit, so a condition that came
// true during the last pause still counts. A negative check (that something does NOT happen
// within a time) is written with a short limit and EXPECT_FALSE.
template <typename Condition, typename Between = Sleep>
bool eventually(Condition&& condition, int limitMs = kEventuallyMs, Between&& betweenPolls = Between())
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        betweenPolls();
    }
    return true;
}

} // namespace testsupport
