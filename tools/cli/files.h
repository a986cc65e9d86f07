// Files the tool reads and writes. Every failure becomes a sentence that names the file and the
// cause, so no command ends on an exception or on a message that blames something else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zcli {

// "'PATH': why" for a failed open, from errno; a directory is named as one (Windows reports it
// as "Permission denied").
std::string fileProblem(const std::string& path, int error);

bool isDirectory(const std::string& path);
// A regular file (not a directory, pipe or device), which can be read more than once.
bool isRegularFile(const std::string& path);

// Reads the whole file; more than maxBytes is an error, found before reading for a regular file
// (its size) and after maxBytes + 1 bytes for anything else (a pipe, a device such as /dev/zero).
// what names the file in messages ("image" gives "cannot read image 'fw.bin': ..."); limitNote,
// when given, says where the limit comes from ("larger than N bytes, LIMITNOTE").
bool readWholeFile(const std::string& path, const char* what, uint64_t maxBytes, std::vector<uint8_t>& bytes,
                   std::string& error, const std::string& limitNote = std::string());

// True when both names lead to the same existing file, also through symbolic or hard links and
// different spellings of the path: the same device and inode on POSIX systems, the same volume and
// file index on Windows. False when either does not exist.
bool sameFile(const std::string& a, const std::string& b);

} // namespace zcli
