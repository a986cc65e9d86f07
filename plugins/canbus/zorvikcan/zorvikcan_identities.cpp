/*
 * Keeps a process-wide table from device path to the identity an adapter reported, and builds the
 * description text from it. Writers and readers take the same mutex for each access and get
 * values, not references into the table.
 */
#include "zorvikcan_identities.h"
#include "zorvikcan_convert.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>
#include <QtCore/QMutex>

namespace zorvikcan {

namespace {

QMutex identityMutex; // guards identities() only; nothing is called while it is held
QHash<QString, QString>& identities()
{
    static QHash<QString, QString> map;
    return map;
}

} // namespace

void rememberIdentity(const QString& path, const QString& identity)
{
    QMutexLocker lock(&identityMutex);
    // Keys are in upper case on both sides of the table; a later identity for the same path
    // replaces the earlier one.
    identities().insert(path.toUpper(), identity);
}

QString knownIdentity(const QString& path)
{
    QMutexLocker lock(&identityMutex);
    return identities().value(path.toUpper());
}

QString describeAdapter(const QString& path)
{
    const QString identity = knownIdentity(path);
    return identity.isEmpty()
        ? QCoreApplication::translate("ZorvikCanBackend", "zorvik USB-CAN FD adapter, serial %1").arg(serialFromPath(path))
        : QCoreApplication::translate("ZorvikCanBackend", "zorvik USB-CAN FD adapter %1").arg(identity);
}

} // namespace zorvikcan
