/*
 * Writes a text log line by line and remembers the first failure, after which further writes are
 * refused until open starts afresh.
 */
#include "log_file.h"
#include "cli/echo_text.h"

#include "cli/files.h"

#include <cerrno>
#include <cstring>

namespace ztool {

bool LogFile::open(const std::string& path, std::string& error)
{
    close();
    path_ = path;
    failed_ = false;
    error_.clear();
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        error = "cannot write " + zcli::fileProblem(path, errno);
        return false;
    }
    return true;
}

void LogFile::fail(int error)
{
    if (failed_)
        return;
    failed_ = true;
    error_ = "writing the log file '" + zcli::echoedPath(path_) + "' failed: " + std::strerror(error);
}

bool LogFile::write(const std::string& line)
{
    if (!file_ || failed_)
        return false;
    // Flushing every line makes a full disk show up at this write, not only at the close.
    if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF || std::fflush(file_) != 0)
        fail(errno);
    return !failed_;
}

bool LogFile::close()
{
    if (!file_)
        return !failed_;
    // fclose releases the stream even when it fails, so file_ is cleared either way and a second
    // close only repeats the result.
    if (std::fclose(file_) != 0)
        fail(errno);
    file_ = nullptr;
    return !failed_;
}

} // namespace ztool
