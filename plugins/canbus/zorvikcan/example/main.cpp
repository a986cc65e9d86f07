// Lists the zorvik adapters, opens one, sends a frame and prints what comes back.
//
//   zorvikcan_example [INTERFACE [ID#HEXDATA]]
//
// INTERFACE is an index from the list (default: the first adapter) or a device path; the frame
// defaults to 123#1122334455667788. Qt finds the plugin through QT_PLUGIN_PATH (the build's
// plugins/ folder) or beside its own CAN plugins when installed there. Exit code 0 when the
// adapter acknowledged the frame.
#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>

#include <memory>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QString plugin = QStringLiteral("zorvikcan");

    QString error;
    const QList<QCanBusDeviceInfo> devices = QCanBus::instance()->availableDevices(plugin, &error);
    if (!error.isEmpty())
        err << "listing failed: " << error << Qt::endl;
    out << devices.size() << " adapter(s)" << Qt::endl;
    for (const QCanBusDeviceInfo& d : devices)
        out << "  " << d.name() << ": " << d.description() << " [" << d.alias() << "]"
            << (d.hasFlexibleDataRate() ? " CAN FD" : "") << Qt::endl;

    const QStringList args = app.arguments();
    const QString name = args.size() > 1 ? args.at(1) : devices.isEmpty() ? QString() : devices.first().name();
    if (name.isEmpty() && devices.isEmpty()) {
        err << "no adapter to open" << Qt::endl;
        return 1;
    }
    QCanBusFrame frame(0x123, QByteArray::fromHex("1122334455667788"));
    if (args.size() > 2) {
        const QStringList parts = args.at(2).split(u'#');
        bool ok = parts.size() == 2;
        const uint id = ok ? parts.at(0).toUInt(&ok, 16) : 0;
        if (!ok) {
            err << "the frame must look like 123#11223344" << Qt::endl;
            return 2;
        }
        frame = QCanBusFrame(id, QByteArray::fromHex(parts.at(1).toLatin1()));
    }

    std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice(plugin, name, &error));
    if (!device) {
        err << "cannot create the device: " << error << Qt::endl;
        return 1;
    }
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 500000);
    if (!device->connectDevice()) {
        err << "connect failed: " << device->errorString() << Qt::endl;
        return 1;
    }
    out << "opened " << device->deviceInfo().description() << Qt::endl;

    int exitCode = 1;
    bool acknowledged = false;
    bool received = false;
    const auto finishIfDone = [&] {
        if (acknowledged && received)
            app.exit(exitCode);
    };
    QObject::connect(device.get(), &QCanBusDevice::framesWritten, [&](qint64 count) {
        out << "acknowledged: " << count << " frame(s)" << Qt::endl;
        acknowledged = true;
        exitCode = 0;
        finishIfDone();
    });
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, [&] {
        for (const QCanBusFrame& f : device->readAllFrames())
            out << "received: " << (f.frameType() == QCanBusFrame::ErrorFrame ? device->interpretErrorFrame(f)
                                                                              : f.toString())
                << Qt::endl;
        received = true;
        finishIfDone();
    });
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred, [&](QCanBusDevice::CanBusError) {
        err << "error: " << device->errorString() << Qt::endl;
        app.exit(1);
    });
    // Nothing may answer on a real bus: give up waiting for a reply after two seconds.
    QTimer::singleShot(2000, &app, [&] {
        if (!received)
            out << "nothing received" << Qt::endl;
        app.exit(exitCode);
    });
    out << "sending: " << frame.toString() << Qt::endl;
    if (!device->writeFrame(frame)) {
        err << "write failed: " << device->errorString() << Qt::endl;
        return 1;
    }
    const int rc = app.exec();
    device->disconnectDevice();
    return rc;
}
