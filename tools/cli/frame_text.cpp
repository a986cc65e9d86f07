#include "frame_text.h"

#include <cstdio>
#include <cstring>

namespace zcli {

namespace {

// Returns -1 for anything but a hex digit, so callers must test the sign before using the value.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex bytes with optional single dots between whole bytes ("11.22.33" or "112233").
bool parseDataBytes(const std::string& text, size_t pos, unsigned maxBytes, ZORVIK_Frame& frame,
                    std::string& error)
{
    unsigned count = 0;
    while (pos < text.size()) {
        if (text[pos] == '.') {
            if (count == 0 || pos + 1 >= text.size() || text[pos + 1] == '.') {
                error = "a dot may only separate two data bytes";
                return false;
            }
            ++pos;
            continue;
        }
        int high = hexValue(text[pos]);
        if (high < 0) {
            error = std::string("'") + text[pos] + "' is not a hex digit";
            return false;
        }
        if (pos + 1 >= text.size() || text[pos + 1] == '.') {
            error = "data bytes need two hex digits each (odd number of digits)";
            return false;
        }
        int low = hexValue(text[pos + 1]);
        if (low < 0) {
            error = std::string("'") + text[pos + 1] + "' is not a hex digit";
            return false;
        }
        if (count >= maxBytes) {
            error = maxBytes == 8 ? "a classic CAN frame carries at most 8 data bytes (use ## for CAN FD)"
                                  : "a CAN FD frame carries at most 64 data bytes";
            return false;
        }
        frame.data[count++] = static_cast<uint8_t>(high * 16 + low);
        pos += 2;
    }
    frame.length = static_cast<uint8_t>(count);
    return true;
}

} // namespace

bool isFdLength(unsigned length)
{
    return length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 || length == 32 ||
           length == 48 || length == 64;
}

bool parseFrame(const std::string& text, ZORVIK_Frame& frame, std::string& error)
{
    std::memset(&frame, 0, sizeof frame);
    const size_t hash = text.find('#');
    if (hash == std::string::npos) {
        error = "missing '#' between identifier and data (e.g. 123#DEADBEEF)";
        return false;
    }
    const std::string idText = text.substr(0, hash);
    if (idText.size() != 3 && idText.size() != 8) {
        error = "the identifier needs 3 hex digits (standard) or 8 hex digits (extended)";
        return false;
    }
    uint32_t id = 0;
    for (char c : idText) {
        int v = hexValue(c);
        if (v < 0) {
            error = std::string("'") + c + "' in the identifier is not a hex digit";
            return false;
        }
        id = id * 16 + static_cast<uint32_t>(v);
    }
    if (idText.size() == 3) {
        if (id > 0x7FF) {
            error = "a standard identifier is at most 7FF; write extended identifiers with 8 digits (e.g. 00000800)";
            return false;
        }
    } else {
        if (id > 0x1FFFFFFF) {
            error = "an extended identifier is at most 1FFFFFFF";
            return false;
        }
        frame.flags |= ZORVIK_FLAG_EXTENDED;
    }
    frame.id = id;

    size_t pos = hash + 1;
    if (pos < text.size() && text[pos] == '#') {
        ++pos;
        if (pos >= text.size()) {
            error = "a CAN FD frame needs a flags digit after ## (0 to 7)";
            return false;
        }
        int fdFlags = hexValue(text[pos]);
        if (fdFlags < 0 || fdFlags > 7) {
            error = "the CAN FD flags digit is 0 to 7 (1 bit-rate switch, 2 error state, 4 FD marker)";
            return false;
        }
        frame.flags |= ZORVIK_FLAG_FD;
        if (fdFlags & 1)
            frame.flags |= ZORVIK_FLAG_BRS;
        if (fdFlags & 2)
            frame.flags |= ZORVIK_FLAG_ESI;
        if (!parseDataBytes(text, pos + 1, 64, frame, error))
            return false;
        if (!isFdLength(frame.length)) {
            error = "a CAN FD frame carries 0-8, 12, 16, 20, 24, 32, 48 or 64 data bytes, not " +
                    std::to_string(frame.length);
            return false;
        }
        return true;
    }
    if (pos < text.size() && (text[pos] == 'R' || text[pos] == 'r')) {
        frame.flags |= ZORVIK_FLAG_REMOTE;
        ++pos;
        if (pos == text.size())
            return true;
        if (pos + 1 == text.size() && text[pos] >= '0' && text[pos] <= '8') {
            frame.length = static_cast<uint8_t>(text[pos] - '0');
            return true;
        }
        error = "a remote frame takes at most one length digit 0 to 8 after R";
        return false;
    }
    return parseDataBytes(text, pos, 8, frame, error);
}

std::string formatId(const ZORVIK_Frame& frame)
{
    char buf[16];
    if (frame.flags & ZORVIK_FLAG_EXTENDED)
        std::snprintf(buf, sizeof buf, "%08X", frame.id & 0x1FFFFFFFu);
    else
        std::snprintf(buf, sizeof buf, "%03X", frame.id & 0x7FFu);
    return buf;
}

unsigned fdFlagsNibble(const ZORVIK_Frame& frame)
{
    return ((frame.flags & ZORVIK_FLAG_BRS) ? 1u : 0u) | ((frame.flags & ZORVIK_FLAG_ESI) ? 2u : 0u);
}

std::string formatFrame(const ZORVIK_Frame& frame)
{
    char buf[16];
    std::string out = formatId(frame);
    if (frame.flags & ZORVIK_FLAG_REMOTE) {
        out += "#R";
        if (frame.length > 0)
            out += std::to_string(frame.length);
        return out;
    }
    unsigned length = frame.length;
    if (frame.flags & ZORVIK_FLAG_FD) {
        out += "##";
        out += "0123456789ABCDEF"[fdFlagsNibble(frame)];
        if (length > 64)
            length = 64;
    } else {
        out += "#";
        if (length > 8)
            length = 8;
    }
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", frame.data[i]);
        out += buf;
    }
    return out;
}

std::string frameRejection(const ZORVIK_Frame& frame, bool fdSession)
{
    if (frame.flags & ZORVIK_FLAG_ESI)
        return "the error state flag (2 in the ## digit) is set by receivers only and cannot be sent";
    if (frame.flags & ZORVIK_FLAG_ERROR)
        return "error frames cannot be sent";
    const bool remote = (frame.flags & ZORVIK_FLAG_REMOTE) != 0;
    const bool fd = (frame.flags & ZORVIK_FLAG_FD) != 0;
    if (!fdSession || remote) {
        if (fd)
            return fdSession ? "a remote frame cannot be a CAN FD frame"
                             : "CAN FD frames need a CAN FD session: add --fd";
        if (frame.length > 8)
            return "a classic frame carries at most 8 data bytes";
        return "";
    }
    if (!fd)
        return "a CAN FD session sends data frames in CAN FD format only: write them as ID##FDATA";
    if (!isFdLength(frame.length))
        return "a CAN FD frame carries 0-8, 12, 16, 20, 24, 32, 48 or 64 data bytes";
    return "";
}

} // namespace zcli
