/*
 * Serves the page and its WebSocket. A connection first meets a GateServer, which peeks at the
 * request head and hands the socket to Qt's HTTP server only when the access policy allows it;
 * handleRequest then answers files and recordings, and acceptWebSocket turns an upgrade into a
 * Page. From there onMessage passes requests to the bus or to the page's signals, while the timer
 * drives tick, which sends results and updates. The pages share controller_, the id of the one
 * page that may send, or 0. start must come before url, since it sets port and token.
 */
#include "web_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTcpSocket>
#include <QWebSocket>

#include <hostcan/frame_text.h>

// Warnings are on by default and info is not, so the refusals logged with qCInfo show only when
// this category is enabled.
Q_LOGGING_CATEGORY(lcWeb, "zorvik.tool.web", QtWarningMsg)

namespace zweb {

namespace {

constexpr qint64 kMaxHeadBytes = 16384;
constexpr int kHeadTimeoutMs = 10000;

// The value of one header in a request head (case-insensitive name); present tells whether it was.
QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name, bool* present = nullptr)
{
    if (present)
        *present = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].left(colon).trimmed().toLower() == name) {
            if (present)
                *present = true;
            return lines[i].mid(colon + 1).trimmed();
        }
    }
    return QByteArray();
}

// Writes a complete response by hand, as Qt's HTTP server has not got the socket yet.
// disconnectFromHost sends what is still buffered before it closes, where abort would drop the
// reason.
void refuse(QTcpSocket* socket, int status, const QByteArray& reason)
{
    const QByteArray body = reason + "\n";
    const QByteArray statusText = status == 403 ? "Forbidden" : status == 431 ? "Request Header Fields Too Large" : "Bad Request";
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " " + statusText +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

struct Resource {
    const char* path;
    const char* file;
    const char* type;
};
// Paths are matched whole against this table and the files come from the program's Qt resources,
// so a request path is not used as a file name here.
const Resource kResources[] = {
    {"/", ":/zorvik/web/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/zorvik/web/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", ":/zorvik/web/style.css", "text/css; charset=utf-8"},
    {"/vendor/uPlot.iife.min.js", ":/zorvik/web/vendor/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"/vendor/uPlot.min.css", ":/zorvik/web/vendor/uPlot.min.css", "text/css; charset=utf-8"},
};

} // namespace

// Takes the place of QTcpServer's own handling, which would queue the socket at once: it becomes
// pending only after inspect has let it through.
void GateServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
    // With the socket itself as receiver, this connection outlives the disconnect in inspect that
    // cuts the ones to this server.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A connection that never finishes its request head is not kept.
    QTimer::singleShot(kHeadTimeoutMs, socket, [socket] {
        if (socket->property("zorvikPassed").isNull())
            socket->abort();
    });
}

// Runs again whenever bytes arrive. Nothing is consumed, so each run sees the head from its start
// until the empty line that ends it is there.
void GateServer::inspect(QTcpSocket* socket)
{
    const QByteArray seen = socket->peek(kMaxHeadBytes);
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
        if (seen.size() >= kMaxHeadBytes)
            refuse(socket, 431, "request head too large");
        return;
    }
    const QList<QByteArray> lines = seen.left(end).split('\n');
    QList<QByteArray> trimmed;
    for (const QByteArray& l : lines)
        trimmed.append(l.trimmed());
    const QList<QByteArray> requestLine = trimmed.value(0).split(' ');
    if (requestLine.size() != 3) {
        refuse(socket, 400, "bad request line");
        return;
    }
    AccessRequest request;
    request.target = requestLine[1];
    request.host = headerValue(trimmed, "host");
    request.origin = headerValue(trimmed, "origin", &request.hasOrigin);
    const Verdict verdict = check_(request);
    if (verdict != Verdict::Allowed) {
        qCInfo(lcWeb) << "refused" << socket->peerAddress().toString() << verdictText(verdict);
        refuse(socket, 403, verdictText(verdict));
        return;
    }
    // Passed: from here on Qt's server reads the socket, the request head included (only peeked).
    disconnect(socket, nullptr, this, nullptr);
    // Read by the timer of incomingConnection, which otherwise aborts the socket after ten
    // seconds.
    socket->setProperty("zorvikPassed", true);
    addPendingConnection(socket);
    // The bytes have already been announced once and may be all there are, so Qt's server would
    // wait for a signal that does not come. The zero timer raises it from the event loop, after
    // this call has returned.
    QTimer::singleShot(0, socket, [socket] { Q_EMIT socket->readyRead(); });
}

WebServer::WebServer(LiveState& state, BusLink& bus, QObject* parent)
    : QAbstractHttpServer(parent), state_(state), bus_(bus)
{
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &WebServer::acceptWebSocket);
    connect(&timer_, &QTimer::timeout, this, &WebServer::tick);
    clock_.start();
}

WebServer::~WebServer()
{
    timer_.stop();
    // A socket closing now must not call back into a server that is going.
    for (auto& entry : pages_)
        QObject::disconnect(entry.second.socket.get(), nullptr, this, nullptr);
    pages_.clear();
}

bool WebServer::start(const QString& address, quint16 port, QString& error)
{
    const QByteArray token = makeToken();
    const bool loopback = address == "127.0.0.1";
    QHostAddress first(address);
    if (first.isNull()) {
        error = "--listen " + address + ": not an IP address";
        return false;
    }
    // Looks policy_ up at each request, because the gates exist before it does; until then the
    // answer is BadToken.
    auto check = [this](const AccessRequest& r) { return policy_ ? policy_->check(r) : Verdict::BadToken; };
    auto* gate = new GateServer(check, this);
    if (!gate->listen(first, port)) {
        error = QString("cannot listen on %1 port %2: %3").arg(address).arg(port).arg(gate->errorString());
        delete gate;
        return false;
    }
    // Port 0 asks the system for a free port, so the real number is read back and used for the
    // second gate, the Host names and the url.
    port_ = gate->serverPort();
    gates_.push_back(gate);
    bind(gate);
    if (loopback) {
        // A browser may resolve localhost to either loopback address, so IPv6 gets a gate on the
        // same port. Its failure is only logged: the IPv4 gate works without it.
        auto* six = new GateServer(check, this);
        if (six->listen(QHostAddress::LocalHostIPv6, port_)) {
            gates_.push_back(six);
            bind(six);
        } else {
            qCInfo(lcWeb) << "not listening on ::1:" << six->errorString();
            delete six;
        }
    }
    address_ = address;
    // Made after listening because the allowed Host values contain the port in use.
    policy_ = std::make_unique<AccessPolicy>(token, hostNamesFor(address, port_));
    timer_.start(kUpdateIntervalMs);
    return true;
}

void WebServer::setDatabases(const SharedDatabases* shared)
{
    // Call it before pages connect: acceptWebSocket gives this pointer to each new PageSignals,
    // and pages already open keep theirs. The databases must outlive the pages.
    shared_ = shared;
    sharedJson_ = QJsonArray();
    // names and warnings need an entry for each database; at() throws when one is short.
    if (shared)
        for (size_t i = 0; i < shared->databases.size(); ++i)
            sharedJson_.append(databaseJson(shared->databases[i], shared->names.at(i), "--dbc", shared->warnings.at(i)));
}

// An IPv6 address goes in brackets, or its colons would run into the one before the port.
QString WebServer::url() const
{
    QHostAddress a(address_);
    const QString host = a.protocol() == QAbstractSocket::IPv6Protocol ? "[" + a.toString() + "]" : a.toString();
    return QString("http://%1:%2/?t=%3").arg(host).arg(port_).arg(QString::fromLatin1(token()));
}

// Returns true on each path, refusals and unknown paths included, which tells Qt to look no
// further for a handler.
bool WebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    // A later request on a kept-alive connection is checked like the first.
    AccessRequest access;
    // Puts path and query back together in the form of a request target, still encoded, since the
    // policy looks for t= behind the question mark.
    access.target = request.url().path(QUrl::FullyEncoded).toLatin1();
    if (request.url().hasQuery())
        access.target += "?" + request.url().query(QUrl::FullyEncoded).toLatin1();
    access.host = request.value("host");
    for (const auto& header : request.headers())
        if (header.first.compare("origin", Qt::CaseInsensitive) == 0) {
            access.hasOrigin = true;
            access.origin = header.second;
        }
    const Verdict verdict = policy_ ? policy_->check(access) : Verdict::BadToken;
    if (verdict != Verdict::Allowed) {
        responder.write(QByteArray(verdictText(verdict)) + "\n", "text/plain; charset=utf-8",
                        QHttpServerResponder::StatusCode::Forbidden);
        return true;
    }
    // Qt's server offers the WebSocket upgrade here too before it hands the socket over to
    // acceptWebSocket: nothing is written for it.
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0 && request.url().path() == "/ws")
        return true;
    if (request.method() != QHttpServerRequest::Method::Get) {
        responder.write(QByteArray("only GET\n"), "text/plain; charset=utf-8",
                        QHttpServerResponder::StatusCode::MethodNotAllowed);
        return true;
    }
    const QString path = request.url().path();
    if (path == "/recordings" || path.startsWith("/recordings/")) {
        serveRecordings(path, responder);
        return true;
    }
    for (const Resource& r : kResources) {
        if (path != QLatin1String(r.path))
            continue;
        QFile file(QString::fromLatin1(r.file));
        // A resource that cannot be opened ends the search and is answered as not found.
        if (!file.open(QIODevice::ReadOnly))
            break;
        QByteArray body = file.readAll();
        // Must come before Content-Length is taken, as the token is not as long as its
        // placeholder.
        if (path == "/")
            body.replace("%TOKEN%", token());
        responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
        // The address and the page both hold the token: no-store keeps copies out of the browser's
        // cache, and no-referrer keeps the address out of the Referer header.
        responder.writeHeaders({{"Content-Type", r.type},
                                {"Content-Length", QByteArray::number(body.size())},
                                {"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Content-Security-Policy",
                                 "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'"}});
        responder.writeBody(body);
        return true;
    }
    responder.write(QByteArray("not found\n"), "text/plain; charset=utf-8", QHttpServerResponder::StatusCode::NotFound);
    return true;
}

// Takes zorvik-12345678-123456.log and the same with -7 before .log, but not four digits there.
// The pattern has no place for a slash.
static bool isRecordingName(const QString& name)
{
    static const QRegularExpression pattern("^zorvik-[0-9]{8}-[0-9]{6}(-[0-9]{1,3})?\\.log$");
    return pattern.match(name).hasMatch();
}

void WebServer::serveRecordings(const QString& path, QHttpServerResponder& responder)
{
    const QString folder = bus_.recordingsFolder();
    if (path == "/recordings") {
        QJsonArray list;
        // QDir reads an empty path as the current directory, so without a folder the list stays
        // empty.
        if (!folder.isEmpty())
            for (const QFileInfo& f : QDir(folder).entryInfoList({"zorvik-*.log"}, QDir::Files, QDir::Name))
                if (isRecordingName(f.fileName()))
                    list.append(QJsonObject{{"name", f.fileName()}, {"bytes", static_cast<double>(f.size())}});
        responder.write(QJsonDocument(QJsonObject{{"folder", folder}, {"recordings", list}}));
        return;
    }
    // Only names the server itself gives are served: nothing outside the folder can be named.
    const QString name = path.mid(int(strlen("/recordings/")));
    QFile file(QDir(folder).filePath(name));
    // The order matters: the file is opened only when there is a folder and the name has passed.
    if (folder.isEmpty() || !isRecordingName(name) || !file.open(QIODevice::ReadOnly)) {
        responder.write(QByteArray("no such recording\n"), "text/plain; charset=utf-8",
                        QHttpServerResponder::StatusCode::NotFound);
        return;
    }
    responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
    responder.writeHeaders({{"Content-Type", "text/plain; charset=utf-8"},
                            {"Content-Length", QByteArray::number(file.size())},
                            {"Content-Disposition", "attachment; filename=\"" + name.toLatin1() + "\""},
                            {"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"}});
    responder.writeBody(file.readAll());
}

void WebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

void WebServer::acceptWebSocket()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        if (!socket)
            continue;
        // The gate checked the upgrade's head; its path and origin are checked once more here,
        // in case it came on a connection kept alive after another request.
        AccessRequest access;
        access.target = socket->requestUrl().toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toLatin1();
        if (access.target.isEmpty() || access.target[0] != '/')
            access.target.prepend('/');
        access.host = policy_ ? policy_->hosts().value(0) : QByteArray();
        access.origin = socket->origin().toLatin1();
        access.hasOrigin = !socket->origin().isEmpty();
        const Verdict verdict = policy_ ? policy_->check(access) : Verdict::BadToken;
        if (verdict != Verdict::Allowed || socket->requestUrl().path() != "/ws") {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, verdictText(verdict));
            QWebSocket* raw = socket.release();
            raw->deleteLater();
            continue;
        }
        if (int(pages_.size()) >= kMaxPages) {
            socket->close(QWebSocketProtocol::CloseCodeAbnormalDisconnection, "too many pages open");
            socket.release()->deleteLater();
            continue;
        }
        // No page may get id 0, as controller_ uses 0 for nobody.
        const int id = nextId_++;
        QWebSocket* raw = socket.get();
        // Without a Qt parent the unique_ptr in Page is the only owner; a parent would delete the
        // socket a second time.
        socket->setParent(nullptr);
        // A database dropped onto the page is the largest message there is.
        socket->setMaxAllowedIncomingMessageSize(quint64(kMaxDatabaseRequestBytes));
        socket->setMaxAllowedIncomingFrameSize(quint64(kMaxDatabaseRequestBytes));
        // The handlers hold the id and look the page up when they run, so a signal that comes
        // after dropPage finds nothing instead of a dangling Page.
        connect(raw, &QWebSocket::textMessageReceived, this, [this, id](const QString& text) { onMessage(id, text); });
        connect(raw, &QWebSocket::binaryMessageReceived, this, [this, id](const QByteArray&) {
            auto it = pages_.find(id);
            if (it != pages_.end())
                sendJson(it->second, errorReply("binary messages are not understood; send JSON text"));
        });
        connect(raw, &QWebSocket::disconnected, this, [this, id] { dropPage(id); });
        Page page;
        page.socket = std::move(socket);
        // A new page starts at the newest frame, for its trace as for its signals; it is not sent
        // the history.
        page.cursor = state_.cursorAtEnd();
        page.decoded = std::make_unique<PageSignals>(shared_);
        page.decodedSeq = page.cursor.nextSeq;
        pages_.emplace(id, std::move(page));
        // The first page to come gets control unasked; this is set before hello, which reports it.
        if (controller_ == 0)
            controller_ = id;
        sendJson(pages_.at(id), hello(id));
        announceControl();
    }
}

QJsonObject WebServer::hello(int id) const
{
    return QJsonObject{{"kind", "hello"},
                       {"page", id},
                       {"control", controller_ == id},
                       {"fd", bus_.fd()},
                       {"info", bus_.info()},
                       {"series", state_.series()},
                       {"databases", sharedJson_},
                       {"updatesPerSecond", 1000 / kUpdateIntervalMs}};
}

// With page 2 in control, page 2 is told control true and page 3 heldElsewhere true; with nobody
// in control both are false for each page, and any may take it.
void WebServer::announceControl()
{
    for (auto& entry : pages_)
        sendJson(entry.second, QJsonObject{{"kind", "control"},
                                           {"control", controller_ == entry.first},
                                           {"heldElsewhere", controller_ != 0 && controller_ != entry.first}});
}

// Only periodic sending ends with the page; recording and the terminator are not touched. Control
// then stays free until a page asks for it or a new one connects.
void WebServer::dropPage(int id)
{
    auto it = pages_.find(id);
    if (it == pages_.end())
        return;
    it->second.socket.release()->deleteLater(); // it is in the middle of emitting disconnected
    pages_.erase(it);
    if (controller_ == id) {
        controller_ = 0;
        // The periodic sending belongs to the page that started it.
        bus_.periodic(ZORVIK_Frame{}, 0, id, -1);
        announceControl();
    }
}

void WebServer::sendJson(Page& page, const QJsonObject& object)
{
    page.socket->sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

// Requests are sorted by what they need: control changes come first, then views of signals, which
// any page may ask for as they send nothing; what is left drives the bus and needs control.
void WebServer::onMessage(int id, const QString& text)
{
    auto it = pages_.find(id);
    if (it == pages_.end())
        return;
    Page& page = it->second;
    PageRequest request;
    QString error;
    if (!parsePageRequest(text.toUtf8(), bus_.fd(), request, error)) {
        sendJson(page, errorReply(error, request.ref));
        return;
    }
    if (request.kind == PageRequest::Kind::Control) {
        if (request.on && controller_ != 0 && controller_ != id) {
            sendJson(page, errorReply("another page holds control; it must give it back first", request.ref));
            return;
        }
        if (request.on)
            controller_ = id;
        else if (controller_ == id) {
            controller_ = 0;
            // Period 0 means stop, so the frame is only a filler; ref -1 marks that no stop
            // request stands behind it.
            bus_.periodic(ZORVIK_Frame{}, 0, id, -1);
        }
        announceControl();
        return;
    }
    if (request.kind == PageRequest::Kind::Database || request.kind == PageRequest::Kind::Select ||
        request.kind == PageRequest::Kind::Plot) {
        onSignalRequest(id, page, request);
        return;
    }
    if (controller_ != id) {
        sendJson(page, errorReply(controller_ ? "another page holds control; this one only watches"
                                              : "take control first to send",
                                  request.ref));
        return;
    }
    // These calls only hand the job over; its outcome comes back through takeOutcomes in tick,
    // matched to the page by id and to the request by ref.
    switch (request.kind) {
    case PageRequest::Kind::Send:
        bus_.send(request.frame, id, request.ref);
        break;
    case PageRequest::Kind::Periodic:
        bus_.periodic(request.frame, request.periodMs, id, request.ref);
        break;
    case PageRequest::Kind::Stop:
        bus_.periodic(ZORVIK_Frame{}, 0, id, request.ref);
        break;
    case PageRequest::Kind::Terminator:
        bus_.terminator(request.on, id, request.ref);
        break;
    case PageRequest::Kind::Record:
        bus_.record(request.on, id, request.ref);
        break;
    case PageRequest::Kind::SendSignals: {
        ZORVIK_Frame frame{};
        std::vector<std::string> warnings;
        std::string why;
        // Encoding fails before the bus is touched, so the page gets one error and nothing is
        // sent.
        if (!page.decoded->encode(request.name, request.values, bus_.fd(), frame, warnings, why)) {
            sendJson(page, errorReply(QString::fromStdString(why), request.ref));
            return;
        }
        if (request.periodMs)
            bus_.periodic(frame, request.periodMs, id, request.ref);
        else
            bus_.send(frame, id, request.ref);
        QJsonArray w;
        for (const std::string& text : warnings)
            w.append(QString::fromStdString(text));
        sendJson(page, QJsonObject{{"kind", "encoded"},
                                   {"ref", double(request.ref)},
                                   {"message", QString::fromStdString(request.name)},
                                   {"text", QString::fromStdString(hostcan::formatFrame(frame))},
                                   {"warnings", w}});
        break;
    }
    case PageRequest::Kind::Control:
    case PageRequest::Kind::Database:
    case PageRequest::Kind::Select:
    case PageRequest::Kind::Plot:
        break;
    }
    if (!request.note.empty())
        sendJson(page, QJsonObject{{"kind", "note"}, {"ref", double(request.ref)}, {"message", QString::fromStdString(request.note)}});
}

void WebServer::onSignalRequest(int id, Page& page, const PageRequest& request)
{
    std::string why;
    switch (request.kind) {
    case PageRequest::Kind::Database: {
        // Any page may load a database for its own view; one each, and all together bounded.
        qsizetype others = 0;
        // The page's own database is left out, since a new one replaces it: with 14 MiB in other
        // pages a 2 MiB text fits and a 3 MiB one is refused, whatever this page held.
        for (const auto& entry : pages_)
            if (entry.first != id)
                others += entry.second.decoded->loadedBytes();
        if (others + qsizetype(request.text.size()) > kMaxLoadedBytesTotal) {
            sendJson(page, errorReply(QString("the databases loaded by the open pages take %1 KiB already; at most %2 KiB "
                                              "together (close a page or load a smaller one)")
                                          .arg(others / 1024)
                                          .arg(kMaxLoadedBytesTotal / 1024),
                                      request.ref));
            return;
        }
        std::vector<std::string> warnings;
        if (!page.decoded->load(request.name, request.text, warnings, why)) {
            sendJson(page, errorReply(QString::fromStdString(why), request.ref));
            return;
        }
        QJsonObject reply = databaseJson(*page.decoded->own(), request.name, "page", warnings);
        reply.insert("ref", double(request.ref));
        sendJson(page, reply);
        return;
    }
    case PageRequest::Kind::Select:
        if (!page.decoded->select(request.id, request.on, why))
            sendJson(page, errorReply(QString::fromStdString(why), request.ref));
        break;
    case PageRequest::Kind::Plot:
        if (!page.decoded->plot(request.plotted, request.ref, why))
            sendJson(page, errorReply(QString::fromStdString(why), request.ref));
        break;
    default:
        break;
    }
    // tick decodes nothing for a page with neither selection nor plots, so its position would stay
    // behind. Moving it to the end here makes a later choice start from this point and not from
    // where decoding stopped.
    if (!page.decoded->active())
        page.decodedSeq = state_.cursorAtEnd().nextSeq;
}

void WebServer::tick()
{
    const int64_t nowMs = clock_.elapsed();
    if (nowMs >= nextSampleMs_) {
        lastSample_ = LiveState::sampleJson(state_.sample(nowMs, clock_.nsecsElapsed() / 1000));
        newSample_ = true;
        // Counted from now and not from the time that was due, so a late tick does not cause a
        // burst of samples.
        nextSampleMs_ = nowMs + kSampleIntervalMs;
    }
    // Results are collected even with no page open; one whose page has gone is dropped.
    for (const TxOutcome& o : bus_.takeOutcomes()) {
        auto it = pages_.find(o.client);
        if (it == pages_.end())
            continue;
        sendJson(it->second, QJsonObject{{"kind", "result"},
                                         {"ref", double(o.ref)},
                                         {"ok", o.ok},
                                         {"status", o.status},
                                         {"detail", o.detail}});
    }
    if (pages_.empty()) {
        newSample_ = false;
        return;
    }
    const QJsonObject table = state_.table(nowMs);
    const QJsonObject bus = state_.bus();
    const QJsonObject info = bus_.info();
    for (auto& entry : pages_) {
        Page& page = entry.second;
        // The signals see every frame still held, also while the page is behind.
        if (page.decoded->active()) {
            scratch_.clear();
            // Frames no longer held are counted first, then the rest are decoded in order.
            page.decoded->missed(state_.framesAfter(page.decodedSeq, scratch_));
            page.decoded->add(scratch_.data(), scratch_.size());
        }
        // A slow page gets no update, and its trace cursor stays where it was, so the next one
        // carries on from there as far as the frames are still held. A sample taken in this tick
        // is not repeated for it.
        if (page.socket->bytesToWrite() > kMaxBacklogBytes) {
            ++page.updatesHeld;
            continue;
        }
        QJsonObject update{{"kind", "update"}, {"ids", table}, {"bus", bus}, {"info", info}};
        update.insert("frames", state_.traceFor(page.cursor));
        update.insert("skipped", static_cast<double>(page.cursor.skipped));
        update.insert("held", static_cast<double>(page.updatesHeld));
        if (newSample_)
            update.insert("sample", lastSample_);
        if (page.decoded->active())
            update.insert("signals", page.decoded->update());
        sendJson(page, update);
    }
    newSample_ = false;
}

} // namespace zweb
