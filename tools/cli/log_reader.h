// A candump log read one line at a time, for replay: a log of any length needs memory for one
// line only, and a file can be gone through twice (checked first, then sent). "-" reads standard
// input, once. As canplayer does, lines that do not begin with '(' carry no frame (comments,
// DROPCOUNT notes); frames that cannot be sent are told apart from lines that cannot be read.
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

    enum class Result {
        Record,  // a frame ready to send
        NoFrame, // a line without a frame: a comment, a DROPCOUNT note, anything not starting with '('
        Skipped, // a frame the session cannot send; skip and why tell which and why
        End,
        Error,   // a line that cannot be read as a log line, or a read error
    };
    enum class Skip { ErrorFrame, Esi, NotAsWritten, Session };

    LogReader() = default;
    ~LogReader();
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    // fdSession: frames are checked against the rules of a CAN FD session, else a classic one.
    // path "-" is standard input.
    bool open(const std::string& path, bool fdSession, std::string& error);
    // The next line with something in it (blank lines are passed over). A record is ready to send
    // on the session's channel, its time stamp cleared (record.timeUs keeps the log's time,
    // record.interface the log's interface). For Skipped, skip and why say what and why
    // ("PATH:LINE: cannot send FRAME: why"); for Error, error says "PATH:LINE: why".
    Result next(LogRecord& record, std::string& error);
    Skip skip() const { return skip_; }
    const std::string& why() const { return why_; }
    // Back to the first line (not for standard input).
    bool rewind(std::string& error);
    bool isStandardInput() const { return standardInput_; }
    // The line last read, without its line end.
    const std::string& line() const { return line_; }
    // The number of the line last read (from 1).
    unsigned lineNumber() const { return lineNumber_; }
    // What a line takes: bounded by kMaxLine however long the file is.
    size_t lineCapacity() const { return line_.capacity(); }

private:
    void close();
    // Reads the next line into line_ (without its line feed): 1 a line, 0 end of file, -1 error.
    int readLine(std::string& error);

    std::FILE* file_ = nullptr;
    bool standardInput_ = false;
    std::string path_;
    Skip skip_ = Skip::Session;
    std::string why_;
    bool fdSession_ = false;
    unsigned lineNumber_ = 0;
    std::string line_;
    // Read ahead in blocks; block_[next_, end_) is not yet taken.
    char block_[65536] = {};
    size_t next_ = 0;
    size_t end_ = 0;
};

} // namespace zcli
