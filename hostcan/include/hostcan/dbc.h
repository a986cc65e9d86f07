// CAN databases (DBC): the model of messages and signals, and the reader that builds it.
//
// The reader keeps everything a real file carries (nodes, value tables, attribute definitions and
// values, comments of every object, signal groups, environment variables, extra senders), so a
// tool can show what the file says even where decoding does not use it. A file that is not a
// valid DBC fails with "FILE:LINE:COLUMN: expected ..."; oddities real files contain (attributes
// without a definition, overlapping signals, a signal past its message's length, a value table
// for a signal that does not exist, ...) load with one warning each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hostcan::dbc {

// A place in the text, 1-based; the column counts bytes.
struct Position {
    int line = 0;
    int column = 0;
};

// One warning of the reader, or its error.
struct Diagnostic {
    Position where;
    std::string text;
};

// "FILE:LINE:COLUMN: text" (warnings carry "warning: " before their text).
std::string formatDiagnostic(const std::string& file, const Diagnostic& d, bool warning);

// The shortest text that reads back as exactly `v` ("12.5", "0.1", "-3", "1e+20", "nan").
std::string formatNumber(double v);

// An attribute's value as the file writes it: a number, or a quoted string.
struct AttributeValue {
    bool isString = false;
    double number = 0;
    std::string text;
};
using Attributes = std::map<std::string, AttributeValue>;

// BA_DEF_: the object kind it applies to ("" for the database, "BU_", "BO_", "SG_", "EV_", or a
// relation "BU_SG_REL_", ...), its type ("INT", "HEX", "FLOAT", "STRING", "ENUM") and range or
// enumeration labels, and its BA_DEF_DEF_ default when there is one.
struct AttributeDefinition {
    std::string name;
    std::string objectKind;
    std::string type;
    double minimum = 0;
    double maximum = 0;
    std::vector<std::string> enumLabels;
    std::optional<AttributeValue> defaultValue;
    bool relation = false;
};

using ValueTable = std::map<int64_t, std::string>;

enum class ByteOrder { LittleEndian, BigEndian };
enum class ValueType { Integer, Float32, Float64 };

struct Signal {
    std::string name;
    // DBC's start bit: for little-endian the least significant bit, for big-endian ("Motorola")
    // the most significant bit, both numbered byte * 8 + bit (bit 0 the least significant).
    int startBit = 0;
    int length = 0;
    ByteOrder byteOrder = ByteOrder::LittleEndian;
    bool isSigned = false;
    ValueType valueType = ValueType::Integer;
    double factor = 1;
    double offset = 0;
    double minimum = 0;
    double maximum = 0;
    std::string unit;
    std::vector<std::string> receivers;
    std::string comment;
    ValueTable values;  // VAL_, keyed by the raw value (sign-extended for signed signals)
    Attributes attributes;
    // GenSigStartValue (a raw value) when the file gives one, else 0.
    uint64_t initialRaw = 0;

    // Multiplexing. `isMultiplexor`: an "M" (or "mNM") switch. `multiplexed`: an "mN" signal, or
    // one that SG_MUL_VAL_ places behind a switch; it is present when its switch signal is
    // present and holds a value in `muxRanges` (one range [N, N] for a plain "mN").
    bool isMultiplexor = false;
    bool multiplexed = false;
    int muxSwitch = -1;  // index of the switch signal in the message
    std::vector<std::pair<uint64_t, uint64_t>> muxRanges;

    Position where;  // of the signal's name in the file

    // Derived by the reader from the layout: the bytes the signal spans (first..last, in frame
    // order), the right shift of its least significant bit once those bytes are read as one
    // number in the signal's byte order, and the bits it covers by message bit (byte * 8 + bit) as
    // 64-bit words. A frame fully holds the signal when it has `lastByte + 1` bytes.
    int firstByte = 0;
    int lastByte = 0;
    int shift = 0;
    std::vector<uint64_t> coverage;
};

struct Message {
    uint32_t id = 0;          // without the extended flag
    bool extended = false;
    uint32_t fileId = 0;      // as the file writes it (bit 31 set for an extended id)
    std::string name;
    int length = 0;           // bytes, up to 64
    bool fd = false;          // length above 8, or VFrameFormat says a CAN FD format
    std::vector<std::string> senders;  // the BO_ sender, then BO_TX_BU_'s
    std::optional<uint32_t> cycleTimeMs;  // GenMsgCycleTime
    std::string comment;
    Attributes attributes;
    std::vector<Signal> signals;
    // Signal indices, each multiplexor before the signals behind it (derived by the reader).
    std::vector<int> decodeOrder;
    Position where;

    const Signal* findSignal(const std::string& signalName) const;
    int signalIndex(const std::string& signalName) const;  // -1 when the message has none
};

struct Node {
    std::string name;
    std::string comment;
    Attributes attributes;
};

struct EnvironmentVariable {
    std::string name;
    int type = 0;  // 0 integer, 1 float, 2 string
    double minimum = 0;
    double maximum = 0;
    std::string unit;
    double initial = 0;
    uint32_t id = 0;
    std::string access;
    std::vector<std::string> nodes;
    std::string comment;
    Attributes attributes;
    ValueTable values;
};

struct SignalGroup {
    uint32_t messageFileId = 0;
    std::string name;
    uint32_t repetitions = 0;
    std::vector<std::string> signals;
};

// A BA_REL_ value: attribute, relation kind, node, and the message (file id) and signal or
// environment variable it concerns.
struct RelationAttribute {
    std::string attribute;
    std::string relation;
    std::string node;
    uint32_t messageFileId = 0;
    std::string target;
    AttributeValue value;
};

struct Database {
    std::string version;
    std::vector<std::string> newSymbols;  // NS_
    std::optional<uint32_t> baudrate;     // BS_
    std::vector<Node> nodes;
    std::map<std::string, ValueTable> valueTables;
    std::vector<AttributeDefinition> attributeDefinitions;
    Attributes attributes;  // database-level BA_
    std::vector<RelationAttribute> relationAttributes;
    std::vector<Message> messages;
    std::vector<EnvironmentVariable> environmentVariables;
    std::vector<SignalGroup> signalGroups;
    std::string comment;
    std::vector<Diagnostic> warnings;

    // A message by its identifier (nullptr when the database has none).
    const Message* find(uint32_t id, bool extended) const;
    const Message* findByName(const std::string& name) const;
    const AttributeDefinition* attributeDefinition(const std::string& name) const;

    // Builds the lookups; the reader calls it, and whoever edits `messages` must call it again.
    void index();

private:
    std::unordered_map<uint32_t, uint32_t> byId_;  // key: id | extended << 31
};

struct LoadResult {
    bool ok = false;
    Diagnostic error;  // when !ok
};

// Reads DBC text. On failure `db` is unspecified.
LoadResult parse(const std::string& text, Database& db);
// Reads a file. Its name is the FILE of errors and warnings; a file that cannot be read fails at
// 0:0.
LoadResult loadFile(const std::string& path, Database& db);

// Convenience: "" when `path` loaded, else the formatted error; warnings formatted into
// `warnings` when it is given.
std::string load(const std::string& path, Database& db, std::vector<std::string>* warnings = nullptr);

} // namespace hostcan::dbc
