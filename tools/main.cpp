// zorvik: the command-line tool. Speaks the conventions of Linux can-utils (candump, cansend,
// cangen, canplayer) and reaches the adapter only through the library's public C API.
#include "commands/commands.h"
#include "commands/session.h"

#include "cli/command_line.h"
#include "cli/echo_text.h"
#include "cli/options.h"

#include <zorvik.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef ZORVIK_TOOL_VERSION
#define ZORVIK_TOOL_VERSION "0"
#endif

namespace {

using Runner = int (*)(const zcli::GlobalOptions&, const zcli::ParsedArgs&);

Runner runnerFor(const std::string& command)
{
    struct Entry {
        const char* name;
        Runner run;
    };
    static const Entry table[] = {
        {"list", ztool::runList},     {"info", ztool::runInfo},     {"dump", ztool::runDump},
        {"send", ztool::runSend},     {"gen", ztool::runGen},       {"replay", ztool::runReplay},
        {"scan", ztool::runScan},     {"filter", ztool::runFilter}, {"termination", ztool::runTermination},
        {"flash", ztool::runFlash},
        {"monitor", ztool::runMonitor}, {"bridge", ztool::runBridge}, {"web", ztool::runWeb},
        {"dbc", ztool::runDbc},       {"decode", ztool::runDecode},
    };
    for (const Entry& e : table)
        if (command == e.name)
            return e.run;
    return nullptr;
}

} // namespace

namespace {

int runCommandLine(const std::vector<std::string>& args)
{
    zcli::CommandLine line;
    std::string error;
    if (!zcli::parseCommandLine(args, line, error))
        return ztool::complain(error, ztool::kExitUsage);
    if (line.args.has("help")) {
        const zcli::CommandDef* command = zcli::findCommand(line.command);
        std::fputs(command ? zcli::commandHelp(*command).c_str() : zcli::toolHelp().c_str(), stdout);
        return ztool::kExitOk;
    }
    if (line.args.has("version")) {
        const uint32_t api = ZORVIK_GetApiVersion();
        std::printf("zorvik %s, library interface %u.%u (0x%05x)\n", ZORVIK_TOOL_VERSION, api >> 16, api & 0xFFFF, api);
        return ztool::kExitOk;
    }
    if (line.command.empty()) {
        std::fputs(zcli::toolHelp().c_str(), stderr);
        return ztool::kExitUsage;
    }
    zcli::GlobalOptions global;
    if (!zcli::parseGlobalOptions(line.args, global, error))
        return ztool::complain(error, ztool::kExitUsage);
    // The virtual adapter is chosen through the environment, which the library reads when it
    // looks for adapters; so it is set before the first call.
    if (global.simulate && !ztool::setEnvironment("ZORVIK_SIMULATOR", global.simulatorValue.c_str()))
        return ztool::complain("cannot set ZORVIK_SIMULATOR");
    // The library logs every USB step at debug level; a user of the tool wants the frames and
    // the warnings. QT_LOGGING_RULES set by the user wins over the default, --log-level over both.
    std::string rules;
    if (!zcli::logLevelRules(line.args, rules, error))
        return ztool::complain(error, ztool::kExitUsage);
    const char* userRules = std::getenv("QT_LOGGING_RULES");
    if (line.args.has("log-level") || line.args.has("verbose"))
        ztool::setEnvironment("QT_LOGGING_RULES", ((userRules && *userRules ? std::string(userRules) + ";" : "") + rules).c_str());
    else if (!userRules)
        ztool::setEnvironment("QT_LOGGING_RULES", rules.c_str());
    for (const std::string& note : global.notes)
        std::fprintf(stderr, "zorvik: note: %s\n", zcli::withoutControls(note).c_str());
#if defined(_WIN32)
    // Without a console window (output to a pipe or file, started by a service or another
    // program) Qt sends log lines to the debugger instead of stderr; the tool's warnings belong on
    // stderr in every case.
    if (!std::getenv("QT_FORCE_STDERR_LOGGING"))
        ztool::setEnvironment("QT_FORCE_STDERR_LOGGING", "1");
#endif
    ztool::installInterruptHandler();
    Runner run = runnerFor(line.command);
    if (!run)
        return ztool::complain("unknown command '" + zcli::echoed(line.command) + "'", ztool::kExitUsage);
    return run(global, line.args);
}

} // namespace

int main(int argc, char** argv)
{
    ztool::useUtf8Console();
    int rc = runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    // Output that did not arrive (a full disk, a closed pipe) fails the run, whatever the command.
    if (!ztool::stdoutComplete() && rc == ztool::kExitOk)
        rc = ztool::kExitFailure;
    return rc;
}
