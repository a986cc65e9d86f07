/*
 * Asks the library which adapters are connected and turns an interface name into the path of one
 * of them. resolveAdapter() has isIndexName() decide between a list position and a path, and takes
 * a fresh list from enumerateAdapters() in both cases. Nothing is cached here, so the same index
 * can name another adapter after one is plugged in or removed.
 */
#include "zorvikcan_adapters.h"
#include "zorvikcan_convert.h"

#include <zorvik.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>

#include <algorithm>

namespace zorvikcan {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("ZorvikCanBackend", text);
}

} // namespace

bool isIndexName(const QString& name, uint32_t* index)
{
    if (name.isEmpty()) {
        *index = 0;
        return true;
    }
    // isDigit() also accepts digits of other scripts, which the 0x7F bound keeps out.
    for (QChar c : name)
        if (!c.isDigit() || c.unicode() > 0x7F)
            return false;
    bool ok = false;
    // A number beyond 32 bits, such as 4294967296, makes toUInt() fail, and the name then counts
    // as a path.
    const uint v = name.toUInt(&ok);
    *index = v;
    return ok;
}

bool enumerateAdapters(std::vector<QString>& paths, QString& error)
{
    paths.clear();
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t count = 0;
        int32_t rc = ZORVIK_Enumerate(nullptr, 0, &count);
        if (rc != ZORVIK_OK) {
            error = tr("Listing the adapters failed: %1").arg(returnCodeText(rc));
            return false;
        }
        if (count == 0)
            return true;
        std::vector<ZORVIK_Device> list(count);
        uint32_t found = 0;
        rc = ZORVIK_Enumerate(list.data(), count, &found);
        if (rc == ZORVIK_PARTIAL)
            continue; // one more was plugged in between the two calls
        if (rc != ZORVIK_OK) {
            error = tr("Listing the adapters failed: %1").arg(returnCodeText(rc));
            return false;
        }
        // An adapter removed between the two calls makes `found` smaller than `count`, and only
        // the filled entries are read.
        for (uint32_t i = 0; i < std::min(found, count); ++i)
            paths.push_back(QString::fromUtf8(list[i].path));
        return true;
    }
    error = tr("Listing the adapters failed: the list kept changing");
    return false;
}

bool resolveAdapter(const QString& interfaceName, QString& path, QString& error)
{
    path = interfaceName;
    uint32_t index = 0;
    std::vector<QString> paths;
    if (isIndexName(interfaceName, &index)) {
        if (!enumerateAdapters(paths, error))
            return false;
        if (index >= paths.size()) {
            error = paths.empty() ? tr("No zorvik adapter is present")
                                  : tr("There is no adapter %1: %2 present").arg(index).arg(paths.size());
            return false;
        }
        path = paths[index];
        return true;
    }
    // The device is known by the list's spelling.
    QString ignored;
    // A failed listing is no error for a path: it stays as typed, and opening it shows whether it
    // works.
    if (enumerateAdapters(paths, ignored)) {
        for (const QString& p : paths)
            if (p.compare(path, Qt::CaseInsensitive) == 0)
                path = p;
    }
    return true;
}

bool virtualAdapterInUse()
{
    const QByteArray value = qgetenv("ZORVIK_SIMULATOR");
    return !value.isEmpty() && value != "0";
}

} // namespace zorvikcan
