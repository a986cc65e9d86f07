#include "log_file.h"

#include <cerrno>
#include <cstring>

namespace ztool {

bool LogFile::open(const std::string& path, std::string& error)
{
    close();
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    failed_ = false;
    return true;
}

bool LogFile::write(const std::string& line)
{
    if (!file_ || failed_)
        return false;
    if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF || std::fflush(file_) != 0)
        failed_ = true;
    return !failed_;
}

bool LogFile::close()
{
    if (!file_)
        return !failed_;
    if (std::fclose(file_) != 0)
        failed_ = true;
    file_ = nullptr;
    return !failed_;
}

} // namespace ztool
