// Decoder of received CAN batches (0x28). A batch is taken whole or not at all, so the records
// are first validated in one pass that allocates nothing and only then decoded straight into the
// caller's list; a rejected batch leaves that list as it was.
#include "common/le_bytes.h"
#include "protocol/protocol.h"

#include <algorithm>

namespace protocol {

namespace {

constexpr int kBatchHeaderSize = 9;
constexpr int kRecordHeaderSize = 8;

constexpr unsigned char kFlagExtended = 0x01;
constexpr unsigned char kFlagRemote = 0x02;
constexpr unsigned char kFlagFd = 0x04;
constexpr unsigned char kFlagBitrateSwitch = 0x08;
constexpr unsigned char kFlagErrorState = 0x10;
constexpr unsigned char kKnownFlags = 0x1F;

struct RecordShape {
    int length = 0;    // frame length (the requested length for a remote frame)
    int dataBytes = 0; // bytes of data that follow the record header
};

// Checks the record header at r against `remaining` bytes (at least 8); false rejects the batch.
bool checkRecord(const unsigned char* r, int remaining, RecordShape& shape)
{
    const uint32_t id = le::read32(r);
    const unsigned char flags = r[6];
    const unsigned char dlc = r[7];
    if (flags > kKnownFlags || dlc > 15)
        return false;
    if (id > ((flags & kFlagExtended) ? kMaxExtendedId : kMaxStandardId))
        return false;
    if (flags & kFlagFd) {
        if (flags & kFlagRemote)
            return false;
        shape.length = dlcToLength(dlc, true);
        shape.dataBytes = shape.length;
    } else {
        if (flags & (kFlagBitrateSwitch | kFlagErrorState))
            return false;
        shape.length = dlcToLength(dlc, false);
        shape.dataBytes = (flags & kFlagRemote) ? 0 : shape.length;
    }
    return shape.dataBytes == 0 || remaining >= kRecordHeaderSize + shape.dataBytes;
}

} // namespace

bool buildCanFramesFromBatch(const QByteArray& packet, QList<CanFrame>& frames)
{
    const int size = int(packet.size());
    if (size <= 8)
        return false;
    const unsigned char* p = le::bytesOf(packet);
    if (p[0] != kSync0 || p[1] != kSync1 || p[2] != cmd::CanBatch)
        return false;
    const int payload = le::read16(p + 3);
    if (payload <= 7 || payload + kBatchHeaderSize != size)
        return false;

    int count = 0;
    for (int offset = kBatchHeaderSize;;) {
        RecordShape shape;
        if (!checkRecord(p + offset, size - offset, shape))
            return false;
        ++count;
        offset += kRecordHeaderSize + shape.dataBytes;
        if (offset == size)
            break;
        if (size - offset <= 7)
            return false;
    }

    const uint64_t base = le::read32(p + 5);
    // Callers keep appending batch after batch to one held list; growing it to the exact size
    // every time would copy the whole list on each call.
    const qsizetype needed = frames.size() + count;
    if (needed > frames.capacity())
        frames.reserve(std::max(needed, 2 * frames.size()));
    for (int offset = kBatchHeaderSize; offset < size;) {
        const unsigned char* r = p + offset;
        RecordShape shape;
        checkRecord(r, size - offset, shape);
        const unsigned char flags = r[6];
        CanFrame& frame = frames.emplaceBack();
        frame.timestampUs = base + le::read16(r + 4);
        frame.id = le::read32(r);
        frame.extended = (flags & kFlagExtended) != 0;
        frame.remote = (flags & kFlagRemote) != 0;
        frame.fd = (flags & kFlagFd) != 0;
        frame.bitrateSwitch = (flags & kFlagBitrateSwitch) != 0;
        frame.errorStateIndicator = (flags & kFlagErrorState) != 0;
        frame.length = static_cast<quint8>(shape.length);
        frame.dlc = r[7];
        frame.detailFlag = 0;
        if (shape.dataBytes > 0)
            frame.data = QByteArray(reinterpret_cast<const char*>(r + kRecordHeaderSize), shape.dataBytes);
        offset += kRecordHeaderSize + shape.dataBytes;
    }
    return true;
}

} // namespace protocol
