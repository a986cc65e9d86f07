// The QtSerialBus device of the zorvik adapter, built on the library's C interface alone.
//
// The device lives on the thread that created it (its "device thread"). While it is connected,
// a ZorvikCanSession (zorvikcan_session.h) holds the library's handle and the worker threads
// that serve it; their reports reach the device on its thread. The device keeps Qt's side:
// the configuration keys, the outgoing queue and its hand-over (zorvikcanbackend_transmit.cpp),
// the received frames and the errors an application sees.
#pragma once

#include "zorvikcan_session.h"
#include "zorvikcan_settings.h"

#include <zorvik.h>

#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusDeviceInfo>
#include <QtSerialBus/QCanBusFrame>

#include <memory>
#include <vector>

class ZorvikCanBackend : public QCanBusDevice, private ZorvikCanSessionListener
{
    Q_OBJECT
public:
    // The controller clock in Hz for which BitRateKey and DataBitRateKey are turned into bit
    // timings (48 MHz unless set); a rate the clock cannot reach within 1 % fails the connect.
    static constexpr ConfigurationKey ControllerClockKey = UserKey;

    // `interfaceName`: an adapter's index in the current list ("0", "1", ...; empty means
    // "0") or its device path as ZORVIK_Enumerate() reports it.
    explicit ZorvikCanBackend(const QString& interfaceName, QObject* parent = nullptr);
    ~ZorvikCanBackend() override;

    static QList<QCanBusDeviceInfo> interfaces(QString* errorMessage);
    static bool isValidInterfaceName(const QString& interfaceName, QString* why);

    void setConfigurationParameter(ConfigurationKey key, const QVariant& value) override;
    bool writeFrame(const QCanBusFrame& frame) override;
    QString interpretErrorFrame(const QCanBusFrame& errorFrame) override;
    QCanBusDeviceInfo deviceInfo() const override;
    bool hasBusStatus() const override;
    CanBusStatus busStatus() override;
    void resetController() override;

protected:
    bool open() override;
    void close() override;

private:
    // After transmission was stopped every accepted frame's result is queued at once; this only
    // bounds the wait for them (and for the reception's end before a reopen).
    static constexpr int kSettleMs = 2000;

    zorvikcan::SessionSettings settings() const;
    bool startSession(QString& error, CanBusError& kind);
    // Closes the session and opens a new one with the current configuration: after the queued
    // frames went out in the old one (a configuration change), or at once (a controller reset,
    // which keeps the frames not yet handed to the library for the new session).
    enum class Reopen { AfterTheQueue, Now };
    bool reopenSession(QString& error, CanBusError& kind, Reopen how);
    void stopSession();
    void scheduleFlush();
    void flushOutgoing();
    void dropOutgoing();
    // Hands queued frames (unsent_ first) to the library as far as it has room for their
    // results: ZORVIK_OK when all went, ZORVIK_PARTIAL when the rest waits in unsent_, else the
    // library's refusal, after which `lost` frames are dropped. Frames the session cannot send
    // are dropped and counted in `refused` (`refusal` says why).
    int32_t handOver(qint64& refused, QString& refusal, qint64& lost);
    // Why frames of a session's end were not written.
    struct Unwritten {
        qint64 cancelled = 0;
        qint64 notAcknowledged = 0;
        qint64 failed = 0;
        qint64 noResult = 0;
        qint64 notHandedOver = 0;
        qint64 refused = 0;
        QString refusal;
    };
    // Transmit results of the session: framesWritten for the acknowledged ones; the others are
    // reported at once, or counted in `tally` when the session is ending.
    void takeResults(const std::vector<ZORVIK_TxResult>& results, Unwritten* tally);
    // Before a session closes: hands the queued frames over (when `handOverQueued`) and waits
    // up to `drainMs` for their results, then stops transmission so that nothing of the session
    // goes out later, and reports every frame not written in one WriteError.
    void endTransmission(const QString& occasion, int drainMs, bool handOverQueued);
    // Before a reopen: ends reception and hands every frame received so far to the application.
    void keepReceived();
    QString resolvedPath() const;

    // ZorvikCanSessionListener: reports of the session's workers, on the device thread.
    void takeReceived(quint64 generation) override;
    void takeTxResults(quint64 generation) override;
    void takeErrorFrame(quint64 generation, const QCanBusFrame& frame) override;
    void takeOverflow(quint64 generation, quint64 lostFrames) override;
    void workerEnded(quint64 generation, bool connectionLost) override;

    const QString interfaceName_;
    QString path_;               // the device path the last open resolved, empty before
    std::unique_ptr<ZorvikCanSession> session_;
    quint64 nextGeneration_ = 1;
    // Frames writeFrame() accepted that ZORVIK_SendBatch() had no room for yet; they go before
    // the frames still in QCanBusDevice's outgoing queue.
    std::vector<ZORVIK_Frame> unsent_;
    bool flushScheduled_ = false;
    bool retryScheduled_ = false;
};
