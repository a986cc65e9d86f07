// Routing of complete packets into signals, and every rejection with its reason.
#include "rx_fixture.h"

#include "usbdevice/diagnostics/log_budget.h"

#include <QElapsedTimer>

#include <thread>

using namespace rxtest;

namespace {

// These tests hand whole packets straight to dispatchResponse, so none of them calls openDevice.
// The fixture connects the receivers directly, which means a handler has finished by the time
// dispatchResponse returns and its result can be checked on the next line.
class DispatchTest : public RxTest {};

// One bad packet and the discard reason it must produce. The name only labels a failing case,
// while endpoint is the pipe number passed to dispatchResponse and is expected back in the log.
struct Rejection {
    const char* name;
    Bytes packet;
    quint8 endpoint;
    const char* reason;
};

// Takes the array by value, so the write detaches a copy and the caller's packet keeps its bytes.
// The index must lie inside the packet.
Bytes withByte(Bytes b, int at, char value)
{
    b[at] = value;
    return b;
}

} // namespace

TEST_F(DispatchTest, RejectedPacketsAreDiscardedWithTheirReasonAndSignalNothing)
{
    // Ten bytes: the nine-byte header that framed() writes, then one payload byte. Only the second
    // sync byte is changed for the wrong-sync case, so nothing else can be the cause of that
    // rejection.
    const Bytes validOpenCan = framed(0x14, fromHex("01"));
    // Two kinds of length error are built here. Cutting with left() happens after framed() has
    // written the length, so the field claims more than is there: the short acknowledgement says 5
    // payload bytes but its 13 bytes hold 4. A fourth argument to framed() does the opposite,
    // leaving the bytes whole and writing a different length into the field.
    const std::vector<Rejection> cases = {
        {"two bytes", fromHex("5aa5"), 0x81, "short_response"},
        {"wrong sync", withByte(validOpenCan, 1, char(0xA6)), 0x81, "invalid_response_sync"},
        {"ack with length 7", framed(0x31, fromHex("01000000000000")), 0x82, "invalid_ack_packet"},
        {"ack cut short", framed(0x31, fromHex("0100000000")).left(13), 0x81, "invalid_ack_packet"},
        {"filter reply with length 18", framed(0x16, Bytes(18, '\0')), 0x81, "invalid_control_length"},
        {"filter reply one byte short", framed(0x16, Bytes(17, '\0')).left(25), 0x81, "invalid_control_length"},
        {"fd scan reply with length 27", framed(0x18, Bytes(27, '\0')), 0x82, "invalid_control_length"},
        {"fd scan header only", framed(0x18, Bytes()).left(8), 0x81, "invalid_control_length"},
        {"resistor command code", framed(0x15, fromHex("01")), 0x81, "invalid_control_response"},
        {"can batch code", canBatchOf(0, 1, 1), 0x81, "invalid_control_response"},
        {"open-can reply one byte long", framed(0x14, fromHex("0100")), 0x81, "invalid_control_response"},
        {"iap step reply of five bytes", fromHex("5aa5f20000"), 0x82, "invalid_control_response"},
        {"device info with length 8", framed(0x12, Bytes(9, '\1'), 0, 8), 0x81, "invalid_device_info_length"},
        {"open-can with length 2", framed(0x14, fromHex("01"), 0, 2), 0x82, "invalid_open_can_length"},
        {"resistor with length 2", framed(0x20, fromHex("01"), 0, 2), 0x81, "invalid_resistor_length"},
        {"resistor state 2", framed(0x20, fromHex("02")), 0x81, "invalid_resistor_status"},
        {"diagnostic with length 3", framed(0x21, fromHex("00000000"), 0, 3), 0x81, "invalid_can_diagnostic_length"},
        {"diagnostic bus state 4", framed(0x21, fromHex("04000102")), 0x81, "invalid_can_diagnostic_value"},
        {"diagnostic error code 8", framed(0x21, fromHex("03080102")), 0x82, "invalid_can_diagnostic_value"},
        {"auto-baud with length 2", framed(0x13, fromHex("f40101"), 0, 2), 0x81, "invalid_auto_baud_response"},
    };

    for (const Rejection& c : cases)
        dev->dispatchResponse(c.packet, c.endpoint);

    const std::vector<DiscardRecord> records = discards();
    ASSERT_EQ(records.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Events are numbered from 1 in dispatch order, so a packet that is logged twice or not at
        // all shifts the cases after it.
        EXPECT_EQ(records[i].event, int(i) + 1);
        EXPECT_EQ(records[i].reason, QString::fromLatin1(cases[i].reason));
        // Gives "81" or "82" without a prefix, because readDiscardLog captures the digits after
        // 0x.
        EXPECT_EQ(records[i].endpoint, QString::number(cases[i].endpoint, 16));
        EXPECT_EQ(records[i].kind, QStringLiteral("parser_discard"));
        EXPECT_EQ(records[i].totalBytes, cases[i].packet.size());
        EXPECT_EQ(records[i].data, hexSpaced(cases[i].packet));
    }
    EXPECT_EQ(received.signalCount(), 0u);
    // Two of the cases carry the acknowledgement code, and a rejected one must leave the counters
    // and lastAck untouched.
    EXPECT_EQ(dev->receiveStatistics().ACK81 + dev->receiveStatistics().ACK82, 0u);
    EXPECT_EQ(dev->receiveStatistics().lastAck, 0u);

    // This counter adds up bytes, not packets, and a rejected packet counts with its full size,
    // header included.
    quint64 total = 0;
    for (const Rejection& c : cases)
        total += quint64(c.packet.size());
    EXPECT_EQ(dev->discardCounters().parserDiscardBytes, total);
}

TEST_F(DispatchTest, AckBatchOnLegacyPipeEmitsEveryEntryInOrderAndCountsRepeats)
{
    // The first acknowledgement of the process cannot repeat anything, even with seq 0.
    dev->dispatchResponse(ackPacket(1000, {{0, 0, 0}}), 0x81);
    EXPECT_EQ(dev->receiveStatistics().sameSeqACKs, 0u);
    EXPECT_EQ(dev->receiveStatistics().ACK81, 1u);

    // The second entry repeats seq 7 directly after the first. Its status differs (3 instead of
    // 0), which does not stop it from counting as a repeat.
    dev->dispatchResponse(ackPacket(2000, {{7, 0, 10}, {7, 3, 20}, {8, 0, 30}}), 0x82);

    // Acknowledgements are counted per entry: this single packet raises the 0x82 counter by 3.
    EXPECT_EQ(dev->receiveStatistics().ACK82, 3u);
    EXPECT_EQ(dev->receiveStatistics().ACK81, 1u);
    EXPECT_EQ(dev->receiveStatistics().sameSeqACKs, 1u);
    // lastAck packs the latest entry into 32 bits: seq in the low 16, status from bit 16 and the
    // endpoint in the top byte. Seq 8 with status 0 on 0x82 gives 0x82000008.
    EXPECT_EQ(dev->receiveStatistics().lastAck, 8u | (0u << 16) | (0x82u << 24));
    EXPECT_GE(dev->receiveStatistics().lastAckTimeMs, 0);

    ASSERT_EQ(received.acks.size(), 4u);
    // No read-device command was written, so the batch time is taken as it is (upper half 0).
    const std::vector<std::tuple<quint16, int, quint64>> expected = {
        {0, 0, 1000}, {7, 0, 2010}, {7, 3, 2020}, {8, 0, 2030}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received.acks[i].seq, std::get<0>(expected[i]));
        EXPECT_EQ(received.acks[i].status, std::get<1>(expected[i]));
        EXPECT_EQ(received.acks[i].timestampUs, std::get<2>(expected[i]));
    }

    // The same seq on the other pipe still counts as a repeat of the previous acknowledgement.
    dev->dispatchResponse(ackPacket(3000, {{8, 0, 0}}), 0x81);
    EXPECT_EQ(dev->receiveStatistics().sameSeqACKs, 2u);
    EXPECT_EQ(dev->receiveStatistics().lastAck, 8u | (0x81u << 24));
}

TEST_F(DispatchTest, AckTimesAreWidenedAcrossAWrapOfTheDeviceClock)
{
    // The order of the two packets matters, since the second base is widened relative to the
    // first. It is smaller by almost a full 32-bit period, so it is taken as a wrap and the upper
    // half becomes 1. The offset is added to the widened base: 0x100000020 + 0xFFFF = 0x10001001F.
    dev->dispatchResponse(ackPacket(0xFFFFFF00u, {{1, 0, 0x10}}), 0x81);
    dev->dispatchResponse(ackPacket(0x00000020u, {{2, 0, 0xFFFF}}), 0x81);
    ASSERT_EQ(received.acks.size(), 2u);
    EXPECT_EQ(received.acks[0].timestampUs, 0xFFFFFF10ull);
    EXPECT_EQ(received.acks[1].timestampUs, 0x100000020ull + 0xFFFF);
}

TEST_F(DispatchTest, CommandRepliesAreHandedOnInTheirShortForm)
{
    // The device time 0x55 is set so that it would show up if header bytes leaked into the reply.
    // The short form is the command code followed by the payload, without sync, length or time.
    const Bytes info = framed(0x12, fromHex("0123456789ab010203"), 0x55);
    const Bytes openShort = framed(0x14, fromHex("01"));
    // Length 3 is accepted although the packet has the one-byte size; only byte 9 is handed on.
    const Bytes openLong = framed(0x14, fromHex("00"), 0, 3);
    // These two packets have no length or time field. Just the two sync bytes are removed, so
    // 5aa5f300 is handed on as f300.
    const Bytes version = fromHex("5aa5f000000100");
    const Bytes step = fromHex("5aa5f300");

    dev->dispatchResponse(info, 0x81);
    dev->dispatchResponse(openShort, 0x82);
    dev->dispatchResponse(openLong, 0x81);
    dev->dispatchResponse(version, 0x81);
    dev->dispatchResponse(step, 0x82);

    const std::vector<std::pair<quint8, Bytes>> expected = {
        {0x12, fromHex("120123456789ab010203")},
        {0x14, fromHex("1401")},
        {0x14, fromHex("1400")},
        {0xF0, fromHex("f000000100")},
        {0xF3, fromHex("f300")},
    };
    ASSERT_EQ(received.replies.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received.replies[i].first, expected[i].first);
        EXPECT_EQ(received.replies[i].second.toHex(), expected[i].second.toHex());
    }
    const QStringList expectedLines = {
        "cmd: \"120123456789AB010203\"", "cmd: \"1401\"", "cmd: \"1400\"", "cmd: \"F000000100\"",
        "cmd: \"F300\""};
    // The complete list is compared, so an additional line in this category fails the test as well
    // as a missing or reordered one.
    EXPECT_EQ(categoryMessages("zorvik.usb.rx"), expectedLines);
    EXPECT_EQ(log.levelOf("cmd: \"1401\""), int(QtDebugMsg));
    EXPECT_TRUE(discards().empty());
}

TEST_F(DispatchTest, AutoBaudResultIsLoggedRawAndRejectedWhenItsLengthFieldIsWrong)
{
    // The rate is little-endian: f4 01 is 0x01F4, which is 500. With the nine-byte header the
    // packet has 12 bytes.
    const Bytes good = framed(0x13, fromHex("f40101"));                     // 500 kbit/s, status 1
    const Bytes wrongLength = framed(0x13, fromHex("f40101"), 0, 2);        // still 12 bytes
    dev->dispatchResponse(good, 0x82);
    dev->dispatchResponse(wrongLength, 0x81);

    // Both packets are logged raw, but just the good one is signalled. The raw line is written
    // before the length field is judged, so a rejected result still leaves its bytes in the log.
    ASSERT_EQ(received.autoBaud.size(), 1u);
    EXPECT_EQ(received.autoBaud[0].first, 500);
    EXPECT_EQ(received.autoBaud[0].second, 1);

    const QStringList expected = {
        "[AutoBaud RAW] endpoint= 0x82 bytes= 12 hex= " + QString::fromLatin1(good.toHex().toUpper()),
        "[AutoBaud RAW] endpoint= 0x81 bytes= 12 hex= " + QString::fromLatin1(wrongLength.toHex().toUpper()),
        "[AutoBaud REJECT] expected=12 bytes, sync=5A A5, cmd=13, payloadLen=3 payloadLen= 2",
    };
    EXPECT_EQ(categoryMessages("zorvik.usb.rx"), expected);
    EXPECT_EQ(log.levelOf(expected[0]), int(QtInfoMsg));
    EXPECT_EQ(log.levelOf(expected[2]), int(QtInfoMsg));

    const std::vector<DiscardRecord> records = discards();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].reason, QStringLiteral("invalid_auto_baud_response"));
    EXPECT_EQ(records[0].totalBytes, 12);
}

TEST_F(DispatchTest, TerminalResistorStatusIsSignalledOnlyForZeroOrOne)
{
    const Bytes on = framed(0x20, fromHex("01"));
    const Bytes off = framed(0x20, fromHex("00"));
    const Bytes invalid = framed(0x20, fromHex("02"));
    dev->dispatchResponse(on, 0x81);
    // Placed between two valid states to show that a rejection does not affect the packet that
    // follows.
    dev->dispatchResponse(invalid, 0x81);
    dev->dispatchResponse(off, 0x82);

    EXPECT_EQ(received.resistor, (std::vector<bool>{true, false}));
    // Unlike the auto-baud reply, an invalid state gets no raw line, only the warning; its bytes
    // are found in the discard log.
    const QStringList expected = {
        "[R120 RX] " + QString::fromLatin1(on.toHex().toUpper()),
        "[USB] Invalid terminal resistor state: 2",
        "[R120 RX] " + QString::fromLatin1(off.toHex().toUpper()),
    };
    EXPECT_EQ(categoryMessages("zorvik.usb.rx"), expected);
    EXPECT_EQ(log.levelOf(expected[0]), int(QtInfoMsg));
    EXPECT_EQ(log.levelOf(expected[1]), int(QtWarningMsg));

    const std::vector<DiscardRecord> records = discards();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].reason, QStringLiteral("invalid_resistor_status"));
}

TEST_F(DispatchTest, StatusAndExtendedRepliesCarryTheirFields)
{
    // Bus state 3 and error code 7 are the largest accepted values, as 4 and 8 are rejected above.
    // The base time reaches the signal as the plain 32-bit header value, without widening.
    dev->dispatchResponse(framed(0x21, fromHex("0307fe11"), 0xA1B2C3D4u), 0x81);

    Bytes filterPayload = fromHex("0102030405060708");
    // Eight leading bytes plus nine for the rule make 17. The rejection cases use 18, which does
    // not fit this size.
    filterPayload.append(fromHex("000102030405060708")); // one rule: length 17
    dev->dispatchResponse(framed(0x16, filterPayload), 0x81);
    const Bytes scanPayload(28, '\x5c');
    dev->dispatchResponse(framed(0x18, scanPayload), 0x82);

    ASSERT_EQ(received.diagnostics.size(), 1u);
    const Received::Diag& d = received.diagnostics[0];
    EXPECT_EQ(d.busState, 3);
    EXPECT_EQ(d.lastErrorCode, 7);
    EXPECT_EQ(d.txErrors, 0xFE);
    EXPECT_EQ(d.rxErrors, 0x11);
    EXPECT_EQ(d.baseTimeUs, 0xA1B2C3D4u);

    ASSERT_EQ(received.extended.size(), 2u);
    // Here the code travels as a separate argument and the payload comes without it, whereas
    // cmdResponseReceived repeats the code as the first byte of its data.
    EXPECT_EQ(received.extended[0].first, 0x16);
    EXPECT_EQ(received.extended[0].second.toHex(), filterPayload.toHex());
    EXPECT_EQ(received.extended[1].first, 0x18);
    EXPECT_EQ(received.extended[1].second, scanPayload);
    EXPECT_TRUE(discards().empty());
}

TEST_F(DispatchTest, AcknowledgementsFromTwoThreadsAreAllCounted)
{
    constexpr int kPerThread = 2000;
    // Each thread sends one entry per packet with its own run of seqs, 0 to 1999 and 30000 to
    // 31999. However the two interleave, neighbouring acknowledgements differ in seq.
    auto feed = [this](quint8 endpoint, quint16 firstSeq) {
        for (int i = 0; i < kPerThread; ++i)
            dev->dispatchResponse(ackPacket(quint32(i), {{quint16(firstSeq + i), 0, 0}}), endpoint);
    };
    std::thread a(feed, 0x81, 0);
    std::thread b(feed, 0x82, 30000);
    // Both joins must come before the checks, which read received.acks without taking its mutex.
    // The handlers run on these two threads and do take it when they append.
    a.join();
    b.join();

    EXPECT_EQ(dev->receiveStatistics().ACK81, quint64(kPerThread));
    EXPECT_EQ(dev->receiveStatistics().ACK82, quint64(kPerThread));
    EXPECT_EQ(received.acks.size(), size_t(2 * kPerThread));
    // Seqs never repeat across or within the two streams.
    EXPECT_EQ(dev->receiveStatistics().sameSeqACKs, 0u);
    // Which thread finishes last is not fixed, so either endpoint is accepted in the top byte. The
    // value is read once so that both comparisons look at the same acknowledgement.
    const quint32 last = dev->receiveStatistics().lastAck;
    EXPECT_TRUE((last >> 24) == 0x81 || (last >> 24) == 0x82);
}

// A warning the device repeats for every bad packet (here an invalid resistor state) goes out
// within its category's budget: a flood of them is cut and counted, not logged whole.
TEST_F(DispatchTest, ARepeatedWarningIsCutToItsCategorysBudget)
{
    // The budget is looked up by category and outlives a single test. It is reset first so that
    // earlier output does not reduce what may be shown here, and again at the end so that this
    // flood does not silence later tests.
    usbdev::diagnostics::LogBudget& budget = usbdev::diagnostics::LogBudget::forCategory("zorvik.usb.rx");
    budget.resetForTesting();
    const Bytes badState = framed(0x20, fromHex("02"));
    const QString line = QStringLiteral("[USB] Invalid terminal resistor state: 2");
    const int packets = 3000;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < packets; ++i)
        dev->dispatchResponse(badState, 0x81);
    // elapsed() drops the fraction of a millisecond, so one is added to keep the limit below from
    // being too tight.
    const qint64 elapsedMs = clock.elapsed() + 1;

    const int shown = log.count(line);
    // Without this check, a category that logs nothing at all would satisfy the upper limits.
    ASSERT_GT(shown, 0) << log.dump().toStdString().substr(0, 2000);
    EXPECT_LT(shown, packets);
    // What got through may be at most the burst, plus what the category regains in the elapsed
    // time, plus one line of tolerance. The line has 40 characters, so the whole flood would be
    // 120000.
    EXPECT_LE(qint64(shown) * line.size(), usbdev::diagnostics::LogBudget::kBurstBytes + line.size() +
                                               usbdev::diagnostics::LogBudget::kCategoryBytesPerSecond * elapsedMs / 1000);
    // Each packet produces one warning, which is either shown or counted as refused, so the two
    // numbers add up to 3000.
    EXPECT_EQ(budget.counters().refusedTexts, quint64(packets - shown));
    budget.resetForTesting();
}
