// The DBC reader and codec of the host-side CAN library on arbitrary text; a broken invariant
// aborts so that libFuzzer keeps the input as a reproducer.
#include "dbc_invariants.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string error = zorvik_fuzz::checkDbc(data, size);
    if (!error.empty()) {
        std::fprintf(stderr, "fuzz_dbc: invariant broken: %s\n", error.c_str());
        std::abort();
    }
    return 0;
}
