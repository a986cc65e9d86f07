// What the page may ask of the server, read strictly: a JSON object of a known kind with exactly
// its fields, each of its type and range. Anything else is answered with an error and changes
// nothing; the connection stays up.
#pragma once

#include "signal_view.h"

#include <zorvik.h>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace zweb {

// Larger messages are refused before they are parsed; only a database may be larger (its text
// up to kMaxDatabaseBytes).
constexpr qsizetype kMaxRequestBytes = 4096;
constexpr qsizetype kMaxDatabaseRequestBytes = 2 * kMaxDatabaseBytes + 8192; // its text JSON-escaped
constexpr uint32_t kMinPeriodMs = 1;
constexpr uint32_t kMaxPeriodMs = 3600000;

struct PageRequest {
    enum class Kind { Control, Send, Periodic, Stop, Terminator, Record, Database, Select, Plot, SendSignals };
    Kind kind = Kind::Control;
    int64_t ref = -1;      // the page's number for the request, echoed in the answer; -1 none
    bool on = false;       // control: take (true) or give back; terminator, record: on or off
    std::string text;      // send, periodic: the frame as cansend takes it
    ZORVIK_Frame frame{};  // ... and as parsed
    std::string note;      // what the parser changed, as send reports it (a CAN FD frame padded)
    uint32_t periodMs = 0; // periodic; sendSignals: 0 once, else periodic
    std::string name;      // database: its file name; sendSignals: the message
    uint32_t id = 0;       // select: the message's id (extended in `on`)
    std::vector<std::string> plotted;  // plot: "Message.Signal" each
    std::vector<SignalInput> values;   // sendSignals
};

// fdSession: the frame is checked against the session's rules, as `zorvik send` checks it.
bool parsePageRequest(const QByteArray& message, bool fdSession, PageRequest& out, QString& error);

// {"kind":"error","message":...} with "ref" when the request had a usable one.
QJsonObject errorReply(const QString& message, int64_t ref = -1);

} // namespace zweb
