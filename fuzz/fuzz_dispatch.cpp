// libFuzzer target of the receive side of usbdevice: the IN 0x82 parser, the router and the
// IN 0x81 path fed with arbitrary bytes, every signal checked against the packet rules (see
// tests/invariants/dispatch_invariants.h for the input layout and the invariants).
#include "dispatch_invariants.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

dispatchfuzz::Harness& harness()
{
    // Diagnostic files of the device go to a private directory, removed at exit.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zorvik-fuzz-dispatch-XXXXXX"));
    static dispatchfuzz::Harness h(dir.path());
    // The device's exit-time close report replays its whole discard log: start it from an empty
    // one (registered after the device exists, so this runs before the device goes).
    static const bool registered = std::atexit([] { harness().dropDiscardLogs(); }) == 0;
    (void)registered;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string error = harness().check(data, size);
    if (!error.empty()) {
        std::fprintf(stderr, "fuzz_dispatch: invariant broken: %s\n", error.c_str());
        std::abort();
    }
    return 0;
}
