// Shared pieces of the end-to-end benchmark: clocks, process and thread CPU time, peak memory,
// percentiles and the "key=value" result line that bench/run collects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// Monotonic seconds since an arbitrary start.
double nowSeconds();
// CPU time (user + system) of the whole process, in seconds.
double processCpuSeconds();

// CPU seconds and wake-ups of every thread of the process, named "<thread name> #<n>" (the main
// thread is "main thread #1"; threads nobody named carry the program's name, numbered by start).
struct ThreadCpu {
    std::string name;
    double seconds = 0;
    double wakeups = 0; // times the thread was switched in
};
std::vector<ThreadCpu> threadCpu();
// Per-name CPU seconds spent between two snapshots, largest first.
std::vector<ThreadCpu> threadCpuDelta(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after);

// A value of /proc/self/status in KiB (e.g. "VmHWM", "VmRSS"), or -1.
long statusKib(const char* key);

// The p-th percentile (0..100) of the samples by nearest rank; the vector gets sorted.
double percentile(std::vector<double>& samples, double p);

// Collects "key=value" pairs and prints them as one line on stdout.
class Result {
public:
    void add(const std::string& key, double value, int decimals = 0);
    void add(const std::string& key, const std::string& text);
    void print() const;

private:
    std::string line_;
};

// Prints a note for the reader on stderr (the result line stays alone on stdout).
void note(const char* format, ...);

} // namespace e2e
