// Transmit batches on OUT 0x01: the adapter's checks, the fate of each frame (acknowledged,
// refused, never acknowledged) and the acknowledgement packets.
#include "adapter_impl.h"
#include "wire.h"

#include <algorithm>

namespace drivers::virtual_adapter {

using namespace wire;

namespace {

// An internal marker for a lost acknowledgement. handleBatches() skips such frames, so it never
// appears in a packet.
constexpr uint8_t kDropAck = 0xFF;
constexpr uint8_t kNackStatus = 5;
constexpr uint8_t kNotOpenStatus = 2;

} // namespace

bool AdapterImpl::checkBatch(const uint8_t* p, size_t n, Frame* frames, uint16_t& base, uint8_t& count) const
{
    // The header is 8 bytes, with the frame count at 3, the first sequence number at 4 and the
    // payload length at 6. The outputs are written before the checks, so they mean nothing when
    // the result is false.
    count = p[3];
    base = get16(p + 4);
    const uint16_t payload = get16(p + 6);
    if (count < 1 || count > 10 || payload > 376 || n != 8u + payload)
        return false;
    size_t at = 8;
    for (uint8_t k = 0; k < count; ++k) {
        if (at + 8 > n)
            return false;
        // Each record has 8 bytes of its own (identifier, flags, DLC, data length and one byte not
        // looked at here), followed by the data.
        const uint8_t* r = p + at;
        Frame& f = frames[k];
        f = Frame();
        f.id = get32(r);
        const uint8_t flags = r[4];
        const uint8_t dlc = r[5];
        const uint8_t dataLength = r[6];
        if (flags & 0xE0 || dlc > 15)
            return false;
        f.extended = flags & kFlagExtended;
        f.remote = flags & kFlagRemote;
        f.fd = flags & kFlagFd;
        f.brs = flags & kFlagBrs;
        f.esi = flags & kFlagEsi;
        if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu))
            return false;
        // Bit rate switching and the error state indicator exist only in CAN FD frames, and CAN FD
        // has no remote frames.
        if (!f.fd && (f.brs || f.esi))
            return false;
        if (f.fd && f.remote)
            return false;
        if (f.remote) {
            if (dataLength != 0)
                return false;
            // A remote frame carries no data, but its DLC still states the length it asks for.
            f.length = dlcLength(false, dlc);
        } else {
            f.length = dlcLength(f.fd, dlc);
            // The two lengths must agree exactly. In CAN FD a DLC of 9 means 12 bytes, so a record
            // claiming 9 is refused.
            if (dataLength != f.length)
                return false;
        }
        if (at + 8 + dataLength > n)
            return false;
        std::copy(r + 8, r + 8 + dataLength, f.data.begin());
        at += 8u + dataLength;
    }
    // Bytes left over after the last record also make the batch invalid.
    return at == n;
}

uint8_t AdapterImpl::ackStatusFor(uint16_t seq)
{
    if (heldSeq_[seq]) {
        if (dropSeq_[seq]) {
            ++counters_.acksDropped;
            return kDropAck;
        }
        return 0; // a refused frame's retransmission; settled when its acknowledgement is sent
    }
    heldSeq_[seq] = true;
    ++firstSends_;
    const bool drop = config_.dropAckEvery && firstSends_ % config_.dropAckEvery == 0;
    dropSeq_[seq] = drop;
    if (drop) {
        ++counters_.acksDropped;
        return kDropAck;
    }
    if (config_.nackEvery && firstSends_ % config_.nackEvery == 0) {
        ++counters_.nacks;
        return kNackStatus;
    }
    return 0;
}

void AdapterImpl::handleBatches(const uint8_t* data, size_t n)
{
    size_t i = 0;
    Frame frames[10];
    while (i < n) {
        const uint8_t* p = data + i;
        const size_t left = n - i;
        // Without a sound header there is no length to skip by, so the rest of the buffer is given
        // up as one rejected batch.
        if (left < 8 || p[0] != kSync0 || p[1] != kSync1 || p[2] != 0x32 || 8u + get16(p + 6) > left) {
            ++counters_.batchesRejected;
            return;
        }
        const size_t size = 8u + get16(p + 6);
        uint16_t base = 0;
        uint8_t count = 0;
        if (!checkBatch(p, size, frames, base, count)) {
            ++counters_.batchesRejected;
            // Here the framing is intact, so only this batch is skipped and the next one is still
            // handled.
            i += size;
            continue;
        }
        ++counters_.batchesAccepted;
        const uint64_t now = nowUs();
        PendingAck ack;
        uint64_t lastDone = now;
        size_t echoed = 0;
        Frame echoFrames[10];
        uint64_t echoTimes[10];
        for (uint8_t k = 0; k < count; ++k) {
            const uint16_t seq = uint16_t(base + k);
            ++counters_.framesTransmitted;
            // While the channel is closed the sequence state is not touched, so these frames do
            // not count as first sends.
            uint8_t status = can_.open ? ackStatusFor(seq) : kNotOpenStatus;
            // A dropped acknowledgement still means the frame went out on the bus and is echoed;
            // only the host is not told.
            const bool sent = status == 0 || status == kDropAck;
            uint64_t done = now;
            if (sent && config_.realtime)
                done = busSchedule(now, frames[k]);
            lastDone = std::max(lastDone, done);
            if (sent && config_.echo) {
                if (config_.realtime) {
                    // The echo is scheduled from the end of the original frame and takes bus time
                    // of its own.
                    const uint64_t echoDone = busSchedule(done, frames[k]);
                    bus_.push_back(BusDelivery{echoDone, frames[k]});
                } else {
                    echoFrames[echoed] = frames[k];
                    echoTimes[echoed] = now;
                    ++echoed;
                }
            }
            if (status == kDropAck)
                continue;
            if (config_.ackMode == AckMode::Frame) {
                // Each frame's own packet as it leaves the bus; the queue is sent in order, so
                // a refused frame's packet waits behind the ones before it.
                PendingAck one;
                one.entries[one.count++] = PendingAck::Entry{seq, status, done};
                one.dueUs = std::max(now + config_.ackDelayUs, done);
                queueAck(one, now);
            } else {
                ack.entries[ack.count++] = PendingAck::Entry{seq, status, done};
            }
        }
        if (echoed)
            deliverFrames(echoFrames, echoTimes, echoed);
        if (ack.count) {
            // A shared acknowledgement waits for the last frame of the batch, or for the
            // configured delay if that is longer.
            ack.dueUs = std::max(now + config_.ackDelayUs, lastDone);
            queueAck(ack, now);
        }
        if (!bus_.empty())
            kickWorker();
        i += size;
    }
}

void AdapterImpl::queueAck(const PendingAck& ack, uint64_t now)
{
    // An acknowledgement that is already due still queues behind waiting ones, otherwise it would
    // overtake them.
    if (ack.dueUs <= now && acks_.empty())
        sendAck(ack);
    else {
        acks_.push_back(ack);
        kickWorker();
    }
}

void AdapterImpl::sendAck(const PendingAck& ack)
{
    uint8_t packet[9 + 5 * 10];
    const uint64_t base = ack.entries[0].doneUs;
    packet[0] = kSync0;
    packet[1] = kSync1;
    packet[2] = 0x31;
    put16(packet + 3, uint16_t(5 * ack.count));
    put32(packet + 5, deviceClock(base));
    for (uint8_t k = 0; k < ack.count; ++k) {
        uint8_t* e = packet + 9 + 5 * k;
        const auto& entry = ack.entries[k];
        put16(e, entry.seq);
        e[2] = entry.status;
        put16(e + 3, uint16_t(std::min<uint64_t>(entry.doneUs > base ? entry.doneUs - base : 0, 0xFFFF)));
        if (entry.status == 0)
            heldSeq_[entry.seq] = false;
    }
    counters_.framesAcknowledged += ack.count;
    emit(replyPipe(), packet, 9 + 5 * size_t(ack.count));
}

} // namespace drivers::virtual_adapter
