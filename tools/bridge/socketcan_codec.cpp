#include "socketcan_codec.h"

#include <hostcan/frame_text.h>

#include <linux/can.h>
#include <sys/socket.h>

#include <cstring>

#ifndef CANFD_FDF
#define CANFD_FDF 0x04 // kernels since 6.1 mark every CAN FD frame with it
#endif

namespace zbridge {

// The message size alone tells the two formats apart, so a mismatch with the kernel's structs must
// stop the build.
static_assert(sizeof(struct can_frame) == kClassicMessageSize, "struct can_frame");
static_assert(sizeof(struct canfd_frame) == kFdMessageSize, "struct canfd_frame");

const char* refusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        return "sendable";
    case Refusal::OwnFrame:
        return "own frame(s) read back";
    case Refusal::ErrorFrame:
        return "error frame(s)";
    case Refusal::ErrorStateIndicator:
        return "CAN FD frame(s) with ESI";
    case Refusal::ClassicDataInFdSession:
        return "classic data frame(s), which a CAN FD session cannot send";
    case Refusal::FdInClassicSession:
        return "CAN FD frame(s), which a classic session cannot send";
    case Refusal::Malformed:
        return "malformed message(s)";
    }
    return "?";
}

size_t encodeMessage(const ZORVIK_Frame& frame, uint8_t* out)
{
    const bool extended = (frame.flags & ZORVIK_FLAG_EXTENDED) != 0;
    // An identifier of 0x123 stays 0x123 as a standard one and becomes 0x80000123 as an extended
    // one.
    canid_t id = frame.id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    if (extended)
        id |= CAN_EFF_FLAG;
    if (frame.flags & ZORVIK_FLAG_FD) {
        struct canfd_frame m;
        // Clears the reserved fields and the data bytes past the length, which are written out
        // with the rest of the struct.
        std::memset(&m, 0, sizeof m);
        m.can_id = id;
        m.len = frame.length > CANFD_MAX_DLEN ? CANFD_MAX_DLEN : frame.length;
        m.flags = CANFD_FDF | ((frame.flags & ZORVIK_FLAG_BRS) ? CANFD_BRS : 0) |
                  ((frame.flags & ZORVIK_FLAG_ESI) ? CANFD_ESI : 0);
        std::memcpy(m.data, frame.data, m.len);
        std::memcpy(out, &m, sizeof m);
        return sizeof m;
    }
    struct can_frame m;
    std::memset(&m, 0, sizeof m);
    m.can_id = id | ((frame.flags & ZORVIK_FLAG_REMOTE) ? CAN_RTR_FLAG : 0);
    m.can_dlc = frame.length > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.length;
    // A remote frame keeps its length but carries no data, so its bytes stay zero.
    if (!(frame.flags & ZORVIK_FLAG_REMOTE))
        std::memcpy(m.data, frame.data, m.can_dlc);
    std::memcpy(out, &m, sizeof m);
    return sizeof m;
}

size_t encodeErrorFrame(const hostcan::SocketCanFrame& frame, uint8_t* out)
{
    struct can_frame m;
    std::memset(&m, 0, sizeof m);
    m.can_id = CAN_ERR_FLAG | (frame.canId & CAN_ERR_MASK);
    m.can_dlc = CAN_MAX_DLEN;
    std::memcpy(m.data, frame.data, CAN_MAX_DLEN);
    std::memcpy(out, &m, sizeof m);
    return sizeof m;
}

namespace {

// The identifier part of can_id; false when it does not fit its format.
bool takeId(canid_t canId, ZORVIK_Frame& out)
{
    if (canId & CAN_EFF_FLAG) {
        out.flags |= ZORVIK_FLAG_EXTENDED;
        out.id = canId & CAN_EFF_MASK;
        return true;
    }
    // Masked with 29 bits, not 11, so that excess bits are noticed: 0x800 without the extended
    // flag is refused instead of being cut to 0.
    out.id = canId & CAN_EFF_MASK;
    return out.id <= CAN_SFF_MASK;
}

} // namespace

Refusal decodeMessage(const uint8_t* bytes, size_t size, int messageFlags, bool fdSession, ZORVIK_Frame& out)
{
    std::memset(&out, 0, sizeof out);
    if (messageFlags & MSG_CONFIRM)
        return Refusal::OwnFrame;
    if ((messageFlags & MSG_TRUNC) || (size != kClassicMessageSize && size != kFdMessageSize))
        return Refusal::Malformed;
    canid_t canId;
    std::memcpy(&canId, bytes, sizeof canId);
    if (canId & CAN_ERR_FLAG)
        return Refusal::ErrorFrame;
    if (size == kClassicMessageSize) {
        struct can_frame m;
        std::memcpy(&m, bytes, sizeof m);
        if (m.can_dlc > CAN_MAX_DLEN || !takeId(m.can_id, out))
            return Refusal::Malformed;
        out.length = m.can_dlc;
        if (m.can_id & CAN_RTR_FLAG)
            out.flags |= ZORVIK_FLAG_REMOTE;
        else
            std::memcpy(out.data, m.data, m.can_dlc);
    } else {
        struct canfd_frame m;
        std::memcpy(&m, bytes, sizeof m);
        // CAN FD has no remote frames.
        if (m.len > CANFD_MAX_DLEN || (m.can_id & CAN_RTR_FLAG) || !takeId(m.can_id, out))
            return Refusal::Malformed;
        out.flags |= ZORVIK_FLAG_FD | ((m.flags & CANFD_BRS) ? ZORVIK_FLAG_BRS : 0) |
                     ((m.flags & CANFD_ESI) ? ZORVIK_FLAG_ESI : 0);
        std::memcpy(out.data, m.data, m.len);
        out.length = static_cast<uint8_t>(hostcan::fdLengthFor(m.len));
    }
    // The host side's one rule of what a session sends; the bridge only counts by its reason.
    switch (hostcan::rejectionOf(out, fdSession)) {
    case hostcan::Rejection::None: return Refusal::None;
    case hostcan::Rejection::ErrorStateIndicator: return Refusal::ErrorStateIndicator;
    case hostcan::Rejection::FdInClassicSession: return Refusal::FdInClassicSession;
    case hostcan::Rejection::ClassicInFdSession: return Refusal::ClassicDataInFdSession;
    default: break;
    }
    return Refusal::Malformed;
}

} // namespace zbridge
