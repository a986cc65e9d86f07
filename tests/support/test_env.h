#pragma once
// Setting and clearing environment variables from a test, on POSIX and on Windows. Header-only
// and free of Qt, so the Qt-free suites (virtual adapter, platform seam) can use it as well.
// On Windows _putenv_s changes both the C runtime's copy and the process environment, so the
// library sees the change whichever of the two it reads.

#include <cstdlib>

namespace testenv {

inline void set(const char* name, const char* value)
{
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

inline void unset(const char* name)
{
#ifdef _WIN32
    _putenv_s(name, ""); // an empty value removes the variable on Windows
#else
    unsetenv(name);
#endif
}

} // namespace testenv
