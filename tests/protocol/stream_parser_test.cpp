// IN stream parser: fixed byte vectors, and properties over seeded random streams.
#include "hex.h"

#include "codec_invariants.h"
#include "seed_corpus.h"
#include "stream_invariants.h"
#include "wire_builders.h"

#include "protocol/protocol.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace protocol;
using zorvik_fuzz::fixedReply;
using zorvik_fuzz::framedReply;

namespace {

using R = DiscardReason;

// One run of bytes the parser is expected to drop, counted from the start of the input. Runs that
// touch but differ in reason stay separate: for 5A A5 77 the first byte is an UnknownCommand span
// of 1 and the two bytes after it are a SyncMismatch span of 2.
struct Span {
    int offset;
    int length;
    R reason;
};

// One input with its complete expected outcome. The packets carry no offset here; expectParse
// derives it from the spans and sizes. In the first case 2 dropped bytes and one 18-byte reply add
// up to consumed 20.
struct StreamCase {
    const char* name;
    QByteArray input;
    std::vector<std::pair<unsigned char, int>> packets; // command, size
    std::vector<Span> spans;
    // How many leading bytes the caller may remove from its buffer. It is smaller than the input
    // when the end could still be the start of a packet, as with a lone 5A A5, where it is 0.
    int consumed;
};

// Nine header bytes (sync pair, code, two length bytes, four more) and one payload byte give the
// 10 that the expected sizes below rely on.
QByteArray openReply() { return framedReply(cmd::OpenCan, 0, hex("01")); }

// Appends just the code and, where given, the little-endian length, so "165100" is code 0x16 with
// length 0x0051 = 81. Such a header is 5 bytes, which is why a rejected one followed by
// openReply() ends at 15.
QByteArray badHeader(const char* codeAndLength) { return hex("5AA5") + hex(codeAndLength); }

// Runs one case through both entry points: first the one that copies packets out, compared field
// by field with the table, then the one that reports offsets, compared with the first result.
void expectParse(const StreamCase& c)
{
    // No valid result is negative, so a parser that leaves this untouched fails the comparison.
    int consumed = -1;
    QList<DiscardedSpan> spans{DiscardedSpan{99, 99, R::UnknownCommand}}; // must be emptied
    const auto packets = parseRawUsbStream(bytes(c.input), int(c.input.size()), consumed, &spans);
    EXPECT_EQ(consumed, c.consumed) << c.name;
    // The size must match before the loop indexes the list. A failed ASSERT returns from this
    // helper only, so the remaining cases of the table still run.
    ASSERT_EQ(packets.size(), int(c.packets.size())) << c.name;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        EXPECT_EQ(packets[int(i)].command, c.packets[i].first) << c.name << " packet " << i;
        EXPECT_EQ(packets[int(i)].packet.size(), c.packets[i].second) << c.name << " packet " << i;
    }
    ASSERT_EQ(spans.size(), int(c.spans.size())) << c.name;
    for (size_t i = 0; i < c.spans.size(); ++i) {
        EXPECT_EQ(spans[int(i)].offset, c.spans[i].offset) << c.name << " span " << i;
        EXPECT_EQ(spans[int(i)].length, c.spans[i].length) << c.name << " span " << i;
        EXPECT_EQ(spans[int(i)].reason, c.spans[i].reason) << c.name << " span " << i;
    }
    // The table states what this input should give; this call checks the general rules on the same
    // result. An empty string means that no rule was broken.
    EXPECT_EQ(zorvik_fuzz::checkSingleParse(bytes(c.input), int(c.input.size()), packets, spans, consumed), "")
        << c.name;

    // The span entry point, into a list that still holds an earlier read's packets.
    QList<PacketSpan> reused{PacketSpan{0x28, 3, 40}, PacketSpan{0x14, 43, 10}};
    EXPECT_EQ(zorvik_fuzz::checkSpanParse(bytes(c.input), int(c.input.size()), packets, spans, consumed, reused), "")
        << c.name;
    // Rebuilds each packet's expected offset from the table. Starting at 0, it steps over dropped
    // bytes, compares, then steps over the packet. For spans {0, 1} and {1, 2} before a reply, the
    // first packet must be at 3.
    int offset = 0;
    for (int i = 0; i < reused.size(); ++i) {
        while (offset < c.input.size()) {
            bool inSpan = false;
            // Moving a single byte at a time and asking every span again lets the walk cross
            // several touching spans without knowing their order.
            for (const Span& s : c.spans)
                inSpan = inSpan || (offset >= s.offset && offset < s.offset + s.length);
            if (!inSpan)
                break;
            ++offset;
        }
        EXPECT_EQ(reused[i].offset, offset) << c.name << " packet " << i;
        // Uses the size from the table, not the reported one, so a wrong size cannot shift the
        // expectation for the next packet.
        offset += c.packets[size_t(i)].second;
    }
}

TEST(ProtocolStreamParser, CutsAndDropsAsExpected)
{
    const QByteArray info = zorvik_fuzz::sampleDeviceInfoReply();
    // 49 bytes long when whole. Its first 10 bytes already announce the length, so the parser has
    // to wait for the other 39 and must not report the fragment as garbage.
    const QByteArray batch40 = framedReply(cmd::CanBatch, 1, QByteArray(40, '\x00'));
    // A rejected header costs only its first byte; the search resumes at the next one. That is how
    // the reply inside the header with ack length 7 is still found at offset 5, where skipping by
    // the claimed length would lose it. With fewer than three bytes left no code can be read, so
    // the last two bytes stay unconsumed even if they are plain garbage: 5 stray bytes give
    // consumed 3. A legal length that is not yet filled waits, even for 65544 bytes.
    const std::vector<StreamCase> cases = {
        {"stray bytes before a reply", hex("0011") + info, {{0x12, 18}}, {{0, 2, R::SyncMismatch}}, 20},
        {"incomplete batch at the end", openReply() + batch40.left(10), {{0x14, 10}}, {}, 10},
        {"length field incomplete", openReply() + hex("5AA51608"), {{0x14, 10}}, {}, 10},
        {"unknown code then a reply", hex("5AA577") + openReply(), {{0x14, 10}},
         {{0, 1, R::UnknownCommand}, {1, 2, R::SyncMismatch}}, 13},
        {"filter length 81", badHeader("165100") + openReply(), {{0x14, 10}},
         {{0, 1, R::InvalidControlLength}, {1, 4, R::SyncMismatch}}, 15},
        {"filter length 7", badHeader("160700") + openReply(), {{0x14, 10}},
         {{0, 1, R::InvalidControlLength}, {1, 4, R::SyncMismatch}}, 15},
        {"filter length 18", badHeader("161200") + openReply(), {{0x14, 10}},
         {{0, 1, R::InvalidControlLength}, {1, 4, R::SyncMismatch}}, 15},
        {"scan length 27", badHeader("181B00") + openReply(), {{0x14, 10}},
         {{0, 1, R::InvalidControlLength}, {1, 4, R::SyncMismatch}}, 15},
        {"ack length 7", badHeader("310700") + openReply(), {{0x14, 10}},
         {{0, 1, R::InvalidAckLength}, {1, 4, R::SyncMismatch}}, 15},
        {"ack length 0", badHeader("310000") + openReply(), {{0x14, 10}},
         {{0, 1, R::InvalidAckLength}, {1, 4, R::SyncMismatch}}, 15},
        {"batch length 5", badHeader("280500") + openReply(), {{0x14, 10}},
         {{0, 1, R::InvalidCanLength}, {1, 4, R::SyncMismatch}}, 15},
        {"diagnostic length 5", badHeader("210500") + openReply(), {{0x14, 10}},
         {{0, 1, R::InvalidCanDiagnosticLength}, {1, 4, R::SyncMismatch}}, 15},
        {"host code 0x15", badHeader("15") + openReply(), {{0x14, 10}},
         {{0, 1, R::UnknownCommand}, {1, 2, R::SyncMismatch}}, 13},
        {"host code 0x32", badHeader("32") + openReply(), {{0x14, 10}},
         {{0, 1, R::UnknownCommand}, {1, 2, R::SyncMismatch}}, 13},
        {"two bytes", hex("5AA5"), {}, {}, 0},
        {"empty", QByteArray(), {}, {}, 0},
        {"five bytes of garbage", hex("0102030405"), {}, {{0, 3, R::SyncMismatch}}, 3},
        {"garbage ending in a sync pair", hex("0102035AA5"), {}, {{0, 3, R::SyncMismatch}}, 3},
        {"unknown codes back to back", hex("5AA5775AA577"), {},
         {{0, 1, R::UnknownCommand}, {1, 2, R::SyncMismatch}, {3, 1, R::UnknownCommand}}, 4},
        {"packet inside a rejected header", hex("5AA53107005AA51401000000000001"), {{0x14, 10}},
         {{0, 1, R::InvalidAckLength}, {1, 4, R::SyncMismatch}}, 15},
        {"open reply length ignored", hex("5AA51403000000000001"), {{0x14, 10}}, {}, 10},
        {"batch of 65535 waits", hex("5AA528FFFF00000000") + QByteArray(1000, '\x00'), {}, {}, 0},
        {"ack header incomplete", hex("5AA5310500000000"), {}, {}, 0},
        {"filter reply of 8", framedReply(cmd::Filter, 0, QByteArray(8, '\x01')), {{0x16, 17}}, {}, 17},
        {"filter reply of 80", framedReply(cmd::Filter, 0, QByteArray(80, '\x01')), {{0x16, 89}}, {}, 89},
        {"scan reply", framedReply(cmd::FdScan, 0, QByteArray(28, '\x02')), {{0x18, 37}}, {}, 37},
        {"firmware replies", fixedReply(0xF0, 7, 0) + fixedReply(0xF1, 4, 0) + fixedReply(0xF2, 4, 0)
                                 + fixedReply(0xF3, 4, 0),
         {{0xF0, 7}, {0xF1, 4}, {0xF2, 4}, {0xF3, 4}}, {}, 19},
        {"status replies", framedReply(cmd::ResistorStatus, 0, hex("01")) + framedReply(cmd::AutoBaud, 0, hex("F40100"))
                               + framedReply(cmd::CanDiagnostic, 0, hex("01020304")),
         {{0x20, 10}, {0x13, 12}, {0x21, 13}}, {}, 35},
        {"smallest batch and ack", framedReply(cmd::CanBatch, 0, QByteArray(8, '\x00')) + zorvik_fuzz::ackPacket(0, {{}}),
         {{0x28, 17}, {0x31, 14}}, {}, 31},
    };
    for (const auto& c : cases)
        expectParse(c);
}

// A null pointer wins over a positive size and still resets both outputs. A null span list only
// switches off the reporting: the bytes are dropped and counted in consumed as before.
TEST(ProtocolStreamParser, NullInputAndNullSpanList)
{
    int consumed = -1;
    QList<DiscardedSpan> spans{DiscardedSpan{1, 1, R::SyncMismatch}};
    EXPECT_TRUE(parseRawUsbStream(nullptr, 100, consumed, &spans).isEmpty());
    EXPECT_EQ(consumed, 0);
    EXPECT_TRUE(spans.isEmpty());

    // Two stray bytes, an 18-byte reply and one trailing byte. Consumed is 20 and not 21, because
    // the last byte alone cannot be judged yet.
    const QByteArray input = hex("0011") + zorvik_fuzz::sampleDeviceInfoReply() + hex("FF");
    consumed = -1;
    const auto packets = parseRawUsbStream(bytes(input), int(input.size()), consumed, nullptr);
    ASSERT_EQ(packets.size(), 1);
    EXPECT_EQ(packets[0].packet, zorvik_fuzz::sampleDeviceInfoReply());
    EXPECT_EQ(consumed, 20);
}

// The early exits must clear the lists just as a full parse does. A caller that reuses its list
// would otherwise handle the packets of the previous read again, with offsets into a buffer that
// has since changed.
TEST(ProtocolStreamParser, SpanEntryPointEmptiesItsListsOnUnusableInput)
{
    // Three bytes in memory, but the sizes passed below are smaller, so each of these calls has to
    // stop on the size alone.
    const QByteArray input = hex("5AA514");
    for (const auto& [data, size] : {std::pair<const unsigned char*, int>{nullptr, 100},
                                     {bytes(input), 2}, {bytes(input), 0}, {bytes(input), -5}}) {
        int consumed = -1;
        QList<PacketSpan> packets{PacketSpan{0x14, 0, 10}};
        QList<DiscardedSpan> spans{DiscardedSpan{1, 1, R::SyncMismatch}};
        parseRawUsbStream(data, size, consumed, packets, &spans);
        EXPECT_EQ(consumed, 0) << size;
        EXPECT_TRUE(packets.isEmpty()) << size;
        EXPECT_TRUE(spans.isEmpty()) << size;
    }
}

// Follows one buffer over three reads, the way a caller must use consumed: remove that many bytes,
// keep the rest, append the next read and parse again from the start.
TEST(ProtocolStreamParser, IncompletePacketIsFoundOnceComplete)
{
    const QByteArray batch = framedReply(cmd::CanBatch, 7, QByteArray(40, '\x33'));
    ASSERT_EQ(batch.size(), 49);
    QByteArray buffer = openReply() + batch.left(10);
    int consumed = -1;
    auto packets = parseRawUsbStream(bytes(buffer), int(buffer.size()), consumed, nullptr);
    ASSERT_EQ(packets.size(), 1);
    EXPECT_EQ(consumed, 10);
    buffer.remove(0, consumed);
    // The buffer now holds bytes 0 to 47 of the 49-byte batch. One byte short must still give no
    // packet and consumed 0, so nothing is removed and the final byte completes it.
    buffer += batch.mid(10, 38);
    packets = parseRawUsbStream(bytes(buffer), int(buffer.size()), consumed, nullptr);
    EXPECT_TRUE(packets.isEmpty());
    EXPECT_EQ(consumed, 0);
    buffer += batch.mid(48);
    packets = parseRawUsbStream(bytes(buffer), int(buffer.size()), consumed, nullptr);
    ASSERT_EQ(packets.size(), 1);
    EXPECT_EQ(packets[0].packet, batch);
    EXPECT_EQ(consumed, 49);
}

// EXPECT_STREQ compares the characters, not the pointers, so the exact spelling of each text is
// fixed here.
TEST(ProtocolStreamParser, DiscardTexts)
{
    const std::pair<R, const char*> cases[] = {
        {R::SyncMismatch, "sync_mismatch"},
        {R::UnknownCommand, "unknown_command"},
        {R::InvalidAckLength, "invalid_ack_length"},
        {R::InvalidCanLength, "invalid_can_length"},
        {R::InvalidCanDiagnosticLength, "invalid_can_diagnostic_length"},
        {R::InvalidControlLength, "invalid_control_length"},
    };
    for (const auto& [reason, text] : cases)
        EXPECT_STREQ(discardReasonText(reason), text);
}

// Random streams: valid packets from the builders, garbage biased towards sync bytes and real
// codes, valid packets with a damaged length, and cut-off packets.
class StreamGenerator {
public:
    // All draws come from this one engine, so adding or reordering a draw in any method changes
    // what later calls return for the same seed.
    explicit StreamGenerator(uint32_t seed) : rng_(seed) {}

    // Returns one complete packet that the parser has to accept. CleanStreamsComeOutWhole depends
    // on this, so a new kind added here needs a legal length for its code.
    QByteArray validPacket()
    {
        switch (pick(10)) {
        case 0: return zorvik_fuzz::sampleDeviceInfoReply();
        case 1: return openReply();
        case 2: {
            // At least one entry, since an ack packet with length 0 is rejected.
            std::vector<zorvik_fuzz::AckEntry> entries(pick(12) + 1);
            for (auto& e : entries)
                e = {uint16_t(rng_()), uint8_t(pick(3)), uint16_t(rng_())};
            return zorvik_fuzz::ackPacket(uint32_t(rng_()), entries);
        }
        case 3: return zorvik_fuzz::canBatch(uint32_t(rng_()), randomRecords());
        case 4: return framedReply(cmd::CanDiagnostic, uint32_t(rng_()), randomBytes(4));
        // Gives payloads of 8, 17, 26 and so on up to 80, the lengths that are 8 plus a multiple
        // of 9. The table above shows 7, 18 and 81 being refused.
        case 5: return framedReply(cmd::Filter, 0, randomBytes(8 + 9 * pick(9)));
        case 6: return framedReply(cmd::FdScan, 0, randomBytes(28));
        case 7: {
            // Replies with these four codes have no length field: 0xF0 is 7 bytes in total, the
            // other three are 4.
            const unsigned char code = static_cast<unsigned char>(0xF0 + pick(4));
            return fixedReply(code, code == 0xF0 ? 7 : 4, char(pick(2)));
        }
        case 8: return framedReply(cmd::ResistorStatus, 0, hex("01"));
        default: return framedReply(cmd::AutoBaud, 0, randomBytes(3));
        }
    }

    // Joins 0 to 29 pieces, so the result may be empty. With garbage on, kinds 0 to 2 make half of
    // the pieces valid, and the other three kinds share the rest.
    QByteArray stream(bool withGarbage)
    {
        QByteArray out;
        const int pieces = int(pick(30));
        for (int i = 0; i < pieces; ++i) {
            const unsigned kind = withGarbage ? pick(6) : 0;
            if (kind <= 2) {
                out += validPacket();
            } else if (kind == 3) {
                out += garbage(int(pick(20)) + 1);
            } else if (kind == 4) {
                QByteArray p = validPacket();
                // Bytes 3 and 4 must exist before they are overwritten, so the 4-byte replies pass
                // through unchanged. Setting the high byte to 0 half of the time keeps many
                // claimed lengths below 256; a large one makes the parser wait for, or swallow,
                // much of what follows.
                if (p.size() > 5) {
                    p[3] = char(rng_());
                    p[4] = char(pick(2) ? 0 : rng_());
                }
                out += p;
            } else {
                const QByteArray p = validPacket();
                // The length is drawn from 0 to size minus 1, so at least one byte is missing. The
                // next piece then lands in the middle of the unfinished packet.
                out += p.left(int(pick(unsigned(p.size()))));
            }
        }
        return out;
    }

    // Returns 0 to n - 1. For n = 0 it returns 0 without a draw, which also avoids the division by
    // zero.
    unsigned pick(unsigned n) { return n == 0 ? 0 : unsigned(rng_() % n); }

private:
    QByteArray randomBytes(int n)
    {
        QByteArray b(n, '\0');
        for (char& c : b)
            c = char(rng_());
        return b;
    }

    // Half of the bytes come from the table and half are uniform. A sync pair then turns up about
    // once in 900 neighbouring bytes instead of once in 65536, so the code and length checks are
    // reached often.
    QByteArray garbage(int n)
    {
        static const unsigned char interesting[] = {0x5A, 0xA5, 0x12, 0x14, 0x16, 0x18, 0x21, 0x28, 0x31,
                                                    0xF0, 0xF3, 0x00, 0x05, 0x08, 0x1C, 0xFF};
        QByteArray b(n, '\0');
        for (char& c : b)
            c = char(pick(2) ? interesting[pick(sizeof interesting)] : rng_());
        return b;
    }

    std::vector<zorvik_fuzz::RxRecord> randomRecords()
    {
        std::vector<zorvik_fuzz::RxRecord> records(pick(6) + 1);
        for (auto& r : records) {
            // Either an FD record, with bit 0x04 set and two further bits random, or a classic one
            // with random extended (0x01) and remote (0x02) bits. FD and remote are thus not
            // combined.
            r.flags = static_cast<unsigned char>(pick(2) ? 0x04 | (pick(4) << 3) : pick(4));
            // The mask follows the extended bit just drawn, so flags must be set before the id.
            r.id = uint32_t(rng_()) & ((r.flags & 1) ? kMaxExtendedId : kMaxStandardId);
            r.dlc = static_cast<unsigned char>(pick(16));
            r.timeOffsetUs = uint16_t(rng_());
            const bool remote = (r.flags & 0x02) != 0;
            // A remote record keeps its length code but carries no data. For the others the format
            // matters, because codes above 8 mean different lengths: 13 is 32 bytes in FD and 8 in
            // classic CAN.
            if (!remote)
                r.data = randomBytes(dlcToLength(r.dlc, (r.flags & 0x04) != 0));
        }
        return records;
    }

    std::mt19937 rng_;
};

// Runs each generated stream under two chunk seeds, for example 3 and 23757 for seed 3. Counting
// from 1 keeps the two apart, as 0 would give 0 twice. The message prints the whole stream in hex,
// so a failure can become a fixed case.
TEST(ProtocolStreamParser, RandomStreamsKeepEveryInvariant)
{
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        StreamGenerator gen(seed);
        const QByteArray stream = gen.stream(true);
        for (uint32_t chunkSeed : {seed, seed * 7919u}) {
            ASSERT_EQ(zorvik_fuzz::checkStreamParser(bytes(stream), size_t(stream.size()), chunkSeed), "")
                << "seed " << seed << " chunks " << chunkSeed << " stream " << stream.toHex().constData();
        }
    }
}

// Without garbage nothing may be dropped and nothing left over. Random payloads can contain a sync
// pair themselves, so this also shows that the parser steps over a whole packet and does not
// search inside it.
TEST(ProtocolStreamParser, CleanStreamsComeOutWhole)
{
    for (uint32_t seed = 1; seed <= 500; ++seed) {
        StreamGenerator gen(seed);
        QByteArray stream;
        QList<QByteArray> expected;
        for (int i = 0, n = int(gen.pick(20)) + 1; i < n; ++i) {
            expected.append(gen.validPacket());
            stream += expected.last();
        }
        int consumed = -1;
        QList<DiscardedSpan> spans;
        const auto packets = parseRawUsbStream(bytes(stream), int(stream.size()), consumed, &spans);
        EXPECT_TRUE(spans.isEmpty()) << "seed " << seed;
        EXPECT_EQ(consumed, stream.size()) << "seed " << seed;
        ASSERT_EQ(packets.size(), expected.size()) << "seed " << seed;
        for (int i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].packet, expected[i]) << "seed " << seed << " packet " << i;
            // Byte 2 is the code. The cast matters for 0xF0 and above, which a signed char would
            // turn into a negative number.
            EXPECT_EQ(packets[i].command, static_cast<unsigned char>(expected[i][2]));
        }
    }
}

// The receive thread keeps one packet list for all its reads: once it has held the largest read's
// packets, later reads reuse its storage instead of allocating a list each.
TEST(ProtocolStreamParser, ReusedPacketListKeepsItsStorage)
{
    QByteArray large;
    for (int i = 0; i < 64; ++i)
        large += openReply();
    QList<PacketSpan> packets;
    int consumed = 0;
    parseRawUsbStream(bytes(large), int(large.size()), consumed, packets, nullptr);
    ASSERT_EQ(packets.size(), 64);
    // Taken after the largest read as the reference. constData does not detach, and the list must
    // not be copied in this test: a second owner would force new storage on the next write.
    const PacketSpan* storage = packets.constData();
    const qsizetype capacity = packets.capacity();

    StreamGenerator gen(7);
    for (int round = 0; round < 300; ++round) {
        QByteArray read;
        // 0 to 63 packets, so each round fits into the room made for 64. A count of 0 parses an
        // empty read, which must empty the list without releasing its storage.
        const int count = int(gen.pick(64));
        for (int i = 0; i < count; ++i)
            read += gen.validPacket();
        parseRawUsbStream(bytes(read), int(read.size()), consumed, packets, nullptr);
        ASSERT_EQ(packets.size(), count) << round;
        EXPECT_EQ(consumed, read.size()) << round;
        ASSERT_EQ(packets.constData(), storage) << round;
        ASSERT_EQ(packets.capacity(), capacity) << round;
    }
}

// The invariant check behind the property test and the fuzz target must notice a wrong result.
TEST(ProtocolStreamParser, InvariantCheckCatchesTamperedResults)
{
    // 27 bytes: garbage at 0, a reply at 2, an unknown code at 12, a reply at 15 and an undecided
    // sync pair at 25. This gives two packets, three spans and consumed 25.
    const QByteArray input = hex("0011") + openReply() + hex("5AA577") + openReply() + hex("5AA5");
    int consumed = 0;
    QList<DiscardedSpan> spans;
    const auto packets = parseRawUsbStream(bytes(input), int(input.size()), consumed, &spans);
    // The untouched result has to pass first; otherwise a check that rejects everything would
    // satisfy the loop below.
    ASSERT_EQ(zorvik_fuzz::checkSingleParse(bytes(input), int(input.size()), packets, spans, consumed), "");
    ASSERT_EQ(spans.size(), 3);

    struct Tamper {
        const char* name;
        std::function<void(QList<ParsedPacket>&, QList<DiscardedSpan>&, int&)> apply;
    };
    // The split span covers the same bytes as before, so it is caught only if touching spans with
    // one reason must be merged. In the last entry the lost packet and consumed 15 agree with each
    // other, and only the complete packet at the start of the tail gives it away.
    const Tamper tampers[] = {
        {"packet lost", [](auto& p, auto&, int&) { p.removeLast(); }},
        {"packet byte changed", [](auto& p, auto&, int&) { p[0].packet[9] = 7; }},
        {"packet command changed", [](auto& p, auto&, int&) { p[1].command = 0x12; }},
        {"span shortened", [](auto&, auto& s, int&) { s[0].length = 1; }},
        {"span reason changed", [](auto&, auto& s, int&) { s[1].reason = R::InvalidAckLength; }},
        {"span split", [](auto&, auto& s, int&) { s[0].length = 1; s.insert(1, DiscardedSpan{1, 1, R::SyncMismatch}); }},
        {"consumed too far", [](auto&, auto&, int& c) { c += 1; }},
        {"consumed short", [](auto&, auto&, int& c) { c -= 10; }},
        {"tail left decidable", [](auto& p, auto&, int& c) { p.removeLast(); c -= 10; }},
    };
    // Each change works on fresh copies, so one tampering cannot hide or cause the failure of the
    // next.
    for (const auto& t : tampers) {
        auto p = packets;
        auto s = spans;
        int c = consumed;
        t.apply(p, s, c);
        EXPECT_NE(zorvik_fuzz::checkSingleParse(bytes(input), int(input.size()), p, s, c), "") << t.name;
    }
}

// The comparison of the span entry point with the copying one must notice a wrong span result.
TEST(ProtocolStreamParser, SpanComparisonCatchesTamperedResults)
{
    // The two replies hold identical bytes, at offsets 2 and 15. Swapping them therefore shows
    // only in the offsets, and comparing contents alone would miss it.
    const QByteArray input = hex("0011") + openReply() + hex("5AA577") + openReply() + hex("5AA5");
    int consumed = 0;
    QList<DiscardedSpan> spans;
    const auto packets = parseRawUsbStream(bytes(input), int(input.size()), consumed, &spans);
    int spanConsumed = 0;
    QList<DiscardedSpan> spanDiscards;
    QList<PacketSpan> spanPackets;
    parseRawUsbStream(bytes(input), int(input.size()), spanConsumed, spanPackets, &spanDiscards);
    ASSERT_EQ(zorvik_fuzz::compareSpanParse(bytes(input), packets, spans, consumed, spanPackets, spanDiscards,
                                            spanConsumed),
              "");
    ASSERT_EQ(spanPackets.size(), 2);

    struct Tamper {
        const char* name;
        std::function<void(QList<PacketSpan>&, QList<DiscardedSpan>&, int&)> apply;
    };
    const Tamper tampers[] = {
        {"packet lost", [](auto& p, auto&, int&) { p.removeLast(); }},
        {"packet moved", [](auto& p, auto&, int&) { p[1].offset -= 1; }},
        {"packet longer", [](auto& p, auto&, int&) { p[0].size += 1; }},
        {"packet command changed", [](auto& p, auto&, int&) { p[0].command = 0x12; }},
        {"packets swapped", [](auto& p, auto&, int&) { std::swap(p[0], p[1]); }},
        {"span lost", [](auto&, auto& s, int&) { s.removeFirst(); }},
        {"span reason changed", [](auto&, auto& s, int&) { s[1].reason = R::InvalidAckLength; }},
        {"consumed differs", [](auto&, auto&, int& c) { c -= 2; }},
    };
    for (const auto& t : tampers) {
        auto p = spanPackets;
        auto s = spanDiscards;
        int c = spanConsumed;
        t.apply(p, s, c);
        EXPECT_NE(zorvik_fuzz::compareSpanParse(bytes(input), packets, spans, consumed, p, s, c), "") << t.name;
    }
}

// The bounds on the results keep a parser from passing by being fast and finding nothing.
TEST(ProtocolStreamParser, LargeBufferParsesInOnePass)
{
    // A full 5 MiB receive buffer of mixed traffic: a quadratic parser would not finish at all.
    StreamGenerator gen(99);
    QByteArray stream;
    stream.reserve(5 << 20);
    // Pieces are added whole, so the stream ends slightly above 5 MiB. An empty piece only costs
    // another turn of the loop.
    while (stream.size() < (5 << 20))
        stream += gen.stream(true);
    QElapsedTimer timer;
    timer.start();
    int consumed = 0;
    QList<DiscardedSpan> spans;
    const auto packets = parseRawUsbStream(bytes(stream), int(stream.size()), consumed, &spans);
    EXPECT_LT(timer.elapsed(), 60000);
    EXPECT_GT(packets.size(), 1000);
    // The longest possible packet has 9 header bytes and 65535 payload bytes, 65544 in total. A
    // damaged length near the end can hold back no more than that.
    EXPECT_GE(consumed, stream.size() - 65544);
}

} // namespace
