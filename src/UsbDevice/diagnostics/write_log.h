// "usb-write-errors.log": one block per failed write or OUT pipe recovery, appended, never
// truncated. Every block is also logged, so nothing is lost when no file can be written.
#pragma once

#include <QString>

namespace usbdiag {

// applicationFile("usb-write-errors.log"); the device computes it once at construction.
QString defaultWriteErrorsLogPath();

// Logs the block, then tries `writeErrorsLogPath` and the per-user data directory's file in turn
// under the process-wide fileMutex. Never fails visibly. Callers may hold writeMutex.
void appendUsbWriteDiagnostic(const QString& writeErrorsLogPath, const QString& text);

}  // namespace usbdiag
