// The QtSerialBus device of the zorvik adapter, built on the library's C interface alone.
//
// The device lives on the thread that created it (its "device thread"). While it is connected,
// two worker threads serve it: the receive thread drains ZORVIK_ReceiveBatch() and hands the
// frames over in batches, and the status thread collects transmit results, watches the bus
// reports and the receive queue's overflow counter. Both report to the device thread through
// queued calls only; nothing of the device's own state is touched from them.
#pragma once

#include <zorvik.h>

#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusDeviceInfo>
#include <QtSerialBus/QCanBusFrame>

#include <memory>
#include <vector>

class ZorvikCanSession;

class ZorvikCanBackend : public QCanBusDevice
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
    friend class ZorvikCanSession;

    // What the adapter's channel is opened with, from the configuration.
    struct Settings {
        bool fd = false;
        quint32 bitrate = 0;
        quint32 dataBitrate = 0; // 0 in a classic session
        quint32 clockHz = 0;
        bool operator==(const Settings& o) const
        {
            return fd == o.fd && bitrate == o.bitrate && dataBitrate == o.dataBitrate && clockHz == o.clockHz;
        }
    };
    Settings settings() const;
    static bool buildConfig(const Settings& wanted, ZORVIK_Config& config, QString& error);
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
    QString sendFailure(int32_t rc) const;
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
    bool applyHardwareFilter(ZORVIK_Handle handle, const QVariant& filters, QString& why);
    QString resolvedPath() const;
    // The description of the adapter at `path`: its identity once this process has opened it.
    static QString describeAdapter(const QString& path);

    // Reports of the worker threads, on the device thread; `generation` names the session that
    // sent them, and reports of a session already stopped are ignored.
    void takeReceived(quint64 generation);
    void takeTxResults(quint64 generation);
    void takeErrorFrame(quint64 generation, const QCanBusFrame& frame);
    void takeOverflow(quint64 generation, quint64 lostFrames);
    void workerEnded(quint64 generation, bool connectionLost);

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
