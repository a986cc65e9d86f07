// Device control: information, bus status, statistics, terminator and hardware filter.
#include "sdk/sdk_session.h"

#include "sdk/sdk_log.h"

#include "common/le_bytes.h"

#include "usbdevice/usbdevice.h"
#include "protocol/protocol.h"
#include "transport/transport_session.h"

#include <algorithm>
#include <cstring>

namespace sdk {

using transport::TransportSession;
using usbdev::usbdevice;

namespace {

// A filter reply starts with the four echoed request bytes, then status at 4, enabled at 5, rule
// count at 6 and slot count at 7. The rules follow from byte 8.
constexpr int kFilterReplyHeader = 8;
// One rule is a type byte followed by two 32-bit values.
constexpr int kFilterRuleBytes = 9;
constexpr uint32_t kFilterSlots = 8;

// Type 0 is limited to 11-bit identifiers and every other value to 29 bits. Callers must therefore
// reject types above 1 themselves, before they rely on this limit.
uint32_t idLimit(uint32_t idType)
{
    return idType == 0 ? 0x7FFu : 0x1FFFFFFFu;
}

} // namespace

int32_t SdkSession::info(ZORVIK_DeviceInfo& out)
{
    // Nothing is written to out until both connection checks have passed, so a failed call leaves
    // the caller's structure as it was.
    return invoke([this, &out] {
        const TransportSession* transport = transport_.load();
        if (!transport)
            return ZORVIK_ERR_NOT_CONNECTED;
        // All checks and fields below use this one copy, so the description and the terminator
        // state belong to the same moment as the connected flag.
        const TransportSession::Snapshot state = transport->snapshot();
        if (!state.connected)
            return ZORVIK_ERR_NOT_CONNECTED;
        const QByteArray identity = state.deviceDescription.toUtf8();
        // The clearing also terminates the identity text: the copy below stops one byte short of
        // the array, so a zero byte remains even when a long description is cut.
        std::memset(&out, 0, sizeof out);
        std::memcpy(out.identity, identity.constData(),
                    std::min<std::size_t>(static_cast<std::size_t>(identity.size()), sizeof out.identity - 1));
        out.channel = config_.channel;
        out.mode = config_.mode;
        out.termination = state.terminatorEnabled ? 1 : 0;
        return ZORVIK_OK;
    });
}

int32_t SdkSession::bus(ZORVIK_BusStatus& out)
{
    return invoke([this, &out] {
        const TransportSession* transport = transport_.load();
        if (!transport)
            return ZORVIK_ERR_NOT_CONNECTED;
        if (!transport->snapshot().connected)
            return ZORVIK_ERR_NOT_CONNECTED;
        annotated::Locker lock(stateMutex_);
        if (!busReportSeen_)
            return ZORVIK_NO_DATA;
        if (busReports_.empty()) {
            out = lastBusReport_;
        } else {
            out = busReports_.front();
            busReports_.pop();
        }
        return ZORVIK_OK;
    });
}

void SdkSession::onBusReport(const ZORVIK_BusStatus& report)
{
    bool firstDrop = false;
    {
        annotated::Locker lock(stateMutex_);
        const ZORVIK_BusStatus& before = lastBusReport_;
        const bool changed = !busReportSeen_ || report.busState != before.busState ||
                             report.lastErrorCode != before.lastErrorCode ||
                             report.txErrorCount != before.txErrorCount || report.rxErrorCount != before.rxErrorCount;
        lastBusReport_ = report;
        busReportSeen_ = true;
        if (!changed)
            return;
        // A caller that reads more slowly than the bus changes loses the oldest changes, not the
        // newest state; counted throughout, said once per session.
        if (busReports_.full())
            firstDrop = busReportsDropped_++ == 0;
        busReports_.pushOverwritingOldest(report);
    }
    // Logged without the state mutex, which is taken last.
    if (firstDrop)
        qCWarning(lcSdk).noquote()
            << QStringLiteral("[SDK] bus reports: more than %1 changes were not read with ZORVIK_GetBusStatus; "
                              "the oldest are dropped")
                   .arg(kBusReportQueueCapacity);
}

// The caller must hold stateMutex_. Locking is left out so that stats() can read these counters
// and its own extra fields under a single lock. The USB figures and transmitReady are not touched
// here.
void SdkSession::fillCountersLocked(ZORVIK_Statistics& out) const
{
    out.rxFrames = rxFrames_;
    out.rxOverflow = rxOverflow_;
    out.txSubmitted = txSubmitted_;
    out.txAcknowledged = txAcknowledged_;
    out.txFailed = txFailed_;
    out.txCancelled = txCancelled_;
    out.txOtherResults = txOtherResults_;
    out.rxQueued = static_cast<uint32_t>(rx_.size());
    out.txResultsQueued = static_cast<uint32_t>(txResults_.size());
    out.connected = connected_ ? 1 : 0;
}

// Gives the session's own counters without going through invoke() or looking at the transport, so
// the USB figures and transmitReady in out keep whatever the caller had there.
void SdkSession::snapshotCounters(ZORVIK_Statistics& out) const
{
    annotated::Locker lock(stateMutex_);
    fillCountersLocked(out);
}

int32_t SdkSession::stats(ZORVIK_Statistics& out)
{
    return invoke([this, &out] {
        // Answers also after the adapter was lost.
        const usbdevice::WriteStatistics writes = usbdevice::instance()->writeStatistics();
        // A missing transport is no error here: txUsable stays false and the counters are still
        // returned. The snapshot is taken before stateMutex_ is locked, so the two are not nested.
        const TransportSession* transport = transport_.load();
        bool txUsable = false;
        if (transport) {
            const TransportSession::Snapshot state = transport->snapshot();
            txUsable = state.txRunning && !state.txFaulted;
        }

        // One lock for all figures, so they are consistent with each other.
        annotated::Locker lock(stateMutex_);
        fillCountersLocked(out);
        // The device object's totals do not start at zero for this session, so the values stored
        // by openSequence() are subtracted. With a baseline of 1000 and a total of 1500, 500 is
        // reported. The first three figures are bytes, the fourth is a number of failures.
        out.usbWritesRequested = writes.requestedBytes - usbBaseline_[0];
        out.usbWritesSucceeded = writes.successfulBytes - usbBaseline_[1];
        out.usbWritesFailed = writes.failedBytes - usbBaseline_[2];
        out.usbWriteFailures = writes.failureCount - usbBaseline_[3];
        // Ready means a transmit call would be accepted now, so every state that makes the send
        // call refuse counts, the classic scan (which lasts for the rest of the session) included.
        out.transmitReady =
            (txUsable && !classicScanActive_ && !opActive_ && !applyInProgress_ && channelOpen_) ? 1 : 0;
        return ZORVIK_OK;
    });
}

int32_t SdkSession::termination(uint32_t enable)
{
    return invoke([this, enable] {
        TransportSession* transport = transport_.load();
        if (!transport || !transport->snapshot().connected)
            return ZORVIK_ERR_NOT_CONNECTED;
        // Only the low byte of the channel goes into the command, and any nonzero enable counts as
        // on.
        const QByteArray command =
            protocol::GetSetTerminalResistorCmd(static_cast<unsigned char>(config_.channel & 0xFF), enable != 0);
        if (!usbdevice::instance()->WriteCommand(command))
            return ZORVIK_ERR_IO;
        // The stored state changes only after the write succeeded, so a failed write leaves the
        // previous value. No reply of the adapter is awaited.
        transport->setTerminatorEnabled(enable != 0);
        return ZORVIK_OK;
    });
}

// Reads the filter through exchangeExtended() and checks the reply completely before filter is
// assigned, so on any error the caller's copy is unchanged.
int32_t SdkSession::getHardwareFilter(ZORVIK_HardwareFilter& filter, int32_t timeoutMs)
{
    QByteArray request(4, '\0'); // sequence number, sub-command 0 (read), 0
    QByteArray reply;
    const int32_t rc = exchangeExtended(kFilterCommand, request, reply, static_cast<uint32_t>(timeoutMs), nullptr);
    if (rc != ZORVIK_OK)
        return rc;

    // The receive side only guarantees five bytes for this command, so the length must be checked
    // before bytes 5 to 7 are read.
    if (reply.size() < kFilterReplyHeader)
        return ZORVIK_ERR_IO;
    const uint32_t enabled = le::byteAt(reply, 5);
    const uint32_t rules = le::byteAt(reply, 6);
    const uint32_t slotCount = le::byteAt(reply, 7);
    // Together with the check of rules against slotCount below, this keeps the decoding loop to at
    // most eight rules.
    if (slotCount > kFilterSlots)
        return ZORVIK_ERR_IO;
    if (enabled == 0) {
        if (rules != 0 || reply.size() != kFilterReplyHeader)
            return ZORVIK_ERR_IO;
    } else if (enabled == 1) {
        // An enabled filter needs at least one rule and exactly the matching length: two rules
        // require 8 + 2 * 9 = 26 bytes.
        if (rules < 1 || rules > slotCount ||
            reply.size() != kFilterReplyHeader + kFilterRuleBytes * static_cast<int>(rules))
            return ZORVIK_ERR_IO;
    } else {
        return ZORVIK_ERR_IO;
    }

    ZORVIK_HardwareFilter decoded{};
    for (uint32_t i = 0; i < rules; ++i) {
        // The second rule (i = 1) starts at byte 17: its type is there, first is at 18 to 21 and
        // second at 22 to 25.
        const int at = kFilterReplyHeader + kFilterRuleBytes * static_cast<int>(i);
        ZORVIK_FilterRule& rule = decoded.rules[i];
        rule.idType = le::byteAt(reply, at);
        rule.first = le::read32(reply, at + 1);
        rule.second = le::read32(reply, at + 5);
        if (rule.idType > 1 || rule.first > idLimit(rule.idType) || rule.second > idLimit(rule.idType))
            return ZORVIK_ERR_IO;
    }
    decoded.enabled = enabled;
    decoded.count = rules;
    decoded.capacity = slotCount;
    filter = decoded;
    return ZORVIK_OK;
}

int32_t SdkSession::setHardwareFilter(const ZORVIK_HardwareFilter& filter, int32_t timeoutMs)
{
    // Only two forms are accepted: disabled without rules, or enabled with one to eight. A
    // disabled filter that still carries rules is refused.
    const bool off = filter.enabled == 0 && filter.count == 0;
    const bool on = filter.enabled == 1 && filter.count >= 1 && filter.count <= kFilterSlots;
    if (!off && !on)
        return ZORVIK_ERR_INVALID_ARG;

    // Bytes 0 and 1 stay zero here, because extendedRequestBody() puts the sequence number there.
    // With two rules the finished payload has 4 + 2 + 18 = 24 bytes.
    QByteArray request(4, '\0');
    request[2] = 1; // sub-command write
    request.append(static_cast<char>(filter.enabled & 0xFF));
    request.append(static_cast<char>(filter.count & 0xFF));
    for (uint32_t i = 0; i < filter.count; ++i) {
        const ZORVIK_FilterRule& rule = filter.rules[i];
        // Every rule is checked while the request is being built, so an invalid one ends the call
        // before anything is sent.
        if (rule.idType > 1 || rule.first > idLimit(rule.idType) || rule.second > idLimit(rule.idType))
            return ZORVIK_ERR_INVALID_ARG;
        request.append(static_cast<char>(rule.idType & 0xFF));
        le::append32(request, rule.first);
        le::append32(request, rule.second);
    }

    QByteArray reply;
    const int32_t rc = exchangeExtended(kFilterCommand, request, reply, static_cast<uint32_t>(timeoutMs), nullptr);
    if (rc != ZORVIK_OK)
        return rc;
    // The reply to a write carries no rules. It must repeat the enabled flag and the count that
    // were sent, and name a slot count that can hold them.
    if (reply.size() != kFilterReplyHeader || le::byteAt(reply, 5) != filter.enabled || le::byteAt(reply, 6) != filter.count ||
        le::byteAt(reply, 7) > kFilterSlots || le::byteAt(reply, 7) < filter.count)
        return ZORVIK_ERR_IO;
    return ZORVIK_OK;
}

} // namespace sdk
