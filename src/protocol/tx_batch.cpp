// Transmit batches (0x32) and their acknowledgements (0x31).
#include "common/le_bytes.h"
#include "protocol/protocol.h"

namespace protocol {

namespace {

// Sync pair, command, frame count, base sequence (2) and payload length (2). With the largest
// payload, 8 + 376 gives the 384 of kMaxBatchBytes.
constexpr int kTxHeaderSize = 8;
constexpr int kTxRecordHeaderSize = 8;
constexpr int kAckHeaderSize = 9;
// Sequence (2), status (1) and time offset (2), read field by field in decodeTxAckBatch.
constexpr int kAckEntrySize = 5;

unsigned char frameFlags(const CanFrame& frame)
{
    return static_cast<unsigned char>((frame.extended ? 0x01 : 0) | (frame.remote ? 0x02 : 0)
                                      | (frame.fd ? 0x04 : 0) | (frame.bitrateSwitch ? 0x08 : 0)
                                      | (frame.errorStateIndicator ? 0x10 : 0));
}

// A remote frame puts no data bytes on the wire even when its length is nonzero; its DLC byte
// still carries the requested length.
int recordDataLength(const CanFrame& frame)
{
    return frame.remote ? 0 : frame.length;
}

// Only called for fit frames, for which the code always exists.
unsigned char recordDlc(const CanFrame& frame)
{
    // The default 0xFF means the code is derived from the length: an FD frame of 12 bytes gets 9.
    // An explicit code is sent as given, so classic 8-byte frames may carry 9 to 15.
    if (frame.dlc <= 15)
        return frame.dlc;
    return static_cast<unsigned char>(lengthToDlc(frame.length, frame.fd));
}

} // namespace

bool isFrameFitForTx(const CanFrame& frame)
{
    if (frame.id > (frame.extended ? kMaxExtendedId : kMaxStandardId))
        return false;
    if (!frame.fd) {
        if (frame.length > 8 || frame.bitrateSwitch || frame.errorStateIndicator)
            return false;
        // Returns before the data size check below, because packTxBatch never reads the data of a
        // remote frame.
        if (frame.remote)
            return frame.dlc == 0xFF || (frame.dlc <= 15 && frame.length == dlcToLength(frame.dlc, false));
    } else if (frame.length > 64 || frame.remote) {
        return false;
    }
    if (frame.data.size() != frame.length)
        return false;
    if (frame.dlc == 0xFF)
        return lengthToDlc(frame.length, frame.fd) >= 0;
    return frame.dlc <= 15 && frame.length == dlcToLength(frame.dlc, frame.fd);
}

QByteArray packTxBatch(const QList<CanFrame>& frames, unsigned short baseSeq)
{
    if (frames.isEmpty() || frames.size() > kMaxBatchFrames)
        return QByteArray();
    // Check everything before allocating, so a refused batch costs nothing.
    int payload = 0;
    for (const CanFrame& frame : frames) {
        if (!isFrameFitForTx(frame))
            return QByteArray();
        payload += kTxRecordHeaderSize + recordDataLength(frame);
    }
    // The frame count alone is not enough: five 64-byte FD frames need 5 * 72 = 360 and fit, six
    // need 432 and are refused.
    if (payload > kMaxBatchPayload)
        return QByteArray();

    QByteArray batch(kTxHeaderSize + payload, '\0');
    unsigned char* p = le::mutableBytesOf(batch);
    p[0] = kSync0;
    p[1] = kSync1;
    p[2] = cmd::TxBatch;
    p[3] = static_cast<unsigned char>(frames.size());
    le::write16(p + 4, baseSeq);
    le::write16(p + 6, static_cast<uint16_t>(payload));
    unsigned char* r = p + kTxHeaderSize;
    for (const CanFrame& frame : frames) {
        const int dataLength = recordDataLength(frame);
        le::write32(r, frame.id);
        r[4] = frameFlags(frame);
        r[5] = recordDlc(frame);
        r[6] = static_cast<unsigned char>(dataLength);
        r += kTxRecordHeaderSize;
        // Stays inside frame.data because isFrameFitForTx required its size to equal the length.
        for (int i = 0; i < dataLength; ++i)
            r[i] = static_cast<unsigned char>(frame.data[i]);
        r += dataLength;
    }
    return batch;
}

int txAckPacketSize(unsigned short payloadLength)
{
    // At least one whole entry is required: 10 gives a 19-byte packet, while 0 and 7 give -1.
    if (payloadLength < kAckEntrySize || payloadLength % kAckEntrySize != 0)
        return -1;
    return payloadLength + kAckHeaderSize;
}

bool decodeTxAckBatch(const QByteArray& packet, ZorvikTxAckBatch& batch)
{
    // The smallest valid packet is 9 + 5 = 14 bytes, so the header reads below stay in bounds.
    if (packet.size() <= 13)
        return false;
    const unsigned char* p = le::bytesOf(packet);
    if (p[0] != kSync0 || p[1] != kSync1 || p[2] != cmd::TxAck)
        return false;
    const uint16_t length = le::read16(p + 3);
    // The size must match exactly, so trailing bytes are refused too. A bad length yields -1,
    // which no packet size equals.
    if (txAckPacketSize(length) != packet.size())
        return false;

    // Nothing in `batch` is written until every check has passed, so a refused packet leaves it as
    // it was.
    batch.sync = le::read16(p);
    batch.command = p[2];
    batch.payloadLength = length;
    batch.baseTimeUs = le::read32(p + 5);
    // Replaces the entries of a reused batch instead of adding to them.
    QList<ZorvikTxAckPayload> entries;
    entries.reserve(length / kAckEntrySize);
    for (const unsigned char* e = p + kAckHeaderSize; e < p + packet.size(); e += kAckEntrySize) {
        ZorvikTxAckPayload entry;
        entry.seq = le::read16(e);
        entry.status = e[2];
        entry.timeOffsetUs = le::read16(e + 3);
        entries.append(entry);
    }
    batch.entries = std::move(entries);
    return true;
}

} // namespace protocol
