#include "usbdevice/diagnostics/diag_log.h"

namespace usbdiag {
Q_LOGGING_CATEGORY(lcUsbDiag, "zorvik.usb.diag")
}
