// Helpers of the reliability tests: run sizes scaled for the sanitizer or emulator in use, seeded
// randomness, live-memory samples, the watchdog and the virtual adapter's configuration string.
#pragma once

#include "zorvik.h"

#include "../support/eventually.h"
#include "../support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <psapi.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define ZORVIK_REL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORVIK_REL_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZORVIK_REL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVIK_REL_ASAN 1
#endif
#endif

#if defined(ZORVIK_REL_ASAN) || defined(ZORVIK_REL_TSAN)
#define ZORVIK_REL_ALLOCATOR_COUNT 1
// From the sanitizer runtime (declared here: GCC installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace reltest {

using Clock = std::chrono::steady_clock;

inline bool underThreadSanitizer()
{
#if defined(ZORVIK_REL_TSAN)
    return true;
#else
    const char* v = std::getenv("ZORVIK_TSAN");
    return v && *v && std::string(v) != "0";
#endif
}

// Whether the Windows build runs under Wine. There every operation on an event, every wait that
// blocks and every contended lock is a round trip to the one Wine server process, which all
// threads of all programs of the prefix share: the virtual adapter's receive path at full speed
// (one 64-byte packet per read, three event operations each) then takes far fewer packets a
// second than on Linux or Windows. ZORVIK_WINE=1 or 0 overrides the detection.
inline bool underWine()
{
    if (const char* v = std::getenv("ZORVIK_WINE"); v && *v)
        return std::string(v) != "0";
#ifdef _WIN32
    static const bool wine = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
#else
    return false;
#endif
}

// Sizes shrink where every operation costs many times its native time: under ThreadSanitizer and
// under Wine. Under Wine this is also what keeps the soak's peer traffic within what the
// full-speed receive path can take (see docs/reliability.md).
inline bool reducedScale()
{
    return underThreadSanitizer() || underWine();
}

// An unsigned number from the environment, or `fallback` when unset or not a number.
inline uint64_t envNumber(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 0);
    return (end && *end == '\0') ? n : fallback;
}

// The seed of a run: ZORVIK_RELIABILITY_SEED, else a fixed default so a CI failure replays.
inline uint32_t runSeed()
{
    const uint32_t seed = static_cast<uint32_t>(envNumber("ZORVIK_RELIABILITY_SEED", 20261220));
    std::printf("[reliability] seed=%u (ZORVIK_RELIABILITY_SEED replays it)%s%s\n", seed,
                reducedScale() ? " reduced sizes: " : "",
                underThreadSanitizer() ? "ThreadSanitizer" : underWine() ? "Wine" : "");
    return seed;
}

#ifdef _WIN32
inline bool processMemory(PROCESS_MEMORY_COUNTERS* counters)
{
    counters->cb = sizeof(*counters);
    return GetProcessMemoryInfo(GetCurrentProcess(), counters, sizeof(*counters)) != FALSE;
}
#endif

// Resident size: the working set on Windows.
inline uint64_t residentBytes()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    return processMemory(&counters) ? uint64_t(counters.WorkingSetSize) : 0;
#else
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * 4096ull : 0;
#endif
}

// Bytes the process holds on the heap. Under a sanitizer the allocator's own count of live
// bytes, which leaves out the quarantine and shadow memory (they would otherwise look like
// growth); on Windows the private bytes committed, which the system does not trim away as it
// does the working set; else the resident size.
inline uint64_t liveMemoryBytes()
{
#if defined(ZORVIK_REL_ALLOCATOR_COUNT)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    return processMemory(&counters) ? uint64_t(counters.PagefileUsage) : 0;
#else
    return residentBytes();
#endif
}

// Fails the test with a clear message and ends the process when a phase does not finish in
// time, so a deadlock shows as a named failure instead of a CTest time-out.
class Watchdog {
public:
    Watchdog(const std::string& what, std::chrono::seconds limit) : what_(what)
    {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "[reliability] WATCHDOG: %s did not finish within %lld s (deadlock?)\n",
                             what_.c_str(), static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

inline ZORVIK_Config classicConfig(uint32_t rxCapacity = 0, uint32_t txCapacity = 0)
{
    ZORVIK_Config c{};
    c.structSize = sizeof(ZORVIK_Config);
    c.mode = ZORVIK_MODE_CLASSIC;
    c.nominalTiming = ZORVIK_BitTiming{500000, 6, 13, 2, 1};
    c.rxQueueCapacity = rxCapacity;
    c.txResultCapacity = txCapacity;
    return c;
}

// Selects the virtual adapter for the next open; a changed value gives a fresh adapter.
inline void useSimulator(const std::string& config)
{
    testenv::set("ZORVIK_SIMULATOR", config.c_str());
}

inline bool isDocumentedCode(int32_t rc)
{
    return rc >= ZORVIK_ERR_INTERNAL && rc <= ZORVIK_NO_DATA;
}

} // namespace reltest
