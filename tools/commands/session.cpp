#include "session.h"
#include "cli/echo_text.h"

#include <hostcan/codes.h>
#include <hostcan/numbers.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ztool {

namespace {
bool stdoutReported = false;

bool reportStdout(int error)
{
    if (!stdoutReported) {
        stdoutReported = true;
        std::fprintf(stderr, "zorvik: writing to standard output failed%s%s\n", error ? ": " : "",
                     error ? std::strerror(error) : "");
    }
    return false;
}
} // namespace

int fail(const char* function, int32_t code)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", zcli::withoutControls(hostcan::failureLine(function, code)).c_str());
    return kExitFailure;
}

int complain(const std::string& message, int code)
{
    std::fflush(stdout);
    std::fprintf(stderr, "zorvik: %s\n", zcli::withoutControls(message).c_str());
    return code;
}

bool writeStdout(const std::string& text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return reportStdout(errno);
    return true;
}

bool stdoutComplete()
{
    errno = 0;
    // The stream's error flag stays set after an earlier failed write, so a loss shows here even
    // when this flush succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return reportStdout(errno);
    return true;
}

int listAdapters(std::vector<ZORVIK_Device>& list, uint32_t& count)
{
    count = 0;
    int32_t rc = ZORVIK_Enumerate(nullptr, 0, &count);
    if (rc < 0)
        return fail("ZORVIK_Enumerate", rc);
    // Keeps one slot even for a count of zero, so the second call can still report an adapter that
    // appeared in between.
    list.assign(count == 0 ? 1 : count, ZORVIK_Device{});
    rc = ZORVIK_Enumerate(list.data(), static_cast<uint32_t>(list.size()), &count);
    if (rc < 0)
        return fail("ZORVIK_Enumerate", rc);
    if (count == 0)
        return complain("no adapter is present; plug one in, or run with --simulate to use the virtual adapter");
    return kExitOk;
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
    // Cleared even when the close failed, so the destructor does not close the same handle again.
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

int resolveDevice(const zcli::GlobalOptions& options, std::string& path)
{
    path = options.device;
    uint64_t index = 0;
    if (!path.empty() && hostcan::parseUnsigned(path, index, 0xFFFFFFFFu) && path.find('\\') == std::string::npos) {
        std::vector<ZORVIK_Device> list;
        uint32_t count = 0;
        if (int rc = listAdapters(list, count))
            return rc;
        if (index >= count || index >= list.size())
            return complain("--device " + zcli::echoedPath(path) + ": there " + (count == 1 ? "is 1 adapter" : "are " +
                            std::to_string(count) + " adapters") + " (indexes from 0, see zorvik list)");
        path = list[index].path;
    }
    return kExitOk;
}

int Session::open(const zcli::GlobalOptions& options)
{
    std::string path;
    if (int rc = resolveDevice(options, path))
        return rc;
    return open(path, options.config);
}

} // namespace ztool
