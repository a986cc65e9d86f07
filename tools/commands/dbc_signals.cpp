/*
 * Loads the databases into one vector and answers lookups by walking it in order, so the first
 * file given wins when two define the same message. The lookups return pointers into that vector,
 * which hold only until the next load or the end of the object. The text functions below need no
 * database object: they turn decoded signals into lines, with signalValueText giving the value
 * part for both layouts.
 */
#include "dbc_signals.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ztool {

using namespace hostcan::dbc;

// Starts from an empty set, so every Message pointer handed out earlier becomes invalid. After a
// failure the files loaded so far stay in, together with the entry of the failed one.
bool SignalDatabases::load(const std::vector<std::string>& paths, std::string& error)
{
    databases_.clear();
    databases_.reserve(paths.size());
    for (const std::string& path : paths) {
        databases_.emplace_back();
        std::vector<std::string> warnings;
        error = hostcan::dbc::load(path, databases_.back(), &warnings);
        if (!error.empty())
            return false;
        for (const std::string& w : warnings)
            std::fprintf(stderr, "%s\n", w.c_str());
    }
    return true;
}

const Message* SignalDatabases::find(const hostcan::SocketCanFrame& frame) const
{
    if (frame.canId & (hostcan::kCanRtrFlag | hostcan::kCanErrFlag))
        return nullptr;
    const bool extended = (frame.canId & hostcan::kCanEffFlag) != 0;
    // The flags share the word with the id and must be masked off: 0x98DAF110 carries the extended
    // flag 0x80000000 and is looked up as 0x18DAF110. The extended bit goes along because the same
    // number may exist in both formats.
    const uint32_t id = frame.canId & (extended ? hostcan::kCanEffMask : hostcan::kCanSffMask);
    for (const Database& db : databases_)
        if (const Message* m = db.find(id, extended))
            return m;
    return nullptr;
}

const Message* SignalDatabases::find(const ZORVIK_Frame& frame) const
{
    if (frame.flags & (ZORVIK_FLAG_REMOTE | ZORVIK_FLAG_ERROR))
        return nullptr;
    const bool extended = (frame.flags & ZORVIK_FLAG_EXTENDED) != 0;
    for (const Database& db : databases_)
        if (const Message* m = db.find(frame.id, extended))
            return m;
    return nullptr;
}

const Message* SignalDatabases::findByName(const std::string& name) const
{
    for (const Database& db : databases_)
        if (const Message* m = db.findByName(name))
            return m;
    return nullptr;
}

void appendNumber(std::string& out, double v)
{
    char buf[40];
    // Whole numbers below 1e15 are exact in a double and fit a long long, so 1500.0 is written as
    // "1500" directly. The finite test comes first, since casting infinity or NaN to an integer is
    // undefined; 0.5 or 1e15 take the slower path.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        out.append(buf, r.ptr);
    } else {
        out += formatNumber(v);
    }
}

std::string signalValueText(const DecodedSignal& s)
{
    std::string out = formatNumber(s.value);
    if (!s.signal->unit.empty())
        out += " " + s.signal->unit;
    if (s.text)
        out += " (" + *s.text + ")";
    return out;
}

std::string signalLines(const Decoded& d, const std::string& indent)
{
    std::string out;
    for (const DecodedSignal& s : d.signals)
        out += indent + s.signal->name + ": " + signalValueText(s) + "\n";
    const std::string note = lengthNote(d);
    if (!note.empty())
        out += indent + "(" + note + ")\n";
    return out;
}

std::string qualifiedSignalLines(const Decoded& d)
{
    std::string out;
    for (const DecodedSignal& s : d.signals)
        out += d.message->name + "." + s.signal->name + ": " + signalValueText(s) + "\n";
    const std::string note = lengthNote(d);
    if (!note.empty())
        out += d.message->name + ": " + note + "\n";
    return out;
}

} // namespace ztool
