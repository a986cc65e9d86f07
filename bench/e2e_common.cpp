/*
 * Samples clocks, CPU counters and /proc entries of the calling process and turns them into
 * benchmark figures. A caller takes one threadCpu snapshot before and one after the measured
 * stretch, and threadCpuDelta pairs the two by numbered thread name. Result gathers its fields in
 * one string that print sends to stdout, while note writes to stderr.
 */
#include "e2e_common.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace e2e {

double nowSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Summed microseconds may pass one million without harm: 1 s 600000 us user plus 0 s 700000 us
    // system gives 1 + 1.3 = 2.3.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<ThreadCpu> threadCpu()
{
    // schedstat holds each thread's run time in nanoseconds (finer than the ticks of stat) and
    // its count of times it was switched in. Threads are listed by id; threads of one name are
    // numbered in the order of their ids, which is the order they were started.
    struct Task {
        long tid;
        std::string name;
        double seconds;
        double wakeups;
    };
    std::vector<Task> tasks;
    const long self = long(getpid());
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return {};
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream commFile(task + "/comm");
        std::string name;
        std::getline(commFile, name);
        const long tid = std::atol(entry->d_name);
        // On Linux the main thread's id equals the process id, so it is recognised whatever its
        // comm says.
        if (tid == self)
            name = "main thread";
        std::ifstream schedstat(task + "/schedstat");
        double ns = 0, waitNs = 0, slices = 0;
        // A thread may exit between the directory listing and this read; the extraction then fails
        // and the thread is left out.
        if (!(schedstat >> ns >> waitNs >> slices))
            continue;
        tasks.push_back({tid, name, ns / 1e9, slices});
    }
    closedir(dir);
    std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.tid < b.tid; });
    std::map<std::string, int> seen;
    std::vector<ThreadCpu> out;
    for (const Task& t : tasks) {
        const int n = ++seen[t.name];
        out.push_back({t.name + " #" + std::to_string(n), t.seconds, t.wakeups});
    }
    return out;
}

std::vector<ThreadCpu> threadCpuDelta(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after)
{
    std::vector<ThreadCpu> out;
    for (const ThreadCpu& a : after) {
        // A thread missing from the first snapshot starts from zero, so all its time counts; one
        // missing from the second is not reported.
        ThreadCpu was{a.name, 0, 0};
        for (const ThreadCpu& b : before)
            if (b.name == a.name)
                was = b;
        if (a.seconds - was.seconds > 0)
            out.push_back({a.name, a.seconds - was.seconds, a.wakeups - was.wakeups});
    }
    std::sort(out.begin(), out.end(), [](const ThreadCpu& x, const ThreadCpu& y) { return x.seconds > y.seconds; });
    return out;
}

long statusKib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (std::getline(status, line)) {
        // The colon must follow directly, so "VmR" does not match "VmRSS:". atol then skips the
        // blanks and stops at the unit.
        if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':')
            return std::atol(line.c_str() + keyLength + 1);
    }
    return -1;
}

double percentile(std::vector<double>& samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    size_t rank = size_t(std::ceil(p / 100.0 * double(samples.size())));
    // Five samples at p = 50 give ceil(2.5) = 3, the third smallest. p = 0 gives rank 0, raised to
    // 1 so that rank - 1 cannot wrap.
    rank = std::min(std::max<size_t>(rank, 1), samples.size());
    return samples[rank - 1];
}

void Result::add(const std::string& key, double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    add(key, std::string(text));
}

void Result::add(const std::string& key, const std::string& text)
{
    if (!line_.empty())
        line_ += ' ';
    line_ += key + '=' + text;
}

void Result::print() const
{
    std::printf("%s\n", line_.c_str());
    // Piped stdout is normally block buffered, so flushing hands the line over at once.
    std::fflush(stdout);
}

void note(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

} // namespace e2e
