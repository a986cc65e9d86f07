// One run of the built tool in a directory of its own, through the harness of
// support/tool_process.h: the environment's virtual-adapter choice removed (the tool's own
// --simulate chooses), standard input empty, its exit code and both outputs collected (line ends
// as on Linux), a minute at most.
#pragma once

#include "support/tool_process.h"

#include <QTemporaryDir>

#include <string>
#include <vector>

namespace tooltest {

using Run = testsupport::ToolRun;
using testsupport::lines;

inline Run runTool(const std::vector<std::string>& args)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        Run r;
        r.err = "no temporary directory: " + dir.errorString().toStdString();
        return r;
    }
    testsupport::ToolStart how;
    how.timeoutMs = 60000;
    return testsupport::ToolProcess(QStringLiteral(ZORVIK_TOOL_PATH), dir.path().toStdString()).run(args, how);
}

} // namespace tooltest
