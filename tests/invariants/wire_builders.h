// Independent builders and readers of adapter packets, used by the protocol tests and the fuzz
// targets: they produce the packets the adapter would send (so the decoders have something real
// to chew on) and read back what the host packs (so an accepted batch can be compared with the
// frames it came from). Written separately from src/protocol on purpose.
#pragma once

#include "protocol/protocol.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik_fuzz {

void putLe(QByteArray& out, uint64_t value, int bytes);

uint32_t getLe(const unsigned char* p, int bytes);

unsigned char flagsOf(const protocol::CanFrame& f);

// A framed reply: sync, code, payload length, device time, payload.
QByteArray framedReply(unsigned char code, uint32_t deviceTimeUs, const QByteArray& payload);

// One received-batch record as the adapter lays it out.
struct RxRecord {
    uint32_t id = 0;
    uint16_t timeOffsetUs = 0;
    unsigned char flags = 0;
    unsigned char dlc = 0;
    QByteArray data; // written as given, so malformed records can be built too
};

QByteArray canBatch(uint32_t baseTimeUs, const std::vector<RxRecord>& records);

// Re-encodes decoded frames as the batch they must have come from.
QByteArray canBatchFromFrames(uint32_t baseTimeUs, const QList<protocol::CanFrame>& frames);

struct AckEntry {
    uint16_t seq = 0;
    unsigned char status = 0;
    uint16_t timeOffsetUs = 0;
};

QByteArray ackPacket(uint32_t baseTimeUs, const std::vector<AckEntry>& entries);

// A reply without a length field (firmware-update replies), filled with `fill`.
QByteArray fixedReply(unsigned char code, int size, char fill);

// One record of a host transmit batch, read back.
struct TxRecord {
    uint32_t id = 0;
    unsigned char flags = 0;
    unsigned char dlc = 0;
    QByteArray data;
};

struct TxBatch {
    int frameCount = 0;
    uint16_t baseSeq = 0;
    int payloadLength = 0;
    std::vector<TxRecord> records;
};

// Reads a 0x32 batch; returns an error text, empty when the batch is well formed.
std::string readTxBatch(const QByteArray& batch, TxBatch& out);

// Turns fuzz bytes into a list of arbitrary frames (and back, for seeds). Per frame: a control
// byte (bits 0..4 the frame flags, bit 5 "data size differs from length", bit 6 "explicit DLC"),
// id (4 bytes), length, DLC, then the data bytes.
class ByteReader {
public:
    ByteReader(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}
    bool atEnd() const { return p_ >= end_; }
    unsigned char byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t le(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    QByteArray bytes(int n)
    {
        QByteArray out;
        out.reserve(n);
        for (int i = 0; i < n; ++i)
            out.append(char(byte()));
        return out;
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
};

protocol::CanFrame readFuzzFrame(ByteReader& in);

void writeFuzzFrame(QByteArray& out, const protocol::CanFrame& f);

// Fuzz input of the transmit packer: base sequence (2 bytes), frame count, frames.
QByteArray txPackInput(uint16_t baseSeq, const QList<protocol::CanFrame>& frames);

protocol::CanFrame dataFrame(uint32_t id, int length, bool fd = false, bool extended = false);

} // namespace zorvik_fuzz
