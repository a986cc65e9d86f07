// Test harness around one transport::TransportSession on the virtual adapter: the test thread is the
// session thread and pumps its events; every result is recorded by track id.
#pragma once

#include "drivers/virtual/virtual_adapter.h"
#include "transport/transport_session.h"
#include "transport_peer.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace transport_test {

void setDiagnosticDir(const QString& dir);
QString diagnosticDir();
// Contents of the acknowledgement time-out report, empty when there is none.
QString readAckTimeoutReport();
void removeAckTimeoutReport();

// Milliseconds since the first call; the clock of log lines and outcomes.
qint64 nowMs();

// The threads of this process at construction; started() counts those running now that were not
// among them. Threads are told apart by id, not counted, so threads that were there before and
// end on their own do not upset the figure. On Windows only threads started by Qt or
// through the C runtime are seen (the library's): the system's own thread-pool, timer and
// loader threads come and go as it sees fit.
class ThreadCensus {
public:
    ThreadCensus();
    int started() const;

private:
    std::set<quint64> before_;
};

// Fast adapter: no bus timing, short acknowledgement delay.
drivers::virtual_adapter::Config fastConfig();

transport::TxTask dataTask(quint32 canId, int bytes);
transport::TxTask remoteTask(quint32 canId, int length);
transport::TxTask perAttemptTask(quint32 canId, int timeoutMs, int maxRetries);

struct Outcome {
    quint32 trackId = 0;
    int status = 0;
    quint32 error = 0;
    quint64 timestampUs = 0;
    int retries = 0;
    qint64 atMs = 0;                 // harness clock when delivered
    bool afterDisconnected = false;  // delivered after connectionStateChanged(false)
};

// Captures the log lines of the process (any thread) with the harness clock time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    struct Line {
        QString category;
        QString text;
        qint64 atMs;
    };
    QList<Line> lines() const;
    QList<Line> matching(const QString& prefix) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
};

class Harness {
public:
    explicit Harness(const drivers::virtual_adapter::Config& config = fastConfig());
    ~Harness();

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    bool open(bool fd = false);
    // Queues the tasks as the send call does (in one step), giving each a fresh track id unless
    // it has one. Returns the track ids.
    QList<quint32> send(QList<transport::TxTask> tasks);
    quint32 send(transport::TxTask task) { return send(QList<transport::TxTask>{task}).first(); }

    // Pumps the session thread's events until pred holds or timeoutMs passes.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs);
    bool waitForResults(int count, int timeoutMs);
    void pump(int ms);

    int pendingCount();
    bool isRetired(quint16 seq);
    const Outcome* outcomeOf(quint32 trackId) const;
    // Track ids that received more than one result.
    QList<quint32> duplicates() const;
    // Destroys the session (the disconnect sequence when connected).
    void destroySession();

    std::shared_ptr<drivers::virtual_adapter::VirtualAdapter> adapter() const { return drivers::virtual_adapter::adapter(0); }
    // Transmit batches the adapter received, in order.
    std::vector<std::vector<uint8_t>> batches() const;
    qint64 elapsedMs() const;

    // The session's pipeline state, for tests that craft or inspect it.
    TransportSessionTestPeer peer() { return TransportSessionTestPeer(*session); }

    std::unique_ptr<transport::TransportSession> session;
    QList<Outcome> outcomes;
    QList<bool> stateChanges;
    quint32 nextTrackId = 1;
};

// Fields of a transmit batch as the adapter saw it.
struct BatchView {
    int frames = 0;
    quint16 baseSeq = 0;
    int payload = 0;
    int size = 0;
};
BatchView viewBatch(const std::vector<uint8_t>& packet);

} // namespace transport_test
