// "usb-write-errors.log": one block per failed write or OUT pipe recovery, appended. Every block
// is also logged, within the file's log budget (LogBudget::writeLog), so nothing is lost when no
// file can be written. The file is shared by every process and session of the application, so it
// is kept under a size limit by dropping its oldest blocks.
#pragma once

#include <QString>

namespace usbdev::diagnostics {

struct WriteLog {
    // A block that would take the file past this size first shrinks it to its newest whole
    // blocks within kKeepBytes, the new block included.
    static constexpr qint64 kFileLimitBytes = 1024 * 1024;
    static constexpr qint64 kKeepBytes = kFileLimitBytes / 2;
};

// applicationFile("usb-write-errors.log"); the device computes it once at construction.
QString defaultWriteErrorsLogPath();

// Logs the block, then tries `writeErrorsLogPath` and the per-user data directory's file in turn
// under the process-wide fileMutex. Never fails visibly. Callers may hold writeMutex.
void appendUsbWriteDiagnostic(const QString& writeErrorsLogPath, const QString& text);

} // namespace usbdev::diagnostics
