#include "echo_text.h"

#include <cstdint>
#include <cstdio>

namespace zcli {

namespace {

void appendHex(std::string& out, unsigned char byte)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", byte);
    out += buf;
}

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when it is not one.
size_t utf8Length(const std::string& text, size_t i, uint32_t& codePoint)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (c & 0x3Fu);
    }
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// Appends the character at text[i] as it may be shown; returns the bytes it took.
size_t appendShown(std::string& out, const std::string& text, size_t i, bool keepLineEnds)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
        return 1;
    }
    if (c < 0x80) {
        if (c == '\n' && keepLineEnds)
            out += '\n';
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            appendHex(out, c);
        return 1;
    }
    uint32_t codePoint = 0;
    const size_t length = utf8Length(text, i, codePoint);
    if (length == 0) {
        appendHex(out, c);
        return 1;
    }
    // A terminal taking UTF-8 acts on the C1 controls too (U+009B starts a sequence like ESC [).
    if (codePoint >= 0x80 && codePoint <= 0x9F) {
        for (size_t k = 0; k < length; ++k)
            appendHex(out, static_cast<unsigned char>(text[i + k]));
    } else {
        out.append(text, i, length);
    }
    return length;
}

} // namespace

std::string echoed(const std::string& text, size_t limit)
{
    std::string out;
    size_t i = 0;
    for (size_t shown = 0; i < text.size() && shown < limit; ++shown)
        i += appendShown(out, text, i, false);
    if (i < text.size())
        out += "\xE2\x80\xA6(" + std::to_string(text.size() - i) + " more bytes)";
    return out;
}

std::string echoedPath(const std::string& path)
{
    return echoed(path, kPathEchoLimit);
}

std::string withoutControls(const std::string& message)
{
    std::string out;
    out.reserve(message.size());
    for (size_t i = 0; i < message.size();)
        i += appendShown(out, message, i, true);
    return out;
}

} // namespace zcli
