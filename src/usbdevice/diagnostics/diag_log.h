// Logging category of the USB diagnostics: trace, receive accounting and the diagnostic files.
#pragma once

#include <QLoggingCategory>

namespace usbdiag {
Q_DECLARE_LOGGING_CATEGORY(lcUsbDiag)  // "zorvik.usb.diag"
}
