// Statistics of the data OUT pipe over the life of the device object.
#pragma once

#include <QtGlobal>

#include <atomic>

namespace usbdiag {

struct WriteStatistics {
    quint64 requestedBytes = 0;
    quint64 successfulBytes = 0;
    quint64 failedBytes = 0;
    quint64 failureCount = 0;
};

// The four counters, each atomic on its own; read one by one, not as a group.
struct WriteCounters {
    std::atomic<quint64> USBRequestedBytes{0};
    std::atomic<quint64> USBSuccessfulBytes{0};
    std::atomic<quint64> USBFailedBytes{0};
    std::atomic<quint64> USBFailureCount{0};

    WriteStatistics statistics() const {
        WriteStatistics s;
        s.requestedBytes = USBRequestedBytes.load();
        s.successfulBytes = USBSuccessfulBytes.load();
        s.failedBytes = USBFailedBytes.load();
        s.failureCount = USBFailureCount.load();
        return s;
    }
};

}  // namespace usbdiag
