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

inline std::string checkStreamParserInput(const unsigned char* data, size_t size)
{
    // The chunk plan comes from the input itself so a reproducer replays the same split.
    uint32_t seed = uint32_t(size);
    for (size_t i = 0; i < size && i < 16; ++i)
        seed = seed * 31 + data[i];
    return checkStreamParser(data, size, seed);
}

inline Check checkFor(const std::string& target)
{
    if (target == "fuzz_stream_parser") return &checkStreamParserInput;
    if (target == "fuzz_can_batch") return &checkCanBatch;
    if (target == "fuzz_tx_ack") return &checkTxAck;
    if (target == "fuzz_device_info") return &checkDeviceInfo;
    if (target == "fuzz_ext_reply_sizes") return &checkExtReplySizes;
    if (target == "fuzz_tx_pack") return &checkTxPack;
    return nullptr;
}

} // namespace zorvik_fuzz
