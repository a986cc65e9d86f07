/*
 * Turns comma-separated filter text into a CanFilters value and applies it in two ways.
 * parseFilterArgument splits and checks the text and adds to the filters it is given, so several
 * arguments build up one set. passes then judges single frames in software, while hardwareRules
 * reduces the same set to the adapter's few rule slots. The hardware rules may admit more than the
 * set asks for, since with join they come from one filter alone, so passes still has the final
 * say.
 */
#include <hostcan/can_filter.h>

#include <hostcan/numbers.h>

#include <cstring>

namespace hostcan {

namespace {

// Bits a standard identifier never has.
constexpr uint32_t kAboveSff = kCanEffMask & ~kCanSffMask;

// The XOR leaves a 1 wherever the two identifiers differ and the mask keeps the bits that count.
// With 123:7F0, identifier 12F differs in 00C, which the mask clears, so it matches. A mask of 0
// matches every identifier, or none when inverted.
bool ruleMatches(const CanFilterRule& rule, uint32_t canId)
{
    const bool same = ((canId ^ rule.canId) & rule.mask) == 0;
    return rule.inverted ? !same : same;
}

// Looks at the shape alone: parseFilterArgument uses it to tell an interface name from a filter,
// and the digits are checked later.
bool isFilter(const std::string& token)
{
    return token == "j" || token == "J" || (!token.empty() && token[0] == '#') ||
           token.find_first_of(":~") != std::string::npos;
}

bool parseHex32(const std::string& text, uint32_t& value)
{
    // The limit of eight characters is on the text as written, so a 0x prefix uses up two of them.
    uint64_t v = 0;
    if (text.empty() || text.size() > 8 || !parseHex(text, v, 0xFFFFFFFFu))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// The token must be non-empty and have passed isFilter: token[0] and token[at] are read without a
// further check.
bool parseOneFilter(const std::string& token, CanFilters& filters, std::string& error)
{
    if (token == "j" || token == "J") {
        filters.join = true;
        return true;
    }
    if (token[0] == '#') {
        // A later error mask replaces the earlier one, whereas identifier filters are collected.
        if (!parseHex32(token.substr(1), filters.errorMask)) {
            error = "bad filter '" + token + "': an error mask is # and up to 8 hex digits, e.g. #FFFFFFFF";
            return false;
        }
        filters.errorMaskGiven = true;
        return true;
    }
    const size_t at = token.find_first_of(":~");
    CanFilterRule rule;
    rule.inverted = token[at] == '~';
    if (!parseHex32(token.substr(0, at), rule.canId) || !parseHex32(token.substr(at + 1), rule.mask)) {
        error = "bad filter '" + token + "': a filter is CAN_ID:MASK or CAN_ID~MASK in hex, e.g. 123:7FF";
        return false;
    }
    if (at == 8)
        rule.canId |= kCanEffFlag;
    // Error frames are chosen by the error mask alone.
    rule.mask &= ~kCanErrFlag;
    filters.rules.push_back(rule);
    return true;
}

// The hardware rules that hold every identifier one positive filter matches (0, 1 or 2 rules).
void rulesFor(const CanFilterRule& r, std::vector<ZORVIK_FilterRule>& out)
{
    // 123:7FF leaves the frame type open and so takes two slots, one extended and one standard.
    // 800:80000FFF asks for a standard frame with bit 800 set, which cannot exist, and gives no
    // rule.
    const bool typeFixed = (r.mask & kCanEffFlag) != 0;
    const bool wantsExtended = (r.canId & kCanEffFlag) != 0;
    if (!typeFixed || wantsExtended)
        out.push_back({1, r.canId & kCanEffMask, r.mask & kCanEffMask});
    // A standard identifier has none of the bits above 7FF, so a filter that asks for one of them
    // set never matches a standard frame.
    if ((!typeFixed || !wantsExtended) && (r.canId & r.mask & kAboveSff) == 0)
        out.push_back({0, r.canId & kCanSffMask, r.mask & kCanSffMask});
}

} // namespace

bool CanFilters::passes(const SocketCanFrame& frame) const
{
    // Error frames never reach the identifier rules, with or without join.
    if (frame.canId & kCanErrFlag)
        return (frame.canId & errorMask & kCanEffMask) != 0;
    if (rules.empty())
        return true;
    const uint32_t id = frame.canId & ~kCanErrFlag;
    for (const CanFilterRule& rule : rules) {
        const bool match = ruleMatches(rule, id);
        if (join && !match)
            return false;
        if (!join && match)
            return true;
    }
    // Getting here with join means that no rule failed; without join it means that none matched.
    return join;
}

bool CanFilters::hardwareRules(uint32_t slots, ZORVIK_HardwareFilter& filter) const
{
    // Cleared first, so that a false return leaves the filter disabled with no rules.
    std::memset(&filter, 0, sizeof filter);
    std::vector<ZORVIK_FilterRule> out;
    if (join) {
        // Every filter must match, so the first positive one alone already holds every frame.
        const CanFilterRule* positive = nullptr;
        for (const CanFilterRule& r : rules)
            if (!r.inverted) {
                positive = &r;
                break;
            }
        if (!positive)
            return false;
        rulesFor(*positive, out);
    } else {
        for (const CanFilterRule& r : rules) {
            // Without join one inverted filter admits nearly every identifier, which a list of
            // positive rules cannot cover, so the whole set is left to software.
            if (r.inverted)
                return false;
            rulesFor(r, out);
        }
    }
    // The count is of rules, not filters: five filters like 123:7FF need ten rules and fail even
    // with eight slots.
    const uint32_t capacity = slots < 8 ? slots : 8;
    if (out.empty() || out.size() > capacity)
        return false;
    filter.enabled = 1;
    filter.count = static_cast<uint32_t>(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        filter.rules[i] = out[i];
    return true;
}

bool parseFilterArgument(const std::string& argument, const std::vector<std::string>& interfaces, CanFilters& filters,
                         std::string& error)
{
    std::vector<std::string> tokens;
    size_t start = 0;
    // Empty pieces are kept, so a doubled or trailing comma is reported below instead of being
    // skipped.
    while (true) {
        const size_t comma = argument.find(',', start);
        tokens.push_back(argument.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    size_t first = 0;
    // An interface name is optional and may stand only in first place. It is checked but not
    // stored, and a name alone adds no filters.
    if (!tokens[0].empty() && !isFilter(tokens[0])) {
        bool known = tokens[0] == "any";
        for (const std::string& name : interfaces)
            known = known || tokens[0] == name;
        if (!known) {
            std::string names;
            for (const std::string& name : interfaces)
                names += (names.empty() ? "" : ", ") + name;
            error = "no interface '" + tokens[0] + "' here: the adapter's channel is " + names +
                    " (or write the filters alone, e.g. 123:7FF)";
            return false;
        }
        first = 1;
    }
    for (size_t i = first; i < tokens.size(); ++i) {
        if (tokens[i].empty()) {
            error = "an empty filter in '" + argument + "'";
            return false;
        }
        if (!isFilter(tokens[i])) {
            error = "bad filter '" + tokens[i] + "': filters are CAN_ID:MASK, CAN_ID~MASK, #ERROR_MASK or j";
            return false;
        }
        if (!parseOneFilter(tokens[i], filters, error))
            return false;
    }
    return true;
}

} // namespace hostcan
