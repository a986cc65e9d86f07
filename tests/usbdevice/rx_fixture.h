// Shared pieces of the receive-side tests: a reader of the discard log, hand-made adapter
// packets, receivers of every device signal (also written to the log, so that signals and log
// lines can be checked in one order) and a fixture on the virtual adapter.
#pragma once

#include "usbdevice/usbdevice.h"
#include "drivers/virtual/virtual_adapter.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/temp_dirs.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rxtest {

// Signals are logged under this category, e.g. "framesReceivedBatch 10".
Q_DECLARE_LOGGING_CATEGORY(lcRxTestSignal)

inline void logSignal(const std::string& text)
{
    qCInfo(lcRxTestSignal).noquote() << QString::fromStdString(text);
}

// ---- Discard log -----------------------------------------------------------------------------------
struct DiscardRecord {
    int event = 0;
    QString endpoint; // "81" or "82"
    QString reason;
    QString kind;
    int totalBytes = 0;
    int offset = 0;
    QString data; // lower-case hex pairs separated by spaces
};

inline std::vector<DiscardRecord> readDiscardLog(const QString& path)
{
    std::vector<DiscardRecord> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    static const QRegularExpression line(QStringLiteral(
        R"(^\[USB RX DISCARD\] event=(\d+) endpoint=0x([0-9a-f]{2}) reason=(\S+) kind=(\S+) totalBytes=(\d+) offset=(\d+) data=(.*)$)"));
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            continue;
        out.push_back({m.captured(1).toInt(), m.captured(2), m.captured(3), m.captured(4),
                       m.captured(5).toInt(), m.captured(6).toInt(), m.captured(7)});
    }
    return out;
}

inline QString hexSpaced(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

// ---- Adapter packets, built here byte by byte rather than with the library's codec ------------------
using Bytes = QByteArray;

inline void put16(Bytes& b, quint16 v)
{
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}
inline void put32(Bytes& b, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
}

// A framed reply: sync, code, payloadLength, deviceTimeUs, payload. `lengthField` < 0 writes the
// payload's real size.
inline Bytes framed(quint8 code, const Bytes& payload, quint32 deviceTimeUs = 0, int lengthField = -1)
{
    Bytes b;
    b.append(char(0x5A));
    b.append(char(0xA5));
    b.append(char(code));
    put16(b, quint16(lengthField < 0 ? payload.size() : lengthField));
    put32(b, deviceTimeUs);
    b.append(payload);
    return b;
}

inline Bytes fromHex(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

// One classic data record of a received CAN batch: 8 data bytes derived from the id.
struct Record {
    quint32 id = 0;
    quint16 offsetUs = 0;
    quint8 flags = 0;
    quint8 dlc = 8;
};

inline Bytes recordData(quint32 id)
{
    Bytes d;
    for (int i = 0; i < 8; ++i)
        d.append(char((id + i) & 0xFF));
    return d;
}

inline Bytes canBatch(quint32 baseUs, const std::vector<Record>& records)
{
    Bytes payload;
    for (const Record& r : records) {
        put32(payload, r.id);
        put16(payload, r.offsetUs);
        payload.append(char(r.flags));
        payload.append(char(r.dlc));
        if (!(r.flags & 0x02))
            payload.append(recordData(r.id).left(r.dlc > 8 ? 8 : r.dlc));
    }
    return framed(0x28, payload, baseUs);
}

// `count` classic records with consecutive ids from `firstId`.
inline Bytes canBatchOf(quint32 baseUs, quint32 firstId, int count)
{
    std::vector<Record> records;
    for (int i = 0; i < count; ++i)
        records.push_back({firstId + quint32(i), quint16(i), 0, 8});
    return canBatch(baseUs, records);
}

struct AckEntry {
    quint16 seq;
    quint8 status;
    quint16 offsetUs;
};

inline Bytes ackPacket(quint32 baseUs, const std::vector<AckEntry>& entries)
{
    Bytes payload;
    for (const AckEntry& e : entries) {
        put16(payload, e.seq);
        payload.append(char(e.status));
        put16(payload, e.offsetUs);
    }
    return framed(0x31, payload, baseUs);
}

inline std::vector<uint8_t> toVector(const Bytes& b)
{
    return std::vector<uint8_t>(b.begin(), b.end());
}

// ---- Receivers -------------------------------------------------------------------------------------
// Every signal of the device, connected directly so the handlers run on the emitting thread;
// each is recorded in the journal and kept for inspection.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QList<protocol::CanFrame>> batches;
    std::vector<unsigned int> disconnects;
    struct Ack {
        quint16 seq;
        int status;
        quint64 timestampUs;
    };
    std::vector<Ack> acks;
    std::vector<std::pair<quint8, QByteArray>> replies;
    std::vector<std::pair<quint16, quint8>> autoBaud;
    std::vector<std::pair<quint8, QByteArray>> extended;
    std::vector<bool> resistor;
    struct Diag {
        quint8 busState, lastErrorCode, txErrors, rxErrors;
        quint32 baseTimeUs;
    };
    std::vector<Diag> diagnostics;
    // Runs on the emitting thread after a batch was recorded (index of the batch).
    std::function<void(size_t)> onBatch;
    std::function<void(bool)> onResistor;

    int frameCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& b : batches)
            n += int(b.size());
        return n;
    }
    size_t signalCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return batches.size() + disconnects.size() + acks.size() + replies.size() + autoBaud.size() +
               extended.size() + resistor.size() + diagnostics.size();
    }
    template <typename Pred>
    bool waitFor(Pred pred, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(); });
    }
    bool waitForFrames(int n, int timeoutMs = 5000)
    {
        return waitFor(
            [&] {
                int total = 0;
                for (const auto& b : batches)
                    total += int(b.size());
                return total >= n;
            },
            timeoutMs);
    }

    void connect(usbdev::usbdevice* dev, QObject* context)
    {
        QObject::connect(
            dev, &usbdev::usbdevice::framesReceivedBatch, context,
            [this](const QList<protocol::CanFrame>& frames) {
                size_t index;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    batches.push_back(frames);
                    index = batches.size() - 1;
                }
                logSignal("framesReceivedBatch " + std::to_string(frames.size()));
                if (onBatch)
                    onBatch(index);
                changed.notify_all();
            },
            Qt::DirectConnection);
        QObject::connect(
            dev, &usbdev::usbdevice::usbDisconnected, context,
            [this](unsigned int error) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    disconnects.push_back(error);
                }
                logSignal("usbDisconnected " + std::to_string(error));
                changed.notify_all();
            },
            Qt::DirectConnection);
        QObject::connect(
            dev, &usbdev::usbdevice::mcuAckReceived, context,
            [this](unsigned short seq, int status, quint64 t) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    acks.push_back({seq, status, t});
                }
                changed.notify_all();
            },
            Qt::DirectConnection);
        QObject::connect(
            dev, &usbdev::usbdevice::cmdResponseReceived, context,
            [this](unsigned char code, QByteArray data) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    replies.emplace_back(code, data);
                }
                logSignal("cmdResponseReceived " + std::to_string(code));
                changed.notify_all();
            },
            Qt::DirectConnection);
        QObject::connect(
            dev, &usbdev::usbdevice::autoBaudResultReceived, context,
            [this](unsigned short kbps, unsigned char status) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    autoBaud.emplace_back(kbps, status);
                }
                changed.notify_all();
            },
            Qt::DirectConnection);
        QObject::connect(
            dev, &usbdev::usbdevice::extendedControlResponse, context,
            [this](unsigned char code, const QByteArray& payload) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    extended.emplace_back(code, payload);
                }
                changed.notify_all();
            },
            Qt::DirectConnection);
        QObject::connect(
            dev, &usbdev::usbdevice::terminalResistorStatusReceived, context,
            [this](bool on) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    resistor.push_back(on);
                }
                if (onResistor)
                    onResistor(on);
                changed.notify_all();
            },
            Qt::DirectConnection);
        QObject::connect(
            dev, &usbdev::usbdevice::canDiagnosticStatusReceived, context,
            [this](unsigned char bs, unsigned char lec, unsigned char tx, unsigned char rx, unsigned int t) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    diagnostics.push_back({bs, lec, tx, rx, t});
                }
                changed.notify_all();
            },
            Qt::DirectConnection);
    }
};

// ---- Fixture ---------------------------------------------------------------------------------------
// The shared device fixture (virtual adapter installed, diagnostic files in temporary
// directories, log captured) with every signal recorded. Tests that need the bus call
// openDevice().
class RxTest : public testsupport::SimDeviceTest {
protected:
    void SetUp() override
    {
        testsupport::SimDeviceTest::SetUp();
        received.connect(dev, &context);
    }

    void TearDown() override
    {
        dev->stop();
        QObject::disconnect(dev, nullptr, &context, nullptr);
        testsupport::SimDeviceTest::TearDown();
    }

    // Installs the adapter with `config`, opens the device and starts the receivers; returns
    // once the IN 0x81 loop runs.
    void openDevice(const drivers::virtual_adapter::Config& config = testsupport::quietConfig())
    {
        install(config);
        ASSERT_NO_FATAL_FAILURE(open(true, false));
        ASSERT_TRUE(waitForLog("[USB 0x81] read request length=")) << log.dump().toStdString();
        adapterPtr = adapter(0);
        ASSERT_TRUE(adapterPtr);
    }

    void inject(quint8 pipe, const Bytes& bytes) { adapterPtr->injectIn(pipe, toVector(bytes)); }

    // Notes when a read on `pipe` is left pending, through a driver table in front of the
    // virtual adapter's. Both loops log their start before they issue their first read, and data
    // or a loss that comes before it takes another path (a read that completes or fails at
    // once); a test about the read in flight waits for this flag. Call before openDevice().
    std::shared_ptr<std::atomic<bool>> notePendingReads(quint8 pipe)
    {
        auto pending = std::make_shared<std::atomic<bool>>(false);
        drivers::DriverTable table = drivers::virtual_adapter::driver().table;
        auto inner = table.readPipe;
        table.readPipe = [inner, pending, pipe](drivers::InterfaceHandle i, uint8_t p, uint8_t* buffer,
                                                uint32_t length, uint32_t* n, drivers::Overlapped* o) {
            const bool done = inner(i, p, buffer, length, n, o);
            if (!done && p == pipe && o && drivers::lastError() == drivers::err::IoPending)
                *pending = true;
            return done;
        };
        EXPECT_TRUE(dev->setDriverTableOverride(table));
        return pending;
    }

    // Waits for a message starting with `prefix`.
    bool waitForLog(const QString& prefix, int timeoutMs = 5000)
    {
        return testsupport::eventually([&] { return !log.startingWith(prefix).isEmpty(); }, timeoutMs, testsupport::runEvents);
    }

    QStringList categoryMessages(const QString& category) const
    {
        QStringList out;
        for (const testsupport::LogEntry& e : log.entries())
            if (e.category == category)
                out << e.message;
        return out;
    }
    // Messages of the receive category and the recorded signals, in the order they happened.
    QStringList receiveJournal() const
    {
        QStringList out;
        for (const testsupport::LogEntry& e : log.entries())
            if (e.category == QLatin1String("zorvik.usb.rx") || e.category == QLatin1String("rxtest.signal"))
                out << e.message;
        return out;
    }

    QString discardLogPath() const { return dirs->appFile(QStringLiteral("usb-rx-discard.log")); }
    std::vector<DiscardRecord> discards() const { return readDiscardLog(discardLogPath()); }

    // 'R' events of one endpoint in the trace ring, oldest first.
    std::vector<QByteArray> traceReads(int endpoint) const
    {
        std::vector<QByteArray> out;
        for (const usbdev::diagnostics::TraceEvent& e : dev->traceRing().snapshot().events)
            if (e.kind == 'R' && e.value == endpoint)
                out.push_back(e.data);
        return out;
    }
    std::vector<qint32> traceErrors() const
    {
        std::vector<qint32> out;
        for (const usbdev::diagnostics::TraceEvent& e : dev->traceRing().snapshot().events)
            if (e.kind == 'E')
                out.push_back(e.value);
        return out;
    }

    QObject context;
    Received received;
    std::shared_ptr<drivers::virtual_adapter::VirtualAdapter> adapterPtr;
};

} // namespace rxtest
