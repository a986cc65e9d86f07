// Opening the CAN_RAW socket of a SocketCAN interface for the bridge.
#pragma once

#include <string>

namespace zbridge {

// A raw CAN socket bound to the interface, which must exist, be up and, for a CAN FD session,
// take CAN FD frames (MTU 72); CAN_RAW_FD_FRAMES is switched on then, and the socket's own
// frames are never read back (CAN_RAW_RECV_OWN_MSGS off). Returns the descriptor, or -1 with the
// reason and what to do in `error`.
int openCanSocket(const std::string& interfaceName, bool fdSession, std::string& error);

} // namespace zbridge
