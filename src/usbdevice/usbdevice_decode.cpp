// Decoding of the bytes one IN 0x81 read delivered: reassembly into packets across reads, CAN
// batch decoding with 64-bit time widening, and routing of every other packet.
#include "usbdevice.h"

#include "usb_logging.h"

#include "common/le_bytes.h"

#include <utility>

namespace usbdev {

namespace {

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
    const auto* bytes = reinterpret_cast<const unsigned char*>(fragment.constData());
    // The reused list is taken out for this call and put back with its capacity at the end, so
    // that whatever a slot reached from the dispatch below does cannot change it under the loop.
    QList<protocol::PacketSpan> packets = std::move(rxPackets);
    protocol::parseRawUsbStream(bytes, static_cast<int>(fragment.size()), consumed, packets, &spans);

    for (const protocol::DiscardedSpan& span : std::as_const(spans))
        noteRxDiscard(fragment.mid(span.offset, span.length), kDataInEndpoint,
                      QString::fromLatin1(protocol::discardReasonText(span.reason)), false);

    // `fragment` stays untouched until every span has been used: they point into it.
    int appended = 0;
    for (const protocol::PacketSpan& parsed : std::as_const(packets)) {
        const unsigned char* packet = bytes + parsed.offset;
        if (parsed.command != protocol::cmd::CanBatch) {
            dispatchResponse(fragment.mid(parsed.offset, parsed.size), kDataInEndpoint);
            continue;
        }
        const qsizetype first = frames.size();
        if (!protocol::buildCanFramesFromBatch(packet, parsed.size, frames)) {
            noteRxDiscard(fragment.mid(parsed.offset, parsed.size), kDataInEndpoint,
                          QStringLiteral("invalid_can_record"), false);
            continue;
        }
        const quint32 base = le::read32(packet + 5);
        const quint64 widened =
            usbdev::diagnostics::widenDeviceTime(hostTimeBaseUs.load(), anchorHostBase, anchorTimeUs, anchorValid, base);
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
    rxPackets = std::move(packets);

    if (fragment.size() > kFragmentLimit) {
        ZORVIK_LOG_WARNING(lcUsbRx) << "[USB 0x81] receive fragment buffer exceeded limit; clearing";
        noteRxDiscard(fragment, kDataInEndpoint, QStringLiteral("fragment_buffer_overflow"), false);
        fragment.clear();
        fragment.reserve(kFragmentReserve);
    }

    fragmentBytes.store(static_cast<qint32>(fragment.size()));
    return appended;
}

} // namespace usbdev
