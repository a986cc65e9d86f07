// Processing of IN 0x81 bytes without a bus: reassembly, discards, routing, time widening.
#include "alloc_counter.h"
#include "rx_fixture.h"

using namespace rxtest;

namespace {

class DataResponseTest : public RxTest {
protected:
    int feed(const Bytes& bytes)
    {
        return dev->processDataResponse(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                        static_cast<unsigned long>(bytes.size()), fragment, frames);
    }

    QByteArray fragment;
    QList<protocol::CanFrame> frames;
};

} // namespace

TEST_F(DataResponseTest, BadBytesAreReportedSpanBySpanWhileGoodPacketsGetThrough)
{
    const Bytes garbage = fromHex("0011");
    const Bytes unknown = fromHex("5aa577");
    const Bytes batch = canBatchOf(0x100, 0x10, 2);
    // A classic record with the bit-rate-switch flag makes its whole batch invalid.
    const Bytes badBatch = canBatch(0x200, {{0x20, 0, 0x00, 8}, {0x21, 0, 0x08, 8}});
    const Bytes ack = ackPacket(0x300, {{0x1234, 0, 7}});
    const Bytes badAckHeader = fromHex("5aa5310700");
    const Bytes reply = framed(0x14, fromHex("01"));

    const Bytes stream = garbage + batch + unknown + badBatch + ack + badAckHeader + reply;
    EXPECT_EQ(feed(stream), 2);

    const std::vector<DiscardRecord> records = discards();
    struct Want {
        const char* reason;
        Bytes bytes;
    };
    const std::vector<Want> want = {
        {"sync_mismatch", garbage},
        {"unknown_command", fromHex("5a")},
        {"sync_mismatch", fromHex("a577")},
        {"invalid_ack_length", fromHex("5a")},
        {"sync_mismatch", fromHex("a5310700")},
        {"invalid_can_record", badBatch}, // packets are looked at after the spans
    };
    ASSERT_EQ(records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].reason, QString::fromLatin1(want[i].reason));
        EXPECT_EQ(records[i].endpoint, QStringLiteral("81"));
        EXPECT_EQ(records[i].kind, QStringLiteral("parser_discard"));
        EXPECT_EQ(records[i].data, hexSpaced(want[i].bytes));
    }

    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[0].id, 0x10u);
    EXPECT_EQ(frames[1].id, 0x11u);
    ASSERT_EQ(received.acks.size(), 1u);
    EXPECT_EQ(received.acks[0].seq, 0x1234);
    EXPECT_EQ(received.acks[0].timestampUs, 0x307u);
    EXPECT_EQ(dev->receiveStatistics().ACK81, 1u);
    ASSERT_EQ(received.replies.size(), 1u);
    EXPECT_EQ(received.replies[0].second, fromHex("1401"));

    EXPECT_TRUE(fragment.isEmpty());
    EXPECT_EQ(dev->receiveStatistics().fragmentBytes, 0);
    EXPECT_EQ(dev->receiveStatistics().RX81Bytes, quint64(stream.size()));
    const std::vector<QByteArray> reads = traceReads(0x81);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], stream);
}

TEST_F(DataResponseTest, IncompletePacketWaitsInTheFragmentBuffer)
{
    const Bytes batch = canBatchOf(0x10, 1, 3); // 57 bytes
    // The device and its trace outlive a test: what earlier tests fed is not this one's.
    const quint64 bytesBefore = dev->receiveStatistics().RX81Bytes;
    const size_t readsBefore = traceReads(0x81).size();
    EXPECT_EQ(feed(batch.left(10)), 0);
    EXPECT_EQ(fragment, batch.left(10));
    EXPECT_EQ(dev->receiveStatistics().fragmentBytes, 10);
    EXPECT_EQ(feed(batch.mid(10, 40)), 0);
    EXPECT_EQ(dev->receiveStatistics().fragmentBytes, 50);
    EXPECT_EQ(feed(batch.mid(50) + fromHex("5a")), 3);
    EXPECT_EQ(fragment, fromHex("5a"));
    EXPECT_EQ(dev->receiveStatistics().fragmentBytes, 1);
    EXPECT_EQ(frames.size(), 3);

    // Nothing to do for no bytes.
    EXPECT_EQ(dev->processDataResponse(nullptr, 4, fragment, frames), 0);
    EXPECT_EQ(feed(Bytes()), 0);
    EXPECT_EQ(dev->receiveStatistics().RX81Bytes - bytesBefore, quint64(batch.size() + 1));
    EXPECT_EQ(traceReads(0x81).size() - readsBefore, 3u);
    EXPECT_TRUE(discards().empty());
}

TEST_F(DataResponseTest, BatchTimesAreWidenedToSixtyFourBitsAcrossWraps)
{
    // No read-device command has been written: the first batch keeps its own time.
    struct Step {
        quint32 base;
        quint16 offset;
        quint64 expected;
    };
    const std::vector<Step> steps = {
        {0xFFFFFF00u, 0x10, 0x0FFFFFF10ull},   // first batch: upper half 0
        {0x00000010u, 0x00, 0x100000010ull},   // wrapped: next period
        {0xFFFFFFF0u, 0x20, 0x0FFFFFFF0ull + 0x20}, // just before that wrap: back one period
        {0x00000020u, 0xFFFF, 0x100000020ull + 0xFFFF},
        {0x80000020u, 0x00, 0x180000020ull},   // exactly half a period ahead: no change
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        frames.clear();
        ASSERT_EQ(feed(canBatch(steps[i].base, {{0x5, steps[i].offset, 0, 8}})), 1);
        EXPECT_EQ(frames[0].timestampUs, steps[i].expected);
        EXPECT_EQ(frames[0].channel, 0);
    }
}

// A read costs the same allocations whatever number of frames it carries: the copy the trace
// ring keeps of it and one block for the payloads of its batch. The packet list, the fragment
// buffer and the caller's frame list are reused from read to read.
TEST_F(DataResponseTest, AllocationsPerReadDoNotGrowWithItsFrames)
{
    if (!alloccount::available())
        GTEST_SKIP() << "counting allocations needs the sanitizers' allocation hooks (ASan and TSan builds)";
    fragment.reserve(16384);
    frames.reserve(4096);
    constexpr int kReads = 200;
    struct Result {
        int framesPerRead;
        long allocations;
        long decoded;
    };
    std::vector<Result> results;
    for (int count : {1, 10, 30}) {
        const Bytes batch = canBatchOf(0x100, 1, count); // 30 records: 489 bytes, one full-speed read
        for (int i = 0; i < 5; ++i)
            feed(batch); // the packet list grows to its size here, once
        frames.clear();
        long decoded = 0;
        long allocations = 0;
        {
            alloccount::Scope scope;
            for (int i = 0; i < kReads; ++i) {
                decoded += feed(batch);
                if (frames.size() > 3000)
                    frames.clear(); // keeps the capacity, as the receive loop's flush does
            }
            allocations = scope.count();
        }
        results.push_back({count, allocations, decoded});
    }
    for (const Result& r : results) {
        SCOPED_TRACE(r.framesPerRead);
        EXPECT_EQ(r.decoded, long(r.framesPerRead) * kReads);
        EXPECT_LE(r.allocations, 2L * kReads);
        EXPECT_EQ(r.allocations, results.front().allocations);
    }
    EXPECT_TRUE(discards().empty());
}
