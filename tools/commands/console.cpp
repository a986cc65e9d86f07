#include "console.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#include <stdio.h>
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace ztool {

namespace {
std::atomic<int> interruptCount{0};
constexpr int kInterruptedExit = 130;

#if defined(_WIN32)
// The console's output code page before the tool switched it to UTF-8; 0 when it did not.
std::atomic<UINT> originalOutputCodePage{0};

void restoreConsoleCodePage()
{
    if (UINT page = originalOutputCodePage.exchange(0))
        SetConsoleOutputCP(page);
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (interruptCount.fetch_add(1) >= 1) {
        restoreConsoleCodePage();
        ExitProcess(kInterruptedExit);
    }
    return TRUE;
}
#else
void onSignal(int)
{
    if (interruptCount.fetch_add(1) >= 1) {
        static const char msg[] = "\nzorvik: interrupted again, exiting at once\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        _exit(kInterruptedExit);
    }
}
#endif
} // namespace

void installInterruptHandler()
{
#if defined(_WIN32)
    // A program started in a new process group (CREATE_NEW_PROCESS_GROUP) begins with Ctrl-C
    // ignored; the tool handles Ctrl-C itself, so it takes it back.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

void useUtf8Console()
{
#if defined(_WIN32)
    // The manifest makes UTF-8 the process's ANSI code page, so Qt's log lines and the C runtime
    // write UTF-8 bytes; a console shows them right only in its code page 65001. The console
    // belongs to the shell that started the tool, so its page is put back at exit. Without the
    // manifest's code page (Windows before 10 1903) the bytes are in the old ANSI page and the
    // console is left alone.
    if (GetACP() != CP_UTF8)
        return;
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) && !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
        return;
    const UINT page = GetConsoleOutputCP();
    if (page == 0 || page == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8))
        return;
    originalOutputCodePage = page;
    std::atexit(restoreConsoleCodePage);
#endif
}

bool interrupted()
{
    return interruptCount.load() > 0;
}

bool sleepUnlessInterrupted(uint32_t ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        auto step = std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20));
        std::this_thread::sleep_for(step);
    }
    return false;
}

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : onInterrupt_(std::move(onInterrupt))
{
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag is set by a signal handler, which cannot wake a condition variable: it is
        // looked at every few milliseconds, which costs nothing and keeps the reaction prompt.
        while (!stop_ && !interrupted())
            wake_.wait_for(lock, std::chrono::milliseconds(10));
        if (stop_)
            return;
        lock.unlock();
        fired_ = true;
        onInterrupt_();
    });
}

InterruptWatch::~InterruptWatch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool stderrIsTerminal()
{
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(2) == 1;
#endif
}

bool setEnvironment(const char* name, const char* value)
{
#if defined(_WIN32)
    return _putenv_s(name, value) == 0;
#else
    return ::setenv(name, value, 1) == 0;
#endif
}

} // namespace ztool
