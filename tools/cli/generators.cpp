#include "generators.h"

#include <hostcan/frame_text.h>
#include <hostcan/numbers.h>
#include "hostcan_names.h"

#include <cstring>

namespace zcli {

// The lists live as long as the program, so the returned reference stays valid. Their ascending
// order is what makes counting lengths go upwards.
const std::vector<uint32_t>& validLengths(bool fd)
{
    static const std::vector<uint32_t> classic = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    static const std::vector<uint32_t> canFd = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    return fd ? canFd : classic;
}

namespace {

// "r" and "i" ask for random and incrementing values in any generated field.
bool parseGenKeyword(const std::string& text, GenMode& mode)
{
    if (text == "r")
        mode = GenMode::Random;
    else if (text == "i")
        mode = GenMode::Increment;
    else
        return false;
    return true;
}

} // namespace

bool parseGenId(const std::string& text, GeneratorConfig& config, std::string& error)
{
    if (parseGenKeyword(text, config.idMode))
        return true;
    uint64_t v = 0;
    if (!parseHex(text, v, 0x1FFFFFFF)) {
        error = "-I takes a hex identifier (at most 1FFFFFFF), r or i";
        return false;
    }
    config.idMode = GenMode::Fixed;
    config.id = static_cast<uint32_t>(v);
    return true;
}

bool parseGenLength(const std::string& text, GeneratorConfig& config, std::string& error)
{
    if (parseGenKeyword(text, config.lengthMode))
        return true;
    uint64_t v = 0;
    if (!parseUnsigned(text, v, 64)) {
        error = "-L takes a length 0 to 64, r or i";
        return false;
    }
    config.lengthMode = GenMode::Fixed;
    config.length = static_cast<uint32_t>(v);
    // Set only for a number; r and i return earlier and leave it as it was.
    config.lengthGiven = true;
    return true;
}

bool parseGenData(const std::string& text, GeneratorConfig& config, std::string& error)
{
    if (parseGenKeyword(text, config.dataMode))
        return true;
    // Two digits make a byte, so 128 characters are the 64 bytes a CAN FD frame can hold.
    if (text.empty() || text.size() % 2 != 0 || text.size() > 128) {
        error = "-D takes 1 to 64 data bytes in hex (two digits each), r or i";
        return false;
    }
    config.data.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t v = 0;
        if (!parseHex(text.substr(i, 2), v, 0xFF)) {
            error = "-D takes 1 to 64 data bytes in hex (two digits each), r or i";
            return false;
        }
        config.data.push_back(static_cast<uint8_t>(v));
    }
    config.dataMode = GenMode::Fixed;
    return true;
}

bool checkGeneratorConfig(GeneratorConfig& config, std::string& error)
{
    // Bit-rate switching exists only in CAN FD. Setting fd first lets the checks below see it, so
    // -R with -b is refused as well.
    if (config.brs)
        config.fd = true;
    if (config.remote && config.fd) {
        error = "remote frames cannot be CAN FD frames (-R with -f or -b)";
        return false;
    }
    if (config.idMode == GenMode::Fixed && !config.extended && config.id > 0x7FF) {
        error = "identifier above 7FF: add -e for extended identifiers";
        return false;
    }
    if (config.mix && (config.remote || config.fd || config.extended)) {
        error = "-m mixes the frame kinds itself: leave out -e, -f, -b and -R";
        return false;
    }
    if (config.lengthMode == GenMode::Fixed) {
        const bool fdLength = config.fd && !config.remote;
        if (!fdLength && config.length > 8) {
            error = "classic and remote frames carry at most 8 data bytes (-f for CAN FD)";
            return false;
        }
        if (config.mix && config.length > 8) {
            error = "-m sends classic and remote frames too: -L takes at most 8";
            return false;
        }
        if (fdLength)
            config.length = fdLengthFor(config.length);
    }
    return true;
}

FrameGenerator::FrameGenerator(const GeneratorConfig& config, uint32_t seed) : config_(config), random_(seed) {}

uint32_t FrameGenerator::nextLength(bool fd)
{
    const auto& lengths = validLengths(fd);
    switch (config_.lengthMode) {
    case GenMode::Fixed:
        return config_.length;
    case GenMode::Random:
        return lengths[std::uniform_int_distribution<size_t>(0, lengths.size() - 1)(random_)];
    case GenMode::Increment:
    default: {
        // One index serves both lists, which may alternate when kinds are mixed. Index 10 means 16
        // bytes in the CAN FD list, but wraps to 1 in the classic list of nine, and counting
        // continues from there.
        uint32_t v = lengths[lengthIndex_ % lengths.size()];
        lengthIndex_ = static_cast<uint32_t>((lengthIndex_ + 1) % lengths.size());
        return v;
    }
    }
}

ZORVIK_Frame FrameGenerator::next()
{
    ZORVIK_Frame f;
    std::memset(&f, 0, sizeof f);
    bool extended = config_.extended;
    bool remote = config_.remote;
    bool fd = config_.fd && !remote;
    bool brs = config_.brs;
    if (config_.mix) {
        // One random number decides the whole kind through separate bits. With 5, bits 0 and 2
        // give an extended frame that is not remote, and also bit-rate switching if mixFd is set.
        // With 29, bits 3 and 4 make it an extended remote frame.
        const uint32_t pick = random_();
        extended = (pick & 1) != 0;
        remote = (pick & 24) == 24; // one frame in four
        fd = config_.mixFd && !remote;
        brs = fd && (pick & 4) != 0;
    }
    const uint32_t maxId = extended ? 0x1FFFFFFFu : 0x7FFu;
    switch (config_.idMode) {
    case GenMode::Fixed:
        f.id = config_.id & maxId;
        break;
    case GenMode::Random:
        f.id = std::uniform_int_distribution<uint32_t>(0, maxId)(random_);
        break;
    case GenMode::Increment:
        f.id = idCounter_ & maxId;
        // The limit follows the configured kind and not the one picked for this frame. Mixed
        // frames are configured without extended, so their counter returns to 0 after 7FF even
        // when some are sent as extended.
        idCounter_ = idCounter_ >= (config_.extended ? 0x1FFFFFFFu : 0x7FFu) ? 0 : idCounter_ + 1;
        break;
    }
    if (extended)
        f.flags |= ZORVIK_FLAG_EXTENDED;
    if (remote)
        f.flags |= ZORVIK_FLAG_REMOTE;
    else if (fd)
        f.flags |= ZORVIK_FLAG_FD | (brs ? ZORVIK_FLAG_BRS : 0);
    uint32_t length = nextLength(fd);
    // A fixed length is returned by nextLength regardless of the frame kind, so it is limited here
    // for classic frames.
    if (!fd && length > 8)
        length = 8;
    // Counting data needs a byte to count in.
    if (config_.dataMode == GenMode::Increment && length == 0)
        length = 1;
    f.length = static_cast<uint8_t>(length);
    // Returns before the data step, so remote frames do not advance the data counter.
    if (remote)
        return f;
    switch (config_.dataMode) {
    case GenMode::Fixed:
        // Stops at the shorter of the two. DEADBEEF with length 6 gives DE AD BE EF 00 00, and
        // with length 2 only DE AD.
        for (uint32_t i = 0; i < f.length && i < config_.data.size(); ++i)
            f.data[i] = config_.data[i];
        break;
    case GenMode::Random:
        for (uint32_t i = 0; i < f.length; ++i)
            f.data[i] = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(random_));
        break;
    case GenMode::Increment:
        // A little-endian frame counter, so consecutive frames differ even when long.
        for (uint32_t i = 0; i < f.length && i < 8; ++i)
            f.data[i] = static_cast<uint8_t>(dataCounter_ >> (8 * i));
        ++dataCounter_;
        break;
    }
    return f;
}

std::string formatVerboseFrame(const ZORVIK_Frame& frame)
{
    const std::string plain = formatFrame(frame);
    // The R and length digit are not data and must not be split into pairs.
    if (frame.flags & ZORVIK_FLAG_REMOTE)
        return plain;
    const bool fd = (frame.flags & ZORVIK_FLAG_FD) != 0;
    // Skips "#" in a classic frame, or "##" and the flags digit in a CAN FD frame.
    const size_t dataAt = plain.find('#') + (fd ? 3 : 1);
    std::string out = plain.substr(0, dataAt);
    for (size_t i = dataAt; i + 1 < plain.size(); i += 2) {
        // "123#1122" becomes "123#11.22". In CAN FD the first byte gets a dot too, which sets it
        // apart from the flags digit: "123##1AABB" becomes "123##1.AA.BB".
        if (i > dataAt || fd)
            out += '.';
        out += plain.substr(i, 2);
    }
    return out;
}

} // namespace zcli
