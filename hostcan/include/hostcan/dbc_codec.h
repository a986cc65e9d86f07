// Frames to named, scaled signals and back, with a database from <hostcan/dbc.h>.
#pragma once

#include <hostcan/dbc.h>

#include <zorvik.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostcan::dbc {

struct DecodedSignal {
    const Signal* signal = nullptr;
    uint64_t bits = 0;    // the signal's bits as the frame holds them
    int64_t raw = 0;      // integer signals: `bits`, sign-extended when the signal is signed
    double value = 0;     // physical: raw * factor + offset (floats: their value, bit-exact)
    const std::string* text = nullptr;  // the value-table label of `raw`, when there is one
};

struct Decoded {
    const Message* message = nullptr;
    int frameLength = 0;
    // The frame's length differs from the message's: only the signals it fully holds are in
    // `signals`; `notHeld` lists those it cuts off (multiplexed ones only when their multiplexor
    // was decoded and selects them).
    bool lengthMismatch = false;
    std::vector<const Signal*> notHeld;
    // The present signals: each multiplexor before the signals behind it, the others in the
    // message's order of definition.
    std::vector<DecodedSignal> signals;
    // Scratch of decodeMessage: each signal's place in `signals`, -1 when absent.
    std::vector<int> slots;
};

// The frame's message and its present signals. false (and `out.message` nullptr) when the
// database has no message with this id. `out` is reused so that a decode loop does not allocate.
bool decode(const Database& db, uint32_t id, bool extended, const uint8_t* data, int length, Decoded& out);
void decodeMessage(const Message& m, const uint8_t* data, int length, Decoded& out);
// The same for a frame of the library: remote and error frames carry no signals (false).
bool decode(const Database& db, const ZORVIK_Frame& frame, Decoded& out);

// "frame of 6 bytes, message \"Name\" has 8: 2 signals not decoded (A, B)"; "" when the lengths agree.
std::string lengthNote(const Decoded& d);

// One signal's value for encode(): physical (rounded to the nearest raw value), or raw (the
// integer, two's complement for signed signals; a float signal's bit pattern).
struct SignalSetting {
    std::string name;
    double value = 0;
    bool isRaw = false;
    uint64_t raw = 0;

    static SignalSetting physical(std::string name, double value) { return {std::move(name), value, false, 0}; }
    static SignalSetting rawValue(std::string name, uint64_t raw) { return {std::move(name), 0, true, raw}; }
};

struct EncodeResult {
    bool ok = false;
    std::string error;                 // names the signal at fault
    std::vector<std::string> warnings; // values outside a signal's minimum/maximum
    std::vector<uint8_t> data;         // the message's length
};

// The message's bytes: the named signals set, every other present signal at its initial value
// (GenSigStartValue, else 0), each multiplexor set so that the named multiplexed signals are
// present. A value that does not fit the signal's bits, an unknown name, or multiplexed signals
// that need different multiplexor values are errors; nothing is truncated.
EncodeResult encode(const Message& m, const std::vector<SignalSetting>& settings);

} // namespace hostcan::dbc
