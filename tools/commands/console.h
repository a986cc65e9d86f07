// What the tool needs from the operating system's console and process environment, for POSIX
// systems and Windows alike.
#pragma once

#include <cstdint>

namespace ztool {

// Ctrl-C (and SIGTERM, or Ctrl-Break on Windows) sets a flag that the long-running commands poll,
// so they can close the session, finish their log and print their summary. A second one ends the
// process at once.
void installInterruptHandler();
bool interrupted();
// Sleeps up to ms, returning early (false) when interrupted.
bool sleepUnlessInterrupted(uint32_t ms);

// On Windows, lets a console show the UTF-8 text the tool and the library write (their log lines
// are partly Chinese); does nothing elsewhere.
void useUtf8Console();

// Whether stderr is a terminal (progress bars only there).
bool stderrIsTerminal();

// Sets a variable of the process environment; false when that failed.
bool setEnvironment(const char* name, const char* value);

} // namespace ztool
