#include "session.h"

#include "cli/errors.h"
#include "cli/numbers.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ztool {

namespace {
std::atomic<int> signalCount{0};

void onSignal(int)
{
    if (signalCount.fetch_add(1) >= 1) {
        static const char msg[] = "\nzorvik: interrupted again, exiting at once\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        _exit(130);
    }
}
} // namespace

int fail(const char* function, int32_t code)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", zcli::failureLine(function, code).c_str());
    return kExitFailure;
}

int complain(const std::string& message, int code)
{
    std::fflush(stdout);
    std::fprintf(stderr, "zorvik: %s\n", message.c_str());
    return code;
}

void installInterruptHandler()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: blocking calls of our own return early
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted()
{
    return signalCount.load() > 0;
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
    return ::isatty(2) == 1;
}

Session::~Session()
{
    close();
}

int32_t Session::close()
{
    if (handle_ == 0)
        return ZORVIK_OK;
    int32_t rc = ZORVIK_Close(handle_);
    handle_ = 0;
    if (rc != ZORVIK_OK)
        fail("ZORVIK_Close", rc);
    return rc;
}

int Session::open(const std::string& path, const ZORVIK_Config& config)
{
    close();
    fd_ = config.mode == ZORVIK_MODE_FD;
    int32_t rc = ZORVIK_Open(path.empty() ? nullptr : path.c_str(), &config, &handle_);
    if (rc != ZORVIK_OK) {
        handle_ = 0;
        return fail("ZORVIK_Open", rc);
    }
    return kExitOk;
}

int Session::open(const zcli::GlobalOptions& options)
{
    std::string path = options.device;
    uint64_t index = 0;
    if (!path.empty() && zcli::parseUnsigned(path, index, 0xFFFFFFFFu) && path.find('\\') == std::string::npos) {
        uint32_t count = 0;
        int32_t rc = ZORVIK_Enumerate(nullptr, 0, &count);
        if (rc < 0)
            return fail("ZORVIK_Enumerate", rc);
        std::vector<ZORVIK_Device> list(count == 0 ? 1 : count);
        rc = ZORVIK_Enumerate(list.data(), static_cast<uint32_t>(list.size()), &count);
        if (rc < 0)
            return fail("ZORVIK_Enumerate", rc);
        if (count == 0)
            return complain("no adapter is present; plug one in, or run with --simulate to use the virtual adapter");
        if (index >= count || index >= list.size())
            return complain("--device " + path + ": there " + (count == 1 ? "is 1 adapter" : "are " +
                            std::to_string(count) + " adapters") + " (indexes from 0, see zorvik list)");
        path = list[index].path;
    }
    return open(path, options.config);
}

} // namespace ztool
