// The HTTP and WebSocket server of `zorvik web`: serves the page from the executable's resources,
// lets through only what the access policy allows (checked once on a connection's first request,
// before Qt's server sees it, and again on every later request and on the upgraded WebSocket), and
// sends every page the newest state of the bus at a bounded rate. Several pages may watch; one at
// a time holds control (send, periodic send, terminator).
#pragma once

#include "live_state.h"
#include "signal_view.h"
#include "web_access.h"
#include "web_messages.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QWebSocket;

namespace zweb {

// What came of a page's request to the bus.
struct TxOutcome {
    int client = 0;
    int64_t ref = -1;
    bool ok = false;
    QString status; // "acknowledged", "not acknowledged", ... or the failing call's code name
    QString detail;
};

// The server's side of the bus: the receiving thread and the adapter's calls (the tool's), or a
// stand-in in the tests. Calls come from the server thread and do not wait for the adapter.
class BusLink {
public:
    virtual ~BusLink() = default;
    virtual bool fd() const = 0;
    virtual void send(const ZORVIK_Frame& frame, int client, int64_t ref) = 0;
    // periodMs 0 stops the periodic sending.
    virtual void periodic(const ZORVIK_Frame& frame, uint32_t periodMs, int client, int64_t ref) = 0;
    virtual void terminator(bool on, int client, int64_t ref) = 0;
    // Starts or stops writing the received frames to a new candump log in recordingsFolder().
    virtual void record(bool on, int client, int64_t ref) = 0;
    // Where recordings go; empty when there is nothing to record (a recording played back).
    virtual QString recordingsFolder() const = 0;
    virtual std::vector<TxOutcome> takeOutcomes() = 0;
    // Identity, bit timings, terminator; the page shows what is there.
    virtual QJsonObject info() const = 0;
};

// A page whose socket holds more than this unsent is not given the next update (it gets the
// newest state once it caught up, with what it missed counted).
constexpr qint64 kMaxBacklogBytes = 1 << 20;
constexpr int kMaxPages = 16;
constexpr int kUpdateIntervalMs = 1000 / kMaxUpdatesPerSecond * 2; // 10 updates/s
constexpr int kSampleIntervalMs = 250;

// Accepts TCP connections and holds each back until its first request's head has arrived and
// passed the policy; refused ones get 403 and are closed without Qt's server seeing them.
class GateServer : public QTcpServer {
    Q_OBJECT
public:
    using Check = std::function<Verdict(const AccessRequest&)>;
    GateServer(Check check, QObject* parent = nullptr) : QTcpServer(parent), check_(std::move(check)) {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void inspect(QTcpSocket* socket);
    Check check_;
};

class WebServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    WebServer(LiveState& state, BusLink& bus, QObject* parent = nullptr);
    ~WebServer() override;

    // Listens on address:port (port 0: any free one); "127.0.0.1" listens on ::1 too where the
    // system has it. False with the reason on failure.
    bool start(const QString& address, quint16 port, QString& error);
    quint16 port() const { return port_; }
    QByteArray token() const { return policy_ ? policy_->token() : QByteArray(); }
    QString url() const;
    int pages() const { return int(pages_.size()); }
    // The databases of --dbc, which every page decodes with; they outlive the server. Before start.
    void setDatabases(const SharedDatabases* shared);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Page {
        std::unique_ptr<QWebSocket> socket;
        TraceCursor cursor;
        uint64_t updatesHeld = 0; // updates not sent because the page was behind
        std::unique_ptr<PageSignals> decoded;
        uint64_t decodedSeq = 0; // the first frame its signals have not seen
    };
    void acceptWebSocket();
    void serveRecordings(const QString& path, QHttpServerResponder& responder);
    void onMessage(int id, const QString& text);
    void dropPage(int id);
    void tick();
    void onSignalRequest(int id, Page& page, const PageRequest& request);
    void sendJson(Page& page, const QJsonObject& object);
    void announceControl();
    QJsonObject hello(int id) const;

    LiveState& state_;
    BusLink& bus_;
    std::unique_ptr<AccessPolicy> policy_;
    std::vector<GateServer*> gates_;
    QString address_;
    quint16 port_ = 0;
    std::map<int, Page> pages_;
    int nextId_ = 1;
    int controller_ = 0; // the page holding control; 0 none
    QTimer timer_;
    QElapsedTimer clock_;
    int64_t nextSampleMs_ = 0;
    QJsonObject lastSample_;
    bool newSample_ = false;
    const SharedDatabases* shared_ = nullptr;
    QJsonArray sharedJson_; // what the pages are told of the shared databases
    std::vector<ZORVIK_Frame> scratch_;
};

} // namespace zweb
