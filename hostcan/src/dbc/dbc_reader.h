// The reader's two steps: the statements of the text into a Database (dbc_parser.cpp), then what
// follows from the whole file (dbc_resolve.cpp): multiplexing, layouts, attributes that decoding
// uses, and the warnings that need every statement read.
#pragma once

#include "dbc_lexer.h"

#include <vector>

namespace hostcan::dbc::detail {

// SG_MUL_VAL_ as read, applied once every message is known.
struct ExtendedMux {
    uint32_t messageFileId = 0;
    std::string signal;
    std::string switchName;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    Position where;
};

struct PendingAttribute {
    std::string name;
    Position where;
    // Where the value landed; an index into messages / a signal's index, or -1.
    int message = -1;
    int signal = -1;
};

struct ParseState {
    std::vector<ExtendedMux> extendedMux;
    std::vector<PendingAttribute> attributeValues;
};

void parseStatements(std::string_view text, Database& db, ParseState& state);
void resolve(Database& db, ParseState& state);

// Bits of a signal as numbered in the file: its first/last byte and shift (see Signal).
void computeLayout(Signal& s);

} // namespace hostcan::dbc::detail
