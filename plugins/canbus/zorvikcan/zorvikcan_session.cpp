/*
 * Runs one open connection to an adapter, from ZORVIK_Open() to ZORVIK_Close(). open() connects,
 * writes the filters and starts two worker threads; stop() ends them. Received frames and transmit
 * results wait in queues, each under its own mutex, until takeReceived() and takeTxResults() swap
 * them out. Senders add to the in-flight count under the transmit mutex and wake whoever waits for
 * work.
 */
#include "zorvikcan_session.h"
#include "zorvikcan_convert.h"
#include "zorvikcan_identities.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>

#include <algorithm>
#include <chrono>
#include <iterator>

Q_LOGGING_CATEGORY(lcZorvikCan, "zorvik.canbus")

using namespace zorvikcan;

namespace {

// Replies to filter requests come within milliseconds; a second covers a busy adapter.
constexpr int32_t kFilterTimeoutMs = 1000;
constexpr uint32_t kResultBatch = 1024;

QString tr(const char* text)
{
    return QCoreApplication::translate("ZorvikCanBackend", text);
}

// Replaces the adapter's filter with one made from `filters`. The capacity is read first, so a
// list that does not fit is refused before anything is written and the filter in force stays as it
// was.
bool writeHardwareFilter(ZORVIK_Handle handle, const QList<QCanBusDevice::Filter>& filters, QString& why)
{
    std::vector<ZORVIK_FilterRule> rules;
    if (!filterRules(filters, rules, why))
        return false;
    ZORVIK_HardwareFilter filter{};
    if (!rules.empty()) {
        ZORVIK_HardwareFilter current{};
        const int32_t rc = ZORVIK_GetHardwareFilter(handle, 0, &current, kFilterTimeoutMs);
        if (rc != ZORVIK_OK) {
            why = tr("reading the filter slots failed: %1").arg(returnCodeText(rc));
            return false;
        }
        // Both the adapter's slots and the array in the structure limit the count, so the copy
        // below cannot run past the array.
        const size_t slotCount = std::min<size_t>(current.capacity, std::size(filter.rules));
        if (rules.size() > slotCount) {
            why = tr("the filters need %1 rules, the adapter has %2 slots").arg(rules.size()).arg(slotCount);
            return false;
        }
        filter.enabled = 1;
        filter.count = uint32_t(rules.size());
        std::copy(rules.begin(), rules.end(), filter.rules);
    }
    // Without rules the structure is still all zero, so this call switches filtering off.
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

} // namespace

// Returns a running session, or null with `error` and `kind` set. The raw handle belongs to this
// function until the session takes it over, so a failure between the two has to close it here.
std::unique_ptr<ZorvikCanSession> ZorvikCanSession::open(const QString& path, const ZORVIK_Config& config,
                                                         const QList<QCanBusDevice::Filter>& filters,
                                                         QCanBusFrame::FrameErrors errorFilter, quint64 generation,
                                                         QObject* device, ZorvikCanSessionListener* listener,
                                                         QString& error, QCanBusDevice::CanBusError& kind)
{
    // Set for the early failures; refused filters change it to ConfigurationError below, so the
    // caller can tell a missing adapter from bad settings.
    kind = QCanBusDevice::ConnectionError;
    const QByteArray pathUtf8 = path.toUtf8();
    ZORVIK_Handle handle = 0;
    const int32_t rc = ZORVIK_Open(pathUtf8.constData(), &config, &handle);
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
        return nullptr;
    }
    // A failed query does not stop the opening: the identity is only used for descriptions, which
    // fall back to the serial number.
    ZORVIK_DeviceInfo info{};
    if (ZORVIK_GetDeviceInfo(handle, &info) == ZORVIK_OK)
        rememberIdentity(path, QString::fromUtf8(info.identity));
    QString why;
    if (!writeHardwareFilter(handle, filters, why)) {
        ZORVIK_Close(handle);
        kind = QCanBusDevice::ConfigurationError;
        error = tr("The adapter did not take the raw filters: %1").arg(why);
        return nullptr;
    }
    const bool fd = config.mode == ZORVIK_MODE_FD;
    std::unique_ptr<ZorvikCanSession> session(new ZorvikCanSession(device, listener, handle, generation, fd));
    // Both software filters are in place before start(), so the first frames the receive thread
    // reads already meet them.
    session->setSoftwareFilter(filters);
    session->setErrorFilter(errorFilter);
    session->start();
    qCDebug(lcZorvikCan) << "opened" << path << (fd ? "CAN FD" : "classic") << "identity" << info.identity;
    return session;
}

ZorvikCanSession::ZorvikCanSession(QObject* device, ZorvikCanSessionListener* listener, ZORVIK_Handle h, quint64 gen,
                                   bool isFd)
    : handle(h), generation(gen), fd(isFd), device_(device), listener_(listener)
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

// Sets the flag, wakes the workers, closes the handle and only then waits for the threads. Waiting
// before the close could block for as long as a worker sits in a library call.
void ZorvikCanSession::stop()
{
    // The exchange lets one caller through, so the destructor does nothing after an explicit
    // stop() and the handle is closed once.
    if (stopping_.exchange(true))
        return;
    {
        // Taking the mutex before the wake-up means that a thread which has just tested its
        // condition under it is already waiting by now, so it cannot miss the notification.
        std::lock_guard<std::mutex> lock(rxMutex_);
        rxRoom_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txWork_.notify_all();
    }
    // Ends every wait of the workers in the library; their next calls find the handle invalid.
    const int32_t rc = ZORVIK_Close(handle);
    if (rc != ZORVIK_OK)
        qCWarning(lcZorvikCan) << "ZORVIK_Close returned" << returnCodeText(rc);
    if (rxThread_)
        rxThread_->wait();
    if (statusThread_)
        statusThread_->wait();
    // The thread objects go only after both have finished, since destroying a running QThread
    // aborts the program.
    rxThread_.reset();
    statusThread_.reset();
}

void ZorvikCanSession::endReception()
{
    // The handle stays open here; stop() still has to close it and join the threads.
    ZORVIK_Disconnect(handle);
}

bool ZorvikCanSession::waitForReceiveEnd(int ms)
{
    // True when the receive thread has ended or was never started, false when it is still running
    // after `ms` milliseconds.
    return !rxThread_ || rxThread_->wait(QDeadlineTimer(ms));
}

QList<QCanBusFrame> ZorvikCanSession::takeReceived()
{
    QList<QCanBusFrame> frames;
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        // Swapping keeps the lock short however many frames are waiting. The flag is cleared under
        // the same lock, so a frame added later finds it clear and can announce itself again.
        frames.swap(rxPending_);
        drainPosted_ = false;
    }
    // The queue is empty now, so a receiver waiting for room can go on.
    rxRoom_.notify_all();
    return frames;
}

bool ZorvikCanSession::setRawFilters(const QList<QCanBusDevice::Filter>& filters, QString& why)
{
    // Hardware first: if the adapter refuses the rules, the software check keeps the old filters
    // too and the two stay in step.
    if (!writeHardwareFilter(handle, filters, why))
        return false;
    setSoftwareFilter(filters);
    return true;
}

void ZorvikCanSession::setSoftwareFilter(const QList<QCanBusDevice::Filter>& filters)
{
    std::lock_guard<std::mutex> lock(rxMutex_);
    softFilterOn_ = filtersNeedSoftwareCheck(filters);
    // The list is kept only when a filter names a frame type; otherwise the hardware does the
    // whole job and the receive path has nothing to check.
    softFilters_ = softFilterOn_ ? filters : QList<QCanBusDevice::Filter>();
}

void ZorvikCanSession::setErrorFilter(QCanBusFrame::FrameErrors errors)
{
    errorFilter_.store(quint32(errors.toInt()));
}

// Sends as many frames as the library takes and removes those from the front of `frames`. If 7 of
// 10 are accepted, the last 3 stay in order for another try. The return code is passed on even
// then, so callers need to look at both.
int32_t ZorvikCanSession::send(std::vector<ZORVIK_Frame>& frames)
{
    std::vector<uint32_t> trackIds(frames.size());
    uint32_t accepted = 0;
    const int32_t rc = ZORVIK_SendBatch(handle, frames.data(), uint32_t(frames.size()), trackIds.data(), &accepted);
    submitted += accepted;
    if (accepted > 0) {
        {
            // The count changes under the mutex and the wake-up follows, so the woken thread sees
            // the new number.
            std::lock_guard<std::mutex> lock(txMutex_);
            txInFlight_ += qint64(accepted);
        }
        txWork_.notify_all();
    }
    frames.erase(frames.begin(), frames.begin() + accepted);
    return rc;
}

QString ZorvikCanSession::sendFailure(int32_t rc) const
{
    // Only an I/O error is reported as the end of transmission, with the library's last transmit
    // error added; other codes are just named.
    if (rc != ZORVIK_ERR_IO)
        return tr("ZORVIK_SendBatch returned %1").arg(returnCodeText(rc));
    uint32_t lastError = 0;
    ZORVIK_GetLastTxError(handle, &lastError);
    return tr("transmission has stopped for this connection (%1, last transmit error code %2); "
              "reconnect to send again")
        .arg(returnCodeText(rc))
        .arg(lastError);
}

// Hands over all waiting results and leaves the queue empty, as takeReceived() does for frames.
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
    // The condition guards against wake-ups without cause and returns at once if results are
    // already there. The results stay queued, and a timeout is not reported, so the caller finds
    // out through takeTxResults().
    txArrived_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !txResults_.empty(); });
}

void ZorvikCanSession::stopTransmission()
{
    ZORVIK_Disconnect(handle);
}

// Reads straight from the library with a timeout of 0, past the queue of takeTxResults(). One call
// returns at most kResultBatch results, and a code other than ZORVIK_OK gives an empty list.
std::vector<ZORVIK_TxResult> ZorvikCanSession::readTxResultsNow()
{
    std::vector<ZORVIK_TxResult> buffer(kResultBatch);
    uint32_t count = 0;
    if (ZORVIK_ReadTxResults(handle, buffer.data(), kResultBatch, &count, 0) != ZORVIK_OK)
        count = 0;
    buffer.resize(count);
    return buffer;
}
