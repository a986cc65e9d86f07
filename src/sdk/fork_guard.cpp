#include "sdk/fork_guard.h"

#include <atomic>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

// Set by the first call that may touch shared state, before it takes any lock, so a fork that
// sees a lock of ours held also sees this flag set.
std::atomic<bool> used{false};
// Set only in a forked child, by the fork handler, while the child has a single thread.
std::atomic<bool> forkedAfterUse{false};

#ifndef _WIN32
void inChildAfterFork()
{
    if (used.load())
        forkedAfterUse.store(true);
}

// Registered when the library is loaded, so that no export has to wait for a registration and
// no fork can come between the first use and the registration.
const int atForkRegistered = pthread_atfork(nullptr, nullptr, inChildAfterFork);
#endif

} // namespace

bool usableInThisProcess()
{
    if (forkedAfterUse.load(std::memory_order_relaxed))
        return false;
    // Read first: the flag's cache line stays shared among the threads that call exports.
    if (!used.load(std::memory_order_relaxed))
        used.store(true);
    return true;
}
