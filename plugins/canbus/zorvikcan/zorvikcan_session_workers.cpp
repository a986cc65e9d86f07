// The session's two worker threads: reception, and transmit results with the bus reports.
#include "zorvikcan_session.h"
#include "zorvikcan_convert.h"

#include <hostcan/error_frames.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaObject>

#include <chrono>
#include <cstring>
#include <thread>

using namespace zorvikcan;

namespace {

// Frames per library call.
constexpr uint32_t kReceiveBatch = 4096;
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

// The host's wall clock in microseconds since the epoch, the time base of Qt's own plugins.
qint64 hostTimeUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

template <typename Report> void ZorvikCanSession::post(Report report)
{
    ZorvikCanSessionListener* listener = listener_;
    QMetaObject::invokeMethod(device_, [listener, report] { report(listener); }, Qt::QueuedConnection);
}

void ZorvikCanSession::receiveLoop()
{
    std::vector<ZORVIK_Frame> buffer(kReceiveBatch);
    QList<QCanBusFrame> batch;
    const quint64 gen = generation;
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
        bool wake = false;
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
                wake = true;
            }
        }
        batch.clear();
        if (wake)
            post([gen](ZorvikCanSessionListener* l) { l->takeReceived(gen); });
    }
    // The status thread waits in the library again, where it sees how the connection ended.
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        receiveEnded_ = true;
    }
    txWork_.notify_all();
    post([gen, lost](ZorvikCanSessionListener* l) { l->workerEnded(gen, lost); });
}

void ZorvikCanSession::statusLoop()
{
    std::vector<ZORVIK_TxResult> buffer(kResultBatch);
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
        // While no result is due the library's wait is not used: it also ends at every received
        // batch, which would wake this thread a thousand times a second for nothing.
        bool idle = false;
        {
            std::lock_guard<std::mutex> lock(txMutex_);
            idle = txInFlight_ <= 0 && !receiveEnded_;
        }
        uint32_t count = 0;
        const int32_t rc = ZORVIK_ReadTxResults(handle, buffer.data(), kResultBatch, &count, idle ? 0 : kResultWaitMs);
        if (rc == ZORVIK_OK) {
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(txMutex_);
                txResults_.insert(txResults_.end(), buffer.begin(), buffer.begin() + count);
                txInFlight_ -= qint64(count);
                wake = !txPosted_;
                txPosted_ = true;
            }
            txArrived_.notify_all();
            if (wake)
                post([gen](ZorvikCanSessionListener* l) { l->takeTxResults(gen); });
        } else if (rc == ZORVIK_ERR_NOT_CONNECTED || rc == ZORVIK_ERR_INVALID_HANDLE) {
            lost = !stopping_.load();
            break;
        } else if (rc == ZORVIK_TIMEOUT && idle) {
            std::unique_lock<std::mutex> lock(txMutex_);
            txWork_.wait_for(lock, std::chrono::milliseconds(kResultWaitMs),
                             [this] { return stopping_.load() || txInFlight_ > 0 || receiveEnded_; });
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
                post([gen, frame](ZorvikCanSessionListener* l) { l->takeErrorFrame(gen, frame); });
            }
        }
        if (now < nextStatisticsPoll)
            continue;
        nextStatisticsPoll = now + kStatisticsPollMs;
        ZORVIK_Statistics stats{};
        if (ZORVIK_GetStatistics(handle, &stats) == ZORVIK_OK && stats.rxOverflow > overflowSeen) {
            const quint64 lostFrames = stats.rxOverflow - overflowSeen;
            overflowSeen = stats.rxOverflow;
            post([gen, lostFrames](ZorvikCanSessionListener* l) { l->takeOverflow(gen, lostFrames); });
        }
    }
    post([gen, lost](ZorvikCanSessionListener* l) { l->workerEnded(gen, lost); });
}
