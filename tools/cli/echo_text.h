// Text the user gave (an argument, a file name, a line of a log) shown inside the tool's own
// messages. It reaches a terminal, so nothing in it may act on the terminal (escape sequences
// that retitle the window, clear the screen or move the cursor) and a huge argument may not make
// a huge message.
#pragma once

#include <cstddef>
#include <string>

namespace zcli {

// Characters of user text shown before the rest is cut off; file names are given more room, since
// a real one is often longer than a line.
constexpr size_t kEchoLimit = 80;
constexpr size_t kPathEchoLimit = 400;

// The text as it may appear in a message: control bytes (C0, DEL, the C1 range written as UTF-8)
// and bytes that are not UTF-8 as \xNN, tab and line ends as \t, \r and \n; printable text,
// Chinese included, as it is. After `limit` characters the rest is cut and its size named:
// "…(N more bytes)".
std::string echoed(const std::string& text, size_t limit = kEchoLimit);
// A file or device name: as echoed, cut after kPathEchoLimit characters.
std::string echoedPath(const std::string& path);

// A whole message made of the tool's own text and echoed parts: control bytes that got through
// anyway are escaped as above; line ends stay (messages may have several lines); nothing is cut.
std::string withoutControls(const std::string& message);

} // namespace zcli
