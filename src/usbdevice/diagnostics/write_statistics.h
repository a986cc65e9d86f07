// Statistics of the data OUT pipe over the life of the device object.
#pragma once

#include <QtGlobal>

namespace usbdev::diagnostics {

struct WriteStatistics {
    quint64 requestedBytes = 0;
    quint64 successfulBytes = 0;
    quint64 failedBytes = 0;
    quint64 failureCount = 0;
};

} // namespace usbdev::diagnostics
