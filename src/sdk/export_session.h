// The steps the session exports share. Argument checks and the clearing of outputs always come
// before the handle lookup, so a caller with a bad argument hears -1 even on a dead handle, and
// its outputs are cleared whatever the outcome.
#pragma once

#include "zorvik.h"

#include "sdk/export_guard.h"
#include "sdk/fork_guard.h"
#include "sdk/registry.h"
#include "sdk/sdk_session.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

namespace sdk {

// Runs `call` (a callable or member function taking the session) on the session of `handle`, or returns -2 when there is none. The looked-up
// reference keeps the session alive until `call` has returned, even across a concurrent close.
// In a child forked while the library was in use it returns -5 and looks nothing up.
template <typename Call>
int32_t withSession(ZORVIK_Handle handle, Call&& call)
{
    if (!usableInThisProcess())
        return ZORVIK_ERR_NOT_CONNECTED;
    std::shared_ptr<SdkSession> session = lookupSession(handle);
    if (!session)
        return ZORVIK_ERR_INVALID_HANDLE;
    return std::invoke(call, *session);
}

// An export that fills a caller's array: `count` is checked and zeroed first, then the array and
// its capacity are checked, then `read(session, *count)` runs.
template <typename Item, typename Read>
int32_t fillArray(ZORVIK_Handle handle, Item* items, uint32_t capacity, uint32_t* count, Read&& read)
{
    return guarded([&]() -> int32_t {
        if (!count)
            return ZORVIK_ERR_INVALID_ARG;
        *count = 0;
        if (!items || capacity == 0)
            return ZORVIK_ERR_INVALID_ARG;
        return withSession(handle, [&](SdkSession& session) { return std::invoke(read, session, *count); });
    });
}

// An export that fills one caller's record and takes no other argument to check: the record is
// checked and zeroed, then `read(session, *record)` runs.
template <typename Record, typename Read>
int32_t fillRecord(ZORVIK_Handle handle, Record* record, Read&& read)
{
    return guarded([&]() -> int32_t {
        if (!record)
            return ZORVIK_ERR_INVALID_ARG;
        std::memset(record, 0, sizeof *record);
        return withSession(handle, [&](SdkSession& session) { return std::invoke(read, session, *record); });
    });
}

} // namespace sdk
