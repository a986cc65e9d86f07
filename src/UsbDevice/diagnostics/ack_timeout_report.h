// "usb-ack-timeout.log": the latest acknowledgement time-out with the trace ring, replaced as a
// whole by each report.
#pragma once

#include "UsbDevice/diagnostics/trace_ring.h"

#include <QString>

namespace usbdiag {

// Device state printed in the report header, read by the caller without a lock.
struct AckTimeoutContext {
    bool RX81Running = false;
    quint64 RX81Bytes = 0;
    qint32 fragmentBytes = 0;
    quint64 ACK81 = 0;
    quint64 ACK82 = 0;
    quint32 lastAck = 0;   // seq bits 0-15, status 16-23, endpoint 24-31
    quint64 OUTRecoveryAttempts = 0;
    quint64 OUTRecoveryFailures = 0;
    bool OUTPipeResetPending = false;
    bool deviceRecoveryNeeded = false;
};

// Takes the ring's snapshot (holding traceMutex only for the copy), then commits the report over
// the application directory's file, or else the per-user data directory's. Never fails visibly.
void saveAckTimeoutDiagnostic(const QString& text, const AckTimeoutContext& context,
                              const TraceRing& ring);

// The report text for a snapshot: header and one line per event. Exposed for the logger fallback
// and for tests.
QString ackTimeoutHeader(const QString& text, const AckTimeoutContext& context,
                         const TraceSnapshot& snapshot);
QString traceEventLine(const TraceEvent& event);

}  // namespace usbdiag
