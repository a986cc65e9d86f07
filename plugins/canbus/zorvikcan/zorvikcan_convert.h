// The pure translations between QtSerialBus and the adapter's C interface: frames both ways,
// bit timings from bit rates, acceptance filters to hardware rules, bus states, error frames
// and the texts of return codes and transmit results. No library call is made here, so all of
// it is tested without an adapter.
#pragma once

#include <hostcan/frame_text.h>
#include <hostcan/timing.h>
#include <zorvik.h>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusFrame>

#include <vector>

namespace zorvikcan {

// The controller clock the bit-rate keys are calculated for unless the device is told
// another one (the command-line tool assumes the same clock).
constexpr quint32 kDefaultClockHz = hostcan::kDefaultClockHz;

// Frames: QtSerialBus to the adapter. Refuses (false, `why` says which rule) what the adapter
// cannot send in a session of the given kind: invalid frames, error frames, CAN FD frames in a
// classic session, classic data frames in a CAN FD session, a sender's error state indicator.
// A remote frame's payload size is its requested length; its bytes are not sent.
bool toAdapterFrame(const QCanBusFrame& frame, bool fdSession, ZORVIK_Frame& out, QString& why);
// The adapter to QtSerialBus: a remote frame gets a zero payload of the requested length; the
// time stamp is the adapter's time plus `hostOffsetUs` (the session's anchor on the host clock).
QCanBusFrame fromAdapterFrame(const ZORVIK_Frame& frame, qint64 hostOffsetUs = 0);
// The same for `count` received frames, appended to `out` in their order. Their payloads are
// packed into shared blocks of at most kPayloadBlockBytes instead of one allocation each: every
// payload holds a reference to its block, which goes with the last of them, so a frame may be
// kept as long as the application likes and changed like any other (a change copies it out).
// A frame kept alone keeps its whole block: the bound is what that may cost.
constexpr qsizetype kPayloadBlockBytes = 2048;
void appendFromAdapterFrames(const ZORVIK_Frame* frames, size_t count, qint64 hostOffsetUs, QList<QCanBusFrame>& out);

// Bit timing for `bitrate` at `clockHz` as the tool calculates it (the host-side library's one
// calculator: the rate within 1 %, the sample point nearest 87.5 % for a classic frame and the
// arbitration phase and 75-80 % for the data phase), refusing what the adapter cannot run.
using Phase = hostcan::Phase;
bool timingForBitrate(quint32 bitrate, quint32 clockHz, Phase phase, ZORVIK_BitTiming& out, QString& why);

// Hardware rules for a QtSerialBus filter list, as the host-side library makes them for candump's
// filters: one rule per identifier format a filter matches (a filter for both formats takes
// two), `first` the identifier and `second` the mask within the format's width. A format whose
// identifier bits under the mask cannot occur in it gets no rule. False when a filter is for
// error frames or of an unknown type, when the list matches no frame at all or needs more than
// eight rules. An empty list gives no rules: filtering off.
bool filterRules(const QList<QCanBusDevice::Filter>& filters, std::vector<ZORVIK_FilterRule>& rules, QString& why);
// True when some filter restricts the frame type, which the hardware cannot see: the receive
// path then applies filterAccepts() to every frame.
bool filtersNeedSoftwareCheck(const QList<QCanBusDevice::Filter>& filters);
// QtSerialBus's meaning of a filter list for one received frame (an empty list accepts all).
bool filterAccepts(const QList<QCanBusDevice::Filter>& filters, const QCanBusFrame& frame);

// The adapter's bus state (0 error active, 1 warning, 2 error passive, 3 bus off).
QCanBusDevice::CanBusStatus busStatusFromAdapter(quint32 busState);

// The error frame for a bus report following `previous` (null for the first one of a session,
// which is compared with an error-active bus without errors), or an InvalidFrame when the two
// say the same (state, last error code, counters; the time is not compared). The frame is the
// host-side library's, in the payload layout of Linux SocketCAN error frames (byte 1 controller
// state, bytes 2 and 3 protocol error type and location, bytes 6 and 7 the error counters).
QCanBusFrame errorFrameForReport(const ZORVIK_BusStatus& report, const ZORVIK_BusStatus* previous);
// A SocketCAN-layout error frame of the host-side library as QtSerialBus carries it.
QCanBusFrame fromSocketCanErrorFrame(const hostcan::SocketCanFrame& frame);
// Text for an error frame in that layout; an empty string for any other frame.
QString describeErrorFrame(const QCanBusFrame& frame);

// "ZORVIK_ERR_IO (-6)"
QString returnCodeText(int32_t code);
// "not acknowledged (4)"
QString txStatusText(int32_t status);

// The serial number part of an adapter's device path (the part after "PID_1250#"), or an empty
// string.
QString serialFromPath(const QString& path);

} // namespace zorvikcan
