/*
 * Turns one text message from a page into a PageRequest, or into an error text that names what is
 * wrong. The checks run from the outside in: size, JSON, "ref", kind, the set of field names, then
 * the type and range of each value. The table in kindDef says which fields a kind takes and the
 * switch in parsePageRequest reads them, so a new kind needs both. errorReply builds the answer
 * the server sends when parsing or a later step fails.
 */
#include "web_messages.h"

#include "cli/echo_text.h"
#include <hostcan/frame_text.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

#include <cmath>

namespace zweb {

namespace {

// One row of the protocol: a field in neither set is refused, and one in fields must be there.
struct KindDef {
    const char* name;
    PageRequest::Kind kind;
    QSet<QString> fields;   // besides "kind" and the optional "ref"
    QSet<QString> optional = {};
};

const KindDef* kindDef(const QString& name)
{
    // Static, so the table is built once and the pointers handed out stay valid after the call.
    static const KindDef defs[] = {
        {"control", PageRequest::Kind::Control, {"take"}},
        {"send", PageRequest::Kind::Send, {"text"}},
        {"periodic", PageRequest::Kind::Periodic, {"text", "periodMs"}},
        {"stop", PageRequest::Kind::Stop, {}},
        {"terminator", PageRequest::Kind::Terminator, {"on"}},
        {"record", PageRequest::Kind::Record, {"on"}},
        {"database", PageRequest::Kind::Database, {"name", "text"}},
        {"select", PageRequest::Kind::Select, {"id", "extended"}},
        {"plot", PageRequest::Kind::Plot, {"signals"}},
        {"sendSignals", PageRequest::Kind::SendSignals, {"message", "values"}, {"periodMs"}},
    };
    for (const KindDef& d : defs)
        if (name == QLatin1String(d.name))
            return &d;
    return nullptr;
}

// A JSON number that is a whole number within [lo, hi].
bool wholeNumber(const QJsonValue& v, double lo, double hi, int64_t& out)
{
    // A number in quotes is a string in JSON and fails here.
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // The range is checked before the cast, since converting a double that int64_t cannot hold is
    // undefined. 2.5 fails because its floor is 2; out keeps its old value on each failure.
    if (!std::isfinite(d) || d != std::floor(d) || d < lo || d > hi)
        return false;
    out = static_cast<int64_t>(d);
    return true;
}

// Shared by send and periodic: parses the text into out.frame, then asks whether this session can
// send it. out.text is set before parsing, so the errors can quote it.
bool frameField(const QJsonObject& o, bool fdSession, PageRequest& out, QString& error)
{
    const QJsonValue v = o.value("text");
    if (!v.isString()) {
        error = "\"text\" must be a string with a frame such as 123#DEADBEEF";
        return false;
    }
    out.text = v.toString().toStdString();
    std::string why;
    if (!hostcan::parseFrame(out.text, out.frame, why, &out.note)) {
        error = QString::fromStdString("bad frame '" + zcli::echoed(out.text) + "': " + why);
        return false;
    }
    why = hostcan::frameRejection(out.frame, fdSession);
    // An empty reason means the frame is accepted.
    if (!why.empty()) {
        error = QString::fromStdString("cannot send '" + zcli::echoed(out.text) + "': " + why);
        return false;
    }
    return true;
}

} // namespace

// On false, out may be partly filled, but out.ref is already right for the error reply: the page's
// number if one was read, else -1.
bool parsePageRequest(const QByteArray& message, bool fdSession, PageRequest& out, QString& error)
{
    out = PageRequest{};
    if (message.size() > kMaxDatabaseRequestBytes) {
        error = QString("message too long (%1 bytes, at most %2)").arg(message.size()).arg(kMaxRequestBytes);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(message, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = "not JSON: " + parseError.errorString();
        return false;
    }
    if (!doc.isObject()) {
        error = "a message must be a JSON object";
        return false;
    }
    const QJsonObject o = doc.object();
    if (o.contains("ref") && !wholeNumber(o.value("ref"), 0, 2147483647.0, out.ref)) {
        error = "\"ref\" must be a whole number from 0 to 2147483647";
        return false;
    }
    const QJsonValue kind = o.value("kind");
    const KindDef* def = kind.isString() ? kindDef(kind.toString()) : nullptr;
    if (!def) {
        error = kind.isString() ? "unknown kind '" + kind.toString().left(40) + "'" : "\"kind\" must be a string";
        return false;
    }
    out.kind = def->kind;
    // Only now is the kind known, so the small limit is applied here: 5000 bytes pass as a
    // database but not as a send, whose limit is 4096.
    if (message.size() > kMaxRequestBytes && out.kind != PageRequest::Kind::Database) {
        error = QString("message too long (%1 bytes, at most %2)").arg(message.size()).arg(kMaxRequestBytes);
        return false;
    }
    // A misspelt field is an error instead of being passed over: "period" in a periodic request is
    // named as unknown before the missing "periodMs" is looked for.
    for (auto it = o.begin(); it != o.end(); ++it)
        if (it.key() != "kind" && it.key() != "ref" && !def->fields.contains(it.key()) && !def->optional.contains(it.key())) {
            error = QString("unknown field '%1' in %2").arg(it.key().left(40), def->name);
            return false;
        }
    for (const QString& f : def->fields)
        if (!o.contains(f)) {
            error = QString("%1 needs \"%2\"").arg(def->name, f);
            return false;
        }
    switch (out.kind) {
    case PageRequest::Kind::Control:
    case PageRequest::Kind::Terminator:
    case PageRequest::Kind::Record: {
        // The three switches differ only in the field name: control has "take", the others "on".
        const QJsonValue v = o.value(out.kind == PageRequest::Kind::Control ? "take" : "on");
        if (!v.isBool()) {
            error = QString("%1: \"%2\" must be true or false")
                        .arg(def->name, out.kind == PageRequest::Kind::Control ? "take" : "on");
            return false;
        }
        out.on = v.toBool();
        return true;
    }
    case PageRequest::Kind::Send:
        return frameField(o, fdSession, out, error);
    case PageRequest::Kind::Periodic: {
        int64_t period = 0;
        if (!wholeNumber(o.value("periodMs"), kMinPeriodMs, kMaxPeriodMs, period)) {
            error = QString("\"periodMs\" must be a whole number from %1 to %2").arg(kMinPeriodMs).arg(kMaxPeriodMs);
            return false;
        }
        out.periodMs = static_cast<uint32_t>(period);
        return frameField(o, fdSession, out, error);
    }
    case PageRequest::Kind::Stop:
        return true;
    case PageRequest::Kind::Database: {
        const QJsonValue name = o.value("name"), text = o.value("text");
        if (!name.isString() || !text.isString()) {
            error = "database: \"name\" and \"text\" must be strings";
            return false;
        }
        out.name = name.toString().left(200).toStdString();
        out.text = text.toString().toStdString();
        // Counted in UTF-8 bytes after unescaping. The message limit leaves two bytes for each
        // byte of text, so a line feed written as \n still fits; this is the check on the text
        // itself.
        if (qsizetype(out.text.size()) > kMaxDatabaseBytes) {
            error = QString("database too large (%1 bytes, at most %2)").arg(out.text.size()).arg(kMaxDatabaseBytes);
            return false;
        }
        return true;
    }
    case PageRequest::Kind::Select: {
        int64_t id = 0;
        if (!wholeNumber(o.value("id"), 0, 0x1FFFFFFF, id) || !o.value("extended").isBool()) {
            error = "select: \"id\" must be a whole number from 0 to 536870911 and \"extended\" true or false";
            return false;
        }
        out.id = uint32_t(id);
        out.on = o.value("extended").toBool();
        // A standard id has 11 bits: 2047 passes and 2048 needs "extended" true.
        if (!out.on && out.id > 0x7FF) {
            error = "select: a standard id is at most 2047 (7FF)";
            return false;
        }
        return true;
    }
    case PageRequest::Kind::Plot: {
        const QJsonValue list = o.value("signals");
        if (!list.isArray()) {
            error = "plot: \"signals\" must be a list of \"Message.Signal\" names";
            return false;
        }
        for (const QJsonValue& v : list.toArray()) {
            if (!v.isString()) {
                error = "plot: \"signals\" must be a list of \"Message.Signal\" names";
                return false;
            }
            out.plotted.push_back(v.toString().toStdString());
        }
        // Eight names pass and nine are refused. An empty list passes too and means that plotting
        // stops.
        if (out.plotted.size() > kMaxPlotted) {
            error = QString("plot: at most %1 signals at a time").arg(kMaxPlotted);
            return false;
        }
        return true;
    }
    case PageRequest::Kind::SendSignals: {
        if (!o.value("message").isString() || !o.value("values").isObject()) {
            error = "sendSignals: \"message\" must be a string and \"values\" an object of signal: value";
            return false;
        }
        out.name = o.value("message").toString().toStdString();
        const QJsonObject values = o.value("values").toObject();
        // The keys of a QJsonObject are unique, so a signal comes at most once. Whether names and
        // values fit the message is found later, by PageSignals::encode.
        for (auto it = values.begin(); it != values.end(); ++it) {
            SignalInput in;
            in.signal = it.key().toStdString();
            if (it.value().isDouble()) {
                in.isNumber = true;
                in.number = it.value().toDouble();
            } else if (it.value().isString()) {
                in.text = it.value().toString().toStdString();
            } else {
                error = QString("sendSignals: the value of \"%1\" must be a number or a text").arg(it.key().left(40));
                return false;
            }
            out.values.push_back(std::move(in));
        }
        // Left out, periodMs stays 0, which the server takes as send once; a page cannot write 0
        // itself, as the least allowed is 1.
        if (o.contains("periodMs")) {
            int64_t period = 0;
            if (!wholeNumber(o.value("periodMs"), kMinPeriodMs, kMaxPeriodMs, period)) {
                error = QString("\"periodMs\" must be a whole number from %1 to %2").arg(kMinPeriodMs).arg(kMaxPeriodMs);
                return false;
            }
            out.periodMs = uint32_t(period);
        }
        return true;
    }
    }
    return false;
}

QJsonObject errorReply(const QString& message, int64_t ref)
{
    QJsonObject o{{"kind", "error"}, {"message", message}};
    // A negative ref stands for none and is left out, so the page does not match the error to a
    // request.
    if (ref >= 0)
        o.insert("ref", static_cast<double>(ref));
    return o;
}

} // namespace zweb
