#include "support/tool_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>
#endif

namespace testsupport {

namespace {

#if defined(_WIN32)
BOOL WINAPI swallowCtrlC(DWORD event)
{
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}
#endif

} // namespace

ToolChild::~ToolChild()
{
#if defined(_WIN32)
    if (handle)
        CloseHandle(static_cast<HANDLE>(handle));
#endif
    // A child a failed test left running is ended with the test.
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(20000);
    }
}

ToolProcess::ToolProcess(QString program, std::string directory)
    : program_(std::move(program)), directory_(std::move(directory))
{
}

std::unique_ptr<ToolChild> ToolProcess::start(const std::vector<std::string>& args, const ToolStart& how) const
{
    auto child = std::make_unique<ToolChild>();
    child->outPath = how.stdoutFile.empty() ? directory_ + "/stdout" : how.stdoutFile;
    child->errPath = directory_ + "/stderr";
    child->timeoutMs = how.timeoutMs;
    child->process = std::make_unique<QProcess>();
    QProcess& p = *child->process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("ZORVIK_SIMULATOR");
#if defined(_WIN32)
    env.remove("QT_FORCE_STDERR_LOGGING");
#endif
    for (const auto& kv : how.environment)
        env.insert(kv.first, kv.second);
    p.setProcessEnvironment(env);
    p.setStandardInputFile(how.stdinFile.empty() ? QProcess::nullDevice() : QString::fromStdString(how.stdinFile));
    p.setStandardOutputFile(QString::fromStdString(child->outPath));
    p.setStandardErrorFile(QString::fromStdString(child->errPath));
    if (!how.workingDirectory.empty())
        p.setWorkingDirectory(QString::fromStdString(how.workingDirectory));
#if defined(_WIN32)
    if (how.interruptible) {
        // A console of its own (hidden), which interrupt() attaches to: a process without a
        // console window, as a test run under CTest is, cannot send console events otherwise.
        p.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
            a->flags &= ~static_cast<DWORD>(CREATE_NO_WINDOW);
            a->flags |= CREATE_NEW_CONSOLE;
            a->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
            a->startupInfo->wShowWindow = SW_HIDE;
        });
    }
#endif
    QStringList list;
    for (const auto& a : args)
        list << QString::fromStdString(a);
    p.start(program_, list);
    EXPECT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
#if defined(_WIN32)
    child->handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE,
                                static_cast<DWORD>(p.processId()));
#endif
    return child;
}

// Windows: QProcess learns of a child's end twice, from a wait it runs in the system's thread pool
// and from waitForFinished's own look at the process handle. When waitForFinished sees it first,
// it frees the pool wait's notifier while the pool's callback for the same end may still run,
// and under Wine that callback then reads freed memory (a crash inside Qt Core, seen in two runs of
// the Windows suite in five). So the end is awaited here on a handle of our own, and QProcess is then
// left to take it from its notifier's event, as an application with an event loop would.
static void awaitEndThroughQt(ToolChild& child, int timeoutMs)
{
#if defined(_WIN32)
    if (!child.handle || child.process->state() == QProcess::NotRunning)
        return;
    if (WaitForSingleObject(static_cast<HANDLE>(child.handle), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return;
    QElapsedTimer clock;
    clock.start();
    while (child.process->state() != QProcess::NotRunning && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
#else
    (void)child;
    (void)timeoutMs;
#endif
}

ToolRun ToolProcess::finish(ToolChild& child) const
{
    ToolRun r;
    QProcess& p = *child.process;
    awaitEndThroughQt(child, child.timeoutMs);
    // waitForFinished is false for a process that has already ended.
    if (p.state() != QProcess::NotRunning && !p.waitForFinished(child.timeoutMs)) {
        ADD_FAILURE() << "the tool did not end; killed";
        p.kill();
        p.waitForFinished(10000);
    }
    r.crashed = p.exitStatus() != QProcess::NormalExit;
    r.exitCode = r.crashed ? -1 : p.exitCode();
    // A device given as stdout (e.g. /dev/full) is not read back.
    if (QFileInfo(QString::fromStdString(child.outPath)).isFile())
        r.out = withoutCarriageReturns(readFile(child.outPath));
    r.err = withoutCarriageReturns(readFile(child.errPath));
    return r;
}

ToolRun ToolProcess::run(const std::vector<std::string>& args, const ToolStart& how) const
{
    auto child = start(args, how);
    return finish(*child);
}

// POSIX: SIGINT. Windows: this process attaches to the child's console and raises CTRL_C_EVENT
// there. CTRL_BREAK_EVENT to a new process group needs a console shared with the child, which a
// test under CTest does not have; under Wine 8 that fails (error 12), as does CTRL_BREAK_EVENT on
// an attached console (error 6), while this way works there and on Windows. The event reaches
// every process of that console, this one too, which swallows it with a handler of its own:
// ignoring Ctrl-C with SetConsoleCtrlHandler(NULL, TRUE) instead would be inherited by the next
// child, which would then ignore its Ctrl-C under Wine.
bool ToolProcess::interrupt(ToolChild& child, std::string& why)
{
#if defined(_WIN32)
    static const bool swallowing = SetConsoleCtrlHandler(swallowCtrlC, TRUE) != 0;
    if (!swallowing) {
        why = "SetConsoleCtrlHandler failed with " + std::to_string(GetLastError());
        return false;
    }
    const DWORD pid = static_cast<DWORD>(child.process->processId());
    const bool hadConsole = GetConsoleWindow() != nullptr;
    FreeConsole();
    // The child's console can come up after the child itself on a loaded machine (Wine's
    // console refused with 6, invalid handle, while twice as many programs as cores ran).
    bool attached = false;
    DWORD attachError = 0;
    for (int attempt = 0; attempt < 250 && !attached; ++attempt) {
        attached = AttachConsole(pid) != 0;
        if (!attached) {
            attachError = GetLastError();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!attached) {
        why = "AttachConsole failed with " + std::to_string(attachError);
        if (hadConsole)
            AttachConsole(ATTACH_PARENT_PROCESS);
        return false;
    }
    const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    why = sent ? "" : "GenerateConsoleCtrlEvent failed with " + std::to_string(GetLastError());
    FreeConsole();
    if (hadConsole)
        AttachConsole(ATTACH_PARENT_PROCESS);
    return sent;
#else
    if (::kill(static_cast<pid_t>(child.process->processId()), SIGINT) != 0) {
        why = "kill failed";
        return false;
    }
    return true;
#endif
}

ToolRun ToolProcess::finishMeasured(ToolChild& child, uint64_t& peak) const
{
    peak = 0;
#if defined(_WIN32)
    auto sample = [&] {
        PROCESS_MEMORY_COUNTERS counters{};
        if (child.handle && GetProcessMemoryInfo(static_cast<HANDLE>(child.handle), &counters, sizeof counters) &&
            counters.PeakPagefileUsage > peak)
            peak = counters.PeakPagefileUsage;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    // Sampled while it runs (Wine answers only for a running process), on our own handle: see
    // awaitEndThroughQt for why not through waitForFinished.
    while (child.handle && std::chrono::steady_clock::now() < end) {
        sample();
        if (WaitForSingleObject(static_cast<HANDLE>(child.handle), 5) == WAIT_OBJECT_0)
            break;
    }
    ToolRun r = finish(child);
    sample();
    return r;
#else
    ToolRun r = finish(child);
    struct rusage usage {};
    if (getrusage(RUSAGE_CHILDREN, &usage) == 0)
        peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    return r;
#endif
}

ToolStart withoutAsanQuarantine(ToolStart how)
{
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    how.environment.emplace_back("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
    return how;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string withoutCarriageReturns(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out.push_back(text[i]);
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

} // namespace testsupport
