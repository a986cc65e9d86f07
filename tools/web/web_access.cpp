/*
 * Makes the secret of a run and judges requests by it: the token first, then the Host value, then
 * the origin. The server's start() feeds makeToken and hostNamesFor into one AccessPolicy, whose
 * check gives a Verdict that verdictText turns into the text of a refusal. A policy does not
 * change once built, so the same request gets the same answer each time.
 */
#include "web_access.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace zweb {

QByteArray makeToken()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

QList<QByteArray> hostNamesFor(const QString& address, quint16 port)
{
    const QByteArray p = ":" + QByteArray::number(port);
    QHostAddress a(address);
    QList<QByteArray> names;
    if (a.isLoopback())
        names = {"127.0.0.1" + p, "[::1]" + p, "localhost" + p};
    else if (a.protocol() == QAbstractSocket::IPv6Protocol)
        names = {"[" + a.toString().toLatin1() + "]" + p};
    else
        names = {address.toLatin1() + p};
    return names;
}

namespace {

bool sameSecret(const QByteArray& a, const QByteArray& b)
{
    // For equal lengths the loop runs to the end whichever bytes differ, so the time taken does
    // not tell how many leading characters matched.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The value of t= in the query; several t= are refused rather than guessed at.
bool tokenOf(const QByteArray& target, QByteArray& token)
{
    const qsizetype q = target.indexOf('?');
    if (q < 0)
        return false;
    // "/ws?t=A&t=B" counts two and fails, as does a query with no t= at all.
    int found = 0;
    for (const QByteArray& pair : target.mid(q + 1).split('&')) {
        if (pair.startsWith("t=")) {
            token = pair.mid(2);
            ++found;
        }
    }
    return found == 1;
}

} // namespace

Verdict AccessPolicy::check(const AccessRequest& request) const
{
    QByteArray token;
    if (!tokenOf(request.target, token) || !sameSecret(token, token_))
        return Verdict::BadToken;
    // An absent Host is an empty string and so not in the list.
    if (!hosts_.contains(request.host.toLower()))
        return Verdict::BadHost;
    if (request.hasOrigin) {
        bool own = false;
        for (const QByteArray& h : hosts_)
            own = own || request.origin.toLower() == "http://" + h;
        if (!own)
            return Verdict::BadOrigin;
    }
    return Verdict::Allowed;
}

const char* verdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Allowed:
        return "allowed";
    case Verdict::BadToken:
        return "missing or wrong token: use the address zorvik web printed";
    case Verdict::BadHost:
        return "the Host header does not name this server";
    case Verdict::BadOrigin:
        return "requests from another site's page are refused";
    }
    return "refused";
}

} // namespace zweb
