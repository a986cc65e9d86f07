/*
 * Turns a message name and SIGNAL=VALUE arguments into one frame ready to send. buildDbcSend loads
 * the databases, finds the message, converts each pair through settingFor, encodes them all
 * together and checks the finished frame against the session's mode. The first problem ends it
 * with a text in error, and no adapter is touched here.
 */
#include "send_dbc.h"

#include "dbc_signals.h"
#include "session.h"

#include <hostcan/frame_text.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ztool {

using namespace hostcan::dbc;

namespace {

// A physical value: a number written in full, or a value-table label of the signal.
bool settingFor(const Signal& s, const std::string& text, SignalSetting& out, std::string& error)
{
    // strtod converts nothing from an empty text and leaves end on its terminator, which would
    // pass the test below as 0.
    if (!text.empty()) {
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The whole text must be a number: "12rpm" stops at the r, "1e999" sets errno, and "inf"
        // is not finite. Such texts are still tried as labels.
        if (errno == 0 && end && *end == '\0' && std::isfinite(v)) {
            out = SignalSetting::physical(s.name, v);
            return true;
        }
    }
    // Numbers were tried first, so a label that reads as a number cannot be chosen by name. A
    // label stands for a raw value and is passed on as such, without the signal's scaling.
    for (const auto& [raw, label] : s.values) {
        if (label == text) {
            out = SignalSetting::rawValue(s.name, uint64_t(raw));
            return true;
        }
    }
    error = "signal \"" + s.name + "\": '" + text + "' is neither a number nor one of its values";
    if (!s.values.empty()) {
        error += " (";
        size_t shown = 0;
        for (const auto& entry : s.values) {
            // At most eight labels are listed; a ninth entry only adds the dots.
            if (shown++ == 8) {
                error += ", ...";
                break;
            }
            error += (shown > 1 ? ", " : "") + entry.second;
        }
        error += ")";
    }
    return false;
}

} // namespace

bool buildDbcSend(const zcli::ParsedArgs& args, bool fdSession, DbcSend& out, std::string& error, int& exitCode)
{
    // Usage error is the preset for all failures but a database that does not load. It is left in
    // place on success too, so exitCode means something only when false is returned.
    exitCode = kExitUsage;
    SignalDatabases dbs;
    if (!dbs.load(args.values.at("dbc"), error)) {
        exitCode = kExitFailure;
        return false;
    }
    if (args.positionals.empty()) {
        error = "send --dbc needs a MESSAGE and its SIGNAL=VALUE pairs";
        return false;
    }
    const Message* m = dbs.findByName(args.positionals[0]);
    if (!m) {
        error = "no message \"" + args.positionals[0] + "\" in the databases";
        return false;
    }
    std::vector<SignalSetting> settings;
    for (size_t i = 1; i < args.positionals.size(); ++i) {
        const std::string& given = args.positionals[i];
        // The first equals sign splits the pair, so a label may contain others: "Mode=a=b" sets
        // Mode to "a=b". An empty name is refused.
        const size_t eq = given.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "'" + given + "' is no SIGNAL=VALUE";
            return false;
        }
        const Signal* s = m->findSignal(given.substr(0, eq));
        if (!s) {
            error = "message \"" + m->name + "\" has no signal \"" + given.substr(0, eq) + "\"";
            return false;
        }
        SignalSetting setting;
        if (!settingFor(*s, given.substr(eq + 1), setting, error))
            return false;
        settings.push_back(std::move(setting));
    }
    const EncodeResult encoded = encode(*m, settings);
    if (!encoded.ok) {
        error = encoded.error;
        return false;
    }
    out.warnings = encoded.warnings;
    ZORVIK_Frame& f = out.frame;
    // Clearing the whole frame also zeroes the data bytes that the encoded message does not fill.
    f = ZORVIK_Frame{};
    f.id = m->id;
    f.flags = m->extended ? ZORVIK_FLAG_EXTENDED : 0;
    unsigned length = unsigned(encoded.data.size());
    // A CAN FD session sends every data frame as CAN FD; a message longer than 8 bytes needs one.
    if (m->fd || fdSession) {
        f.flags |= ZORVIK_FLAG_FD;
        // CAN FD has no 10-byte frame, for instance; the next length is 12. The copy below uses
        // the encoded size, so any added bytes stay zero.
        length = hostcan::fdLengthFor(length);
    }
    f.length = uint8_t(length);
    std::memcpy(f.data, encoded.data.data(), encoded.data.size());
    const std::string why = hostcan::frameRejection(f, fdSession);
    if (!why.empty()) {
        error = "cannot send message \"" + m->name + "\": " + why;
        return false;
    }
    return true;
}

} // namespace ztool
