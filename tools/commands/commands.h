// The tool's commands. Each returns the process exit code; options have already been parsed
// into GlobalOptions, and the command converts its own from args.
#pragma once

#include "cli/command_line.h"
#include "cli/options.h"

namespace ztool {

int runList(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runInfo(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runDump(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runSend(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runGen(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runReplay(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runScan(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runFilter(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runTermination(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runFlash(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runMonitor(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runBridge(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runDbc(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runDecode(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);
int runWeb(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args);

} // namespace ztool
