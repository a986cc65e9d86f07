// The packet builders and readers (see wire_builders.h).
#include "wire_builders.h"

namespace zorvik_fuzz {

// Writes the least significant byte first and silently drops whatever does not fit: 70000
// (0x11170) in 2 bytes comes out as 70 11. `bytes` must not exceed 8, the width of the value.
void putLe(QByteArray& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

// Reads from the highest byte down, so the bytes 34 12 give 0x12 and then 0x1234. It has no bounds
// check: the caller must know that `bytes` bytes (4 at most) are there.
uint32_t getLe(const unsigned char* p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

unsigned char flagsOf(const protocol::CanFrame& f)
{
    // An extended FD frame with bit rate switch gives 1 + 4 + 8 = 13. readFuzzFrame takes the same
    // bits apart, so the two must change together.
    return static_cast<unsigned char>((f.extended ? 1 : 0) | (f.remote ? 2 : 0) | (f.fd ? 4 : 0)
                                      | (f.bitrateSwitch ? 8 : 0) | (f.errorStateIndicator ? 16 : 0));
}

QByteArray framedReply(unsigned char code, uint32_t deviceTimeUs, const QByteArray& payload)
{
    QByteArray out;
    out.append(char(0x5A));
    out.append(char(0xA5));
    out.append(char(code));
    // Counts the payload alone, not the 8 header bytes. The field has 16 bits, so it is right only
    // up to 65535 bytes.
    putLe(out, uint64_t(payload.size()), 2);
    putLe(out, deviceTimeUs, 4);
    out.append(payload);
    return out;
}

QByteArray canBatch(uint32_t baseTimeUs, const std::vector<RxRecord>& records)
{
    QByteArray payload;
    // Each record is 8 header bytes plus its data, so 3 data bytes make 11. Nothing compares the
    // DLC with the data size.
    for (const RxRecord& r : records) {
        putLe(payload, r.id, 4);
        putLe(payload, r.timeOffsetUs, 2);
        payload.append(char(r.flags));
        payload.append(char(r.dlc));
        payload.append(r.data);
    }
    return framedReply(protocol::cmd::CanBatch, baseTimeUs, payload);
}

QByteArray canBatchFromFrames(uint32_t baseTimeUs, const QList<protocol::CanFrame>& frames)
{
    std::vector<RxRecord> records;
    for (const protocol::CanFrame& f : frames) {
        RxRecord r;
        r.id = f.id;
        // Only the low 16 bits of the difference are kept: base 1000 and timestamp 1500 give 500.
        // Frames must lie within 65535 us after the base to decode to the same time.
        r.timeOffsetUs = uint16_t(f.timestampUs - baseTimeUs);
        r.flags = flagsOf(f);
        r.dlc = f.dlc;
        r.data = f.data;
        records.push_back(r);
    }
    return canBatch(baseTimeUs, records);
}

QByteArray ackPacket(uint32_t baseTimeUs, const std::vector<AckEntry>& entries)
{
    QByteArray payload;
    // An entry takes 5 bytes, so two entries make a payload length of 10 and an empty list a bare
    // header.
    for (const AckEntry& e : entries) {
        putLe(payload, e.seq, 2);
        payload.append(char(e.status));
        putLe(payload, e.timeOffsetUs, 2);
    }
    return framedReply(protocol::cmd::TxAck, baseTimeUs, payload);
}

QByteArray fixedReply(unsigned char code, int size, char fill)
{
    // `size` must be at least 3, since the sync bytes and the code overwrite the start of the
    // fill.
    QByteArray out(size, fill);
    out[0] = char(0x5A);
    out[1] = char(0xA5);
    out[2] = char(code);
    return out;
}

std::string readTxBatch(const QByteArray& batch, TxBatch& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(batch.constData());
    const int size = int(batch.size());
    // Comes before any access through `p`, because the header fields are read up to p[7]
    // unchecked.
    if (size < 8)
        return "batch shorter than its header";
    if (p[0] != 0x5A || p[1] != 0xA5 || p[2] != 0x32)
        return "bad batch header";
    out.frameCount = p[3];
    out.baseSeq = uint16_t(getLe(p + 4, 2));
    out.payloadLength = int(getLe(p + 6, 2));
    // A 19-byte batch must announce 11. From here on the loop can rely on `size` alone.
    if (out.payloadLength + 8 != size)
        return "payload length does not match the batch size";
    int offset = 8;
    while (offset < size) {
        if (size - offset < 8)
            return "truncated record header";
        TxRecord r;
        r.id = getLe(p + offset, 4);
        r.flags = p[offset + 4];
        r.dlc = p[offset + 5];
        const int dataLength = p[offset + 6];
        if (p[offset + 7] != 0)
            return "reserved record byte is not zero";
        // Must precede the copy, which takes dataLength bytes from the raw pointer without knowing
        // where the batch ends.
        if (size - offset - 8 < dataLength)
            return "record data runs past the batch";
        r.data = QByteArray(reinterpret_cast<const char*>(p + offset + 8), dataLength);
        // Records are appended, so `out` must come in empty or the count check below fails.
        out.records.push_back(r);
        offset += 8 + dataLength;
    }
    if (int(out.records.size()) != out.frameCount)
        return "frame count does not match the records";
    return {};
}

protocol::CanFrame readFuzzFrame(ByteReader& in)
{
    protocol::CanFrame f;
    const unsigned char control = in.byte();
    f.extended = control & 1;
    f.remote = control & 2;
    f.fd = control & 4;
    f.bitrateSwitch = control & 8;
    f.errorStateIndicator = control & 16;
    f.id = in.le(4);
    f.length = in.byte();
    // The DLC byte is consumed even when bit 6 is clear, which keeps the layout fixed; its lowest
    // bit also steers the size change below.
    const unsigned char dlc = in.byte();
    f.dlc = (control & 64) ? dlc : 0xFF;
    int dataSize = f.length;
    // The result never equals the length: length 8 gives 9 with an odd DLC byte and 7 with an even
    // one, and length 0 gives 1.
    if (control & 32)
        dataSize = (dlc & 1) ? dataSize + 1 : (dataSize > 0 ? dataSize - 1 : 1);
    if (!f.remote || (control & 32))
        f.data = in.bytes(dataSize);
    f.direction = 1;
    f.txFlag = 1;
    return f;
}

void writeFuzzFrame(QByteArray& out, const protocol::CanFrame& f)
{
    // Bit 5 is never set here, so a frame reads back unchanged only if its data size equals its
    // length, or if it is remote without data.
    unsigned char control = flagsOf(f);
    if (f.dlc != 0xFF)
        control |= 64;
    out.append(char(control));
    putLe(out, f.id, 4);
    out.append(char(f.length));
    out.append(char(f.dlc == 0xFF ? 0 : f.dlc));
    if (!f.remote)
        out.append(f.data);
}

QByteArray txPackInput(uint16_t baseSeq, const QList<protocol::CanFrame>& frames)
{
    QByteArray out;
    putLe(out, baseSeq, 2);
    // The count is one byte: 300 frames would be announced as 44.
    out.append(char(frames.size()));
    for (const protocol::CanFrame& f : frames)
        writeFuzzFrame(out, f);
    return out;
}

protocol::CanFrame dataFrame(uint32_t id, int length, bool fd, bool extended)
{
    protocol::CanFrame f;
    f.id = id;
    f.fd = fd;
    f.extended = extended;
    f.length = static_cast<quint8>(length);
    // Counting bytes from 1 make a shifted or missing byte show up in a comparison.
    for (int i = 0; i < length; ++i)
        f.data.append(char(i + 1));
    f.direction = 1;
    f.txFlag = 1;
    return f;
}

} // namespace zorvik_fuzz
