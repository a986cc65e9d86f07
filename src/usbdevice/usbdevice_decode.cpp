// Decoding of the bytes one IN 0x81 read delivered: reassembly into packets across reads, CAN
// batch decoding with 64-bit time widening, and routing of every other packet.
#include "usbdevice.h"

#include "usb_logging.h"

#include "common/le_bytes.h"

namespace {

constexpr int kFragmentReserve = 16384;
constexpr int kFragmentLimit = 5 * 1024 * 1024;
constexpr unsigned char kDataInEndpoint = 0x81;

} // namespace

int usbdevice::processDataResponse(const unsigned char* p, unsigned long n, QByteArray& fragment,
                                   QList<protocol::CanFrame>& frames)
{
    if (!p || n == 0)
        return 0;

    const int size = static_cast<int>(n);
    recordTrace('R', 0, kDataInEndpoint, QByteArray(reinterpret_cast<const char*>(p), size));
    lastRx81TimeMs.store(deviceClock.elapsed());
    RX81Bytes.fetch_add(n);

    fragment.append(reinterpret_cast<const char*>(p), size);

    int consumed = 0;
    QList<protocol::DiscardedSpan> spans;
    const QList<protocol::ParsedPacket> packets = protocol::parseRawUsbStream(
        reinterpret_cast<const unsigned char*>(fragment.constData()), static_cast<int>(fragment.size()),
        consumed, &spans);

    for (const protocol::DiscardedSpan& span : spans)
        noteRxDiscard(fragment.mid(span.offset, span.length), kDataInEndpoint,
                      QString::fromLatin1(protocol::discardReasonText(span.reason)), false);

    int appended = 0;
    for (const protocol::ParsedPacket& parsed : packets) {
        if (parsed.command != protocol::cmd::CanBatch) {
            dispatchResponse(parsed.packet, kDataInEndpoint);
            continue;
        }
        const qsizetype first = frames.size();
        if (!protocol::buildCanFramesFromBatch(parsed.packet, frames)) {
            noteRxDiscard(parsed.packet, kDataInEndpoint, QStringLiteral("invalid_can_record"), false);
            continue;
        }
        const quint32 base = le::read32(parsed.packet, 5);
        const quint64 widened =
            usbdiag::widenDeviceTime(hostTimeBaseUs.load(), anchorHostBase, anchorTimeUs, anchorValid, base);
        const quint64 shift = widened - base; // modulo 2^64: moves base+offset onto widened+offset
        const qint32 channel = openCanParamByte.load();
        for (qsizetype i = first; i < frames.size(); ++i) {
            protocol::CanFrame& frame = frames[i];
            frame.timestampUs += shift;
            frame.channel = channel;
        }
        appended += static_cast<int>(frames.size() - first);
    }

    fragment.remove(0, consumed);

    if (fragment.size() > kFragmentLimit) {
        qCWarning(lcUsbRx) << "[USB 0x81] receive fragment buffer exceeded limit; clearing";
        noteRxDiscard(fragment, kDataInEndpoint, QStringLiteral("fragment_buffer_overflow"), false);
        fragment.clear();
        fragment.reserve(kFragmentReserve);
    }

    fragmentBytes.store(static_cast<qint32>(fragment.size()));
    return appended;
}
