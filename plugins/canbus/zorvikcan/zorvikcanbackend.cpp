#include "zorvikcanbackend.h"
#include "zorvikcanbackend_p.h"
#include "zorvikcan_convert.h"

#include <hostcan/error_frames.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QMetaObject>
#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcZorvikCan, "zorvik.canbus")

using namespace zorvikcan;

namespace {

const QString kPluginKey = QStringLiteral("zorvikcan");

constexpr quint32 kDefaultBitrate = 500000;
constexpr quint32 kDefaultDataBitrate = 2000000;
// Replies to filter requests come within milliseconds; a second covers a busy adapter.
constexpr int32_t kFilterTimeoutMs = 1000;
// Frames per library call in each direction.
constexpr uint32_t kReceiveBatch = 4096;
constexpr uint32_t kTransmitBatch = 4096;
constexpr uint32_t kResultBatch = 1024;
// The receive thread stops reading while this many frames wait for the device thread: beyond
// it the library's own receive queue fills and counts what it has to drop, where the status
// thread sees it, instead of this process's memory growing without bound. With the library's
// queue it rides out a device thread held up for about a quarter of a second at 1.5 million
// frames/s; the memory (about 100 bytes a frame) is taken only while the device thread lags.
constexpr qsizetype kPendingLimit = 262144;
// Waits of the workers in the library; a stop ends them early through ZORVIK_Close().
constexpr int32_t kReceiveWaitMs = 200;
constexpr int32_t kResultWaitMs = 50;
// How often the status thread reads the bus report (a bus state can last only some 100 ms) and
// the statistics.
constexpr qint64 kBusPollMs = 50;
constexpr qint64 kStatisticsPollMs = 200;
// Reports taken in one poll at most, so that a flood of them cannot hold up the results.
constexpr int kReportsPerPoll = 256;
// A transmit call refused for lack of room for results is tried again after this long, unless
// results arrive first.
constexpr int kRetryMs = 10;
// How long a disconnect or a reopen waits for the queued frames to be acknowledged before it
// ends their transmission: on a bus of 125 kbit/s it lets some 3000 frames go out, and it
// stays well below the adapter's acknowledgement time-out of 5 s, so that a bus without a
// listener holds the disconnect up for a bounded time only.
constexpr int kDrainMs = 3000;
// After transmission was stopped every accepted frame's result is queued at once; this only
// bounds the wait for the status thread's hand-over.
constexpr int kSettleMs = 2000;

// Identities read at an open, by upper-case device path: the device list shows them for
// adapters this process has opened before. Listing does not open adapters itself, since an
// open switches the adapter's CAN channel on at some bit rate and would disturb a running bus.
QMutex identityMutex; // guards identities() only; nothing is called while it is held
QHash<QString, QString>& identities()
{
    static QHash<QString, QString> map;
    return map;
}

void rememberIdentity(const QString& path, const QString& identity)
{
    QMutexLocker lock(&identityMutex);
    identities().insert(path.toUpper(), identity);
}

QString knownIdentity(const QString& path)
{
    QMutexLocker lock(&identityMutex);
    return identities().value(path.toUpper());
}

bool isIndexName(const QString& name, uint32_t* index)
{
    if (name.isEmpty()) {
        *index = 0;
        return true;
    }
    for (QChar c : name)
        if (!c.isDigit() || c.unicode() > 0x7F)
            return false;
    bool ok = false;
    const uint v = name.toUInt(&ok);
    *index = v;
    return ok;
}

// The adapters present, in the library's order.
bool enumerate(std::vector<QString>& paths, QString& error)
{
    paths.clear();
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t count = 0;
        int32_t rc = ZORVIK_Enumerate(nullptr, 0, &count);
        if (rc != ZORVIK_OK) {
            error = ZorvikCanBackend::tr("Listing the adapters failed: %1").arg(returnCodeText(rc));
            return false;
        }
        if (count == 0)
            return true;
        std::vector<ZORVIK_Device> list(count);
        uint32_t found = 0;
        rc = ZORVIK_Enumerate(list.data(), count, &found);
        if (rc == ZORVIK_PARTIAL)
            continue; // one more was plugged in between the two calls
        if (rc != ZORVIK_OK) {
            error = ZorvikCanBackend::tr("Listing the adapters failed: %1").arg(returnCodeText(rc));
            return false;
        }
        for (uint32_t i = 0; i < std::min(found, count); ++i)
            paths.push_back(QString::fromUtf8(list[i].path));
        return true;
    }
    error = ZorvikCanBackend::tr("Listing the adapters failed: the list kept changing");
    return false;
}

// The host's wall clock in microseconds since the epoch, the time base of Qt's own plugins.
qint64 hostTimeUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A switch value as Qt's own plugins take it: a bool, "true"/"false" or 1/0; anything else
// (such as "maybe", which QVariant::toBool() calls true) is refused.
bool switchValue(const QVariant& value, bool* on)
{
    if (!value.isValid()) {
        *on = false;
        return true;
    }
    if (value.metaType() == QMetaType::fromType<bool>()) {
        *on = value.toBool();
        return true;
    }
    if (value.metaType() == QMetaType::fromType<QString>() || value.metaType() == QMetaType::fromType<QByteArray>()) {
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1")) {
            *on = true;
            return true;
        }
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0")) {
            *on = false;
            return true;
        }
        return false;
    }
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    if (!ok || (n != 0 && n != 1))
        return false;
    *on = n == 1;
    return true;
}

// The library uses its virtual adapter whenever ZORVIK_SIMULATOR asks for it, and only then.
bool virtualAdapterInUse()
{
    const QByteArray value = qgetenv("ZORVIK_SIMULATOR");
    return !value.isEmpty() && value != "0";
}

QCanBusFrame::FrameErrors errorFilterFrom(const QVariant& value, bool* ok)
{
    *ok = true;
    if (!value.isValid())
        return QCanBusFrame::AnyError;
    if (value.metaType() == QMetaType::fromType<QCanBusFrame::FrameErrors>())
        return value.value<QCanBusFrame::FrameErrors>();
    bool converted = false;
    const uint bits = value.toUInt(&converted);
    if (converted)
        return QCanBusFrame::FrameErrors(int(bits));
    *ok = false;
    return QCanBusFrame::NoError;
}

bool positiveNumber(const QVariant& value, quint32* out)
{
    bool ok = false;
    const qulonglong v = value.toULongLong(&ok);
    if (!ok || v == 0 || v > 0x7FFFFFFFull)
        return false;
    *out = quint32(v);
    return true;
}

quint32 numberOr(const QVariant& value, quint32 fallback)
{
    quint32 v = 0;
    return value.isValid() && positiveNumber(value, &v) ? v : fallback;
}

} // namespace

// ---- the session ---------------------------------------------------------------------------

ZorvikCanSession::ZorvikCanSession(ZorvikCanBackend* owner, ZORVIK_Handle h, quint64 gen, bool isFd)
    : handle(h), generation(gen), fd(isFd), owner_(owner)
{
}

ZorvikCanSession::~ZorvikCanSession()
{
    stop();
}

void ZorvikCanSession::start()
{
    rxThread_.reset(QThread::create([this] { receiveLoop(); }));
    rxThread_->setObjectName(QStringLiteral("zorvikcan rx"));
    statusThread_.reset(QThread::create([this] { statusLoop(); }));
    statusThread_->setObjectName(QStringLiteral("zorvikcan status"));
    rxThread_->start();
    statusThread_->start();
}

void ZorvikCanSession::stop()
{
    if (stopping_.exchange(true))
        return;
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        rxRoom_.notify_all();
    }
    // Ends every wait of the workers in the library; their next calls find the handle invalid.
    const int32_t rc = ZORVIK_Close(handle);
    if (rc != ZORVIK_OK)
        qCWarning(lcZorvikCan) << "ZORVIK_Close returned" << returnCodeText(rc);
    if (rxThread_)
        rxThread_->wait();
    if (statusThread_)
        statusThread_->wait();
    rxThread_.reset();
    statusThread_.reset();
}

bool ZorvikCanSession::waitForReceiveEnd(int ms)
{
    return !rxThread_ || rxThread_->wait(QDeadlineTimer(ms));
}

QList<QCanBusFrame> ZorvikCanSession::takeReceived()
{
    QList<QCanBusFrame> frames;
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        frames.swap(rxPending_);
        drainPosted_ = false;
    }
    rxRoom_.notify_all();
    return frames;
}

std::vector<ZORVIK_TxResult> ZorvikCanSession::takeTxResults()
{
    std::vector<ZORVIK_TxResult> results;
    std::lock_guard<std::mutex> lock(txMutex_);
    results.swap(txResults_);
    txPosted_ = false;
    return results;
}

void ZorvikCanSession::waitForTxResults(int ms)
{
    std::unique_lock<std::mutex> lock(txMutex_);
    txArrived_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !txResults_.empty(); });
}

void ZorvikCanSession::setSoftwareFilter(const QList<QCanBusDevice::Filter>& filters)
{
    std::lock_guard<std::mutex> lock(rxMutex_);
    softFilterOn_ = filtersNeedSoftwareCheck(filters);
    softFilters_ = softFilterOn_ ? filters : QList<QCanBusDevice::Filter>();
}

void ZorvikCanSession::setErrorFilter(QCanBusFrame::FrameErrors errors)
{
    errorFilter_.store(quint32(errors.toInt()));
}

void ZorvikCanSession::receiveLoop()
{
    std::vector<ZORVIK_Frame> buffer(kReceiveBatch);
    QList<QCanBusFrame> batch;
    bool lost = false;
    // The adapter's clock mapped onto the host's: the first frame of the session gets the
    // host's time of its arrival and later ones keep the adapter's spacing.
    bool anchored = false;
    qint64 hostOffsetUs = 0;
    while (!stopping_.load()) {
        {
            std::unique_lock<std::mutex> lock(rxMutex_);
            rxRoom_.wait(lock, [this] { return stopping_.load() || rxPending_.size() < kPendingLimit; });
        }
        if (stopping_.load())
            break;
        uint32_t count = 0;
        const int32_t rc = ZORVIK_ReceiveBatch(handle, buffer.data(), kReceiveBatch, &count, kReceiveWaitMs);
        if (rc == ZORVIK_TIMEOUT)
            continue;
        if (rc == ZORVIK_ERR_NOT_CONNECTED || rc == ZORVIK_ERR_INVALID_HANDLE) {
            // Everything queued before the loss has been read by now.
            lost = !stopping_.load();
            break;
        }
        if (rc != ZORVIK_OK) {
            qCWarning(lcZorvikCan) << "ZORVIK_ReceiveBatch returned" << returnCodeText(rc);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!anchored && count > 0) {
            anchored = true;
            hostOffsetUs = hostTimeUs() - qint64(buffer[0].timestampUs);
        }
        appendFromAdapterFrames(buffer.data(), count, hostOffsetUs, batch);
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(rxMutex_);
            if (softFilterOn_) {
                for (const QCanBusFrame& f : std::as_const(batch))
                    if (filterAccepts(softFilters_, f))
                        rxPending_.append(f);
            } else if (rxPending_.isEmpty()) {
                rxPending_.swap(batch);
            } else {
                rxPending_.append(batch);
            }
            if (!drainPosted_ && !rxPending_.isEmpty()) {
                drainPosted_ = true;
                post = true;
            }
        }
        batch.clear();
        if (post) {
            ZorvikCanBackend* owner = owner_;
            const quint64 gen = generation;
            QMetaObject::invokeMethod(owner, [owner, gen] { owner->takeReceived(gen); }, Qt::QueuedConnection);
        }
    }
    ZorvikCanBackend* owner = owner_;
    const quint64 gen = generation;
    QMetaObject::invokeMethod(owner, [owner, gen, lost] { owner->workerEnded(gen, lost); }, Qt::QueuedConnection);
}

void ZorvikCanSession::statusLoop()
{
    std::vector<ZORVIK_TxResult> buffer(kResultBatch);
    ZorvikCanBackend* owner = owner_;
    const quint64 gen = generation;
    bool haveReport = false;
    ZORVIK_BusStatus lastReport{}; // the last one read, time included
    hostcan::BusStateChanges changes;
    quint64 overflowSeen = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 nextBusPoll = 0;
    qint64 nextStatisticsPoll = 0;
    bool lost = false;
    while (!stopping_.load()) {
        uint32_t count = 0;
        const int32_t rc = ZORVIK_ReadTxResults(handle, buffer.data(), kResultBatch, &count, kResultWaitMs);
        if (rc == ZORVIK_OK) {
            bool post = false;
            {
                std::lock_guard<std::mutex> lock(txMutex_);
                txResults_.insert(txResults_.end(), buffer.begin(), buffer.begin() + count);
                post = !txPosted_;
                txPosted_ = true;
            }
            txArrived_.notify_all();
            if (post)
                QMetaObject::invokeMethod(owner, [owner, gen] { owner->takeTxResults(gen); }, Qt::QueuedConnection);
        } else if (rc == ZORVIK_ERR_NOT_CONNECTED || rc == ZORVIK_ERR_INVALID_HANDLE) {
            lost = !stopping_.load();
            break;
        } else if (rc != ZORVIK_TIMEOUT) {
            qCWarning(lcZorvikCan) << "ZORVIK_ReadTxResults returned" << returnCodeText(rc);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (stopping_.load())
            break;
        const qint64 now = clock.elapsed();
        if (now < nextBusPoll)
            continue;
        nextBusPoll = now + kBusPollMs;
        // The library hands out the reports that came since the last call one by one, oldest
        // first, and the last one again when none waits: read until one repeats.
        for (int n = 0; n < kReportsPerPoll; ++n) {
            ZORVIK_BusStatus report{};
            if (ZORVIK_GetBusStatus(handle, &report) != ZORVIK_OK)
                break;
            if (haveReport && std::memcmp(&report, &lastReport, sizeof report) == 0)
                break;
            haveReport = true;
            lastReport = report;
            busState_.store(int(report.busState));
            hostcan::SocketCanFrame change;
            if (!changes.next(report, change))
                continue; // the same state, code and counters at a later time
            QCanBusFrame frame = fromSocketCanErrorFrame(change);
            if ((quint32(frame.error().toInt()) & errorFilter_.load()) != 0) {
                frame.setTimeStamp(QCanBusFrame::TimeStamp::fromMicroSeconds(hostTimeUs()));
                QMetaObject::invokeMethod(
                    owner, [owner, gen, frame] { owner->takeErrorFrame(gen, frame); }, Qt::QueuedConnection);
            }
        }
        if (now < nextStatisticsPoll)
            continue;
        nextStatisticsPoll = now + kStatisticsPollMs;
        ZORVIK_Statistics stats{};
        if (ZORVIK_GetStatistics(handle, &stats) == ZORVIK_OK && stats.rxOverflow > overflowSeen) {
            const quint64 lostFrames = stats.rxOverflow - overflowSeen;
            overflowSeen = stats.rxOverflow;
            QMetaObject::invokeMethod(
                owner, [owner, gen, lostFrames] { owner->takeOverflow(gen, lostFrames); }, Qt::QueuedConnection);
        }
    }
    QMetaObject::invokeMethod(owner, [owner, gen, lost] { owner->workerEnded(gen, lost); }, Qt::QueuedConnection);
}

// ---- the device ----------------------------------------------------------------------------

ZorvikCanBackend::ZorvikCanBackend(const QString& interfaceName, QObject* parent)
    : QCanBusDevice(parent), interfaceName_(interfaceName)
{
    // What the adapter does without being told, so that configurationKeys() shows it.
    QCanBusDevice::setConfigurationParameter(BitRateKey, kDefaultBitrate);
    QCanBusDevice::setConfigurationParameter(CanFdKey, false);
    QCanBusDevice::setConfigurationParameter(DataBitRateKey, kDefaultDataBitrate);
    QCanBusDevice::setConfigurationParameter(LoopbackKey, false);
    QCanBusDevice::setConfigurationParameter(ReceiveOwnKey, false);
    QCanBusDevice::setConfigurationParameter(
        ErrorFilterKey, QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::AnyError)));
}

ZorvikCanBackend::~ZorvikCanBackend()
{
    stopSession();
}

bool ZorvikCanBackend::isValidInterfaceName(const QString& name, QString* why)
{
    uint32_t index = 0;
    if (isIndexName(name, &index))
        return true;
    if (name.startsWith(QLatin1String("\\\\?\\"))) // ZORVIK_Open() checks the rest
        return true;
    if (why)
        *why = tr("\"%1\" is neither an adapter index nor a device path").arg(name);
    return false;
}

QList<QCanBusDeviceInfo> ZorvikCanBackend::interfaces(QString* errorMessage)
{
    std::vector<QString> paths;
    QString error;
    if (!enumerate(paths, error)) {
        if (errorMessage)
            *errorMessage = error;
        return {};
    }
    QList<QCanBusDeviceInfo> result;
    for (size_t i = 0; i < paths.size(); ++i) {
        result.append(createDeviceInfo(kPluginKey, QString::number(i), serialFromPath(paths[i]), describeAdapter(paths[i]),
                                       paths[i], 0, virtualAdapterInUse(), true));
    }
    return result;
}

QString ZorvikCanBackend::describeAdapter(const QString& path)
{
    const QString identity = knownIdentity(path);
    return identity.isEmpty() ? tr("zorvik USB-CAN FD adapter, serial %1").arg(serialFromPath(path))
                              : tr("zorvik USB-CAN FD adapter %1").arg(identity);
}

QString ZorvikCanBackend::resolvedPath() const
{
    if (!path_.isEmpty())
        return path_;
    uint32_t index = 0;
    if (!isIndexName(interfaceName_, &index))
        return interfaceName_;
    std::vector<QString> paths;
    QString error;
    return enumerate(paths, error) && index < paths.size() ? paths[index] : QString();
}

QCanBusDeviceInfo ZorvikCanBackend::deviceInfo() const
{
    const QString path = resolvedPath();
    return createDeviceInfo(kPluginKey, interfaceName_.isEmpty() ? QStringLiteral("0") : interfaceName_,
                            serialFromPath(path), describeAdapter(path), path, 0, virtualAdapterInUse(), true);
}

void ZorvikCanBackend::setConfigurationParameter(ConfigurationKey key, const QVariant& value)
{
    const bool connected = session_ != nullptr;
    switch (key) {
    case LoopbackKey:
    case ReceiveOwnKey:
        if (value.isValid() && value.toBool()) {
            setError(key == LoopbackKey
                         ? tr("The adapter has no loopback mode: LoopbackKey can only be false")
                         : tr("The adapter does not receive its own frames: ReceiveOwnKey can only be false"),
                     ConfigurationError);
            return;
        }
        break;
    case BitRateKey:
    case DataBitRateKey:
    case ControllerClockKey:
    case CanFdKey: {
        quint32 number = 0;
        bool on = false;
        if (key == CanFdKey && !switchValue(value, &on)) {
            setError(tr("CanFdKey takes true or false (a bool, \"true\", \"false\", 1 or 0), not \"%1\"")
                         .arg(value.toString()),
                     ConfigurationError);
            return;
        }
        if (key != CanFdKey && value.isValid() && !positiveNumber(value, &number)) {
            setError(tr("The value of configuration key %1 must be a number from 1 to 2147483647").arg(int(key)),
                     ConfigurationError);
            return;
        }
        if (connected) {
            // The adapter takes a timing only when its channel opens: a new one reopens the
            // session (as a controller reset does), the old one stays if the new one fails.
            const QVariant before = configurationParameter(key);
            const Settings old = settings();
            QCanBusDevice::setConfigurationParameter(key, value);
            if (settings() == old)
                return;
            ZORVIK_Config config;
            QString error;
            if (!buildConfig(settings(), config, error)) {
                QCanBusDevice::setConfigurationParameter(key, before);
                setError(error, ConfigurationError);
                return;
            }
            CanBusError kind = ConnectionError;
            if (reopenSession(error, kind, Reopen::AfterTheQueue))
                return;
            QCanBusDevice::setConfigurationParameter(key, before);
            QString again;
            if (reopenSession(again, kind, Reopen::AfterTheQueue)) {
                setError(tr("Configuration key %1 not changed: %2").arg(int(key)).arg(error), ConfigurationError);
                return;
            }
            setError(tr("Reopening the adapter failed: %1").arg(again), ConnectionError);
            dropOutgoing();
            setState(UnconnectedState);
            return;
        }
        break;
    }
    case RawFilterKey: {
        if (value.isValid() && !value.canConvert<QList<QCanBusDevice::Filter>>()) {
            setError(tr("RawFilterKey takes a QList<QCanBusDevice::Filter>"), ConfigurationError);
            return;
        }
        std::vector<ZORVIK_FilterRule> rules;
        QString why;
        if (!filterRules(value.value<QList<QCanBusDevice::Filter>>(), rules, why)) {
            setError(tr("The raw filters cannot be used: %1").arg(why), ConfigurationError);
            return;
        }
        if (connected) {
            if (!applyHardwareFilter(session_->handle, value, why)) {
                setError(tr("The adapter did not take the raw filters: %1").arg(why), ConfigurationError);
                return;
            }
            session_->setSoftwareFilter(value.value<QList<QCanBusDevice::Filter>>());
        }
        break;
    }
    case ErrorFilterKey: {
        bool ok = false;
        const QCanBusFrame::FrameErrors errors = errorFilterFrom(value, &ok);
        if (!ok) {
            setError(tr("ErrorFilterKey takes QCanBusFrame::FrameErrors"), ConfigurationError);
            return;
        }
        if (connected)
            session_->setErrorFilter(errors);
        break;
    }
    default:
        setError(tr("Configuration key %1 is not supported by the zorvik adapter").arg(int(key)), ConfigurationError);
        return;
    }
    QCanBusDevice::setConfigurationParameter(key, value);
}

bool ZorvikCanBackend::applyHardwareFilter(ZORVIK_Handle handle, const QVariant& value, QString& why)
{
    std::vector<ZORVIK_FilterRule> rules;
    if (!filterRules(value.value<QList<QCanBusDevice::Filter>>(), rules, why))
        return false;
    ZORVIK_HardwareFilter filter{};
    if (!rules.empty()) {
        ZORVIK_HardwareFilter current{};
        const int32_t rc = ZORVIK_GetHardwareFilter(handle, 0, &current, kFilterTimeoutMs);
        if (rc != ZORVIK_OK) {
            why = tr("reading the filter slots failed: %1").arg(returnCodeText(rc));
            return false;
        }
        const size_t slotCount = std::min<size_t>(current.capacity, std::size(filter.rules));
        if (rules.size() > slotCount) {
            why = tr("the filters need %1 rules, the adapter has %2 slots").arg(rules.size()).arg(slotCount);
            return false;
        }
        filter.enabled = 1;
        filter.count = uint32_t(rules.size());
        std::copy(rules.begin(), rules.end(), filter.rules);
    }
    const int32_t rc = ZORVIK_SetHardwareFilter(handle, 0, &filter, kFilterTimeoutMs);
    if (rc == ZORVIK_TIMEOUT && rules.empty()) {
        // The reply can sit behind a flood of received frames. Switching filtering off is what
        // an adapter does anyway after power-up, so the device goes on without the reply.
        qCWarning(lcZorvikCan) << "the adapter did not confirm switching its filter off within"
                               << kFilterTimeoutMs << "ms; going on";
        return true;
    }
    if (rc != ZORVIK_OK) {
        why = tr("ZORVIK_SetHardwareFilter returned %1").arg(returnCodeText(rc));
        return false;
    }
    return true;
}

bool ZorvikCanBackend::open()
{
    QString error;
    CanBusError kind = ConnectionError;
    if (!startSession(error, kind)) {
        setError(error, kind);
        return false;
    }
    setState(ConnectedState);
    return true;
}

ZorvikCanBackend::Settings ZorvikCanBackend::settings() const
{
    Settings s;
    switchValue(configurationParameter(CanFdKey), &s.fd); // checked when it was set
    s.bitrate = numberOr(configurationParameter(BitRateKey), kDefaultBitrate);
    s.dataBitrate = s.fd ? numberOr(configurationParameter(DataBitRateKey), kDefaultDataBitrate) : 0;
    s.clockHz = numberOr(configurationParameter(ControllerClockKey), kDefaultClockHz);
    return s;
}

bool ZorvikCanBackend::reopenSession(QString& error, CanBusError& kind, Reopen how)
{
    if (session_) {
        if (how == Reopen::AfterTheQueue)
            endTransmission(tr("before the session was reopened with the new configuration"), kDrainMs, true);
        else
            endTransmission(tr("at the controller reset"), 0, false);
        keepReceived();
    }
    stopSession();
    if (!startSession(error, kind))
        return false;
    if (hasOutgoingFrames() || !unsent_.empty())
        scheduleFlush();
    return true;
}

bool ZorvikCanBackend::buildConfig(const Settings& wanted, ZORVIK_Config& config, QString& error)
{
    config = ZORVIK_Config{};
    config.structSize = sizeof(ZORVIK_Config);
    config.channel = 0;
    config.mode = wanted.fd ? ZORVIK_MODE_FD : ZORVIK_MODE_CLASSIC;
    QString why;
    if (!timingForBitrate(wanted.bitrate, wanted.clockHz, wanted.fd ? Phase::Nominal : Phase::Classic,
                          config.nominalTiming, why)) {
        error = tr("BitRateKey: %1").arg(why);
        return false;
    }
    if (wanted.fd && !timingForBitrate(wanted.dataBitrate, wanted.clockHz, Phase::Data, config.dataTiming, why)) {
        error = tr("DataBitRateKey: %1").arg(why);
        return false;
    }
    return true;
}

bool ZorvikCanBackend::startSession(QString& error, CanBusError& kind)
{
    const Settings wanted = settings();
    const bool fd = wanted.fd;
    ZORVIK_Config config;
    QString why;
    kind = ConfigurationError;
    if (!buildConfig(wanted, config, error))
        return false;
    const QVariant filters = configurationParameter(RawFilterKey);
    std::vector<ZORVIK_FilterRule> rules;
    if (!filterRules(filters.value<QList<QCanBusDevice::Filter>>(), rules, why)) {
        error = tr("The raw filters cannot be used: %1").arg(why);
        return false;
    }

    kind = ConnectionError;
    QString path = interfaceName_;
    uint32_t index = 0;
    if (isIndexName(interfaceName_, &index)) {
        std::vector<QString> paths;
        if (!enumerate(paths, error))
            return false;
        if (index >= paths.size()) {
            error = paths.empty() ? tr("No zorvik adapter is present")
                                  : tr("There is no adapter %1: %2 present").arg(index).arg(paths.size());
            return false;
        }
        path = paths[index];
    } else {
        // Paths match in any letter case; the device is known by the list's spelling.
        std::vector<QString> paths;
        QString ignored;
        if (enumerate(paths, ignored)) {
            for (const QString& p : paths)
                if (p.compare(path, Qt::CaseInsensitive) == 0)
                    path = p;
        }
    }
    const QByteArray pathUtf8 = path.toUtf8();
    ZORVIK_Handle handle = 0;
    int32_t rc = ZORVIK_Open(pathUtf8.constData(), &config, &handle);
    if (rc != ZORVIK_OK) {
        switch (rc) {
        case ZORVIK_ERR_BUSY:
            error = tr("Another zorvik adapter is open in this process (the library holds one session at a time)");
            break;
        case ZORVIK_ERR_NO_DEVICE:
            error = tr("No zorvik adapter is present");
            break;
        case ZORVIK_ERR_INVALID_ARG:
            error = tr("The library refused the device path \"%1\"").arg(path);
            break;
        default:
            error = tr("Opening the adapter %1 failed: %2").arg(path, returnCodeText(rc));
            break;
        }
        return false;
    }
    path_ = path;
    ZORVIK_DeviceInfo info{};
    if (ZORVIK_GetDeviceInfo(handle, &info) == ZORVIK_OK)
        rememberIdentity(path, QString::fromUtf8(info.identity));
    // The adapter keeps its filter from whoever set it last: always write the one asked for.
    if (!applyHardwareFilter(handle, filters, why)) {
        ZORVIK_Close(handle);
        kind = ConfigurationError;
        error = tr("The adapter did not take the raw filters: %1").arg(why);
        return false;
    }
    bool ok = false;
    const QCanBusFrame::FrameErrors errorFilter = errorFilterFrom(configurationParameter(ErrorFilterKey), &ok);
    session_ = std::make_unique<ZorvikCanSession>(this, handle, nextGeneration_++, fd);
    session_->setSoftwareFilter(filters.value<QList<QCanBusDevice::Filter>>());
    session_->setErrorFilter(ok ? errorFilter : QCanBusFrame::FrameErrors(QCanBusFrame::AnyError));
    session_->start();
    qCDebug(lcZorvikCan) << "opened" << path << (fd ? "CAN FD" : "classic") << "identity" << info.identity;
    return true;
}

void ZorvikCanBackend::stopSession()
{
    if (!session_)
        return;
    // The session leaves session_ before it stops, so that nothing reached from a signal
    // during the stop sees a half-closed session.
    std::unique_ptr<ZorvikCanSession> session = std::move(session_);
    session->stop();
}

void ZorvikCanBackend::keepReceived()
{
    // Ends reception; the receive thread reads what came before and ends by itself.
    ZORVIK_Disconnect(session_->handle);
    const quint64 generation = session_->generation;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const bool ended = session_->waitForReceiveEnd(10);
        takeReceived(generation);
        if (ended || !session_ || session_->generation != generation || clock.elapsed() >= kSettleMs)
            return;
    }
}

void ZorvikCanBackend::close()
{
    if (session_)
        endTransmission(tr("at the disconnect"), kDrainMs, true);
    stopSession();
    dropOutgoing();
    setState(UnconnectedState);
}

void ZorvikCanBackend::resetController()
{
    if (!session_ || state() != ConnectedState) {
        qCWarning(lcZorvikCan) << "resetController: the device is not connected";
        return;
    }
    // The C interface has no controller reset of its own; a new session reopens the CAN
    // channel, which takes the controller out of bus off. Frames the adapter has are ended
    // (and reported); those still queued here go out in the new session.
    QString error;
    CanBusError kind = ConnectionError;
    if (!reopenSession(error, kind, Reopen::Now)) {
        setError(tr("The controller reset failed: %1").arg(error), ConnectionError);
        dropOutgoing();
        setState(UnconnectedState);
    }
}

bool ZorvikCanBackend::hasBusStatus() const
{
    return true;
}

QCanBusDevice::CanBusStatus ZorvikCanBackend::busStatus()
{
    // The status thread reads every report as it comes (the library hands each out once);
    // this is the state of the last one.
    if (!session_)
        return CanBusStatus::Unknown;
    const int state = session_->lastBusState();
    return state < 0 ? CanBusStatus::Unknown : busStatusFromAdapter(quint32(state));
}

QString ZorvikCanBackend::interpretErrorFrame(const QCanBusFrame& errorFrame)
{
    return describeErrorFrame(errorFrame);
}

bool ZorvikCanBackend::writeFrame(const QCanBusFrame& frame)
{
    if (state() != ConnectedState || !session_) {
        setError(tr("Cannot write a frame: the device is not connected"), OperationError);
        return false;
    }
    ZORVIK_Frame converted;
    QString why;
    if (!toAdapterFrame(frame, session_->fd, converted, why)) {
        setError(tr("Cannot write the frame: %1").arg(why), WriteError);
        return false;
    }
    enqueueOutgoingFrame(frame);
    scheduleFlush();
    return true;
}

void ZorvikCanBackend::scheduleFlush()
{
    // Frames written in one pass of the event loop go to the adapter in one call.
    if (flushScheduled_)
        return;
    flushScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            flushScheduled_ = false;
            flushOutgoing();
        },
        Qt::QueuedConnection);
}

void ZorvikCanBackend::dropOutgoing()
{
    unsent_.clear();
    while (hasOutgoingFrames())
        dequeueOutgoingFrame();
}

int32_t ZorvikCanBackend::handOver(qint64& refused, QString& refusal, qint64& lost)
{
    std::vector<ZORVIK_Frame> frames;
    frames.swap(unsent_);
    std::vector<uint32_t> trackIds;
    for (;;) {
        while (frames.size() < kTransmitBatch && hasOutgoingFrames()) {
            ZORVIK_Frame converted;
            // Every frame passed this check in writeFrame(), in a session of the same kind
            // (frames queued before a switch of CanFdKey go out before it); kept for safety.
            if (toAdapterFrame(dequeueOutgoingFrame(), session_->fd, converted, refusal))
                frames.push_back(converted);
            else
                ++refused;
        }
        if (frames.empty())
            return ZORVIK_OK;
        trackIds.resize(frames.size());
        uint32_t accepted = 0;
        const int32_t rc = ZORVIK_SendBatch(session_->handle, frames.data(), uint32_t(frames.size()),
                                            trackIds.data(), &accepted);
        session_->submitted += accepted;
        if (rc == ZORVIK_OK) {
            frames.clear();
            continue;
        }
        frames.erase(frames.begin(), frames.begin() + accepted);
        if (rc == ZORVIK_PARTIAL) {
            // No room for more results: the rest waits for results to be read.
            unsent_.swap(frames);
            return rc;
        }
        lost = qsizetype(frames.size()) + framesToWrite();
        dropOutgoing();
        return rc;
    }
}

QString ZorvikCanBackend::sendFailure(int32_t rc) const
{
    if (rc != ZORVIK_ERR_IO)
        return tr("ZORVIK_SendBatch returned %1").arg(returnCodeText(rc));
    uint32_t lastError = 0;
    ZORVIK_GetLastTxError(session_->handle, &lastError);
    return tr("transmission has stopped for this connection (%1, last transmit error code %2); "
              "reconnect to send again")
        .arg(returnCodeText(rc))
        .arg(lastError);
}

void ZorvikCanBackend::flushOutgoing()
{
    if (!session_)
        return;
    qint64 refused = 0;
    qint64 lost = 0;
    QString refusal;
    const int32_t rc = handOver(refused, refusal, lost);
    if (rc == ZORVIK_PARTIAL && !retryScheduled_) {
        retryScheduled_ = true;
        QTimer::singleShot(kRetryMs, this, [this] {
            retryScheduled_ = false;
            flushOutgoing();
        });
    } else if (rc != ZORVIK_OK && rc != ZORVIK_PARTIAL) {
        setError(tr("%n frame(s) not written: %1", nullptr, int(lost)).arg(sendFailure(rc)), WriteError);
    }
    if (refused > 0)
        setError(tr("%n frame(s) not written: %1", nullptr, int(refused)).arg(refusal), WriteError);
}

void ZorvikCanBackend::takeResults(const std::vector<ZORVIK_TxResult>& results, Unwritten* tally)
{
    session_->settled += results.size();
    qint64 acknowledged = 0;
    int failed = 0;
    ZORVIK_TxResult firstFailure{};
    for (const ZORVIK_TxResult& r : results) {
        if (r.status == ZORVIK_TX_ACKNOWLEDGED) {
            ++acknowledged;
            continue;
        }
        if (failed++ == 0)
            firstFailure = r;
        if (tally) {
            if (r.status == ZORVIK_TX_CANCELLED)
                ++tally->cancelled;
            else if (r.status == ZORVIK_TX_NOT_ACKNOWLEDGED)
                ++tally->notAcknowledged;
            else
                ++tally->failed;
        }
    }
    if (!tally && !unsent_.empty())
        scheduleFlush(); // the results read made room
    if (acknowledged > 0)
        emit framesWritten(acknowledged);
    if (failed > 0 && !tally) {
        QString text = tr("%n frame(s) not written: %1, error code %2", nullptr, failed)
                           .arg(txStatusText(firstFailure.status))
                           .arg(firstFailure.errorCode);
        if (firstFailure.status == ZORVIK_TX_NOT_ACKNOWLEDGED && firstFailure.errorCode == 121)
            text += tr(" (no acknowledgement within the adapter's time-out; transmission has stopped for this "
                       "connection)");
        setError(text, WriteError);
    }
}

void ZorvikCanBackend::endTransmission(const QString& occasion, int drainMs, bool handOverQueued)
{
    const quint64 generation = session_->generation;
    // A slot of framesWritten may end the session itself (disconnectDevice() from it).
    const auto same = [this, generation] { return session_ && session_->generation == generation; };
    Unwritten tally;
    QString stopReason;
    QElapsedTimer clock;
    clock.start();
    bool handing = handOverQueued;
    for (;;) {
        if (handing) {
            qint64 lost = 0;
            const int32_t rc = handOver(tally.refused, tally.refusal, lost);
            if (rc != ZORVIK_OK && rc != ZORVIK_PARTIAL) {
                handing = false;
                tally.notHandedOver += lost;
                stopReason = sendFailure(rc);
            }
        }
        takeResults(session_->takeTxResults(), &tally);
        if (!same())
            return;
        const bool queued = handing && (!unsent_.empty() || hasOutgoingFrames());
        if (!queued && session_->settled >= session_->submitted)
            break;
        const qint64 left = drainMs - clock.elapsed();
        if (left <= 0)
            break;
        session_->waitForTxResults(int(std::min<qint64>(left, 20)));
    }
    if (handOverQueued) {
        const qint64 queued = qint64(unsent_.size()) + framesToWrite();
        if (queued > 0) {
            tally.notHandedOver += queued;
            if (stopReason.isEmpty())
                stopReason = tr("not handed to the adapter within %1 ms").arg(drainMs);
        }
        dropOutgoing();
    }
    if (session_->settled < session_->submitted) {
        // Stops transmission: the frames the library still queues come back cancelled and
        // those in flight are settled, every result at once; nothing of them goes out later.
        ZORVIK_Disconnect(session_->handle);
        std::vector<ZORVIK_TxResult> buffer(kResultBatch);
        clock.restart();
        while (same() && session_->settled < session_->submitted && clock.elapsed() < kSettleMs) {
            uint32_t count = 0;
            // The status thread may be taking some of them at the same time; both count.
            if (ZORVIK_ReadTxResults(session_->handle, buffer.data(), kResultBatch, &count, 0) == ZORVIK_OK)
                takeResults(std::vector<ZORVIK_TxResult>(buffer.begin(), buffer.begin() + count), &tally);
            else
                session_->waitForTxResults(10);
            if (same())
                takeResults(session_->takeTxResults(), &tally);
        }
        if (!same())
            return;
        tally.noResult = qint64(session_->submitted - session_->settled);
    }
    const qint64 total = tally.cancelled + tally.notAcknowledged + tally.failed + tally.noResult
        + tally.notHandedOver + tally.refused;
    if (total == 0)
        return;
    QStringList parts;
    if (tally.notAcknowledged > 0)
        parts << tr("%1 not acknowledged").arg(tally.notAcknowledged);
    if (tally.cancelled > 0)
        parts << tr("%1 cancelled before they were sent").arg(tally.cancelled);
    if (tally.failed > 0)
        parts << tr("%1 failed to be written to the adapter").arg(tally.failed);
    if (tally.noResult > 0)
        parts << tr("%1 without a result from the library").arg(tally.noResult);
    if (tally.notHandedOver > 0)
        parts << tr("%1 %2").arg(tally.notHandedOver).arg(stopReason);
    if (tally.refused > 0)
        parts << tr("%1: %2").arg(tally.refused).arg(tally.refusal);
    setError(tr("%n frame(s) not written %1: %2", nullptr, int(total)).arg(occasion, parts.join(QStringLiteral("; "))),
             WriteError);
}

void ZorvikCanBackend::takeReceived(quint64 generation)
{
    if (!session_ || session_->generation != generation)
        return;
    const QList<QCanBusFrame> frames = session_->takeReceived();
    if (!frames.isEmpty())
        enqueueReceivedFrames(frames);
}

void ZorvikCanBackend::takeTxResults(quint64 generation)
{
    if (!session_ || session_->generation != generation)
        return;
    takeResults(session_->takeTxResults(), nullptr);
}

void ZorvikCanBackend::takeErrorFrame(quint64 generation, const QCanBusFrame& frame)
{
    if (!session_ || session_->generation != generation)
        return;
    enqueueReceivedFrames({frame});
}

void ZorvikCanBackend::takeOverflow(quint64 generation, quint64 lostFrames)
{
    if (!session_ || session_->generation != generation)
        return;
    setError(tr("%1 received frame(s) lost: the receive queue was full").arg(lostFrames), ReadError);
}

void ZorvikCanBackend::workerEnded(quint64 generation, bool connectionLost)
{
    if (!session_ || session_->generation != generation)
        return;
    takeReceived(generation);
    if (!session_ || session_->generation != generation)
        return;
    session_->connectionLost = session_->connectionLost || connectionLost;
    if (++session_->workersEnded < 2)
        return;
    // Both workers are done: whatever the adapter delivered before it went has been handed
    // over. Nothing may keep running for a lost adapter.
    const bool lost = session_->connectionLost;
    stopSession();
    const qint64 dropped = qint64(unsent_.size()) + framesToWrite();
    dropOutgoing();
    if (dropped > 0)
        setError(tr("%n frame(s) not written: the connection to the adapter ended", nullptr, int(dropped)), WriteError);
    if (lost)
        setError(tr("The adapter was disconnected"), ConnectionError);
    if (state() != UnconnectedState)
        setState(UnconnectedState);
}
