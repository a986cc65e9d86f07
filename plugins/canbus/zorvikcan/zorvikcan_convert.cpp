/*
 * Translates values between Qt's CAN classes and the structures of the adapter library, keeping no
 * state between calls. Outgoing frames pass Qt's own validity check, then checks on the frame
 * type, then the host-side library's rules. Incoming frames go through setReceived(), whether they
 * are converted singly or as a batch with shared payload memory. Filters become hardware rules in
 * filterRules(), and filterAccepts() covers the frame type, which those rules cannot express. Bus
 * reports become SocketCAN-style error frames, which describeErrorFrame() can put into words.
 * Functions that can refuse their input return false and put the reason in `why`.
 */
#include "zorvikcan_convert.h"

#include <hostcan/can_filter.h>
#include <hostcan/error_frames.h>
#include <hostcan/frame_text.h>
#include <hostcan/timing.h>

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zorvikcan {

namespace {


// Payload bytes of an error frame in the SocketCAN layout.
constexpr int kErrorPayloadSize = 8;
constexpr int kControllerByte = 1;
constexpr int kProtocolTypeByte = 2;
constexpr int kProtocolLocationByte = 3;
constexpr int kTxCounterByte = 6;
constexpr int kRxCounterByte = 7;

// Byte 1: controller state.
constexpr quint8 kCtrlRxOverflow = 0x01;
constexpr quint8 kCtrlTxOverflow = 0x02;
constexpr quint8 kCtrlRxWarning = 0x04;
constexpr quint8 kCtrlTxWarning = 0x08;
constexpr quint8 kCtrlRxPassive = 0x10;
constexpr quint8 kCtrlTxPassive = 0x20;
constexpr quint8 kCtrlActive = 0x40;
// Byte 2: protocol error type.
constexpr quint8 kProtBit = 0x01;
constexpr quint8 kProtForm = 0x02;
constexpr quint8 kProtStuff = 0x04;
constexpr quint8 kProtBit0 = 0x08; // could not send a dominant bit
constexpr quint8 kProtBit1 = 0x10; // could not send a recessive bit
constexpr quint8 kProtOverload = 0x20;
constexpr quint8 kProtActive = 0x40;
constexpr quint8 kProtTx = 0x80;
// Byte 3: where in the frame.
constexpr quint8 kLocCrcSequence = 0x08;


enum AdapterBusState : quint32 { StateActive = 0, StateWarning = 1, StatePassive = 2, StateBusOff = 3 };


// The rules every route shares; the session's kind is CanFdKey's here.
bool sendable(const ZORVIK_Frame& frame, bool fdSession, QString& why)
{
    // An empty text means that the frame is accepted; otherwise it names the broken rule, and the
    // session kind is added because the same frame may be fine in the other kind.
    const std::string rejection = hostcan::frameRejection(frame, fdSession);
    if (rejection.empty())
        return true;
    why = QStringLiteral("%1 (the device was opened with CanFdKey %2)")
              .arg(QString::fromStdString(rejection), fdSession ? QStringLiteral("true") : QStringLiteral("false"));
    return false;
}

} // namespace

// Checks run from the general to the specific, so `why` names the first rule broken. `out` is
// zeroed at the start and may already be filled in when the last check refuses, so callers must go
// by the return value and not by its contents.
bool toAdapterFrame(const QCanBusFrame& frame, bool fdSession, ZORVIK_Frame& out, QString& why)
{
    out = ZORVIK_Frame{};
    if (!frame.isValid()) {
        why = QStringLiteral("the frame is not valid (identifier, format or payload size)");
        return false;
    }
    const QCanBusFrame::FrameType type = frame.frameType();
    if (type == QCanBusFrame::ErrorFrame) {
        why = QStringLiteral("error frames cannot be sent");
        return false;
    }
    if (type != QCanBusFrame::DataFrame && type != QCanBusFrame::RemoteRequestFrame) {
        why = QStringLiteral("only data and remote request frames can be sent");
        return false;
    }
    if (frame.hasErrorStateIndicator()) {
        why = QStringLiteral("the error state indicator is the controller's to set, not the sender's");
        return false;
    }
    const QByteArray payload = frame.payload();
    out.id = frame.frameId();
    out.flags = frame.hasExtendedFrameFormat() ? ZORVIK_FLAG_EXTENDED : 0;
    if (type == QCanBusFrame::RemoteRequestFrame) {
        // isValid() has refused remote frames in the CAN FD format, which is what a payload
        // of more than 8 bytes makes of them.
        out.flags |= ZORVIK_FLAG_REMOTE;
        // Only the length is copied for a remote frame; the data bytes stay zero from the reset
        // above.
        out.length = uint8_t(payload.size());
        return sendable(out, fdSession, why);
    }
    // The FD flag follows the frame's format and not its size: a 4-byte payload in the FD format
    // still goes out as CAN FD. Bit rate switching has a meaning only in that format, so it is
    // looked at only here.
    if (frame.hasFlexibleDataRateFormat()) {
        out.flags |= ZORVIK_FLAG_FD;
        if (frame.hasBitrateSwitch())
            out.flags |= ZORVIK_FLAG_BRS;
    }
    // isValid() has limited the payload to 8 bytes, or 64 in the FD format, so the cast to uint8_t
    // loses nothing.
    out.length = uint8_t(payload.size());
    std::memcpy(out.data, payload.constData(), size_t(payload.size()));
    return sendable(out, fdSession, why);
}

namespace {

// How many frames ahead the received batch's list slots are fetched for writing.
constexpr size_t kPrefetchAhead = 16;

// The payload size a received frame carries: a remote frame's is its requested length.
qsizetype receivedPayloadSize(const ZORVIK_Frame& in)
{
    // The limits hold whatever length the adapter reports: a remote frame with length 12 gets 8
    // bytes, and a data frame is never read past 64. Both passes of appendFromAdapterFrames()
    // depend on this one function giving them the same sizes.
    return (in.flags & ZORVIK_FLAG_REMOTE) ? std::min<int>(in.length, 8) : std::min<int>(in.length, 64);
}

// A received frame in `frame` (a data frame as constructed), with a payload the caller made.
void setReceived(QCanBusFrame& frame, const ZORVIK_Frame& in, qint64 hostOffsetUs, const QByteArray& payload)
{
    // The format first: setFrameId() switches to the extended format for long identifiers only.
    frame.setExtendedFrameFormat((in.flags & ZORVIK_FLAG_EXTENDED) != 0);
    frame.setFrameId(in.id);
    if (in.flags & ZORVIK_FLAG_REMOTE) {
        frame.setFrameType(QCanBusFrame::RemoteRequestFrame);
        frame.setPayload(payload);
    } else {
        frame.setPayload(payload);
        // setPayload() turns the FD format on by itself only for more than 8 bytes, so a shorter
        // FD frame needs the flag set here. The format comes before the two indicators because
        // they belong to it.
        if (in.flags & ZORVIK_FLAG_FD) {
            frame.setFlexibleDataRateFormat(true);
            frame.setBitrateSwitch((in.flags & ZORVIK_FLAG_BRS) != 0);
            frame.setErrorStateIndicator((in.flags & ZORVIK_FLAG_ESI) != 0);
        }
    }
    // The sum is signed, so a negative offset moves the adapter's time back. With a time stamp of
    // 5000 and an offset of -2000 the frame is stamped 3000 microseconds.
    frame.setTimeStamp(QCanBusFrame::TimeStamp::fromMicroSeconds(qint64(in.timestampUs) + hostOffsetUs));
}

} // namespace

QCanBusFrame fromAdapterFrame(const ZORVIK_Frame& in, qint64 hostOffsetUs)
{
    const qsizetype size = receivedPayloadSize(in);
    // The constructor copies the bytes, so the frame stays valid after `in` is reused for the next
    // read.
    const QByteArray payload = (in.flags & ZORVIK_FLAG_REMOTE)
        ? QByteArray(size, '\0')
        : QByteArray(reinterpret_cast<const char*>(in.data), size);
    QCanBusFrame frame(QCanBusFrame::DataFrame);
    setReceived(frame, in, hostOffsetUs, payload);
    return frame;
}

// Works in runs of frames: a first pass over the sizes finds how many payloads fit one block, then
// a second pass builds the frames and fills the block. Frames are appended in input order, and
// those already in `out` stay where they are in the order.
void appendFromAdapterFrames(const ZORVIK_Frame* in, size_t count, qint64 hostOffsetUs, QList<QCanBusFrame>& out)
{
    // Reserving for the whole batch keeps emplaceBack() from moving the list during the loop,
    // which would leave `fresh` pointing at freed memory.
    out.reserve(out.size() + qsizetype(count));
    // The list's new slots are written ahead of use: the first writes to them are what the
    // loop below waits for otherwise (the memory comes from the thread that read the last
    // batch).
    QCanBusFrame* const fresh = out.data() + out.size();
    const size_t room = size_t(out.capacity() - out.size());
    const auto prefetch = [fresh, room](size_t k) {
#if defined(__GNUC__)
        // The hint stops near the end of the room: with 20 free slots, frame 3 still fetches slot
        // 19, and from frame 4 on nothing is fetched.
        if (k + kPrefetchAhead < room)
            __builtin_prefetch(fresh + k + kPrefetchAhead, 1);
#else
        Q_UNUSED(fresh);
        Q_UNUSED(room);
        Q_UNUSED(k);
#endif
    };
    // One value serves all payloads of length zero, which therefore take no space in a block.
    const QByteArray empty(reinterpret_cast<const char*>(in), 0); // what QByteArray(data, 0) gives
    size_t i = 0;
    while (i < count) {
        // The frames whose payloads share the next block: as many as fit, at least one.
        size_t end = i;
        qsizetype bytes = 0;
        // Each payload costs its size plus one. Payloads of 64 bytes cost 65, so 31 of them (2015
        // bytes) share a block, and the 32nd would make 2080 and starts the next one. Frames
        // without payload join the current run at no cost. The first payload is taken without a
        // size check, so `end` moves on in each round and the outer loop ends.
        for (bool first = true; end < count; ++end) {
            const qsizetype size = receivedPayloadSize(in[end]);
            if (size == 0)
                continue;
            if (!first && bytes + size + 1 > kPayloadBlockBytes)
                break;
            bytes += size + 1; // each payload ends in '\0', as every QByteArray's data does
            first = false;
        }
        // `cursor` holds the block's first reference and is pointed at each payload in turn;
        // every frame's copy of it takes one more, and the block goes with the last of them.
        QByteArray cursor;
        // A run of frames without payload leaves `bytes` at 0: no block is made, and `next` is not
        // used below because each of those frames takes the `empty` branch.
        if (bytes > 0) {
            auto block = QTypedArrayData<char>::allocate(bytes);
            Q_CHECK_PTR(block.first);
            cursor = QByteArray(QByteArray::DataPointer(block.first, block.second, 0));
        }
        // `next` is the write position in the block. The second pass advances it by size + 1,
        // exactly what the first pass added up, so the last payload ends at the end of the
        // allocation.
        char* next = cursor.data_ptr().data();
        for (; i < end; ++i) {
            prefetch(i);
            QCanBusFrame& frame = out.emplaceBack(QCanBusFrame::DataFrame);
            const qsizetype size = receivedPayloadSize(in[i]);
            if (size == 0) {
                setReceived(frame, in[i], hostOffsetUs, empty);
                continue;
            }
            // The block comes uninitialised, so the zero payload of a remote frame has to be
            // written out.
            if (in[i].flags & ZORVIK_FLAG_REMOTE)
                std::memset(next, 0, size_t(size));
            else
                std::memcpy(next, in[i].data, size_t(size));
            next[size] = '\0';
            // Begin and size are changed through data_ptr(), which does not detach. The non-const
            // data() or resize() would see the references of earlier frames and copy the bytes
            // away from the shared block. Earlier frames are not affected, since each has its own
            // begin and size and shares only the memory.
            cursor.data_ptr().setBegin(next);
            cursor.data_ptr().size = size;
            setReceived(frame, in[i], hostOffsetUs, cursor);
            next += size + 1;
        }
    }
}

bool timingForBitrate(quint32 bitrate, quint32 clockHz, Phase phase, ZORVIK_BitTiming& out, QString& why)
{
    // Checked before the calculator is called, so a zero rate or clock does not reach it and gets
    // a message of its own.
    if (bitrate == 0 || bitrate > 0x7FFFFFFFu || clockHz == 0) {
        why = QStringLiteral("the bit rate must be 1 to 2147483647 bit/s and the clock above 0 Hz");
        return false;
    }
    std::string error;
    // The clock sets the limits and the phase sets the target sample point, so the arbitration and
    // data phases of one CAN FD session need a call each.
    if (!hostcan::calculateTiming(hostcan::limitsWithClock(clockHz), phase, bitrate, hostcan::targetFor(phase),
                                  hostcan::kToolTolerance, out, error)) {
        why = QString::fromStdString(error);
        return false;
    }
    return true;
}

// Works in two steps: each Qt filter becomes an identifier and mask with the format as a flag bit,
// and the host-side library then turns the whole set into hardware rules. `rules` is cleared first
// and filled only at the end, so it is empty after a refusal.
bool filterRules(const QList<QCanBusDevice::Filter>& filters, std::vector<ZORVIK_FilterRule>& rules, QString& why)
{
    rules.clear();
    // QtSerialBus's filters as candump's: the identifier format a filter asks for becomes the
    // extended flag under the mask; the frame type, which the hardware cannot see, is checked
    // by the receive path.
    hostcan::CanFilters wanted;
    for (const QCanBusDevice::Filter& f : filters) {
        switch (f.type) {
        case QCanBusFrame::InvalidFrame: // any type
        case QCanBusFrame::DataFrame:
        case QCanBusFrame::RemoteRequestFrame:
            break;
        case QCanBusFrame::ErrorFrame:
            why = QStringLiteral("error frames are chosen with ErrorFilterKey, not with a raw filter");
            return false;
        default:
            why = QStringLiteral("a raw filter has an unknown frame type");
            return false;
        }
        hostcan::CanFilterRule rule;
        // Cutting both values to the identifier bits removes any flag bits a caller left in them;
        // the format below is the one source of the extended flag.
        rule.canId = f.frameId & hostcan::kCanEffMask;
        rule.mask = f.frameIdMask & hostcan::kCanEffMask;
        switch (f.format) {
        case QCanBusDevice::Filter::MatchBaseFormat:
            // The flag goes into the mask but not into the identifier, so a frame matches only
            // with its extended flag clear. With identifier 0x123 and mask 0x7FF, the extended
            // frame 0x123 is kept out.
            rule.mask |= hostcan::kCanEffFlag;
            break;
        case QCanBusDevice::Filter::MatchExtendedFormat:
            rule.canId |= hostcan::kCanEffFlag;
            rule.mask |= hostcan::kCanEffFlag;
            break;
        case QCanBusDevice::Filter::MatchBaseAndExtendedFormat:
            // With the flag outside the mask, its value does not matter and both formats match.
            break;
        default:
            why = QStringLiteral("a raw filter has an unknown identifier format");
            return false;
        }
        // Filters that differ only in their frame type share their rules.
        const bool known = std::any_of(wanted.rules.begin(), wanted.rules.end(), [&rule](const hostcan::CanFilterRule& o) {
            return o.canId == rule.canId && o.mask == rule.mask;
        });
        if (!known)
            wanted.rules.push_back(rule);
    }
    // Reached only for an empty filter list, since each accepted filter adds a rule or equals one
    // already there. Success with no rules means that nothing is filtered.
    if (wanted.rules.empty())
        return true;
    ZORVIK_HardwareFilter filter{};
    if (!wanted.hardwareRules(std::size(filter.rules), filter)) {
        // The conversion fails alike for too many rules and for none, so each rule is tried alone
        // to tell the two apart. A rule for both formats can take two hardware rules, hence the
        // second try. If one rule succeeds by itself, the set was too large.
        const bool anyMatches = std::any_of(wanted.rules.begin(), wanted.rules.end(), [](const hostcan::CanFilterRule& r) {
            hostcan::CanFilters one;
            one.rules.push_back(r);
            ZORVIK_HardwareFilter unused{};
            return one.hardwareRules(1, unused) || one.hardwareRules(2, unused);
        });
        why = anyMatches ? QStringLiteral("the filters need more than the adapter's %1 rules").arg(std::size(filter.rules))
                         : QStringLiteral("the raw filters match no frame (a standard identifier has 11 bits)");
        return false;
    }
    rules.assign(filter.rules, filter.rules + filter.count);
    return true;
}

bool filtersNeedSoftwareCheck(const QList<QCanBusDevice::Filter>& filters)
{
    // InvalidFrame as a filter's type stands for any type, so a list made up of such filters is
    // left to the hardware.
    return std::any_of(filters.begin(), filters.end(),
                       [](const QCanBusDevice::Filter& f) { return f.type != QCanBusFrame::InvalidFrame; });
}

bool filterAccepts(const QList<QCanBusDevice::Filter>& filters, const QCanBusFrame& frame)
{
    // Error frames pass whatever the raw filters say, because they are chosen by a separate error
    // filter.
    if (filters.isEmpty() || frame.frameType() == QCanBusFrame::ErrorFrame)
        return true;
    // The format values work as bits: base is 1, extended is 2 and both is 3. An extended frame
    // thus passes the test below for 2 and 3 but not for 1.
    const int wanted = frame.hasExtendedFrameFormat() ? QCanBusDevice::Filter::MatchExtendedFormat
                                                      : QCanBusDevice::Filter::MatchBaseFormat;
    for (const QCanBusDevice::Filter& f : filters) {
        if (f.type != QCanBusFrame::InvalidFrame && f.type != frame.frameType())
            continue;
        if ((int(f.format) & wanted) == 0)
            continue;
        // The mask is applied to both sides, so identifier 0x125 with mask 0x7F0 accepts 0x120 to
        // 0x12F. A mask of 0 accepts every identifier. One matching filter is enough.
        if ((frame.frameId() & f.frameIdMask) == (f.frameId & f.frameIdMask))
            return true;
    }
    return false;
}

QCanBusDevice::CanBusStatus busStatusFromAdapter(quint32 busState)
{
    switch (busState) {
    case StateActive:
        return QCanBusDevice::CanBusStatus::Good;
    case StateWarning:
        return QCanBusDevice::CanBusStatus::Warning;
    case StatePassive:
        return QCanBusDevice::CanBusStatus::Error;
    case StateBusOff:
        return QCanBusDevice::CanBusStatus::BusOff;
    // A state outside the four known values is reported as Unknown and not taken for a working
    // bus.
    default:
        return QCanBusDevice::CanBusStatus::Unknown;
    }
}

QCanBusFrame fromSocketCanErrorFrame(const hostcan::SocketCanFrame& in)
{
    // QCanBusFrame's error classes are SocketCAN's bits one for one (CAN_ERR_CNT, 0x200, is
    // Qt's UnknownError).
    QCanBusFrame frame(QCanBusFrame::ErrorFrame);
    // The mask drops the flag bits above the identifier and leaves the error class bits.
    frame.setError(QCanBusFrame::FrameErrors(int(in.canId & hostcan::kCanEffMask)));
    frame.setPayload(QByteArray(reinterpret_cast<const char*>(in.data), std::min<int>(in.length, 8)));
    return frame;
}

QCanBusFrame errorFrameForReport(const ZORVIK_BusStatus& report, const ZORVIK_BusStatus* previous)
{
    // A zeroed report stands for an active bus without errors, since StateActive is 0. A first
    // report that says just that gives no frame.
    const ZORVIK_BusStatus before = previous ? *previous : ZORVIK_BusStatus{};
    if (hostcan::sameReport(report, before))
        return QCanBusFrame(QCanBusFrame::InvalidFrame);
    return fromSocketCanErrorFrame(hostcan::errorFrame(report, before));
}

// Names each error class that is set, with the details from the payload in brackets. A frame with
// only the bus-off class, 8 payload bytes and 248 in byte 6 gives "Bus off; transmit error counter
// 248, receive error counter 0".
QString describeErrorFrame(const QCanBusFrame& frame)
{
    if (frame.frameType() != QCanBusFrame::ErrorFrame)
        return QString();
    const QByteArray p = frame.payload();
    // A byte beyond a short payload reads as 0, so its details are left out and nothing is read
    // out of range.
    const auto byteAt = [&p](int i) { return i < p.size() ? quint8(p[i]) : quint8(0); };
    const QCanBusFrame::FrameErrors e = frame.error();
    QStringList parts;
    const auto details = [](const QString& head, const QStringList& items) {
        return items.isEmpty() ? head : head + QStringLiteral(" (") + items.join(QStringLiteral(", ")) + u')';
    };
    if (e & QCanBusFrame::TransmissionTimeoutError)
        parts << QStringLiteral("transmission timed out");
    if (e & QCanBusFrame::LostArbitrationError)
        parts << QStringLiteral("arbitration lost");
    if (e & QCanBusFrame::ControllerError) {
        const quint8 c = byteAt(kControllerByte);
        QStringList items;
        if (c & kCtrlRxOverflow)
            items << QStringLiteral("receive buffer overflow");
        if (c & kCtrlTxOverflow)
            items << QStringLiteral("transmit buffer overflow");
        if (c & kCtrlRxWarning)
            items << QStringLiteral("receive errors at warning level");
        if (c & kCtrlTxWarning)
            items << QStringLiteral("transmit errors at warning level");
        if (c & kCtrlRxPassive)
            items << QStringLiteral("receive error passive");
        if (c & kCtrlTxPassive)
            items << QStringLiteral("transmit error passive");
        if (c & kCtrlActive)
            items << QStringLiteral("back to error active");
        parts << details(QStringLiteral("controller problem"), items);
    }
    if (e & QCanBusFrame::ProtocolViolationError) {
        const quint8 t = byteAt(kProtocolTypeByte);
        QStringList items;
        if (t & kProtBit)
            items << QStringLiteral("single bit error");
        if (t & kProtForm)
            items << QStringLiteral("form error");
        if (t & kProtStuff)
            items << QStringLiteral("bit stuffing error");
        if (t & kProtBit0)
            items << QStringLiteral("unable to send a dominant bit");
        if (t & kProtBit1)
            items << QStringLiteral("unable to send a recessive bit");
        if (t & kProtOverload)
            items << QStringLiteral("bus overload");
        if (t & kProtActive)
            items << QStringLiteral("active error announcement");
        if (t & kProtTx)
            items << QStringLiteral("error while transmitting");
        // Unlike the two bytes before it, this one holds a single location code and not a set of
        // bits, so it is compared as a whole.
        if (byteAt(kProtocolLocationByte) == kLocCrcSequence)
            items << QStringLiteral("CRC error");
        parts << details(QStringLiteral("protocol violation"), items);
    }
    if (e & QCanBusFrame::TransceiverError)
        parts << QStringLiteral("transceiver problem");
    if (e & QCanBusFrame::MissingAcknowledgmentError)
        parts << QStringLiteral("no acknowledgement on the bus");
    if (e & QCanBusFrame::BusOffError)
        parts << QStringLiteral("bus off");
    if (e & QCanBusFrame::BusError)
        parts << QStringLiteral("bus error");
    if (e & QCanBusFrame::ControllerRestartError)
        parts << QStringLiteral("controller restarted");
    if (e & QCanBusFrame::UnknownError) // SocketCAN's CAN_ERR_CNT: the counters below
        parts << QStringLiteral("error counters");
    // This also keeps the text from being empty, which the access to text[0] below relies on.
    if (parts.isEmpty())
        parts << QStringLiteral("no error class set");
    QString text = parts.join(QStringLiteral("; "));
    // The counters are named only when the payload is complete; otherwise missing bytes would show
    // up as counters of 0.
    if (p.size() >= kErrorPayloadSize)
        text += QStringLiteral("; transmit error counter %1, receive error counter %2")
                    .arg(byteAt(kTxCounterByte))
                    .arg(byteAt(kRxCounterByte));
    text[0] = text[0].toUpper();
    return text;
}

QString returnCodeText(int32_t code)
{
    // The default stays for a code without a case, and the number in brackets still identifies it.
    const char* name = "unknown code";
    switch (code) {
    case ZORVIK_OK: name = "ZORVIK_OK"; break;
    case ZORVIK_TIMEOUT: name = "ZORVIK_TIMEOUT"; break;
    case ZORVIK_PARTIAL: name = "ZORVIK_PARTIAL"; break;
    case ZORVIK_NO_DATA: name = "ZORVIK_NO_DATA"; break;
    case ZORVIK_ERR_INVALID_ARG: name = "ZORVIK_ERR_INVALID_ARG"; break;
    case ZORVIK_ERR_INVALID_HANDLE: name = "ZORVIK_ERR_INVALID_HANDLE"; break;
    case ZORVIK_ERR_NO_DEVICE: name = "ZORVIK_ERR_NO_DEVICE"; break;
    case ZORVIK_ERR_BUSY: name = "ZORVIK_ERR_BUSY"; break;
    case ZORVIK_ERR_NOT_CONNECTED: name = "ZORVIK_ERR_NOT_CONNECTED"; break;
    case ZORVIK_ERR_IO: name = "ZORVIK_ERR_IO"; break;
    case ZORVIK_ERR_INTERNAL: name = "ZORVIK_ERR_INTERNAL"; break;
    }
    return QStringLiteral("%1 (%2)").arg(QLatin1String(name)).arg(code);
}

QString txStatusText(int32_t status)
{
    const char* name = "unknown status";
    switch (status) {
    case ZORVIK_TX_ACKNOWLEDGED: name = "acknowledged"; break;
    case ZORVIK_TX_WRITE_FAILED: name = "USB write failed"; break;
    case ZORVIK_TX_CANCELLED: name = "cancelled"; break;
    case ZORVIK_TX_NOT_ACKNOWLEDGED: name = "not acknowledged"; break;
    }
    return QStringLiteral("%1 (%2)").arg(QLatin1String(name)).arg(status);
}

QString serialFromPath(const QString& path)
{
    const QStringList parts = path.split(u'#');
    return parts.size() >= 3 && parts.at(1).startsWith(QLatin1String("vid_0caa&pid_1250"), Qt::CaseInsensitive)
        ? parts.at(2)
        : QString();
}

} // namespace zorvikcan
