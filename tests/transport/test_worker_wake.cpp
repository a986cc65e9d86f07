// The transmit worker's sleep: a kick is never lost, whenever it comes.
#include "transport/worker_wake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using transport::WorkerWake;

namespace {

using namespace std::chrono_literals;

// Runs wait() on its own thread; a wait that never returns is reported and then released, so
// the test ends either way.
bool waitReturnsWithin(WorkerWake& wake, std::optional<std::chrono::milliseconds> limit,
                       std::chrono::seconds watchdog)
{
    auto done = std::async(std::launch::async, [&] { wake.wait(limit); });
    const bool returned = done.wait_for(watchdog) == std::future_status::ready;
    if (!returned)
        wake.kick();
    done.get();
    return returned;
}

} // namespace

TEST(WorkerWake, AKickBeforeTheWaitEndsItAtOnce)
{
    // The state changed and was kicked while the worker was still busy: its next untimed
    // wait must not sleep through it (a condition variable alone would lose this kick).
    WorkerWake wake;
    wake.kick();
    EXPECT_TRUE(waitReturnsWithin(wake, std::nullopt, 20s));
    // The kick was used up by that wait: the next one sleeps until its limit.
    EXPECT_TRUE(waitReturnsWithin(wake, 10ms, 20s));
    EXPECT_EQ(wake.kicks(), 1u);
}

TEST(WorkerWake, AKickDuringTheWaitWakesIt)
{
    WorkerWake wake;
    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
        started.set_value();
        wake.wait(std::nullopt);
    });
    started.get_future().wait();
    // Kicks keep coming until the waiter is gone, whether it was asleep yet or not.
    while (waiter.wait_for(1ms) != std::future_status::ready)
        wake.kick();
    waiter.get();
    EXPECT_GE(wake.kicks(), 1u);
}

TEST(WorkerWake, KicksFromManyThreadsAllReachTheWaiter)
{
    // One waiter looping as the worker does, eight threads kicking: every round ends, and the
    // last kick of each thread is followed by a wake-up, so the waiter sees the final counter.
    WorkerWake wake;
    std::atomic<int> produced{0};
    std::atomic<bool> stop{false};
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    auto consumer = std::async(std::launch::async, [&] {
        while (!stop.load())
            wake.wait(std::nullopt);
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                produced.fetch_add(1);
                wake.kick();
            }
        });
    for (std::thread& p : producers)
        p.join();
    stop.store(true);
    wake.kick();
    EXPECT_EQ(consumer.wait_for(20s), std::future_status::ready) << "the last kick was lost";
    if (consumer.wait_for(0s) != std::future_status::ready) {
        wake.kick();
    }
    consumer.get();
    EXPECT_EQ(produced.load(), kThreads * kEach);
    EXPECT_EQ(wake.kicks(), static_cast<std::uint64_t>(kThreads * kEach + 1));
}
