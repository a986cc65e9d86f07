/*
 * Turns cansend-style text into frames and back, and decides which frames a session can send.
 * Reading takes two steps: readCansend accepts what cansend would accept and records what cansend
 * would pass over, then parseFrame turns those records into errors, so nothing typed is lost
 * silently. Writing goes the other way, from the library's frame through toSocketCan, which clamps
 * and masks, to formatFrame. rejectionOf looks at a finished frame and the session type and knows
 * nothing about text. The functions keep no state between calls; the length helpers all rest on
 * the table kFdLengths, indexed by DLC code.
 */
#include <hostcan/frame_text.h>

#include <cstdio>
#include <cstring>

namespace hostcan {

namespace {

// Gives -1 for anything that is not a hex digit, so callers must test the sign before using the
// value in arithmetic.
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

// The digits argument is a minimum width, not a limit: 0x12 with 3 digits gives "012", while
// 0x12345 with 3 digits keeps all five. A 32-bit value needs at most 8 digits, so the buffer holds
// any value at the widths used here.
std::string hex(uint32_t value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

// A dot gets its own message because it is legal in other places; the location text is left out
// then. In the data part a dot arrives here when it follows another dot, since readCansend has
// already skipped the first.
std::string notHex(char c, const char* where)
{
    if (c == '.')
        return std::string("a dot may only stand before a whole data byte (a single dot, not inside a byte)");
    return std::string("'") + c + "'" + where + " is not a hex digit";
}

// A classic frame of 8 bytes may name its DLC code 9 to F after an underscore ("_B"), which
// SocketCAN carries as len8_dlc; cansend passes over any other text there. Returns the position
// after the code when it was read.
size_t readRawDlc(const std::string& text, size_t pos, SocketCanFrame& f)
{
    if (pos + 1 < text.size() && text[pos] == '_') {
        const int dlc = hexValue(text[pos + 1]);
        // A non-digit (-1) and the codes 0 to 8 both fail this test. The position then stays on
        // the underscore, so the caller reports the whole rest, underscore included, as passed
        // over. "_B" stores 11 and moves on by two.
        if (dlc > 8) {
            f.len8Dlc = static_cast<uint8_t>(dlc);
            return pos + 2;
        }
    }
    return pos;
}

} // namespace

// lengthDlc answers 16 for a length that has no code, one above the highest real DLC.
bool isFdLength(unsigned length)
{
    return lengthDlc(length) < 16;
}

// In a classic frame the codes 9 to 15 all mean 8 bytes; in CAN FD they index the longer lengths,
// so 13 gives 8 or 32. A code above 15 gives 0, which also keeps the table index in range.
unsigned dlcLength(unsigned dlc, bool fd)
{
    if (dlc > 15)
        return 0;
    return fd ? kFdLengths[dlc] : (dlc > 8 ? 8 : dlc);
}

// Searches the table backwards from length to code. 12 gives 9, while 13 is no CAN FD length and
// gives 16.
unsigned lengthDlc(unsigned length)
{
    for (unsigned dlc = 0; dlc < 16; ++dlc)
        if (kFdLengths[dlc] == length)
            return dlc;
    return 16;
}

// Returns the first table entry that is not below the length, which relies on the table rising: 13
// becomes 16. Lengths above 64 come back as 64, so a caller has to limit its byte count itself, as
// readCansend does with its capacity.
unsigned fdLengthFor(unsigned length)
{
    for (unsigned dlc = 0; dlc < 16; ++dlc)
        if (length <= kFdLengths[dlc])
            return kFdLengths[dlc];
    return 64;
}

// Success means only that cansend could read the text, not that the frame can be sent; error
// frames and surplus text still return true. On failure the reading may be partly filled and must
// not be used.
bool readCansend(const std::string& text, CansendReading& reading, std::string& error)
{
    // Starts from a fresh reading, because the identifier is built up digit by digit on top of the
    // old value and the flags are only ever added.
    reading = CansendReading{};
    SocketCanFrame& f = reading.frame;
    const size_t hash = text.find('#');
    if (hash == std::string::npos) {
        error = "missing '#' between identifier and data (e.g. 123#DEADBEEF)";
        return false;
    }
    // The position of the first '#' is also the number of characters before it, so this one test
    // fixes the identifier's length.
    if (hash != 3 && hash != 8) {
        error = "the identifier needs 3 hex digits (standard) or 8 hex digits (extended)";
        return false;
    }
    for (size_t i = 0; i < hash; ++i) {
        const int v = hexValue(text[i]);
        if (v < 0) {
            error = notHex(text[i], " in the identifier");
            return false;
        }
        // Eight digits fill the 32 bits exactly, so the multiplication cannot overflow. "123"
        // grows as 1, 12, 123 in hex.
        f.canId = f.canId * 16 + static_cast<uint32_t>(v);
    }
    // Eight digits make an extended identifier, unless bit 29 makes it an error frame; the two
    // top bits may be written out too (EFF, RTR).
    if (hash == 8 && !(f.canId & kCanErrFlag))
        f.canId |= kCanEffFlag;

    size_t pos = hash + 1;
    if (pos < text.size() && (text[pos] == 'R' || text[pos] == 'r')) {
        f.canId |= kCanRtrFlag;
        reading.remoteLetter = true;
        ++pos;
        // One optional length digit; cansend reads it and passes over anything after it.
        if (pos < text.size()) {
            // A 9 or a letter is no length: it stays unread and ends up in ignoredAfterRemote.
            // Only after an 8 can a raw DLC follow, so "123#R8_C" gives length 8 and code 12.
            const int v = hexValue(text[pos]);
            if (v >= 0 && v <= 8) {
                f.length = static_cast<uint8_t>(v);
                ++pos;
                if (v == 8)
                    pos = readRawDlc(text, pos, f);
            }
            // At the end of the text the position equals its size, for which substr gives an empty
            // string instead of throwing.
            reading.ignoredAfterRemote = text.substr(pos);
        }
        return true;
    }
    unsigned capacity = 8;
    if (pos < text.size() && text[pos] == '#') {
        f.fd = true;
        capacity = 64;
        // The flags digit is required even without data, so the end of the text is tested before
        // the digit is read.
        if (pos + 1 >= text.size()) {
            error = "a CAN FD frame needs a flags digit after ## (0 to F)";
            return false;
        }
        const int flags = hexValue(text[pos + 1]);
        if (flags < 0) {
            error = "the CAN FD flags digit is one hex digit 0 to F (1 bit-rate switch, 2 error state)";
            return false;
        }
        f.fdFlags = static_cast<uint8_t>(flags);
        pos += 2;
    }
    unsigned count = 0;
    // The capacity ends the loop before the next character is looked at. Text after the last byte
    // that fits is therefore never checked for hex digits: "123#1122334455667788ZZ" reads 8 bytes
    // and leaves "ZZ" for droppedData.
    while (count < capacity) {
        if (pos < text.size() && text[pos] == '.')
            ++pos; // one optional dot before each byte
        // Tested after the dot has been skipped, so a trailing dot as in "123#11." ends the data
        // without an error.
        if (pos >= text.size())
            break;
        const int high = hexValue(text[pos]);
        if (high < 0) {
            error = notHex(text[pos], "");
            return false;
        }
        // Catches both a single digit at the end ("123#1") and a dot inside a byte ("123#1.2").
        if (pos + 1 >= text.size() || text[pos + 1] == '.') {
            error = "data bytes need two hex digits each (odd number of digits)";
            return false;
        }
        const int low = hexValue(text[pos + 1]);
        if (low < 0) {
            error = notHex(text[pos + 1], "");
            return false;
        }
        f.data[count++] = static_cast<uint8_t>(high * 16 + low);
        pos += 2;
    }
    if (!f.fd && count == 8)
        pos = readRawDlc(text, pos, f);
    // cansend stops at the frame's capacity and passes over the rest; a lone dot loses nothing.
    if (pos < text.size() && text.substr(pos) != ".")
        reading.droppedData = text.substr(pos);
    // The count before rounding is kept, because parseFrame compares it with the length to tell
    // whether padding was added.
    reading.givenBytes = count;
    // A CAN FD length between the valid ones is rounded up, the new bytes zero.
    f.length = static_cast<uint8_t>(f.fd ? fdLengthFor(count) : count);
    return true;
}

// Text that cannot be read counts as no error frame, and the reason is discarded. "20000001#"
// gives true.
bool isErrorFrameText(const std::string& text)
{
    CansendReading reading;
    std::string error;
    return readCansend(text, reading, error) && (reading.frame.canId & kCanErrFlag) != 0;
}

// The frame is filled in only after every check has passed, so a failure leaves it all zero and
// the note empty. The error text is written only on failure and otherwise keeps its old content.
bool parseFrame(const std::string& text, ZORVIK_Frame& frame, std::string& error, std::string* note)
{
    std::memset(&frame, 0, sizeof frame);
    if (note)
        note->clear();
    CansendReading reading;
    if (!readCansend(text, reading, error))
        return false;
    const SocketCanFrame& f = reading.frame;
    const bool extended = (f.canId & kCanEffFlag) != 0;
    const bool remote = (f.canId & kCanRtrFlag) != 0;
    // This comes before the identifier checks: such a text has no extended flag, so it would
    // otherwise be refused as a standard identifier that is too large.
    if (f.canId & kCanErrFlag) {
        error = "8 digits with bit 29 (20000000) set are an error frame in cansend's notation (an extended "
                "identifier is at most 1FFFFFFF); cansend would send an error frame, which only a virtual CAN "
                "interface takes, and the adapter cannot send one";
        return false;
    }
    // For a standard identifier only the remote flag is removed, so that a value above 7FF is
    // still visible to the next test. "800" stays 800 here and is refused; masking it to 11 bits
    // would turn it into 000 unnoticed.
    const uint32_t id = f.canId & (extended ? kCanEffMask : ~kCanRtrFlag);
    if (!extended && id > kCanSffMask) {
        error = "a standard identifier is at most 7FF; write extended identifiers with 8 digits (e.g. 0000" +
                hex(id, 4) + "); cansend would send " + hex(id, 3) +
                " as a standard identifier, of which a controller puts only the low 11 bits (" + hex(id & kCanSffMask, 3) +
                ") on the bus";
        return false;
    }
    // The remote flag can come from the letter R or from bit 30 of an eight-digit identifier, as
    // in "40000123#". In the second case readCansend goes on to read flags and data, so the
    // combinations have to be refused below.
    const bool remoteByFlag = remote && !reading.remoteLetter;
    if (remote && f.fd) {
        error = "bit 30 (40000000) of the identifier marks a remote frame, and a CAN FD frame cannot be one; "
                "cansend would pass the flag on, which a controller refuses or drops";
        return false;
    }
    if (remote && !reading.ignoredAfterRemote.empty()) {
        error = "a remote frame takes at most one length digit 0 to 8 after R; cansend would ignore '" +
                reading.ignoredAfterRemote + "' and send a remote frame of length " + std::to_string(f.length);
        return false;
    }
    if (remoteByFlag && reading.givenBytes > 0) {
        error = "bit 30 (40000000) of the identifier marks a remote frame, which carries no data; cansend would "
                "send a remote frame of length " + std::to_string(f.length) + " without these bytes";
        return false;
    }
    if (f.len8Dlc != 0 && reading.ignoredAfterRemote.empty() && reading.droppedData.empty()) {
        // The explicit std::string makes each + a concatenation; adding a character to a plain
        // literal would move the pointer instead.
        error = std::string("DLC code ") + "0123456789ABCDEF"[f.len8Dlc] + " for 8 bytes cannot be sent: the "
                "library's frame carries the data length, not the DLC code, so the adapter would send DLC 8; "
                "cansend would send DLC " + "0123456789ABCDEF"[f.len8Dlc] + " where the controller takes raw DLCs; "
                "write the frame without _" + "0123456789ABCDEF"[f.len8Dlc] + " to send it with DLC 8";
        return false;
    }
    if (!reading.droppedData.empty()) {
        error = f.fd ? "a CAN FD frame carries at most 64 data bytes; cansend would send the first 64 and drop '" +
                           reading.droppedData + "'"
                     : "a classic CAN frame carries at most 8 data bytes (use ## for CAN FD); cansend would send the "
                       "first 8 and drop '" + reading.droppedData + "'";
        return false;
    }
    // The CAN FD test matters, since a remote frame such as "123#R5" has length 5 with no bytes
    // given and needs no note. Nine CAN FD bytes are reported as going out as 12.
    if (note && f.fd && f.length != reading.givenBytes)
        *note = std::to_string(reading.givenBytes) + " data bytes go out as " + std::to_string(f.length) +
                ", padded with 00 to the next CAN FD length, as cansend sends them";

    frame.id = id;
    if (extended)
        frame.flags |= ZORVIK_FLAG_EXTENDED;
    if (remote)
        frame.flags |= ZORVIK_FLAG_REMOTE;
    if (f.fd) {
        frame.flags |= ZORVIK_FLAG_FD;
        if (f.fdFlags & kCanFdBrs)
            frame.flags |= ZORVIK_FLAG_BRS;
        if (f.fdFlags & kCanFdEsi)
            frame.flags |= ZORVIK_FLAG_ESI;
    }
    frame.length = f.length;
    // A remote frame keeps the requested length but no data, so its data stays as zeroed above.
    if (!remote)
        std::memcpy(frame.data, f.data, f.length);
    return true;
}

// The number of digits shows the kind of identifier, which is how readCansend tells them apart:
// 0x12 is written "012" as standard and "00000012" as extended.
std::string formatId(const ZORVIK_Frame& frame)
{
    return (frame.flags & ZORVIK_FLAG_EXTENDED) ? hex(frame.id & kCanEffMask, 8) : hex(frame.id & kCanSffMask, 3);
}

unsigned fdFlagsNibble(const ZORVIK_Frame& frame)
{
    return ((frame.flags & ZORVIK_FLAG_BRS) ? 1u : 0u) | ((frame.flags & ZORVIK_FLAG_ESI) ? 2u : 0u);
}

// Never fails, but forces the frame into a valid shape: identifier bits outside the mask are cut
// off, a remote frame loses its CAN FD flag, and a length above the capacity is cut to it, which
// also bounds the copy. A classic frame with length 12 comes out with 8.
SocketCanFrame toSocketCan(const ZORVIK_Frame& frame)
{
    SocketCanFrame f;
    const bool extended = (frame.flags & ZORVIK_FLAG_EXTENDED) != 0;
    f.canId = extended ? ((frame.id & kCanEffMask) | kCanEffFlag) : (frame.id & kCanSffMask);
    const bool remote = (frame.flags & ZORVIK_FLAG_REMOTE) != 0;
    f.fd = (frame.flags & ZORVIK_FLAG_FD) != 0 && !remote;
    if (remote)
        f.canId |= kCanRtrFlag;
    if (f.fd)
        f.fdFlags = static_cast<uint8_t>(fdFlagsNibble(frame));
    const unsigned capacity = f.fd ? 64 : 8;
    f.length = static_cast<uint8_t>(frame.length > capacity ? capacity : frame.length);
    if (!remote)
        std::memcpy(f.data, frame.data, f.length);
    return f;
}

std::string formatFrame(const SocketCanFrame& frame)
{
    char buf[4];
    std::string out;
    // An error frame keeps bit 29 in its eight digits, so readCansend recognises the text as an
    // error frame again.
    if (frame.canId & kCanErrFlag)
        out = hex(frame.canId & (kCanEffMask | kCanErrFlag), 8);
    else if (frame.canId & kCanEffFlag)
        out = hex(frame.canId & kCanEffMask, 8);
    else
        out = hex(frame.canId & kCanSffMask, 3);
    // Length 0 is written as a bare "#R", which reads back as length 0.
    if ((frame.canId & kCanRtrFlag) && !(frame.canId & kCanErrFlag) && !frame.fd) {
        out += "#R";
        if (frame.length > 0)
            out += std::to_string(frame.length);
        return out;
    }
    out += frame.fd ? "##" : "#";
    if (frame.fd)
        out += "0123456789ABCDEF"[frame.fdFlags & 0x0F];
    // The length field can hold more than the 64 bytes the loop may read.
    const unsigned length = frame.length > 64 ? 64 : frame.length;
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", frame.data[i]);
        out += buf;
    }
    return out;
}

std::string formatFrame(const ZORVIK_Frame& frame)
{
    return formatFrame(toSocketCan(frame));
}

// The order of the tests decides which reason is given when several apply; the error state
// indicator and the error flag count in either kind of session.
Rejection rejectionOf(const ZORVIK_Frame& frame, bool fdSession)
{
    if (frame.flags & ZORVIK_FLAG_ESI)
        return Rejection::ErrorStateIndicator;
    if (frame.flags & ZORVIK_FLAG_ERROR)
        return Rejection::ErrorFlag;
    const bool remote = (frame.flags & ZORVIK_FLAG_REMOTE) != 0;
    const bool fd = (frame.flags & ZORVIK_FLAG_FD) != 0;
    // CAN FD has no remote frames, so a remote frame follows the classic rules even in a CAN FD
    // session. Within this branch a CAN FD session therefore implies a remote frame.
    if (!fdSession || remote) {
        if (fd)
            return fdSession ? Rejection::RemoteFd : Rejection::FdInClassicSession;
        if (frame.length > 8)
            return Rejection::ClassicTooLong;
        return Rejection::None;
    }
    if (!fd)
        return Rejection::ClassicInFdSession;
    // Lengths are not rounded up here: a frame with 9 bytes is refused, while parseFrame would
    // already have made it 12.
    if (!isFdLength(frame.length))
        return Rejection::FdLength;
    return Rejection::None;
}

const char* rejectionName(Rejection rejection)
{
    // Without a default label a compiler can warn when a new enumerator has no name.
    switch (rejection) {
    case Rejection::None: return "none";
    case Rejection::ErrorStateIndicator: return "error-state-indicator";
    case Rejection::ErrorFlag: return "error-flag";
    case Rejection::RemoteFd: return "remote-fd";
    case Rejection::FdInClassicSession: return "fd-in-classic-session";
    case Rejection::ClassicTooLong: return "classic-too-long";
    case Rejection::ClassicInFdSession: return "classic-in-fd-session";
    case Rejection::FdLength: return "fd-length";
    }
    return "?";
}

// An empty string means the frame can be sent.
std::string frameRejection(const ZORVIK_Frame& frame, bool fdSession)
{
    switch (rejectionOf(frame, fdSession)) {
    case Rejection::None: return "";
    case Rejection::ErrorStateIndicator:
        return "the error state indicator (2 in the ## digit) cannot be sent: a controller sets it itself while it "
               "is error passive (cansend would hand the frame over with it set)";
    case Rejection::ErrorFlag: return "error frames cannot be sent";
    case Rejection::RemoteFd: return "a remote frame cannot be a CAN FD frame";
    case Rejection::FdInClassicSession: return "CAN FD frames need a CAN FD session: add --fd";
    case Rejection::ClassicTooLong: return "a classic frame carries at most 8 data bytes";
    case Rejection::ClassicInFdSession:
        return "a CAN FD session sends data frames in CAN FD format only: write them as ID##FDATA";
    // The lengths listed here repeat the table behind isFdLength and have to change together with
    // it.
    case Rejection::FdLength: return "a CAN FD frame carries 0-8, 12, 16, 20, 24, 32, 48 or 64 data bytes";
    }
    return "";
}

} // namespace hostcan
