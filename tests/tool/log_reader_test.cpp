/*
 * Reads candump log files line by line and checks what the reader makes of each line. After open,
 * next gives a record, a line without a frame, a frame that cannot be sent, an error or the end;
 * rewind starts the same file again. An error puts its text in the error argument, while the
 * reason for a skipped frame comes from why() and its kind from skip(). Line numbers count
 * physical lines, blank ones included, so messages point to the right place in the file. The last
 * test holds the reader to a fixed line buffer.
 */
#include "cli/log_reader.h"

#include <hostcan/frame_text.h>

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using tooltest::TempDir;
using Result = zcli::LogReader::Result;

// Shows the needle and the searched text on failure; both arguments are evaluated again for the
// message.
#define EXPECT_CONTAINS(haystack, needle) \
    EXPECT_NE((haystack).find(needle), std::string::npos) << "missing: " << (needle) << "\nin: " << (haystack)

// Builds one log line from a time in microseconds: 1600000000000100 becomes (1600000000.000100),
// followed by interface and frame.
std::string logLine(uint64_t us, const char* interface, const std::string& frame)
{
    char stamp[40];
    // The fraction must be padded to six digits: 100 microseconds written as .100 would mean
    // 100000. Even the largest 64-bit time needs only 24 characters, so the buffer of 40 is
    // enough.
    std::snprintf(stamp, sizeof stamp, "(%llu.%06llu) ", static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    return stamp + std::string(interface) + " " + frame;
}

TEST(LogReader, GivesEveryFrameInOrderReadyToSendAndCanStartAgain)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Blank lines, CR LF line ends, another interface and a last line without its line feed.
    const std::string file = dir.write("a.log", "(1600000000.000000) can0 123#DEADBEEF\n"
                                                "\n   \t\n"
                                                "(1600000000.100000) can3 1F334455#1122\r\n"
                                                "(1600000000.200000) vcan0 7FF#R");
    zcli::LogReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(file, false, error)) << error;
    // The second pass expects the same frames, times and line numbers, so rewind has to reset the
    // line count as well as the position.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        struct Want {
            const char* frame;
            uint64_t timeUs;
            unsigned line;
        };
        const Want want[] = {{"123#DEADBEEF", 1600000000000000ull, 1},
                             {"1F334455#1122", 1600000000100000ull, 4},
                             {"7FF#R", 1600000000200000ull, 5}};
        for (const Want& w : want) {
            zcli::LogRecord r;
            ASSERT_EQ(reader.next(r, error), Result::Record) << error;
            EXPECT_EQ(hostcan::formatFrame(r.frame), w.frame);
            EXPECT_EQ(r.timeUs, w.timeUs);
            EXPECT_EQ(r.frame.channel, 0u) << "every interface goes to the session's channel";
            // The recorded time is handed over in the record's timeUs, while the frame itself goes
            // out with a zero time stamp.
            EXPECT_EQ(r.frame.timestampUs, 0u);
            EXPECT_EQ(reader.lineNumber(), w.line);
        }
        zcli::LogRecord r;
        EXPECT_EQ(reader.next(r, error), Result::End);
        // The end is stable: asking again gives End once more until rewind is called.
        EXPECT_EQ(reader.next(r, error), Result::End);
        ASSERT_TRUE(reader.rewind(error)) << error;
    }
}

TEST(LogReader, NamesTheFileAndLineOfWhatItCannotUse)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char* text;
        bool fd;
        Result result; // of the last line
        const char* message;
    };
    const std::vector<Case> cases = {
        {"(1600000000.000000) can0 123#11\n(1600000000.100000) can0 123#ABC\n", false, Result::Error,
         ":2: data bytes need two hex digits"},
        {"(1600000000.000000 can0 123#11\n", false, Result::Error, ":1: unterminated time stamp"},
        {"(1600000000.000000) can0 123##1AABB\n", false, Result::Skipped, ":1: cannot send 123##1AABB: "},
        {"\n\n(1600000000.000000) can0 123#000102030405060708\n", true, Result::Skipped,
         ":3: cannot send 123#000102030405060708: a classic CAN frame carries at most 8 data bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = dir.write("bad.log", c.text);
        zcli::LogReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(file, c.fd, error)) << error;
        zcli::LogRecord r;
        Result result;
        while ((result = reader.next(r, error)) == Result::Record) {
        }
        EXPECT_EQ(result, c.result);
        // The reason is read from error or from why() depending on the result, but both begin with
        // file name and line number.
        EXPECT_CONTAINS(c.result == Result::Error ? error : reader.why(), file + c.message);
    }
    zcli::LogReader reader;
    std::string error;
    // A directory or missing file is already refused by open, so next is not needed to find out.
    EXPECT_FALSE(reader.open(dir.path(), false, error));
    EXPECT_CONTAINS(error, "it is a directory");
    EXPECT_FALSE(reader.open(dir.path("missing.log"), false, error));
    EXPECT_CONTAINS(error, "cannot read '" + dir.path("missing.log") + "'");
}

// What candump writes into -l files besides frames, and frames the adapter cannot send, are told
// apart line by line, as canplayer passes them over.
TEST(LogReader, TellsLinesWithoutFramesAndUnsendableFramesApart)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.write("mixed.log", "# recorded on the bench\n"
                                                    "(1600000000.000000) can0 123#11\n"
                                                    "DROPCOUNT: dropped 5 CAN frames on 'can0' socket (total drops 5)\n"
                                                    "(1600000000.100000) can0 20000004#0004000000000000\n"
                                                    "(1600000000.200000) can1 456#22\n"
                                                    "(1600000000.300000) can0 123##2AABB\n"
                                                    "(1600000000.4) can0 123##1AABB\n"
                                                    "  (1600000000.500000) can0 124#33\n"
                                                    "(1600000000.600000) can0 7FF#R9\n"
                                                    "(1600000000.700000) can0 125#44 R\n");
    zcli::LogReader reader;
    std::string error;
    // Opened for a CAN FD session, so the classic frames in this file are readable but cannot be
    // sent.
    ASSERT_TRUE(reader.open(file, true, error)) << error;
    struct Want {
        Result result;
        // Compared only when the result is Skipped; in the other rows the value has no effect.
        zcli::LogReader::Skip skip;
        const char* interface;
        uint64_t timeUs;
    };
    using Skip = zcli::LogReader::Skip;
    // One row per line of the file, then the end. The id 20000004 is above 1FFFFFFF and counts as
    // an error frame, and 7FF#R9 asks for a remote length the frame cannot keep as written. The
    // fraction .4 means 400000 microseconds, not 4. The line that starts with two spaces counts as
    // having no frame, although the rest of it is well formed, and the trailing R on the last line
    // does no harm.
    const std::vector<Want> want = {
        {Result::NoFrame, Skip::Session, "", 0},
        {Result::Skipped, Skip::Session, "can0", 1600000000000000ull}, // a classic frame in a CAN FD session
        {Result::NoFrame, Skip::Session, "", 0},
        {Result::Skipped, Skip::ErrorFrame, "can0", 1600000000100000ull},
        {Result::Skipped, Skip::Session, "can1", 1600000000200000ull},
        {Result::Skipped, Skip::Esi, "can0", 1600000000300000ull},
        {Result::Record, Skip::Session, "can0", 1600000000400000ull},
        {Result::NoFrame, Skip::Session, "", 0},
        {Result::Skipped, Skip::NotAsWritten, "can0", 1600000000600000ull},
        {Result::Skipped, Skip::Session, "can0", 1600000000700000ull},
        {Result::End, Skip::Session, "", 0},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        zcli::LogRecord r;
        const Result got = reader.next(r, error);
        ASSERT_EQ(got, want[i].result) << error << reader.why();
        if (got == Result::Skipped)
            EXPECT_EQ(reader.skip(), want[i].skip) << reader.why();
        // Interface and time are filled in for skipped frames too, so a caller can still tell when
        // and where such a frame was recorded.
        if (got == Result::Skipped || got == Result::Record) {
            EXPECT_EQ(r.interface, want[i].interface);
            EXPECT_EQ(r.timeUs, want[i].timeUs);
        }
    }
}

TEST(LogReader, MemoryStaysAtOneLineHoweverLongTheFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string text;
    const unsigned lines = 200000;
    for (unsigned i = 0; i < lines; ++i)
        text += logLine(1600000000000000ull + i * 100ull, "can0", "123#0011223344556677") + "\n";
    const std::string file = dir.write("long.log", text);
    zcli::LogReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(file, false, error)) << error;
    // Taken after open and before the first read, so the buffer must already have its final size
    // here.
    const size_t capacityAtStart = reader.lineCapacity();
    EXPECT_LE(capacityAtStart, 2 * zcli::LogReader::kMaxLine);
    zcli::LogRecord r;
    unsigned count = 0;
    while (reader.next(r, error) == Result::Record)
        ++count;
    EXPECT_EQ(count, lines) << error;
    EXPECT_EQ(reader.lineCapacity(), capacityAtStart);

    // A file without line ends (not a log) is refused once a line passes the limit, instead of
    // being taken in whole.
    const std::string binary = dir.write("blob.bin", std::string(4 * 1024 * 1024, 'x'));
    // The same reader is opened on another file without any step in between; the count starts
    // again, as the :1: in the message shows.
    ASSERT_TRUE(reader.open(binary, false, error)) << error;
    EXPECT_EQ(reader.next(r, error), Result::Error);
    EXPECT_CONTAINS(error, binary + ":1: the line is longer than 4096 bytes");
    // The 4 MiB without a line end must not have made the buffer grow.
    EXPECT_EQ(reader.lineCapacity(), capacityAtStart);

    // The longest line accepted is exactly the limit.
    const std::string frame = logLine(1600000000000000ull, "can0", "123#11");
    // Spaces after the frame are allowed, so they can fill the line: the frame text has 31 bytes
    // and 4065 spaces bring it to 4096. The line feed is not counted.
    const std::string padded = frame + std::string(zcli::LogReader::kMaxLine - frame.size(), ' ');
    // The second line has one space more than the first and is refused for that byte alone.
    ASSERT_TRUE(reader.open(dir.write("edge.log", padded + "\n" + padded + " \n"), false, error)) << error;
    EXPECT_EQ(reader.next(r, error), Result::Record) << error;
    EXPECT_EQ(reader.next(r, error), Result::Error);
    EXPECT_CONTAINS(error, ":2: the line is longer than");
}

} // namespace
