// The open sequence on the session thread, disconnecting, and the connection slot.
#include "sdk/sdk_session.h"

#include "sdk/enumerate.h"
#include "sdk/sdk_log.h"

#include "usbdevice/usbdevice.h"
#include "transport/transport_session.h"

#include <string>

namespace sdk {

using transport::TransportSession;
using transport::TxStatus;
using usbdev::usbdevice;

namespace {

// Clears the selected path and the opener hook however the open ends.
struct OpenPathScope {
    usbdevice* device;
    bool installed = false;
    ~OpenPathScope()
    {
        // openPath points into a string local to openSequence(), so it must not outlive that call.
        openPath = nullptr;
        if (installed)
            device->setDeviceOpener({});
    }
};

} // namespace

int32_t SdkSession::openSequence()
{
    {
        annotated::Locker lock(stateMutex_);
        opening_ = true;
        fdSession_ = config_.mode != ZORVIK_MODE_CLASSIC;
    }
    const int32_t rc = openSteps();
    annotated::Locker lock(stateMutex_);
    opening_ = false;
    return rc;
}

int32_t SdkSession::openSteps()
{
    auto* transport = new TransportSession();
    transport_.store(transport);
    usbdevice* device = usbdevice::instance();

    // The transport session is the context of every connection, so they all end with it.
    QObject::connect(
        device, &usbdevice::framesReceivedBatch, transport,
        [this](const QList<protocol::CanFrame>& frames) { onFramesReceived(frames); }, Qt::DirectConnection);
    QObject::connect(
        device, &usbdevice::extendedControlResponse, transport,
        [this](unsigned char command, const QByteArray& payload) { onExtendedResponse(command, payload); },
        Qt::DirectConnection);
    QObject::connect(
        device, &usbdevice::autoBaudResultReceived, transport,
        [this](unsigned short kbps, unsigned char status) { onAutoBaudResult(kbps, status); },
        Qt::DirectConnection);
    QObject::connect(
        transport, &TransportSession::connectionStateChanged, transport,
        [this](bool connected) { onConnectionStateChanged(connected); }, Qt::AutoConnection);

    transport->setTxResultCallback([this](quint32 trackId, TxStatus status, quint32 error, quint64 timestampUs,
                                          int retries) {
        onTxResult(trackId, static_cast<int>(status), error, timestampUs, retries);
    });

    transport->setBusReportCallback([this](quint8 busState, quint8 lastErrorCode, quint8 txErrors, quint8 rxErrors,
                                           quint32 baseTimeUs) {
        onBusReport(ZORVIK_BusStatus{busState, lastErrorCode, txErrors, rxErrors, baseTimeUs});
    });

    const usbdevice::WriteStatistics baseline = device->writeStatistics();
    {
        annotated::Locker lock(stateMutex_);
        usbBaseline_[0] = baseline.requestedBytes;
        usbBaseline_[1] = baseline.successfulBytes;
        usbBaseline_[2] = baseline.failedBytes;
        usbBaseline_[3] = baseline.failureCount;
    }

    const std::u16string selected = path_.toStdU16String();
    OpenPathScope scope{device};
    if (!selected.empty()) {
        openPath = selected.c_str();
        device->setDeviceOpener(openSelected);
        scope.installed = true;
    }

    const bool canFd = config_.mode != 0;
    const ZORVIK_BitTiming& n = config_.nominalTiming;
    const ZORVIK_BitTiming none{};
    const ZORVIK_BitTiming& d = canFd ? config_.dataTiming : none;
    transport->open(canFd, static_cast<int>(config_.channel), n.bitrate, static_cast<int>(n.prescaler),
                    static_cast<int>(n.timeSeg1), static_cast<int>(n.timeSeg2), static_cast<int>(n.sjw),
                    d.bitrate, static_cast<int>(d.prescaler), static_cast<int>(d.timeSeg1),
                    static_cast<int>(d.timeSeg2), static_cast<int>(d.sjw));

    if (transport->snapshot().connected)
        return ZORVIK_OK;
    // Asked for any adapter, and the one the listing found was not there to open (unplugged in
    // between, or not yet back after a replug): no adapter, as when the listing finds none. A
    // path the caller named that cannot be opened stays a failure to open (-6), found or not.
    return selected.empty() && device->lastOpenFoundNoDevice() ? ZORVIK_ERR_NO_DEVICE : ZORVIK_ERR_IO;
}

// The transport object stays in its slot, so later calls still find it and learn from its snapshot
// that it is disconnected.
void SdkSession::disconnectBody()
{
    if (TransportSession* transport = transport_.load())
        transport->disconnectDevice();
}

void SdkSession::destroyTransport()
{
    // Its destructor runs the disconnect sequence when still connected, which delivers the
    // remaining results to this session before the object goes.
    delete transport_.exchange(nullptr);
}

// The body reports success also when there is no transport, so disconnecting again is no error.
int32_t SdkSession::disconnect()
{
    return invoke([this] {
        disconnectBody();
        return ZORVIK_OK;
    });
}

// The flag changes under the lock that the waiters' predicates read it with. The notification is
// unconditional, so a waiting exchange ends at once when the connection is lost.
void SdkSession::onConnectionStateChanged(bool connected)
{
    {
        annotated::Locker lock(stateMutex_);
        connected_ = connected;
        wakeSendCallersLocked();
    }
    stateChanged_.notify_all();
}

// Stricter than the connected check in info() and bus(): a transport that is already disconnecting
// does not count, so no new request or update step begins on it.
bool SdkSession::transportUsable() const
{
    const TransportSession* transport = transport_.load();
    if (!transport)
        return false;
    const TransportSession::Snapshot state = transport->snapshot();
    return state.connected && !state.disconnecting;
}

} // namespace sdk
