// Bits one CAN or CAN FD frame takes on the bus, split by the bit rate they run at. Stuffing is
// counted roughly (a fixed 10 % of the stuffed part): the virtual adapter times its bus with it,
// and the transmit path estimates from it whether an adapter's answers wait for the bus.
#pragma once

#include <cstdint>

namespace canbits {

struct FrameBits {
    uint32_t nominal; // at the nominal bit rate
    uint32_t data;    // at the data bit rate (CAN FD with bit-rate switch), else 0
};

inline FrameBits frameBits(bool extended, bool fd, bool brs, bool remote, uint32_t length)
{
    const uint32_t payloadBits = remote ? 0u : 8u * length;
    if (!fd) {
        // SOF..CRC delimiter, ACK, EOF, intermission.
        uint32_t stuffed = (extended ? 54u : 34u) + payloadBits;
        return {stuffed + stuffed / 10 + 13u, 0};
    }
    const uint32_t arbitration = extended ? 41u : 21u;
    const uint32_t crc = length > 16 ? 26u : 22u;
    const uint32_t dataPhase = 4u + payloadBits + crc;
    if (!brs)
        return {arbitration + dataPhase + dataPhase / 10 + 13u, 0};
    return {arbitration + 13u, dataPhase + dataPhase / 10};
}

} // namespace canbits
