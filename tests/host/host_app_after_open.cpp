// A Qt host that creates its application object only after ZORVIK_Open, on the thread that
// made that call. The open session goes on working, ZORVIK_Close leaves the host's object in
// place, its event loop runs, a second session works beside it, and nothing is printed.
#include "host_common.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

int main(int argc, char** argv)
{
    host::recordQtMessages();
    host::useVirtualAdapter();
    host::Watchdog dog(30);

    const ZORVIK_Handle handle = host::open(dog, "session");
    host::checkQuietSince(0, "ZORVIK_Open");
    host::sendAndReceive(dog, handle, 0x201, "before the host's application object");

    dog.step("creating the host's application object");
    QCoreApplication app(argc, argv);
    const QString name = QCoreApplication::applicationName();
    host::sendAndReceive(dog, handle, 0x202, "after the host's application object was created");
    host::close(dog, handle, "session");

    host::check(QCoreApplication::instance() == &app,
                "after ZORVIK_Close the host's application object is still the instance");
    host::check(QCoreApplication::applicationName() == name, "the host's application name is unchanged");

    dog.step("the host's event loop");
    QTimer::singleShot(0, &app, [] { QCoreApplication::exit(5); });
    host::check(app.exec() == 5, "the host's event loop ran and ended with its own code");

    host::session(dog, 0x203, "second session, beside the host's application object");
    host::check(QCoreApplication::instance() == &app, "the second session left the host's object in place");
    host::checkQuietSince(0, "the program");
    return host::finish("host_app_after_open");
}
