/*
 * Switches a terminal to a full-screen view and back, with one implementation for the Windows
 * console and one for POSIX terminals. Entering saves the current modes, changes them and then
 * writes the opening sequence; leaving undoes this only after a successful enter, and the
 * destructor leaves as well. In between, keys are polled without blocking. Input is optional: when
 * stdin is no terminal the screen still works and the key poll returns -1.
 */
#include "terminal.h"

#include "session.h"

#if defined(_WIN32)
#include <io.h>
#include <stdio.h>
#include <windows.h>
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace ztool {

namespace {
// Alternate screen, cursor hidden, screen cleared; and back.
constexpr const char* kEnterSequence = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H";
constexpr const char* kLeaveSequence = "\x1b[0m\x1b[?25h\x1b[?1049l";
} // namespace

#if defined(_WIN32)

struct FullScreen::Saved {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    DWORD inMode = 0;
    DWORD outMode = 0;
    bool haveIn = false;
};

bool stdoutIsTerminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool terminalSize(int& width, int& height)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return false;
    // The window edges are inclusive: columns 0 to 119 give a width of 120.
    width = info.srWindow.Right - info.srWindow.Left + 1;
    height = info.srWindow.Bottom - info.srWindow.Top + 1;
    return width > 0 && height > 0;
}

bool FullScreen::enter(std::string& error)
{
    if (active_)
        return true;
    Saved& s = *saved_;
    s.out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!GetConsoleMode(s.out, &s.outMode)) {
        error = "standard output is not a console";
        return false;
    }
    // The escape sequences need this mode. If it is refused, nothing has been changed yet and
    // leave has nothing to undo.
    if (!SetConsoleMode(s.out, s.outMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        error = "this console does not take ANSI escape sequences (Windows 10 or later is needed)";
        return false;
    }
    s.in = GetStdHandle(STD_INPUT_HANDLE);
    s.haveIn = GetConsoleMode(s.in, &s.inMode) != 0;
    // Keys come one at a time without echo; processed input stays on, so Ctrl-C still interrupts.
    if (s.haveIn)
        SetConsoleMode(s.in, (s.inMode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT);
    active_ = true;
    writeStdout(kEnterSequence);
    return true;
}

void FullScreen::leave()
{
    if (!active_)
        return;
    active_ = false;
    // Written before the output mode is restored, because the console interprets the sequence only
    // while virtual-terminal processing is on.
    writeStdout(kLeaveSequence);
    Saved& s = *saved_;
    if (s.haveIn)
        SetConsoleMode(s.in, s.inMode);
    SetConsoleMode(s.out, s.outMode);
}

int FullScreen::key()
{
    Saved& s = *saved_;
    if (!active_ || !s.haveIn)
        return -1;
    DWORD waiting = 0;
    // Reads past records that carry no typed character, such as key releases, mouse events or a
    // lone Shift, until a character turns up or the queue is empty.
    while (GetNumberOfConsoleInputEvents(s.in, &waiting) && waiting > 0) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(s.in, &record, 1, &read) || read == 0)
            return -1;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown && record.Event.KeyEvent.uChar.UnicodeChar)
            return static_cast<int>(record.Event.KeyEvent.uChar.UnicodeChar);
    }
    return -1;
}

#else

struct FullScreen::Saved {
    termios settings{};
    bool haveIn = false;
};

bool stdoutIsTerminal()
{
    return ::isatty(1) == 1;
}

bool terminalSize(int& width, int& height)
{
    winsize size{};
    if (::ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return false;
    width = size.ws_col;
    height = size.ws_row;
    return true;
}

bool FullScreen::enter(std::string& error)
{
    if (active_)
        return true;
    if (!stdoutIsTerminal()) {
        error = "standard output is not a terminal";
        return false;
    }
    Saved& s = *saved_;
    s.haveIn = ::isatty(0) == 1 && ::tcgetattr(0, &s.settings) == 0;
    if (s.haveIn) {
        // Keys one at a time without echo; ISIG stays, so Ctrl-C still interrupts.
        termios raw = s.settings;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        // With VMIN and VTIME both zero, read returns at once even if no byte is there.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        // A refused change also clears haveIn, so leave restores no settings and key does not
        // read.
        s.haveIn = ::tcsetattr(0, TCSANOW, &raw) == 0;
    }
    active_ = true;
    writeStdout(kEnterSequence);
    return true;
}

void FullScreen::leave()
{
    if (!active_)
        return;
    active_ = false;
    writeStdout(kLeaveSequence);
    Saved& s = *saved_;
    if (s.haveIn)
        ::tcsetattr(0, TCSANOW, &s.settings);
}

int FullScreen::key()
{
    if (!active_ || !saved_->haveIn)
        return -1;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN))
        return -1;
    unsigned char c = 0;
    // The unsigned byte keeps 0xFF as 255, distinct from the -1 for no key; end of input also
    // gives -1.
    return ::read(0, &c, 1) == 1 ? c : -1;
}

#endif

// Defined here, where Saved is a complete type, because unique_ptr must be able to delete it.
FullScreen::FullScreen() : saved_(new Saved) {}

FullScreen::~FullScreen()
{
    leave();
}

} // namespace ztool
