// Decoding received CAN batches into frames.
#include "hex.h"

#include "codec_invariants.h"
#include "wire_builders.h"

#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace protocol;
using zorvik_fuzz::canBatch;
using zorvik_fuzz::RxRecord;

namespace {

// Builds batch packets from records and checks what buildCanFramesFromBatch makes of them. The
// field test and the rejection test go through both entry points in kEntries, while the others
// mostly pass a QByteArray. A good batch appends its frames to the caller's list, and a bad one
// must leave that list as it was. Further tests cover how payload memory is shared and owned, the
// smallest packets, and random batches with one byte damaged.
const QByteArray kEight = hex("0102030405060708");

// The dlc and the data are independent, so a test can build records whose data does not fit their
// code, such as dlc 13 with 31 bytes instead of 32. The offset comes last here, unlike in
// RxRecord, because most tests leave it at 0.
RxRecord record(uint32_t id, unsigned char flags, unsigned char dlc, QByteArray data, uint16_t offset = 0)
{
    return RxRecord{id, offset, flags, dlc, data};
}

// Both entry points: the packet as a QByteArray, and its bytes as a pointer and a length in the
// middle of a larger buffer (the receive thread's fragment buffer), whose other bytes must not
// matter.
struct Entry {
    const char* name;
    std::function<bool(const QByteArray&, QList<CanFrame>&)> decode;
};
const Entry kEntries[] = {
    {"QByteArray", [](const QByteArray& packet, QList<CanFrame>& frames) {
         return buildCanFramesFromBatch(packet, frames);
     }},
    {"pointer and length", [](const QByteArray& packet, QList<CanFrame>& frames) {
         // The prefix is 5 bytes long, hence the + 5 below. Prefix and suffix begin like packets
         // themselves, so a decoder reading outside the given range would meet plausible bytes.
         // The buffer is gone when the lambda returns, so the frames must hold their own copies of
         // the data.
         const QByteArray buffer = hex("5AA528FFFF") + packet + hex("5AA528");
         return buildCanFramesFromBatch(bytes(buffer) + 5, int(packet.size()), frames);
     }},
};

TEST(ProtocolCanBatch, DecodesRecordsIntoFrames)
{
    // The flag bits are 0x01 extended, 0x02 remote, 0x04 FD, 0x08 bit-rate switch and 0x10 error
    // state. For example, 0x0D is an extended FD frame with bit-rate switch, and 0x15 is an
    // extended FD frame with error state.
    const QByteArray packet = canBatch(0xFFFFFFF0u, {
        record(0x123, 0x00, 8, kEight, 0x20),
        record(0x7FF, 0x02, 5, QByteArray(), 1),
        record(0x1ABCDEF0, 0x0D, 13, QByteArray(32, '\x44'), 2),
        record(0x1FFFFFFF, 0x15, 15, QByteArray(64, '\x55'), 0xFFFF),
        record(0x10, 0x00, 12, kEight, 3),
        record(0x11, 0x03, 15, QByteArray(), 4),
    });
    struct Expected {
        quint64 timestampUs;
        quint32 id;
        bool extended, remote, fd, brs, esi;
        int length;
        int dlc;
        QByteArray data;
    };
    const quint64 base = 0xFFFFFFF0u;
    // The first time does not fit in 32 bits: 0xFFFFFFF0 + 0x20 = 0x100000010, which is 2^32 + 16,
    // so the sum must be made in 64 bits. The last two rows show that a classic dlc above 8 is
    // kept as received while the length stops at 8, and that a remote frame has a length but no
    // data.
    const Expected expected[] = {
        {(quint64(1) << 32) + 16, 0x123, false, false, false, false, false, 8, 8, kEight},
        {base + 1, 0x7FF, false, true, false, false, false, 5, 5, QByteArray()},
        {base + 2, 0x1ABCDEF0, true, false, true, true, false, 32, 13, QByteArray(32, '\x44')},
        {base + 0xFFFF, 0x1FFFFFFF, true, false, true, false, true, 64, 15, QByteArray(64, '\x55')},
        {base + 3, 0x10, false, false, false, false, false, 8, 12, kEight},
        {base + 4, 0x11, true, true, false, false, false, 8, 15, QByteArray()},
    };
    for (const Entry& entry : kEntries) {
        SCOPED_TRACE(entry.name);
        QList<CanFrame> frames;
        ASSERT_TRUE(entry.decode(packet, frames));
        // Has to be an ASSERT, since the loop below indexes six frames.
        ASSERT_EQ(frames.size(), 6);
        for (int i = 0; i < 6; ++i) {
            const CanFrame& f = frames[i];
            const Expected& e = expected[i];
            EXPECT_EQ(f.timestampUs, e.timestampUs) << i;
            EXPECT_EQ(f.id, e.id) << i;
            EXPECT_EQ(f.extended, e.extended) << i;
            EXPECT_EQ(f.remote, e.remote) << i;
            EXPECT_EQ(f.fd, e.fd) << i;
            EXPECT_EQ(f.bitrateSwitch, e.brs) << i;
            EXPECT_EQ(f.errorStateIndicator, e.esi) << i;
            EXPECT_EQ(f.length, e.length) << i;
            EXPECT_EQ(f.dlc, e.dlc) << i;
            EXPECT_EQ(f.data, e.data) << i;
            // The records carry nothing for these last fields, so each frame must come out with
            // the same neutral values.
            EXPECT_EQ(f.detailFlag, 0) << i;
            EXPECT_EQ(f.direction, -1) << i;
            EXPECT_EQ(f.seq, 0u) << i;
            EXPECT_EQ(f.txFlag, 0) << i;
            EXPECT_FALSE(f.errorFlag) << i;
        }
    }
}

TEST(ProtocolCanBatch, AppendsAfterExistingFrames)
{
    // The frame already in the list shows that decoding appends and neither clears nor rewrites
    // what the caller had.
    QList<CanFrame> frames{zorvik_fuzz::sentinelFrame()};
    ASSERT_TRUE(buildCanFramesFromBatch(canBatch(5, {record(1, 0, 1, hex("AA")), record(2, 0, 0, {})}), frames));
    ASSERT_EQ(frames.size(), 3);
    EXPECT_TRUE(zorvik_fuzz::sameFrame(frames[0], zorvik_fuzz::sentinelFrame()));
    EXPECT_EQ(frames[1].id, 1u);
    EXPECT_EQ(frames[2].id, 2u);
    EXPECT_TRUE(frames[2].data.isEmpty());
}

TEST(ProtocolCanBatch, RejectsInvalidBatchesWhole)
{
    const RxRecord valid = record(0x100, 0, 8, kEight);
    // One record with 8 data bytes gives L 16 and a packet of 25 bytes. Cutting one byte and
    // setting L to 15 keeps the packet size equal to L + 9, so only the short record can cause the
    // rejection. Writing the low length byte is enough because the high one is 0.
    QByteArray l15 = canBatch(0, {valid});
    l15.chop(1);
    l15[3] = 15;
    // Here L stays 16 while the packet grows to 26 bytes, one more than L + 9.
    QByteArray sizeMismatch = canBatch(0, {valid});
    sizeMismatch.append('\0');
    QByteArray wrongSync = canBatch(0, {valid});
    wrongSync[1] = char(0xA4);
    QByteArray wrongCode = canBatch(0, {valid});
    wrongCode[2] = char(0x31);
    // Seven bytes are one short of a record header, which takes 8: identifier 4, time offset 2,
    // flags 1 and dlc 1.
    QByteArray lengthSeven = zorvik_fuzz::framedReply(cmd::CanBatch, 0, QByteArray(7, '\0'));

    // Most bad records follow a valid one, so a decoder that appended frames as it went would be
    // caught with one frame too many. Several values lie just past a limit: 0x800 follows 0x7FF,
    // 0x20000000 follows 0x1FFFFFFF, and dlc 16 follows 15. The spare-byte cases leave a remainder
    // too short to be another record header.
    const std::pair<const char*, QByteArray> cases[] = {
        {"record in L 15", l15},
        {"packet longer than L + 9", sizeMismatch},
        {"wrong sync", wrongSync},
        {"wrong command", wrongCode},
        {"L 7", lengthSeven},
        {"header only", canBatch(0, {}).left(9)},
        {"empty", QByteArray()},
        {"fd remote", canBatch(0, {valid, record(1, 0x06, 13, QByteArray(32, '\0'))})},
        {"fd remote without data", canBatch(0, {valid, record(1, 0x06, 13, QByteArray())})},
        {"classic bit-rate switch", canBatch(0, {valid, record(1, 0x08, 8, kEight)})},
        {"classic error state", canBatch(0, {valid, record(1, 0x10, 8, kEight)})},
        {"flag bit 5", canBatch(0, {valid, record(1, 0x20, 8, kEight)})},
        {"flag bit 7 on fd", canBatch(0, {valid, record(1, 0x84, 8, kEight)})},
        {"dlc 16", canBatch(0, {valid, record(1, 0, 16, kEight)})},
        {"standard id 0x800", canBatch(0, {valid, record(0x800, 0, 8, kEight)})},
        {"extended id 0x20000000", canBatch(0, {valid, record(0x20000000, 1, 8, kEight)})},
        {"data cut short", canBatch(0, {valid, record(1, 0x04, 13, QByteArray(31, '\0'))})},
        {"one spare byte", canBatch(0, {valid, record(1, 0, 0, hex("00"))})},
        {"seven spare bytes", canBatch(0, {valid, record(1, 0, 0, QByteArray(7, '\0'))})},
        {"spare header without data", canBatch(0, {valid, record(1, 0, 8, QByteArray())})},
    };
    for (const Entry& entry : kEntries) {
        for (const auto& [name, packet] : cases) {
            // A fresh list for each case keeps a wrongly appended frame from showing up in the
            // cases after it.
            QList<CanFrame> frames{zorvik_fuzz::sentinelFrame()};
            EXPECT_FALSE(entry.decode(packet, frames)) << entry.name << ": " << name;
            ASSERT_EQ(frames.size(), 1) << entry.name << ": " << name;
            EXPECT_TRUE(zorvik_fuzz::sameFrame(frames[0], zorvik_fuzz::sentinelFrame())) << entry.name << ": " << name;
        }
    }
    QList<CanFrame> frames;
    // 25 is the size of a valid packet with one 8-byte record, so only the null pointer can be the
    // reason for the rejection.
    EXPECT_FALSE(buildCanFramesFromBatch(nullptr, 25, frames));
    EXPECT_TRUE(frames.isEmpty());
}

// A batch's payloads are copied into one block rather than one allocation each (the per-frame
// allocation was most of the receive decode time): the pieces lie one after another, each with
// its terminating zero.
TEST(ProtocolCanBatch, PayloadsOfOneBatchShareOneBlock)
{
    // Only records 1, 3 and 5 carry data. Each piece takes its length plus one for the zero: 9, 65
    // and 4 bytes.
    const QByteArray packet = canBatch(7, {
        record(1, 0x00, 8, kEight),
        record(2, 0x02, 8, QByteArray()),
        record(3, 0x04, 15, QByteArray(64, '\x66')),
        record(4, 0x00, 0, QByteArray()),
        record(5, 0x00, 3, hex("A1A2A3")),
    });
    QList<CanFrame> frames;
    ASSERT_TRUE(buildCanFramesFromBatch(packet, frames));
    ASSERT_EQ(frames.size(), 5);
    EXPECT_EQ(frames[0].data, kEight);
    EXPECT_EQ(frames[2].data, QByteArray(64, '\x66'));
    EXPECT_EQ(frames[4].data, hex("A1A2A3"));
    // The remote frame in between takes no room, not even for a zero, so the third frame's data
    // starts 8 + 1 = 9 bytes after the first. The next distance is 64 + 1 = 65.
    EXPECT_EQ(frames[2].data.constData(), frames[0].data.constData() + 9);
    EXPECT_EQ(frames[4].data.constData(), frames[2].data.constData() + 65);
    for (int i : {0, 2, 4})
        EXPECT_EQ(frames[i].data.constData()[frames[i].data.size()], '\0') << i;
    // isNull is stricter than isEmpty: a frame without data must not refer to the block at all.
    EXPECT_TRUE(frames[1].data.isNull());
    EXPECT_TRUE(frames[3].data.isNull());
}

// A frame kept after its list and the packet are gone still has its bytes, and it can grow and be
// written like any QByteArray without touching the frames decoded after it.
TEST(ProtocolCanBatch, PayloadOutlivesItsBatchAndStaysItsOwn)
{
    CanFrame kept;
    QList<CanFrame> later;
    {
        QList<CanFrame> frames;
        QByteArray packet = canBatch(1, {record(1, 0, 8, kEight), record(2, 0, 3, hex("B1B2B3"))});
        ASSERT_TRUE(buildCanFramesFromBatch(packet, frames));
        kept = frames[0];
        // Overwriting the packet would show up in kept if its data still pointed there. The frame
        // list goes away at the end of this scope, which leaves kept to hold the payload by
        // itself.
        packet.fill('\xEE');
    }
    EXPECT_EQ(kept.data, kEight);
    // Decoding another batch now allocates again, so a payload freed too early could be
    // overwritten before kept is changed below.
    ASSERT_TRUE(buildCanFramesFromBatch(canBatch(2, {record(3, 0, 8, hex("C1C2C3C4C5C6C7C8"))}), later));
    kept.data.append(hex("0910"));
    kept.data[0] = '\x7F';
    EXPECT_EQ(kept.data, hex("7F020304050607080910"));
    EXPECT_EQ(later[0].data, hex("C1C2C3C4C5C6C7C8"));
    QList<CanFrame> again;
    ASSERT_TRUE(buildCanFramesFromBatch(canBatch(1, {record(1, 0, 8, kEight), record(2, 0, 3, hex("B1B2B3"))}), again));
    // This payload starts 9 bytes into its block, behind the first record's 8 bytes and their
    // zero. Growing it has to respect that offset, or the bytes of the first record would appear
    // instead.
    CanFrame last = again[1];
    again.clear(); // `last` now holds the block alone: growing it in place must keep its bytes
    last.data.append(QByteArray(100, '\x01'));
    EXPECT_EQ(last.data, hex("B1B2B3") + QByteArray(100, '\x01'));
}

// Packets at the lower limits that must still decode. L counts 8 bytes for each record plus its
// data, so an empty or remote record alone gives L 8, one more than the L 7 rejected above.
TEST(ProtocolCanBatch, RecordBoundaries)
{
    struct Case {
        const char* name;
        QByteArray packet;
        int frames;
    };
    // In the last case the second record is eight zero bytes. It counts as a frame with identifier
    // 0 and no data, not as padding, whereas seven spare zero bytes make a batch invalid.
    const Case cases[] = {
        {"L 16 classic dlc 8", canBatch(0, {record(1, 0, 8, kEight)}), 1},
        {"L 8 dlc 0", canBatch(0, {record(1, 0, 0, {})}), 1},
        {"L 8 classic remote dlc 8", canBatch(0, {record(1, 2, 8, {})}), 1},
        {"two empty records", canBatch(0, {record(1, 0, 0, {}), record(2, 0, 0, {})}), 2},
        {"fd dlc 0", canBatch(0, {record(1, 4, 0, {})}), 1},
        {"data record then an empty one", canBatch(0, {record(1, 0, 8, kEight), record(0, 0, 0, {})}), 2},
    };
    for (const auto& c : cases) {
        QList<CanFrame> frames;
        EXPECT_TRUE(buildCanFramesFromBatch(c.packet, frames)) << c.name;
        EXPECT_EQ(frames.size(), c.frames) << c.name;
    }
}

// Random well-formed batches decode and re-encode to themselves; random bytes never break the
// decoder's invariants (the same check the fuzz target runs).
TEST(ProtocolCanBatch, RandomBatches)
{
    // The fixed seed makes a failing round come back when the test is run again.
    std::mt19937 rng(4242);
    for (int round = 0; round < 3000; ++round) {
        std::vector<RxRecord> records(rng() % 20 + 1);
        for (auto& r : records) {
            // Picks only combinations the decoder accepts. The FD half sets 0x04 and draws bits 3,
            // 4 and 0, for example 0x04 | (3 << 3) | 1 = 0x1D, and never sets remote. The classic
            // half draws only bits 0 and 1.
            r.flags = static_cast<unsigned char>((rng() % 2) ? 0x04 | ((rng() % 4) << 3) | (rng() % 2)
                                                             : rng() % 4);
            // The mask depends on the extended bit, so the flags have to be drawn first.
            r.id = uint32_t(rng()) & ((r.flags & 1) ? kMaxExtendedId : kMaxStandardId);
            r.dlc = static_cast<unsigned char>(rng() % 16);
            r.timeOffsetUs = static_cast<uint16_t>(rng());
            // The data must be exactly as long as the dlc says, or the next record would be read
            // from the wrong place. A classic dlc of 13, for instance, gets 8 bytes. Remote
            // records get none.
            if (!(r.flags & 0x02))
                r.data = QByteArray(dlcToLength(r.dlc, r.flags & 0x04), char(rng()));
        }
        const QByteArray packet = canBatch(uint32_t(rng()), records);
        QList<CanFrame> frames;
        ASSERT_TRUE(buildCanFramesFromBatch(packet, frames)) << packet.toHex().constData();
        ASSERT_EQ(frames.size(), int(records.size()));
        // An empty string means that no invariant was broken; otherwise the text names the problem
        // and the packet is printed in hex.
        ASSERT_EQ(zorvik_fuzz::checkCanBatchPacket(packet), "") << packet.toHex().constData();

        // Damage one byte: whatever the decoder decides, its invariants hold.
        QByteArray damaged = packet;
        // The new byte may equal the old one or hit plain data, so the damaged packet can still be
        // valid. That is why neither acceptance nor rejection is expected here.
        damaged[int(rng() % damaged.size())] = char(rng());
        ASSERT_EQ(zorvik_fuzz::checkCanBatch(bytes(damaged), size_t(damaged.size())), "")
            << damaged.toHex().constData();
    }
}

} // namespace
