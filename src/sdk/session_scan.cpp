// Classic and CAN FD bit-rate scans, the scan reports, and applying a CAN FD scan result.
#include "sdk/sdk_session.h"

#include "common/le_bytes.h"
#include "sdk/validation.h"

#include "drivers/usb_platform.h"
#include "usbdevice/usbdevice.h"
#include "protocol/protocol.h"
#include "transport/transport_session.h"

namespace sdk {

using transport::TransportSession;
using usbdev::usbdevice;

namespace {

// The last field read is the data SJW at offset 27, so a report needs 28 bytes. handleScanReport
// refuses shorter payloads before decoding.
constexpr int kFdReportSize = 28;

// Final report statuses of the CAN FD scan.
constexpr uint8_t kFdFoundBoth = 0x10;
constexpr uint8_t kFdFoundNominalOnly = 0x11;
constexpr uint8_t kFdChannelClosed = 0x14;

// Does no length check of its own; the caller must have made sure of kFdReportSize bytes. Kind and
// status are taken as the caller read them.
ZORVIK_FdScanResult decodeFdReport(const QByteArray& p, uint16_t opId, uint8_t kind, uint8_t status)
{
    ZORVIK_FdScanResult r{};
    r.scanId = opId;
    r.kind = kind;
    r.status = status;
    r.index = le::byteAt(p, 8);
    r.total = le::byteAt(p, 9);
    // A rate above 0x7FFFFFFF turns negative in this cast, and validTiming then refuses it because
    // it wants a rate above 0.
    r.nominalTiming.bitrate = static_cast<int32_t>(le::read32(p, 10));
    r.dataTiming.bitrate = static_cast<int32_t>(le::read32(p, 14));
    r.nominalTiming.prescaler = le::read16(p, 18);
    r.nominalTiming.timeSeg1 = le::byteAt(p, 20);
    r.nominalTiming.timeSeg2 = le::byteAt(p, 21);
    r.nominalTiming.sjw = le::byteAt(p, 22);
    r.dataTiming.prescaler = le::read16(p, 23);
    r.dataTiming.timeSeg1 = le::byteAt(p, 25);
    r.dataTiming.timeSeg2 = le::byteAt(p, 26);
    r.dataTiming.sjw = le::byteAt(p, 27);
    return r;
}

// The open command carries the SJW one below the reported value; a reported 0 stays 0 rather
// than wrapping to 255.
quint8 openCommandSjw(uint32_t reported)
{
    return static_cast<quint8>(reported == 0 ? 0 : reported - 1);
}

} // namespace

// Claims the scan under the lock, then writes the command without it. On success the flag stays
// set, so reports are accepted and a second start gets ZORVIK_ERR_BUSY.
int32_t SdkSession::startScan()
{
    return invoke([this] {
        if (!transportUsable())
            return ZORVIK_ERR_NOT_CONNECTED;
        {
            annotated::Locker lock(stateMutex_);
            // Frames still waiting for their results block a scan, and sendBody refuses frames
            // while classicScanActive_ is set, so scanning and transmitting exclude each other.
            if (classicScanActive_ || opActive_ || applyInProgress_ || iapActive_ || inFlight_ > 0 ||
                config_.mode != ZORVIK_MODE_CLASSIC)
                return ZORVIK_ERR_BUSY;
            if (!channelOpen_)
                return ZORVIK_ERR_IO;
            // Set before the command goes out: onAutoBaudResult drops reports while the flag is
            // clear, and a quick first report would be lost.
            classicScanActive_ = true;
        }
        if (!usbdevice::instance()->WriteCommand(protocol::GetAutoCanBaud(0))) {
            annotated::Locker lock(stateMutex_);
            classicScanActive_ = false;
            return ZORVIK_ERR_IO;
        }
        return ZORVIK_OK;
    });
}

void SdkSession::onAutoBaudResult(unsigned short bitrateKbps, unsigned char status)
{
    bool wake = false;
    {
        annotated::Locker lock(stateMutex_);
        if (!classicScanActive_)
            return;
        // Unlike the receive queue, this one keeps the newest reports.
        baudScans_.pushOverwritingOldest(ZORVIK_BaudScanResult{bitrateKbps, status});
        // Read under the lock but acted on after its release, so a woken reader does not run
        // straight into a mutex still held here.
        wake = stateWaiters_ > 0;
    }
    if (wake)
        stateChanged_.notify_all();
}

int32_t SdkSession::readBaudScan(ZORVIK_BaudScanResult* results, uint32_t capacity, uint32_t& count,
                                 int32_t timeoutMs)
{
    return takeOldest(&SdkSession::baudScans_, capacity, count, timeoutMs,
                      [results](std::size_t i, const ZORVIK_BaudScanResult& entry) { results[i] = entry; });
}

// The id of the new operation comes back through scanId; readFdScan, cancelFdScan and
// applyFdScanResult take it to name this scan. A negative timeout becomes a very large unsigned
// one in the cast.
int32_t SdkSession::startFdScan(uint32_t& scanId, int32_t timeoutMs)
{
    QByteArray request(6, '\0'); // sequence number, sub-command 0 (start), 0, operation id 0
    QByteArray reply;
    return exchangeExtended(kFdScanCommand, request, reply, static_cast<uint32_t>(timeoutMs), &scanId);
}

int32_t SdkSession::cancelFdScan(uint32_t scanId, int32_t timeoutMs)
{
    QByteArray request(6, '\0');
    request[2] = 1; // sub-command cancel
    // Only the low 16 bits of the id travel, in bytes 4 and 5.
    le::put16(request, 4, static_cast<uint16_t>(scanId));
    QByteArray reply;
    return exchangeExtended(kFdScanCommand, request, reply, static_cast<uint32_t>(timeoutMs), nullptr);
}

// Returns true when the report was taken; every false return leaves the session's state untouched.
// It takes no lock although readFdScan and applyBody read the same fields under stateMutex_, so
// the caller must hold that mutex. It wakes no reader itself.
bool SdkSession::handleScanReport(const QByteArray& payload, uint16_t seq, uint8_t sub, uint8_t arg, uint8_t kind,
                                  uint8_t status, uint16_t opId)
{
    // Late reports of an earlier scan fail the id test. A repeated final report fails on
    // opActive_, which the first one cleared.
    if (!opActive_ || sub != 0 || arg != 0 || opId != activeOpId_ || seq != activeOpId_)
        return false;
    if (payload.size() < kFdReportSize)
        return false;
    const ZORVIK_FdScanResult report = decodeFdReport(payload, opId, kind, status);
    // Index may equal total: 5 of 5 passes, 6 of 5 is refused.
    if (report.total < report.index)
        return false;

    if (kind == ZORVIK_FD_SCAN_CANDIDATE && status == 0) {
        if (!validTiming(report.nominalTiming) || !validTiming(report.dataTiming))
            return false;
        fdCandidates_.push(report); // a ninth unread candidate is dropped
        progressSeen_ = true;
        return true;
    }
    if (kind != ZORVIK_FD_SCAN_FINAL)
        return false;
    switch (status) {
    case kFdFoundBoth:
        if (!validTiming(report.nominalTiming) || !validTiming(report.dataTiming))
            return false;
        break;
    case kFdFoundNominalOnly:
        // A nominal-only result must carry a data rate of 0; the other data fields are not looked
        // at. applyBody does not accept this status.
        if (!validTiming(report.nominalTiming) || report.dataTiming.bitrate != 0)
            return false;
        break;
    // These end the scan without a timing check. readFdScan still hands the report out so that its
    // status can be seen, but applyBody will not use it.
    case 0x12:
    case 0x13:
    case 0x05:
        break;
    case kFdChannelClosed:
        // From here on startScan, sendBody and applyBody fail with ZORVIK_ERR_IO until the channel
        // is marked open again.
        channelOpen_ = false;
        break;
    default:
        return false;
    }
    // Stored together with the clearing of opActive_, so a reader that sees the scan ended also
    // finds its final report.
    fdFinal_ = report;
    opActive_ = false;
    return true;
}

// Hands out one report per call: first the queued candidates in order, then the final report once,
// then ZORVIK_NO_DATA.
int32_t SdkSession::readFdScan(uint32_t scanId, ZORVIK_FdScanResult& result, int32_t timeoutMs)
{
    annotated::UniqueLock lock(stateMutex_);
    const int32_t rc = waitUntil(lock, timeoutMs, [this, scanId] {
        stateMutex_.assertHeld(); // waitUntil asks with the lock held
        // The wait ends when a candidate is queued, the scan has ended, or scanId is not the
        // current scan, so an outdated id does not sit out the timeout.
        return !(activeOpId_ == scanId && fdCandidates_.empty() && opActive_);
    });
    if (rc != ZORVIK_OK)
        return rc;
    // Checked again because another scan may have replaced this one during the wait; its
    // candidates must not go to the old id.
    if (activeOpId_ != scanId)
        return ZORVIK_NO_DATA;
    if (!fdCandidates_.empty()) {
        result = fdCandidates_.front();
        fdCandidates_.pop();
        return ZORVIK_OK;
    }
    if (fdFinal_.kind == ZORVIK_FD_SCAN_FINAL && !fdFinalConsumed_) {
        result = fdFinal_;
        // Marks only the reading as done. fdFinal_ stays, so applyBody can still use it after the
        // caller has read it.
        fdFinalConsumed_ = true;
        return ZORVIK_OK;
    }
    return ZORVIK_NO_DATA;
}

int32_t SdkSession::applyFdScanResult(uint32_t scanId, int32_t timeoutMs)
{
    // No extended exchange may overlap the reopen with the found timing.
    annotated::Locker exchangeLock(extendedMutex_);
    return invokeCommand([this, scanId, timeoutMs] { return applyBody(scanId, timeoutMs); });
}

int32_t SdkSession::applyBody(uint32_t scanId, int32_t timeoutMs)
{
    TransportSession* transport = transport_.load();
    if (!transportUsable())
        return ZORVIK_ERR_NOT_CONNECTED;

    ZORVIK_BitTiming nominal{};
    ZORVIK_BitTiming data{};
    {
        annotated::Locker lock(stateMutex_);
        if (classicScanActive_ || opActive_ || iapActive_ || inFlight_ > 0)
            return ZORVIK_ERR_BUSY;
        if (activeOpId_ != scanId || fdFinal_.kind != ZORVIK_FD_SCAN_FINAL || fdFinal_.status != kFdFoundBoth)
            return ZORVIK_NO_DATA;
        if (!channelOpen_)
            return ZORVIK_ERR_IO;
        applyInProgress_ = true;
        nominal = fdFinal_.nominalTiming;
        data = fdFinal_.dataTiming;
    }

    bool applied = false;
    int32_t rc = ZORVIK_ERR_IO;
    try {
        protocol::CanBaudConfig baud;
        baud.canFd = 1;
        baud.channel = 0;
        baud.nominalBitrate = static_cast<quint32>(nominal.bitrate);
        baud.nominalPrescaler = static_cast<quint16>(nominal.prescaler);
        baud.nominalTimeSeg1 = static_cast<quint8>(nominal.timeSeg1);
        baud.nominalTimeSeg2 = static_cast<quint8>(nominal.timeSeg2);
        baud.nominalSjw = openCommandSjw(nominal.sjw);
        baud.dataBitrate = static_cast<quint32>(data.bitrate);
        baud.dataPrescaler = static_cast<quint16>(data.prescaler);
        baud.dataTimeSeg1 = static_cast<quint8>(data.timeSeg1);
        baud.dataTimeSeg2 = static_cast<quint8>(data.timeSeg2);
        baud.dataSjw = openCommandSjw(data.sjw);

        QByteArray reply;
        const bool answered = usbdevice::instance()->SendCommandSync(protocol::cmd::OpenCan,
                                                                     protocol::GetOpenCanCmd(baud), reply, timeoutMs);
        // The wait may have ended with the adapter's loss before the session learnt of it.
        const bool lost = !answered && usbdevice::isUsbDisconnectedError(drivers::lastError());
        applied = answered && reply.size() == 2 && le::byteAt(reply, 1) == 1;
        if (applied) {
            config_.mode = ZORVIK_MODE_FD;
            config_.nominalTiming = nominal; // SJW as reported
            config_.dataTiming = data;
            transport->setCanFd(true);
        }
        const TransportSession::Snapshot state = transport->snapshot();
        if (lost || !state.connected || state.disconnecting)
            rc = ZORVIK_ERR_NOT_CONNECTED;
        else
            rc = applied ? ZORVIK_OK : ZORVIK_ERR_IO;
    } catch (...) {
        annotated::Locker lock(stateMutex_);
        applyInProgress_ = false;
        channelOpen_ = false;
        throw;
    }

    annotated::Locker lock(stateMutex_);
    applyInProgress_ = false;
    channelOpen_ = applied;
    if (applied)
        fdSession_ = true;
    return rc;
}

} // namespace sdk
