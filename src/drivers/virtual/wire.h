// The adapter's side of the wire format, written independently of the host's codec so that
// the two check each other: little-endian helpers, DLC tables, frame bit times and packet
// builders for everything the adapter sends.
#pragma once

#include "common/can_frame_bits.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drivers::virtual_adapter {
namespace wire {

constexpr uint8_t kSync0 = 0x5A;
constexpr uint8_t kSync1 = 0xA5;

inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint16_t get16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Data bytes a DLC code stands for.
inline uint8_t dlcLength(bool fd, uint8_t dlc)
{
    static const uint8_t fdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    if (dlc > 15)
        return 0;
    return fd ? fdLengths[dlc] : (dlc > 8 ? 8 : dlc);
}

// The smallest DLC code that carries `length` bytes.
inline uint8_t lengthDlc(uint8_t length)
{
    static const uint8_t steps[] = {12, 16, 20, 24, 32, 48, 64};
    if (length <= 8)
        return length;
    for (uint8_t i = 0; i < 7; ++i)
        if (length <= steps[i])
            return uint8_t(9 + i);
    return 15;
}

// Record flag bits, the same in transmit and receive records.
constexpr uint8_t kFlagExtended = 0x01;
constexpr uint8_t kFlagRemote = 0x02;
constexpr uint8_t kFlagFd = 0x04;
constexpr uint8_t kFlagBrs = 0x08;
constexpr uint8_t kFlagEsi = 0x10;

// Starts a framed reply (9-byte header) at the end of `out`; returns the header's offset.
inline size_t beginFramed(std::vector<uint8_t>& out, uint8_t code, uint32_t deviceTimeUs)
{
    size_t at = out.size();
    out.resize(at + 9);
    uint8_t* p = out.data() + at;
    p[0] = kSync0;
    p[1] = kSync1;
    p[2] = code;
    put16(p + 3, 0);
    put32(p + 5, deviceTimeUs);
    return at;
}
// Fills in the payload length of the framed reply that starts at `at`.
inline void endFramed(std::vector<uint8_t>& out, size_t at)
{
    put16(out.data() + at + 3, uint16_t(out.size() - at - 9));
}

inline std::vector<uint8_t> framed(uint8_t code, uint32_t deviceTimeUs, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out;
    out.reserve(9 + payload.size());
    size_t at = beginFramed(out, code, deviceTimeUs);
    out.insert(out.end(), payload.begin(), payload.end());
    endFramed(out, at);
    return out;
}

// Nominal and data-phase bits of one frame on the wire, for the bus-time model.
using canbits::FrameBits;
using canbits::frameBits;

} // namespace wire
} // namespace drivers::virtual_adapter
