// candump's receive filters: "<can_id>:<can_mask>" (matches when the received identifier and
// can_id agree in the bits of can_mask), "<can_id>~<can_mask>" (matches when they differ there),
// "#<error_mask>" (error frames of these classes) and "j" (every filter must match, not any).
// Identifiers are compared as SocketCAN holds them: with the extended flag in bit 31 and the
// remote flag in bit 30; an 8-digit can_id sets the extended flag. Without a data filter every
// data frame passes ("0:0"); without an error mask no error frame does.
//
// The adapter's hardware filter holds up to eight rules of one identifier type each, a frame
// passing when (identifier & second) == (first & second). Filters that it can hold are put there
// to spare the bus's unwanted frames the trip to the host; the tool applies the full filters to
// every frame all the same, so the hardware rules only ever need to let through at least what the
// filters want.
#pragma once

#include <hostcan/frame_text.h>

#include <zorvik.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostcan {

struct CanFilterRule {
    uint32_t canId = 0;
    uint32_t mask = 0;
    bool inverted = false;
};

struct CanFilters {
    std::vector<CanFilterRule> rules;
    uint32_t errorMask = 0;
    bool errorMaskGiven = false;
    bool join = false;

    // Whether a data frame, or an error frame, is let through.
    bool passes(const SocketCanFrame& frame) const;
    // Rules for the adapter's hardware filter that let through at least what passes() lets
    // through for data frames; false when they cannot (no data filter, an inverted filter
    // without "j", more rules than slots, a filter no identifier matches).
    bool hardwareRules(uint32_t slots, ZORVIK_HardwareFilter& filter) const;
};

// One command-line argument of candump's form: "can0", "can0,123:7FF,#FF,j", "any,0~0", or the
// filters alone ("123:7FF,400:700"). The interface, if named, must be one of `interfaces` or
// "any". Filters are added to `filters`.
bool parseFilterArgument(const std::string& argument, const std::vector<std::string>& interfaces, CanFilters& filters,
                         std::string& error);

} // namespace hostcan
