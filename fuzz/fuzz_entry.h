// Common body of the libFuzzer entry points: run the target's invariant check, and on a broken
// invariant print what broke and abort so libFuzzer saves the input as a reproducer.
#pragma once

#include "targets.h"

#include <cstdio>
#include <cstdlib>

namespace zorvik_fuzz {

inline int runFuzzCheck(const char* target, Check check, const uint8_t* data, size_t size)
{
    const std::string error = check(data, size);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: invariant broken: %s\n", target, error.c_str());
        std::abort();
    }
    return 0;
}

} // namespace zorvik_fuzz

#define ZORVIK_FUZZ_TARGET(name, check)                                                   \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)               \
    {                                                                                     \
        return zorvik_fuzz::runFuzzCheck(name, check, data, size);                        \
    }
