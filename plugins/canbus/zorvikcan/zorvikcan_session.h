// One open session of the library for the QtSerialBus device: the handle, the transmit
// hand-over and its results, the end of transmission and reception, and the two worker threads
// that serve it. The receive thread drains ZORVIK_ReceiveBatch() and hands the frames over in
// batches; the status thread collects transmit results and watches the bus reports and the
// receive queue's overflow counter. Both report to the device thread through queued calls to
// its ZorvikCanSessionListener only; nothing of the device's own state is touched from them.
//
// Created by a successful open(), destroyed by stop() at close, at a reopen and after the
// adapter was lost.
#pragma once

#include <zorvik.h>

#include <QtCore/QList>
#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusFrame>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcZorvikCan)

// What a session's workers report, each call on the device thread. `generation` names the
// session that sent it; the listener ignores reports of a session it has already stopped.
class ZorvikCanSessionListener
{
public:
    // Frames wait in takeReceived(), results in takeTxResults().
    virtual void takeReceived(quint64 generation) = 0;
    virtual void takeTxResults(quint64 generation) = 0;
    // A changed bus report, as an error frame the error filter lets through.
    virtual void takeErrorFrame(quint64 generation, const QCanBusFrame& frame) = 0;
    virtual void takeOverflow(quint64 generation, quint64 lostFrames) = 0;
    // One worker has ended; `connectionLost` when it saw the connection end.
    virtual void workerEnded(quint64 generation, bool connectionLost) = 0;

protected:
    ~ZorvikCanSessionListener() = default;
};

class ZorvikCanSession
{
public:
    // Opens the adapter at `path`, writes the raw filters (the adapter keeps whoever's it had
    // last) and starts both workers, whose reports go to `listener` on `device`'s thread. Null
    // with `error` otherwise; `kind` says whether the adapter could not be opened
    // (ConnectionError) or did not take the filters (ConfigurationError).
    static std::unique_ptr<ZorvikCanSession> open(const QString& path, const ZORVIK_Config& config,
                                                  const QList<QCanBusDevice::Filter>& filters,
                                                  QCanBusFrame::FrameErrors errorFilter, quint64 generation,
                                                  QObject* device, ZorvikCanSessionListener* listener,
                                                  QString& error, QCanBusDevice::CanBusError& kind);
    ~ZorvikCanSession();
    ZorvikCanSession(const ZorvikCanSession&) = delete;
    ZorvikCanSession& operator=(const ZorvikCanSession&) = delete;

    // Ends both workers and closes the handle; returns once neither thread runs. Device
    // thread.
    void stop();

    // ---- reception
    // Device thread: ends reception; the receive thread reads what came before and ends.
    void endReception();
    // Device thread: waits up to `ms` for the receive thread to end (it ends by itself once the
    // adapter is disconnected and everything received before has been read); true once it has.
    bool waitForReceiveEnd(int ms);
    // Device thread: takes every frame the receive thread has handed over so far.
    QList<QCanBusFrame> takeReceived();
    // Device thread: writes the raw filters to the adapter and applies their frame types here;
    // false with `why` when the adapter did not take them.
    bool setRawFilters(const QList<QCanBusDevice::Filter>& filters, QString& why);
    // Any thread.
    void setErrorFilter(QCanBusFrame::FrameErrors errors);
    // The bus state of the last report the status thread read; -1 before the first.
    int lastBusState() const { return busState_.load(); }

    // ---- transmission, device thread
    // Hands `frames` to the library from the front and erases those it accepted: ZORVIK_OK
    // when all went, ZORVIK_PARTIAL when it had no room for more results, else its refusal.
    int32_t send(std::vector<ZORVIK_Frame>& frames);
    // The text for a refusal of send().
    QString sendFailure(int32_t rc) const;
    // Takes every transmit result the status thread has handed over so far.
    std::vector<ZORVIK_TxResult> takeTxResults();
    // Waits up to `ms` for the status thread to hand over results (returns at once when some
    // wait).
    void waitForTxResults(int ms);
    // Stops transmission: the frames the library still queues come back cancelled and those in
    // flight are settled, every result at once; nothing of them goes out later.
    void stopTransmission();
    // Reads the results the library has at once, beside the status thread (both count).
    std::vector<ZORVIK_TxResult> readTxResultsNow();

    const ZORVIK_Handle handle;
    const quint64 generation;
    const bool fd;

    // Device thread only: workers that have reported their end, and whether one of them saw
    // the connection end.
    int workersEnded = 0;
    bool connectionLost = false;
    // Device thread only: frames the library accepted in this session, and results taken.
    quint64 submitted = 0;
    quint64 settled = 0;

private:
    ZorvikCanSession(QObject* device, ZorvikCanSessionListener* listener, ZORVIK_Handle handle, quint64 generation,
                     bool fd);
    void start();
    // The filters the receive path applies itself (frame types, which the hardware cannot
    // see); an empty list or one without a type restriction switches the check off.
    void setSoftwareFilter(const QList<QCanBusDevice::Filter>& filters);
    // Posts `report` to the listener on the device thread.
    template <typename Report> void post(Report report);
    void receiveLoop();
    void statusLoop();

    QObject* const device_;
    ZorvikCanSessionListener* const listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<quint32> errorFilter_{quint32(QCanBusFrame::AnyError)};
    std::atomic<int> busState_{-1};

    // Guards rxPending_, drainPosted_, softFilters_ and softFilterOn_. Nothing else is taken
    // while it is held, and no library call is made under it.
    std::mutex rxMutex_;
    // Signalled when the device thread has taken frames (or at stop): the receive thread waits
    // on it while the hand-over holds more than its limit.
    std::condition_variable rxRoom_;
    QList<QCanBusFrame> rxPending_;
    bool drainPosted_ = false; // a takeReceived() call is queued and has not run yet
    QList<QCanBusDevice::Filter> softFilters_;
    bool softFilterOn_ = false;

    // Guards txResults_, txPosted_, txInFlight_ and receiveEnded_. Nothing else is taken while
    // it is held, and no library call is made under it.
    std::mutex txMutex_;
    // Signalled when the status thread has handed over results.
    std::condition_variable txArrived_;
    // Signalled when frames were handed to the library, when the receive thread ended and at
    // stop: the status thread waits on it instead of in the library while no result is due.
    std::condition_variable txWork_;
    std::vector<ZORVIK_TxResult> txResults_;
    bool txPosted_ = false; // a takeTxResults() call of the device is queued and has not run yet
    // Frames accepted by send() less the results the status thread has read (below zero while
    // a result overtook its send()'s count).
    qint64 txInFlight_ = 0;
    bool receiveEnded_ = false;

    std::unique_ptr<QThread> rxThread_;
    std::unique_ptr<QThread> statusThread_;
};
