// The invariant check behind each fuzz target, by target name. Used by the fuzz entry points and
// by the test that replays saved reproducers.
#pragma once

#include "codec_invariants.h"
#include "stream_invariants.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvik_fuzz {

using Check = std::string (*)(const unsigned char*, size_t);

std::string checkStreamParserInput(const unsigned char* data, size_t size);

Check checkFor(const std::string& target);

} // namespace zorvik_fuzz
