// One open session of ZorvikCanBackend: the library handle and the two worker threads that
// serve it. Created by a successful open, destroyed by stop() at close, at a controller reset
// and after the adapter was lost.
#pragma once

#include "zorvikcanbackend.h"

#include <QtCore/QList>
#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcZorvikCan)

class ZorvikCanSession
{
public:
    ZorvikCanSession(ZorvikCanBackend* owner, ZORVIK_Handle handle, quint64 generation, bool fd);
    ~ZorvikCanSession();
    ZorvikCanSession(const ZorvikCanSession&) = delete;
    ZorvikCanSession& operator=(const ZorvikCanSession&) = delete;

    void start();
    // Ends both workers and closes the handle; returns once neither thread runs. Device
    // thread.
    void stop();

    // Device thread: waits up to `ms` for the receive thread to end (it ends by itself once the
    // adapter is disconnected and everything received before has been read); true once it has.
    bool waitForReceiveEnd(int ms);
    // Device thread: takes every frame the receive thread has handed over so far.
    QList<QCanBusFrame> takeReceived();
    // Any thread: the filters the receive path applies itself (frame types, which the hardware
    // cannot see); an empty list or one without a type restriction switches the check off.
    void setSoftwareFilter(const QList<QCanBusDevice::Filter>& filters);
    void setErrorFilter(QCanBusFrame::FrameErrors errors);
    // Device thread: takes every transmit result the status thread has handed over so far.
    std::vector<ZORVIK_TxResult> takeTxResults();
    // Device thread: waits up to `ms` for the status thread to hand over results (returns at
    // once when some wait).
    void waitForTxResults(int ms);
    // The bus state of the last report the status thread read; -1 before the first.
    int lastBusState() const { return busState_.load(); }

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
    void receiveLoop();
    void statusLoop();

    ZorvikCanBackend* const owner_;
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

    // Guards txResults_ and txPosted_. Nothing else is taken while it is held, and no library
    // call is made under it.
    std::mutex txMutex_;
    // Signalled when the status thread has handed over results.
    std::condition_variable txArrived_;
    std::vector<ZORVIK_TxResult> txResults_;
    bool txPosted_ = false; // a takeTxResults() call of the device is queued and has not run yet

    std::unique_ptr<QThread> rxThread_;
    std::unique_ptr<QThread> statusThread_;
};
