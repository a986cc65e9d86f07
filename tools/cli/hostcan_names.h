// The tool is written on the host side's CAN rules (hostcan): their names are the tool's own, so
// that zcli code names SocketCanFrame, parseFrame or calculateTiming as it always did.
#pragma once

#include <hostcan/can_filter.h>
#include <hostcan/codes.h>
#include <hostcan/error_frames.h>
#include <hostcan/frame_text.h>
#include <hostcan/numbers.h>
#include <hostcan/timing.h>

namespace zcli {
using namespace hostcan;
} // namespace zcli
