// Linked into every Windows test program: a program's standard output to a pipe is fully
// buffered there, so a test program that crashed would leave no line at all, and the Wine test
// runner could not tell it from a program that never started.
#include <cstdio>

namespace {

const bool unbuffered = [] {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return true;
}();

} // namespace
