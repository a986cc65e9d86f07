// A Qt host that follows the rule: its application object exists before the first
// ZORVIK_Open and outlives the last ZORVIK_Close. Two sessions, one of them opened from inside
// the host's running event loop; the host's object, its name and its event loop are untouched,
// and nothing at all is printed.
#include "host_common.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    host::recordQtMessages();
    host::useVirtualAdapter();
    host::Watchdog dog(30);

    QCoreApplication app(argc, argv);
    const QString name = QCoreApplication::applicationName();

    host::session(dog, 0x101, "session outside the host's event loop");

    dog.step("session inside the host's event loop");
    QTimer::singleShot(0, &app, [&dog] {
        host::session(dog, 0x102, "session inside the host's event loop");
        QCoreApplication::exit(7);
    });
    host::check(app.exec() == 7, "the host's event loop ran and ended with its own code");

    host::check(QCoreApplication::instance() == &app, "the host's application object is still the instance");
    host::check(QCoreApplication::applicationName() == name, "the host's application name is unchanged");
    host::checkQuietSince(0, "the program");
    return host::finish("host_app_before_open");
}
