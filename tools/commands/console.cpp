#include "console.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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
BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (interruptCount.fetch_add(1) >= 1)
        ExitProcess(kInterruptedExit);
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
