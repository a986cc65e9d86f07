#include "zorvikcanbackend.h"
#include "zorvikcan_adapters.h"
#include "zorvikcan_convert.h"
#include "zorvikcan_identities.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QVariant>

#include <vector>

using namespace zorvikcan;

namespace {

const QString kPluginKey = QStringLiteral("zorvikcan");

// How long a disconnect or a reopen waits for the queued frames to be acknowledged before it
// ends their transmission: on a bus of 125 kbit/s it lets some 3000 frames go out, and it
// stays well below the adapter's acknowledgement time-out of 5 s, so that a bus without a
// listener holds the disconnect up for a bounded time only.
constexpr int kDrainMs = 3000;

} // namespace

ZorvikCanBackend::ZorvikCanBackend(const QString& interfaceName, QObject* parent)
    : QCanBusDevice(parent), interfaceName_(interfaceName)
{
    // What the adapter does without being told, so that configurationKeys() shows it.
    QCanBusDevice::setConfigurationParameter(BitRateKey, kDefaultBitrate);
    // These calls name the base class so that the defaults are stored directly, without the checks
    // in this class's override.
    QCanBusDevice::setConfigurationParameter(CanFdKey, false);
    QCanBusDevice::setConfigurationParameter(DataBitRateKey, kDefaultDataBitrate);
    QCanBusDevice::setConfigurationParameter(LoopbackKey, false);
    QCanBusDevice::setConfigurationParameter(ReceiveOwnKey, false);
    // Stored as the typed flags, which errorFilterFrom() returns unchanged.
    QCanBusDevice::setConfigurationParameter(
        ErrorFilterKey, QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::AnyError)));
}

// The workers hold a pointer to this object, so they have to end before it goes.
ZorvikCanBackend::~ZorvikCanBackend()
{
    stopSession();
}

// Checks the form of the name only; whether such an adapter exists shows at open. The text in why
// is written on failure alone, and the pointer may be null.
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
    if (!enumerateAdapters(paths, error)) {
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

QString ZorvikCanBackend::resolvedPath() const
{
    if (!path_.isEmpty())
        return path_;
    uint32_t index = 0;
    if (!isIndexName(interfaceName_, &index))
        return interfaceName_;
    std::vector<QString> paths;
    QString error;
    return enumerateAdapters(paths, error) && index < paths.size() ? paths[index] : QString();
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
            const SessionSettings old = settings();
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
            if (!session_->setRawFilters(value.value<QList<QCanBusDevice::Filter>>(), why)) {
                setError(tr("The adapter did not take the raw filters: %1").arg(why), ConfigurationError);
                return;
            }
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

SessionSettings ZorvikCanBackend::settings() const
{
    SessionSettings s;
    switchValue(configurationParameter(CanFdKey), &s.fd); // checked when it was set
    s.bitrate = numberOr(configurationParameter(BitRateKey), kDefaultBitrate);
    s.dataBitrate = s.fd ? numberOr(configurationParameter(DataBitRateKey), kDefaultDataBitrate) : 0;
    s.clockHz = numberOr(configurationParameter(ControllerClockKey), kDefaultClockHz);
    return s;
}

bool ZorvikCanBackend::startSession(QString& error, CanBusError& kind)
{
    ZORVIK_Config config;
    QString why;
    kind = ConfigurationError;
    if (!buildConfig(settings(), config, error))
        return false;
    const QList<QCanBusDevice::Filter> filters =
        configurationParameter(RawFilterKey).value<QList<QCanBusDevice::Filter>>();
    std::vector<ZORVIK_FilterRule> rules;
    if (!filterRules(filters, rules, why)) {
        error = tr("The raw filters cannot be used: %1").arg(why);
        return false;
    }
    kind = ConnectionError;
    QString path;
    if (!resolveAdapter(interfaceName_, path, error))
        return false;
    bool ok = false;
    QCanBusFrame::FrameErrors errorFilter = errorFilterFrom(configurationParameter(ErrorFilterKey), &ok);
    if (!ok)
        errorFilter = QCanBusFrame::AnyError;
    session_ = ZorvikCanSession::open(path, config, filters, errorFilter, nextGeneration_++, this, this, error, kind);
    // The adapter was opened unless the library refused the open itself.
    if (session_ || kind == ConfigurationError)
        path_ = path;
    return session_ != nullptr;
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

void ZorvikCanBackend::keepReceived()
{
    // Ends reception; the receive thread reads what came before and ends by itself.
    session_->endReception();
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

void ZorvikCanBackend::takeReceived(quint64 generation)
{
    // The session that posted this call may have been replaced since; its frames are not wanted by
    // the new one.
    if (!session_ || session_->generation != generation)
        return;
    const QList<QCanBusFrame> frames = session_->takeReceived();
    if (!frames.isEmpty())
        enqueueReceivedFrames(frames);
}

// The status thread has already applied the error filter. These frames go straight to the base
// class and bypass the raw filters and the pending list.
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
    // The session goes on after this; the error tells the application about a gap in what it
    // received.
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
