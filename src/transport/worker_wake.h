// How the transmit worker sleeps and is woken. A wake-up that comes while the worker is busy is
// kept and ends its next wait at once, so a thread that changes what the worker must do (new
// tasks, a settled frame, a stop) only kicks; it needs none of the worker's locks, and
// nothing it changed can slip in between the worker's last look and its sleep.
#pragma once

#include "common/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace transport {

class WorkerWake {
public:
    // Callable with any lock held: the mutex below is taken last and only for a moment.
    void kick()
    {
        {
            annotated::Locker lock(mutex_);
            kicked_ = true;
            ++kicks_;
            if (!sleeping_)
                return;
        }
        condition_.notify_one();
    }

    // Returns when kicked since the last wait, or when the time is up (none: no time limit).
    // Clears the kick.
    void wait(std::optional<std::chrono::milliseconds> limit)
    {
        annotated::UniqueLock lock(mutex_);
        if (!kicked_) {
            sleeping_ = true;
            const auto kicked = [this] {
                mutex_.assertHeld(); // the predicate runs under the lock
                return kicked_;
            };
            if (limit)
                condition_.wait_for(lock.native(), *limit, kicked);
            else
                condition_.wait(lock.native(), kicked);
            sleeping_ = false;
        }
        kicked_ = false;
    }

    // Kicks so far; tests see from it whether a change woke the worker.
    std::uint64_t kicks()
    {
        annotated::Locker lock(mutex_);
        return kicks_;
    }

private:
    // Guards the three fields; nothing is taken after it.
    annotated::Mutex<std::mutex> mutex_;
    std::condition_variable condition_;
    bool kicked_ ZORVIK_GUARDED_BY(mutex_) = false;
    bool sleeping_ ZORVIK_GUARDED_BY(mutex_) = false;
    std::uint64_t kicks_ ZORVIK_GUARDED_BY(mutex_) = 0;
};

} // namespace transport
