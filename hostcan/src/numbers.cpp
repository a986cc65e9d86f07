/*
 * Converts whole strings to numbers and refuses anything left over, including signs, blanks and
 * exponents. Every function ends in accumulate, which does the digit and overflow checks; bit
 * rates and percentages add suffixes and scaling on top of parseDecimal. The result is written
 * only on success, so a caller's default survives a failure.
 */
#include <hostcan/numbers.h>

namespace hostcan {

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
        // The limit is tested before multiplying, so the value cannot wrap. With a maximum of 255,
        // 25 followed by 6 fails because (255 - 6) / 10 is 24, while 25 followed by 5 passes.
        if (digit > max || v > (max - digit) / base)
            return false;
        v = v * base + digit;
    }
    value = v;
    return true;
}

bool hasHexPrefix(const std::string& text)
{
    // A bare "0x" is no prefix; its x then fails as a digit.
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}
} // namespace

// A leading zero does not mean octal: "010" is 10.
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

bool parseDecimal(const std::string& text, double min, double max, unsigned maxDecimals, double& value)
{
    const size_t dot = text.find('.');
    uint64_t whole = 0;
    // An empty whole part fails, so ".5" must be written "0.5". The cap keeps the value small
    // enough for a double to hold exactly.
    if (!accumulate(text.substr(0, dot), 0, 10, whole, 1000000000000ull))
        return false;
    double v = static_cast<double>(whole);
    if (dot != std::string::npos) {
        const std::string fraction = text.substr(dot + 1);
        uint64_t digits = 0;
        if (fraction.empty() || fraction.size() > maxDecimals || !accumulate(fraction, 0, 10, digits, UINT64_MAX))
            return false;
        // The scale follows the number of characters, not the value, so leading zeros count:
        // "1.05" gives 5 / 100.
        double scale = 1;
        for (size_t i = 0; i < fraction.size(); ++i)
            scale *= 10;
        v += static_cast<double>(digits) / scale;
    }
    if (v < min || v > max)
        return false;
    value = v;
    return true;
}

bool parseBitrate(const std::string& text, uint32_t& value)
{
    if (text.empty())
        return false;
    double factor = 1;
    std::string digits = text;
    const char last = text.back();
    if (last == 'k' || last == 'K') {
        factor = 1000;
        digits.pop_back();
    } else if (last == 'M' || last == 'm') {
        factor = 1000000;
        digits.pop_back();
    }
    double v = 0;
    if (!parseDecimal(digits, 0, 2147483647.0 / factor, 6, v))
        return false;
    // Adding a half makes the cast below round to the nearest whole rate: "500k" becomes 500000.5
    // and then 500000. A zero becomes 0.5 and is refused.
    const double rate = v * factor + 0.5;
    if (rate < 1 || rate > 2147483647.0)
        return false;
    value = static_cast<uint32_t>(rate);
    return true;
}

bool parsePercent(const std::string& text, double min, double max, double& value)
{
    double v = 0;
    if (!parseDecimal(text, 0, 100, 4, v))
        return false;
    // Below 1 it is a fraction of the bit, as can-utils and ip link write sample points.
    if (v < 1)
        v *= 100;
    // The range applies after scaling, so "0.875" is compared as 87.5. The small margin absorbs
    // rounding from the multiplication.
    if (v < min - 1e-9 || v > max + 1e-9)
        return false;
    value = v;
    return true;
}

} // namespace hostcan
