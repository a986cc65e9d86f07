// A host that creates and destroys a Qt application object on a thread of its own while a
// session is open, twice. Every call goes on working and ZORVIK_Close returns. Qt itself warns
// about an application object made away from the thread that first used Qt; that is the only
// message allowed.
#include "host_common.h"

#include <QCoreApplication>
#include <QTimer>

#include <thread>

namespace {

void applicationOnItsOwnThread(host::Watchdog& dog, int round)
{
    dog.step("application object on another thread, round " + std::to_string(round));
    std::thread t([round] {
        int argc = 1;
        char name[] = "host-thread-app";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        QTimer::singleShot(0, &app, [round] { QCoreApplication::exit(round); });
        host::check(app.exec() == round, "the other thread's application ran its event loop");
    });
    t.join();
}

} // namespace

int main()
{
    host::recordQtMessages();
    host::useVirtualAdapter();
    host::Watchdog dog(30);

    const ZORVIK_Handle handle = host::open(dog, "session");
    host::checkQuietSince(0, "ZORVIK_Open");
    host::sendAndReceive(dog, handle, 0x301, "before any application object");
    for (int round = 1; round <= 2; ++round) {
        applicationOnItsOwnThread(dog, round);
        host::sendAndReceive(dog, handle, 0x301 + round,
                             "after the application object of round " + std::to_string(round));
    }
    ZORVIK_Statistics stats{};
    dog.step("ZORVIK_GetStatistics");
    host::checkCode(ZORVIK_GetStatistics(handle, &stats), ZORVIK_OK, "ZORVIK_GetStatistics");
    host::close(dog, handle, "session");
    host::check(QCoreApplication::instance() == nullptr, "no application object is left behind");

    host::session(dog, 0x310, "second session");
    host::checkQuietSince(0, "the program", {"WARNING: QApplication was not created in the main() thread."});
    return host::finish("host_app_other_thread");
}
