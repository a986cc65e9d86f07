/*
 * Turns the active driver's list of USB interface paths into adapter records, and opens the device
 * whose path the calling thread has set in openPath. Listing keeps only paths that pass
 * isAdapterPath, while openSelected takes its path as given. Both ask drivers::activeDriver() and
 * fail in their own way when the driver lacks the function they need.
 */
#include "sdk/enumerate.h"

#include "sdk/validation.h"

#include "drivers/driver_table.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <string>
#include <vector>

namespace sdk {

// Each thread has its own copy, null at first, so a path set on one thread is invisible to
// openSelected on another. Only the pointer is kept: the text must stay alive until the open
// returns.
thread_local const char16_t* openPath = nullptr;

int32_t enumerateDevices(ZORVIK_Device* list, uint32_t capacity, uint32_t* count)
{
    *count = 0;
    const drivers::Driver& driver = drivers::activeDriver();
    if (!driver.listInterfacePaths)
        return ZORVIK_ERR_IO;

    std::vector<std::u16string> paths;
    const uint32_t walkError = driver.listInterfacePaths(drivers::kUsbDeviceInterfaceGuid, &paths);

    // Runs even when walkError is set, so adapters found before the walk failed are still listed
    // and counted beside the error code.
    for (const std::u16string& raw : paths) {
        // The path ends at its first zero, whatever the driver left behind it.
        const std::size_t end = raw.find(u'\0');
        const QString path = QString::fromStdU16String(end == std::u16string::npos ? raw : raw.substr(0, end));
        if (!isAdapterPath(path))
            continue;
        const QByteArray utf8 = path.toUtf8();
        if (utf8.size() > 1023)
            return ZORVIK_ERR_IO;
        if (*count < capacity) {
            ZORVIK_Device& entry = list[*count];
            // The copy below brings no terminating zero; the bytes after the path are zero because
            // of this.
            std::memset(&entry, 0, sizeof entry);
            std::memcpy(entry.path, utf8.constData(), static_cast<std::size_t>(utf8.size()));
            entry.vendorId = ZORVIK_VENDOR_ID;
            entry.productId = ZORVIK_PRODUCT_ID;
        }
        ++*count;
    }

    // A set that could not be obtained, or a walk that ended on an unexpected error.
    if (walkError != 0)
        return ZORVIK_ERR_IO;
    // With three adapters, capacity 2 fills two entries, sets the count to 3 and returns
    // ZORVIK_PARTIAL; capacity 0 also counts 3 but returns ZORVIK_OK, since asking for the count
    // alone is not a shortfall.
    return (capacity != 0 && *count > capacity) ? ZORVIK_PARTIAL : ZORVIK_OK;
}

bool openSelected(const drivers::Guid& /*guid*/, drivers::DeviceHandle* out)
{
    if (!out)
        return false;
    *out = nullptr;
    if (!openPath) {
        drivers::setLastError(drivers::err::FileNotFound);
        return false;
    }
    const drivers::Driver& driver = drivers::activeDriver();
    if (!driver.openPath) {
        drivers::setLastError(drivers::err::FileNotFound);
        return false;
    }
    // Success needs both a true result and a handle that is not null.
    return driver.openPath(std::u16string(openPath), out) && *out != nullptr;
}

} // namespace sdk
