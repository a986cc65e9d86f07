// A host whose last acknowledgement time-out report is not yet written when main() returns:
// held back by the writer's interval ("waiting") or in the middle of being written ("writing").
// Arguments: the mode and the application directory for the diagnostic files.
#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "usbdevice/usbdevice.h"
#include "drivers/virtual/virtual_adapter.h"
#include "support/eventually.h"

#include <QSemaphore>
#include <QThread>

#include <cstdio>
#include <cstring>

using usbdev::usbdevice;

namespace {

// The writer thread runs on its own; the limit only stops a broken build from hanging, it is not
// a speed requirement (the default would do, but writes under Wine can be slow).
constexpr int kWriterLimitMs = 20000;

// Outlives main(): the writer may still run the hook while the process exits.
QSemaphore writeBegan;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const bool writing = std::strcmp(argv[1], "writing") == 0;
    usbdev::diagnostics::DiagnosticPaths::setOverride(QString::fromLocal8Bit(argv[2]), QString());
    drivers::virtual_adapter::Config config;
    config.realtime = false;
    config.diagIntervalMs = 0;
    drivers::virtual_adapter::install(config);

    usbdevice* dev = usbdevice::instance();
    if (!dev->InitInterface()) {
        std::fprintf(stderr, "open failed\n");
        return 3;
    }
    dev->start(QThread::TimeCriticalPriority);
    usbdev::diagnostics::AckTimeoutWriter& writer = dev->ackTimeoutWriter();
    if (writing) {
        writer.setBeforeWriteForTesting([] {
            writeBegan.release();
            QThread::msleep(300);
        });
        dev->saveAckTimeoutDiagnostic(QStringLiteral("last report"));
        if (!writeBegan.tryAcquire(1, 20000))
            return 4;
    } else {
        writer.setMinIntervalForTesting(3600 * 1000);
        dev->saveAckTimeoutDiagnostic(QStringLiteral("first report"));
        if (!testsupport::eventually([&] { return writer.counters().written == 1; }, kWriterLimitMs))
            return 4;
        dev->saveAckTimeoutDiagnostic(QStringLiteral("last report"));
        if (!testsupport::eventually([&] { return writer.counters().waitingForInterval; }, kWriterLimitMs))
            return 5;
    }
    std::fprintf(stderr, "leaving main\n");
    return 0;
}
