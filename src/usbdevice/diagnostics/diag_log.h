// Logging category of the USB diagnostics: trace, receive accounting and the diagnostic files.
#pragma once

#include <QLoggingCategory>

namespace usbdev::diagnostics {
Q_DECLARE_LOGGING_CATEGORY(lcUsbDiag)  // "zorvik.usb.diag"
} // namespace usbdev::diagnostics
