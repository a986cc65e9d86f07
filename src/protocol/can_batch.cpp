// Decoder of received CAN batches (0x28). A batch is taken whole or not at all, so the records
// are first validated in one pass that allocates nothing and only then decoded straight into the
// caller's list; a rejected batch leaves that list as it was.
//
// The payloads of a batch are copied into one block, each followed by a terminating zero, and
// every frame's QByteArray refers to its piece of that block and holds a reference to it. A
// batch thus costs one allocation instead of one malloc and free per frame (which were most of
// the decode time), and the block goes when the batch's last frame does. Writing to a payload
// copies it first like any shared QByteArray, so no frame can see another's bytes change; the
// price is that a single frame kept for long keeps its whole batch's block (at most a few
// hundred bytes) alive.
#include "common/le_bytes.h"
#include "protocol/protocol.h"

#include <algorithm>
#include <cstring>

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

// The shape of a record whose header has been checked already (flags and DLC in range).
RecordShape shapeOf(const unsigned char* r)
{
    const unsigned char flags = r[6];
    const unsigned char dlc = r[7];
    RecordShape shape;
    if (flags & kFlagFd) {
        shape.length = kFdLengths[dlc];
        shape.dataBytes = shape.length;
    } else {
        shape.length = dlc > 8 ? 8 : dlc;
        shape.dataBytes = (flags & kFlagRemote) ? 0 : shape.length;
    }
    return shape;
}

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
    } else if (flags & (kFlagBitrateSwitch | kFlagErrorState)) {
        return false;
    }
    shape = shapeOf(r);
    return shape.dataBytes == 0 || remaining >= kRecordHeaderSize + shape.dataBytes;
}

// The payload bytes of one record: most are 8 (classic) or 64 (FD) long, and a copy of a known
// length compiles to a few moves where one of a variable length is a call or a string move.
void copyPayload(char* to, const unsigned char* from, int n)
{
    if (n == 8)
        std::memcpy(to, from, 8);
    else if (n == 64)
        std::memcpy(to, from, 64);
    else
        std::memcpy(to, from, size_t(n));
}

} // namespace

bool buildCanFramesFromBatch(const QByteArray& packet, QList<CanFrame>& frames)
{
    return buildCanFramesFromBatch(le::bytesOf(packet), int(packet.size()), frames);
}

bool buildCanFramesFromBatch(const unsigned char* p, int size, QList<CanFrame>& frames)
{
    if (p == nullptr || size <= 8)
        return false;
    if (p[0] != kSync0 || p[1] != kSync1 || p[2] != cmd::CanBatch)
        return false;
    const int payload = le::read16(p + 3);
    if (payload <= 7 || payload + kBatchHeaderSize != size)
        return false;

    int count = 0;
    int pieces = 0; // records with payload bytes
    int blockBytes = 0;
    for (int offset = kBatchHeaderSize;;) {
        RecordShape shape;
        if (!checkRecord(p + offset, size - offset, shape))
            return false;
        ++count;
        if (shape.dataBytes > 0) {
            ++pieces;
            blockBytes += shape.dataBytes + 1;
        }
        offset += kRecordHeaderSize + shape.dataBytes;
        if (offset == size)
            break;
        if (size - offset <= 7)
            return false;
    }

    const uint64_t base = le::read32(p + 5);
    // Callers keep appending batch after batch to one held list; growing it to the exact size
    // every time would copy the whole list on each call.
    const qsizetype first = frames.size();
    const qsizetype needed = first + count;
    if (needed > frames.capacity())
        frames.reserve(std::max(needed, 2 * first));
    frames.resize(needed);
    CanFrame* out = frames.data() + first;

    // The block starts out with one reference for each payload it will hold and one for
    // `block`, set at once while no other thread can know it: taking them one at a time would
    // be an atomic operation per frame. The pieces below are then made without taking any.
    QByteArray block;
    QTypedArrayData<char>* header = nullptr;
    char* fill = nullptr;
    if (blockBytes > 0) {
        block = QByteArray(blockBytes, Qt::Uninitialized);
        fill = block.data();
        header = block.data_ptr().d_ptr();
        header->ref_.storeRelaxed(pieces + 1);
    }
    for (int offset = kBatchHeaderSize; offset < size; ++out) {
        const unsigned char* r = p + offset;
        const RecordShape shape = shapeOf(r);
        const unsigned char flags = r[6];
        CanFrame& frame = *out;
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
        if (shape.dataBytes > 0) {
            copyPayload(fill, r + kRecordHeaderSize, shape.dataBytes);
            fill[shape.dataBytes] = '\0';
            frame.data = QByteArray(QByteArray::DataPointer(header, fill, shape.dataBytes));
            fill += shape.dataBytes + 1;
        }
        offset += kRecordHeaderSize + shape.dataBytes;
    }
    return true;
}

} // namespace protocol
