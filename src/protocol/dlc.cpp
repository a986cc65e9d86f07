// DLC code <-> data length, shared by the transmit packer and the receive decoder.
#include "protocol/protocol.h"

namespace protocol {

int dlcToLength(unsigned dlc, bool fd)
{
    if (dlc > 15)
        return -1;
    if (!fd)
        return dlc > 8 ? 8 : static_cast<int>(dlc);
    return kFdLengths[dlc];
}

int lengthToDlc(unsigned length, bool fd)
{
    if (length <= 8)
        return static_cast<int>(length);
    if (!fd)
        return -1;
    for (int code = 9; code < 16; ++code) {
        if (kFdLengths[code] == length)
            return code;
    }
    return -1;
}

} // namespace protocol
