// Runs the built tool as a user runs it: a child process with the environment's virtual-adapter
// choice removed (the tool's own --simulate chooses), standard input empty, its exit code and
// both outputs collected (line ends as on Linux).
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <string>
#include <vector>

namespace tooltest {

struct Run {
    int exitCode = -1;
    bool crashed = false;
    std::string out;
    std::string err;
};

inline std::string withoutCarriageReturns(const QByteArray& bytes)
{
    std::string out;
    out.reserve(static_cast<size_t>(bytes.size()));
    for (int i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            out.push_back(bytes[i]);
    return out;
}

inline Run runTool(const std::vector<std::string>& args, int timeoutMs = 60000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("ZORVIK_SIMULATOR");
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    QStringList list;
    for (const std::string& a : args)
        list << QString::fromStdString(a);
    p.start(QStringLiteral(ZORVIK_TOOL_PATH), list);
    Run r;
    if (!p.waitForStarted(30000)) {
        r.err = "the tool did not start: " + p.errorString().toStdString();
        return r;
    }
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(10000);
        r.err = "the tool did not end; killed\n";
    }
    r.crashed = p.exitStatus() != QProcess::NormalExit;
    r.exitCode = r.crashed ? -1 : p.exitCode();
    r.out = withoutCarriageReturns(p.readAllStandardOutput());
    r.err += withoutCarriageReturns(p.readAllStandardError());
    return r;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace tooltest
