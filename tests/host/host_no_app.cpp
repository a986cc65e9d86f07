// A host without Qt's application object, as a C or C# program is: sessions one after the
// other work, nothing is printed at any open, and the library makes no application object of
// its own, so the process's Qt application name and paths are the same on every platform.
#include "host_common.h"

#include <QCoreApplication>

int main()
{
    host::recordQtMessages();
    host::useVirtualAdapter();
    host::Watchdog dog(30);

    for (uint32_t round = 1; round <= 3; ++round) {
        const std::string label = "session " + std::to_string(round);
        const std::size_t before = host::messageCount();
        const ZORVIK_Handle handle = host::open(dog, label);
        host::checkQuietSince(before, label + ": ZORVIK_Open");
        host::check(QCoreApplication::instance() == nullptr, label + ": the library made no application object");
        host::check(QCoreApplication::applicationName().isEmpty(),
                    label + ": the library gave the process no application name");
        host::sendAndReceive(dog, handle, 0x400 + round, label);
        host::close(dog, handle, label);
    }
    host::checkQuietSince(0, "the program");
    return host::finish("host_no_app");
}
