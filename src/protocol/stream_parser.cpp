// Cuts whole packets out of the IN byte stream. The parser is stateless: whatever it cannot
// decide yet (an incomplete header or packet) is left unconsumed and decided again on the next
// call, once more bytes have arrived, so chunking never changes which packets come out.
#include "common/le_bytes.h"
#include "protocol/protocol.h"

#include <utility>

namespace protocol {

const char* discardReasonText(DiscardReason reason)
{
    switch (reason) {
    case DiscardReason::SyncMismatch:
        return "sync_mismatch";
    case DiscardReason::UnknownCommand:
        return "unknown_command";
    case DiscardReason::InvalidAckLength:
        return "invalid_ack_length";
    case DiscardReason::InvalidCanLength:
        return "invalid_can_length";
    case DiscardReason::InvalidCanDiagnosticLength:
        return "invalid_can_diagnostic_length";
    case DiscardReason::InvalidControlLength:
        return "invalid_control_length";
    }
    return "unknown";
}

namespace {

// What to do with the header at the scan position.
enum class Verdict { Packet, Drop, NeedMore };

struct Decision {
    Verdict verdict;
    int size = 0;                                  // packet size for Verdict::Packet
    DiscardReason reason = DiscardReason::SyncMismatch; // for Verdict::Drop
};

constexpr Decision packet(int size) { return {Verdict::Packet, size, DiscardReason::SyncMismatch}; }
constexpr Decision drop(DiscardReason reason) { return {Verdict::Drop, 0, reason}; }
constexpr Decision needMore() { return {Verdict::NeedMore, 0, DiscardReason::SyncMismatch}; }

// Decides the packet starting at p (sync already matched); `available` counts the bytes from p
// to the end of the data, at least 3.
Decision decideHeader(const unsigned char* p, int available)
{
    const unsigned char code = p[2];
    switch (code) {
    case cmd::ReadDevice:
    case cmd::AutoBaud:
    case cmd::OpenCan:
    case cmd::ResistorStatus:
    case cmd::IapVersion:
    case cmd::IapStart:
    case cmd::IapData:
    case cmd::IapEnd:
        return packet(controlResponseSize(code));
    case cmd::Filter:
    case cmd::FdScan: {
        if (available <= 4)
            return needMore();
        const int size = extendedControlResponseSize(code, le::read16(p + 3));
        return size < 0 ? drop(DiscardReason::InvalidControlLength) : packet(size);
    }
    case cmd::CanDiagnostic:
        if (available <= 8)
            return needMore();
        return le::read16(p + 3) == 4 ? packet(13) : drop(DiscardReason::InvalidCanDiagnosticLength);
    case cmd::CanBatch: {
        if (available <= 8)
            return needMore();
        const int length = le::read16(p + 3);
        return length > 7 ? packet(length + 9) : drop(DiscardReason::InvalidCanLength);
    }
    case cmd::TxAck: {
        if (available <= 8)
            return needMore();
        const int size = txAckPacketSize(le::read16(p + 3));
        return size < 0 ? drop(DiscardReason::InvalidAckLength) : packet(size);
    }
    default:
        return drop(DiscardReason::UnknownCommand);
    }
}

void recordDrop(QList<DiscardedSpan>* discards, int offset, DiscardReason reason)
{
    if (discards == nullptr)
        return;
    if (!discards->isEmpty()) {
        DiscardedSpan& last = discards->last();
        if (last.reason == reason && last.offset + last.length == offset) {
            ++last.length;
            return;
        }
    }
    discards->append(DiscardedSpan{offset, 1, reason});
}

} // namespace

void parseRawUsbStream(const unsigned char* data, int size, int& consumed, QList<PacketSpan>& packets,
                       QList<DiscardedSpan>* discards)
{
    packets.clear();
    consumed = 0;
    if (discards != nullptr)
        discards->clear();
    if (data == nullptr || size <= 2)
        return;

    int i = 0;
    while (i + 2 < size) {
        if (data[i] != kSync0 || data[i + 1] != kSync1) {
            recordDrop(discards, i, DiscardReason::SyncMismatch);
            ++i;
            continue;
        }
        const Decision d = decideHeader(data + i, size - i);
        if (d.verdict == Verdict::NeedMore)
            break;
        if (d.verdict == Verdict::Drop) {
            // Only the first sync byte goes: a real packet may start inside the rejected header.
            recordDrop(discards, i, d.reason);
            ++i;
            continue;
        }
        if (d.size > size - i)
            break;
        packets.append(PacketSpan{data[i + 2], i, d.size});
        i += d.size;
    }
    consumed = i;
}

QList<ParsedPacket> parseRawUsbStream(const unsigned char* data, int size, int& consumed,
                                      QList<DiscardedSpan>* discards)
{
    QList<PacketSpan> spans;
    parseRawUsbStream(data, size, consumed, spans, discards);
    QList<ParsedPacket> packets;
    packets.reserve(spans.size());
    for (const PacketSpan& span : std::as_const(spans))
        packets.append(ParsedPacket{span.command,
                                    QByteArray(reinterpret_cast<const char*>(data + span.offset), span.size)});
    return packets;
}

} // namespace protocol
