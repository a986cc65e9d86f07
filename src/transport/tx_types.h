// Records of the transmit pipeline: a frame waiting in the queue (TxTask), a frame in flight
// (PendingTxInfo) with the timing rules that the worker and the settlement share, and the one
// result every frame gets (TxStatus).
#pragma once

#include "common/can_frame_bits.h"
#include "protocol/protocol.h"

#include <QByteArray>

#include <cstdint>
#include <limits>

namespace transport {

// The result of a frame. The values are those the C interface reports (ZORVIK_TX_*).
enum class TxStatus : int {
    Acknowledged = 1,    // the adapter acknowledged it
    WriteFailed = 2,     // the USB write that carried it failed for good
    Cancelled = 3,       // never written: cancelled, or given back while the pipeline stopped
    NotAcknowledged = 4, // written, or possibly written, but not acknowledged in time
};

// One caller frame waiting in TransportSession::txQueue.
struct TxTask {
    quint32 trackId = 0;        // every result of the frame carries it
    quint32 canId = 0;
    bool extended = false;      // 29-bit identifier
    bool remote = false;
    bool bitrateSwitch = false; // data phase at the data bit rate
    QByteArray data;            // remote frame: zero bytes of the requested length (size only)
    int timeoutMs = 0;          // per-attempt acknowledgement time-out; 0 selects the batch rule
    int maxRetries = 0;         // used only with a nonzero timeoutMs
    bool continueOnTimeout = false; // a missing acknowledgement settles this frame alone
};

// Microseconds a frame takes on the bus at the given bit rates (bits/s; 0: unknown, 0 returned):
// an estimate, good enough to tell a bus-paced adapter from one that answers at once.
inline qint64 estimatedBusUs(const protocol::CanFrame& frame, int nominalBitrate, int dataBitrate)
{
    if (nominalBitrate <= 0)
        return 0;
    const canbits::FrameBits bits = canbits::frameBits(frame.extended, frame.fd, frame.bitrateSwitch, frame.remote,
                                                       static_cast<uint32_t>(frame.data.size()));
    const int dataRate = dataBitrate > 0 ? dataBitrate : nominalBitrate;
    return static_cast<qint64>(bits.nominal) * 1000000 / nominalBitrate +
           static_cast<qint64>(bits.data) * 1000000 / dataRate;
}

// One numbered frame in flight, the value of TransportSession::pendingTx.
// Times are TransportSession::sessionClock milliseconds.
struct PendingTxInfo {
    quint32 trackId = 0;
    protocol::CanFrame frame;   // exactly as packed, including its seq
    qint64 createdAtMs = 0;     // numbered for the first send
    qint64 lastSendMs = 0;      // last send that counts for the per-attempt time-out
    int timeoutMs = 0;
    int maxRetries = 4;
    bool continueOnTimeout = false;
    int retries = 0;            // retransmissions made so far
    bool ackFailed = false;     // failure acknowledgement or write time-out since the last send
    int lastWriteError = 0;     // 0 after a complete write
    bool usbCompleted = false;  // some write carrying the frame completed
    quint16 baseSeq = 0;        // first number of the batch of the first send
    quint8 frameIndex = 0;      // position in that batch
    bool ackReceived = false;   // an acknowledgement was applied since the last send
    int lastAckStatus = 0;
    quint64 ackTimestampUs = 0;
    QByteArray originalBatch;   // packet bytes of the first send
    // What the frames of its batch up to and including this one take on the bus, and when the
    // first send was handed to the write (sessionClock microseconds): the settlement tells from
    // them whether acknowledgements wait for the bus.
    qint64 busUsThrough = 0;
    qint64 firstSendUs = -1;

    // Batch sends: 5000 ms after numbering. Per-attempt sends: never while retries remain,
    // then one time-out after the last send.
    qint64 ackDeadline() const
    {
        if (timeoutMs == 0)
            return createdAtMs + kBatchAckDeadlineMs;
        if (retries < maxRetries)
            return std::numeric_limits<qint64>::max();
        return lastSendMs + timeoutMs;
    }

    // When the next retransmission becomes due, whether the adapter refused the frame or did
    // not answer: a refusal usually means a bus fault (no other node acknowledging, a controller
    // gone error passive), and the spacing gives it time to clear before the next try, where
    // resending at once would spend every retry within milliseconds of a passing fault.
    qint64 retryAt() const
    {
        if (timeoutMs != 0)
            return lastSendMs + timeoutMs;
        return createdAtMs + static_cast<qint64>(retries + 1) * kBatchRetryIntervalMs;
    }

    // The result of a frame settled without its acknowledgement: one that some write delivered,
    // or may have delivered before it failed, may well be on the bus, so it is not acknowledged
    // rather than never sent.
    TxStatus statusWithoutAck() const
    {
        return usbCompleted || lastWriteError != 0 ? TxStatus::NotAcknowledged : TxStatus::Cancelled;
    }

    // A frame for which this holds is settled alone when its deadline passes; any other overdue
    // frame stops the pipeline.
    bool hasIsolatedAckTimeout() const
    {
        return timeoutMs != 0 || (continueOnTimeout && usbCompleted && lastWriteError == 0);
    }

    static constexpr qint64 kBatchAckDeadlineMs = 5000;
    static constexpr qint64 kBatchRetryIntervalMs = 1000;
};

} // namespace transport
