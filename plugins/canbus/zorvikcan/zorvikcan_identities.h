// What this process knows of the adapters it has opened: the identity each one reported, by
// device path. The device list shows it for adapters opened before; listing does not open
// adapters itself, since an open switches the adapter's CAN channel on at some bit rate and
// would disturb a running bus.
#pragma once

#include <QtCore/QString>

namespace zorvikcan {

// Any thread. Paths match in any letter case.
void rememberIdentity(const QString& path, const QString& identity);
QString knownIdentity(const QString& path);

// The description of the adapter at `path` for QCanBusDeviceInfo: its identity once this
// process has opened it, else its serial number.
QString describeAdapter(const QString& path);

} // namespace zorvikcan
