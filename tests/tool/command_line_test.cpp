/*
 * Checks how an argument list is split into a command, its options and its positionals, and that
 * the help texts cover the tables the tool publishes. Valid lists go through parseOk, which
 * reports the parser's message on failure and returns the result; invalid ones call the parser
 * directly and look for part of its message. The lists start with the first real argument, without
 * a program name. Options are looked up by long name whichever spelling was used, because a short
 * letter has a meaning only within its command.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace {

using zcli::CommandLine;
using zcli::parseCommandLine;

// Uses EXPECT because GoogleTest's ASSERT macros work only in functions returning void. After a
// failure the caller therefore still goes on with whatever was parsed.
CommandLine parseOk(const std::vector<std::string>& argv)
{
    CommandLine cl;
    std::string error;
    EXPECT_TRUE(parseCommandLine(argv, cl, error)) << error;
    return cl;
}

TEST(CommandLine, GlobalOptionsGoBeforeOrAfterTheCommand)
{
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"--simulate", "--bitrate", "250k", "dump", "-n", "5"},
             {"dump", "--simulate", "-n", "5", "--bitrate=250k"},
             {"dump", "-n5", "--bitrate", "250k", "--simulate"},
         }) {
        CommandLine cl = parseOk(argv);
        EXPECT_EQ(cl.command, "dump");
        ASSERT_TRUE(cl.args.has("simulate"));
        // An option whose value may be left out is stored with an empty one, so only has() tells
        // it from an option that was not given.
        EXPECT_EQ(cl.args.last("simulate"), "");
        EXPECT_EQ(cl.args.last("bitrate"), "250k");
        EXPECT_EQ(cl.args.last("count"), "5");
        EXPECT_TRUE(cl.args.positionals.empty());
    }
}

TEST(CommandLine, ValuesPositionalsAndClusters)
{
    // Flags can share one dash, as in -ef, but a letter that takes a value uses up the rest of the
    // argument: -Dr is the data "r", not two flags. A long option is split at its first equals
    // sign, so the later ones stay in the value.
    CommandLine cl = parseOk({"gen", "-ef", "-I", "123", "-L8", "-Dr", "--simulate=echo=1,traffic=0"});
    EXPECT_TRUE(cl.args.has("extended"));
    EXPECT_TRUE(cl.args.has("fd-frames"));
    EXPECT_EQ(cl.args.last("id"), "123");
    EXPECT_EQ(cl.args.last("len"), "8");
    EXPECT_EQ(cl.args.last("data"), "r");
    EXPECT_EQ(cl.args.last("simulate"), "echo=1,traffic=0");

    // Options may stand between positionals. After "--" nothing is read as an option, which lets
    // "-1#00" through in spite of its dash.
    cl = parseOk({"send", "123#11", "--timeout", "300", "--", "-1#00"});
    EXPECT_EQ(cl.args.positionals, (std::vector<std::string>{"123#11", "-1#00"}));
    EXPECT_EQ(cl.args.last("timeout"), "300");

    // the same letter means different things in different commands
    cl = parseOk({"dump", "-L", "-l", "out.log"});
    EXPECT_TRUE(cl.args.has("log-lines"));
    EXPECT_EQ(cl.args.last("log"), "out.log");
    cl = parseOk({"replay", "-l", "3", "in.log"});
    EXPECT_EQ(cl.args.last("loops"), "3");
    EXPECT_EQ(cl.args.positionals, (std::vector<std::string>{"in.log"}));

    // the last of a repeated option wins
    cl = parseOk({"dump", "-n", "1", "-n", "2"});
    EXPECT_EQ(cl.args.last("count"), "2");
    // no command at all: only global options
    cl = parseOk({"--version"});
    EXPECT_EQ(cl.command, "");
    EXPECT_TRUE(cl.args.has("version"));
}

TEST(CommandLine, ErrorsSayWhatIsWrong)
{
    struct Case {
        std::vector<std::string> argv;
        const char* contains;
    };
    // The texts are fragments, so the rest of a message may change without breaking the test. Both
    // directions of a mismatch are covered: a missing value and a value given to a flag.
    const std::vector<Case> cases = {
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"dump", "--frob"}, "unknown option --frob"},
        {{"dump", "-k"}, "unknown option -k"},
        {{"-n", "5", "dump"}, "unknown option -n"}, // command options only after the command
        {{"dump", "-n"}, "-n needs a value"},
        {{"send", "--timeout"}, "--timeout needs a value"},
        {{"dump", "--fd=1"}, "--fd takes no value"},
        {{"--bitrate"}, "--bitrate needs a value"},
    };
    for (const Case& c : cases) {
        CommandLine cl;
        std::string error;
        EXPECT_FALSE(parseCommandLine(c.argv, cl, error)) << c.argv[0];
        EXPECT_NE(error.find(c.contains), std::string::npos) << error;
    }
}

TEST(CommandLine, HelpListsEveryCommandAndOption)
{
    const std::string help = zcli::toolHelp();
    for (const auto& c : zcli::commands()) {
        // The two leading spaces tie the match to an indented entry, so a command's name inside a
        // sentence is not enough.
        EXPECT_NE(help.find(std::string("  ") + c.name), std::string::npos) << c.name;
        const std::string own = zcli::commandHelp(c);
        EXPECT_NE(own.find(std::string("usage: zorvik ") + c.name), std::string::npos);
        for (const auto& o : c.options) {
            // A command's option may have only a short letter; there is then no long name to look
            // for. The global options below are used without this check, so each of them needs a
            // long name.
            if (o.longName) {
                EXPECT_NE(own.find(std::string("--") + o.longName), std::string::npos) << c.name << " " << o.longName;
            }
        }
    }
    for (const auto& o : zcli::globalOptions())
        EXPECT_NE(help.find(std::string("--") + o.longName), std::string::npos) << o.longName;
    EXPECT_NE(help.find("--simulate[=OPTIONS]"), std::string::npos);
}

} // namespace
