// The longest single IN read since the open.
#pragma once

#include <QtGlobal>

#include <atomic>

namespace usbdev::diagnostics {

class RxLengthTracker {
public:
    // Raises the maximum to `length` when it is larger (compare-and-exchange, no lock) and logs
    // the new maximum; exactly one of several callers racing to the same value logs it.
    // Returns whether this call raised it.
    bool note(quint32 length, quint8 endpoint);
    // What an open does.
    void reset() { maxRxLength.store(0); }
    quint32 value() const { return maxRxLength.load(); }

private:
    std::atomic<quint32> maxRxLength{0};
};

} // namespace usbdev::diagnostics
