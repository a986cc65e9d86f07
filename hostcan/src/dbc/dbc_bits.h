// Reading and writing a signal's bits with the layout the reader derived (Signal::firstByte,
// lastByte, shift): the spanned bytes as one number in the signal's byte order, shifted.
#pragma once

#include <hostcan/dbc.h>

#include <cstdint>

namespace hostcan::dbc::detail {

inline uint64_t lowMask(int length)
{
    return length >= 64 ? ~0ull : (1ull << length) - 1;
}

inline uint64_t extractBits(const Signal& s, const uint8_t* data)
{
    const int first = s.firstByte;
    const int last = s.lastByte;
    if (last - first < 8) {
        uint64_t v = 0;
        if (s.byteOrder == ByteOrder::LittleEndian) {
            for (int b = last; b >= first; --b)
                v = (v << 8) | data[b];
        } else {
            for (int b = first; b <= last; ++b)
                v = (v << 8) | data[b];
        }
        return (v >> s.shift) & lowMask(s.length);
    }
    // Nine bytes: a 64-bit signal that does not start on a byte boundary.
    unsigned __int128 v = 0;
    if (s.byteOrder == ByteOrder::LittleEndian) {
        for (int b = last; b >= first; --b)
            v = (v << 8) | data[b];
    } else {
        for (int b = first; b <= last; ++b)
            v = (v << 8) | data[b];
    }
    return uint64_t(v >> s.shift) & lowMask(s.length);
}

inline void insertBits(const Signal& s, uint8_t* data, uint64_t value)
{
    const int first = s.firstByte;
    const int last = s.lastByte;
    const unsigned __int128 mask = static_cast<unsigned __int128>(lowMask(s.length)) << s.shift;
    const unsigned __int128 v = static_cast<unsigned __int128>(value & lowMask(s.length)) << s.shift;
    const int n = last - first + 1;
    for (int i = 0; i < n; ++i) {
        // i counts bytes from the least significant end of the spanned number.
        const int b = s.byteOrder == ByteOrder::LittleEndian ? first + i : last - i;
        const uint8_t m = uint8_t(mask >> (8 * i));
        data[b] = uint8_t((data[b] & ~m) | (uint8_t(v >> (8 * i)) & m));
    }
}

} // namespace hostcan::dbc::detail
