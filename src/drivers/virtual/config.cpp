// Parsing of the ZORVIK_SIMULATOR value. Every key is part of the documented interface; an
// unknown key or a value that does not parse is an error, never a silent default.
#include "virtual_adapter.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace drivers::virtual_adapter {

namespace {

// Strips spaces and tabs only, so a line break inside a value stays and makes the number or key
// fail. Text made up of blanks comes back empty, which parseConfig tells apart from a real item.
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Decimal, or hexadecimal with a 0x prefix; the whole text must be the number.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& out)
{
    // The empty check has to come first because text[0] is read right after it. `out` is left
    // untouched on each failing path.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    int base = 10;
    std::string digits = text;
    // A bare "0x" is too short for this branch, stays decimal and fails on its 'x'. Since the base
    // is always passed explicitly, a leading zero does not mean octal: "010" is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
    }
    if (digits.empty())
        return false;
    // strtoull by itself would skip leading blanks, accept a sign and, in base 16, accept another
    // 0x prefix. Checking the characters first keeps such text out; "0x0x10", for example, fails
    // on the second 'x'.
    for (char c : digits) {
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    // strtoull reports overflow through errno and does not clear it on success, so a value left by
    // an earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

using Setter = std::function<bool(const std::string&, Config&)>;

// Builds the setter for a 32-bit field. The limits and the member pointer are captured by value
// because the setter lives on in the table after this call. `max` must fit in 32 bits, or the cast
// below would cut the number.
Setter u32Key(uint32_t Config::*field, uint64_t min, uint64_t max)
{
    return [field, min, max](const std::string& v, Config& c) {
        uint64_t n = 0;
        // The upper limit is checked inside parseNumber, the lower one here. With limits 1000 to
        // 1000000, "1000001" fails in the call and "999" parses but fails on `n < min`.
        if (!parseNumber(v, max, n) || n < min)
            return false;
        c.*field = static_cast<uint32_t>(n);
        return true;
    };
}

// Accepts exactly the one-character texts "0" and "1"; "true" or "01" is a bad value.
Setter boolKey(bool Config::*field)
{
    return [field](const std::string& v, Config& c) {
        if (v != "0" && v != "1")
            return false;
        c.*field = v == "1";
        return true;
    };
}

// A command code, or "none".
Setter codeKey(int Config::*field)
{
    // -1 lies outside the one-byte range parsed below, so "none" cannot collide with a real code.
    // "0x14" and "20" store the same code.
    return [field](const std::string& v, Config& c) {
        if (v == "none") {
            c.*field = -1;
            return true;
        }
        uint64_t n = 0;
        if (!parseNumber(v, 0xFF, n))
            return false;
        c.*field = static_cast<int>(n);
        return true;
    };
}

// Maps each key to its setter and to the text that parseConfig puts after "expected" when the
// setter returns false. The table is built once, on first use, and is constant afterwards. A new
// key needs an entry here, or parseConfig rejects it as unknown.
const std::map<std::string, std::pair<Setter, const char*>>& keys()
{
    static const std::map<std::string, std::pair<Setter, const char*>> table = {
        {"adapters", {[](const std::string& v, Config& c) {
                          uint64_t n = 0;
                          // Zero is valid and gives a configuration without adapters. The limit of
                          // 8 also keeps an index within the four bits that handle values reserve
                          // for it in registry.cpp.
                          if (!parseNumber(v, 8, n))
                              return false;
                          c.adapters = static_cast<int>(n);
                          return true;
                      },
                      "a number from 0 to 8"}},
        {"serial", {[](const std::string& v, Config& c) {
                        // The digits are written without a prefix, so one is added for
                        // parseNumber. A value such as "0x0000000001" has 12 characters too, but
                        // becomes "0x0x0000000001" and fails on its second 'x'.
                        if (v.size() != 12)
                            return false;
                        uint64_t n = 0;
                        if (!parseNumber("0x" + v, 0xFFFFFFFFFFFFull, n))
                            return false;
                        c.serial = n;
                        return true;
                    },
                    "exactly 12 hexadecimal digits"}},
        {"firmware", {[](const std::string& v, Config& c) {
                          std::array<uint8_t, 3> parts{};
                          size_t start = 0;
                          for (int i = 0; i < 3; ++i) {
                              size_t dot = v.find('.', start);
                              if ((i < 2) != (dot != std::string::npos))
                                  return false;
                              std::string piece = v.substr(start, i < 2 ? dot - start : std::string::npos);
                              uint64_t n = 0;
                              // Three characters are enough for 255. "0x5" would also fit and
                              // parse as a number, hence the separate test for the prefix at
                              // position 0. Leading zeros pass: "007" is 7.
                              if (piece.empty() || piece.size() > 3 || !parseNumber(piece, 255, n) || piece.rfind("0x", 0) == 0)
                                  return false;
                              parts[i] = static_cast<uint8_t>(n);
                              // In the last round `dot` is npos and this wraps to 0, which is
                              // harmless because the loop ends there.
                              start = dot + 1;
                          }
                          // Assigned only once all three pieces have parsed, so the field never
                          // holds a mix of old and new parts.
                          c.firmware = parts;
                          return true;
                      },
                      "major.minor.patch, each 0 to 255"}},
        {"legacy_in", {boolKey(&Config::legacyIn), "0 or 1"}},
        {"speed", {[](const std::string& v, Config& c) {
                       if (v != "high" && v != "full")
                           return false;
                       c.highSpeed = v == "high";
                       return true;
                   },
                   "high or full"}},
        {"bus_bitrate", {u32Key(&Config::busBitrate, 1000, 1000000), "a bit rate from 1000 to 1000000"}},
        {"bus_data_bitrate", {u32Key(&Config::busDataBitrate, 1000, 10000000), "a bit rate from 1000 to 10000000"}},
        {"echo", {boolKey(&Config::echo), "0 or 1"}},
        {"traffic", {u32Key(&Config::traffic, 0, 20000000), "frames per second from 0 to 20000000"}},
        {"traffic_len", {u32Key(&Config::trafficLength, 0, 8), "a data length from 0 to 8"}},
        {"traffic_profile", {[](const std::string& v, Config& c) {
                                 // Only the word is checked here. Whether the profile goes
                                 // together with the other traffic keys depends on the whole
                                 // value, so parseConfig decides that after its loop.
                                 if (v != "counter" && v != "mixed")
                                     return false;
                                 c.trafficProfile = v == "mixed" ? TrafficProfile::Mixed : TrafficProfile::Counter;
                                 return true;
                             },
                             "counter or mixed"}},
        {"realtime", {boolKey(&Config::realtime), "0 or 1"}},
        {"ack_delay_us", {u32Key(&Config::ackDelayUs, 0, 10000000), "microseconds from 0 to 10000000"}},
        {"ack_mode", {[](const std::string& v, Config& c) {
                          if (v != "batch" && v != "frame")
                              return false;
                          c.ackMode = v == "frame" ? AckMode::Frame : AckMode::Batch;
                          return true;
                      },
                      "batch or frame"}},
        {"drop_ack_every", {u32Key(&Config::dropAckEvery, 0, 0xFFFFFFFFu), "a count (0 = off)"}},
        {"nack_every", {u32Key(&Config::nackEvery, 0, 0xFFFFFFFFu), "a count (0 = off)"}},
        {"write_timeout_every", {u32Key(&Config::writeTimeoutEvery, 0, 0xFFFFFFFFu), "a count (0 = off)"}},
        {"short_write_every", {u32Key(&Config::shortWriteEvery, 0, 0xFFFFFFFFu), "a count (0 = off)"}},
        {"garbage_every", {u32Key(&Config::garbageEvery, 0, 0xFFFFFFFFu), "a count (0 = off)"}},
        {"filter_slots", {u32Key(&Config::filterSlots, 0, 255), "a number from 0 to 255"}},
        {"unplug_after_ms", {u32Key(&Config::unplugAfterMs, 0, 0xFFFFFFFFu), "milliseconds (0 = never)"}},
        {"replug_after_ms", {u32Key(&Config::replugAfterMs, 0, 0xFFFFFFFFu), "milliseconds (0 = never)"}},
        {"no_reply", {codeKey(&Config::noReply), "a command code such as 0x14, or none"}},
        {"malformed_reply", {codeKey(&Config::malformedReply), "a command code such as 0x12, or none"}},
        {"diag_interval_ms", {u32Key(&Config::diagIntervalMs, 0, 0xFFFFFFFFu), "milliseconds (0 = none)"}},
        {"iap_version", {u32Key(&Config::iapVersion, 0, 0xFFFFFFFFu), "a 32-bit number"}},
        {"iap_flash_base", {u32Key(&Config::iapFlashBase, 0, 0xFFFFFFFFu), "a 32-bit address"}},
        {"iap_flash_size", {u32Key(&Config::iapFlashSize, 1, 0xFFFFFFFFu), "a size from 1 byte"}},
        {"reset_ms", {u32Key(&Config::resetMs, 0, 60000), "milliseconds from 0 to 60000"}},
        {"fd_scan_step_ms", {u32Key(&Config::fdScanStepMs, 0, 60000), "milliseconds from 0 to 60000"}},
        {"fd_scan_candidates", {u32Key(&Config::fdScanCandidates, 0, 8), "a number from 0 to 8"}},
        {"clock_start_us", {u32Key(&Config::clockStartUs, 0, 0xFFFFFFFFu), "a 32-bit number"}},
    };
    return table;
}

} // namespace

// Starts from the defaults and lets each item overwrite one field, so keys that are not given keep
// their default. The first error stops the parse, with the items before it already applied to
// `out`.
bool parseConfig(const std::string& text, Config& out, std::string& error)
{
    out = Config();
    error.clear();
    const std::string whole = trim(text);
    // "1" means all defaults. It has to be recognised before the split, where it would be refused
    // as an item without '='.
    if (whole == "1")
        return true;
    if (whole.empty()) {
        error = "empty value";
        return false;
    }
    std::set<std::string> seen;
    size_t start = 0;
    // `<=` lets the text after a trailing comma count as one last, empty item. For "a=1," the
    // first round leaves start at 4, the size; substr(4) is valid and empty, start becomes 5 and
    // the loop ends.
    while (start <= whole.size()) {
        size_t comma = whole.find(',', start);
        std::string item = trim(whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? whole.size() + 1 : comma + 1;
        if (item.empty())
            continue; // tolerate "a=1,,b=2" and a trailing comma
        // Only the first '=' separates; further ones belong to the value. Both sides are trimmed,
        // so "echo = 1" works.
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "item \"" + item + "\" is not key=value";
            return false;
        }
        std::string key = trim(item.substr(0, eq));
        std::string value = trim(item.substr(eq + 1));
        auto it = keys().find(key);
        if (it == keys().end()) {
            error = "unknown key \"" + key + "\"";
            return false;
        }
        // Runs after the lookup, so a misspelt key is reported as unknown even when repeated. The
        // set is needed again below, to tell a key that was given from a field that merely holds
        // its default.
        if (!seen.insert(key).second) {
            error = "key \"" + key + "\" given twice";
            return false;
        }
        if (!it->second.first(value, out)) {
            error = "bad value \"" + value + "\" for " + key + " (expected " + it->second.second + ")";
            return false;
        }
    }
    // The mixed profile has rates and lengths of its own; a value for the counting frames would
    // be ignored without a word.
    if (out.trafficProfile == TrafficProfile::Mixed && (seen.count("traffic") || seen.count("traffic_len"))) {
        // When both keys were given, the message names only "traffic".
        error = std::string(seen.count("traffic") ? "traffic" : "traffic_len") +
                " applies to traffic_profile=counter; the mixed profile has its own rates and lengths";
        return false;
    }
    return true;
}

} // namespace drivers::virtual_adapter
