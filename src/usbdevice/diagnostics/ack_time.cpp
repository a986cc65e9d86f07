/*
 * Packs acknowledgement decisions into trace values, names them again, and extends 32-bit device
 * times to 64 bits. Each widened time becomes the reference for the next call. AckTimeAnchor
 * therefore holds its lock across the whole of widenDeviceTime, or two callers could mix their
 * anchors.
 */
#include "usbdevice/diagnostics/ack_time.h"


namespace usbdev::diagnostics {

const char* ackDecisionName(int decision)
{
    switch (decision) {
    case 0: return "matched";
    case 1: return "unknown_sequence";
    case 2: return "duplicate";
    case 3: return "after_deadline";
    case 4: return "disconnecting";
    default: return "unknown";
    }
}

qint32 ackDecisionValue(AckDecision decision, int resultCode)
{
    // Duplicate (2) with status 5 gives 517; 517 >> 8 is 2 again and 517 & 0xFF is 5.
    return static_cast<qint32>(decision) * 256 + (resultCode & 0xFF);
}

quint64 widenDeviceTime(qint64 hostTimeBaseUs, qint64& anchorHostBase, quint64& anchorTimeUs,
                        bool& anchorValid, quint32 deviceTimeUs)
{
    const quint64 b = deviceTimeUs;
    const quint64 hostRef = hostTimeBaseUs == -1 ? b : static_cast<quint64>(hostTimeBaseUs);
    quint64 r;
    if (hostTimeBaseUs != anchorHostBase) {
        anchorHostBase = hostTimeBaseUs;
        r = hostRef;
    } else if (anchorValid) {
        r = anchorTimeUs;
    } else {
        r = hostRef;
    }

    constexpr quint64 kPeriod = quint64(1) << 32;
    constexpr quint64 kHalf = 0x80000000u;
    // The upper half comes from the reference, the lower from the device; a gap above half a
    // period means the neighbouring period is nearer. With r = 0xFFFFFFF0 and b = 0x10, w starts
    // as 0x10 and becomes 0x100000010.
    quint64 w = (r & ~(kPeriod - 1)) | b;
    if (w < r && r - w > kHalf)
        w += kPeriod;  // the device clock wrapped since the reference
    else if (w > r && w - r > kHalf && w >= kPeriod)
        w -= kPeriod;  // the time lies just before a wrap of the reference's period

    anchorTimeUs = w;
    anchorValid = true;
    return w;
}

quint64 AckTimeAnchor::expand(qint64 hostTimeBaseUs, quint32 deviceTimeUs)
{
    annotated::Locker lock(ackTimeMutex);
    return widenDeviceTime(hostTimeBaseUs, ackAnchorHostBase, ackAnchorTimeUs, ackAnchorValid,
                           deviceTimeUs);
}

void AckTimeAnchor::reset()
{
    annotated::Locker lock(ackTimeMutex);
    ackAnchorHostBase = -1;
    ackAnchorValid = false;
}

AckTimeAnchor::State AckTimeAnchor::state() const
{
    annotated::Locker lock(ackTimeMutex);
    return State{ackAnchorHostBase, ackAnchorTimeUs, ackAnchorValid};
}

} // namespace usbdev::diagnostics
