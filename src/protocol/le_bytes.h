// Explicit little-endian reads and writes on raw byte buffers. The wire format is little-endian
// whatever the host is, and packet buffers carry no alignment, so every multi-byte field goes
// through these helpers instead of a cast.
#pragma once

#include <cstdint>

namespace protocol {
namespace le {

inline uint16_t read16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t read32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
        | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t read64(const unsigned char* p)
{
    return static_cast<uint64_t>(read32(p)) | (static_cast<uint64_t>(read32(p + 4)) << 32);
}

inline void write16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void write32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline void write64(unsigned char* p, uint64_t v)
{
    write32(p, static_cast<uint32_t>(v));
    write32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Byte view of a QByteArray-like buffer without a reinterpret at every call site.
template <typename Bytes>
inline const unsigned char* bytesOf(const Bytes& b)
{
    return reinterpret_cast<const unsigned char*>(b.constData());
}

template <typename Bytes>
inline unsigned char* mutableBytesOf(Bytes& b)
{
    return reinterpret_cast<unsigned char*>(b.data());
}

} // namespace le
} // namespace protocol
