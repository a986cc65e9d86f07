// Every export and every body run on the session thread goes through guarded(): no exception
// ever crosses the C boundary, it becomes -7 instead. Locks and session references held by the
// body are RAII objects, so they are released by the unwinding before the code is returned.
#pragma once

#include "zorvik.h"

#include <cstdint>
#include <exception>

namespace sdk {

template <typename Body>
int32_t guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return ZORVIK_ERR_INTERNAL;
    }
}

} // namespace sdk
