/*
 * Opens and closes the library session for the benchmark's figures and builds their test frames.
 * The simulator keys reach the library through an environment variable, so it is set, replacing
 * any earlier value, before ZORVIK_Open is called.
 */
#include "e2e_session.h"

#include "e2e_common.h"

#include <cstdlib>
#include <cstring>

namespace e2e {

bool openSession(const char* simulator, ZORVIK_Handle* handle)
{
    setenv("ZORVIK_SIMULATOR", simulator, 1);
    ZORVIK_Config config{};
    config.structSize = sizeof(ZORVIK_Config);
    config.channel = 0;
    config.mode = ZORVIK_MODE_CLASSIC;
    config.nominalTiming = ZORVIK_BitTiming{500000, 6, 11, 4, 1};
    const int32_t rc = ZORVIK_Open(nullptr, &config, handle);
    if (rc != ZORVIK_OK) {
        note("ZORVIK_Open failed with %d (ZORVIK_SIMULATOR=%s)", rc, simulator);
        return false;
    }
    return true;
}

void closeSession(ZORVIK_Handle handle)
{
    const int32_t rc = ZORVIK_Close(handle);
    if (rc != ZORVIK_OK)
        note("ZORVIK_Close returned %d", rc);
}

ZORVIK_Frame classicFrame(uint32_t id, uint32_t counter)
{
    ZORVIK_Frame f{};
    f.id = id;
    f.length = 8;
    // Copies in the host's byte order; the other four data bytes stay zero.
    std::memcpy(f.data, &counter, sizeof counter);
    return f;
}

} // namespace e2e
