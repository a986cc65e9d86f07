// Transmit batches on OUT 0x01 and their acknowledgements, the simulated bus (echo, traffic,
// timing, clock), diagnostic reports and the IN-side faults.
#include "sim_harness.h"

#include <map>

using namespace simtest;
using namespace drivers;

namespace {

// One entry of an acknowledgement packet (code 0x31): two bytes of sequence number, one of status
// and two of time offset, the wider ones little-endian. The base is the packet's own 32-bit time,
// copied into each entry so that base + offset can still be formed once the packet is gone.
struct Ack {
    uint16_t seq;
    uint8_t status;
    uint16_t offset;
    uint32_t base;
};

// Adds the opening sequence and the reading of acknowledgements to the harness fixture. Tests that
// must act between installing and opening the bus, or that await replies on 0x82, call install()
// and the host directly instead of open().
class SimTransmit : public SimTest {
protected:
    // The configuration goes in first because host.open() needs an installed adapter to find, and
    // the CAN channel comes last because frames sent before it are refused. GoogleTest's fatal
    // checks return only from the function they stand in, so a calling test runs on after a
    // failure here.
    void open(virtual_adapter::Config c = fastConfig())
    {
        install(c);
        ASSERT_TRUE(host.open());
        ASSERT_TRUE(host.openCan());
    }
    // Reads until the 0x31 packets hold `wanted` entries and flattens them in arrival order. On a
    // timeout it returns what has come, so callers check the size before indexing; a packet can
    // also push the result above `wanted`.
    std::vector<Ack> acks(size_t wanted, uint8_t pipe = 0x81, uint32_t timeoutMs = 2000)
    {
        std::vector<Ack> out;
        // readUntil() hands over the whole list collected so far at each call, so the count starts
        // from zero every time. It counts entries and not packets: one packet of 24 bytes holds
        // (24 - 9) / 5 = 3.
        auto count = [&](const std::vector<Packet>& ps) {
            size_t n = 0;
            for (auto& p : ps)
                if (p.code == 0x31)
                    n += (p.bytes.size() - 9) / 5;
            return n >= wanted;
        };
        for (auto& p : host.readUntil(pipe, count, timeoutMs)) {
            if (p.code != 0x31)
                continue;
            // The length field in bytes 3 and 4 covers only what follows the 9-byte header, so
            // here it is a whole number of 5-byte entries, such as 15 for three frames.
            EXPECT_EQ(le16(p.bytes, 3) % 5, 0u);
            for (size_t at = 9; at + 5 <= p.bytes.size(); at += 5)
                out.push_back(Ack{le16(p.bytes, at), p.bytes[at + 2], le16(p.bytes, at + 3), le32(p.bytes, 5)});
        }
        return out;
    }
};

TEST_F(SimTransmit, EveryFrameOfABatchIsAcknowledgedUnderItsSequenceNumber)
{
    open();
    // Only the first number travels in the batch and later frames count up from it in 16 bits, so
    // starting at 0xFFFF makes the second frame 0x0000 and the third 0x0001.
    ASSERT_TRUE(host.writeBlocking(0x01, batch(0xFFFF, {classic(0x123, 8), classic(0x7FF, 0), classic(0x10, 3)})));
    auto got = acks(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].seq, 0xFFFF);
    EXPECT_EQ(got[1].seq, 0x0000);
    EXPECT_EQ(got[2].seq, 0x0001);
    for (auto& a : got)
        EXPECT_EQ(a.status, 0);
    EXPECT_EQ(adapter->counters().framesAcknowledged, 3u);
    // The three frames went out as a single write; its third byte, after the two marker bytes, is
    // the batch code.
    ASSERT_EQ(adapter->writes(0x01).size(), 1u);
    EXPECT_EQ(adapter->writes(0x01)[0][2], 0x32);
}

// With legacyIn set, the reply to the open command comes on 0x82 as well, which is why exchange()
// is told the pipe here instead of going through open().
TEST_F(SimTransmit, AcknowledgementsUseIn82WhenConfigured)
{
    virtual_adapter::Config c = fastConfig();
    c.legacyIn = true;
    install(c);
    ASSERT_TRUE(host.open());
    Packet reply;
    ASSERT_TRUE(host.exchange(cmdOpenCan500k(), 0x14, reply, 0x82));
    ASSERT_TRUE(host.writeBlocking(0x01, batch(10, {classic(1, 1), classic(2, 2)})));
    auto got = acks(2, 0x82);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].seq, 11);
    // Nothing may be queued on 0x81: the acknowledgements move to the other pipe and are not sent
    // on both.
    EXPECT_EQ(adapter->pendingInBytes(0x81), 0u);
}

// A malformed batch is still a successful USB write. The refusal shows only in batchesRejected and
// in the absence of acknowledgements, so each case checks the counter, and the valid batch at the
// end proves that the adapter still works after ten refusals.
TEST_F(SimTransmit, BatchesAreCheckedLikeTheAdapterDoes)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Flag bits as these tests use them: 0x01 extended id, 0x02 remote, 0x04 FD, 0x08 bit-rate
    // switch. So 0x06 is FD plus remote, which CAN FD does not have, and 0x08 without 0x04 asks
    // for a rate switch on a classic frame.
    TxFrame fdRemote{0x10, 0x06, 0, {}};
    TxFrame brsClassic{0x10, 0x08, 1, {1}};
    TxFrame wrongLength{0x10, 0x00, 4, {1, 2, 3}};
    TxFrame bigStandard{0x800, 0x00, 1, {1}};
    TxFrame highFlags{0x10, 0x20, 1, {1}};
    Bytes badCount = batch(1, {classic(1, 1)});
    // Byte 3 is the frame count. It now claims two frames while the bytes hold one record.
    badCount[3] = 2;
    Bytes badLength = batch(1, {classic(1, 1)});
    // Byte 6 is the low byte of the payload length, which now reaches one byte past the end of the
    // write.
    badLength[6] = uint8_t(badLength[6] + 1);
    Bytes zero = batch(1, {});
    std::vector<TxFrame> eleven(11, classic(1, 0));
    const Case cases[] = {
        {"FD remote frame", batch(1, {fdRemote})},
        {"classic frame with bit-rate switch", batch(1, {brsClassic})},
        {"data length not the DLC's", batch(1, {wrongLength})},
        {"standard id above 0x7FF", batch(1, {bigStandard})},
        {"flag bits 5..7", batch(1, {highFlags})},
        {"count larger than the records", badCount},
        {"payload length beyond the write", badLength},
        {"no frames", zero},
        {"eleven frames", batch(1, eleven)},
        {"not a batch", Bytes{0x5A, 0xA5, 0x33, 1, 0, 0, 0, 0}},
    };
    open();
    uint64_t rejected = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(host.writeBlocking(0x01, k.bytes));
        // The counter must rise by exactly one per case, so a batch that is accepted, or counted
        // twice, fails under its own name.
        EXPECT_EQ(adapter->counters().batchesRejected, ++rejected);
    }
    // One read after all ten cases is enough: a single acknowledgement for any of them would still
    // be queued. The short 100 ms limit matters because this call is expected to run into it.
    EXPECT_TRUE(acks(1, 0x81, 100).empty());
    // Valid edge shapes are taken: FD 64 bytes with BRS, remote with requested length, DLC 12 on
    // a classic frame carrying 8 bytes.
    TxFrame fd64{0x1ABCDEF0, 0x0D, 15, Bytes(64, 0xAB)};
    TxFrame remote{0x55, 0x02, 4, {}};
    TxFrame dlc12{0x56, 0x00, 12, Bytes(8, 1)};
    ASSERT_TRUE(host.writeBlocking(0x01, batch(7, {fd64, remote, dlc12})));
    EXPECT_EQ(acks(3).size(), 3u);
    EXPECT_EQ(adapter->counters().batchesRejected, rejected);
}

// Opens the device but skips the CAN open command. The frame is still answered under its number,
// with a status other than 0, so a host waiting for an acknowledgement does not hang.
TEST_F(SimTransmit, FramesBeforeTheBusIsOpenAreRefused)
{
    install(fastConfig());
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(host.writeBlocking(0x01, batch(1, {classic(1, 1)})));
    auto got = acks(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].status, 0);
}

TEST_F(SimTransmit, EchoSendsEveryFrameBack)
{
    virtual_adapter::Config c = fastConfig();
    c.echo = true;
    open(c);
    TxFrame remote{0x321, 0x03, 6, {}}; // extended remote, length 6
    TxFrame fd{0x44, 0x0C, 10, Bytes(16, 0x77)};
    ASSERT_TRUE(host.writeBlocking(0x01, batch(1, {classic(0x123, 8), remote, fd})));
    Packet p;
    // expect() reads past the acknowledgements to the first 0x28 packet, and all three echoes must
    // be in that one packet.
    ASSERT_TRUE(host.expect(0x81, 0x28, p));
    auto records = canRecords(p);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, 0x123u);
    EXPECT_EQ(records[0].data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(records[1].flags, 0x03);
    // A remote frame's DLC is the length it requests, so the echo keeps 6 while carrying no data
    // bytes.
    EXPECT_EQ(records[1].dlc, 6);
    EXPECT_TRUE(records[1].data.empty());
    EXPECT_EQ(records[2].flags, 0x0C);
    // In CAN FD, DLC 10 stands for 16 bytes, so DLC and data length differ here and have to
    // survive the echo separately.
    EXPECT_EQ(records[2].dlc, 10);
    EXPECT_EQ(records[2].data, Bytes(16, 0x77));
}

TEST_F(SimTransmit, DropAndNackFaultsFireOnTheConfiguredFrames)
{
    virtual_adapter::Config c = fastConfig();
    c.dropAckEvery = 3;
    c.nackEvery = 4;
    open(c);
    std::vector<TxFrame> ten(10, classic(0x10, 1));
    ASSERT_TRUE(host.writeBlocking(0x01, batch(100, ten)));
    // Ten frames less the three dropped ones leave seven entries; refused frames do get an entry,
    // with their status.
    auto first = acks(7);
    std::map<uint16_t, uint8_t> status;
    for (auto& a : first)
        status[a.seq] = a.status;
    // Frames 3, 6, 9 (sequence 102, 105, 108) are never acknowledged; frames 4 and 8 (103 and 107)
    // get status 5 first.
    EXPECT_EQ(status.size(), 7u);
    for (uint16_t s : {102, 105, 108})
        EXPECT_EQ(status.count(s), 0u) << s;
    EXPECT_EQ(status[103], 5);
    EXPECT_EQ(status[107], 5);
    EXPECT_EQ(status[100], 0);
    // Resends: the nacked ones are accepted now, the dropped ones stay unacknowledged.
    ASSERT_TRUE(host.writeBlocking(0x01, batch(102, {classic(0x10, 1), classic(0x10, 1)})));
    // Each resend pairs a refused frame with a dropped one: this batch covers 107 and 108, the one
    // before it 102 and 103. Both therefore yield one acknowledgement, two in all.
    ASSERT_TRUE(host.writeBlocking(0x01, batch(107, {classic(0x10, 1), classic(0x10, 1)})));
    auto second = acks(2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].seq, 103);
    EXPECT_EQ(second[0].status, 0);
    EXPECT_EQ(second[1].seq, 107);
    EXPECT_EQ(second[1].status, 0);
    virtual_adapter::Counters n = adapter->counters();
    // Three drops from the first batch plus the resends of 102 and 108. The resends of 103 and 107
    // add no refusal, so nacks stays at 2.
    EXPECT_EQ(n.acksDropped, 5u);
    EXPECT_EQ(n.nacks, 2u);
}

TEST_F(SimTransmit, ARetransmissionIsRecognisedHoweverManyNewerNumbersPassed)
{
    // Frame 7 (sequence 6) is refused once and frame 10 (sequence 9) is never acknowledged; more
    // than half the sequence space of newer frames passes before both are sent again, as it does
    // during a one-second retry wait in a fast build.
    virtual_adapter::Config c = fastConfig();
    c.dropAckEvery = 10;
    c.nackEvery = 7;
    open(c);
    std::vector<TxFrame> ten(10, classic(0x10, 1));
    ASSERT_TRUE(host.writeBlocking(0x01, batch(0, ten)));
    // Runs from base 10 to 33000, which is 3300 batches or 33000 frames. That exceeds 32768, the
    // point at which a signed 16-bit comparison of sequence numbers would take the old frames for
    // newer ones.
    for (uint32_t base = 10; base < 10 + 33000; base += 10)
        ASSERT_TRUE(host.writeBlocking(0x01, batch(uint16_t(base), ten)));
    // The frames in between trigger drops and refusals of their own, so the checks compare against
    // this snapshot and not against absolute totals.
    const virtual_adapter::Counters before = adapter->counters();
    ASSERT_TRUE(host.writeBlocking(0x01, batch(6, {classic(0x10, 1)})));
    ASSERT_TRUE(host.writeBlocking(0x01, batch(9, {classic(0x10, 1)})));
    const virtual_adapter::Counters after = adapter->counters();
    EXPECT_EQ(after.nacks, before.nacks);                             // the refused one: accepted now
    EXPECT_EQ(after.framesAcknowledged, before.framesAcknowledged + 1); // only the refused one
    EXPECT_EQ(after.acksDropped, before.acksDropped + 1);             // the dropped one: still dropped
}

TEST_F(SimTransmit, ANumberStartsANewFrameOnceAcknowledgedOrAfterTheInterfaceWasFreed)
{
    // Every second new frame is never acknowledged; all writes use sequence number 5.
    virtual_adapter::Config c = fastConfig();
    c.dropAckEvery = 2;
    open(c);
    struct Step {
        const char* what;
        uint64_t acknowledged;
        uint64_t dropped;
    };
    // Each step depends on the ones before it, since the expected values are running totals. The
    // counters are read as soon as the write returns, without reading any IN packet.
    auto send = [&](const Step& k) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(host.writeBlocking(0x01, batch(5, {classic(0x10, 1)})));
        EXPECT_EQ(adapter->counters().framesAcknowledged, k.acknowledged);
        EXPECT_EQ(adapter->counters().acksDropped, k.dropped);
    };
    send({"first frame: acknowledged", 1, 0});
    send({"the number again after its acknowledgement: a new frame, dropped", 1, 1});
    // Were this taken for a new frame, it would be the third and thus acknowledged, giving 2 and
    // 1. Staying at 1 acknowledged shows that the adapter tied it to the dropped frame.
    send({"its retransmission: dropped again", 1, 2});
    // Closing frees the interface while number 5 is still unacknowledged. If the adapter kept that
    // memory, the next write would count as another retransmission and be dropped, giving 1 and 3.
    host.close();
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(host.openCan());
    send({"after the interface was freed: a new frame, acknowledged", 2, 2});
}

TEST_F(SimTransmit, EveryNthDataWriteTimesOut)
{
    virtual_adapter::Config c = fastConfig();
    c.writeTimeoutEvery = 2;
    open(c);
    uint32_t ms = 30;
    // Shortens the pipe's transfer timeout to 30 ms so that the two injected timeouts do not slow
    // the test. The value is a 4-byte count of milliseconds.
    ASSERT_TRUE(host.d.table.setPipePolicy(host.iface, 0x01, policy::PipeTransferTimeout, 4, &ms));
    std::vector<uint32_t> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(host.writeBlocking(0x01, batch(uint16_t(i), {classic(1, 1)})) ? 0 : lastError());
    EXPECT_EQ(results, (std::vector<uint32_t>{0, err::SemTimeout, 0, err::SemTimeout}));
    EXPECT_EQ(adapter->counters().writeTimeoutsInjected, 2u);
    // A write that timed out is not recorded as received, so only the first and third batches are
    // here, and only those two are acknowledged.
    EXPECT_EQ(adapter->writes(0x01).size(), 2u);
    EXPECT_EQ(acks(2).size(), 2u);
}

TEST_F(SimTransmit, ShortWritesTransferLessAndTheTruncatedBatchIsRefused)
{
    virtual_adapter::Config c = fastConfig();
    c.shortWriteEvery = 2;
    open(c);
    const Bytes b = batch(1, {classic(1, 8)});
    uint32_t n = 0;
    ASSERT_TRUE(host.writeBlocking(0x01, b, &n));
    EXPECT_EQ(n, b.size());
    // The short write still reports success; only the transferred count tells the host that the
    // adapter got half of the batch.
    ASSERT_TRUE(host.writeBlocking(0x01, b, &n));
    EXPECT_EQ(n, b.size() / 2);
    // Cuts 3 bytes off the next write regardless of the every-second setting, which would have let
    // this third write through whole.
    adapter->shortWriteNext(3);
    ASSERT_TRUE(host.writeBlocking(0x01, b, &n));
    EXPECT_EQ(n, b.size() - 3);
    EXPECT_EQ(adapter->counters().shortWritesInjected, 2u);
    EXPECT_EQ(adapter->counters().batchesRejected, 2u);
    // The adapter records what arrived and not what the host offered, so the last entry is 3 bytes
    // shorter than the batch.
    EXPECT_EQ(adapter->writes(0x01).back().size(), b.size() - 3);
}

TEST_F(SimTransmit, GarbagePrecedesEveryNthInPacket)
{
    virtual_adapter::Config c = fastConfig();
    c.garbageEvery = 2;
    // The CAN channel stays closed, so the four replies below are the only IN packets the test
    // asks for and every second one is preceded by garbage.
    install(c);
    ASSERT_TRUE(host.open());
    Packet reply;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(host.exchange(cmdReadDevice(), 0x12, reply));
    EXPECT_EQ(adapter->counters().garbageInserted, 2u);
    // Two insertions of four bytes each. The harness counts them while cutting packets, so this
    // also shows that cutting finds the next packet behind the garbage.
    EXPECT_EQ(host.skipped, 8u);
}

TEST_F(SimTransmit, AcknowledgementWaitsForTheConfiguredDelay)
{
    virtual_adapter::Config c = fastConfig();
    c.ackDelayUs = 60000;
    open(c);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.writeBlocking(0x01, batch(1, {classic(1, 1)})));
    ASSERT_EQ(acks(1).size(), 1u);
    // The clock starts before the write, so the measured time includes the whole delay. The bound
    // lies 5 ms under the configured 60 ms, and there is no upper one because a busy machine can
    // be late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
}

TEST_F(SimTransmit, RealtimeBusSpacesFramesByTheirBitTime)
{
    virtual_adapter::Config c = fastConfig();
    c.realtime = true;
    c.echo = true;
    open(c);
    std::vector<TxFrame> ten(10, classic(0x10, 8));
    ASSERT_TRUE(host.writeBlocking(0x01, batch(1, ten)));
    std::vector<uint16_t> ackOffsets;
    std::vector<RxRecord> echoes;
    // Both lists are rebuilt on each call, because readUntil() passes every packet so far and
    // appending would count the earlier ones again. After the loop they hold the result of the
    // last call.
    auto done = [&](const std::vector<Packet>& ps) {
        ackOffsets.clear();
        echoes.clear();
        for (auto& p : ps) {
            if (p.code == 0x31)
                for (size_t at = 9; at + 5 <= p.bytes.size(); at += 5)
                    ackOffsets.push_back(le16(p.bytes, at + 3));
            if (p.code == 0x28)
                for (auto& r : canRecords(p))
                    echoes.push_back(r);
        }
        return ackOffsets.size() >= 10 && echoes.size() >= 10;
    };
    host.readUntil(0x81, done, 3000);
    ASSERT_EQ(ackOffsets.size(), 10u);
    ASSERT_EQ(echoes.size(), 10u);
    // A classic 8-byte frame at 500 kbit/s takes well over 200 us on the wire; the echo of each
    // frame follows it on the bus, so transmitted frames are two frame times apart.
    for (size_t i = 1; i < ackOffsets.size(); ++i)
        EXPECT_GE(ackOffsets[i] - ackOffsets[i - 1], 400) << i;
}

// The same ten frames must be reported as one packet with ten entries or as ten packets with one
// entry each, with the same sequence numbers, statuses and spacing on the bus.
TEST_F(SimTransmit, AckModeSetsOnePacketPerBatchOrPerFrame)
{
    struct Case {
        virtual_adapter::AckMode mode;
        size_t packets;
        size_t entriesEach;
    };
    const Case cases[] = {{virtual_adapter::AckMode::Batch, 1, 10}, {virtual_adapter::AckMode::Frame, 10, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode == virtual_adapter::AckMode::Frame ? "frame" : "batch");
        virtual_adapter::Config c = fastConfig();
        c.realtime = true;
        c.ackMode = k.mode;
        c.nackEvery = 4;
        open(c);
        std::vector<TxFrame> ten(10, classic(0x10, 8));
        ASSERT_TRUE(host.writeBlocking(0x01, batch(200, ten)));
        std::vector<Packet> packets;
        size_t entries = 0;
        // Waits for ten entries in either shape and checks the number of packets only afterwards,
        // so a wrong grouping fails at once instead of running into the timeout.
        host.readUntil(0x81, [&](const std::vector<Packet>& ps) {
            packets.clear();
            entries = 0;
            for (auto& p : ps)
                if (p.code == 0x31) {
                    packets.push_back(p);
                    entries += (p.bytes.size() - 9) / 5;
                }
            return entries >= 10;
        }, 3000);
        ASSERT_EQ(packets.size(), k.packets);
        // Every frame's time on the bus (packet base + entry offset), its sequence and status.
        std::vector<uint32_t> doneAt;
        std::vector<uint16_t> seqs;
        for (auto& p : packets) {
            ASSERT_EQ((p.bytes.size() - 9) / 5, k.entriesEach);
            for (size_t at = 9; at + 5 <= p.bytes.size(); at += 5) {
                seqs.push_back(le16(p.bytes, at));
                const uint8_t status = p.bytes[at + 2];
                // The number was pushed just before, so seqs.size() is the frame's position
                // counted from 1: the fourth and eighth frames, 203 and 207, are refused with
                // status 5.
                EXPECT_EQ(status, seqs.size() % 4 == 0 ? 5 : 0) << seqs.back();
                // Only accepted frames give a time, which leaves eight. Adding the packet base
                // makes times comparable across packets; in frame mode each entry has a base of
                // its own.
                if (status == 0)
                    doneAt.push_back(le32(p.bytes, 5) + le16(p.bytes, at + 3));
            }
        }
        for (size_t i = 0; i < seqs.size(); ++i)
            EXPECT_EQ(seqs[i], 200 + i);
        // A classic 8-byte frame at 500 kbit/s takes more than 200 us on the wire, in both modes.
        ASSERT_EQ(doneAt.size(), 8u);
        for (size_t i = 1; i < doneAt.size(); ++i)
            EXPECT_GE(doneAt[i] - doneAt[i - 1], 200u) << i;
        // Closes the host and removes the adapter so that the second mode starts afresh.
        // GoogleTest calls it once more after the body, so it has to cope with a host that is
        // already closed.
        TearDown();
    }
}

TEST_F(SimTransmit, TrafficGeneratorCountsIdsAndData)
{
    virtual_adapter::Config c = fastConfig();
    c.traffic = 5000;
    open(c);
    std::vector<RxRecord> records;
    // Counts records and not packets, since one 0x28 packet can carry many received frames.
    auto enough = [&](const std::vector<Packet>& ps) {
        size_t n = 0;
        for (auto& p : ps)
            if (p.code == 0x28)
                n += canRecords(p).size();
        return n >= 50;
    };
    for (auto& p : host.readUntil(0x81, enough, 3000))
        if (p.code == 0x28)
            for (auto& r : canRecords(p))
                records.push_back(r);
    ASSERT_GE(records.size(), 50u);
    for (size_t i = 0; i < records.size(); ++i) {
        // Id and counter advance together from the first frame on: record 49 has id 0x131 and 49
        // in its first four data bytes. A lost or repeated frame shifts every later one.
        EXPECT_EQ(records[i].id, 0x100u + i);
        ASSERT_EQ(records[i].data.size(), 8u);
        EXPECT_EQ(le32(records[i].data, 0), i);
    }
}

TEST_F(SimTransmit, RealtimeTrafficIsPacedAndLimitedByTheBus)
{
    struct Case {
        uint32_t traffic;
        double maxPerSecond; // what the generator or, when saturated, the bus allows
    };
    // A classic 8-byte standard frame at 500 kbit/s needs about 120 bits, so the bus carries at
    // most about 4200 of them per second.
    for (const Case& k : {Case{1000, 1000}, Case{1000000, 4300}}) {
        SCOPED_TRACE(k.traffic);
        virtual_adapter::Config c = fastConfig();
        c.realtime = true;
        c.traffic = k.traffic;
        install(c);
        ASSERT_TRUE(host.open());
        // Taken before the bus opens, so the measured span covers all the time in which frames
        // could be generated. Starting later would make the permitted number too small.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(host.openCan());
        size_t frames = 0;
        // The predicate never holds, so this reads for the full 200 ms and returns whatever came.
        for (auto& p : host.readUntil(0x81, [](const std::vector<Packet>&) { return false; }, 200))
            if (p.code == 0x28)
                frames += canRecords(p).size();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GT(frames, 0u);
        // Uses the measured time because a slow machine runs longer than 200 ms. For 0.2 s the
        // limits are 210 frames for the generator and 870 for the saturated bus; the extra 10
        // absorbs timing jitter at the edges.
        EXPECT_LE(double(frames), k.maxPerSecond * seconds + 10) << frames << " frames in " << seconds << " s";
        host.close();
        // The host outlives the adapter here. Packets or partial bytes left from this round would
        // be counted as frames of the next one.
        host.unread81.clear();
        host.pending81.clear();
        virtual_adapter::uninstall();
    }
}

TEST_F(SimTransmit, DiagnosticReportsAtTheInterval)
{
    virtual_adapter::Config c = fastConfig();
    c.diagIntervalMs = 20;
    // Timed from before the bus opens: the first report is due an interval after it, and a slow
    // start can leave reports queued before this thread reads.
    const auto start = std::chrono::steady_clock::now();
    open(c);
    auto three = [](const std::vector<Packet>& ps) {
        return std::count_if(ps.begin(), ps.end(), [](const Packet& p) { return p.code == 0x21; }) >= 3;
    };
    auto packets = host.readUntil(0x81, three, 2000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    std::vector<uint32_t> times;
    for (auto& p : packets)
        if (p.code == 0x21) {
            // 9 header bytes plus the 4 that the length field announces.
            ASSERT_EQ(p.bytes.size(), 13u);
            EXPECT_EQ(le16(p.bytes, 3), 4u);
            EXPECT_LE(p.bytes[9], 3);
            times.push_back(le32(p.bytes, 5));
        }
    ASSERT_GE(times.size(), 3u);
    // The reports keep their cadence: one that went out late (a busy machine) is followed by the
    // next on schedule, so only the span over several reports shows the interval.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i] - times[i - 1], 0u);
    // With three reports the nominal span is 40000 us and 15000 are required: one interval is left
    // out and the others count as 15 ms, to allow for a first report that went out late.
    EXPECT_GE(times.back() - times.front(), uint32_t(times.size() - 2) * 15000u);
    adapter->sendDiagnostic(2, 5, 100, 7);
    Packet p;
    ASSERT_TRUE(host.expect(0x81, 0x21, p));
}

TEST_F(SimTransmit, DeviceClockIs32BitsAndWraps)
{
    virtual_adapter::Config c = fastConfig();
    c.clockStartUs = 0xFFFFFFFFu - 20000; // wraps 20 ms after creation
    open(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(host.writeBlocking(0x01, batch(1, {classic(1, 1)})));
    auto got = acks(1);
    ASSERT_EQ(got.size(), 1u);
    // Without the wrap the clock would still read above 0xFFFF0000. The limit of 0x10000000 us is
    // about 268 seconds, far more than a slow run needs.
    EXPECT_LT(got[0].base, 0x10000000u);
    EXPECT_LT(adapter->clockUs(), 0x10000000u);
}

TEST_F(SimTransmit, InjectedBytesAndStatusReports)
{
    open();
    adapter->sendResistorStatus(true);
    // A complete packet written out by hand: marker, code 0x20, length 1, four time bytes and the
    // value 2. Injected bytes join the same IN stream, so it must arrive behind the adapter's own
    // report with value 1.
    adapter->injectIn(0x81, {0x5A, 0xA5, 0x20, 0x01, 0x00, 0, 0, 0, 0, 0x02});
    std::vector<uint8_t> values;
    for (auto& p : host.readUntil(0x81, [](const std::vector<Packet>& ps) { return ps.size() >= 2; }))
        if (p.code == 0x20)
            values.push_back(p.bytes[9]);
    EXPECT_EQ(values, (std::vector<uint8_t>{1, 2}));
}

TEST_F(SimTransmit, NoAllocationHeavyPathKeepsUpWithALargeTrafficRate)
{
    // Not a speed assertion: checks that an unpaced generator delivers in large batches and that
    // the host reading one packet at a time sees a gap-free counter.
    virtual_adapter::Config c = fastConfig();
    c.traffic = 200000;
    open(c);
    uint64_t expected = 0;
    bool ordered = true;
    auto enough = [&](const std::vector<Packet>& ps) {
        for (auto& p : ps)
            if (p.code == 0x28)
                return true;
        return false;
    };
    // `expected` carries on across the rounds, so a frame lost between two reads breaks the order
    // just as one lost inside a packet does.
    for (int round = 0; round < 20; ++round) {
        for (auto& p : host.readUntil(0x81, enough, 2000)) {
            if (p.code != 0x28)
                continue;
            for (auto& r : canRecords(p)) {
                // Once false, `ordered` stays false. A single check at the end replaces one
                // failure message for every later record.
                ordered &= le32(r.data, 0) == uint32_t(expected);
                ++expected;
            }
        }
    }
    EXPECT_TRUE(ordered);
    // One record per round would give exactly 20, so more than that means frames were delivered in
    // groups.
    EXPECT_GT(expected, 20u);
}

} // namespace
