// A host that leaves the device open when it ends, so that the device object is destroyed by
// the process exit: with no application object at all ("none"), after the host destroyed its
// own ("destroyed"), or opened by another thread so that the main thread first meets Qt while
// the process exits ("worker"). The test runs it and reads its output.
#include "usbdevice/usbdevice.h"
#include "drivers/virtual/virtual_adapter.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

using usbdev::usbdevice;

#ifdef Q_OS_WIN
namespace {

// Log lines go to stderr as UTF-8. Qt's own handler writes them in the ANSI code page on
// Windows, where the Chinese lines the test looks for would arrive as '?'. A plain function, so
// it still works while the process exits.
void utf8ToStderr(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace
#endif

int main(int argc, char** argv)
{
#ifdef Q_OS_WIN
    qInstallMessageHandler(utf8ToStderr);
#endif
    const bool withApp = argc > 1 && std::strcmp(argv[1], "destroyed") == 0;
    drivers::virtual_adapter::Config config;
    config.realtime = false;
    config.legacyIn = true;
    config.diagIntervalMs = 0;
    drivers::virtual_adapter::install(config);

    if (argc > 1 && std::strcmp(argv[1], "worker") == 0) {
        bool opened = false;
        std::thread([&opened] {
            usbdevice* dev = usbdevice::instance();
            opened = dev->InitInterface();
            if (opened) {
                dev->start(QThread::TimeCriticalPriority);
                QThread::msleep(50);
            }
        }).join();
        if (!opened) {
            std::fprintf(stderr, "open failed\n");
            return 3;
        }
        std::fprintf(stderr, "leaving main\n");
        return 0;
    }

    std::unique_ptr<QCoreApplication> app;
    if (withApp)
        app = std::make_unique<QCoreApplication>(argc, argv);
    usbdevice* dev = usbdevice::instance();
    if (!dev->InitInterface()) {
        std::fprintf(stderr, "open failed\n");
        return 3;
    }
    dev->start(QThread::TimeCriticalPriority);
    QThread::msleep(50);
    app.reset();
    std::fprintf(stderr, "leaving main\n");
    return 0;
}
