// How the adapter's own thread sleeps between its timers. The host's writes queue
// acknowledgements that are due a little later; moving the sleeper's wake time forward for one of
// them should not cost a wake-up only for the thread to go back to sleep until it is due. On
// Linux the sleep is a timer descriptor that another thread may re-arm while the sleeper sleeps;
// elsewhere an earlier wake time wakes the sleeper, which sleeps again until then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sim {

class ModelSleep {
public:
    using Clock = std::chrono::steady_clock;
    ModelSleep();
    ~ModelSleep();
    ModelSleep(const ModelSleep&) = delete;
    ModelSleep& operator=(const ModelSleep&) = delete;

    // Sleeps, `lock` released meanwhile, until `until`, a wake() or an earlier wake time from
    // bringForward(). Wake-ups before it may be spurious: the caller looks at its state again.
    void sleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until);
    // Ends the present or the next sleep at once. Any thread.
    void wake();
    // Makes the present sleep end no later than `until`. The caller holds the lock the sleeper
    // released, and `until` is earlier than the time the sleeper asked for.
    void bringForward(Clock::time_point until);

private:
#ifdef __linux__
    void arm(Clock::time_point until);
    int timer_ = -1;
    int wakeFd_ = -1;
#else
    std::condition_variable cv_;
#endif
};

} // namespace sim
