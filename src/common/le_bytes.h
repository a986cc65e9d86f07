// Little-endian reads and writes on byte buffers, the one helper of every layer. The wire format
// is little-endian whatever the host is, and packet buffers carry no alignment, so every
// multi-byte field goes through these instead of a cast.
//
// Plain C++17 without Qt: the container forms take anything with constData()/data() and size()
// (QByteArray, std::string). Callers check the bounds; the container forms assert them.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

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

// Byte view of a container without a reinterpret at every call site.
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

// Fields of a container at a byte offset.
template <typename Bytes>
inline bool holds(const Bytes& b, std::ptrdiff_t offset, std::ptrdiff_t width)
{
    return offset >= 0 && offset + width <= static_cast<std::ptrdiff_t>(b.size());
}

template <typename Bytes>
inline uint8_t byteAt(const Bytes& b, std::ptrdiff_t offset)
{
    assert(holds(b, offset, 1));
    return bytesOf(b)[offset];
}

template <typename Bytes>
inline uint16_t read16(const Bytes& b, std::ptrdiff_t offset)
{
    assert(holds(b, offset, 2));
    return read16(bytesOf(b) + offset);
}

template <typename Bytes>
inline uint32_t read32(const Bytes& b, std::ptrdiff_t offset)
{
    assert(holds(b, offset, 4));
    return read32(bytesOf(b) + offset);
}

template <typename Bytes>
inline void put16(Bytes& b, std::ptrdiff_t offset, uint16_t v)
{
    assert(holds(b, offset, 2));
    write16(mutableBytesOf(b) + offset, v);
}

template <typename Bytes>
inline void append32(Bytes& b, uint32_t v)
{
    unsigned char field[4];
    write32(field, v);
    b.append(reinterpret_cast<const char*>(field), 4);
}

} // namespace le
