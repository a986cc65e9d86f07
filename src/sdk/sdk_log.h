// Logging category of the public boundary and its sessions. Its warnings and criticals go out
// within the category's budget (ZORVIK_LOG_WARNING, ZORVIK_LOG_CRITICAL of the device layer).
#pragma once

#include "usbdevice/usbdevice.h"

#include <QLoggingCategory>

namespace sdk {

Q_DECLARE_LOGGING_CATEGORY(lcSdk)

} // namespace sdk
