// Logging categories of the USB device object, one per area.
#pragma once

#include "usbdevice/diagnostics/budgeted_log.h"

#include <QLoggingCategory>

namespace usbdev {

Q_DECLARE_LOGGING_CATEGORY(lcUsb)    // "zorvik.usb": discovery, open, close
Q_DECLARE_LOGGING_CATEGORY(lcUsbTx)  // "zorvik.usb.tx": OUT writes, pipe recovery, data path
Q_DECLARE_LOGGING_CATEGORY(lcUsbCmd) // "zorvik.usb.cmd": command channel, polled IN 0x82
Q_DECLARE_LOGGING_CATEGORY(lcUsbRx)  // "zorvik.usb.rx": IN 0x81 loop, dispatch, IN 0x82 worker

// Constructs every category above. The device object calls it from its constructor so that the
// categories, being function-local statics, outlive the device object at process exit.
void touchUsbLoggingCategories();

// ZORVIK_TRACE_TX asks for one line per USB write: info lines of "zorvik.usb.tx" and
// "zorvik.transport", which like every category of the library show only warnings unless the
// host's logging rules say more. Called at every open: once the variable is seen set, a category
// filter in front of the host's (which it calls first) turns those two categories' info lines on
// for the rest of the process, whatever the rules say.
void showWriteTraceWhenAsked();

} // namespace usbdev
