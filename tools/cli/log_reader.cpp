#include "log_reader.h"

#include "files.h"
#include <hostcan/frame_text.h>
#include "hostcan_names.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace zcli {

LogReader::~LogReader()
{
    close();
}

void LogReader::close()
{
    // Standard input belongs to the process, so only a file opened here is closed.
    if (file_ && !standardInput_)
        std::fclose(file_);
    file_ = nullptr;
    standardInput_ = false;
}

bool LogReader::open(const std::string& path, bool fdSession, std::string& error)
{
    close();
    path_ = path;
    fdSession_ = fdSession;
    lineNumber_ = 0;
    next_ = end_ = 0;
    // readLine() refuses a longer line before appending it, so the buffer need not grow beyond
    // this.
    line_.reserve(kMaxLine);
    if (path == "-") {
#if defined(_WIN32)
        // Line ends are handled here; the C runtime must not translate them.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        file_ = stdin;
        standardInput_ = true;
        path_ = "standard input";
        return true;
    }
    if (isDirectory(path)) {
        error = "cannot read " + fileProblem(path, 0);
        return false;
    }
    // Binary mode: line ends are handled here, the same on every system.
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
        error = "cannot read " + fileProblem(path, errno);
        return false;
    }
    return true;
}

bool LogReader::rewind(std::string& error)
{
    if (standardInput_) {
        error = "standard input cannot be read again";
        return false;
    }
    if (!file_ || std::fseek(file_, 0, SEEK_SET) != 0) {
        error = "cannot read '" + path_ + "' again" + (file_ ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }
    // The seek leaves an earlier read error set, and readLine() would then take the next end of
    // file for a failure.
    std::clearerr(file_);
    lineNumber_ = 0;
    // Bytes still buffered come from the old position and would otherwise be handed out before the
    // first line.
    next_ = end_ = 0;
    return true;
}

int LogReader::readLine(std::string& error)
{
    line_.clear();
    bool any = false;
    while (true) {
        if (next_ == end_) {
            next_ = 0;
            end_ = std::fread(block_, 1, sizeof block_, file_);
            if (end_ == 0) {
                // fread returns 0 both at the end and on failure; only the error flag tells them
                // apart.
                if (std::ferror(file_)) {
                    error = "reading '" + path_ + "' failed: " + std::strerror(errno);
                    return -1;
                }
                return any ? 1 : 0; // the last line may lack its line feed
            }
        }
        any = true;
        const char* start = block_ + next_;
        const char* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - next_));
        const size_t take = feed ? static_cast<size_t>(feed - start) : end_ - next_;
        // Tested before appending, on the sum of the pieces so far: 4096 bytes pass, 4097 fail.
        // The message adds 1 because next() counts a line only after it was read.
        if (line_.size() + take > kMaxLine) {
            error = path_ + ":" + std::to_string(lineNumber_ + 1) + ": the line is longer than " +
                    std::to_string(kMaxLine) + " bytes; this is not a candump log";
            return -1;
        }
        // Without a line feed this is only the part up to the end of the block; the loop refills
        // the block and appends the rest.
        line_.append(start, take);
        next_ += take;
        if (feed) {
            ++next_;
            return 1;
        }
    }
}

LogReader::Result LogReader::next(LogRecord& record, std::string& error)
{
    if (!file_) {
        error = "'" + path_ + "' is not open";
        return Result::Error;
    }
    while (true) {
        const int got = readLine(error);
        if (got < 0)
            return Result::Error;
        if (got == 0)
            return Result::End;
        // Blank lines and comments count too, so the number matches the one a text editor shows.
        ++lineNumber_;
        if (!line_.empty() && line_.back() == '\r')
            line_.pop_back();
        if (line_.find_first_not_of(" \t") == std::string::npos)
            continue;
        // Leading blanks are not stripped: " (" at the start makes the line one without a frame.
        if (line_[0] != '(')
            return Result::NoFrame;
        const std::string where = path_ + ":" + std::to_string(lineNumber_) + ": ";
        std::string why;
        if (!splitLogLine(line_, record, why)) {
            error = where + why;
            return Result::Error;
        }
        // What cansend cannot read at all is an error in the log; what it reads, but the adapter
        // cannot send as written, is skipped.
        CansendReading reading;
        if (!readCansend(record.frameText, reading, why)) {
            error = where + why;
            return Result::Error;
        }
        // Tested ahead of parseFrame() so that error frames get their own kind and reason.
        if (reading.frame.canId & kCanErrFlag) {
            skip_ = Skip::ErrorFrame;
            why_ = where + "cannot send " + record.frameText + ": error frames cannot be sent";
            return Result::Skipped;
        }
        if (!parseFrame(record.frameText, record.frame, why)) {
            skip_ = Skip::NotAsWritten;
            why_ = where + "cannot send " + record.frameText + ": " + why;
            return Result::Skipped;
        }
        record.frame.channel = 0;
        record.frame.timestampUs = 0;
        why = frameRejection(record.frame, fdSession_);
        if (!why.empty()) {
            // The flag decides the kind, not the reason text: a rejected frame with the ESI flag
            // counts as Esi.
            skip_ = (record.frame.flags & ZORVIK_FLAG_ESI) ? Skip::Esi : Skip::Session;
            why_ = where + "cannot send " + formatFrame(record.frame) + ": " + why;
            return Result::Skipped;
        }
        return Result::Record;
    }
}

} // namespace zcli
