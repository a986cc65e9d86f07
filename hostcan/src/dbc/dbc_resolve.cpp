/*
 * Settles what a single statement cannot tell. resolve applies the SG_MUL_VAL_ entries first,
 * since they change which signals count as multiplexed, then takes the messages one by one:
 * switches and decode order, attributes, start values, and a comparison of signal pairs for
 * overlap. Entries that can be skipped end as warnings in the Database, while a multiplexed signal
 * without a clear switch, or a loop of switches, throws SyntaxError. resolve reads lastByte and
 * coverage without computing them, so computeLayout must have run on the signals beforehand.
 */
#include "dbc_reader.h"

#include <cmath>
#include <unordered_map>

namespace hostcan::dbc::detail {

void computeLayout(Signal& s)
{
    s.firstByte = s.startBit / 8;
    s.coverage.clear();
    if (s.byteOrder == ByteOrder::LittleEndian) {
        // Start bit 12 with length 10 ends at bit 21: bytes 1 to 2, shift 4.
        s.lastByte = (s.startBit + s.length - 1) / 8;
        s.shift = s.startBit % 8;
    } else {
        // Big-endian: the start bit is the most significant; the bits run down to bit 0 of its
        // byte, then on from bit 7 of the next byte.
        const int msb = s.startBit % 8;
        if (s.length <= msb + 1) {
            s.lastByte = s.firstByte;
            s.shift = msb + 1 - s.length;
        } else {
            // Bits left after the first byte. Start bit 3 with length 10 takes 4 bits there and
            // leaves 6, so one more byte is needed and its lowest 2 bits are unused: shift 2.
            const int rest = s.length - (msb + 1);
            s.lastByte = s.firstByte + (rest + 7) / 8;
            s.shift = (8 - rest % 8) % 8;
        }
    }
    // Past 64 bytes the coverage stays empty, and overlap then finds nothing for this signal.
    if (s.lastByte >= 64)
        return;
    // One 64-bit word per 8 bytes, so coverage sizes differ between signals; overlap relies on bit
    // n of the file's numbering being bit n % 64 of word n / 64.
    s.coverage.assign(size_t(s.lastByte / 8 + 1), 0);
    int pos = s.startBit;
    for (int i = 0; i < s.length; ++i) {
        s.coverage[size_t(pos / 64)] |= 1ull << (pos % 64);
        if (s.byteOrder == ByteOrder::LittleEndian)
            ++pos;
        else
            pos = pos % 8 == 0 ? pos + 15 : pos - 1;
    }
}

namespace {

// The object's own value wins over the definition's default; null means neither exists. The
// pointer refers into own or db and lasts only as long as they stay unchanged.
const AttributeValue* attribute(const Database& db, const Attributes& own, const std::string& name)
{
    auto it = own.find(name);
    if (it != own.end())
        return &it->second;
    const AttributeDefinition* d = db.attributeDefinition(name);
    return d && d->defaultValue ? &*d->defaultValue : nullptr;
}

bool overlap(const Signal& a, const Signal& b)
{
    if (a.lastByte < b.firstByte || b.lastByte < a.firstByte)
        return false;
    // A word that only one signal has cannot hold a shared bit, so the shorter coverage sets the
    // limit.
    const size_t n = std::min(a.coverage.size(), b.coverage.size());
    for (size_t i = 0; i < n; ++i)
        if (a.coverage[i] & b.coverage[i])
            return true;
    return false;
}

bool rangesMeet(const Signal& a, const Signal& b)
{
    // Both ends of a range are inclusive: 0-3 and 3-5 meet at 3. A signal without ranges meets
    // nothing.
    for (auto& ra : a.muxRanges)
        for (auto& rb : b.muxRanges)
            if (ra.first <= rb.second && rb.first <= ra.second)
                return true;
    return false;
}

// Whether two signals of a message can be in one frame together.
bool together(const Signal& a, const Signal& b)
{
    if (!a.multiplexed || !b.multiplexed)
        return true;
    return a.muxSwitch == b.muxSwitch && rangesMeet(a, b);
}

// Gives each multiplexed signal without an SG_MUL_VAL_ entry the message's sole top-level
// multiplexor, then builds decodeOrder. explicitSwitch runs parallel to m.signals.
void resolveMultiplexing(Message& m, const std::vector<bool>& explicitSwitch)
{
    // Multiplexors that are not multiplexed themselves; nested ones can be named only through
    // SG_MUL_VAL_.
    std::vector<int> plain;
    for (size_t i = 0; i < m.signals.size(); ++i)
        if (m.signals[i].isMultiplexor && !m.signals[i].multiplexed)
            plain.push_back(int(i));
    for (size_t i = 0; i < m.signals.size(); ++i) {
        Signal& s = m.signals[i];
        if (!s.multiplexed || explicitSwitch[i])
            continue;
        if (plain.size() == 1 && plain[0] != int(i)) {
            s.muxSwitch = plain[0];
            continue;
        }
        if (plain.empty())
            throw SyntaxError(s.where, "signal \"" + s.name + "\" is multiplexed but message \"" + m.name +
                                           "\" has no multiplexor signal (M)");
        std::string names;
        for (int p : plain)
            names += (names.empty() ? "" : ", ") + m.signals[size_t(p)].name;
        throw SyntaxError(s.where, "message \"" + m.name + "\" has several multiplexors (" + names +
                                       "); SG_MUL_VAL_ must name the one of signal \"" + s.name + "\"");
    }
    // Switches before the signals behind them; a loop of switches is no valid file.
    m.decodeOrder.clear();
    std::vector<int> state(m.signals.size(), 0);  // 0 new, 1 on the path, 2 placed
    for (size_t start = 0; start < m.signals.size(); ++start) {
        std::vector<int> chain;
        int at = int(start);
        // Follows the switches upwards until one is already placed or there is none. If signal 0
        // is behind 2 and 2 behind 1, the chain is 0, 2, 1 and is placed in reverse: 1, 2, 0.
        while (at >= 0 && state[size_t(at)] == 0) {
            state[size_t(at)] = 1;
            chain.push_back(at);
            at = m.signals[size_t(at)].muxSwitch;
        }
        // State 1 can only come from the current walk, as finished chains are set to 2; meeting it
        // means the walk has returned to itself.
        if (at >= 0 && state[size_t(at)] == 1)
            throw SyntaxError(m.signals[size_t(at)].where, "signal \"" + m.signals[size_t(at)].name +
                                                                "\" is behind itself as a multiplexor");
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            state[size_t(*it)] = 2;
            m.decodeOrder.push_back(*it);
        }
    }
}

// Stores the start value as the signal's raw bit pattern; a value that does not fit leaves
// initialRaw untouched and adds a warning.
void startValue(Database& db, Message& m, Signal& s)
{
    const AttributeValue* v = attribute(db, s.attributes, "GenSigStartValue");
    if (!v || v->isString)
        return;
    const double r = std::round(v->number);
    const double span = std::ldexp(1.0, s.length);
    bool fits;
    uint64_t bits = 0;
    // The range is checked before the cast because converting an out-of-range double to an integer
    // is undefined. With 8 bits, signed allows -128 to 127 and the other branch 0 to 255.
    if (s.isSigned && s.valueType == ValueType::Integer) {
        fits = r >= -span / 2 && r < span / 2;
        if (fits)
            bits = uint64_t(int64_t(r));
    } else {
        fits = r >= 0 && r < span;
        // From 2^63 on, the top bit is split off and set again, so the double being converted
        // stays below 2^63.
        if (fits)
            bits = r >= 9223372036854775808.0 ? uint64_t(r - 9223372036854775808.0) | (1ull << 63) : uint64_t(r);
    }
    // A fraction is refused too: 2.5 rounds to 3, which differs from the number given.
    if (!fits || r != v->number) {
        db.warnings.push_back({s.where, "GenSigStartValue " + formatNumber(v->number) + " of signal \"" +
                                            s.name + "\" in message \"" + m.name + "\" is no raw value of its " +
                                            std::to_string(s.length) + " bits; 0 used"});
        return;
    }
    // The mask cuts the sign extension: -1 in 8 bits becomes 0xFF. Length 64 is handled apart
    // because shifting by 64 is undefined.
    s.initialRaw = s.length == 64 ? bits : bits & ((1ull << s.length) - 1);
}

void messageAttributes(Database& db, Message& m)
{
    if (const AttributeValue* v = attribute(db, m.attributes, "GenMsgCycleTime")) {
        // Zero, negative and oversized times leave cycleTimeMs unchanged; the upper bound keeps
        // the cast to 32 bits defined.
        if (!v->isString && v->number > 0 && v->number < 4294967296.0)
            m.cycleTimeMs = uint32_t(v->number);
    }
    // Classic CAN carries at most 8 bytes, so a longer message is FD whatever VFrameFormat says;
    // the label below can only turn fd on.
    m.fd = m.length > 8;
    if (const AttributeValue* v = attribute(db, m.attributes, "VFrameFormat")) {
        std::string label = v->text;
        // A numeric value is an index into the enum's labels; one outside them keeps the value's
        // own text.
        if (!v->isString) {
            const AttributeDefinition* d = db.attributeDefinition("VFrameFormat");
            const double i = v->number;
            if (d && i >= 0 && i < double(d->enumLabels.size()))
                label = d->enumLabels[size_t(i)];
        }
        if (label.find("FD") != std::string::npos)
            m.fd = true;
    }
}

} // namespace

void resolve(Database& db, ParseState& state)
{
    // If two messages share a file id, the later one gets the SG_MUL_VAL_ entries.
    std::unordered_map<uint32_t, size_t> byFileId;
    for (size_t i = 0; i < db.messages.size(); ++i)
        byFileId[db.messages[i].fileId] = i;
    std::vector<std::vector<bool>> explicitSwitch(db.messages.size());
    for (size_t i = 0; i < db.messages.size(); ++i)
        explicitSwitch[i].assign(db.messages[i].signals.size(), false);

    for (const ExtendedMux& e : state.extendedMux) {
        auto it = byFileId.find(e.messageFileId);
        if (it == byFileId.end()) {
            db.warnings.push_back({e.where, "SG_MUL_VAL_ for message id " + std::to_string(e.messageFileId) +
                                                ", which the file does not define; ignored"});
            continue;
        }
        Message& m = db.messages[it->second];
        const int si = m.signalIndex(e.signal);
        const int wi = m.signalIndex(e.switchName);
        if (si < 0 || wi < 0 || si == wi) {
            const std::string missing = si < 0 ? e.signal : e.switchName;
            db.warnings.push_back({e.where, si == wi && si >= 0
                                                ? "SG_MUL_VAL_ makes signal \"" + e.signal + "\" its own multiplexor; ignored"
                                                : "SG_MUL_VAL_ for signal \"" + missing + "\", which message \"" +
                                                      m.name + "\" does not have; ignored"});
            continue;
        }
        Signal& s = m.signals[size_t(si)];
        // The first entry for a signal replaces the ranges it had, and so does a change of switch.
        // Further entries with the same switch add up: 1-1 followed by 5-7 keeps both.
        if (!explicitSwitch[it->second][size_t(si)] || s.muxSwitch != wi)
            s.muxRanges.clear();
        s.multiplexed = true;
        s.muxSwitch = wi;
        s.muxRanges.insert(s.muxRanges.end(), e.ranges.begin(), e.ranges.end());
        explicitSwitch[it->second][size_t(si)] = true;
        m.signals[size_t(wi)].isMultiplexor = true;
    }

    for (size_t mi = 0; mi < db.messages.size(); ++mi) {
        Message& m = db.messages[mi];
        // Needs all SG_MUL_VAL_ entries applied, because the multiplexed flags they set decide
        // which multiplexors are top-level.
        resolveMultiplexing(m, explicitSwitch[mi]);
        messageAttributes(db, m);
        for (Signal& s : m.signals) {
            startValue(db, m, s);
            if (s.lastByte >= m.length)
                db.warnings.push_back({s.where, "signal \"" + s.name + "\" reaches past the " +
                                                    std::to_string(m.length) + " bytes of message \"" + m.name +
                                                    "\" (it needs " + std::to_string(s.lastByte + 1) +
                                                    "); decoded only from frames that hold it"});
        }
        for (size_t a = 0; a < m.signals.size(); ++a) {
            // Starting at a + 1 visits each pair once, and the warning points at the signal later
            // in the list.
            for (size_t b = a + 1; b < m.signals.size(); ++b) {
                const Signal& sa = m.signals[a];
                const Signal& sb = m.signals[b];
                if (together(sa, sb) && overlap(sa, sb))
                    db.warnings.push_back({sb.where, "signal \"" + sb.name + "\" overlaps signal \"" + sa.name +
                                                         "\" in message \"" + m.name + "\""});
            }
        }
    }
    db.index();
}

} // namespace hostcan::dbc::detail
