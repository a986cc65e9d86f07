/*
 * Converts between frame bytes and signal values. decodeMessage walks the message's decodeOrder
 * and uses the bits of each multiplexor already read to decide which dependent signals are
 * present. encode goes the other way: it turns the given settings into bits, works out the
 * multiplexor values they imply and writes the frame in the same order. Both need a multiplexor to
 * come before its dependents in decodeOrder and rely on the bit layout stored with each signal.
 * Decoded results point into the Message, which must outlive them.
 */
#include <hostcan/dbc_codec.h>

#include "dbc_bits.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace hostcan::dbc {

using detail::extractBits;
using detail::insertBits;
using detail::lowMask;

namespace {

// Both ends of a range count as inside. The value compared is the multiplexor's raw bits, not its
// scaled value, and a signal without ranges is never selected.
bool inRanges(const Signal& s, uint64_t v)
{
    for (const auto& r : s.muxRanges)
        if (v >= r.first && v <= r.second)
            return true;
    return false;
}

// The ranges {0,0} and {3,5} read "0, 3..5".
std::string rangesText(const Signal& s)
{
    std::string out;
    for (const auto& r : s.muxRanges) {
        if (!out.empty())
            out += ", ";
        out += std::to_string(r.first);
        if (r.second != r.first)
            out += ".." + std::to_string(r.second);
    }
    return out;
}

int64_t signExtend(uint64_t bits, int length)
{
    if (length >= 64)
        return int64_t(bits);
    // Flipping the sign bit and subtracting it extends the sign. For 4 bits, 14 becomes 14 ^ 8 = 6
    // and 6 - 8 = -2, while 5 becomes 13 and then 5 again. The length must be at least 1 and the
    // bits above it zero, as extractBits leaves them.
    const uint64_t sign = 1ull << (length - 1);
    return int64_t((bits ^ sign) - sign);
}

double physicalOf(const Signal& s, uint64_t bits, int64_t& raw)
{
    double base;
    switch (s.valueType) {
    case ValueType::Float32: {
        const uint32_t u = uint32_t(bits);
        float f;
        std::memcpy(&f, &u, sizeof f);
        base = f;
        // For the float types raw carries the bit pattern, not the number rounded.
        raw = int64_t(bits);
        break;
    }
    case ValueType::Float64: {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        base = d;
        raw = int64_t(bits);
        break;
    }
    case ValueType::Integer:
    default:
        if (s.isSigned) {
            raw = signExtend(bits, s.length);
            base = double(raw);
        } else {
            // An unsigned 64-bit value from 2^63 up turns negative in raw; base is taken from bits
            // and keeps its true size.
            raw = int64_t(bits);
            base = double(bits);
        }
        break;
    }
    // Factor 1 and offset 0 leave the value as it is (a float's -0 and NaN included).
    if (s.factor == 1 && s.offset == 0)
        return base;
    return base * s.factor + s.offset;
}

std::string quoted(const std::string& name) { return "signal \"" + name + "\""; }

// Physical (or raw) to the signal's bits; "" or what is wrong.
std::string toBits(const Signal& s, const SignalSetting& setting, uint64_t& bits, double& physical)
{
    const uint64_t mask = lowMask(s.length);
    if (setting.isRaw) {
        if (s.valueType == ValueType::Integer && s.isSigned) {
            // A negative raw setting arrives as two's complement in an unsigned field, so it is
            // read as signed before the range test. Eight bits allow -128..127. Length 64 is
            // handled apart because the shift would overflow.
            const int64_t v = int64_t(setting.raw);
            const int64_t lo = s.length >= 64 ? INT64_MIN : -(int64_t(1) << (s.length - 1));
            const int64_t hi = s.length >= 64 ? INT64_MAX : (int64_t(1) << (s.length - 1)) - 1;
            if (v < lo || v > hi)
                return quoted(s.name) + ": raw " + std::to_string(v) + " does not fit its " +
                       std::to_string(s.length) + " signed bits (" + std::to_string(lo) + ".." + std::to_string(hi) + ")";
        } else if (setting.raw > mask) {
            return quoted(s.name) + ": raw " + std::to_string(setting.raw) + " does not fit its " +
                   std::to_string(s.length) + " bits (0.." + std::to_string(mask) + ")";
        }
        bits = setting.raw & mask;
        int64_t raw;
        // Decoded back to the physical value, so that encode can compare a raw setting with the
        // signal's minimum and maximum.
        physical = physicalOf(s, bits, raw);
        return {};
    }
    const double v = setting.value;
    physical = v;
    const bool identity = s.factor == 1 && s.offset == 0;
    if (s.valueType != ValueType::Integer) {
        const double x = identity ? v : (v - s.offset) / s.factor;
        if (s.valueType == ValueType::Float32) {
            const float f = float(x);
            // Refuses only a finite number that becomes infinite as a float; an infinity or NaN
            // given on purpose is stored as such.
            if (std::isfinite(x) && !std::isfinite(f))
                return quoted(s.name) + ": " + formatNumber(v) + " is beyond the range of a float";
            uint32_t u;
            std::memcpy(&u, &f, sizeof u);
            bits = u;
        } else {
            std::memcpy(&bits, &x, sizeof bits);
        }
        return {};
    }
    if (!std::isfinite(v))
        return quoted(s.name) + ": " + formatNumber(v) + " is no finite value";
    if (s.factor == 0)
        return quoted(s.name) + ": its factor is 0, so no raw value gives " + formatNumber(v);
    // Rounds to the nearest raw step, halves away from zero. With factor 0.5 and offset -40, 22.3
    // gives 124.6 and so raw 125, which reads back as 22.5.
    const double r = std::round(identity ? v : (v - s.offset) / s.factor);
    // 2^length is exact as a double even for 64 bits, where an integer shift would overflow.
    const double span = std::ldexp(1.0, s.length);
    if (s.isSigned) {
        // Written as a negated test so that NaN is refused too. The upper bound is exclusive
        // because 2^63 - 1 has no exact double.
        if (!(r >= -span / 2 && r < span / 2)) {
            const int64_t lo = s.length >= 64 ? INT64_MIN : -(int64_t(1) << (s.length - 1));
            const int64_t hi = s.length >= 64 ? INT64_MAX : (int64_t(1) << (s.length - 1)) - 1;
            return quoted(s.name) + ": " + formatNumber(v) + " is raw " + formatNumber(r) + ", outside its " +
                   std::to_string(s.length) + " signed bits (" + std::to_string(lo) + ".." + std::to_string(hi) + ")";
        }
        // Goes through int64_t because converting a negative double straight to unsigned is
        // undefined. The mask then cuts the sign bits: -2 in 4 bits becomes 14.
        bits = uint64_t(int64_t(r)) & mask;
    } else {
        if (!(r >= 0 && r < span))
            return quoted(s.name) + ": " + formatNumber(v) + " is raw " + formatNumber(r) + ", outside its " +
                   std::to_string(s.length) + " bits (0.." + std::to_string(mask) + ")";
        bits = r >= 9223372036854775808.0 ? (uint64_t(r - 9223372036854775808.0) | (1ull << 63)) : uint64_t(r);
    }
    return {};
}

} // namespace

void decodeMessage(const Message& m, const uint8_t* data, int length, Decoded& out)
{
    out.message = &m;
    out.frameLength = length;
    out.lengthMismatch = length != m.length;
    out.notHeld.clear();
    out.signals.clear();
    const size_t n = m.signals.size();
    // slots maps a signal's index in the message to its place in out.signals; -1 means not
    // decoded.
    out.slots.assign(n, -1);
    for (const int i : m.decodeOrder) {
        const Signal& s = m.signals[size_t(i)];
        if (s.multiplexed) {
            const int sw = out.slots[size_t(s.muxSwitch)];
            // A multiplexor that is itself absent hides everything below it. This test comes
            // before the length test, so signals of an unselected group are not listed as missing.
            if (sw < 0 || !inRanges(s, out.signals[size_t(sw)].bits))
                continue;
        }
        // A signal is decoded whole or not at all: one ending in byte 7 needs a frame of 8 bytes.
        if (s.lastByte >= length) {
            out.notHeld.push_back(&s);
            continue;
        }
        DecodedSignal d;
        d.signal = &s;
        d.bits = extractBits(s, data);
        d.value = physicalOf(s, d.bits, d.raw);
        if (!s.values.empty()) {
            // Value texts are keyed by the raw value, before factor and offset.
            auto it = s.values.find(d.raw);
            if (it != s.values.end())
                d.text = &it->second;
        }
        out.slots[size_t(i)] = int(out.signals.size());
        out.signals.push_back(d);
    }
}

bool decode(const Database& db, uint32_t id, bool extended, const uint8_t* data, int length, Decoded& out)
{
    const Message* m = db.find(id, extended);
    // The result is emptied, so a reused Decoded does not show the signals of an earlier frame.
    if (!m) {
        out.message = nullptr;
        out.signals.clear();
        out.notHeld.clear();
        out.lengthMismatch = false;
        out.frameLength = length;
        return false;
    }
    decodeMessage(*m, data, length, out);
    return true;
}

bool decode(const Database& db, const ZORVIK_Frame& frame, Decoded& out)
{
    const int length = frame.length > 64 ? 64 : frame.length;
    // A remote frame carries no data and an error frame's identifier names no message, so neither
    // is looked up.
    if (frame.flags & (ZORVIK_FLAG_REMOTE | ZORVIK_FLAG_ERROR)) {
        out.message = nullptr;
        out.signals.clear();
        out.notHeld.clear();
        out.lengthMismatch = false;
        out.frameLength = length;
        return false;
    }
    return decode(db, frame.id, (frame.flags & ZORVIK_FLAG_EXTENDED) != 0, frame.data, length, out);
}

std::string lengthNote(const Decoded& d)
{
    // A frame longer than its message is noted too, though then no signal needs to be missing.
    if (!d.message || !d.lengthMismatch)
        return {};
    std::string out = "frame of " + std::to_string(d.frameLength) + " bytes, message \"" + d.message->name +
                      "\" has " + std::to_string(d.message->length);
    if (!d.notHeld.empty()) {
        out += ": " + std::to_string(d.notHeld.size()) + (d.notHeld.size() == 1 ? " signal" : " signals") +
               " not decoded (";
        for (size_t i = 0; i < d.notHeld.size(); ++i)
            out += (i ? ", " : "") + d.notHeld[i]->name;
        out += ")";
    }
    return out;
}

EncodeResult encode(const Message& m, const std::vector<SignalSetting>& settings)
{
    EncodeResult r;
    const size_t n = m.signals.size();
    std::vector<int> given(n, -1);
    std::vector<uint64_t> bits(n, 0);
    // Marks the signals whose bits are settled, either by a setting or by a dependent signal's
    // need; given marks only the former.
    std::vector<char> fixed(n, 0);
    for (size_t k = 0; k < settings.size(); ++k) {
        const int si = m.signalIndex(settings[k].name);
        if (si < 0) {
            r.error = "message \"" + m.name + "\" has no signal \"" + settings[k].name + "\"";
            return r;
        }
        if (given[size_t(si)] >= 0) {
            r.error = quoted(settings[k].name) + " is given twice";
            return r;
        }
        const Signal& s = m.signals[size_t(si)];
        double physical = 0;
        r.error = toBits(s, settings[k], bits[size_t(si)], physical);
        if (!r.error.empty())
            return r;
        // A value out of range is only a warning. A range of 0 to 0, or one with its minimum above
        // its maximum, counts as no range.
        if (s.minimum <= s.maximum && (s.minimum != 0 || s.maximum != 0) &&
            (physical < s.minimum || physical > s.maximum))
            r.warnings.push_back(quoted(s.name) + ": " + formatNumber(physical) + " is outside its range [" +
                                 formatNumber(s.minimum) + "|" + formatNumber(s.maximum) + "]");
        given[size_t(si)] = int(k);
        fixed[size_t(si)] = 1;
    }
    // The multiplexors the named signals need, up each chain of switches.
    for (size_t si = 0; si < n; ++si) {
        if (given[si] < 0)
            continue;
        size_t cur = si;
        // Climbs from the signal to a multiplexor that depends on no other, so the chain must not
        // be circular.
        while (m.signals[cur].multiplexed) {
            const Signal& s = m.signals[cur];
            const size_t w = size_t(s.muxSwitch);
            const Signal& sw = m.signals[w];
            // If one named signal needs multiplexor value 1 and another needs 2, the first settles
            // it and the second fails here.
            if (fixed[w]) {
                if (!inRanges(s, bits[w])) {
                    r.error = quoted(s.name) + " needs multiplexor \"" + sw.name + "\" = " + rangesText(s) +
                              ", which is " + std::to_string(bits[w]) +
                              (given[w] >= 0 ? "" : " for another signal given");
                    return r;
                }
            } else {
                // With no value set yet, the lower end of the first range is taken, 3 for 3..5.
                const uint64_t v = s.muxRanges.front().first;
                // A 2-bit multiplexor holds at most 3, so a signal that needs 4 cannot be sent.
                if (v > lowMask(sw.length)) {
                    r.error = quoted(s.name) + " needs multiplexor \"" + sw.name + "\" = " + rangesText(s) +
                              ", more than its " + std::to_string(sw.length) + " bits hold";
                    return r;
                }
                bits[w] = v;
                fixed[w] = 1;
            }
            cur = w;
        }
    }
    // Bits that no signal covers stay 0.
    r.data.assign(size_t(m.length), 0);
    std::vector<char> present(n, 0);
    for (const int i : m.decodeOrder) {
        const Signal& s = m.signals[size_t(i)];
        if (s.multiplexed) {
            const size_t w = size_t(s.muxSwitch);
            if (!present[w] || !inRanges(s, bits[w]))
                continue;
        }
        if (s.lastByte >= m.length) {
            if (given[size_t(i)] >= 0) {
                r.error = quoted(s.name) + " reaches past the " + std::to_string(m.length) + " bytes of message \"" +
                          m.name + "\"";
                return r;
            }
            continue;
        }
        // Signals not named get their initial value. For a multiplexor this also decides which
        // group is filled in, and it must be set before its dependents read bits[w].
        if (!fixed[size_t(i)])
            bits[size_t(i)] = s.initialRaw;
        insertBits(s, r.data.data(), bits[size_t(i)]);
        present[size_t(i)] = 1;
    }
    // Catches a named signal that was skipped because a multiplexor above it could not be written;
    // a wrong multiplexor value has already been refused.
    for (size_t si = 0; si < n; ++si) {
        if (given[si] >= 0 && !present[si]) {
            r.error = quoted(m.signals[si].name) + " is not in the frame: its multiplexor reaches past the message";
            return r;
        }
    }
    r.ok = true;
    return r;
}

} // namespace hostcan::dbc
