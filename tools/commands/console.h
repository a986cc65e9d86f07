// What the tool needs from the operating system's console and process environment, for POSIX
// systems and Windows alike.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ztool {

// Ctrl-C (and SIGTERM, or Ctrl-Break on Windows) sets a flag that the long-running commands poll,
// so they can close the session, finish their log and print their summary. A second one ends the
// process at once.
void installInterruptHandler();
bool interrupted();
// Sleeps up to ms, returning early (false) when interrupted.
bool sleepUnlessInterrupted(uint32_t ms);

// For a call that blocks without looking at the interruption flag (ZORVIK_SendFrame waiting for an
// acknowledgement): while the watch lives, a thread of its own calls onInterrupt once, soon after
// an interruption, so that the call can be ended from outside. A signal handler may do nothing
// but set the flag, hence the thread.
class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void()> onInterrupt);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    // Whether onInterrupt was called.
    bool fired() const { return fired_.load(); }

private:
    std::function<void()> onInterrupt_;
    std::atomic<bool> fired_{false};
    // Guards stop_; the watching thread waits on wake_ between looks at the flag.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// On Windows, lets a console show the UTF-8 text the tool and the library write (their log lines
// are partly Chinese); does nothing elsewhere.
void useUtf8Console();

// Whether stderr is a terminal (progress bars only there).
bool stderrIsTerminal();

// Sets a variable of the process environment; false when that failed.
bool setEnvironment(const char* name, const char* value);

} // namespace ztool
