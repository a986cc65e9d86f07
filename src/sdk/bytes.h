// Little-endian field access on received and sent payloads, bounds-checked by the callers.
#pragma once

#include <QByteArray>

#include <cstdint>

// The unsigned cast matters where char is signed: 0xFF would otherwise widen to -1 and set every
// higher bit when the bytes are combined.
inline uint8_t byteAt(const QByteArray& bytes, int offset)
{
    return static_cast<uint8_t>(bytes.at(offset));
}

inline uint16_t le16At(const QByteArray& bytes, int offset)
{
    return static_cast<uint16_t>(byteAt(bytes, offset) | (byteAt(bytes, offset + 1) << 8));
}

// Needs offset + 4 <= bytes.size().
inline uint32_t le32At(const QByteArray& bytes, int offset)
{
    return static_cast<uint32_t>(byteAt(bytes, offset)) | (static_cast<uint32_t>(byteAt(bytes, offset + 1)) << 8) |
           (static_cast<uint32_t>(byteAt(bytes, offset + 2)) << 16) |
           (static_cast<uint32_t>(byteAt(bytes, offset + 3)) << 24);
}

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
inline void appendLe32(QByteArray& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Overwrites two bytes in place; the buffer must already hold offset + 2 bytes.
inline void putLe16(QByteArray& bytes, int offset, uint16_t value)
{
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>(value >> 8);
}
