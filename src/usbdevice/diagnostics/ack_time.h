// Acknowledgement decisions as traced, and the widening of the adapter's 32-bit microsecond clock
// to 64 bits against an anchor (used for acknowledgement batches and CAN batches alike).
#pragma once

#include "common/thread_annotations.h"

#include <QMutex>
#include <QtGlobal>

namespace usbdev::diagnostics {

// How the transport session classified one incoming acknowledgement.
enum class AckDecision : int {
    Matched = 0,
    UnknownSequence = 1,
    Duplicate = 2,
    AfterDeadline = 3,
    Disconnecting = 4,
};

// "matched", "unknown_sequence", "duplicate", "after_deadline", "disconnecting" for 0..4,
// "unknown" for any other number.
const char* ackDecisionName(int decision);

// Trace value of an 'A' event: decision in bits 8 and up, the status byte in bits 0-7.
qint32 ackDecisionValue(AckDecision decision, int resultCode);

// Widens the 32-bit device time `deviceTimeUs` against the anchor. `hostTimeBaseUs` is the host
// time carried by the last read-device command, or -1. A changed host base restarts the anchor
// from it even when the anchor is valid. The three anchor values are read and updated; the caller
// provides whatever locking they need.
quint64 widenDeviceTime(qint64 hostTimeBaseUs, qint64& anchorHostBase, quint64& anchorTimeUs,
                        bool& anchorValid, quint32 deviceTimeUs);

// The acknowledgement time anchor with its lock. Acknowledgement batches are decoded on the IN
// 0x81 thread and on whichever thread reads IN 0x82, so each widening must be atomic.
class AckTimeAnchor {
public:
    quint64 expand(qint64 hostTimeBaseUs, quint32 deviceTimeUs);
    // What an open does: host base -1, anchor invalid.
    void reset();

    struct State {
        qint64 ackAnchorHostBase;
        quint64 ackAnchorTimeUs;
        bool ackAnchorValid;
    };
    State state() const;

private:
    // Guards the three anchor members. A leaf lock: nothing is taken while it is held; openMutex
    // (the open resetting the anchor) or commandReadMutex (polled IN 0x82 acknowledgements) may be
    // held when it is taken.
    mutable annotated::Mutex<QMutex> ackTimeMutex;
    qint64 ackAnchorHostBase ZORVIK_GUARDED_BY(ackTimeMutex) = -1;
    quint64 ackAnchorTimeUs ZORVIK_GUARDED_BY(ackTimeMutex) = 0;
    bool ackAnchorValid ZORVIK_GUARDED_BY(ackTimeMutex) = false;
};

} // namespace usbdev::diagnostics
