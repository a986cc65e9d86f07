// A candump log file written as frames arrive: every line is flushed, so an interrupted run
// leaves a complete file.
#pragma once

#include <cstdio>
#include <string>

namespace ztool {

class LogFile {
public:
    LogFile() = default;
    ~LogFile() { close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates (truncates) the file; on failure error holds the reason.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return file_ != nullptr; }
    // Appends the line and a line feed; false once a write failed.
    bool write(const std::string& line);
    // Flushes and closes; false when anything written was lost.
    bool close();
    bool failed() const { return failed_; }
    // "writing the log file 'PATH' failed: REASON" once a write or the close failed.
    const std::string& error() const { return error_; }

private:
    void fail(int error);

    std::FILE* file_ = nullptr;
    std::string path_;
    bool failed_ = false;
    std::string error_;
};

} // namespace ztool
