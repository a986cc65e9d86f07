// Listing the adapters present and opening a chosen one by its path.
#pragma once

#include "zorvik.h"

#include "drivers/usb_platform.h"

namespace sdk {

// Walks the present USB device interfaces and reports every adapter. Fills at most `capacity`
// entries of `list` (may be null with capacity 0); `*count` receives every adapter found.
// 0, 2 (more adapters than capacity), or -6 (discovery failed, or a path over 1023 bytes).
int32_t enumerateDevices(ZORVIK_Device* list, uint32_t capacity, uint32_t* count);

// The opener hook installed in the device layer while the session thread opens a chosen path:
// opens exactly the path in openPath (the interface class is ignored).
bool openSelected(const drivers::Guid& guid, drivers::DeviceHandle* out);

// Zero-terminated UTF-16 device path for openSelected. Non-null only on the session thread and
// only while it opens the adapter.
extern thread_local const char16_t* openPath;

} // namespace sdk
