// Frames as CAN engineers write them: the cansend / candump log notation.
//   123#DEADBEEF      standard data frame (3 hex digits of id)
//   1F334455#11.22    extended data frame (8 hex digits of id), dots between bytes allowed
//   123#R  123#R3     remote frame, optionally with its requested length
//   123##1AABB        CAN FD frame: one hex nibble of flags (1 BRS, 2 ESI, 4 FD marker), then data
#pragma once

#include <zorvik.h>

#include <string>

namespace zcli {

// Parses one frame in the notation above. On failure returns false and sets error to a sentence
// that names what is wrong (for the user, without the input repeated).
bool parseFrame(const std::string& text, ZORVIK_Frame& frame, std::string& error);

// The frame in the same notation (upper-case hex, no dots), the inverse of parseFrame for every
// frame parseFrame accepts. The receive-only error flag has no notation and is left out.
std::string formatFrame(const ZORVIK_Frame& frame);
// Pieces of that notation, shared with the candump screen lines: the identifier (3 hex digits
// standard, 8 extended) and the flags nibble of a CAN FD frame (1 BRS, 2 ESI).
std::string formatId(const ZORVIK_Frame& frame);
unsigned fdFlagsNibble(const ZORVIK_Frame& frame);

// True for the data lengths a CAN FD frame can carry: 0 to 8, 12, 16, 20, 24, 32, 48, 64.
bool isFdLength(unsigned length);

// Why the open session would refuse this frame, or an empty string when it would take it.
// The library checks the same rules; checking first lets the tool say which frame and why.
std::string frameRejection(const ZORVIK_Frame& frame, bool fdSession);

} // namespace zcli
