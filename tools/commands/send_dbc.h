// send --dbc FILE MESSAGE SIGNAL=VALUE...: the frame a database's message makes of named signal
// values, built and checked before the adapter is opened.
#pragma once

#include "cli/command_line.h"

#include <zorvik.h>

#include <string>
#include <vector>

namespace ztool {

struct DbcSend {
    ZORVIK_Frame frame{};
    std::vector<std::string> warnings;  // values outside a signal's minimum/maximum
};

// args: --dbc FILE (repeatable), positionals MESSAGE then SIGNAL=VALUE..., where VALUE is a
// physical value or a label of the signal's value table. false with what is wrong; `exitCode`
// 1 for a database that does not load, 2 for the arguments.
bool buildDbcSend(const zcli::ParsedArgs& args, bool fdSession, DbcSend& out, std::string& error, int& exitCode);

} // namespace ztool
