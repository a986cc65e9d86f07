// The frames of a SocketCAN raw socket (CAN_RAW): struct can_frame for classic frames and struct
// canfd_frame for CAN FD frames, one per message, told apart by their size as the kernel does.
// Converts between them and the library's frames and says why a frame from the interface cannot
// go to the adapter.
#pragma once

#include <hostcan/frame_text.h>

#include <zorvik.h>

#include <cstddef>
#include <cstdint>

namespace zbridge {

constexpr size_t kClassicMessageSize = 16; // sizeof(struct can_frame), CAN_MTU
constexpr size_t kFdMessageSize = 72;      // sizeof(struct canfd_frame), CANFD_MTU

// Why a message from the interface is not sent to the adapter.
enum class Refusal {
    None,                   // sendable
    OwnFrame,               // the bridge's own frame read back (the socket marks it MSG_CONFIRM)
    ErrorFrame,             // a CAN error frame (CAN_ERR_FLAG): a report, not a frame to send
    ErrorStateIndicator,    // CAN FD with ESI set: the adapter does not send it
    ClassicDataInFdSession, // the adapter's CAN FD session sends every data frame in FD format
    FdInClassicSession,     // a CAN FD frame while the session is classic
    Malformed,              // a size, length or identifier that CAN_RAW does not deliver
};
constexpr int kRefusalKinds = 7;
// A short text for the summary, e.g. "error frame(s)".
const char* refusalText(Refusal refusal);

// Writes the message for `frame` into `out` (room for kFdMessageSize bytes) and returns its size:
// CAN FD frames as struct canfd_frame (with CANFD_FDF, as the kernel marks them, and CANFD_BRS and
// CANFD_ESI from the frame), every other frame as struct can_frame; remote frames carry their
// requested length.
size_t encodeMessage(const ZORVIK_Frame& frame, uint8_t* out);
// The same for an error frame (struct can_frame with CAN_ERR_FLAG, 8 bytes of details).
size_t encodeErrorFrame(const hostcan::SocketCanFrame& frame, uint8_t* out);

// The frame to send for one message read from the interface (its bytes and the flags recvmsg
// returned), or why there is none. CAN FD lengths between the DLC steps are padded with zero
// bytes to the next step (12, 16, 20, 24, 32, 48, 64), as the kernel's drivers send them.
Refusal decodeMessage(const uint8_t* bytes, size_t size, int messageFlags, bool fdSession, ZORVIK_Frame& out);

} // namespace zbridge
