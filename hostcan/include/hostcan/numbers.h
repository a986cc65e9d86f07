// Strict number parsing for command-line values: the whole text must be the number.
#pragma once

#include <cstdint>
#include <string>

namespace hostcan {

// Decimal, or hexadecimal with a 0x prefix; at most `max`.
bool parseUnsigned(const std::string& text, uint64_t& value, uint64_t max);
// Plain hexadecimal digits, optional 0x prefix; at most `max`.
bool parseHex(const std::string& text, uint64_t& value, uint64_t max);
// Bit rates: a decimal number with an optional k or M suffix ("500k", "2M", "125000", "83.333k",
// "0.5M"), rounded to whole bit/s.
bool parseBitrate(const std::string& text, uint32_t& value);

// A decimal number ("0.5", "12", "2.25") of at most maxDecimals decimals within [min, max].
bool parseDecimal(const std::string& text, double min, double max, unsigned maxDecimals, double& value);

// A sample point as a percentage ("87.5", "75") or as a fraction of the bit ("0.875"), within
// [min, max] percent; value in percent.
bool parsePercent(const std::string& text, double min, double max, double& value);

} // namespace hostcan
