// The tool's CAN databases (--dbc FILE, repeatable): loading them before any adapter is opened,
// finding a frame's message in them, and the texts of decoded signals.
#pragma once

#include <hostcan/frame_text.h>

#include <hostcan/dbc.h>
#include <hostcan/dbc_codec.h>

#include <string>
#include <vector>

namespace ztool {

class SignalDatabases {
public:
    // Loads every file; false with "FILE:LINE:COLUMN: what was expected" for the first that does
    // not load. Warnings go to standard error, one line each.
    bool load(const std::vector<std::string>& paths, std::string& error);
    bool empty() const { return databases_.empty(); }
    // The message of a data frame (not remote, not error), from the first database that has it.
    const hostcan::dbc::Message* find(const hostcan::SocketCanFrame& frame) const;
    const hostcan::dbc::Message* find(const ZORVIK_Frame& frame) const;
    // The message named NAME in any database.
    const hostcan::dbc::Message* findByName(const std::string& name) const;
    const std::vector<hostcan::dbc::Database>& databases() const { return databases_; }

private:
    std::vector<hostcan::dbc::Database> databases_;
};

// "87.5 km/h (text)": the physical value, its unit, and the value-table label when there is one.
std::string signalValueText(const hostcan::dbc::DecodedSignal& s);
// One line per decoded signal, "<indent>Name: value unit (text)", and a last line saying what a
// frame of another length left out.
std::string signalLines(const hostcan::dbc::Decoded& d, const std::string& indent);
// The same as "Message.Name: value unit (text)", for lines that stand alone.
std::string qualifiedSignalLines(const hostcan::dbc::Decoded& d);
// formatNumber's text appended without a temporary (decode writes millions of them).
void appendNumber(std::string& out, double v);

} // namespace ztool
