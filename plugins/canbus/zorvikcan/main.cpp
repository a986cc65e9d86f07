// The plugin's factory: QCanBus finds it under the key "zorvikcan" (plugin.json).
#include "zorvikcanbackend.h"

#include <QtCore/QObject>
#include <QtSerialBus/QCanBusFactory>

// Hands both factory calls to ZorvikCanBackend: listing passes straight through, while creation
// checks the interface name first, so a rejected name gives null instead of a device.
class ZorvikCanBusPlugin : public QObject, public QCanBusFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QCanBusFactory" FILE "plugin.json")
    Q_INTERFACES(QCanBusFactory)

public:
    QList<QCanBusDeviceInfo> availableDevices(QString* errorMessage) const override
    {
        return ZorvikCanBackend::interfaces(errorMessage);
    }

    QCanBusDevice* createDevice(const QString& interfaceName, QString* errorMessage) const override
    {
        QString why;
        if (!ZorvikCanBackend::isValidInterfaceName(interfaceName, &why)) {
            // The caller may pass null here; the reason is then dropped.
            if (errorMessage)
                *errorMessage = why;
            return nullptr;
        }
        // Ownership passes to the caller, which must delete the device.
        return new ZorvikCanBackend(interfaceName);
    }
};

#include "main.moc"
