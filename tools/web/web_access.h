// Who may talk to `zorvik web`: the server listens on loopback unless told otherwise, and every
// request, page or WebSocket upgrade, must carry the token printed at the start, name the server
// by its own address in Host (a page of another site reached through DNS rebinding names its own)
// and, when a browser says where it comes from, come from the server's own origin (a page of
// another site must not drive the adapter through the user's browser).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace zweb {

// 128 bits from the operating system's random source, as 32 lower-case hex digits.
QByteArray makeToken();

// The Host values a browser sends for address:port: "127.0.0.1:8080", "[::1]:8080",
// "localhost:8080" for loopback; the address itself otherwise.
QList<QByteArray> hostNamesFor(const QString& address, quint16 port);

struct AccessRequest {
    QByteArray target;     // the request target as sent: "/app.js?t=TOKEN"
    QByteArray host;       // the Host header; empty when absent
    QByteArray origin;     // the Origin header; empty when absent
    bool hasOrigin = false;
};

enum class Verdict { Allowed, BadToken, BadHost, BadOrigin };

class AccessPolicy {
public:
    AccessPolicy(QByteArray token, QList<QByteArray> hosts) : token_(std::move(token)), hosts_(std::move(hosts)) {}
    // The token travels in the query ("t=TOKEN"); it is compared in constant time.
    Verdict check(const AccessRequest& request) const;
    const QByteArray& token() const { return token_; }
    const QList<QByteArray>& hosts() const { return hosts_; }

private:
    QByteArray token_;
    QList<QByteArray> hosts_;
};

// The reason for a refusal, for the 403 body and the log.
const char* verdictText(Verdict verdict);

} // namespace zweb
