// Receive rate through the QtSerialBus plugin, measured as a Qt application sees it: QCanBus
// loads "zorvikcan", the device runs on this thread's event loop, and every framesReceived()
// is answered with readAllFrames(). The peer of the virtual adapter (realtime=0) sends a frame
// counter, so a lost frame shows as a gap.
//   bench_canbus [--seconds S] [--peak | --turn]
// By default the peer sends 1.5 million frames/s, above the rate the plugin must take without
// loss (canbus_rx_*). With --peak it sends as fast as the host takes the bytes, in bursts that
// can outrun any reader for a moment (canbus_peak_rx_*: the plugin's ceiling, losses counted).
// With --turn it measures request/response turns instead: one frame written, its echo (the peer
// echoes on a timed bus at 1 Mbit/s) received, the next written (canbus_turn_*).
// Prints one "key=value ..." line on stdout; notes for the reader go to stderr.
#include "e2e_common.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Turns of one frame and its echo through the plugin, on this thread's event loop.
int runTurns(QCanBusDevice& device)
{
    constexpr int kTurns = 500;
    std::vector<double> ms;
    ms.reserve(kTurns);
    quint32 counter = 0;
    double sentAt = 0;
    const auto sendNext = [&] {
        QByteArray payload(8, 0);
        std::memcpy(payload.data(), &counter, sizeof counter);
        sentAt = e2e::nowSeconds();
        device.writeFrame(QCanBusFrame(0x321, payload));
    };
    QObject::connect(&device, &QCanBusDevice::framesReceived, [&] {
        for (const QCanBusFrame& f : device.readAllFrames()) {
            quint32 c = 0;
            std::memcpy(&c, f.payload().constData(), std::min<size_t>(sizeof c, size_t(f.payload().size())));
            if (f.frameId() != 0x321 || c != counter)
                continue;
            ms.push_back((e2e::nowSeconds() - sentAt) * 1e3);
            ++counter;
            if (int(ms.size()) == kTurns)
                QCoreApplication::quit();
            else
                sendNext();
        }
    });
    const double cpu0 = e2e::processCpuSeconds();
    QTimer::singleShot(0, sendNext);
    // A lost echo ends the run instead of hanging it.
    QTimer::singleShot(kTurns * 100, &QCoreApplication::quit);
    QCoreApplication::exec();
    const double cpu1 = e2e::processCpuSeconds();
    device.disconnectDevice();
    if (int(ms.size()) < kTurns) {
        e2e::note("canbus turn: only %zu of %d echoes came back", ms.size(), kTurns);
        return 1;
    }
    e2e::Result r;
    r.add("canbus_turn_cpu_us", (cpu1 - cpu0) * 1e6 / double(ms.size()), 1);
    r.add("canbus_turn_p50_ms", e2e::percentile(ms, 50), 3);
    r.add("canbus_turn_p99_ms", e2e::percentile(ms, 99), 3);
    r.print();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 3;
    bool peak = false;
    bool turn = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--peak")) {
            peak = true;
        } else if (!std::strcmp(argv[i], "--turn")) {
            turn = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--peak | --turn]\n", argv[0]);
            return 2;
        }
    }
    if (seconds <= 0) {
        std::fprintf(stderr, "--seconds must be positive\n");
        return 2;
    }
    qputenv("ZORVIK_SIMULATOR", turn ? "echo=1,diag_interval_ms=0"
                                : peak ? "realtime=0,traffic=20000000,diag_interval_ms=0"
                                       : "realtime=0,traffic=1500000,diag_interval_ms=0");
    const std::string key = peak ? "canbus_peak_rx" : "canbus_rx";
    QCoreApplication app(argc, argv);
    // The plugin of this build, unless QT_PLUGIN_PATH names another.
    QCoreApplication::addLibraryPath(QStringLiteral(ZORVIK_BENCH_PLUGIN_DIR));

    QString error;
    std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice(QStringLiteral("zorvikcan"),
                                                                           QStringLiteral("0"), &error));
    if (!device) {
        e2e::note("no zorvikcan device: %s", qPrintable(error));
        return 1;
    }
    if (turn)
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, QVariant(1000000));
    if (!device->connectDevice()) {
        e2e::note("connect failed: %s", qPrintable(device->errorString()));
        return 1;
    }

    if (turn)
        return runTurns(*device);

    bool measuring = false;
    quint64 received = 0;
    quint64 gaps = 0;
    quint64 lost = 0;
    int otherErrors = 0;
    bool haveNext = false;
    quint32 next = 0;
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, [&] {
        const QList<QCanBusFrame> frames = device->readAllFrames();
        for (const QCanBusFrame& f : frames) {
            const QByteArray payload = f.payload();
            quint32 counter = 0;
            std::memcpy(&counter, payload.constData(), std::min<size_t>(sizeof counter, size_t(payload.size())));
            if (measuring && haveNext && counter != next)
                ++gaps;
            next = counter + 1;
            haveNext = true;
        }
        if (measuring)
            received += quint64(frames.size());
    });
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred, [&](QCanBusDevice::CanBusError e) {
        // The plugin reports frames the library's queue had to drop as "<n> received frame(s)
        // lost".
        if (e == QCanBusDevice::ReadError)
            lost += device->errorString().section(u' ', 0, 0).toULongLong();
        else
            ++otherErrors;
        e2e::note("device error: %s", qPrintable(device->errorString()));
    });

    double t0 = 0, cpu0 = 0;
    quint64 lostBefore = 0;
    std::vector<e2e::ThreadCpu> threads;
    QTimer::singleShot(500, [&] {
        measuring = true;
        lostBefore = lost;
        threads = e2e::threadCpu();
        t0 = e2e::nowSeconds();
        cpu0 = e2e::processCpuSeconds();
    });
    QTimer::singleShot(int(500 + seconds * 1000), &app, &QCoreApplication::quit);
    app.exec();
    const double t1 = e2e::nowSeconds();
    const double cpu1 = e2e::processCpuSeconds();
    e2e::note("CPU by thread over %.2f s", t1 - t0);
    for (const e2e::ThreadCpu& t : e2e::threadCpuDelta(threads, e2e::threadCpu()))
        e2e::note("  %-24s %7.2f %% of a core %9.0f wake-ups/s", t.name.c_str(), 100.0 * t.seconds / (t1 - t0),
                  t.wakeups / (t1 - t0));
    device->disconnectDevice();
    if (received == 0) {
        e2e::note("no frames received");
        return 1;
    }
    e2e::note("canbus receive: %llu frames in %.2f s, %llu lost to overflow, %llu counter gaps",
              (unsigned long long)received, t1 - t0, (unsigned long long)(lost - lostBefore),
              (unsigned long long)gaps);
    e2e::Result r;
    r.add(key + "_frames_per_s", double(received) / (t1 - t0));
    r.add(key + "_overflow", double(lost - lostBefore));
    r.add(key + "_counter_gaps", double(gaps));
    r.add(key + "_cpu_us_per_frame", (cpu1 - cpu0) * 1e6 / double(received), 3);
    r.print();
    return otherErrors == 0 ? 0 : 1;
}
