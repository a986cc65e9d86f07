// The receive side's invariants (see dispatch_invariants.h).
#include "dispatch_invariants.h"

using usbdev::usbdevice;

namespace dispatchfuzz {

// The caller must make sure that at + 1 is inside the array. The casts to uint8_t keep a byte such
// as 0xF4 from being sign-extended where char is signed: F4 01 gives 0x01F4, which is 500.
uint32_t le16(const QByteArray& b, int at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8;
}

// Needs four bytes from at onwards. The shift binds tighter than the or, so the upper half is
// moved before the halves are joined.
uint32_t le32(const QByteArray& b, int at)
{
    return le16(b, at) | le16(b, at + 2) << 16;
}

// Sizes of whole packets, written out here instead of being asked from the protocol code, so that
// a wrong size there shows up as a difference. Codes without a fixed size give -1, and so does the
// CAN batch 0x28, which does not belong to the command replies.
int fixedReplySize(uint8_t code)
{
    switch (code) {
    case 0x12: return 18;
    case 0x13: return 12;
    case 0x14: return 10;
    case 0x20: return 10;
    case 0x21: return 13;
    case 0xF0: return 7;
    case 0xF1:
    case 0xF2:
    case 0xF3: return 4;
    default: return -1;
    }
}

// Size of a whole packet from its length field, or -1 if the length is not allowed. For 0x16
// length 8 gives 17 and length 80 gives 89; 81 is refused.
int extendedReplySize(uint8_t code, uint32_t length)
{
    if (code == 0x16)
        return (length > 7 && length <= 80 && (length - 8) % 9 == 0) ? int(length) + 9 : -1;
    if (code == 0x18)
        return length == 28 ? 37 : -1;
    return -1;
}

// Model of what the device must do with one complete packet: the signals it has to emit, in order,
// and whether it accepts the packet. An early return carries no events and does not set accepted.
// The group number marks acknowledgements of the same packet for the time check in compareEvents.
Routed route(const QByteArray& p, int group)
{
    Routed r;
    const int size = int(p.size());
    if (size < 3 || uint8_t(p[0]) != 0x5A || uint8_t(p[1]) != 0xA5)
        return r;
    const uint8_t code = uint8_t(p[2]);
    if (code == 0x31) {
        // Fourteen bytes, a header and one entry, is the smallest acknowledgement; testing this
        // first also keeps le16 inside the packet.
        if (size <= 13)
            return r;
        const uint32_t length = le16(p, 3);
        // The packet is refused as a whole, so a wrong length yields no event at all, not even for
        // entries that are complete.
        if (length < 5 || length % 5 != 0 || uint32_t(size) != length + 9)
            return r;
        for (int at = 9; at < size; at += 5) {
            Event e;
            e.kind = Ack;
            e.a = le16(p, at);
            e.b = uint8_t(p[at + 2]);
            e.group = group;
            // The absolute time is not predicted here. The offset is kept so that compareEvents
            // can check the distance between entries.
            e.offset = le16(p, at + 3);
            r.events.push_back(e);
        }
        r.accepted = true;
        return r;
    }
    if (code == 0x16 || code == 0x18) {
        // A length that is not allowed gives -1, which cannot equal the size, so one comparison
        // covers both a bad length and a packet of the wrong size.
        if (size > 8 && size == extendedReplySize(code, le16(p, 3))) {
            Event e;
            e.kind = Extended;
            e.a = code;
            e.bytes = p.mid(9);
            r.events.push_back(e);
            r.accepted = true;
        }
        return r;
    }
    // Unknown codes leave here too, as their size of -1 matches nothing. From here on the packet
    // has its exact size, so the fixed indexes below are within it.
    if (size != fixedReplySize(code))
        return r;
    Event e;
    switch (code) {
    case 0x12:
        if (le16(p, 3) != 9)
            return r;
        e.kind = Command;
        e.a = code;
        // The signal carries the command byte followed directly by the nine payload bytes; sync,
        // length and time are cut out.
        e.bytes = QByteArray(1, char(code)) + p.mid(9, 9);
        break;
    case 0x13:
        if (le16(p, 3) != 3)
            return r;
        e.kind = AutoBaud;
        e.a = le16(p, 9);
        e.b = uint8_t(p[11]);
        break;
    case 0x14:
        // Two length values are accepted for the same 10-byte packet, and with both just the byte
        // at index 9 is passed on.
        if (le16(p, 3) != 1 && le16(p, 3) != 3)
            return r;
        e.kind = Command;
        e.a = code;
        e.bytes = QByteArray(1, char(code)) + p.mid(9, 1);
        break;
    case 0x20:
        // The state must be 0 or 1. A larger value rejects the packet instead of being taken as
        // on.
        if (le16(p, 3) != 1 || uint8_t(p[9]) > 1)
            return r;
        e.kind = Resistor;
        e.a = uint8_t(p[9]) == 1;
        break;
    case 0x21:
        // Besides the length, the first two values have upper limits, 3 and 7; the two after them
        // may be any byte.
        if (le16(p, 3) != 4 || uint8_t(p[9]) > 3 || uint8_t(p[10]) > 7)
            return r;
        e.kind = Diagnostic;
        e.a = uint8_t(p[9]);
        e.b = uint8_t(p[10]);
        e.c = uint8_t(p[11]);
        e.d = uint8_t(p[12]);
        // The base time goes out as the raw 32-bit value from the header, unlike the times of
        // acknowledgements, which are widened.
        e.e = le32(p, 5);
        break;
    default: // 0xF0..0xF3
        e.kind = Command;
        e.a = code;
        // These replies have no length or time field. Everything from the command byte on is
        // reported, so 5a a5 f0 00 01 00 00 gives f0 00 01 00 00.
        e.bytes = p.mid(2);
        break;
    }
    r.events.push_back(e);
    r.accepted = true;
    return r;
}

// Cuts total bytes into reads of 1 to maxRead bytes. The same seed gives the same cuts, so a
// failing input fails again when replayed. A total of 0 gives an empty plan; maxRead must be at
// least 1, since it is used as a divisor.
std::vector<int> splitPlan(uint32_t seed, int total, int maxRead)
{
    std::vector<int> plan;
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform.
    uint32_t x = seed * 2654435761u + 1;
    for (int done = 0; done < total;) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so the size is taken from
        // higher ones. The minimum trims the last read so that the sizes add up to total exactly.
        const int n = std::min(total - done, 1 + int((x >> 8) % uint32_t(maxRead)));
        plan.push_back(n);
        done += n;
    }
    return plan;
}

// A snapshot of running totals. The device is one instance that lives through all inputs, so the
// checks compare the difference between two snapshots and not absolute values. The order of the
// values must match the members of Accounts.
Accounts accounts(usbdevice* d)
{
    const usbdev::diagnostics::DiscardLog::Counters c = d->discardCounters();
    const usbdevice::ReceiveStatistics r = d->receiveStatistics();
    return Accounts{c.parserDiscardBytes, c.discardRecordCount, c.closeResidualBytes, r.ACK81, r.ACK82, r.sameSeqACKs,
                    r.lastAck};
}

// Builds the 9 header bytes (sync, code, 16-bit length, 32-bit time, low byte first) and adds the
// payload. A lengthDelta other than 0 makes the length field disagree with the payload, for
// packets that must be refused.
QByteArray framed(uint8_t code, const QByteArray& payload, uint32_t timeUs, int lengthDelta)
{
    QByteArray p;
    p.append(char(0x5A)).append(char(0xA5)).append(char(code));
    const uint32_t length = uint32_t(payload.size() + lengthDelta);
    p.append(char(length & 0xFF)).append(char(length >> 8));
    for (int i = 0; i < 4; ++i)
        p.append(char(timeUs >> (8 * i)));
    return p + payload;
}

QByteArray ackPacket(int entries, uint16_t firstSeq, uint8_t status)
{
    QByteArray payload;
    for (int i = 0; i < entries; ++i) {
        // Sequence numbers wrap at 16 bits: ten entries from 0xFFFC run to 0xFFFF and go on with 0
        // to 5.
        const uint16_t seq = uint16_t(firstSeq + i);
        // The status goes into the second entry alone, so it has no effect in a packet with one
        // entry.
        payload.append(char(seq & 0xFF)).append(char(seq >> 8)).append(char(i == 1 ? status : 0));
        // The offsets are 0, 7, 14 and so on. Just the low byte is written, so they keep rising up
        // to 37 entries.
        payload.append(char(i * 7)).append(char(0));
    }
    return framed(0x31, payload);
}

QByteArray canBatch(int frames)
{
    QByteArray records;
    for (int i = 0; i < frames; ++i) {
        // Record: id (4), time offset (2), flags (1), dlc (1), data.
        const uint32_t id = 0x100 + uint32_t(i);
        for (int b = 0; b < 4; ++b)
            records.append(char(id >> (8 * b)));
        // Frame i lies i * 10 after the base time and has DLC 8, matching the eight data bytes
        // that follow. Three frames make 48 bytes of records and a packet of 57.
        records.append(char(i * 10)).append(char(0)).append(char(0)).append(char(8));
        records.append(QByteArray(8, char(i)));
    }
    return framed(0x28, records);
}

std::vector<QByteArray> seedPackets()
{
    std::vector<QByteArray> s;
    s.push_back(ackPacket(1, 7));
    // Crosses the wrap of the sequence number and has one entry with a status other than 0.
    s.push_back(ackPacket(10, 0xFFFC, 5));
    s.push_back(framed(0x12, QByteArray::fromHex("5a0000000001010000")));
    s.push_back(framed(0x13, QByteArray::fromHex("f40100")));
    s.push_back(framed(0x14, QByteArray::fromHex("01")));
    s.push_back(framed(0x20, QByteArray::fromHex("01")));
    // Has a valid size and length but a state above 1, so it is cut as a packet and then refused
    // by its value.
    s.push_back(framed(0x20, QByteArray::fromHex("02")));
    s.push_back(framed(0x21, QByteArray::fromHex("00000000")));
    // Eight bytes and one group of nine: length 17, a 26-byte packet.
    s.push_back(framed(0x16, QByteArray::fromHex("0100000101000008") + QByteArray::fromHex("000000010000ff0700")));
    s.push_back(framed(0x18, QByteArray(28, char(1))));
    s.push_back(QByteArray::fromHex("5aa5f000010000"));
    s.push_back(QByteArray::fromHex("5aa5f100"));
    s.push_back(framed(0x12, QByteArray(9, char(0)), 0, 1)); // length one too large
    // As a command reply this is refused, since route knows no code 0x28; on the data stream it is
    // decoded into frames.
    s.push_back(canBatch(3));
    return s;
}

// Each input begins with the two bytes that Harness::check takes off, the mode and the seed for
// splitPlan, followed by the bytes for the device.
std::vector<QByteArray> seedInputs()
{
    std::vector<QByteArray> inputs;
    const std::vector<QByteArray> packets = seedPackets();
    QByteArray stream;
    for (const QByteArray& p : packets) {
        inputs.push_back(QByteArray(1, char(2)) + char(0) + p);
        inputs.push_back(QByteArray(1, char(6)) + char(0) + p);
        // Mode bytes 0 and 1 run the packet through checkLegacyStream and checkDataStream, here
        // cut with seed 3.
        inputs.push_back(QByteArray(1, char(0)) + char(3) + p);
        inputs.push_back(QByteArray(1, char(1)) + char(3) + p);
        // Four bytes without a sync pattern stand before each packet, so the parsers have to
        // discard and find the start again between packets.
        stream += QByteArray::fromHex("deadbeef") + p;
    }
    inputs.push_back(QByteArray(1, char(0)) + char(9) + stream);
    inputs.push_back(QByteArray(1, char(1)) + char(9) + stream);
    return inputs;
}

// Turns the device's signals into events that can be compared with those from route. The direct
// connections run the lambdas inside the emitting call, so all events are there, in order, when a
// call into the device returns. With context_ as receiver, the connections end when it is
// destroyed, and the captured this is not used after that.
Recorder::Recorder(usbdevice* d)
{
    QObject::connect(d, &usbdevice::mcuAckReceived, &context_,
                     [this](unsigned short seq, int code, quint64 t) {
                         Event e;
                         e.kind = Ack;
                         e.a = seq;
                         e.b = uint32_t(code);
                         // The widened time is stored, while group and offset are not known from
                         // the signal; compareEvents takes those two from the expected events.
                         e.timeUs = t;
                         events.push_back(e);
                     }, Qt::DirectConnection);
    QObject::connect(d, &usbdevice::cmdResponseReceived, &context_,
                     [this](unsigned char code, const QByteArray& data) {
                         Event e;
                         e.kind = Command;
                         e.a = code;
                         e.bytes = data;
                         events.push_back(e);
                     }, Qt::DirectConnection);
    QObject::connect(d, &usbdevice::autoBaudResultReceived, &context_,
                     [this](unsigned short kbps, unsigned char status) {
                         Event e;
                         e.kind = AutoBaud;
                         e.a = kbps;
                         e.b = status;
                         events.push_back(e);
                     }, Qt::DirectConnection);
    QObject::connect(d, &usbdevice::extendedControlResponse, &context_,
                     [this](unsigned char code, const QByteArray& payload) {
                         Event e;
                         e.kind = Extended;
                         e.a = code;
                         e.bytes = payload;
                         events.push_back(e);
                     }, Qt::DirectConnection);
    QObject::connect(d, &usbdevice::terminalResistorStatusReceived, &context_,
                     [this](bool on) {
                         Event e;
                         e.kind = Resistor;
                         e.a = on;
                         events.push_back(e);
                     }, Qt::DirectConnection);
    QObject::connect(d, &usbdevice::canDiagnosticStatusReceived, &context_,
                     [this](unsigned char bus, unsigned char lec, unsigned char tx, unsigned char rx,
                            unsigned int base) {
                         Event e;
                         e.kind = Diagnostic;
                         e.a = bus;
                         e.b = lec;
                         e.c = tx;
                         e.d = rx;
                         e.e = base;
                         events.push_back(e);
                     }, Qt::DirectConnection);
    // Just counted, together with disconnects below: Harness::check requires that neither moves
    // while bytes are handed to the device directly.
    QObject::connect(d, &usbdevice::framesReceivedBatch, &context_,
                     [this](const QList<protocol::CanFrame>&) { ++frameBatches; }, Qt::DirectConnection);
    QObject::connect(d, &usbdevice::usbDisconnected, &context_, [this](unsigned int) { ++disconnects; },
                     Qt::DirectConnection);
}

Harness::Harness(const QString& diagnosticsDir)
{
    // Applies to the whole process and silences the logging categories that begin with zorvik.
    QLoggingCategory::setFilterRules(QStringLiteral("zorvik.*=false"));
    QDir().mkpath(diagnosticsDir + QStringLiteral("/app"));
    // Set before the device is fetched below, so that its discard logs land in the directory where
    // dropDiscardLogs looks for them.
    usbdev::diagnostics::DiagnosticPaths::setOverride(diagnosticsDir + QStringLiteral("/app"),
                                          diagnosticsDir + QStringLiteral("/data"));
    // The device is a single shared instance. Its counters and buffers carry over from one input
    // to the next and would be shared by a second Harness.
    device_ = usbdevice::instance();
    device_->resetDiagnosticsForTesting();
    recorder_ = std::make_unique<Recorder>(device_);
    dir_ = diagnosticsDir;
}

std::string Harness::check(const uint8_t* data, size_t size)
{
    // The first two bytes select the check and its seed, so a shorter input has nothing to test.
    // Exactly two bytes are a valid case with empty data.
    if (size < 2)
        return {};
    // Every rejection is written to the discard log; start it afresh now and then so long
    // fuzz runs do not spend their time on a file that has reached its size limit.
    if (++inputs_ % 256 == 0)
        dropDiscardLogs();
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));
    // The remainder selects the check, and for checkSingle the bit of value 4 selects the
    // endpoint: 2 means 0x81, while 5 leaves remainder 2 with that bit set and means 0x82.
    const uint8_t mode = data[0] % 3;
    // Events belong to one input and are cleared. The counters frameBatches and disconnects are
    // not, so once one of them has moved, later inputs fail as well.
    recorder_->events.clear();
    error_.clear();
    if (mode == 0)
        checkLegacyStream(bytes, data[1]);
    else if (mode == 1)
        checkDataStream(bytes, data[1]);
    else
        checkSingle(bytes, (data[0] & 4) ? 0x82 : 0x81);
    if (error_.empty() && recorder_->frameBatches != 0)
        fail("framesReceivedBatch emitted outside the receive loop");
    if (error_.empty() && recorder_->disconnects != 0)
        fail("usbDisconnected emitted for received bytes");
    return error_;
}

// Covers both directories that the constructor sets. A file that does not exist just makes the
// removal return false, which is ignored.
void Harness::dropDiscardLogs()
{
    for (const char* sub : {"/app/usb-rx-discard.log", "/data/usb-rx-discard.log"})
        QFile::remove(dir_ + QLatin1String(sub));
}

// Keeps the first error, since later differences are often just consequences of it.
void Harness::fail(const std::string& what)
{
    if (error_.empty())
        error_ = what;
}

// Compares the common part first, then the number of signals, then the times of acknowledgements.
// The time check relies on the earlier two, because it pairs expected and received events by
// index.
void Harness::compareEvents(const std::vector<Event>& expected)
{
    const std::vector<Event>& got = recorder_->events;
    const size_t n = std::min(expected.size(), got.size());
    for (size_t i = 0; i < n; ++i)
        if (!expected[i].sameAs(got[i])) {
            fail("signal " + std::to_string(i) + " is " + got[i].text() + ", expected " + expected[i].text());
            return;
        }
    // Reached when the common part agrees, so the event at index n is really the first extra or
    // missing one.
    if (expected.size() != got.size()) {
        fail(std::to_string(got.size()) + " signals where " + std::to_string(expected.size()) +
             " were due" + (got.size() > n ? ", first extra " + got[n].text() : std::string()) +
             (expected.size() > n ? ", first missing " + expected[n].text() : std::string()));
        return;
    }
    // One acknowledgement packet has one widened base time: entry times differ by their offsets.
    for (size_t i = 1; i < n; ++i)
        if (expected[i].kind == Ack && expected[i - 1].kind == Ack && expected[i].group == expected[i - 1].group &&
            got[i].timeUs - got[i - 1].timeUs != uint64_t(expected[i].offset) - uint64_t(expected[i - 1].offset)) {
            // Differences are compared because the expected events hold no absolute time. Both
            // sides are unsigned and wrap alike: offsets 7 and then 0 give the same huge value on
            // each side when the times are right.
            fail("acknowledgement times of one packet do not follow their offsets");
            return;
        }
}

// Replays the expected acknowledgements to work out what the counters must show. The last record
// packs the sequence number into the low 16 bits, the status above it and the endpoint into the
// top byte: sequence 7 with status 5 on 0x81 is 0x81050007.
void Harness::compareAckAccounts(const Accounts& before, const Accounts& after, const std::vector<Event>& expected,
                                 uint8_t endpoint)
{
    uint64_t acks = 0, same = 0;
    // Starts from the device's own record, since the first entry of this input may repeat the last
    // one of the input before.
    uint32_t last = before.lastAck;
    for (const Event& e : expected) {
        if (e.kind != Ack)
            continue;
        ++acks;
        // A top byte of 0 means that there has been no acknowledgement yet; without this test a
        // first sequence number of 0 would count as a repeat. The endpoint is not compared, so a
        // repeat on the other endpoint counts too.
        if ((last >> 24) != 0 && (last & 0xFFFFu) == e.a)
            ++same;
        last = e.a | (e.b << 16) | (uint32_t(endpoint) << 24);
    }
    const uint64_t got81 = after.ack81 - before.ack81, got82 = after.ack82 - before.ack82;
    // The counter of the other endpoint must not move at all.
    if (got81 != (endpoint == 0x81 ? acks : 0) || got82 != (endpoint == 0x82 ? acks : 0))
        fail("acknowledgement counters moved by " + std::to_string(got81) + "/" + std::to_string(got82) +
             " for " + std::to_string(acks) + " entries");
    else if (after.sameSeq - before.sameSeq != same)
        fail("same-sequence counter moved by " + std::to_string(after.sameSeq - before.sameSeq) + ", expected " +
             std::to_string(same));
    else if (after.lastAck != last)
        fail("last acknowledgement record is wrong");
}

// Hands one packet to the dispatcher without a stream parser in front, so wrong sizes and broken
// headers reach it as they are.
void Harness::checkSingle(const QByteArray& packet, uint8_t endpoint)
{
    const Accounts before = accounts(device_);
    device_->dispatchResponse(packet, endpoint);
    const Accounts after = accounts(device_);
    const Routed r = route(packet, 0);
    compareEvents(r.events);
    compareAckAccounts(before, after, r.events, endpoint);
    // A rejected packet is discarded whole, once; an accepted one is not discarded at all.
    // (An empty packet has nothing to record.)
    const uint64_t records = (!r.accepted && !packet.isEmpty()) ? 1 : 0;
    // A refused packet of 18 bytes must add one record and 18 bytes. An empty one adds neither.
    if (after.discardRecords - before.discardRecords != records ||
        after.discardBytes - before.discardBytes != (r.accepted ? 0 : uint64_t(packet.size())))
        fail(std::string("discard accounting of a ") + (r.accepted ? "routed" : "rejected") + " packet is wrong");
}

// Feeds the bytes to processCmdResponse in reads of up to 64 and repeats the cutting in a model
// that sees the same reads. Signals, kept bytes and discards must then agree.
void Harness::checkLegacyStream(const QByteArray& bytes, uint8_t seed)
{
    const Accounts before = accounts(device_);
    const std::vector<int> plan = splitPlan(seed, int(bytes.size()), 64);

    // The expected cut, read by read.
    QByteArray held;
    std::vector<Event> expected;
    uint64_t dropped = 0, records = 0;
    int group = 0, at = 0;
    for (int n : plan) {
        device_->processCmdResponse(reinterpret_cast<const unsigned char*>(bytes.constData()) + at,
                                    static_cast<unsigned long>(n));
        held += bytes.mid(at, n);
        at += n;
        // Each call stands for one discard record, so it matters how the dropped bytes are divided
        // into calls and not just how many there are.
        const auto drop = [&](int k) {
            dropped += uint64_t(k);
            ++records;
            held.remove(0, k);
        };
        // Three bytes are needed to see the sync pattern and the code; fewer stay in held for the
        // next read.
        while (held.size() >= 3) {
            if (uint8_t(held[0]) != 0x5A || uint8_t(held[1]) != 0xA5) {
                int k = 1;
                while (k <= held.size() - 2 && !(uint8_t(held[k]) == 0x5A && uint8_t(held[k + 1]) == 0xA5))
                    ++k;
                // Without a new start the last two bytes are kept, as they may begin one: 01 02 03
                // 04 5A loses three bytes and keeps 04 5A. With DE AD BE EF 5A A5 12 the search
                // stops at index 4 and drops four. At least one byte goes, so the loop makes
                // progress.
                drop(std::min<int>(k, int(held.size()) - 2));
                continue;
            }
            const uint8_t code = uint8_t(held[2]);
            int size;
            if (code == 0x31) {
                // The length is in bytes 3 and 4, but an acknowledgement is judged only when its 9
                // header bytes are there. A bad length in a shorter tail is therefore still kept
                // and not yet discarded.
                if (held.size() < 9)
                    break;
                const uint32_t length = le16(held, 3);
                size = (length < 5 || length % 5) ? -1 : int(length) + 9;
            } else if (code == 0x16 || code == 0x18) {
                // These two codes are judged as soon as the length field is complete.
                if (held.size() < 5)
                    break;
                size = extendedReplySize(code, le16(held, 3));
            } else {
                size = fixedReplySize(code);
            }
            if (size < 0) {
                // Only the first byte goes, so a packet that starts inside the refused bytes can
                // still be found. The A5 now in front sends the next turn into the search above,
                // which adds a record of its own.
                drop(1);
                continue;
            }
            if (held.size() < size)
                break;
            const QByteArray packet = held.left(size);
            held.remove(0, size);
            // A packet of the right size can still be refused for its values. It is then dropped
            // whole as one record, and its bytes are not searched again. The group number just has
            // to differ from packet to packet.
            const Routed r = route(packet, group++);
            if (!r.accepted) {
                dropped += uint64_t(packet.size());
                ++records;
            }
            expected.insert(expected.end(), r.events.begin(), r.events.end());
        }
    }
    // Read before stop, which empties the buffer.
    if (device_->commandReadState().bufferedBytes != held.size())
        fail("IN 0x82 keeps " + std::to_string(device_->commandReadState().bufferedBytes) + " bytes, expected " +
             std::to_string(held.size()));
    // A snapshot between the reads and stop keeps the discards of parsing apart from the bytes
    // that stop reports.
    const Accounts mid = accounts(device_);
    compareEvents(expected);
    compareAckAccounts(before, mid, expected, 0x82);
    if (mid.discardBytes - before.discardBytes != dropped || mid.discardRecords - before.discardRecords != records)
        fail("IN 0x82 discards: " + std::to_string(mid.discardBytes - before.discardBytes) + " bytes in " +
             std::to_string(mid.discardRecords - before.discardRecords) + " records, expected " +
             std::to_string(dropped) + " in " + std::to_string(records));
    // Every byte is in a packet, a discard or the kept tail, which stop reports and empties.
    device_->stop();
    const Accounts after = accounts(device_);
    // The kept tail must be reported in full and the buffer left empty, so the next input does not
    // begin with bytes of this one.
    if (after.residualBytes - mid.residualBytes != uint64_t(held.size())
        || device_->commandReadState().bufferedBytes != 0)
        fail("stop did not account for the kept IN 0x82 bytes");
}

// Here the caller owns the fragment buffer and the frame list and passes them to every read. The
// outcome must not depend on the cuts, so it is compared with a single parse of the whole input.
void Harness::checkDataStream(const QByteArray& bytes, uint8_t seed)
{
    const Accounts before = accounts(device_);
    const std::vector<int> plan = splitPlan(seed, int(bytes.size()), 512);
    QByteArray fragment;
    QList<protocol::CanFrame> frames;
    int appended = 0, at = 0;
    for (int n : plan) {
        const qsizetype first = frames.size();
        const int got = device_->processDataResponse(
            reinterpret_cast<const unsigned char*>(bytes.constData()) + at, static_cast<unsigned long>(n),
            fragment, frames);
        // The return value counts the frames of this read, not the total in the list.
        if (got != int(frames.size() - first))
            fail("processDataResponse reported " + std::to_string(got) + " frames and appended " +
                 std::to_string(frames.size() - first));
        appended += got;
        at += n;
    }
    const Accounts after = accounts(device_);

    // The whole input parsed at once: the reads must have come to the same packets.
    int consumed = 0;
    QList<protocol::DiscardedSpan> spans;
    const QList<protocol::ParsedPacket> packets = protocol::parseRawUsbStream(
        reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()), consumed, &spans);
    uint64_t dropped = 0;
    for (const protocol::DiscardedSpan& s : spans)
        dropped += uint64_t(s.length);
    std::vector<Event> expected;
    QList<protocol::CanFrame> expectedFrames;
    std::vector<std::pair<qsizetype, qsizetype>> batches; // [first, end) per CAN batch
    int group = 0;
    for (const protocol::ParsedPacket& p : packets) {
        if (p.command == 0x28) {
            const qsizetype first = expectedFrames.size();
            if (!protocol::buildCanFramesFromBatch(p.packet, expectedFrames)) {
                // Brings the list back to its length before the refused batch, so that no partial
                // result counts as expected. The whole packet then counts as discarded.
                expectedFrames.resize(first);
                dropped += uint64_t(p.packet.size());
            } else {
                // Stored as indexes, because the list may move its frames when more are appended.
                batches.emplace_back(first, expectedFrames.size());
            }
            continue;
        }
        // What is not a CAN batch must be routed as a reply, just as on the other endpoint.
        const Routed r = route(p.packet, group++);
        if (!r.accepted)
            dropped += uint64_t(p.packet.size());
        expected.insert(expected.end(), r.events.begin(), r.events.end());
    }
    compareEvents(expected);
    compareAckAccounts(before, after, expected, 0x81);
    // Only bytes are compared here, unlike in checkLegacyStream: one parse of the whole input
    // cannot tell how many records the separate reads produced.
    if (after.discardBytes - before.discardBytes != dropped)
        fail("IN 0x81 discarded " + std::to_string(after.discardBytes - before.discardBytes) + " bytes, expected " +
             std::to_string(dropped));
    // The incomplete tail must be kept byte for byte, not just in the right amount, because the
    // next read continues it.
    if (fragment != bytes.mid(consumed))
        fail("IN 0x81 keeps " + std::to_string(fragment.size()) + " bytes, expected " +
             std::to_string(bytes.size() - consumed));
    if (appended != int(frames.size()) || frames.size() != expectedFrames.size()) {
        fail("IN 0x81 delivered " + std::to_string(frames.size()) + " frames, expected " +
             std::to_string(expectedFrames.size()));
        // The loops below index both lists together and need them to be of equal length.
        return;
    }
    // The receive side fills in the channel from the device's time base, so it is compared with
    // that and not with the expected frame.
    const qint32 channel = device_->timeBase().openCanParamByte;
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const protocol::CanFrame& g = frames[i];
        const protocol::CanFrame& x = expectedFrames[i];
        // The time stamp is left out because the device widens it; the last loop checks it by
        // differences.
        if (g.id != x.id || g.length != x.length || g.dlc != x.dlc || g.extended != x.extended ||
            g.remote != x.remote || g.fd != x.fd || g.bitrateSwitch != x.bitrateSwitch ||
            g.errorStateIndicator != x.errorStateIndicator || g.data != x.data || g.channel != channel) {
            fail("frame " + std::to_string(i) + " differs from its record");
            return;
        }
    }
    // Widening moves a whole batch by one amount.
    for (const auto& [first, end] : batches)
        for (qsizetype i = first + 1; i < end; ++i)
            if (frames[i].timestampUs - frames[first].timestampUs !=
                expectedFrames[i].timestampUs - expectedFrames[first].timestampUs) {
                // Records with offsets 0 and 10 may be delivered at any widened time, but must
                // stay 10 apart. Different batches are not compared with each other.
                fail("frame times of one batch do not keep their offsets");
                return;
            }
}
} // namespace dispatchfuzz
