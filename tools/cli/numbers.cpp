#include "numbers.h"

namespace zcli {

namespace {
bool accumulate(const std::string& text, size_t pos, unsigned base, uint64_t& value, uint64_t max)
{
    if (pos >= text.size())
        return false;
    uint64_t v = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Tests before multiplying, so v * base + digit can neither wrap nor pass max. With max
        // 255 and v 25, digit 5 gives the limit 25 and passes, digit 6 gives 24 and fails.
        if (digit > max || v > (max - digit) / base)
            return false;
        v = v * base + digit;
    }
    value = v;
    return true;
}

bool hasHexPrefix(const std::string& text)
{
    // A bare "0x" does not count as a prefix; it then fails on the x.
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}
} // namespace

bool parseUnsigned(const std::string& text, uint64_t& value, uint64_t max)
{
    if (hasHexPrefix(text))
        return accumulate(text, 2, 16, value, max);
    return accumulate(text, 0, 10, value, max);
}

bool parseHex(const std::string& text, uint64_t& value, uint64_t max)
{
    return accumulate(text, hasHexPrefix(text) ? 2 : 0, 16, value, max);
}

bool parseBitrate(const std::string& text, uint32_t& value)
{
    if (text.empty())
        return false;
    uint64_t factor = 1;
    std::string digits = text;
    char last = text.back();
    if (last == 'k' || last == 'K') {
        factor = 1000;
        digits.pop_back();
    } else if (last == 'M' || last == 'm') {
        factor = 1000000;
        digits.pop_back();
    }
    uint64_t v = 0;
    if (!accumulate(digits, 0, 10, v, 0x7FFFFFFFu / factor) || v == 0)
        return false;
    value = static_cast<uint32_t>(v * factor);
    return true;
}

bool parsePercent(const std::string& text, double min, double max, double& value)
{
    const size_t dot = text.find('.');
    uint64_t whole = 0;
    uint64_t tenth = 0;
    if (!accumulate(text.substr(0, dot), 0, 10, whole, 100))
        return false;
    if (dot != std::string::npos && (text.size() != dot + 2 || !accumulate(text.substr(dot + 1), 0, 10, tenth, 9)))
        return false;
    const double v = static_cast<double>(whole) + static_cast<double>(tenth) / 10.0;
    if (v < min || v > max)
        return false;
    value = v;
    return true;
}

} // namespace zcli
