// The session pieces every end-to-end figure over the public C interface shares.
#pragma once

#include "zorvik.h"

#include <cstdint>

namespace e2e {

// Opens the first adapter of the virtual adapter configured by `simulator`, classic CAN at
// 500 kbit/s on channel 0, default queue sizes.
bool openSession(const char* simulator, ZORVIK_Handle* handle);
void closeSession(ZORVIK_Handle handle);
// A classic 8-byte frame whose data begins with `counter`, little-endian.
ZORVIK_Frame classicFrame(uint32_t id, uint32_t counter);

} // namespace e2e
