// Frames as CAN engineers write them: the cansend / candump log notation.
//   123#DEADBEEF      standard data frame (3 hex digits of id)
//   1F334455#11.22    extended data frame (8 hex digits of id), dots before data bytes allowed
//   123#R  123#R3     remote frame, optionally with its requested length
//   123##1AABB        CAN FD frame: one hex nibble of flags (1 BRS, 2 ESI), then data
//
// The text is read exactly as cansend reads it (into the frame SocketCAN would carry), and then
// turned into the adapter's frame. Where cansend would silently change what the text says (drop
// bytes beyond the frame's capacity, ignore characters after a remote length, truncate an
// 11-bit identifier above 7FF) the tool refuses and says what cansend would have sent.
#pragma once

#include <zorvik.h>

#include <cstdint>
#include <string>

namespace hostcan {

// The flag bits of a SocketCAN identifier and of a CAN FD frame, as can-utils write them.
constexpr uint32_t kCanEffFlag = 0x80000000u;
constexpr uint32_t kCanRtrFlag = 0x40000000u;
constexpr uint32_t kCanErrFlag = 0x20000000u;
constexpr uint32_t kCanSffMask = 0x000007FFu;
constexpr uint32_t kCanEffMask = 0x1FFFFFFFu;
constexpr uint8_t kCanFdBrs = 0x01;
constexpr uint8_t kCanFdEsi = 0x02;

// A frame as SocketCAN carries it: what cansend writes and what candump prints.
struct SocketCanFrame {
    uint32_t canId = 0;  // identifier and the EFF, RTR and ERR flag bits
    bool fd = false;     // a CAN FD frame (struct canfd_frame)
    uint8_t fdFlags = 0; // canfd_frame.flags as written: bit 0 BRS, bit 1 ESI; other bits pass through
    uint8_t length = 0;
    uint8_t len8Dlc = 0; // can_frame.len8_dlc: a classic 8-byte frame's DLC code 9 to 15, else 0
    uint8_t data[64] = {};
    bool tx = false; // sent by this host (candump -x shows TX)
};

// What cansend does with a text besides the plain reading: the parts it passes over in silence.
struct CansendReading {
    SocketCanFrame frame;
    std::string ignoredAfterRemote; // characters after R that cansend skipped ("9" in "123#R9")
    std::string droppedData;        // text after the last byte the frame holds (more than 8 or 64 bytes)
    unsigned givenBytes = 0;        // data bytes written in the text (before padding)
    bool remoteLetter = false;      // a remote frame written with R (not only by bit 30 of the identifier)
};

// Reads text exactly as cansend does. False (with the reason) where cansend says
// "Wrong CAN-frame format!".
bool readCansend(const std::string& text, CansendReading& reading, std::string& error);

// Parses one frame in the notation above into the adapter's frame. On failure returns false and
// sets error to a sentence that names what is wrong (for the user, without the input repeated);
// for text that cansend would take, the sentence also says what cansend would have sent.
// note (when given) receives a remark on a change cansend makes too and that the tool makes the
// same way (a CAN FD frame padded to the next valid length), else is cleared.
bool parseFrame(const std::string& text, ZORVIK_Frame& frame, std::string& error, std::string* note = nullptr);

// True when text is an error frame in that notation (8 digits with bit 29, 20000000, set).
bool isErrorFrameText(const std::string& text);

// The frame in the same notation (upper-case hex, no dots), the inverse of parseFrame for every
// frame parseFrame accepts. The receive-only error flag has no notation and is left out.
std::string formatFrame(const ZORVIK_Frame& frame);
// The same for a SocketCAN frame (error frames as their 8-digit identifier with bit 29).
std::string formatFrame(const SocketCanFrame& frame);
// Pieces of that notation: the identifier (3 hex digits standard, 8 extended) and the flags
// nibble of a CAN FD frame (1 BRS, 2 ESI).
std::string formatId(const ZORVIK_Frame& frame);
unsigned fdFlagsNibble(const ZORVIK_Frame& frame);

// The adapter's frame as SocketCAN would carry it.
SocketCanFrame toSocketCan(const ZORVIK_Frame& frame);

// The data length of each DLC code in a CAN FD frame (codes 9 to 15 mean 12 to 64 bytes; in a
// classic frame they mean 8).
constexpr uint8_t kFdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// True for the data lengths a CAN FD frame can carry: 0 to 8, 12, 16, 20, 24, 32, 48, 64.
bool isFdLength(unsigned length);
// The length of a DLC code (0 to 15) in a CAN FD frame or a classic one.
unsigned dlcLength(unsigned dlc, bool fd);
// The DLC code of a length isFdLength accepts (16 for any other).
unsigned lengthDlc(unsigned length);
// The smallest CAN FD length that holds length bytes (length at most 64).
unsigned fdLengthFor(unsigned length);

// Why a session would refuse a frame to send. The library checks the same rules; checking first
// lets a route say which frame and why.
enum class Rejection {
    None,                 // the session sends it
    ErrorStateIndicator,  // ESI set: the controller sets it itself
    ErrorFlag,            // ZORVIK_FLAG_ERROR: a receive-only mark
    RemoteFd,             // a remote frame in CAN FD format
    FdInClassicSession,   // a CAN FD frame while the session is classic
    ClassicTooLong,       // a classic (or remote) frame of more than 8 bytes
    ClassicInFdSession,   // a classic data frame in a CAN FD session, which sends every data frame as FD
    FdLength,             // a CAN FD length that is no DLC step (0-8, 12, 16, 20, 24, 32, 48, 64)
};
Rejection rejectionOf(const ZORVIK_Frame& frame, bool fdSession);
// "error-state-indicator", "fd-length", ...: the kind's name in the shared tables.
const char* rejectionName(Rejection rejection);

// Why the open session would refuse this frame (the tool's sentence for rejectionOf), or an
// empty string when it would take it.
std::string frameRejection(const ZORVIK_Frame& frame, bool fdSession);

} // namespace hostcan
