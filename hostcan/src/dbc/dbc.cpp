/*
 * Loads DBC text into a Database and looks things up in it. load calls loadFile, which reads the
 * file and calls parse; parse reads all statements first and then resolves them together. Failures
 * come back as a LoadResult or a message. Lookups by identifier go through byId_, which index
 * fills with positions in messages, so index must run again after messages changes.
 */
#include <hostcan/dbc.h>

#include "dbc_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hostcan::dbc {

std::string formatDiagnostic(const std::string& file, const Diagnostic& d, bool warning)
{
    std::string out = file;
    if (d.where.line > 0)
        out += ":" + std::to_string(d.where.line) + ":" + std::to_string(d.where.column);
    out += warning ? ": warning: " : ": ";
    out += d.text;
    return out;
}

std::string formatNumber(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[40];
    // Whole numbers as integers; the rest in the shortest form that reads back as exactly v.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        // Below 1e15 the cast cannot overflow. A negative zero comes out as 0.
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        return std::string(buf, r.ptr);
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The pointer leads into signals and is lost when that vector grows.
const Signal* Message::findSignal(const std::string& signalName) const
{
    const int i = signalIndex(signalName);
    return i < 0 ? nullptr : &signals[size_t(i)];
}

int Message::signalIndex(const std::string& signalName) const
{
    for (size_t i = 0; i < signals.size(); ++i)
        if (signals[i].name == signalName)
            return int(i);
    return -1;
}

const Message* Database::find(uint32_t id, bool extended) const
{
    // Bit 31 separates the two identifier kinds: standard 123 and extended 123 have the keys
    // 00000123 and 80000123.
    auto it = byId_.find(id | (extended ? 0x80000000u : 0u));
    return it == byId_.end() ? nullptr : &messages[it->second];
}

const Message* Database::findByName(const std::string& name) const
{
    for (const Message& m : messages)
        if (m.name == name)
            return &m;
    return nullptr;
}

const AttributeDefinition* Database::attributeDefinition(const std::string& name) const
{
    for (const AttributeDefinition& d : attributeDefinitions)
        if (d.name == name && !d.relation)
            return &d;
    return nullptr;
}

void Database::index()
{
    byId_.clear();
    byId_.reserve(messages.size());
    // emplace keeps the first entry, so of two messages with one identifier find returns the
    // earlier.
    for (size_t i = 0; i < messages.size(); ++i)
        byId_.emplace(messages[i].id | (messages[i].extended ? 0x80000000u : 0u), uint32_t(i));
}

LoadResult parse(const std::string& text, Database& db)
{
    db = Database();
    LoadResult result;
    try {
        detail::ParseState state;
        detail::parseStatements(text, db, state);
        detail::resolve(db, state);
        result.ok = true;
    } catch (const detail::SyntaxError& e) {
        result.error = {e.where, e.what()};
    }
    return result;
}

LoadResult loadFile(const std::string& path, Database& db)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    // An empty file sets the failure state of text, not of in, and so goes on to parse.
    if (!in || in.bad()) {
        db = Database();
        LoadResult r;
        r.error = {{0, 0}, std::string("cannot read the file: ") + std::strerror(errno ? errno : ENOENT)};
        return r;
    }
    return parse(text.str(), db);
}

std::string load(const std::string& path, Database& db, std::vector<std::string>* warnings)
{
    const LoadResult r = loadFile(path, db);
    if (!r.ok)
        return formatDiagnostic(path, r.error, false);
    // Warnings are appended to what the caller's list already holds, and only after a successful
    // load.
    if (warnings)
        for (const Diagnostic& d : db.warnings)
            warnings->push_back(formatDiagnostic(path, d, true));
    return {};
}

} // namespace hostcan::dbc
