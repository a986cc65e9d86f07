// Transmit batch packing, the per-frame check and acknowledgement decoding.
#include "hex.h"

#include "codec_invariants.h"
#include "wire_builders.h"

#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <random>

using namespace protocol;
using zorvik_fuzz::dataFrame;

namespace {

// Plain copy of a packed entry: gtest binds references, which a packed field cannot give.
struct Entry {
    // Plain int members also make a failed comparison print numbers, whatever the width of the
    // wire fields.
    int seq, status, timeOffsetUs;
    bool operator==(const Entry& o) const { return seq == o.seq && status == o.status && timeOffsetUs == o.timeOffsetUs; }
};

// Copies the whole packed record first and then reads its fields by value, so no reference to a
// packed field is formed.
Entry entryAt(const ZorvikTxAckBatch& batch, int i)
{
    const ZorvikTxAckPayload e = batch.entries[i];
    return Entry{e.seq, e.status, e.timeOffsetUs};
}

// Found by gtest through the namespace of Entry; without it a failure would show only raw bytes.
std::ostream& operator<<(std::ostream& o, const Entry& e)
{
    return o << "{" << e.seq << ", " << e.status << ", " << e.timeOffsetUs << "}";
}

// The length is the one the frame asks for, and data stays empty. A dlc of 0xFF means that no code
// was chosen, so the packer derives it from the length: length 4 goes out as code 04 with a data
// length of 00.
CanFrame remoteFrame(uint32_t id, int length, unsigned char dlc = 0xFF)
{
    CanFrame f;
    f.id = id;
    f.remote = true;
    f.length = static_cast<quint8>(length);
    f.dlc = dlc;
    return f;
}

// Works on its own copy and leaves length and data alone, so code and length can be made to
// disagree on purpose.
CanFrame withDlc(CanFrame f, unsigned char dlc)
{
    f.dlc = dlc;
    return f;
}

// Pins the layout byte by byte: an 8-byte header with count, base sequence and payload length,
// then for each frame an 8-byte record header and its data. The two-frame case has records of 9
// and 8 bytes, hence the payload length 1100, which is 17 in little-endian order.
TEST(ProtocolTxBatch, PacksTheWireBytes)
{
    // Flags come out as 0C, which is 04 for FD plus 08 for the bit-rate switch. The 20 data bytes
    // use code 0B, and 8 + 20 gives the payload length 1C.
    CanFrame fd20 = dataFrame(0x55, 20, true);
    fd20.bitrateSwitch = true;
    struct Case {
        const char* name;
        QList<CanFrame> frames;
        unsigned short base;
        QByteArray expected;
    };
    const Case cases[] = {
        {"classic 8 bytes", {dataFrame(0x123, 8)}, 0x1234,
         hex("5AA532 01 3412 1000" "23010000 00 08 08 00 0102030405060708")},
        {"classic remote", {remoteFrame(0x7FF, 4)}, 0, hex("5AA532 01 0000 0800" "FF070000 02 04 00 00")},
        {"explicit classic code", {withDlc(dataFrame(0x100, 8), 12)}, 1,
         hex("5AA532 01 0100 1000" "00010000 00 0C 08 00 0102030405060708")},
        {"fd 20 with bit-rate switch", {fd20}, 2, hex("5AA532 01 0200 1C00" "55000000 0C 0B 14 00") + fd20.data},
        {"extended empty", {dataFrame(0x1FFFFFFF, 0, false, true)}, 3, hex("5AA532 01 0300 0800" "FFFFFF1F 01 00 00 00")},
        {"two frames", {dataFrame(0x1, 1), remoteFrame(0x2, 8, 15)}, 0xFFFF,
         hex("5AA532 02 FFFF 1100" "01000000 00 01 01 00 01" "02000000 02 0F 00 00")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(packTxBatch(c.frames, c.base).toHex(' '), c.expected.toHex(' ')) << c.name;
}

// Each unfit frame here is meant to break one rule, so a failing case points to the check
// concerned.
TEST(ProtocolTxBatch, FrameFitness)
{
    CanFrame fdEsi = dataFrame(0x10, 12, true);
    fdEsi.errorStateIndicator = true;
    CanFrame classicEsi = dataFrame(0x10, 8);
    classicEsi.errorStateIndicator = true;
    CanFrame classicBrs = dataFrame(0x10, 8);
    classicBrs.bitrateSwitch = true;
    CanFrame fdRemote = remoteFrame(0x10, 0);
    fdRemote.fd = true;
    CanFrame shortData = dataFrame(0x10, 8);
    shortData.data.chop(1);
    CanFrame longData = dataFrame(0x10, 3);
    longData.data.append('x');
    // Length and data are raised together to 65, so they agree and only the limit of 64 is
    // exceeded.
    CanFrame fd65 = dataFrame(0x10, 64, true);
    fd65.length = 65;
    fd65.data.append('x');
    CanFrame remoteWithData = remoteFrame(0x10, 2);
    remoteWithData.data = "ab"; // a remote record carries no data, so the bytes are ignored

    struct Case {
        const char* name;
        CanFrame frame;
        bool fit;
    };
    // In a classic frame the codes 9 to 15 all go with length 8, so code 12 fits 8 bytes but not
    // 7. In FD each code has exactly one length: 13 is 32, and 9 is 12, not 8. A length without a
    // code, such as 21, is unfit. 0xFE is an invalid code, while 0xFF means unset.
    const Case cases[] = {
        {"classic 8", dataFrame(0x123, 8), true},
        {"classic 0", dataFrame(0x0, 0), true},
        {"standard id 0x7FF", dataFrame(0x7FF, 1), true},
        {"standard id 0x800", dataFrame(0x800, 1), false},
        {"extended id max", dataFrame(0x1FFFFFFF, 1, false, true), true},
        {"extended id too big", dataFrame(0x20000000, 1, false, true), false},
        {"classic 9 bytes", dataFrame(0x1, 9), false},
        {"classic code 12 length 8", withDlc(dataFrame(0x1, 8), 12), true},
        {"classic code 12 length 7", withDlc(dataFrame(0x1, 7), 12), false},
        {"classic code 3 length 3", withDlc(dataFrame(0x1, 3), 3), true},
        {"classic code 16", withDlc(dataFrame(0x1, 8), 16), false},
        {"classic code 0xFE", withDlc(dataFrame(0x1, 8), 0xFE), false},
        {"classic bit-rate switch", classicBrs, false},
        {"classic error state", classicEsi, false},
        {"classic remote 4", remoteFrame(0x1, 4), true},
        {"classic remote code 12 length 8", remoteFrame(0x1, 8, 12), true},
        {"classic remote code 5 length 4", remoteFrame(0x1, 4, 5), false},
        {"classic remote code 16", remoteFrame(0x1, 8, 16), false},
        {"classic remote 9", remoteFrame(0x1, 9), false},
        {"classic remote with data", remoteWithData, true},
        {"fd 20", dataFrame(0x1, 20, true), true},
        {"fd 21", dataFrame(0x1, 21, true), false},
        {"fd 64", dataFrame(0x1, 64, true), true},
        {"fd 65", fd65, false},
        {"fd 7", dataFrame(0x1, 7, true), true},
        {"fd code 13 length 32", withDlc(dataFrame(0x1, 32, true), 13), true},
        {"fd code 13 length 48", withDlc(dataFrame(0x1, 48, true), 13), false},
        {"fd code 9 length 8", withDlc(dataFrame(0x1, 8, true), 9), false},
        {"fd with error state", fdEsi, true},
        {"fd remote", fdRemote, false},
        {"data shorter than length", shortData, false},
        {"data longer than length", longData, false},
    };
    for (const auto& c : cases) {
        // The packer has to agree with the single-frame check. Two small records stay far below
        // the batch limits, so an empty result can only come from the frame under test.
        EXPECT_EQ(isFrameFitForTx(c.frame), c.fit) << c.name;
        // One unfit frame spoils a batch of otherwise fit frames.
        const QByteArray batch = packTxBatch({dataFrame(0x1, 1), c.frame}, 0);
        EXPECT_EQ(batch.isEmpty(), !c.fit) << c.name;
    }
}

// Two limits apply separately: at most 10 frames and at most 376 payload bytes, where each frame
// counts 8 bytes plus its data. Eleven empty frames need only 88 bytes and fail on the count; six
// FD frames of 64 need 432 and fail on the size.
TEST(ProtocolTxBatch, CountAndPayloadLimits)
{
    auto frames = [](int count, int length, bool fd) {
        QList<CanFrame> list;
        for (int i = 0; i < count; ++i)
            list.append(dataFrame(uint32_t(i), length, fd));
        return list;
    };
    struct Case {
        const char* name;
        QList<CanFrame> frames;
        int size; // 0: refused
    };
    // The expected sizes add the 8-byte batch header. The two mixed cases sit on either side of
    // the limit: 288 + 56 + 40 = 384 is refused, 288 + 56 + 32 = 376 is accepted. A remote frame
    // counts 8 bytes whatever length it asks for.
    const Case cases[] = {
        {"none", {}, 0},
        {"ten classic 8", frames(10, 8, false), 8 + 160},
        {"eleven classic 0", frames(11, 0, false), 0},
        {"five fd 64", frames(5, 64, true), 8 + 360},
        {"six fd 64", frames(6, 64, true), 0},
        {"377 and more", frames(4, 64, true) + frames(1, 48, true) + frames(1, 32, true), 0},
        {"exactly 376", frames(4, 64, true) + frames(1, 48, true) + frames(1, 24, true), 8 + 376},
        {"ten remote", QList<CanFrame>(10, remoteFrame(1, 8)), 8 + 80},
    };
    for (const auto& c : cases)
        EXPECT_EQ(packTxBatch(c.frames, 0).size(), c.size) << c.name;
}

// Only the base is sent; a frame's own number is the base plus its position, modulo 65536. From
// 0xFFFF the second frame is therefore 0, and code that matches acknowledgements must wrap in the
// same way.
TEST(ProtocolTxBatch, BaseSequenceWrapsPerFrame)
{
    const QList<CanFrame> frames{dataFrame(1, 1), dataFrame(2, 2), dataFrame(3, 3)};
    const QByteArray batch = packTxBatch(frames, 0xFFFF);
    zorvik_fuzz::TxBatch read;
    ASSERT_EQ(zorvik_fuzz::readTxBatch(batch, read), "");
    ASSERT_EQ(read.records.size(), 3u);
    const uint16_t expected[] = {0xFFFF, 0x0000, 0x0001};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(uint16_t(read.baseSeq + i), expected[i]);
    // The adapter's acknowledgements name exactly those numbers.
    ZorvikTxAckBatch ack;
    ASSERT_TRUE(decodeTxAckBatch(zorvik_fuzz::ackPacket(0, {{0xFFFF, 0, 1}, {0x0000, 0, 2}, {0x0001, 0, 3}}), ack));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(entryAt(ack, i).seq, expected[i]);
}

// Random frames that are fit by construction: every batch of them within the limits is accepted
// and reads back to exactly the given frames.
TEST(ProtocolTxBatch, AcceptedBatchesReadBackToTheFrames)
{
    std::mt19937 rng(20261220);
    // Indexed by length code, so the code drawn below and the length taken from here match when
    // the code is also set explicitly.
    const int fdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (int round = 0; round < 3000; ++round) {
        QList<CanFrame> frames;
        int payload = 0;
        const int count = int(rng() % 10) + 1;
        while (frames.size() < count) {
            CanFrame f;
            f.extended = rng() % 2;
            f.id = uint32_t(rng()) & (f.extended ? kMaxExtendedId : kMaxStandardId);
            f.fd = rng() % 2;
            const int code = int(rng() % 16);
            // The two branches keep the formats apart: only FD frames get a bit-rate switch or
            // error state, only classic ones may be remote, since the frame check refuses the
            // other combinations.
            if (f.fd) {
                f.bitrateSwitch = rng() % 2;
                f.errorStateIndicator = rng() % 2;
                f.length = static_cast<quint8>(fdLengths[code]);
            } else {
                f.remote = rng() % 4 == 0;
                f.length = static_cast<quint8>(code > 8 ? 8 : code);
            }
            // Half of the frames keep the unset code, so both the derived and the explicit path
            // are covered. Classic frames with codes 9 to 15 have length 8, which makes the pair
            // legal.
            if (rng() % 2)
                f.dlc = static_cast<quint8>(code);
            if (!f.remote) {
                for (int i = 0; i < f.length; ++i)
                    f.data.append(char(rng()));
            }
            // Has to count the way the packer does, 8 bytes plus data and no data for a remote
            // frame. The loop stops before the limit is passed. The first record is at most 72
            // bytes, so at least one frame is always present.
            const int record = 8 + (f.remote ? 0 : f.length);
            if (payload + record > kMaxBatchPayload)
                break;
            payload += record;
            frames.append(f);
        }
        const unsigned short base = static_cast<unsigned short>(rng());
        const QByteArray batch = packTxBatch(frames, base);
        ASSERT_FALSE(batch.isEmpty()) << "round " << round;
        zorvik_fuzz::TxBatch read;
        ASSERT_EQ(zorvik_fuzz::readTxBatch(batch, read), "") << "round " << round;
        ASSERT_EQ(read.baseSeq, base);
        ASSERT_EQ(int(read.records.size()), frames.size());
        for (int i = 0; i < frames.size(); ++i) {
            const CanFrame& f = frames[i];
            const auto& r = read.records[size_t(i)];
            EXPECT_EQ(r.id, f.id);
            EXPECT_EQ(r.flags, zorvik_fuzz::flagsOf(f));
            // The expected code follows the packer's rule: an explicit one is sent unchanged,
            // otherwise it comes from length and format.
            EXPECT_EQ(r.dlc, f.dlc != 0xFF ? f.dlc : lengthToDlc(f.length, f.fd));
            EXPECT_EQ(r.data, f.data);
        }
        // The shared invariant check sees the same batch through the fuzz input format.
        const QByteArray input = zorvik_fuzz::txPackInput(base, frames);
        ASSERT_EQ(zorvik_fuzz::checkTxPack(bytes(input), size_t(input.size())), "") << "round " << round;
    }
}

// Complements the test above, whose frames are fit by construction: here raw random bytes, 0 to
// 399 of them, are read as the input, so refused batches are exercised too. A failure prints the
// input in hex.
TEST(ProtocolTxBatch, ArbitraryFramesKeepThePackerInvariants)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 5000; ++round) {
        QByteArray input(int(rng() % 400), '\0');
        for (char& c : input)
            c = char(rng());
        ASSERT_EQ(zorvik_fuzz::checkTxPack(bytes(input), size_t(input.size())), "") << input.toHex().constData();
    }
}

// Each entry is 5 bytes: sequence, status and time offset. 34 12 00 E8 03 reads as 0x1234, 0 and
// 0x03E8 = 1000. The sync bytes 5A A5 are read as one little-endian number, 0xA55A.
TEST(ProtocolTxAck, DecodesValidPackets)
{
    ZorvikTxAckBatch batch;
    ASSERT_TRUE(decodeTxAckBatch(hex("5AA531 0A00 78563412" "341200E803" "FFFF07FFFF"), batch));
    EXPECT_EQ(batch.sync, 0xA55A);
    EXPECT_EQ(batch.command, 0x31);
    EXPECT_EQ(batch.payloadLength, 10);
    EXPECT_EQ(batch.baseTimeUs, 0x12345678u);
    ASSERT_EQ(batch.entries.size(), 2);
    EXPECT_EQ(entryAt(batch, 0), (Entry{0x1234, 0, 1000}));
    EXPECT_EQ(entryAt(batch, 1), (Entry{0xFFFF, 7, 0xFFFF}));

    ASSERT_TRUE(decodeTxAckBatch(hex("5AA531 0500 00000000 0100000000"), batch));
    ASSERT_EQ(batch.entries.size(), 1); // replaced, not appended to
    EXPECT_EQ(entryAt(batch, 0), (Entry{1, 0, 0}));
}

// The size must match the length field exactly, so 18 and 20 bytes both fail where length 10 calls
// for 19. Length 7 has a consistent size but is no multiple of 5, and length 0 would mean no
// entries.
TEST(ProtocolTxAck, RefusesMalformedPacketsAndKeepsTheRecord)
{
    const std::pair<const char*, QByteArray> cases[] = {
        {"L 10 with 18 bytes", hex("5AA531 0A00 00000000 341200E803 FFFF07FF")},
        {"L 10 with 20 bytes", hex("5AA531 0A00 00000000 341200E803 FFFF07FFFF 00")},
        {"L 0", hex("5AA531 0000 00000000")},
        {"L 0 padded to 14", hex("5AA531 0000 00000000 0000000000")},
        {"L 7", hex("5AA531 0700 00000000 00000000000000")},
        {"wrong command", hex("5AA528 0500 00000000 0100000000")},
        {"wrong sync", hex("5AA631 0500 00000000 0100000000")},
        {"13 bytes", hex("5AA531 0500 00000000 01000000")},
        {"empty", QByteArray()},
    };
    for (const auto& [name, packet] : cases) {
        ZorvikTxAckBatch batch;
        // Preset values make a partial write visible: a refused packet must change neither the
        // time nor the list.
        batch.baseTimeUs = 99;
        batch.entries.append(ZorvikTxAckPayload{5, 6, 7});
        EXPECT_FALSE(decodeTxAckBatch(packet, batch)) << name;
        EXPECT_EQ(batch.baseTimeUs, 99u) << name;
        EXPECT_EQ(batch.entries.size(), 1) << name;
    }
}

// A length that is a nonzero multiple of 5 gives 9 + length; others give -1. The largest, 65535,
// yields 65544, which no longer fits in 16 bits, so the result has to be an int.
TEST(ProtocolTxAck, PacketSizeRule)
{
    const std::pair<unsigned short, int> cases[] = {
        {0, -1}, {4, -1}, {5, 14}, {7, -1}, {10, 19}, {50, 59}, {65535, 65544}, {65534, -1},
    };
    for (const auto& [length, size] : cases)
        EXPECT_EQ(txAckPacketSize(length), size) << length;
}

} // namespace
