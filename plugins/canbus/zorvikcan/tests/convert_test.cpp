// The plugin's translations between QtSerialBus and the C interface, without an adapter.
#include "zorvikcan_convert.h"

#include <hostcan/timing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace zorvikcan;

// GoogleTest looks up PrintTo by the argument's type, so this overload stays outside the unnamed
// namespace, in the namespace of QString. A failed comparison of two strings, such as the
// toString() check on a batch, then prints readable text in quotes.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
using Filter = QCanBusDevice::Filter;

namespace {

// Byte i of the payload is 0xA0 + i, so even a 64-byte frame ends at 0xDF and holds no zero byte.
// A byte lost in conversion therefore can't pass for the zero padding behind the frame.
QCanBusFrame dataFrame(quint32 id, int length, bool extended = false)
{
    QByteArray payload(length, '\0');
    for (int i = 0; i < length; ++i)
        payload[i] = char(0xA0 + i);
    QCanBusFrame f(QCanBusFrame::DataFrame);
    // The format goes in before the identifier: setFrameId() turns the extended format on for an
    // id above 0x7FF, and a later call with false would turn it off again.
    f.setExtendedFrameFormat(extended);
    f.setFrameId(id);
    // setPayload() sets the FD format by itself once the payload is longer than 8 bytes. A call
    // with length 9 therefore yields an FD frame, which the refusal cases rely on.
    f.setPayload(payload);
    return f;
}

QCanBusFrame fdFrame(quint32 id, int length, bool brs, bool extended = false)
{
    QCanBusFrame f = dataFrame(id, length, extended);
    // The payload length raises the FD format only above 8 bytes, so the short FD cases (0, 7 and
    // 8 bytes) need it set here.
    f.setFlexibleDataRateFormat(true);
    f.setBitrateSwitch(brs);
    return f;
}

QCanBusFrame remoteFrame(quint32 id, int length, bool extended = false)
{
    QCanBusFrame f(QCanBusFrame::RemoteRequestFrame);
    f.setExtendedFrameFormat(extended);
    f.setFrameId(id);
    // A remote frame carries no data; the size of this zero-filled payload is the length it asks
    // for. As with data frames, 9 bytes would switch the FD format on.
    f.setPayload(QByteArray(length, '\0'));
    return f;
}

// The default type, InvalidFrame, is how QtSerialBus says "any frame type". Tests name a type only
// where the restriction itself matters.
Filter filter(quint32 id, quint32 mask, Filter::FormatFilter format,
              QCanBusFrame::FrameType type = QCanBusFrame::InvalidFrame)
{
    Filter f;
    f.frameId = id;
    f.frameIdMask = mask;
    f.format = format;
    f.type = type;
    return f;
}

// The adapter's documented rule: a frame passes when it passes one rule of its format, with
// (id & second) == (first & second).
bool hardwarePasses(const std::vector<ZORVIK_FilterRule>& rules, const QCanBusFrame& frame)
{
    // No rules means filtering is off, not that nothing passes. This is also why filterRules()
    // must fail, rather than return an empty list, when no frame could match the filters.
    if (rules.empty())
        return true;
    // Rules are alternatives: one hit is enough. Both sides are masked, so bits of first outside
    // second don't count: {0, 0x55, 0} passes every standard frame, and {0, 0x100, 0x7F0} passes
    // 0x100 to 0x10F.
    for (const ZORVIK_FilterRule& r : rules)
        if ((r.idType == 1) == frame.hasExtendedFrameFormat()
            && (frame.frameId() & r.second) == (r.first & r.second))
            return true;
    return false;
}

} // namespace

// ---- frames ---------------------------------------------------------------------------------

struct FrameCase {
    // Becomes the test's name, so it must be unique within the suite and use only letters, digits
    // and underscores.
    const char* name;
    QCanBusFrame frame;
    // Whether the session runs CAN FD. It decides which frames toAdapterFrame() takes, so it is
    // part of the input and not of the expected result.
    bool fdSession;
    // The exact flag set expected in the adapter's record. The test compares for equality, so an
    // extra flag fails as much as a missing one.
    uint8_t flags;
    uint8_t length;
};

class FrameRoundTrip : public ::testing::TestWithParam<FrameCase> {};

// Sends one frame through toAdapterFrame(), checks the record, then feeds the same record to
// fromAdapterFrame() and compares with the original. The second half depends on the first, hence
// the ASSERT on the conversion.
TEST_P(FrameRoundTrip, KeepsIdFormatFlagsAndBytesBothWays)
{
    const FrameCase& c = GetParam();
    // Left without an initializer on purpose of the checks below: toAdapterFrame() itself has to
    // fill the fields and clear the unused data bytes.
    ZORVIK_Frame out;
    QString why;
    ASSERT_TRUE(toAdapterFrame(c.frame, c.fdSession, out, why)) << why.toStdString();
    EXPECT_EQ(out.id, c.frame.frameId());
    EXPECT_EQ(out.flags, c.flags);
    EXPECT_EQ(out.length, c.length);
    EXPECT_EQ(out.channel, 0);
    const QByteArray payload = c.frame.payload();
    if (!(c.flags & ZORVIK_FLAG_REMOTE)) {
        EXPECT_EQ(0, std::memcmp(out.data, payload.constData(), size_t(payload.size())));
    }
    // A remote frame is checked from byte 0, since its record must hold no data at all. For fd_12
    // the loop covers bytes 12 to 63; for a 64-byte frame it doesn't run.
    for (int i = (c.flags & ZORVIK_FLAG_REMOTE) ? 0 : payload.size(); i < 64; ++i)
        ASSERT_EQ(out.data[i], 0) << "byte " << i << " beyond the frame must stay zero";

    // What the adapter hands back for the same frame reads as the frame that was sent.
    out.timestampUs = 1234567890123ull;
    const QCanBusFrame back = fromAdapterFrame(out);
    EXPECT_TRUE(back.isValid());
    EXPECT_EQ(back.frameType(), c.frame.frameType());
    EXPECT_EQ(back.frameId(), c.frame.frameId());
    EXPECT_EQ(back.hasExtendedFrameFormat(), c.frame.hasExtendedFrameFormat());
    EXPECT_EQ(back.hasFlexibleDataRateFormat(), c.frame.hasFlexibleDataRateFormat());
    EXPECT_EQ(back.hasBitrateSwitch(), c.frame.hasBitrateSwitch());
    // No case sets this bit, and toAdapterFrame() refuses a frame that does, so it must come back
    // clear.
    EXPECT_FALSE(back.hasErrorStateIndicator());
    EXPECT_EQ(back.payload(), c.frame.frameType() == QCanBusFrame::RemoteRequestFrame
                                  ? QByteArray(c.length, '\0')
                                  : payload);
    // The adapter counts microseconds: 1234567890123 splits into 1234567 s and a rest of 890123
    // µs. The value needs more than 32 bits, so a conversion that narrows it would show here.
    EXPECT_EQ(back.timeStamp().seconds(), 1234567);
    EXPECT_EQ(back.timeStamp().microSeconds(), 890123);
}

// extended_low_id shows that the extended flag follows the frame's format and not the size of its
// id, as 0x12 would fit a standard frame. remote_in_fd_session passes although classic data frames
// are refused in such a session: CAN FD has no remote frames of its own, so a remote frame stays
// classic there.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FrameRoundTrip,
    ::testing::Values(
        FrameCase{"standard_empty", dataFrame(0x000, 0), false, 0, 0},
        FrameCase{"standard_8", dataFrame(0x7FF, 8), false, 0, 8},
        FrameCase{"standard_3", dataFrame(0x123, 3), false, 0, 3},
        FrameCase{"extended_low_id", dataFrame(0x12, 4, true), false, ZORVIK_FLAG_EXTENDED, 4},
        FrameCase{"extended_max_id", dataFrame(0x1FFFFFFF, 8, true), false, ZORVIK_FLAG_EXTENDED, 8},
        FrameCase{"remote_standard_0", remoteFrame(0x100, 0), false, ZORVIK_FLAG_REMOTE, 0},
        FrameCase{"remote_standard_8", remoteFrame(0x100, 8), false, ZORVIK_FLAG_REMOTE, 8},
        FrameCase{"remote_extended_5", remoteFrame(0x1ABCDEF, 5, true), false,
                  ZORVIK_FLAG_REMOTE | ZORVIK_FLAG_EXTENDED, 5},
        FrameCase{"remote_in_fd_session", remoteFrame(0x55, 2), true, ZORVIK_FLAG_REMOTE, 2},
        FrameCase{"fd_0", fdFrame(0x10, 0, false), true, ZORVIK_FLAG_FD, 0},
        FrameCase{"fd_7_brs", fdFrame(0x10, 7, true), true, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, 7},
        FrameCase{"fd_12", fdFrame(0x10, 12, false), true, ZORVIK_FLAG_FD, 12},
        FrameCase{"fd_20_brs", fdFrame(0x10, 20, true), true, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, 20},
        FrameCase{"fd_48", fdFrame(0x10, 48, false), true, ZORVIK_FLAG_FD, 48},
        FrameCase{"fd_64_brs_extended", fdFrame(0x1F000000, 64, true, true), true,
                  ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS | ZORVIK_FLAG_EXTENDED, 64}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Covers what the round trip can't reach: the error state indicator, which the plugin accepts only
// from the adapter, and a remote record whose data bytes aren't zero.
TEST(FromAdapter, ReportsTheErrorStateIndicatorAndZeroesRemoteData)
{
    ZORVIK_Frame in{};
    in.id = 0x321;
    // ESI without BRS, so that a conversion mixing up the two flags fails one of the checks below.
    in.flags = ZORVIK_FLAG_FD | ZORVIK_FLAG_ESI;
    in.length = 16;
    for (int i = 0; i < 16; ++i)
        in.data[i] = uint8_t(i);
    const QCanBusFrame fd = fromAdapterFrame(in);
    EXPECT_TRUE(fd.hasFlexibleDataRateFormat());
    EXPECT_TRUE(fd.hasErrorStateIndicator());
    EXPECT_FALSE(fd.hasBitrateSwitch());
    EXPECT_EQ(fd.payload().size(), 16);
    // Byte i holds i, so the last byte shows that the full 16 bytes were copied and not just the
    // first 8.
    EXPECT_EQ(quint8(fd.payload()[15]), 15);

    // A classic frame of 8 bytes stays classic; the FD format is taken from the flag, not the
    // length.
    ZORVIK_Frame classic{};
    classic.id = 0x7;
    classic.length = 8;
    EXPECT_FALSE(fromAdapterFrame(classic).hasFlexibleDataRateFormat());

    ZORVIK_Frame remote{};
    remote.id = 0x7;
    remote.flags = ZORVIK_FLAG_REMOTE;
    remote.length = 6;
    remote.data[0] = 0xFF; // whatever the record holds, a remote frame carries no data
    const QCanBusFrame r = fromAdapterFrame(remote);
    EXPECT_EQ(r.frameType(), QCanBusFrame::RemoteRequestFrame);
    EXPECT_EQ(r.payload(), QByteArray(6, '\0'));
}

// A received batch reads frame for frame as the frames converted one by one, with payloads
// that belong to each frame alone: kept after the rest of the batch went, changed without
// touching the others, and '\0'-terminated as every QByteArray's data.
TEST(FromAdapter, ABatchReadsAsItsFramesOneByOne)
{
    // A fixed seed keeps the data the same from run to run, so a failing index can be looked at
    // again.
    std::mt19937 random(7);
    std::vector<ZORVIK_Frame> in(600); // several payload blocks
    for (size_t i = 0; i < in.size(); ++i) {
        ZORVIK_Frame& f = in[i];
        // The mask keeps the id within 11 bits, as most branches below leave the frame standard: i
        // = 56 gives 2072, which wraps to 24. The extended branch replaces the id.
        f.id = uint32_t(i * 37) & 0x7FF;
        f.timestampUs = 1000 + i * 3;
        // Mixes empty, classic, remote and FD frames so that neighbours in the batch differ in
        // length and flags. The vector starts zeroed, so branches that set no flags give standard
        // classic data frames.
        switch (i % 6) {
        case 0: f.length = 0; break;
        case 1: f.length = 8; break;
        case 2: f.flags = ZORVIK_FLAG_REMOTE; f.length = uint8_t(i % 9); break;
        case 3: f.flags = ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS | ZORVIK_FLAG_EXTENDED; f.id = 0x1ABCDE00 + uint32_t(i); f.length = 64; break;
        case 4: f.flags = ZORVIK_FLAG_FD | ZORVIK_FLAG_ESI; f.length = 12; break;
        default: f.length = uint8_t(1 + i % 8); break;
        }
        // Fills all 64 bytes, also behind the frame's length and in remote frames. Anything taken
        // from there by mistake shows up as a difference from the single conversion or as a
        // missing '\0'.
        for (uint8_t& b : f.data)
            b = uint8_t(random());
    }
    // The list starts with one frame, so frame i of the batch lands at out[i + 1]. A version that
    // cleared the list or wrote from index 0 would fail the size check or the comparisons.
    QList<QCanBusFrame> out{fromAdapterFrame(in[1])}; // appended after what is there
    appendFromAdapterFrames(in.data(), in.size(), 500, out);
    ASSERT_EQ(out.size(), qsizetype(in.size()) + 1);
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        // Gets the same 500 as the batch call, so that the two results can differ only through the
        // batching.
        const QCanBusFrame one = fromAdapterFrame(in[i], 500);
        const QCanBusFrame& got = out[qsizetype(i) + 1];
        EXPECT_EQ(got.frameType(), one.frameType());
        EXPECT_EQ(got.frameId(), one.frameId());
        EXPECT_EQ(got.hasExtendedFrameFormat(), one.hasExtendedFrameFormat());
        EXPECT_EQ(got.hasFlexibleDataRateFormat(), one.hasFlexibleDataRateFormat());
        EXPECT_EQ(got.hasBitrateSwitch(), one.hasBitrateSwitch());
        EXPECT_EQ(got.hasErrorStateIndicator(), one.hasErrorStateIndicator());
        EXPECT_EQ(got.timeStamp().microSeconds(), one.timeStamp().microSeconds());
        EXPECT_EQ(got.timeStamp().seconds(), one.timeStamp().seconds());
        EXPECT_EQ(got.payload(), one.payload());
        // QByteArray's == treats a null and an empty array as equal, so this difference needs its
        // own check. It matters for the frames of length 0.
        EXPECT_EQ(got.payload().isNull(), one.payload().isNull());
        // Code that hands constData() to a C function counts on this terminator. It isn't a given
        // when many payloads share one block, where the next byte may belong to the neighbouring
        // frame.
        EXPECT_EQ(got.payload().constData()[got.payload().size()], '\0');
        EXPECT_EQ(got.toString(), one.toString());
    }

    // Frames kept alone outlive the batch; one grown or changed in place leaves the others be.
    const QCanBusFrame kept = out[4];   // in[3]: 64 bytes
    QCanBusFrame changed = out[5];      // in[4]: 12 bytes, the same block
    // This copy may share its bytes with kept, so a stray write could change both alike. That is
    // why kept is also compared with a fresh conversion of in[3] below.
    const QByteArray keptBytes = kept.payload();
    // Drops the batch's own references, leaving only the copies to keep the payload memory alive.
    out.clear();
    QByteArray grown = changed.payload();
    // Makes changed let go of its payload, so grown can be the only holder of those bytes. Only
    // then might the append try to grow in place, which is where it could run into a neighbour's
    // bytes.
    changed.setPayload(QByteArray());
    grown.append("tail");
    // Writes to an existing byte, whereas append() added new ones: both ways of changing an array
    // must leave the other frames alone.
    grown[0] = char(~grown[0]);
    EXPECT_EQ(kept.payload(), keptBytes);
    EXPECT_EQ(kept.payload(), fromAdapterFrame(in[3]).payload());
    QByteArray expected = fromAdapterFrame(in[4]).payload() + "tail";
    expected[0] = char(~expected[0]);
    EXPECT_EQ(grown, expected);
}

struct RefusedCase {
    const char* name;
    QCanBusFrame frame;
    bool fdSession;
    const char* because; // part of the reason
};

class FrameRefused : public ::testing::TestWithParam<RefusedCase> {};

// A refusal needs both a false result and a reason the user can act on. Only a part of the text is
// compared, so the wording may change around it.
TEST_P(FrameRefused, WithAReason)
{
    const RefusedCase& c = GetParam();
    ZORVIK_Frame out;
    QString why;
    EXPECT_FALSE(toAdapterFrame(c.frame, c.fdSession, out, why));
    EXPECT_TRUE(why.contains(QLatin1String(c.because))) << why.toStdString();
}

// The length and format are valid for an FD session, so the indicator is the one thing left to
// refuse.
QCanBusFrame withEsi()
{
    QCanBusFrame f = fdFrame(0x1, 8, false);
    f.setErrorStateIndicator(true);
    return f;
}

QCanBusFrame errorFrame()
{
    // The type must be given at construction: setError() does nothing on a frame that isn't an
    // error frame.
    QCanBusFrame f(QCanBusFrame::ErrorFrame);
    f.setError(QCanBusFrame::BusOffError);
    return f;
}

QCanBusFrame remoteTooLong()
{
    // Nine payload bytes switch the FD format on by themselves, and a remote frame in FD format
    // isn't valid.
    return remoteFrame(0x1, 9);
}

QCanBusFrame fdRemote()
{
    // Reaches the same invalid combination at a legal length of 4, by setting the format
    // explicitly.
    QCanBusFrame f = remoteFrame(0x1, 4);
    f.setFlexibleDataRateFormat(true);
    return f;
}

// The expected reasons also fix the order of the checks. classic_length_9_is_fd is an FD frame in
// a classic session, which could be refused with the CanFdKey text, but 9 isn't an FD length and
// "not valid" must win. fd_brs_in_classic_session has a valid length of 12 and so gets the
// CanFdKey reason.
INSTANTIATE_TEST_SUITE_P(
    Rules, FrameRefused,
    ::testing::Values(
        RefusedCase{"fd_in_classic_session", fdFrame(0x1, 8, false), false, "CanFdKey"},
        RefusedCase{"fd_brs_in_classic_session", fdFrame(0x1, 12, true), false, "CanFdKey"},
        RefusedCase{"classic_in_fd_session", dataFrame(0x1, 8), true, "CAN FD format only"},
        RefusedCase{"fd_length_10", fdFrame(0x1, 10, false), true, "not valid"},
        RefusedCase{"classic_length_9_is_fd", dataFrame(0x1, 9), false, "not valid"},
        RefusedCase{"error_frame", errorFrame(), false, "error frames"},
        RefusedCase{"esi_set_by_sender", withEsi(), true, "error state indicator"},
        RefusedCase{"remote_asks_9_is_fd", remoteTooLong(), false, "not valid"},
        RefusedCase{"remote_fd", fdRemote(), true, "not valid"},
        RefusedCase{"unknown_type", QCanBusFrame(QCanBusFrame::UnknownFrame), false, "only data and remote"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// ---- bit timing -----------------------------------------------------------------------------

struct TimingCase {
    quint32 bitrate;
    quint32 clockHz;
    Phase phase;
    quint32 prescaler, seg1, seg2; // 0: refused
};

class Timing : public ::testing::TestWithParam<TimingCase> {};

// A refused rate must leave a reason and then ends the test, as the timing isn't specified in that
// case. Otherwise all fields must match exactly, with a jump width of 1 at every rate.
TEST_P(Timing, AsTheToolCalculatesIt)
{
    const TimingCase& c = GetParam();
    ZORVIK_BitTiming t{};
    QString why;
    const bool ok = timingForBitrate(c.bitrate, c.clockHz, c.phase, t, why);
    if (c.prescaler == 0) {
        EXPECT_FALSE(ok);
        EXPECT_FALSE(why.isEmpty());
        return;
    }
    ASSERT_TRUE(ok) << why.toStdString();
    EXPECT_EQ(t.prescaler, c.prescaler);
    EXPECT_EQ(t.timeSeg1, c.seg1);
    EXPECT_EQ(t.timeSeg2, c.seg2);
    EXPECT_EQ(t.sjw, 1u);
}

// A bit lasts 1 + seg1 + seg2 quanta, and the rate is clock / (prescaler * quanta). So 48 MHz / (6
// * 16) gives 500 kbit/s, sampled after 14 of 16 quanta (87.5 %), and 48 MHz / (2 * 12) gives 2
// Mbit/s in the data phase, sampled after 9 of 12 (75 %). For 83333 the result is 48 MHz / (36 *
// 16) = 83333.3. A data rate of 3333333 would need 14.4 clocks per bit; 14 and 15 both miss it by
// more than 1 %.
INSTANTIATE_TEST_SUITE_P(
    Rates, Timing,
    ::testing::Values(
        TimingCase{500000, 48000000, Phase::Classic, 6, 13, 2},
        TimingCase{500000, 48000000, Phase::Nominal, 6, 13, 2},
        TimingCase{2000000, 48000000, Phase::Data, 2, 8, 3},
        TimingCase{1000000, 48000000, Phase::Classic, 3, 13, 2},
        TimingCase{250000, 48000000, Phase::Nominal, 12, 13, 2},
        TimingCase{125000, 48000000, Phase::Classic, 24, 13, 2},
        TimingCase{4000000, 48000000, Phase::Data, 1, 8, 3},
        TimingCase{500000, 80000000, Phase::Nominal, 10, 13, 2},
        // Rates the clock reaches within the tool's 1 %.
        TimingCase{83333, 48000000, Phase::Classic, 36, 13, 2},
        TimingCase{33333, 48000000, Phase::Classic, 90, 13, 2},
        TimingCase{333333, 48000000, Phase::Nominal, 9, 13, 2},
        // Above what the adapter runs in the phase, or too far from any rate the clock gives.
        TimingCase{2000000, 48000000, Phase::Classic, 0, 0, 0},
        TimingCase{2000000, 48000000, Phase::Nominal, 0, 0, 0},
        TimingCase{3333333, 48000000, Phase::Data, 0, 0, 0},
        TimingCase{1000, 48000000, Phase::Classic, 0, 0, 0},
        TimingCase{0, 48000000, Phase::Nominal, 0, 0, 0}));

// Holds the plugin to hostcan's calculator over 1600 rates, 3 clocks and 3 phases. A change to
// limits, target or tolerance on one side alone fails here, even where both results would work on
// the bus.
TEST(TimingProperty, EveryRateGetsTheToolsAnswer)
{
    int found = 0;
    for (quint32 clock : {48000000u, 80000000u, 40000000u}) {
        const hostcan::TimingLimits limits = hostcan::limitsWithClock(clock);
        for (quint32 rate = 5000; rate <= 8000000; rate += 5000) {
            for (Phase phase : {Phase::Classic, Phase::Nominal, Phase::Data}) {
                ZORVIK_BitTiming plugin{};
                ZORVIK_BitTiming tool{};
                QString why;
                std::string toolWhy;
                const bool ok = timingForBitrate(rate, clock, phase, plugin, why);
                // Compares success with success, so a rate the plugin refuses must be refused by
                // the tool too, and the other way round.
                ASSERT_EQ(ok, hostcan::calculateTiming(limits, phase, rate, hostcan::targetFor(phase),
                                                       hostcan::kToolTolerance, tool, toolWhy))
                    << rate << " bit/s at " << clock << " Hz: " << why.toStdString() << " / " << toolWhy;
                if (!ok)
                    continue;
                ++found;
                // Compares the whole struct, so a field added later is covered as well. Both
                // structs start zeroed for this.
                ASSERT_EQ(std::memcmp(&plugin, &tool, sizeof plugin), 0) << rate << " bit/s at " << clock << " Hz";
                std::string refusal;
                // Agreement alone would let a shared mistake through, so the timing must also pass
                // the separate limit check.
                ASSERT_TRUE(hostcan::checkTiming(limits, phase, plugin, refusal)) << refusal;
            }
        }
    }
    // Without this, the test would pass if both sides refused every rate.
    EXPECT_GT(found, 100);
}

// ---- filters --------------------------------------------------------------------------------

struct RulesCase {
    const char* name;
    QList<Filter> filters;
    // False means filterRules() must refuse the list; rules is then not looked at.
    bool ok;
    // Order counts, because the test compares index by index: a filter for both formats gives its
    // extended rule first, then the base rule.
    std::vector<ZORVIK_FilterRule> rules;
};

class Rules : public ::testing::TestWithParam<RulesCase> {};

TEST_P(Rules, OnePerFormatInItsWidth)
{
    const RulesCase& c = GetParam();
    std::vector<ZORVIK_FilterRule> rules;
    QString why;
    ASSERT_EQ(filterRules(c.filters, rules, why), c.ok) << why.toStdString();
    if (!c.ok) {
        EXPECT_FALSE(why.isEmpty());
        return;
    }
    ASSERT_EQ(rules.size(), c.rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].idType, c.rules[i].idType) << i;
        EXPECT_EQ(rules[i].first, c.rules[i].first) << i;
        EXPECT_EQ(rules[i].second, c.rules[i].second) << i;
    }
}

// A base rule keeps only 11 bits: mask 0xFFFFFFFF becomes 0x7FF, and id 0x10123 under mask 0x7FF
// becomes 0x123. If the mask demands a higher bit, as with 0x10000 under 0x1FFFFFFF, no standard
// frame can match and the base rule is dropped; if nothing remains, the list is refused. The
// adapter takes eight rules: four filters for both formats plus one base filter need 9. Filters
// that differ only in type share one rule, since a rule has no type.
INSTANTIATE_TEST_SUITE_P(
    Lists, Rules,
    ::testing::Values(
        RulesCase{"empty_is_off", {}, true, {}},
        RulesCase{"base", {filter(0x100, 0x7F0, Filter::MatchBaseFormat)}, true, {{0, 0x100, 0x7F0}}},
        RulesCase{"base_mask_clipped", {filter(0x123, 0xFFFFFFFF, Filter::MatchBaseFormat)}, true, {{0, 0x123, 0x7FF}}},
        RulesCase{"extended", {filter(0x18FF0000, 0x1FFF0000, Filter::MatchExtendedFormat)}, true,
                  {{1, 0x18FF0000, 0x1FFF0000}}},
        RulesCase{"both_formats_take_two", {filter(0x123, 0x7FF, Filter::MatchBaseAndExtendedFormat)}, true,
                  {{1, 0x123, 0x7FF}, {0, 0x123, 0x7FF}}},
        RulesCase{"long_id_has_no_base_rule", {filter(0x10000, 0x1FFFFFFF, Filter::MatchBaseAndExtendedFormat)},
                  true, {{1, 0x10000, 0x1FFFFFFF}}},
        RulesCase{"long_id_outside_mask_keeps_base_rule", {filter(0x10123, 0x7FF, Filter::MatchBaseFormat)}, true,
                  {{0, 0x123, 0x7FF}}},
        RulesCase{"duplicates_share_a_slot",
                  {filter(0x100, 0x700, Filter::MatchBaseFormat, QCanBusFrame::DataFrame),
                   filter(0x100, 0x700, Filter::MatchBaseFormat, QCanBusFrame::RemoteRequestFrame)},
                  true, {{0, 0x100, 0x700}}},
        RulesCase{"match_all_standard", {filter(0x55, 0, Filter::MatchBaseFormat)}, true, {{0, 0x55, 0}}},
        RulesCase{"nothing_can_match", {filter(0x800, 0x800, Filter::MatchBaseFormat)}, false, {}},
        RulesCase{"more_than_eight_rules",
                  {filter(0x1, 0x7FF, Filter::MatchBaseAndExtendedFormat), filter(0x2, 0x7FF, Filter::MatchBaseAndExtendedFormat),
                   filter(0x3, 0x7FF, Filter::MatchBaseAndExtendedFormat), filter(0x4, 0x7FF, Filter::MatchBaseAndExtendedFormat),
                   filter(0x5, 0x7FF, Filter::MatchBaseFormat)},
                  false, {}},
        RulesCase{"error_frame_type", {filter(0, 0, Filter::MatchBaseFormat, QCanBusFrame::ErrorFrame)}, false, {}},
        RulesCase{"unknown_type", {filter(0, 0, Filter::MatchBaseFormat, QCanBusFrame::UnknownFrame)}, false, {}},
        RulesCase{"unknown_format", {filter(0, 0, Filter::FormatFilter(0))}, false, {}}),
    [](const ::testing::TestParamInfo<RulesCase>& info) { return std::string(info.param.name); });

TEST(Filters, HardwareRulesPassExactlyWhatTheQtFiltersAccept)
{
    // Random filter lists without type restrictions against random frames: the adapter's rule
    // check on the rules must agree with QtSerialBus's meaning of the filters, frame by frame.
    std::mt19937 rng(20240517);
    // Keeps only the random bits named in the argument, which holds identifiers and masks to a
    // small range.
    const auto pick = [&rng](quint32 bits) { return quint32(rng()) & bits; };
    const Filter::FormatFilter formats[] = {Filter::MatchBaseFormat, Filter::MatchExtendedFormat,
                                            Filter::MatchBaseAndExtendedFormat};
    int lists = 0;
    for (int round = 0; round < 400; ++round) {
        QList<Filter> filters;
        const int n = 1 + int(rng() % 3);
        for (int i = 0; i < n; ++i) {
            // Narrow masks so that frames drawn from a small identifier range hit both ways.
            const quint32 mask = (rng() % 4 == 0) ? 0x1FFFFFFFu : (pick(0x1F) | (rng() % 2 ? 0x10000000u : 0));
            // About a third of the filter ids carry bit 28. On a base filter whose mask includes
            // that bit no frame can match, so the dropped base rules get exercised too.
            filters.append(filter(pick(0x3F) | (rng() % 3 == 0 ? 0x10000000u : 0), mask, formats[rng() % 3]));
        }
        std::vector<ZORVIK_FilterRule> rules;
        QString why;
        // With at most three filters there are at most six rules, so the limit of eight can't be
        // the cause here: the lists skipped are those that no frame can match.
        if (!filterRules(filters, rules, why))
            continue;
        ++lists;
        for (int k = 0; k < 200; ++k) {
            const bool extended = rng() % 2;
            // Bit 28 is added only to extended frames, as a standard id has just 11 bits.
            const quint32 id = pick(0x3F) | (extended && rng() % 2 ? 0x10000000u : 0);
            const QCanBusFrame frame = dataFrame(id, 1, extended);
            // Equality covers both errors: a rule too narrow loses frames the user asked for, and
            // one too wide lets through frames that nothing later removes, as lists without types
            // get no software check.
            ASSERT_EQ(hardwarePasses(rules, frame), filterAccepts(filters, frame))
                << "round " << round << " id 0x" << std::hex << id << (extended ? " extended" : " standard");
        }
    }
    // Guards against an empty pass: if filterRules() refused most of the 400 lists, the comparison
    // above would hardly run.
    EXPECT_GT(lists, 300);
}

struct AcceptCase {
    const char* name;
    QList<Filter> filters;
    QCanBusFrame frame;
    bool accepted;
};

class Accepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Accepts, AsQtSerialBusDefinesIt)
{
    const AcceptCase& c = GetParam();
    EXPECT_EQ(filterAccepts(c.filters, c.frame), c.accepted);
}

// Filters are alternatives, as in second_filter_matches: 0x3AB fails the exact match on 0x200, but
// 0x3AB & 0x700 is 0x300 and the second filter takes it. Error frames pass even when no filter
// names them.
INSTANTIATE_TEST_SUITE_P(
    Frames, Accepts,
    ::testing::Values(
        AcceptCase{"empty_accepts_all", {}, dataFrame(0x1, 1), true},
        AcceptCase{"remote_only_takes_remote",
                   {filter(0x100, 0x7FF, Filter::MatchBaseFormat, QCanBusFrame::RemoteRequestFrame)},
                   remoteFrame(0x100, 0), true},
        AcceptCase{"remote_only_drops_data",
                   {filter(0x100, 0x7FF, Filter::MatchBaseFormat, QCanBusFrame::RemoteRequestFrame)},
                   dataFrame(0x100, 1), false},
        AcceptCase{"data_only_drops_remote", {filter(0x100, 0x7FF, Filter::MatchBaseFormat, QCanBusFrame::DataFrame)},
                   remoteFrame(0x100, 0), false},
        AcceptCase{"any_type_takes_remote", {filter(0x100, 0x7FF, Filter::MatchBaseFormat)}, remoteFrame(0x100, 0),
                   true},
        AcceptCase{"base_drops_extended", {filter(0x100, 0x7FF, Filter::MatchBaseFormat)}, dataFrame(0x100, 1, true),
                   false},
        AcceptCase{"extended_drops_base", {filter(0x100, 0x7FF, Filter::MatchExtendedFormat)}, dataFrame(0x100, 1),
                   false},
        AcceptCase{"second_filter_matches",
                   {filter(0x200, 0x7FF, Filter::MatchBaseFormat), filter(0x300, 0x700, Filter::MatchBaseFormat)},
                   dataFrame(0x3AB, 2), true},
        AcceptCase{"error_frames_pass_raw_filters", {filter(0x200, 0x7FF, Filter::MatchBaseFormat)}, errorFrame(),
                   true}),
    [](const ::testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

// The adapter's rules know format and id but no frame type, so a filter for data frames only would
// let remote frames through. One such filter is enough for the whole list to need filterAccepts()
// on received frames.
TEST(Filters, OnlyTypeRestrictionsNeedTheSoftwareCheck)
{
    EXPECT_FALSE(filtersNeedSoftwareCheck({}));
    EXPECT_FALSE(filtersNeedSoftwareCheck({filter(1, 1, Filter::MatchBaseFormat)}));
    EXPECT_TRUE(filtersNeedSoftwareCheck(
        {filter(1, 1, Filter::MatchBaseFormat), filter(1, 1, Filter::MatchBaseFormat, QCanBusFrame::DataFrame)}));
}

// ---- bus state and error frames -------------------------------------------------------------

TEST(BusStatus, AdapterStatesMapToQtStatuses)
{
    // The last two rows fix the fallback: 4 is the first value past the known states and
    // 0xFFFFFFFF the largest, and both must give Unknown rather than an out-of-range status.
    const std::pair<quint32, QCanBusDevice::CanBusStatus> table[] = {
        {0, QCanBusDevice::CanBusStatus::Good},    {1, QCanBusDevice::CanBusStatus::Warning},
        {2, QCanBusDevice::CanBusStatus::Error},   {3, QCanBusDevice::CanBusStatus::BusOff},
        {4, QCanBusDevice::CanBusStatus::Unknown}, {0xFFFFFFFF, QCanBusDevice::CanBusStatus::Unknown},
    };
    for (const auto& [state, status] : table)
        EXPECT_EQ(busStatusFromAdapter(state), status) << "state " << state;
}

struct ReportCase {
    const char* name;
    // False passes a null pointer for the previous report, as at the start of a session; previous
    // is then just a placeholder.
    bool hasPrevious;
    ZORVIK_BusStatus previous;
    ZORVIK_BusStatus report;
    QCanBusFrame::FrameErrors errors; // NoError: no frame
    quint8 controller, protocolType, protocolLocation;
    const char* text;                 // part of the interpretation
};

class Reports : public ::testing::TestWithParam<ReportCase> {};

// Checks the frame made from two successive reports, then that describeErrorFrame() can turn the
// same frame back into text. No change worth telling gives an InvalidFrame, which callers must
// check for.
TEST_P(Reports, BecomeErrorFramesThatReadBack)
{
    const ReportCase& c = GetParam();
    const QCanBusFrame frame = errorFrameForReport(c.report, c.hasPrevious ? &c.previous : nullptr);
    if (!c.errors) {
        EXPECT_EQ(frame.frameType(), QCanBusFrame::InvalidFrame);
        return;
    }
    ASSERT_EQ(frame.frameType(), QCanBusFrame::ErrorFrame);
    EXPECT_TRUE(frame.isValid());
    EXPECT_EQ(frame.error(), c.errors);
    const QByteArray p = frame.payload();
    // Must stop the test on failure, as the lines below index fixed bytes of the payload.
    ASSERT_EQ(p.size(), 8);
    // The payload follows SocketCAN's error frame layout: controller state in byte 1, protocol
    // error type in 2, its location in 3, and the transmit and receive counters in 6 and 7.
    EXPECT_EQ(quint8(p[1]), c.controller);
    EXPECT_EQ(quint8(p[2]), c.protocolType);
    EXPECT_EQ(quint8(p[3]), c.protocolLocation);
    // A counter has one byte here, so larger values stop at 255. A transmit count of 300 must read
    // 255 and not 44, which plain truncation would give.
    EXPECT_EQ(quint8(p[6]), std::min<quint32>(c.report.txErrorCount, 255));
    EXPECT_EQ(quint8(p[7]), std::min<quint32>(c.report.rxErrorCount, 255));
    const QString text = describeErrorFrame(frame);
    EXPECT_TRUE(text.contains(QLatin1String(c.text), Qt::CaseInsensitive)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("transmit error counter %1").arg(quint8(p[6])))) << text.toStdString();
}

// Fills the struct by position to keep the table rows short: state, error code, transmit count,
// receive count, time.
constexpr ZORVIK_BusStatus st(quint32 state, quint32 lec, quint32 tx, quint32 rx, quint32 time)
{
    return ZORVIK_BusStatus{state, lec, tx, rx, time};
}

// Every frame carries the counters (SocketCAN's CAN_ERR_CNT, Qt's UnknownError bit); a protocol
// error is also a bus error, as Linux's drivers report it.
constexpr QCanBusFrame::FrameError kCnt = QCanBusFrame::UnknownError;
constexpr QCanBusFrame::FrameErrors kBusErr = QCanBusFrame::ProtocolViolationError | QCanBusFrame::BusError | kCnt;

// Reports are compared without their time: same_report_later gives no frame. A repeated error code
// counts as a new error when the counters moved, as in stuff_error_again_with_new_counters (8 to
// 16). At warning level the counters pick the side: 100 receive errors give 0x04, while two zero
// counters can't tell and give both bits, 0x04 | 0x08 = 0x0C. Code 7 stands for no new error, so
// its change from 0 yields just the counters.
INSTANTIATE_TEST_SUITE_P(
    Table, Reports,
    ::testing::Values(
        ReportCase{"first_report_all_good", false, {}, st(0, 0, 0, 0, 10), {}, 0, 0, 0, ""},
        ReportCase{"same_report_again", true, st(0, 1, 0, 0, 10), st(0, 1, 0, 0, 10), {}, 0, 0, 0, ""},
        ReportCase{"same_report_later", true, st(1, 1, 100, 0, 10), st(1, 1, 100, 0, 60), {}, 0, 0, 0, ""},
        ReportCase{"first_report_passive", false, {}, st(2, 0, 130, 0, 10), QCanBusFrame::ControllerError | kCnt, 0x20,
                   0, 0, "transmit error passive"},
        ReportCase{"warning_by_receive_errors", true, st(0, 0, 0, 0, 1), st(1, 0, 0, 100, 2),
                   QCanBusFrame::ControllerError | kCnt, 0x04, 0, 0, "receive errors at warning level"},
        ReportCase{"warning_counters_unknown", true, st(0, 0, 0, 0, 1), st(1, 0, 0, 0, 2),
                   QCanBusFrame::ControllerError | kCnt, 0x0C, 0, 0, "warning level"},
        ReportCase{"bus_off", true, st(2, 0, 200, 0, 1), st(3, 0, 255, 0, 2), QCanBusFrame::BusOffError | kCnt, 0, 0, 0,
                   "bus off"},
        ReportCase{"back_from_bus_off", true, st(3, 0, 255, 0, 1), st(0, 0, 0, 0, 2),
                   QCanBusFrame::ControllerRestartError | kCnt, 0, 0, 0, "controller restarted"},
        ReportCase{"back_to_active", true, st(2, 0, 130, 0, 1), st(0, 0, 90, 0, 2), QCanBusFrame::ControllerError | kCnt,
                   0x40, 0, 0, "back to error active"},
        ReportCase{"counters_only", true, st(1, 0, 0, 104, 1), st(1, 0, 0, 96, 2), kCnt, 0, 0, 0, "error counters"},
        ReportCase{"stuff_error", true, st(0, 0, 0, 0, 1), st(0, 1, 8, 0, 2), kBusErr, 0, 0x04, 0, "bit stuffing"},
        ReportCase{"stuff_error_again_with_new_counters", true, st(0, 1, 8, 0, 1), st(0, 1, 16, 0, 2), kBusErr, 0,
                   0x04, 0, "bit stuffing"},
        ReportCase{"form_error", true, st(0, 0, 0, 0, 1), st(0, 2, 8, 0, 2), kBusErr, 0, 0x02, 0, "form error"},
        ReportCase{"ack_error", true, st(0, 0, 0, 0, 1), st(0, 3, 8, 0, 2), kBusErr | QCanBusFrame::MissingAcknowledgmentError,
                   0, 0, 0x19, "no acknowledgement"},
        ReportCase{"recessive_bit", true, st(0, 0, 0, 0, 1), st(0, 4, 8, 0, 2), kBusErr, 0, 0x10, 0, "recessive"},
        ReportCase{"dominant_bit", true, st(0, 0, 0, 0, 1), st(0, 5, 8, 0, 2), kBusErr, 0, 0x08, 0, "dominant"},
        ReportCase{"crc_error", true, st(0, 1, 0, 8, 1), st(0, 6, 0, 16, 2), kBusErr, 0, 0, 0x08, "CRC"},
        ReportCase{"unchanged_code_gives_only_counters", true, st(0, 0, 0, 0, 1), st(0, 7, 0, 0, 2), kCnt, 0, 0, 0,
                   "error counters"},
        ReportCase{"state_and_error_together", true, st(0, 0, 0, 0, 1), st(2, 3, 300, 0, 2),
                   QCanBusFrame::ControllerError | kBusErr | QCanBusFrame::MissingAcknowledgmentError, 0x20, 0, 0x19,
                   "no acknowledgement"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// Empty text marks a frame that isn't an error frame, so callers can tell it from an error frame
// of any class.
TEST(ErrorFrames, OtherFramesHaveNoInterpretation)
{
    EXPECT_TRUE(describeErrorFrame(dataFrame(0x1, 1)).isEmpty());
    EXPECT_TRUE(describeErrorFrame(remoteFrame(0x1, 1)).isEmpty());
    // A bare error frame (no payload) still names its classes.
    QCanBusFrame bare(QCanBusFrame::ErrorFrame);
    // Two classes at once: the text must name both and not stop at the first.
    bare.setError(QCanBusFrame::TransmissionTimeoutError | QCanBusFrame::LostArbitrationError);
    const QString text = describeErrorFrame(bare);
    EXPECT_TRUE(text.contains(QLatin1String("timed out"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("arbitration lost"))) << text.toStdString();
    // The counters are read from payload bytes 6 and 7. Without a payload they must be left out,
    // not shown as zero.
    EXPECT_FALSE(text.contains(QLatin1String("counter"))) << text.toStdString();
}

// ---- texts ----------------------------------------------------------------------------------

TEST(Texts, NameEveryCodeAndStatus)
{
    // Each text carries the number next to the name, so a code the plugin doesn't know, like -99,
    // still reaches the user in full.
    const std::pair<int32_t, const char*> codes[] = {
        {ZORVIK_OK, "ZORVIK_OK (0)"},
        {ZORVIK_TIMEOUT, "ZORVIK_TIMEOUT (1)"},
        {ZORVIK_PARTIAL, "ZORVIK_PARTIAL (2)"},
        {ZORVIK_NO_DATA, "ZORVIK_NO_DATA (3)"},
        {ZORVIK_ERR_INVALID_ARG, "ZORVIK_ERR_INVALID_ARG (-1)"},
        {ZORVIK_ERR_INVALID_HANDLE, "ZORVIK_ERR_INVALID_HANDLE (-2)"},
        {ZORVIK_ERR_NO_DEVICE, "ZORVIK_ERR_NO_DEVICE (-3)"},
        {ZORVIK_ERR_BUSY, "ZORVIK_ERR_BUSY (-4)"},
        {ZORVIK_ERR_NOT_CONNECTED, "ZORVIK_ERR_NOT_CONNECTED (-5)"},
        {ZORVIK_ERR_IO, "ZORVIK_ERR_IO (-6)"},
        {ZORVIK_ERR_INTERNAL, "ZORVIK_ERR_INTERNAL (-7)"},
        {-99, "unknown code (-99)"},
    };
    for (const auto& [code, text] : codes)
        EXPECT_EQ(returnCodeText(code).toStdString(), text);
    // The known statuses start at 1, so a zeroed record reads as unknown and not as acknowledged.
    const std::pair<int32_t, const char*> statuses[] = {
        {ZORVIK_TX_ACKNOWLEDGED, "acknowledged (1)"},
        {ZORVIK_TX_WRITE_FAILED, "USB write failed (2)"},
        {ZORVIK_TX_CANCELLED, "cancelled (3)"},
        {ZORVIK_TX_NOT_ACKNOWLEDGED, "not acknowledged (4)"},
        {0, "unknown status (0)"},
    };
    for (const auto& [status, text] : statuses)
        EXPECT_EQ(txStatusText(status).toStdString(), text);
}

TEST(Texts, SerialFromDevicePaths)
{
    // The serial is the part between the second and third '#', returned in its own case, while the
    // ids before it match in either case. A path with an interface part (mi_00) yields whatever
    // stands in that place, here 7&1a2b. Another vendor's device and a text that isn't a path both
    // give an empty string.
    const std::pair<const char*, const char*> table[] = {
        {"\\\\?\\USB#VID_0CAA&PID_1250#5A0000000001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", "5A0000000001"},
        {"\\\\?\\usb#vid_0caa&pid_1250#abc#{guid}", "abc"},
        {"\\\\?\\usb#vid_0caa&pid_1250&mi_00#7&1a2b#{guid}", "7&1a2b"},
        {"\\\\?\\usb#vid_1234&pid_1250#abc#{guid}", ""},
        {"garbage", ""},
    };
    for (const auto& [path, serial] : table)
        EXPECT_EQ(serialFromPath(QString::fromLatin1(path)).toStdString(), serial) << path;
}
