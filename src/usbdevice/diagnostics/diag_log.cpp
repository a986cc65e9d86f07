#include "usbdevice/diagnostics/diag_log.h"

namespace usbdev::diagnostics {
// Warnings and worse unless the host asks for more (see usb_logging.cpp).
Q_LOGGING_CATEGORY(lcUsbDiag, "zorvik.usb.diag", QtWarningMsg)
} // namespace usbdev::diagnostics
