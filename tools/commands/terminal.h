// The terminal of the full-screen views (monitor): ANSI escape sequences only, no terminal
// database, so any terminal of the last decades shows it, the Windows console included (with its
// virtual-terminal mode, Windows 10 and later).
#pragma once

#include <memory>
#include <string>

namespace ztool {

// Whether stdout is a terminal (a console on Windows).
bool stdoutIsTerminal();
// The size of the terminal on stdout; false when it cannot be told.
bool terminalSize(int& width, int& height);

// While entered: the terminal's alternate screen with the cursor hidden, and keys read one at a
// time without echo (Ctrl-C still interrupts). Leaving, or the destructor, puts everything back.
class FullScreen {
public:
    FullScreen();
    ~FullScreen();
    FullScreen(const FullScreen&) = delete;
    FullScreen& operator=(const FullScreen&) = delete;

    // False with the reason when the terminal cannot do it.
    bool enter(std::string& error);
    void leave();
    // The next key pressed, or -1 when none is waiting (also when stdin is not a terminal).
    int key();

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
    bool active_ = false;
};

} // namespace ztool
