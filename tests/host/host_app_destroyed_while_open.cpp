// A Qt host that destroys its application object while a session is still open (say, on its
// way out) and closes the session afterwards. The session goes on working without it and
// ZORVIK_Close returns; a later session works with no application object at all.
#include "host_common.h"

#include <QCoreApplication>

#include <memory>

int main(int argc, char** argv)
{
    host::recordQtMessages();
    host::useVirtualAdapter();
    host::Watchdog dog(30);

    auto app = std::make_unique<QCoreApplication>(argc, argv);
    const ZORVIK_Handle handle = host::open(dog, "session");
    host::checkQuietSince(0, "ZORVIK_Open");
    host::sendAndReceive(dog, handle, 0x501, "with the host's application object");

    dog.step("destroying the host's application object");
    app.reset();
    host::sendAndReceive(dog, handle, 0x502, "after the host's application object was destroyed");
    host::close(dog, handle, "session");
    host::check(QCoreApplication::instance() == nullptr, "the library put no application object in its place");

    host::session(dog, 0x503, "second session, without an application object");
    host::checkQuietSince(0, "the program");
    return host::finish("host_app_destroyed_while_open");
}
