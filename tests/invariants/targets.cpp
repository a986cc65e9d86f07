// The invariant check of each fuzz target (see targets.h).
#include "targets.h"

namespace zorvik_fuzz {

std::string checkStreamParserInput(const unsigned char* data, size_t size)
{
    // The chunk plan comes from the input itself so a reproducer replays the same split.
    uint32_t seed = uint32_t(size);
    for (size_t i = 0; i < size && i < 16; ++i)
        seed = seed * 31 + data[i];
    return checkStreamParser(data, size, seed);
}

Check checkFor(const std::string& target)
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
