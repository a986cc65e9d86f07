// The process-wide table of the (at most one) open session.
#pragma once

#include "zorvik.h"

#include "common/thread_annotations.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace sdk {

class SdkSession;

struct Registry {
    // Table lock. Guards `session` and `lastHandle`. Held only for a handle lookup, except that
    // ZORVIK_Open and ZORVIK_Close hold it for their whole run (open wait, stop and join).
    // Taken first: a session's extended-exchange, command and state mutexes may follow it,
    // never precede it.
    annotated::Mutex<std::mutex> mutex;
    std::shared_ptr<SdkSession> session ZORVIK_GUARDED_BY(mutex);
    uint64_t lastHandle ZORVIK_GUARDED_BY(mutex) = 0;
};

// Created on first use (thread-safe) and never destroyed, so exports running during static
// destruction of the host still find a valid table.
Registry& registry();

// The current session for `handle`, or null when the handle is 0, not the last issued one, or no
// session is open. The returned reference keeps the session alive for the caller.
std::shared_ptr<SdkSession> lookupSession(ZORVIK_Handle handle);

// Next handle after `last`: wraps from the largest value to 1, never 0.
uint64_t nextHandle(uint64_t last);

} // namespace sdk
