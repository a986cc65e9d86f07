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
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<ThreadCpu> threadCpu()
{
    // schedstat holds each thread's run time in nanoseconds, finer than the clock ticks of stat.
    std::map<std::string, double> byName;
    const std::string self = std::to_string(getpid());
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
        if (self == entry->d_name)
            name = "main thread";
        std::ifstream schedstat(task + "/schedstat");
        double ns = 0;
        if (!(schedstat >> ns))
            continue;
        byName[name] += ns / 1e9;
    }
    closedir(dir);
    std::vector<ThreadCpu> out;
    for (const auto& kv : byName)
        out.push_back({kv.first, kv.second});
    return out;
}

std::vector<ThreadCpu> threadCpuDelta(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after)
{
    std::vector<ThreadCpu> out;
    for (const ThreadCpu& a : after) {
        double was = 0;
        for (const ThreadCpu& b : before)
            if (b.name == a.name)
                was = b.seconds;
        if (a.seconds - was > 0)
            out.push_back({a.name, a.seconds - was});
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
