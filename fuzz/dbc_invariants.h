// The invariants of the DBC reader and codec on any input: reading never crashes or hangs; when
// the text loads, decoding a frame of any length reads only that frame's bytes (each frame sits
// in an allocation of exactly its length, so the address sanitizer sees a byte beyond it) and
// returns only signals the frame fully holds; encoding fills exactly the message's length; and
// for messages whose signals cannot overlap, decode -> encode -> decode keeps every bit.
#pragma once

#include <hostcan/dbc.h>
#include <hostcan/dbc_codec.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorvik_fuzz {

namespace dbc_detail {

// Signals of a message can share bits only behind different multiplexor values, or behind
// switches the reader does not compare (nested or several switches); a warning names the rest.
inline bool singleSwitch(const hostcan::dbc::Message& m)
{
    int sw = -1;
    for (const auto& s : m.signals) {
        if (!s.multiplexed)
            continue;
        if (m.signals[size_t(s.muxSwitch)].multiplexed || (sw >= 0 && sw != s.muxSwitch))
            return false;
        sw = s.muxSwitch;
    }
    return true;
}

} // namespace dbc_detail

inline std::string checkDbc(const unsigned char* data, size_t size)
{
    using namespace hostcan::dbc;
    Database db;
    const LoadResult loaded = parse(std::string(reinterpret_cast<const char*>(data), size), db);
    if (!loaded.ok) {
        if (loaded.error.text.empty() || loaded.error.where.line < 1)
            return "an error without text or position";
        return {};
    }
    Decoded d, again;
    size_t budget = 4096;  // decodes per input, so that an input of many messages stays fast
    for (const Message& m : db.messages) {
        if (m.length < 0 || m.length > 64)
            return "message length " + std::to_string(m.length);
        if (db.find(m.id, m.extended) != &m)
            return "message " + m.name + " is not found by its id";
        const int lengths[] = {0, 1, m.length / 2, m.length - 1, m.length, 64};
        for (const int length : lengths) {
            if (length < 0 || budget == 0)
                continue;
            --budget;
            std::unique_ptr<uint8_t[]> frame(new uint8_t[size_t(length) + (length == 0)]);
            for (int i = 0; i < length; ++i)
                frame[size_t(i)] = uint8_t(data[size_t(i) % (size ? size : 1)] * 37 + i);
            decodeMessage(m, length ? frame.get() : nullptr, length, d);
            for (const DecodedSignal& s : d.signals)
                if (s.signal->lastByte >= length)
                    return "signal " + s.signal->name + " decoded from a frame that does not hold it";
            if (length != m.length || m.length == 0)
                continue;
            std::vector<SignalSetting> settings;
            for (const DecodedSignal& s : d.signals)
                settings.push_back(SignalSetting::rawValue(s.signal->name,
                                                           s.signal->isSigned && s.signal->valueType == ValueType::Integer
                                                               ? uint64_t(s.raw)
                                                               : s.bits));
            const EncodeResult r = encode(m, settings);
            if (r.ok && r.data.size() != size_t(m.length))
                return "encode gave " + std::to_string(r.data.size()) + " bytes for message " + m.name;
            if (!r.ok && r.error.empty())
                return "encode failed without saying why";
            if (!db.warnings.empty() || !dbc_detail::singleSwitch(m))
                continue;
            if (!r.ok)
                return "encode of decoded values failed: " + r.error;
            decodeMessage(m, r.data.data(), m.length, again);
            if (again.signals.size() != d.signals.size())
                return "decode -> encode -> decode changed the signals of " + m.name;
            for (size_t i = 0; i < d.signals.size(); ++i)
                if (again.signals[i].bits != d.signals[i].bits)
                    return "decode -> encode -> decode changed " + d.signals[i].signal->name;
        }
        const EncodeResult initial = encode(m, {});
        if (!initial.ok || initial.data.size() != size_t(m.length))
            return "encode of initial values failed for " + m.name + ": " + initial.error;
    }
    return {};
}

} // namespace zorvik_fuzz
