// The messages of a CAN_RAW socket and the library's frames: what the bridge writes for each kind
// of frame, and what it sends (or refuses) for each message it reads.
#if defined(__linux__)

#include "bridge/can_bridge.h"
#include "bridge/socketcan_codec.h"

#include <gtest/gtest.h>

#include <linux/can.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a library frame whose data counts up from `seed`. The memset matters because the
// round-trip test compares whole structs with memcmp, so unused data and padding must be zero. A
// remote frame keeps its length, which is the length it requests, but carries no data.
ZORVIK_Frame frame(uint32_t id, uint8_t flags, uint8_t length, uint8_t seed = 0x10)
{
    ZORVIK_Frame f;
    std::memset(&f, 0, sizeof f);
    f.id = id;
    f.flags = flags;
    f.length = length;
    if (!(flags & ZORVIK_FLAG_REMOTE))
        for (int i = 0; i < length && i < 64; ++i)
            f.data[i] = static_cast<uint8_t>(seed + i);
    return f;
}

// The bytes of a struct can_frame as a CAN_RAW socket passes them. The length is stored unchecked
// while the data stops at 8 bytes, so a malformed message with length 9 can be built without
// writing past the array.
std::vector<uint8_t> classicMessage(canid_t id, uint8_t length, uint8_t seed = 0x10)
{
    struct can_frame m;
    std::memset(&m, 0, sizeof m);
    m.can_id = id;
    m.can_dlc = length;
    if (!(id & CAN_RTR_FLAG))
        for (int i = 0; i < length && i < 8; ++i)
            m.data[i] = static_cast<uint8_t>(seed + i);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
    return std::vector<uint8_t>(p, p + sizeof m);
}

// The same for struct canfd_frame, whose greater size is what sets it apart from a classic
// message. The flags are taken as given, so a case can leave CANFD_FDF out, and a length of 65 is
// stored although only 64 data bytes are filled.
std::vector<uint8_t> fdMessage(canid_t id, uint8_t flags, uint8_t length, uint8_t seed = 0x10)
{
    struct canfd_frame m;
    std::memset(&m, 0, sizeof m);
    m.can_id = id;
    m.flags = flags;
    m.len = length;
    for (int i = 0; i < length && i < 64; ++i)
        m.data[i] = static_cast<uint8_t>(seed + i);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
    return std::vector<uint8_t>(p, p + sizeof m);
}

std::vector<uint8_t> encoded(const ZORVIK_Frame& f)
{
    uint8_t out[zbridge::kFdMessageSize];
    // The buffer starts out non-zero so that a byte the encoder forgets to write shows up as a
    // difference.
    std::memset(out, 0xEE, sizeof out);
    // The returned size decides how much is compared, so a frame written in the wrong message
    // format fails on length as well.
    const size_t n = zbridge::encodeMessage(f, out);
    return std::vector<uint8_t>(out, out + n);
}

// Identifier flags move into the top bits of can_id, and the FD flags into the flags byte.
// ZORVIK_FLAG_ERROR has no counterpart in the message and is dropped, because CAN_ERR_FLAG would
// turn the data frame into an error report.
TEST(BridgeCodec, EachFrameKindIsWrittenAsCanRawDeliversIt)
{
    struct Case {
        const char* what;
        ZORVIK_Frame frame;
        std::vector<uint8_t> message;
    };
    const std::vector<Case> cases = {
        {"classic, 11-bit", frame(0x123, 0, 8), classicMessage(0x123, 8)},
        {"classic, empty", frame(0x7FF, 0, 0), classicMessage(0x7FF, 0)},
        {"classic, 29-bit", frame(0x1ABCDEF0, ZORVIK_FLAG_EXTENDED, 3), classicMessage(0x1ABCDEF0 | CAN_EFF_FLAG, 3)},
        {"remote with its requested length", frame(0x7DF, ZORVIK_FLAG_REMOTE, 3), classicMessage(0x7DF | CAN_RTR_FLAG, 3)},
        {"remote, 29-bit", frame(0x18DB33F1, ZORVIK_FLAG_REMOTE | ZORVIK_FLAG_EXTENDED, 8),
         classicMessage(0x18DB33F1 | CAN_RTR_FLAG | CAN_EFF_FLAG, 8)},
        {"a frame that came with a bus error is still the frame", frame(0x100, ZORVIK_FLAG_ERROR, 2),
         classicMessage(0x100, 2)},
        {"CAN FD without BRS", frame(0x123, ZORVIK_FLAG_FD, 12), fdMessage(0x123, CANFD_FDF, 12)},
        {"CAN FD with BRS", frame(0x123, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, 64),
         fdMessage(0x123, CANFD_FDF | CANFD_BRS, 64)},
        {"CAN FD with ESI, 29-bit", frame(0x1F000001, ZORVIK_FLAG_FD | ZORVIK_FLAG_ESI | ZORVIK_FLAG_EXTENDED, 8),
         fdMessage(0x1F000001 | CAN_EFF_FLAG, CANFD_FDF | CANFD_ESI, 8)},
        {"CAN FD, empty", frame(0x001, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, 0), fdMessage(0x001, CANFD_FDF | CANFD_BRS, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encoded(c.frame), c.message) << c.what;
}

TEST(BridgeCodec, EachMessageGivesTheFrameToSendOrTheReasonWhyNot)
{
    using zbridge::Refusal;
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        // The flags that recvmsg reports: MSG_DONTROUTE marks a frame sent from this host,
        // MSG_CONFIRM one sent through this very socket, and MSG_TRUNC a message cut short. Only
        // the last two lead to a refusal; sending a confirmed frame would return to the bus what
        // the bridge itself took from it.
        int messageFlags;
        bool fdSession;
        Refusal expected;
        ZORVIK_Frame frame; // when sendable
    };
    // A classic message has 16 bytes and a CAN FD message 72, so 80 is beyond both and 8 below
    // both.
    std::vector<uint8_t> longMessage(80, 0);
    std::vector<uint8_t> shortMessage(8, 0);
    std::vector<uint8_t> nine = fdMessage(0x1F00FF00 | CAN_EFF_FLAG, CANFD_FDF, 9);
    // CAN FD has no length between 8 and 12, so 9 bytes go out as 12. The helper would fill the
    // three added bytes with 0x19 to 0x1B; the loop sets them to the zeros the decoder must put
    // there.
    ZORVIK_Frame padded = frame(0x1F00FF00, ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_FD, 12);
    for (int i = 9; i < 12; ++i)
        padded.data[i] = 0;
    const std::vector<Case> cases = {
        {"classic in a classic session", classicMessage(0x123, 8), 0, false, Refusal::None, frame(0x123, 0, 8)},
        {"from another program on the interface", classicMessage(0x123, 1), MSG_DONTROUTE, false, Refusal::None,
         frame(0x123, 0, 1)},
        {"29-bit", classicMessage(0x1ABCDEF0 | CAN_EFF_FLAG, 2), 0, false, Refusal::None,
         frame(0x1ABCDEF0, ZORVIK_FLAG_EXTENDED, 2)},
        {"remote in a classic session", classicMessage(0x7DF | CAN_RTR_FLAG, 3), 0, false, Refusal::None,
         frame(0x7DF, ZORVIK_FLAG_REMOTE, 3)},
        {"remote in a CAN FD session", classicMessage(0x7DF | CAN_RTR_FLAG, 3), 0, true, Refusal::None,
         frame(0x7DF, ZORVIK_FLAG_REMOTE, 3)},
        {"CAN FD with BRS", fdMessage(0x123, CANFD_FDF | CANFD_BRS, 64), 0, true, Refusal::None,
         frame(0x123, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, 64)},
        {"CAN FD from an older kernel, without FDF", fdMessage(0x123, 0, 8), 0, true, Refusal::None,
         frame(0x123, ZORVIK_FLAG_FD, 8)},
        {"CAN FD length between the steps is padded", nine, 0, true, Refusal::None, padded},
        {"our own frame read back", classicMessage(0x123, 8), MSG_CONFIRM, false, Refusal::OwnFrame, {}},
        {"our own CAN FD frame read back", fdMessage(0x123, CANFD_FDF, 8), MSG_CONFIRM, true, Refusal::OwnFrame, {}},
        {"error frame", classicMessage(CAN_ERR_FLAG | 0x004, 8), 0, false, Refusal::ErrorFrame, {}},
        {"CAN FD with ESI", fdMessage(0x123, CANFD_FDF | CANFD_ESI, 8), 0, true, Refusal::ErrorStateIndicator, {}},
        {"classic data in a CAN FD session", classicMessage(0x123, 8), 0, true, Refusal::ClassicDataInFdSession, {}},
        {"CAN FD in a classic session", fdMessage(0x123, CANFD_FDF, 8), 0, false, Refusal::FdInClassicSession, {}},
        {"11-bit id beyond 7FF", classicMessage(0x800, 1), 0, false, Refusal::Malformed, {}},
        {"classic length beyond 8", classicMessage(0x123, 9), 0, false, Refusal::Malformed, {}},
        {"CAN FD length beyond 64", fdMessage(0x123, CANFD_FDF, 65), 0, true, Refusal::Malformed, {}},
        {"remote bit on CAN FD", fdMessage(0x123 | CAN_RTR_FLAG, CANFD_FDF, 0), 0, true, Refusal::Malformed, {}},
        {"neither size", shortMessage, 0, false, Refusal::Malformed, {}},
        {"a longer message", longMessage, 0, true, Refusal::Malformed, {}},
        {"truncated", fdMessage(0x123, CANFD_FDF, 8), MSG_TRUNC, true, Refusal::Malformed, {}},
    };
    for (const Case& c : cases) {
        ZORVIK_Frame out;
        // Filled with a pattern so that a field the decoder leaves alone, such as the channel,
        // cannot pass by being zero already.
        std::memset(&out, 0x5A, sizeof out);
        const Refusal got = zbridge::decodeMessage(c.message.data(), c.message.size(), c.messageFlags, c.fdSession, out);
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected)) << c.what;
        // The output frame counts only when the message can be sent; for a refusal the table holds
        // an empty frame.
        if (c.expected != Refusal::None || got != Refusal::None)
            continue;
        EXPECT_EQ(out.id, c.frame.id) << c.what;
        EXPECT_EQ(out.flags, c.frame.flags) << c.what;
        EXPECT_EQ(out.length, c.frame.length) << c.what;
        EXPECT_EQ(out.channel, 0) << c.what;
        // All 64 bytes are compared, so those beyond the length must be zero as well.
        EXPECT_EQ(std::memcmp(out.data, c.frame.data, sizeof out.data), 0) << c.what;
    }
}

TEST(BridgeCodec, EveryFrameSurvivesTheRoundTrip)
{
    // Classic and remote frames go through a classic session, since a CAN FD session refuses
    // classic data. Frames with the error flag or ESI are left out: the first loses its flag when
    // encoded and the second is refused when decoded.
    const ZORVIK_Frame frames[] = {
        frame(0x000, 0, 0), frame(0x7FF, 0, 8), frame(0x1FFFFFFF, ZORVIK_FLAG_EXTENDED, 5),
        frame(0x55, ZORVIK_FLAG_REMOTE, 8),
    };
    for (const ZORVIK_Frame& f : frames) {
        const std::vector<uint8_t> m = encoded(f);
        ZORVIK_Frame back;
        ASSERT_EQ(zbridge::decodeMessage(m.data(), m.size(), 0, false, back), zbridge::Refusal::None);
        // `back` starts uninitialised, so equality over the whole struct needs the decoder to set
        // all of it.
        EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0) << std::hex << f.id;
    }
    // Only lengths that CAN FD can carry; one in between would come back padded and differ.
    for (uint8_t length : {0, 1, 8, 12, 16, 20, 24, 32, 48, 64}) {
        const ZORVIK_Frame f = frame(0x321, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, length);
        const std::vector<uint8_t> m = encoded(f);
        ZORVIK_Frame back;
        ASSERT_EQ(zbridge::decodeMessage(m.data(), m.size(), 0, true, back), zbridge::Refusal::None);
        EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0) << int(length);
    }
}

TEST(BridgeCodec, SummarySaysWhatWentWhereAndWhatWasNotSent)
{
    zbridge::BridgeCounts c;
    c.toInterface = 120;
    c.toAdapter = 80;
    c.acknowledged = 80;
    // Counts of zero are left out of the text, so a run without trouble ends after the
    // acknowledged frames.
    EXPECT_EQ(zbridge::summaryText(c, "vcan0"), "120 frame(s) adapter -> vcan0, 80 frame(s) vcan0 -> adapter (80 acknowledged)");
    c.acknowledged = 75;
    // Of 80 frames sent, 75 were acknowledged and 3 were not, which leaves 80 - 75 - 3 = 2 without
    // an outcome.
    c.notAcknowledged = 3;
    // The refusal counters are indexed by the numeric value of Refusal, so the array has to keep
    // up with the enum.
    c.refused[static_cast<int>(zbridge::Refusal::ErrorFrame)] = 2;
    c.refused[static_cast<int>(zbridge::Refusal::ClassicDataInFdSession)] = 1;
    EXPECT_EQ(zbridge::summaryText(c, "vcan0"),
              "120 frame(s) adapter -> vcan0, 80 frame(s) vcan0 -> adapter (75 acknowledged, 3 not acknowledged, 2 "
              "without an outcome yet), not sent: 2 error frame(s), 1 classic data frame(s), which a CAN FD "
              "session cannot send");
}

} // namespace

#else

#include <gtest/gtest.h>

// Keeps one test in the program on other platforms, so the report shows a skip with its reason.
TEST(BridgeCodec, NeedsLinux)
{
    GTEST_SKIP() << "the bridge joins the adapter to SocketCAN, which only Linux has";
}

#endif
