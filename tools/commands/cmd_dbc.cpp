// dbc: a quick look into CAN databases: each message with its id, length and cycle, and its
// signals with their bit layout as the file writes it, scale, range and unit.
#include "commands.h"
#include "dbc_signals.h"
#include "session.h"

#include <cinttypes>
#include <cstdio>

namespace ztool {

using namespace hostcan::dbc;

namespace {

std::string multiplexText(const Message& m, const Signal& s)
{
    std::string out;
    if (s.multiplexed) {
        const Signal& sw = m.signals[size_t(s.muxSwitch)];
        out += " when " + sw.name + " = ";
        for (size_t i = 0; i < s.muxRanges.size(); ++i) {
            out += (i ? ", " : "") + std::to_string(s.muxRanges[i].first);
            if (s.muxRanges[i].second != s.muxRanges[i].first)
                out += ".." + std::to_string(s.muxRanges[i].second);
        }
    }
    if (s.isMultiplexor)
        out += " (multiplexor)";
    return out;
}

std::string describe(const Message& m)
{
    char id[32];
    std::snprintf(id, sizeof id, m.extended ? "%08" PRIX32 : "%03" PRIX32, m.id);
    std::string out = std::string(id) + " " + m.name + ": " + std::to_string(m.length) + " bytes";
    if (m.extended)
        out += ", extended";
    if (m.fd)
        out += ", CAN FD";
    if (m.cycleTimeMs)
        out += ", every " + std::to_string(*m.cycleTimeMs) + " ms";
    if (!m.senders.empty()) {
        out += ", from ";
        for (size_t i = 0; i < m.senders.size(); ++i)
            out += (i ? "," : "") + m.senders[i];
    }
    out += "\n";
    for (const Signal& s : m.signals) {
        out += "  " + s.name + " " + std::to_string(s.startBit) + "|" + std::to_string(s.length) + "@" +
               (s.byteOrder == ByteOrder::LittleEndian ? "1" : "0") + (s.isSigned ? "-" : "+") + " (" +
               formatNumber(s.factor) + "," + formatNumber(s.offset) + ") [" + formatNumber(s.minimum) + "|" +
               formatNumber(s.maximum) + "]";
        if (!s.unit.empty())
            out += " " + s.unit;
        if (s.valueType == ValueType::Float32)
            out += " float";
        else if (s.valueType == ValueType::Float64)
            out += " double";
        out += multiplexText(m, s);
        if (!s.values.empty())
            out += ", " + std::to_string(s.values.size()) + " named values";
        out += "\n";
    }
    return out;
}

} // namespace

int runDbc(const zcli::GlobalOptions&, const zcli::ParsedArgs& args)
{
    if (args.positionals.empty())
        return complain("dbc needs a FILE (a CAN database)", kExitUsage);
    SignalDatabases databases;
    std::string error;
    if (!databases.load(args.positionals, error))
        return complain(error);
    std::string out;
    for (size_t i = 0; i < databases.databases().size(); ++i) {
        const Database& db = databases.databases()[i];
        size_t signals = 0;
        for (const Message& m : db.messages)
            signals += m.signals.size();
        out += args.positionals[i] + ": " + std::to_string(db.messages.size()) + " messages, " +
               std::to_string(signals) + " signals\n";
        for (const Message& m : db.messages)
            out += describe(m);
    }
    return writeStdout(out) ? kExitOk : kExitFailure;
}

} // namespace ztool
