// Thread priority without Windows: SCHED_FIFO where real-time priority was granted, else a lower
// nice value (per thread on Linux) as far as the limits allow.
#include "drivers/usb_platform.h"

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace drivers::os {
namespace {

// Above every ordinary thread, and low among real-time ones: the threads block between packets,
// so they never hold a core for long, and whatever the administrator runs higher stays higher.
constexpr int kFifoPriority = 2;
// Well ahead of ordinary threads (nice 0) without taking the machine from interactive programs.
constexpr int kTargetNice = -10;

#if defined(__linux__)
pid_t thisThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}
#endif

std::string tryFifo()
{
    rlimit rt{};
    if (::getrlimit(RLIMIT_RTPRIO, &rt) != 0 || rt.rlim_cur == 0)
        return std::string();
    const int top = ::sched_get_priority_max(SCHED_FIFO);
    int priority = kFifoPriority;
    if (rt.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(priority) > rt.rlim_cur)
        priority = static_cast<int>(rt.rlim_cur);
    if (top > 0 && priority > top)
        priority = top;
    sched_param param{};
    param.sched_priority = priority;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) != 0)
        return std::string();
    return "SCHED_FIFO " + std::to_string(priority);
}

std::string tryNice()
{
#if defined(__linux__)
    const pid_t tid = thisThreadId();
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (current == -1 && errno != 0)
        return "unchanged (its nice value could not be read)";
    if (current <= kTargetNice)
        return "unchanged at nice " + std::to_string(current);
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kTargetNice) == 0)
        return "nice " + std::to_string(kTargetNice);
    // Without the privilege, RLIMIT_NICE says how far an ordinary process may go: 20 - limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const int floor = 20 - static_cast<int>(limit.rlim_cur);
        if (floor < current && ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), floor) == 0)
            return "nice " + std::to_string(floor) + " (RLIMIT_NICE)";
    }
    return "unchanged at nice " + std::to_string(current) + " (no permission to raise it)";
#else
    return "unchanged (no per-thread nice value on this system)";
#endif
}

} // namespace

std::string raiseThreadPriority(ThreadRole)
{
    const std::string fifo = tryFifo();
    return fifo.empty() ? tryNice() : fifo;
}

} // namespace drivers::os
