// Runs a built program (the tool) as a user runs it: a child process (QProcess) with its own
// environment, standard input from a file or empty, its standard output and error in files of a
// directory the test gives, its exit code collected, Ctrl-C sent to it, its peak memory measured.
// The process that uses it needs a QCoreApplication.
#pragma once

#include <QProcess>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// What a finished run left: exit code (-1 after a crash) and both outputs, line ends as on Linux.
struct ToolRun {
    int exitCode = -1;
    bool crashed = false;
    std::string out;
    std::string err;
};

// How a child is started.
struct ToolStart {
    // It will be sent Ctrl-C (on Windows it gets a console of its own, see ToolProcess::interrupt()).
    bool interruptible = false;
    // Its stdout goes here instead of the directory's "stdout" file.
    std::string stdoutFile;
    std::string workingDirectory;
    std::string stdinFile; // its standard input (else none)
    std::vector<std::pair<QString, QString>> environment;
    // How long finish() waits for its end before the run fails and the child is killed.
    int timeoutMs = 150000;
};

// One running child.
struct ToolChild {
    ToolChild() = default;
    ToolChild(const ToolChild&) = delete;
    ToolChild& operator=(const ToolChild&) = delete;
    ~ToolChild();

    std::unique_ptr<QProcess> process;
    std::string outPath;
    std::string errPath;
    int timeoutMs = 150000;
    // Windows: the process's HANDLE, kept open so the exited process can still be asked for its
    // peak memory (void* keeps <windows.h> and its macros out of the tests).
    void* handle = nullptr;
};

class ToolProcess {
public:
    // program: the executable; directory: where each run's "stdout" and "stderr" files go (one
    // run at a time there, unless a run's stdout is given another file).
    ToolProcess(QString program, std::string directory);

    // Starts the program; the virtual adapter is chosen by the tool's own --simulate option, so
    // the environment's ZORVIK_SIMULATOR is removed. On Windows QT_FORCE_STDERR_LOGGING is removed
    // too: the tool sets it itself, or its warnings would go to the debugger. A start that fails
    // is a test failure.
    std::unique_ptr<ToolChild> start(const std::vector<std::string>& args, const ToolStart& how = ToolStart()) const;
    // Waits for the child's end (a test failure, and the child killed, after its start's timeoutMs).
    ToolRun finish(ToolChild& child) const;
    ToolRun run(const std::vector<std::string>& args, const ToolStart& how = ToolStart()) const;

    // Ctrl-C for the child; false with the reason in why when it could not be sent.
    static bool interrupt(ToolChild& child, std::string& why);

    // Runs the child to its end and measures its peak memory in bytes (0 where that cannot be
    // measured). POSIX: the largest resident set of the children waited for so far (so measure the
    // smaller run first, in a process of its own, as CTest runs every case). Windows: the peak of
    // the child's private memory, sampled while it runs too, since Wine answers only for a
    // running process.
    ToolRun finishMeasured(ToolChild& child, uint64_t& peak) const;

    const std::string& directory() const { return directory_; }

private:
    QString program_;
    std::string directory_;
};

// The start of a run whose AddressSanitizer keeps no quarantine of freed blocks (up to 256 MB,
// growing with what the run frees), so that a measure of memory sees the real peak.
ToolStart withoutAsanQuarantine(ToolStart how = ToolStart());

std::string readFile(const std::string& path);
// The C runtime on Windows ends lines with CR LF; the checks are about the text.
std::string withoutCarriageReturns(const std::string& text);
// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

} // namespace testsupport
