// The decoders' and the transmit packer's invariants (see codec_invariants.h).
#include "codec_invariants.h"

namespace zorvik_fuzz {

// Goes into a frame list before decoding, so a check can tell whether the decoder appended to the
// list, replaced it or left it alone. Its seq of 77 cannot pass for a decoded frame, because
// checkCanBatchPacket requires seq 0 there.
protocol::CanFrame sentinelFrame()
{
    protocol::CanFrame f;
    f.id = 0x5E1;
    f.seq = 77;
    f.data = QByteArray("keep", 4);
    f.length = 4;
    return f;
}

// Compares field by field, payload bytes included. A field that is not listed here is not
// compared, so a field added to CanFrame has to be added here before the checks can notice a
// difference in it.
bool sameFrame(const protocol::CanFrame& a, const protocol::CanFrame& b)
{
    return a.timestampUs == b.timestampUs && a.id == b.id && a.seq == b.seq && a.trackId == b.trackId
        && a.channel == b.channel && a.direction == b.direction && a.txErrors == b.txErrors
        && a.rxErrors == b.rxErrors && a.busState == b.busState && a.lastErrorCode == b.lastErrorCode
        && a.txFlag == b.txFlag && a.length == b.length && a.dlc == b.dlc && a.extended == b.extended
        && a.fd == b.fd && a.bitrateSwitch == b.bitrateSwitch
        && a.errorStateIndicator == b.errorStateIndicator && a.remote == b.remote
        && a.errorFlag == b.errorFlag && a.detailFlag == b.detailFlag && a.data == b.data;
}

std::string checkCanBatchSpan(const QByteArray& packet, bool accepted,
                              const QList<protocol::CanFrame>& decoded)
{
    // The bytes on both sides look like the start of another CAN batch with length 0xFFFF, so a
    // decoder that reads past either end of the span meets plausible data and gives a different
    // result.
    static const char kAround[] = "\x5A\xA5\x28\xFF\xFF\x00\x00\x00\x00\x5A\xA5\x28";
    // The literal has 12 bytes plus its terminating zero, which sizeof counts. The length has to
    // be passed on explicitly, because a QByteArray built from the bare pointer would end at the
    // first embedded zero, after five bytes.
    const int margin = int(sizeof kAround - 1);
    const QByteArray buffer = QByteArray(kAround, margin) + packet + QByteArray(kAround, margin);
    // The caller's list also begins with the sentinel, so the two lists compare index by index.
    // For a refused batch, decoded holds just the sentinel, and the same loop then shows that this
    // entry point left its list alone too.
    QList<protocol::CanFrame> frames{sentinelFrame()};
    const bool ok = protocol::buildCanFramesFromBatch(
        reinterpret_cast<const unsigned char*>(buffer.constData()) + margin, int(packet.size()), frames);
    if (ok != accepted)
        return accepted ? "the pointer entry point refused a batch the QByteArray one took"
                        : "the pointer entry point took a batch the QByteArray one refused";
    if (frames.size() != decoded.size())
        return "the pointer entry point decoded a different number of frames";
    for (int i = 0; i < frames.size(); ++i) {
        if (!sameFrame(frames[i], decoded[i]))
            return "the pointer entry point decoded frame " + std::to_string(i) + " differently";
    }
    return {};
}

// Inverts the payload bytes of the caller's frames and leaves them inverted, so the frames no
// longer match their packet afterwards.
std::string checkPayloadsIndependent(QList<protocol::CanFrame>& frames)
{
    const QList<protocol::CanFrame> before = frames; // copies share the payloads
    for (const protocol::CanFrame& f : std::as_const(frames)) {
        // Index size() is one past the payload, where a QByteArray that owns its data keeps a
        // zero. A payload that merely pointed into the batch would show the next record's byte
        // here.
        if (!f.data.isEmpty() && f.data.constData()[f.data.size()] != '\0')
            return "a payload is not terminated by a zero byte";
    }
    for (protocol::CanFrame& f : frames) {
        char* bytes = f.data.data(); // a write access: must not reach any other frame
        // Inverting changes every bit, so no write can go unnoticed. If two frames shared one
        // buffer without detaching, 0x0F would become 0xF0 and then 0x0F again, and the comparison
        // below would see a byte that is not the inverse of the old one.
        for (qsizetype i = 0; i < f.data.size(); ++i)
            bytes[i] = char(~bytes[i]);
    }
    // Runs after all the writes, since a later frame's write could still damage an earlier frame.
    for (int i = 0; i < frames.size(); ++i) {
        const QByteArray& was = before[i].data;
        const QByteArray& now = frames[i].data;
        // Must come before the byte loop, which indexes now by the old size.
        if (now.size() != was.size())
            return "writing to payloads changed a payload's size";
        for (qsizetype j = 0; j < was.size(); ++j) {
            if (char(~now[j]) != was[j])
                return "writing to one payload changed another frame's or a copy's bytes (frame "
                    + std::to_string(i) + ")";
        }
        if (!now.isEmpty() && now.constData()[now.size()] != '\0')
            return "a payload lost its terminating zero byte after a write";
    }
    return {};
}

std::string checkCanBatchPacket(const QByteArray& packet)
{
    QList<protocol::CanFrame> frames{sentinelFrame()};
    // The list starts with the sentinel, so a refusal must leave exactly that one frame and a
    // success must leave it in front of the new ones.
    if (!protocol::buildCanFramesFromBatch(packet, frames)) {
        if (frames.size() != 1 || !sameFrame(frames[0], sentinelFrame()))
            return "a rejected batch changed the frame list";
        return checkCanBatchSpan(packet, false, frames);
    }
    // Has to run before the sentinel is removed, because checkCanBatchSpan compares against a list
    // that still begins with it.
    std::string spanErr = checkCanBatchSpan(packet, true, frames);
    if (!spanErr.empty())
        return spanErr;
    // Fewer than two frames means that the decoder accepted a batch without delivering a frame,
    // which counts as an error as well.
    if (frames.size() < 2 || !sameFrame(frames[0], sentinelFrame()))
        return "an accepted batch did not append to the frame list";
    frames.removeFirst();
    const auto* p = reinterpret_cast<const unsigned char*>(packet.constData());
    // The base time is the little-endian word in bytes 5 to 8. It is read after acceptance because
    // a refused packet may be shorter than that.
    const uint32_t base = getLe(p + 5, 4);
    for (const protocol::CanFrame& f : frames) {
        // These fields must come out of the decoder with exactly these values. The channel, for
        // one, is expected to be 0 here, while the frames that processDataResponse delivers carry
        // the device's channel.
        if (f.detailFlag != 0 || f.seq != 0 || f.trackId != 0 || f.direction != -1 || f.txFlag != 0
            || f.channel != 0 || f.errorFlag || f.busState != 0)
            return "a decoded frame has a field the decoder must not set";
        if (f.dlc > 15 || f.id > (f.extended ? protocol::kMaxExtendedId : protocol::kMaxStandardId))
            return "a decoded frame has an out-of-range DLC or id";
        // The lower bound is tested first so that the difference is not taken the wrong way round.
        // With base 1000 the accepted times run from 1000 to 66535.
        if (f.timestampUs < base || f.timestampUs - base > 0xFFFF)
            return "a decoded time stamp is not base plus a 16-bit offset";
        // Holds for remote frames too: one with DLC 8 has length 8 although it carries no data.
        if (f.length != protocol::dlcToLength(f.dlc, f.fd))
            return "a decoded length does not match its DLC";
        // A remote frame must be a classic one with empty data; for the others the data must have
        // exactly the decoded length.
        if (f.remote ? (f.fd || !f.data.isEmpty()) : f.data.size() != f.length)
            return "a decoded frame carries the wrong data";
        if (!f.fd && (f.bitrateSwitch || f.errorStateIndicator))
            return "a classic frame carries FD flags";
    }
    // Needs the sentinel gone, as it would be encoded as one more record.
    if (canBatchFromFrames(base, frames) != packet)
        return "the decoded frames do not re-encode to the packet";
    // Comes last because it inverts the payloads, after which the frames would no longer re-encode
    // to the packet.
    return checkPayloadsIndependent(frames);
}

std::string checkCanBatch(const unsigned char* data, size_t size)
{
    // The cap lies above 65544, the 9 header bytes plus the largest 16-bit length, so packets of
    // full size and somewhat longer ones are still tried.
    const QByteArray raw(reinterpret_cast<const char*>(data), int(std::min<size_t>(size, 70000)));
    std::string err = checkCanBatchPacket(raw);
    if (!err.empty())
        return "raw: " + err;
    // One record needs at least 8 bytes, and the length field cannot express more than 0xFFFF.
    if (raw.size() >= 8 && raw.size() <= 0xFFFF) {
        // With this base time an offset of 0x100 or more passes 32 bits: 0xFFFFFF00 + 0x100 is
        // 0x100000000. A time stamp cut to 32 bits would fall below the base and be reported.
        err = checkCanBatchPacket(framedReply(protocol::cmd::CanBatch, 0xFFFFFF00u, raw));
        if (!err.empty())
            return "framed: " + err;
    }
    return {};
}

std::string checkTxAck(const unsigned char* data, size_t size)
{
    const QByteArray packet(reinterpret_cast<const char*>(data), int(std::min<size_t>(size, 70000)));
    // Filled with recognisable values first, so that a refusal which writes to the record shows,
    // and so does a success which appends to the old entry instead of replacing it.
    protocol::ZorvikTxAckBatch batch;
    batch.baseTimeUs = 0xDEADBEEF;
    batch.entries.append(protocol::ZorvikTxAckPayload{1, 2, 3});
    const bool ok = protocol::decodeTxAckBatch(packet, batch);
    const int length = packet.size() >= 5 ? int(getLe(data + 3, 2)) : -1;
    // States the acceptance rule independently of the decoder: the sync bytes, command 0x31, and a
    // length that is a positive multiple of 5 and agrees with the size. Two entries mean length 10
    // and 19 bytes. The size test comes first, so data is not read beyond a short input.
    const bool wellFormed = packet.size() > 13 && data[0] == 0x5A && data[1] == 0xA5 && data[2] == 0x31
        && length >= 5 && length % 5 == 0 && packet.size() == length + 9;
    if (ok != wellFormed)
        return ok ? "a malformed acknowledgement was accepted" : "a well-formed acknowledgement was refused";
    if (!ok) {
        if (batch.baseTimeUs != 0xDEADBEEF || batch.entries.size() != 1)
            return "a refused acknowledgement changed the record";
        return {};
    }
    // Sync is 0xA55A because the bytes 5A A5 are read low byte first.
    if (batch.sync != 0xA55A || batch.command != 0x31 || batch.payloadLength != length
        || batch.baseTimeUs != getLe(data + 5, 4) || batch.entries.size() != length / 5)
        return "acknowledgement header decoded wrongly";
    for (int i = 0; i < batch.entries.size(); ++i) {
        // Entries start after the 9 header bytes and take 5 bytes: sequence number (2), status
        // (1), time offset (2).
        const unsigned char* e = data + 9 + 5 * i;
        const protocol::ZorvikTxAckPayload entry = batch.entries[i];
        if (entry.seq != getLe(e, 2) || entry.status != e[2] || entry.timeOffsetUs != getLe(e + 3, 2))
            return "acknowledgement entry " + std::to_string(i) + " decoded wrongly";
    }
    return {};
}

std::string checkDeviceInfo(const unsigned char* data, size_t size)
{
    const int n = int(std::min<size_t>(size, 4096));
    const QString text = protocol::ParseDeviceInfo(data, n);
    // Passes the real length with a null pointer, so the null test in the decoder cannot rely on
    // the length being 0.
    if (!protocol::ParseDeviceInfo(nullptr, n).isEmpty())
        return "a null reply gave a text";
    // This reply starts at the command byte, without sync bytes. Ten bytes are needed because the
    // last version number is read from index 9.
    const bool valid = n >= 10 && data[0] == 0x12;
    if (!valid)
        return text.isEmpty() ? std::string() : "an unusable reply gave a text";
    QString expected;
    // The bytes 12 01 02 03 04 05 06 01 02 03 give "010203040506-V1.2.3".
    for (int i = 1; i <= 6; ++i)
        expected += QString::asprintf("%02x", data[i]);
    expected += QString::asprintf("-V%u.%u.%u", data[7], data[8], data[9]);
    if (text != expected)
        return "device text " + text.toStdString() + ", expected " + expected.toStdString();
    return {};
}

std::string checkExtReplySizes(const unsigned char* data, size_t size)
{
    // Takes three bytes per turn, the code and a little-endian length, for at most 512 turns. One
    // or two bytes left over at the end are ignored.
    for (size_t i = 0; i + 3 <= size && i < 3 * 512; i += 3) {
        const unsigned char code = data[i];
        const unsigned short length = static_cast<unsigned short>(getLe(data + i + 1, 2));
        const int ext = protocol::extendedControlResponseSize(code, length);
        const int fixed = protocol::controlResponseSize(code);
        const int ack = protocol::txAckPacketSize(length);
        if (ext != -1 && !protocol::hasExtendedControlHeader(code))
            return "an extended size for a code without the extended header";
        if (ext != -1 && fixed != -1)
            return "a code with both a fixed and an extended size";
        if (ext != -1 && ext != length + 9)
            return "an extended size other than length + 9";
        // Eight bytes followed by zero to eight groups of nine: length 17 gives 26 bytes, length
        // 18 gives -1.
        if (code == 0x16 && ext != ((length >= 8 && length <= 80 && (length - 8) % 9 == 0) ? length + 9 : -1))
            return "filter reply size rule broken for length " + std::to_string(length);
        if (code == 0x18 && ext != (length == 28 ? 37 : -1))
            return "scan reply size rule broken for length " + std::to_string(length);
        if (ack != ((length >= 5 && length % 5 == 0) ? length + 9 : -1))
            return "acknowledgement size rule broken for length " + std::to_string(length);
        // The two sizes cannot both be set, as checked above, so the order of choice does not
        // matter. Codes with neither size have no packet to cut.
        const int announced = ext != -1 ? ext : fixed;
        if (announced == -1)
            continue;
        QByteArray packet = fixedReply(code, announced, char(code));
        // The length field must agree with the announced size for the extended replies. For 0x21,
        // whose size is fixed, the cut is checked with length 4 alone.
        if (ext != -1 || code == 0x21) {
            packet[3] = char(length & 0xFF);
            packet[4] = char(length >> 8);
        }
        if (code == 0x21 && length != 4)
            continue;
        int consumed = 0;
        QList<protocol::DiscardedSpan> spans;
        const auto packets = protocol::parseRawUsbStream(
            reinterpret_cast<const unsigned char*>(packet.constData()), int(packet.size()), consumed, &spans);
        // Nothing may be left over or discarded: one packet with unchanged bytes, and as many
        // bytes consumed as announced.
        if (packets.size() != 1 || packets[0].packet != packet || !spans.isEmpty() || consumed != announced)
            return "the parser did not cut a packet of the announced size for code "
                + std::to_string(code) + " length " + std::to_string(length);
    }
    return {};
}

std::string checkTxPack(const unsigned char* data, size_t size)
{
    ByteReader in(data, size);
    const uint16_t baseSeq = uint16_t(in.le(2));
    // Gives 0 to 12 frames, so the empty batch and counts above the limit of ten are both reached.
    // The loop may stop earlier when the input runs out.
    const int count = in.byte() % 13;
    QList<protocol::CanFrame> frames;
    for (int i = 0; i < count && !in.atEnd(); ++i)
        frames.append(readFuzzFrame(in));
    const QByteArray batch = protocol::packTxBatch(frames, baseSeq);

    bool allFit = true;
    int payload = 0;
    for (const protocol::CanFrame& f : frames) {
        allFit = allFit && protocol::isFrameFitForTx(f);
        // A record takes 8 bytes plus its data. A remote frame adds no data even when its length
        // is not 0.
        payload += 8 + (f.remote ? 0 : f.length);
    }
    // The limit of 376 leaves 8 bytes of the 384 for the rest of the batch. Five 64-byte payloads
    // need 5 * 72 = 360 and fit; a sixth makes 432 and does not.
    const bool acceptable = !frames.isEmpty() && frames.size() <= 10 && allFit && payload <= 376;
    // An empty result is how packTxBatch refuses, and it is right exactly when the rules above are
    // broken.
    if (batch.isEmpty())
        return acceptable ? "a batch of fit frames within the limits was refused" : std::string();
    if (!acceptable)
        return "a batch was packed although the frames or their count are unfit";
    if (batch.size() > protocol::kMaxBatchBytes)
        return "a batch larger than 384 bytes";

    TxBatch read;
    std::string err = readTxBatch(batch, read);
    if (!err.empty())
        return err;
    // The frame count is compared before the records are indexed by frame number below.
    if (read.baseSeq != baseSeq || read.frameCount != frames.size() || read.payloadLength != payload)
        return "batch header does not match the frames";
    for (int i = 0; i < frames.size(); ++i) {
        const protocol::CanFrame& f = frames[i];
        const TxRecord& r = read.records[size_t(i)];
        if (r.id != f.id || r.flags != flagsOf(f))
            return "record " + std::to_string(i) + " has the wrong id or flags";
        // A frame DLC of 0xFF is not compared directly; the packed DLC then just has to give the
        // right length, which the next test checks.
        if (f.dlc != 0xFF && r.dlc != f.dlc)
            return "record " + std::to_string(i) + " lost the frame's DLC";
        // Remote frames are compared with at most 8, since classic DLC values above 8 still mean 8
        // bytes.
        if (protocol::dlcToLength(r.dlc, f.fd) != (f.remote ? std::min<int>(f.length, 8) : f.length))
            return "record " + std::to_string(i) + " carries a DLC that does not give the length";
        if (r.data != (f.remote ? QByteArray() : f.data))
            return "record " + std::to_string(i) + " carries the wrong data";
    }
    return {};
}

} // namespace zorvik_fuzz
