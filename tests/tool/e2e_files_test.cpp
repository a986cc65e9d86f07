// What the user typed or a file gave the tool, and files it cannot read or write: messages with
// control bytes escaped, exit code 1 and nothing done, a full disk failing the run.
#include "e2e_fixture.h"

#include <QDir>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

// What the user typed or a log holds comes back in messages with its control bytes escaped and
// cut to a readable length: no escape sequence reaches the terminal.
TEST_F(ToolTest, EchoedInputIsEscapedAndCut)
{
    const std::string shownAttack = "\\x1b]0;PWNED\\x07\\x1b[2J";
    const std::string evilLog =
        write("evil.log", "(1600000000.000000) can0 123#11\n(1600000000.001000) can\x1b[2J 123#22\n");
    // As long as a Windows command line allows.
    const std::string huge(30000, 'A');
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string shown; // in stderr, or in stdout for the replay's summary
    };
    const std::vector<Case> cases = {
        {{"--simulate", "send", "\x1b]0;PWNED\a\x1b[2J"}, 2, "bad frame '" + shownAttack + "'"},
        {{"--simulate", "gen", "--bogus\x1b[2J"}, 2, "unknown option --bogus\\x1b[2J"},
        {{"--simulate", "flash", path("fw\x1b[2J.bin"), "--address", "0x08004000"}, 1, "fw\\x1b[2J.bin'"},
        {{"--simulate=echo=1", "replay", evilLog}, 0, "frame(s) of can\\x1b[2J, which is not sent here"},
        {{"--simulate", "send", huge}, 2, "bad frame '" + std::string(80, 'A') + "\xe2\x80\xa6(" +
                                              std::to_string(huge.size() - 80) + " more bytes)'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(&c - cases.data()));
        ToolRun r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        for (const std::string* text : {&r.out, &r.err}) {
            EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
            EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
            EXPECT_EQ(text->find('\x9b'), std::string::npos) << *text;
            EXPECT_LT(text->size(), 2000u) << "a huge argument makes a huge message";
        }
        EXPECT_CONTAINS(r.err + r.out, c.shown);
    }
}

TEST_F(ToolTest, FilesThatCannotBeReadOrWrittenGiveAMessageAndExit1)
{
    const std::string log = writeLog("good.log", 3, 1000);
    const std::string directory = path("a-directory");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(directory)));
    const std::string nowhere = path("missing/sub/x.log");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--simulate", "flash", directory, "--address", "0x08004000"}, "cannot read image '"},
        {{"--simulate", "replay", directory}, "cannot read '"},
        {{"--simulate", "replay", path("missing.log")}, "cannot read '"},
        {{"--simulate=traffic=1000", "dump", "-n", "1", "-l", directory}, "cannot write '"},
        {{"--simulate=traffic=1000", "dump", "-n", "1", "-l", nowhere}, "cannot write '"},
        {{"--simulate=echo=1", "replay", log, "--capture", directory}, "cannot write '"},
        {{"--simulate=echo=1", "replay", log, "--capture", nowhere}, "cannot write '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[c.args.size() - 1]);
        ToolRun r = run(c.args);
        EXPECT_FALSE(r.crashed);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_CONTAINS(r.err, c.message);
        EXPECT_LACKS(r.err, "terminate");
        EXPECT_EQ(r.out, "") << "nothing may have been done";
    }
    ToolRun r = run({"--simulate", "flash", directory, "--address", "0x08004000"});
    EXPECT_CONTAINS(r.err, "it is a directory");
}

// Writes that fail (a full disk) are errors. /dev/full refuses every write on Linux; Wine opens it
// for a Windows program too, so there the C runtime's own error path is taken.
TEST_F(ToolTest, OutputThatCannotBeWrittenFailsTheRun)
{
    const std::string full = "/dev/full";
    bool refused = false;
    if (std::FILE* probe = std::fopen(full.c_str(), "wb")) {
        refused = std::fputc('x', probe) == EOF || std::fflush(probe) != 0;
        std::fclose(probe);
    }
    if (!refused)
        GTEST_SKIP() << "no device here that refuses every write (" << full << ")";
    ToolStart toFull;
    toFull.stdoutFile = full;

    ToolRun dump = run({"--simulate=traffic=1000", "dump", "-n", "5"}, toFull);
    EXPECT_EQ(dump.exitCode, 1) << dump.err;
    EXPECT_CONTAINS(dump.err, "zorvik: writing to standard output failed");

    ToolRun logged = run({"--simulate=traffic=1000", "dump", "-n", "5", "-l", full});
    EXPECT_EQ(logged.exitCode, 1) << logged.err;
    EXPECT_CONTAINS(logged.err, "writing the log file '" + full + "' failed");
    EXPECT_LACKS(logged.err, "log written");

    const std::string log = writeLog("good.log", 20, 1000);
    ToolRun captured = run({"--simulate=echo=1", "replay", log, "--capture", full});
    EXPECT_EQ(captured.exitCode, 1) << captured.err;
    EXPECT_CONTAINS(captured.err, "'" + full + "' failed");
    EXPECT_LACKS(captured.out, "written to");

    // Every command's output counts, not only the frames of dump.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--simulate=realtime=0", "gen", "-g", "0", "-n", "10"}, {"--simulate", "info", "--wait", "0"}, {"--help"}}) {
        SCOPED_TRACE(args.back());
        ToolRun r = run(args, toFull);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_CONTAINS(r.err, "zorvik: writing to standard output failed");
    }
}

} // namespace
} // namespace e2e
