// The process's fork guard: what a child made by fork() may still do with the device layer and
// everything above it.
//
// The child gets a copy of the device object, its handles, the drivers' state and the sessions,
// together with whatever locks the parent's threads held at that instant, but none of those
// threads. Joining one of them waits for ever, and a lock one of them held is never released, so
// nothing in that copy may be waited on or touched: not by a call, and not by the exit-time
// clean-up that a normal exit() of the child runs.
#include "usbdevice/usbdevice.h"

#include <atomic>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace usbdev {

namespace {

// Set by the first call that may touch shared state, before it takes any lock, so a fork that
// sees a lock of ours held also sees this flag set.
std::atomic<bool> used{false};
// Set only in a forked child, by the fork handler, while the child has a single thread.
std::atomic<bool> forkedAfterUse{false};

#ifndef _WIN32
// Marks everything inherited from the parent (its threads, handles and locks) as not the
// child's to join or touch.
void inChildAfterFork()
{
    if (used.load())
        forkedAfterUse.store(true);
}

// Registered when the library is loaded, so that no call has to wait for a registration and no
// fork can come between the first use and the registration.
const int atForkRegistered = pthread_atfork(nullptr, nullptr, inChildAfterFork);
#endif

} // namespace

bool usbdevice::usableInThisProcess()
{
    if (forkedAfterUse.load(std::memory_order_relaxed))
        return false;
    // Read first: the flag's cache line stays shared among the threads that call in.
    if (!used.load(std::memory_order_relaxed))
        used.store(true);
    return true;
}

bool usbdevice::inheritedByFork()
{
    return forkedAfterUse.load(std::memory_order_relaxed);
}

} // namespace usbdev
