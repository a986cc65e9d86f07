// decode: a candump log (-l/-L format) in, named and scaled signals out, as text, CSV (one row
// per frame) or JSON lines (one object per decoded frame), for spreadsheets and plots. The log is
// streamed: memory stays the same however long it is.
#include "commands.h"
#include "dbc_signals.h"
#include "session.h"

#include "cli/log_reader.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>

namespace ztool {

using namespace hostcan::dbc;

namespace {

enum class Format { Text, Csv, Json };

struct Chosen {
    const Message* message;
    int signal;
    std::string title;  // MSG.SIG as given
};

void appendTime(std::string& out, uint64_t us)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, us / 1000000, us % 1000000);
    out += buf;
}

void appendId(std::string& out, const Message& m)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, m.extended ? "%08" PRIX32 : "%03" PRIX32, m.id);
    out += buf;
}

std::string csvField(const std::string& s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

bool parseChosen(const zcli::ParsedArgs& args, const SignalDatabases& dbs, std::vector<Chosen>& out, std::string& error)
{
    if (!args.has("signal"))
        return true;
    for (const std::string& given : args.values.at("signal")) {
        const size_t dot = given.find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == given.size()) {
            error = "--signal takes MESSAGE.SIGNAL, not '" + given + "'";
            return false;
        }
        const std::string message = given.substr(0, dot);
        const std::string signal = given.substr(dot + 1);
        const Message* m = dbs.findByName(message);
        if (!m) {
            error = "--signal " + given + ": no message \"" + message + "\" in the databases";
            return false;
        }
        const int si = m->signalIndex(signal);
        if (si < 0) {
            error = "--signal " + given + ": message \"" + message + "\" has no signal \"" + signal + "\"";
            return false;
        }
        out.push_back({m, si, given});
    }
    return true;
}

} // namespace

int runDecode(const zcli::GlobalOptions&, const zcli::ParsedArgs& args)
{
    if (!args.has("dbc"))
        return complain("decode needs --dbc FILE (a CAN database)", kExitUsage);
    Format format = Format::Text;
    if (args.has("format")) {
        const std::string& f = args.last("format");
        if (f == "csv")
            format = Format::Csv;
        else if (f == "json")
            format = Format::Json;
        else if (f != "text")
            return complain("--format takes text, csv or json, not '" + f + "'", kExitUsage);
    }
    if (args.positionals.size() > 1)
        return complain("decode reads one log (LOG, or - for standard input)", kExitUsage);
    const std::string path = args.positionals.empty() ? "-" : args.positionals[0];

    SignalDatabases dbs;
    std::string error;
    if (!dbs.load(args.values.at("dbc"), error))
        return complain(error);
    std::vector<Chosen> chosen;
    if (!parseChosen(args, dbs, chosen, error))
        return complain(error, kExitUsage);
    zcli::LogReader reader;
    if (!reader.open(path, false, error))
        return complain(error);

    std::string out;
    if (format == Format::Csv) {
        out += "time,id,message";
        if (chosen.empty())
            out += ",signals";
        for (const Chosen& c : chosen)
            out += "," + csvField(c.title);
        out += "\n";
    }
    zcli::LogRecord record;
    Decoded d;
    std::vector<const DecodedSignal*> cells;
    while (true) {
        const zcli::LogReader::Result r = reader.next(record, error);
        if (r == zcli::LogReader::Result::End)
            break;
        if (r == zcli::LogReader::Result::Error) {
            writeStdout(out);
            return complain(error);
        }
        if (r == zcli::LogReader::Result::NoFrame)
            continue;
        // The reader checks frames against a classic session: a CAN FD frame comes as skipped
        // for that session, but read. Error frames and what cannot be read as a frame carry no
        // signals.
        const bool read = r == zcli::LogReader::Result::Record ||
                          reader.skip() == zcli::LogReader::Skip::Session || reader.skip() == zcli::LogReader::Skip::Esi;
        const Message* m = read ? dbs.find(record.frame) : nullptr;
        bool wanted = m != nullptr;
        if (m && !chosen.empty()) {
            wanted = false;
            for (const Chosen& c : chosen)
                wanted = wanted || c.message == m;
        }
        if (!wanted) {
            // As dump shows them: frames the databases do not know keep their line in the text.
            if (format == Format::Text && chosen.empty())
                out += reader.line() + "\n";
        } else {
            decodeMessage(*m, record.frame.data, record.frame.length, d);
            if (!chosen.empty()) {
                cells.assign(chosen.size(), nullptr);
                for (size_t i = 0; i < chosen.size(); ++i)
                    if (chosen[i].message == m)
                        for (const DecodedSignal& s : d.signals)
                            if (s.signal == &m->signals[size_t(chosen[i].signal)])
                                cells[i] = &s;
            }
            switch (format) {
            case Format::Text:
                out += reader.line() + "  " + m->name + "\n";
                if (chosen.empty()) {
                    out += signalLines(d, "  ");
                } else {
                    for (const DecodedSignal* s : cells)
                        if (s)
                            out += "  " + s->signal->name + ": " + signalValueText(*s) + "\n";
                }
                break;
            case Format::Csv:
                appendTime(out, record.timeUs);
                out += ',';
                appendId(out, *m);
                out += ',';
                out += csvField(m->name);
                if (chosen.empty()) {
                    for (const DecodedSignal& s : d.signals) {
                        out += ',';
                        out += csvField(s.signal->name);
                        out += '=';
                        appendNumber(out, s.value);
                    }
                } else {
                    for (const DecodedSignal* s : cells) {
                        out += ',';
                        if (s)
                            appendNumber(out, s->value);
                    }
                }
                out += "\n";
                break;
            case Format::Json: {
                out += "{\"time\": ";
                appendTime(out, record.timeUs);
                out += ", \"id\": " + std::to_string(m->id) + ", \"extended\": " + (m->extended ? "true" : "false") +
                       ", \"message\": " + jsonString(m->name) + ", \"signals\": {";
                std::string texts;
                bool first = true;
                for (const DecodedSignal& s : d.signals) {
                    if (!chosen.empty()) {
                        bool pick = false;
                        for (const DecodedSignal* c : cells)
                            pick = pick || c == &s;
                        if (!pick)
                            continue;
                    }
                    if (!first)
                        out += ", ";
                    out += jsonString(s.signal->name);
                    out += ": ";
                    if (std::isfinite(s.value))
                        appendNumber(out, s.value);
                    else
                        out += "null";
                    if (s.text)
                        texts += (texts.empty() ? "" : ", ") + jsonString(s.signal->name) + ": " + jsonString(*s.text);
                    first = false;
                }
                out += "}, \"text\": {" + texts + "}";
                if (d.lengthMismatch)
                    out += ", \"note\": " + jsonString(lengthNote(d));
                out += "}\n";
                break;
            }
            }
        }
        if (out.size() >= 65536) {
            if (!writeStdout(out))
                return kExitFailure;
            out.clear();
        }
    }
    return writeStdout(out) ? kExitOk : kExitFailure;
}

} // namespace ztool
