// candump's screen lines, byte for byte. The expected lines are what candump 2020.11 prints for
// the same frames (its long format, the indentation once an extended frame was seen, -x, -a, -c,
// -e and the time stamp column).
#include <hostcan/error_frames.h>
#include "cli/dump_format.h"
#include <hostcan/frame_text.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using hostcan::SocketCanFrame;

// The identifier is in SocketCAN form, with the kind of frame in its top bits: 0x80000000
// extended, 0x40000000 remote, 0x20000000 error. The length follows from the data unless it is
// given, which the remote frame needs: it has no data bytes and yet a length of 3. The data must
// fit the frame's array, since the copy does not check it.
SocketCanFrame classic(uint32_t canId, std::vector<uint8_t> data, uint8_t length = 0xFF)
{
    SocketCanFrame f;
    f.canId = canId;
    // 0xFF can stand for "not given" because no CAN frame is that long: a CAN FD frame ends at 64
    // bytes.
    f.length = length == 0xFF ? static_cast<uint8_t>(data.size()) : length;
    for (size_t i = 0; i < data.size(); ++i)
        f.data[i] = data[i];
    return f;
}

// Flag bit 1 is BRS and bit 2 is ESI, so 3 sets both; the -x columns show them as B and E. The
// length is the plain byte count and is not rounded to a CAN FD size, so pass 0 to 8 bytes or a
// valid longer size such as 12.
SocketCanFrame fd(uint32_t canId, uint8_t flags, std::vector<uint8_t> data)
{
    SocketCanFrame f = classic(canId, data);
    f.fd = true;
    f.fdFlags = flags;
    return f;
}

struct Step {
    SocketCanFrame frame;
    const char* line;
};

// The mixed sequence of the acceptance check: classic, zero-length, remote, ASCII-able data, CAN
// FD with and without BRS, zero-length CAN FD, an extended frame and the standard ones after it,
// an error frame.
std::vector<SocketCanFrame> mixedFrames()
{
    // One CAN FD and one extended frame are marked as sent, so that the direction column has both
    // RX and TX to show.
    SocketCanFrame tx = fd(0x123, 1, {0x41, 0x42, 0x43, 0x44});
    tx.tx = true;
    SocketCanFrame txExtended = classic(0x80012345, {0x11, 0x22});
    txExtended.tx = true;
    // The order is part of the test, since the expected lists are matched by index. The extended
    // frame stands eighth: the seven before it must print without indentation, and the two
    // standard frames after it with five more spaces before the identifier. A frame added here
    // needs a line at the same place in each list.
    return {
        classic(0x123, {0xDE, 0xAD, 0xBE, 0xEF}),
        classic(0x123, {}),
        classic(0x40000123, {}, 3),
        classic(0x001, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}),
        tx,
        fd(0x123, 0, {}),
        fd(0x456, 3, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}),
        txExtended,
        classic(0x123, {0x7F}),
        fd(0x123, 2, {0xAA, 0xBB, 0xCC, 0xDD}),
        classic(0x20000004, {0x00, 0x04, 0, 0, 0, 0, 0, 0}),
    };
}

// Formats the mixed frames and compares them one by one with the wanted lines. With stamps set,
// frame i gets 1000 * (i + 1) microseconds: frame 0 shows .001000 and frame 10 shows .011000.
void expectLines(zcli::ScreenOptions options, const std::vector<std::string>& want, bool stamps = false)
{
    // One formatter serves the whole sequence because it remembers that an extended frame was
    // seen. A new one for each frame would lose the indentation of the ninth and tenth lines.
    zcli::ScreenFormatter screen(options);
    const std::vector<SocketCanFrame> frames = mixedFrames();
    // This has to stop the helper before the loop, which would otherwise read past the end of a
    // shorter list.
    ASSERT_EQ(frames.size(), want.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        std::string stamp;
        if (stamps) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "(1600000000.%06u)", static_cast<unsigned>(1000 * (i + 1)));
            stamp = buf;
        }
        EXPECT_EQ(screen.line(frames[i], 0, stamp), want[i]) << "frame " << i;
    }
}

// A classic length is one digit in brackets and a CAN FD length two, with one space less before
// it, so "  [04]" and "   [4]" end in the same column. A frame without data keeps the space after
// the bracket, which is easily lost when these strings are edited. The error frame prints its
// identifier with the flag bit in it, as 20000004.
TEST(CandumpScreen, PlainLinesMatchCandump)
{
    expectLines({}, {
                        "  can0  123   [4]  DE AD BE EF",
                        "  can0  123   [0] ",
                        "  can0  123   [3]  remote request",
                        "  can0  001   [8]  31 32 33 34 35 36 37 38",
                        "  can0  123  [04]  41 42 43 44",
                        "  can0  123  [00] ",
                        "  can0  456  [12]  00 11 22 33 44 55 66 77 88 99 AA BB",
                        "  can0  00012345   [2]  11 22",
                        "  can0       123   [1]  7F",
                        "  can0       123  [04]  AA BB CC DD",
                        "  can0  20000004   [8]  00 04 00 00 00 00 00 00   ERRORFRAME",
                    });
}

// The three columns are direction, BRS and ESI. Flags 1 on the sent frame give "TX B -", flags 3
// give "RX B E" and flags 2 give "RX - E"; classic frames show two dashes. The indentation after
// an extended frame comes behind these columns, directly before the identifier.
TEST(CandumpScreen, ExtraInfoShowsDirectionAndFdFlags)
{
    zcli::ScreenOptions o;
    o.extra = true;
    expectLines(o, {
                       "  can0  RX - -  123   [4]  DE AD BE EF",
                       "  can0  RX - -  123   [0] ",
                       "  can0  RX - -  123   [3]  remote request",
                       "  can0  RX - -  001   [8]  31 32 33 34 35 36 37 38",
                       "  can0  TX B -  123  [04]  41 42 43 44",
                       "  can0  RX - -  123  [00] ",
                       "  can0  RX B E  456  [12]  00 11 22 33 44 55 66 77 88 99 AA BB",
                       "  can0  TX - -  00012345   [2]  11 22",
                       "  can0  RX - -       123   [1]  7F",
                       "  can0  RX - E       123  [04]  AA BB CC DD",
                       "  can0  RX - -  20000004   [8]  00 04 00 00 00 00 00 00   ERRORFRAME",
                   });
}

// The column starts where it would after eight bytes: those take 23 characters and three spaces
// follow, so four bytes (11 characters) are padded with 15 spaces. Bytes that cannot be printed,
// such as 0x11 and 0x7F, become dots, while 0x22 is a real quotation mark. The remote frame, the
// error frame and the 12-byte CAN FD frame get no column.
TEST(CandumpScreen, AsciiColumnStandsBehindEightBytes)
{
    zcli::ScreenOptions o;
    o.ascii = true;
    expectLines(o, {
                       "  can0  123   [4]  DE AD BE EF               '....'",
                       "  can0  123   [0]                            ''",
                       "  can0  123   [3]  remote request",
                       "  can0  001   [8]  31 32 33 34 35 36 37 38   '12345678'",
                       "  can0  123  [04]  41 42 43 44               'ABCD'",
                       "  can0  123  [00]                            ''",
                       "  can0  456  [12]  00 11 22 33 44 55 66 77 88 99 AA BB",
                       "  can0  00012345   [2]  11 22                     '.\"'",
                       "  can0       123   [1]  7F                        '.'",
                       "  can0       123  [04]  AA BB CC DD               '....'",
                       "  can0  20000004   [8]  00 04 00 00 00 00 00 00   ERRORFRAME",
                   });
}

// The options must combine without moving each other's columns: stamp, interface, direction and
// flags, identifier, length, data, text. A stamped line starts with one space instead of two, and
// two spaces part the stamp from the interface.
TEST(CandumpScreen, TimeStampsExtraAndAsciiTogether)
{
    zcli::ScreenOptions o;
    o.ascii = true;
    o.extra = true;
    expectLines(o,
                {
                    " (1600000000.001000)  can0  RX - -  123   [4]  DE AD BE EF               '....'",
                    " (1600000000.002000)  can0  RX - -  123   [0]                            ''",
                    " (1600000000.003000)  can0  RX - -  123   [3]  remote request",
                    " (1600000000.004000)  can0  RX - -  001   [8]  31 32 33 34 35 36 37 38   '12345678'",
                    " (1600000000.005000)  can0  TX B -  123  [04]  41 42 43 44               'ABCD'",
                    " (1600000000.006000)  can0  RX - -  123  [00]                            ''",
                    " (1600000000.007000)  can0  RX B E  456  [12]  00 11 22 33 44 55 66 77 88 99 AA BB",
                    " (1600000000.008000)  can0  TX - -  00012345   [2]  11 22                     '.\"'",
                    " (1600000000.009000)  can0  RX - -       123   [1]  7F                        '.'",
                    " (1600000000.010000)  can0  RX - E       123  [04]  AA BB CC DD               '....'",
                    " (1600000000.011000)  can0  RX - -  20000004   [8]  00 04 00 00 00 00 00 00   ERRORFRAME",
                },
                true);
}

TEST(CandumpScreen, ColourLevels)
{
    // Colour by identifier: 0x123 % 6 is 3, candump's fourth colour (bold).
    const SocketCanFrame f = classic(0x123, {0xDE, 0xAD});
    // 6 % 6 is 0, which picks the first colour, blue. Its sequence has two parts, bold and then
    // the colour, where the frame above needs bold alone.
    const SocketCanFrame blue = classic(0x006, {0x01});
    struct Case {
        int level;
        bool extra;
        const char* stamp;
        const SocketCanFrame* frame;
        const char* line;
    };
    // Level 1 colours the interface, and the -x columns if shown, and resets before the
    // identifier. Level 2 runs from the interface to the end of the line. Level 3 starts one
    // character earlier so that the stamp is coloured too; without a stamp the second leading
    // space therefore falls inside the colour. Level 4 gives the same line as level 3 here.
    const std::vector<Case> cases = {
        {1, false, "", &blue, "  \33[1m\33[34mcan0\33[0m  006   [1]  01"},
        {1, false, "", &f, "  \33[1mcan0\33[0m  123   [2]  DE AD"},
        {2, false, "", &blue, "  \33[1m\33[34mcan0  006   [1]  01\33[0m"},
        {3, false, "(1600000000.001000)", &blue, " \33[1m\33[34m(1600000000.001000)  can0  006   [1]  01\33[0m"},
        {3, false, "", &blue, " \33[1m\33[34m can0  006   [1]  01\33[0m"},
        {4, false, "", &blue, " \33[1m\33[34m can0  006   [1]  01\33[0m"},
        {1, true, "", &blue, "  \33[1m\33[34mcan0  RX - -\33[0m  006   [1]  01"},
    };
    for (const Case& c : cases) {
        zcli::ScreenOptions o;
        o.colour = c.level;
        o.extra = c.extra;
        zcli::ScreenFormatter screen(o);
        EXPECT_EQ(screen.line(*c.frame, 0, c.stamp), c.line) << c.level;
    }
    // The six colours in candump's order, picked by the identifier.
    const char* colours[] = {"\33[1m\33[34m", "\33[1m\33[31m", "\33[1m\33[32m",
                             "\33[1m",         "\33[1m\33[35m", "\33[1m\33[36m"};
    // Twelve identifiers go through the six colours twice, so the return to the first one at 6 is
    // covered as well.
    for (uint32_t id = 0; id < 12; ++id) {
        zcli::ScreenOptions o;
        o.colour = 2;
        zcli::ScreenFormatter screen(o);
        // Only the start of the line is compared: two spaces, the colour sequence and the four
        // characters of "can0". For identifier 3 that is 2 + 4 + 4 = 10 characters. What follows
        // differs with the identifier and is checked by the cases above.
        EXPECT_EQ(screen.line(classic(id, {}), 0).substr(0, 2 + std::strlen(colours[id % 6]) + 4),
                  std::string("  ") + colours[id % 6] + "can0")
            << id;
    }
}

// The low bits of the identifier name the classes of error, and the data bytes hold the details:
// byte 0 the arbitration bit, byte 1 the controller state, bytes 2 and 3 the kind and place of a
// protocol violation, bytes 6 and 7 the transmit and receive counters.
TEST(CandumpScreen, ErrorFramesAreExplainedWithE)
{
    struct Case {
        SocketCanFrame frame;
        const char* text;
    };
    // Explanations come in the order of the class bits, each on its own line behind a tab: 0xC8 is
    // 0x08 + 0x40 + 0x80, so protocol violation, bus-off, bus error. The counters come last and
    // appear once either byte is not zero, even though no class bit announces them in these
    // frames. The transceiver byte 7 is not spelled out.
    const std::vector<Case> cases = {
        {classic(0x20000004, {0, 0x04, 0, 0, 0, 0, 0, 0}), "controller-problem{rx-error-warning}"},
        {classic(0x2000000C, {0, 0x08, 0x04, 0, 0, 0, 0, 0}),
         "controller-problem{tx-error-warning}\n\tprotocol-violation{{bit-stuffing-error}{}}"},
        {classic(0x20000040, {0, 0, 0, 0, 0, 0, 0, 0}), "bus-off"},
        {classic(0x20000020, {0, 0, 0, 0, 0, 0, 0, 0}), "no-acknowledgement-on-tx"},
        {classic(0x20000100, {0, 0, 0, 0, 0, 0, 0, 0}), "restarted-after-bus-off"},
        {classic(0x20000008, {0, 0, 0x10, 0x08, 0, 0, 0, 0}), "protocol-violation{{tx-recessive-bit-error}{crc-sequence}}"},
        {classic(0x20000004, {0, 0x40, 0, 0, 0, 0, 0, 0}), "controller-problem{back-to-error-active}"},
        {classic(0x200000C8, {0, 0, 0x06, 0x08, 0, 0, 0, 0}),
         "protocol-violation{{frame-format-error,bit-stuffing-error}{crc-sequence}}\n\tbus-off\n\tbus-error"},
        {classic(0x20000088, {0, 0, 0, 0, 0, 0, 0xFF, 0}),
         "protocol-violation{{}{}}\n\tbus-error\n\terror-counter-tx-rx{{255}{0}}"},
        {classic(0x20000004, {0, 0x04, 0, 0, 0, 0, 2, 1}),
         "controller-problem{rx-error-warning}\n\terror-counter-tx-rx{{2}{1}}"},
        {classic(0x20000002, {5, 0, 0, 0, 0, 0, 0, 0}), "lost-arbitration{at bit 5}"},
        {classic(0x20000001, {0, 0, 0, 0, 0, 0, 0, 0}), "tx-timeout"},
        {classic(0x20000010, {0, 0, 0, 0, 7, 0, 0, 0}), "transceiver-status"},
        {classic(0x20000088, {0, 0, 0x0C, 0x19, 0, 0, 0, 0}),
         "protocol-violation{{bit-stuffing-error,tx-dominant-bit-error}{acknowledge-slot}}\n\tbus-error"},
        {classic(0x20000004, {0, 0x7F, 0, 0, 0, 0, 0, 0}),
         "controller-problem{rx-overflow,tx-overflow,rx-error-warning,tx-error-warning,rx-error-passive,"
         "tx-error-passive,back-to-error-active}"},
        {classic(0x20000008, {0, 0, 0xFF, 0x01, 0, 0, 0, 0}),
         "protocol-violation{{single-bit-error,frame-format-error,bit-stuffing-error,tx-dominant-bit-error,"
         "tx-recessive-bit-error,bus-overload,active-error,error-on-tx}{unspecified}}"},
    };
    for (const Case& c : cases) {
        zcli::ScreenOptions o;
        o.errorText = true;
        zcli::ScreenFormatter screen(o);
        const std::string line = screen.line(c.frame, 0);
        // The frame's own part is taken from formatLongFrame, so this test pins only what -e adds
        // around it. The exact form of an error frame's line is pinned by the mixed sequence.
        const std::string want = zcli::formatLongFrame(c.frame, false, false);
        EXPECT_EQ(line, "  can0  " + want + "\n\t" + c.text);
        // and in colour, the colour ends after the explanation
        o.colour = 2;
        zcli::ScreenFormatter coloured(o);
        const std::string colouredLine = coloured.line(c.frame, 0);
        EXPECT_EQ(colouredLine.substr(colouredLine.size() - 4), "\33[0m");
    }
    // Every location of error.h by its code.
    const std::vector<std::pair<uint8_t, const char*>> locations = {
        {0x00, ""},           {0x03, "start-of-frame"}, {0x02, "id.28-to-id.21"}, {0x06, "id.20-to-id.18"},
        {0x04, "bit-srtr"},   {0x05, "bit-ide"},        {0x07, "id.17-to-id.13"}, {0x0F, "id.12-to-id.5"},
        {0x0E, "id.4-to-id.0"}, {0x0C, "bit-rtr"},      {0x0D, "reserved-bit-1"}, {0x09, "reserved-bit-0"},
        {0x0B, "data-length-code"}, {0x0A, "data-field"}, {0x08, "crc-sequence"}, {0x18, "crc-delimiter"},
        {0x19, "acknowledge-slot"}, {0x1B, "acknowledge-delimiter"}, {0x1A, "end-of-frame"}, {0x12, "intermission"},
        {0x11, "active-error-flag"}, {0x13, "tolerate-dominant-bits"}, {0x16, "passive-error-flag"},
        {0x17, "error-delimiter"}, {0x1C, "overload-flag"}, {0x10, "unspecified"}, {0x20, ""}};
    // Byte 2 stays zero, so the first pair of braces is empty and only the location varies. Codes
    // 0x00 and 0x20 leave the second pair empty too, unlike 0x10, which is named "unspecified".
    // The separator "|" must not show up, because a single class gives nothing to join.
    for (const auto& l : locations)
        EXPECT_EQ(hostcan::describeErrorFrame(classic(0x20000008, {0, 0, 0, l.first, 0, 0, 0, 0}), "|"),
                  std::string("protocol-violation{{}{") + l.second + "}}")
            << int(l.first);
}

TEST(CandumpScreen, LogLinesOfEveryKind)
{
    // One # marks a classic frame; two mark CAN FD, with one hex digit of flags before the data,
    // so 123##141424344 is flags 1 and the bytes 41 42 43 44. A remote frame writes its length
    // after R. An extended identifier has eight digits even when its value is small, and an error
    // frame keeps its flag bit in the identifier. The time is in microseconds: 1600000000001000
    // becomes 1600000000.001000.
    const std::vector<std::pair<SocketCanFrame, const char*>> cases = {
        {classic(0x123, {0xDE, 0xAD, 0xBE, 0xEF}), "(1600000000.001000) can0 123#DEADBEEF"},
        {classic(0x123, {}), "(1600000000.001000) can0 123#"},
        {classic(0x40000123, {}, 3), "(1600000000.001000) can0 123#R3"},
        {fd(0x123, 1, {0x41, 0x42, 0x43, 0x44}), "(1600000000.001000) can0 123##141424344"},
        {fd(0x123, 0, {}), "(1600000000.001000) can0 123##0"},
        {fd(0x123, 2, {0xAA, 0xBB, 0xCC, 0xDD}), "(1600000000.001000) can0 123##2AABBCCDD"},
        {classic(0x80012345, {0x11, 0x22}), "(1600000000.001000) can0 00012345#1122"},
        {classic(0x2000000C, {0, 0x08, 0x04, 0, 0, 0, 0, 0}), "(1600000000.001000) can0 2000000C#0008040000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zcli::formatLogLine(1600000000001000ull, 0, c.first), c.second);
}

} // namespace
