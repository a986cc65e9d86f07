// Strict number parsing for command-line values: the whole text must be the number.
#pragma once

#include <cstdint>
#include <string>

namespace zcli {

// Decimal, or hexadecimal with a 0x prefix; at most `max`.
bool parseUnsigned(const std::string& text, uint64_t& value, uint64_t max);
// Plain hexadecimal digits, optional 0x prefix; at most `max`.
bool parseHex(const std::string& text, uint64_t& value, uint64_t max);
// Bit rates: a number with an optional k or M suffix ("500k", "2M", "125000").
bool parseBitrate(const std::string& text, uint32_t& value);

// A percentage with at most one decimal ("87.5", "75") within [min, max].
bool parsePercent(const std::string& text, double min, double max, double& value);

} // namespace zcli
