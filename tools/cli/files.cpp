#include "files.h"
#include "echo_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zcli {

namespace {

#if defined(_WIN32)
using FileStat = struct _stat64;
bool statOf(const std::string& path, FileStat& st) { return _stat64(path.c_str(), &st) == 0; }
#else
using FileStat = struct stat;
bool statOf(const std::string& path, FileStat& st) { return ::stat(path.c_str(), &st) == 0; }
#endif

// The mode bits of path, or 0 when it cannot be looked up.
unsigned fileMode(const std::string& path)
{
    FileStat st;
    return statOf(path, st) ? static_cast<unsigned>(st.st_mode) : 0;
}

// The size of path in bytes, or 0 when it cannot be looked up.
uint64_t fileSize(const std::string& path)
{
    FileStat st;
    return statOf(path, st) ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

bool isDirectory(const std::string& path)
{
    // A failed lookup gives 0, which matches neither file type, so a missing path is not a
    // directory and not a regular file.
    return (fileMode(path) & S_IFMT) == S_IFDIR;
}

bool isRegularFile(const std::string& path)
{
    return (fileMode(path) & S_IFMT) == S_IFREG;
}

std::string fileProblem(const std::string& path, int error)
{
    return "'" + echoedPath(path) + "': " + (isDirectory(path) ? std::string("it is a directory") : std::strerror(error));
}

bool readWholeFile(const std::string& path, const char* what, uint64_t maxBytes, std::vector<uint8_t>& bytes,
                   std::string& error, const std::string& limitNote)
{
    bytes.clear();
    const std::string name = std::string(what) + " '" + echoedPath(path) + "'";
    const std::string tooLarge =
        name + " is larger than " + std::to_string(maxBytes) + " bytes" + (limitNote.empty() ? "" : ", " + limitNote);
    if (isDirectory(path)) {
        error = "cannot read " + name + ": it is a directory";
        return false;
    }
    if (isRegularFile(path) && fileSize(path) > maxBytes) {
        error = tooLarge;
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than allowed tells a file that is too large (it may grow, or not be regular).
    uint8_t chunk[65536];
    bool ok = true;
    while (true) {
        const uint64_t room = maxBytes + 1 - bytes.size();
        const size_t want = room < sizeof chunk ? static_cast<size_t>(room) : sizeof chunk;
        const size_t n = std::fread(chunk, 1, want, file);
        if (bytes.size() + n > maxBytes) {
            error = tooLarge;
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < want) {
            if (std::ferror(file)) {
                error = "reading " + name + " failed: " + std::strerror(errno);
                ok = false;
            }
            break;
        }
    }
    std::fclose(file);
    if (!ok)
        bytes.clear();
    return ok;
}

bool sameFile(const std::string& a, const std::string& b)
{
#if defined(_WIN32)
    // The volume serial number and file index identify a file on Windows; the handle is opened for
    // its attributes only (directories need backup semantics), sharing everything.
    auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        const bool ok = GetFileInformationByHandle(h, &info) != 0;
        CloseHandle(h);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!identify(a, ia) || !identify(b, ib))
        return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
#else
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    // Inode numbers are unique only within one device, so both values have to match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
}

} // namespace zcli
