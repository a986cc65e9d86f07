#include "session_harness.h"

#include "usbdevice/usbdevice.h"
#include "support/qt_events.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QThread>

#include <cstddef>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <process.h>
#include <tlhelp32.h>
#endif

namespace virtual_adapter = drivers::virtual_adapter;

using transport::TransportSession;
using transport::TxStatus;
using transport::TxTask;
using usbdev::usbdevice;

namespace transport_test {

namespace {

QString g_diagnosticDir;

// One capture at a time: the lines and the previous handler are process-wide, so a second
// LogCapture would clear the first one's lines and overwrite the handler it has to restore.
QMutex g_logMutex;
QList<LogCapture::Line> g_lines;
QtMessageHandler g_previousHandler = nullptr;

} // namespace

void setDiagnosticDir(const QString& dir) { g_diagnosticDir = dir; }
QString diagnosticDir() { return g_diagnosticDir; }

QString readAckTimeoutReport()
{
    // The report is written by the device's writer thread; this writes one still waiting.
    usbdevice::instance()->finishAckTimeoutReports();
    QFile file(QDir(g_diagnosticDir).filePath(QStringLiteral("usb-ack-timeout.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void removeAckTimeoutReport()
{
    QFile::remove(QDir(g_diagnosticDir).filePath(QStringLiteral("usb-ack-timeout.log")));
}

qint64 nowMs()
{
    // Initialising a local static is thread-safe, which matters because the log handler calls this
    // from other threads. Only differences between two readings mean anything.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

namespace {

#ifdef Q_OS_WIN
HMODULE moduleAt(const void* address)
{
    HMODULE module = nullptr;
    // The unchanged-refcount flag means the handle needs no FreeLibrary. An address outside every
    // loaded module leaves it null.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(address), &module);
    return module;
}

// Whether the thread was started by Qt (QThread, thread pools) or through the C runtime
// (std::thread): its start routine lies in one of those two modules. Threads the system starts
// on its own (thread-pool workers, the multimedia timer, the loader) start elsewhere. A thread
// whose start cannot be read is counted.
bool startedByQtOrTheRuntime(DWORD threadId)
{
    using QueryThread = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    static const QueryThread query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    static const HMODULE runtime = moduleAt(reinterpret_cast<void*>(&_beginthreadex));
    static const HMODULE qt = moduleAt(reinterpret_cast<void*>(&qVersion));
    if (!query || !runtime || !qt)
        return true;
    const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (!thread)
        return true;
    void* start = nullptr;
    constexpr int kThreadQuerySetWin32StartAddress = 9;
    const LONG status = query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr);
    CloseHandle(thread);
    // A negative status is a failed query. The handle is already closed here, so no return path
    // leaks it.
    if (status < 0 || !start)
        return true;
    const HMODULE module = moduleAt(start);
    return !module || module == runtime || module == qt;
}
#endif

// Ids of the threads of this process right now (on Windows those Qt or the C runtime started).
std::set<quint64> threadIds()
{
    std::set<quint64> ids;
#ifdef Q_OS_WIN
    // The snapshot lists the threads of every process; only ours are kept.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // Thread32First and Thread32Next set dwSize to the bytes they filled in, so the owner
        // field is read only if the entry reaches its end, 16 bytes in.
        if (entry.dwSize >= offsetof(THREADENTRY32, th32OwnerProcessID) + sizeof entry.th32OwnerProcessID
            && entry.th32OwnerProcessID == self && startedByQtOrTheRuntime(entry.th32ThreadID))
            ids.insert(entry.th32ThreadID);
        // The size is input as well as output; without this reset the next call would see the
        // value left by the last one.
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
#else
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks)
        ids.insert(task.toULongLong());
#endif
    return ids;
}

} // namespace

ThreadCensus::ThreadCensus() : before_(threadIds()) {}

// Takes a new snapshot at each call, so it can be polled while threads wind down. With 10 and 11
// before and 11 and 12 now the result is 1, although the total is unchanged.
int ThreadCensus::started() const
{
    int n = 0;
    for (quint64 id : threadIds())
        n += before_.count(id) ? 0 : 1;
    return n;
}

virtual_adapter::Config fastConfig()
{
    virtual_adapter::Config config;
    config.realtime = false;
    config.ackDelayUs = 50;
    return config;
}

TxTask dataTask(quint32 canId, int bytes)
{
    TxTask task;
    task.canId = canId;
    task.data = QByteArray(bytes, '\0');
    for (int i = 0; i < bytes; ++i)
        task.data[i] = static_cast<char>(i + 1);
    return task;
}

TxTask remoteTask(quint32 canId, int length)
{
    TxTask task;
    task.canId = canId;
    task.remote = true;
    task.data = QByteArray(length, '\0');
    return task;
}

TxTask perAttemptTask(quint32 canId, int timeoutMs, int maxRetries)
{
    TxTask task = dataTask(canId, 8);
    task.timeoutMs = timeoutMs;
    task.maxRetries = maxRetries;
    return task;
}

LogCapture::LogCapture()
{
    // The library's categories show only warnings unless asked; the tests read every level.
    QLoggingCategory::setFilterRules(QStringLiteral("zorvik.*.debug=true\nzorvik.*.info=true"));
    // Held across the installation, so a line logged at once by another thread waits until the old
    // lines are gone and the previous handler is stored.
    QMutexLocker lock(&g_logMutex);
    g_lines.clear();
    g_previousHandler = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    // Restored before the clearing, so that new lines stop arriving first.
    qInstallMessageHandler(g_previousHandler);
    QMutexLocker lock(&g_logMutex);
    g_lines.clear();
}

void LogCapture::handler(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&g_logMutex);
    // The time is taken under the lock, so times never decrease along the list.
    g_lines.append(Line{QString::fromUtf8(context.category ? context.category : ""), message, nowMs()});
}

QList<LogCapture::Line> LogCapture::lines() const
{
    // A list of its own, never a shared copy: the handler keeps appending on other threads.
    QMutexLocker lock(&g_logMutex);
    QList<Line> copy;
    copy.reserve(g_lines.size());
    for (const Line& line : std::as_const(g_lines))
        copy.append(line);
    return copy;
}

QList<LogCapture::Line> LogCapture::matching(const QString& prefix) const
{
    QList<Line> out;
    const QList<Line> all = lines();
    for (const Line& line : all) {
        if (line.text.startsWith(prefix))
            out.append(line);
    }
    return out;
}

Harness::Harness(const virtual_adapter::Config& config)
{
    virtual_adapter::install(config);
    session = std::make_unique<TransportSession>();
    session->setTxResultCallback([this](quint32 trackId, TxStatus status, quint32 error, quint64 ts, int retries) {
        outcomes.append(Outcome{trackId, static_cast<int>(status), error, ts, retries, nowMs(),
                                stateChanges.contains(false)});
    });
    QObject::connect(session.get(), &TransportSession::connectionStateChanged,
                     [this](bool connected) { stateChanges.append(connected); });
}

Harness::~Harness()
{
    destroySession();
    virtual_adapter::uninstall();
}

// Calling it twice is harmless, but afterwards session is null, so open, send, peer and the
// pending queries must not be used.
void Harness::destroySession()
{
    session.reset();
}

qint64 Harness::elapsedMs() const { return nowMs(); }

bool Harness::open(bool fd)
{
    return session->open(fd, 0, 500000, 10, 13, 2, 1, fd ? 2000000 : 0, fd ? 2 : 0, fd ? 15 : 0,
                         fd ? 4 : 0, fd ? 4 : 0);
}

// Id 0 means not yet numbered. On a new harness, tasks with ids 0, 50 and 0 get 1, 50 and 2; a
// preset id does not advance the counter, so it must not collide with a later one.
QList<quint32> Harness::send(QList<TxTask> tasks)
{
    QList<quint32> ids;
    for (TxTask& task : tasks) {
        if (task.trackId == 0)
            task.trackId = nextTrackId++;
        ids.append(task.trackId);
    }
    session->enqueue(tasks);
    return ids;
}

bool Harness::waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    return testsupport::eventually(pred, timeoutMs, testsupport::runEvents);
}

// Counts all results since construction, not new ones, and a duplicate counts too; check
// duplicates() separately.
bool Harness::waitForResults(int count, int timeoutMs)
{
    return waitFor([&] { return outcomes.size() >= count; }, timeoutMs);
}

void Harness::pump(int ms)
{
    waitFor([] { return false; }, ms);
}

int Harness::pendingCount()
{
    TransportSessionTestPeer state = peer();
    QMutexLocker lock(&state.pendingMutex);
    return static_cast<int>(state.pendingTx.size());
}

bool Harness::isRetired(quint16 seq)
{
    TransportSessionTestPeer state = peer();
    QMutexLocker lock(&state.pendingMutex);
    return state.retiredSequences.contains(seq);
}

// Gives the first result for the id, or null. The pointer refers into outcomes and may dangle once
// another result is appended, so copy the Outcome before pumping events again.
const Outcome* Harness::outcomeOf(quint32 trackId) const
{
    for (const Outcome& outcome : outcomes) {
        if (outcome.trackId == trackId)
            return &outcome;
    }
    return nullptr;
}

QList<quint32> Harness::duplicates() const
{
    QHash<quint32, int> seen;
    QList<quint32> out;
    for (const Outcome& outcome : outcomes) {
        // Comparing with exactly 2 lists an id once, however many extra results it got: 7, 7, 7
        // gives one 7.
        if (++seen[outcome.trackId] == 2)
            out.append(outcome.trackId);
    }
    return out;
}

std::vector<std::vector<uint8_t>> Harness::batches() const
{
    std::vector<std::vector<uint8_t>> out;
    auto a = adapter();
    if (!a)
        return out;
    for (auto& packet : a->writes(0x01)) {
        // Other writes on this pipe are skipped; the length check comes first so the header bytes
        // can be read.
        if (packet.size() >= 8 && packet[0] == 0x5A && packet[1] == 0xA5 && packet[2] == 0x32)
            out.push_back(packet);
    }
    return out;
}

BatchView viewBatch(const std::vector<uint8_t>& packet)
{
    BatchView view;
    if (packet.size() < 8)
        return view;
    view.frames = packet[3];
    // Low byte first: 0x2C 0x01 gives 300. A packet under 8 bytes has already returned with every
    // field 0.
    view.baseSeq = static_cast<quint16>(packet[4] | (packet[5] << 8));
    view.payload = packet[6] | (packet[7] << 8);
    view.size = static_cast<int>(packet.size());
    return view;
}

} // namespace transport_test
