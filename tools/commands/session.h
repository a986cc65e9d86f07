// What every command needs around the C API: opening the selected adapter with the options'
// configuration, closing it on every path, and printing failures.
#pragma once

#include "console.h"

#include "cli/options.h"

#include <zorvik.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ztool {

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// Prints "zorvik: FUNCTION failed: NAME (code): explanation" to stderr; returns kExitFailure.
int fail(const char* function, int32_t code);
// Prints "zorvik: message" to stderr; returns the code.
int complain(const std::string& message, int code = kExitFailure);

// Writes text to stdout and flushes it; false (the failure reported once, see stdoutComplete)
// when it did not all get there, e.g. on a full disk.
bool writeStdout(const std::string& text);
// Flushes stdout; false when anything written to it was lost, which is then reported once as
// "zorvik: writing to standard output failed: REASON".
bool stdoutComplete();

// The adapters present now. Returns 0 with `count` (which may exceed list.size() when one was
// plugged in between the two calls) and the list; on a failure, or when there is no adapter,
// the reason is printed and the exit code returned.
int listAdapters(std::vector<ZORVIK_Device>& list, uint32_t& count);

// One open session; closes it when destroyed.
// The adapter --device names: a path as given, or an index into the adapter list (empty: the first
// adapter). On failure the reason is printed and the exit code returned; 0 on success.
int resolveDevice(const zcli::GlobalOptions& options, std::string& path);

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Resolves --device (a path, or an index into the adapter list) and opens it. On failure the
    // reason is printed and the exit code returned; 0 on success.
    int open(const zcli::GlobalOptions& options);
    int open(const std::string& path, const ZORVIK_Config& config);
    ZORVIK_Handle handle() const { return handle_; }
    bool fd() const { return fd_; }
    // Closes now (idempotent); returns the close result.
    int32_t close();

private:
    ZORVIK_Handle handle_ = 0;
    bool fd_ = false;
};

} // namespace ztool
