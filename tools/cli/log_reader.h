// A candump log read one line at a time, for replay: a log of any length needs memory for one
// line only, and the file can be gone through twice (checked first, then sent).
#pragma once

#include "dump_format.h"

#include <cstdio>
#include <string>

namespace zcli {

class LogReader {
public:
    // Longest line accepted. candump lines are under 200 bytes; a longer one means the file is
    // not a log, and reading it whole could take any amount of memory.
    static constexpr size_t kMaxLine = 4096;

    enum class Result { Record, End, Error };

    LogReader() = default;
    ~LogReader();
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    // fdSession: frames are checked against the rules of a CAN FD session, else a classic one.
    bool open(const std::string& path, bool fdSession, std::string& error);
    // The next frame, ready to send: every interface of the log goes to the session's one channel
    // and the time stamp is cleared (record.timeUs keeps the log's time). Blank lines are skipped.
    // Error: a line that does not parse or cannot be sent, or a read error; error says
    // "PATH:LINE: why".
    Result next(LogRecord& record, std::string& error);
    // Back to the first line.
    bool rewind(std::string& error);
    // The number of the line last read (from 1).
    unsigned lineNumber() const { return lineNumber_; }
    // What a line takes: bounded by kMaxLine however long the file is.
    size_t lineCapacity() const { return line_.capacity(); }

private:
    void close();
    // Reads the next line into line_ (without its line feed): 1 a line, 0 end of file, -1 error.
    int readLine(std::string& error);

    std::FILE* file_ = nullptr;
    std::string path_;
    bool fdSession_ = false;
    unsigned lineNumber_ = 0;
    std::string line_;
    // Read ahead in blocks; block_[next_, end_) is not yet taken.
    char block_[65536] = {};
    size_t next_ = 0;
    size_t end_ = 0;
};

} // namespace zcli
