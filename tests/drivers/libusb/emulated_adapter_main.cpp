// zorvik-emulated-adapter [OPTIONS] -- COMMAND [ARGS...]
//
// Runs COMMAND with emulated adapters present at the USB level (emulated_usb.h): the program
// finds them through libusb as it would find real ones, so the library's libusb driver is what
// it talks to. OPTIONS are the virtual adapter's keys, as for ZORVIK_SIMULATOR
// ("echo=1,traffic=200", several arguments are joined with commas; none: one adapter with the
// defaults; adapters=0: a machine whose USB shows nothing, not even usbfs). ZORVIK_SIMULATOR is removed from COMMAND's environment. Exits with COMMAND's exit
// status (128 + the signal that ended it), 2 for a usage error. scripts/with-emulated-adapter
// finds this program in the build tree.
#include "emulated_usb.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

pid_t child = -1;

void forward(int signal)
{
    if (child > 0)
        ::kill(child, signal);
}

int usage(const char* reason)
{
    std::fprintf(stderr,
                 "zorvik-emulated-adapter: %s\n"
                 "usage: zorvik-emulated-adapter [KEY=VALUE[,KEY=VALUE...]] -- COMMAND [ARGS...]\n"
                 "KEYs are the virtual adapter's (docs/virtual-adapter.md), e.g. echo=1,traffic=200\n",
                 reason);
    return 2;
}

// The preload library goes first so that it sees the program's calls; a sanitizer runtime then
// no longer comes first, which AddressSanitizer is told to accept.
void prepareEnvironment()
{
    ::unsetenv("ZORVIK_SIMULATOR");
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old)
        asan = std::string(old) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
}

} // namespace

int main(int argc, char** argv)
{
    int separator = -1;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0) {
            separator = i;
            break;
        }
    if (separator < 0 || separator + 1 >= argc)
        return usage("no command after --");
    std::string options;
    for (int i = 1; i < separator; ++i) {
        if (!options.empty())
            options += ',';
        options += argv[i];
    }
    drivers::virtual_adapter::Config config;
    std::string error;
    if (!drivers::virtual_adapter::parseConfig(options.empty() ? "1" : options, config, error))
        return usage(("options rejected: " + error).c_str());

    int status = 0;
    {
        emu::EmulatedUsb usb(config);
        std::signal(SIGINT, forward);
        std::signal(SIGTERM, forward);
        child = ::fork();
        if (child < 0) {
            std::perror("zorvik-emulated-adapter: fork");
            return 1;
        }
        if (child == 0) {
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGHUP, SIG_DFL);
            prepareEnvironment();
            ::execvp(argv[separator + 1], argv + separator + 1);
            std::fprintf(stderr, "zorvik-emulated-adapter: cannot run %s: %s\n", argv[separator + 1],
                         std::strerror(errno));
            ::_exit(127);
        }
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}
