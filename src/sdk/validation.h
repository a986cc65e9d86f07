// Argument rules of the open call that need no device.
#pragma once

#include "zorvik.h"

#include <QString>

namespace sdk {

// The bit-timing rule used everywhere a timing is given or reported.
bool validTiming(const ZORVIK_BitTiming& timing);

// 0 when `config` may be passed to an open, else -1 (checked in the documented order).
int32_t checkOpenConfig(const ZORVIK_Config* config);

// Decodes an optional UTF-8 device path. Null or empty (or decoding to nothing) means any
// adapter (`out` empty). A non-empty path must begin with "\\?\USB#" and contain
// "vid_0caa&pid_1250", both without regard to case. 0 or -1.
int32_t parseDevicePath(const char* path, QString& out);

// True when a device path names the adapter ("vid_0caa&pid_1250", any case).
bool isAdapterPath(const QString& path);

} // namespace sdk
