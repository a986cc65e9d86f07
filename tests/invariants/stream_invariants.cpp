// The IN stream parser's invariants (see stream_invariants.h).
#include "stream_invariants.h"

namespace zorvik_fuzz {

// Checks the stream parser against a separate model of the packet rules and against itself.
// checkStreamParser drives it all: it parses the input in one call, repeats that through the span
// entry point and without a span list, then feeds the same bytes in chunks and compares the
// outcomes. checkSingleParse walks one result with the sizes given here, while checkSpanParse and
// compareSpanParse hold the span form to the copying form. The first failure ends the run, so
// later steps can rely on what earlier ones established.
int referencePacketSize(const unsigned char* p, int available, protocol::DiscardReason& reason)
{
    using protocol::DiscardReason;
    const unsigned code = p[2];
    // Evaluated only when called, because with three bytes available p[3] and p[4] may lie past
    // the end. Each case that uses it tests `available` first.
    auto length = [&] { return unsigned(p[3]) | (unsigned(p[4]) << 8); };
    switch (code) {
    // Fixed sizes are known from the code alone, so they are returned even if the packet is still
    // incomplete. Callers compare the size with the bytes they have.
    case 0x12: return 18;
    case 0x13: return 12;
    case 0x14: return 10;
    case 0x20: return 10;
    case 0xF0: return 7;
    case 0xF1: case 0xF2: case 0xF3: return 4;
    case 0x16:
        // Five bytes are enough to judge 0x16 and 0x18, while 0x21, 0x28 and 0x31 wait for nine.
        // This point of decision is part of the rule: it settles whether a short tail is kept or
        // dropped.
        if (available < 5) return 0;
        reason = DiscardReason::InvalidControlLength;
        // Accepts 8 + 9n for n from 0 to 8. Length 17 gives a packet of 26 bytes; 18 leaves a
        // remainder and is rejected. `reason` is already set by then, so it means something only
        // when the result is -1.
        if (length() >= 8 && length() <= 80 && (length() - 8) % 9 == 0) return int(length()) + 9;
        return -1;
    case 0x18:
        if (available < 5) return 0;
        reason = DiscardReason::InvalidControlLength;
        return length() == 28 ? 37 : -1;
    case 0x21:
        if (available < 9) return 0;
        reason = DiscardReason::InvalidCanDiagnosticLength;
        return length() == 4 ? 13 : -1;
    case 0x28:
        if (available < 9) return 0;
        reason = DiscardReason::InvalidCanLength;
        // There is no upper bound; the largest 16-bit length gives 65535 + 9 = 65544, which fits
        // an int.
        return length() >= 8 ? int(length()) + 9 : -1;
    case 0x31:
        if (available < 9) return 0;
        reason = DiscardReason::InvalidAckLength;
        // The lower bound is there for length 0, which the remainder test alone would let through.
        // Length 10 gives 19.
        return (length() >= 5 && length() % 5 == 0) ? int(length()) + 9 : -1;
    default:
        reason = DiscardReason::UnknownCommand;
        return -1;
    }
}

void appendMerged(std::vector<protocol::DiscardedSpan>& spans, const protocol::DiscardedSpan& s)
{
    // Looks only at the last span, so spans must arrive in stream order. {0, 3} followed by {3, 2}
    // with the same reason becomes {0, 5}.
    if (!spans.empty() && spans.back().reason == s.reason
        && spans.back().offset + spans.back().length == s.offset) {
        spans.back().length += s.length;
        return;
    }
    spans.push_back(s);
}

std::string describeSpan(const protocol::DiscardedSpan& s)
{
    std::ostringstream o;
    o << "{" << s.offset << ", " << s.length << ", " << protocol::discardReasonText(s.reason) << "}";
    return o.str();
}

std::string checkSingleParse(const unsigned char* data, int size,
                             const QList<protocol::ParsedPacket>& packets,
                             const QList<protocol::DiscardedSpan>& spans, int consumed)
{
    using protocol::DiscardReason;
    // Comes first because the walk below uses `consumed` as the bound for its reads.
    if (consumed < 0 || consumed > size)
        return "consumed out of range";
    int cursor = 0;
    int nextPacket = 0;
    int nextSpan = 0;
    // Each pass either returns an error or moves the cursor past one span or packet of at least
    // one byte, so the loop ends, and it ends exactly at `consumed`.
    while (cursor < consumed) {
        if (nextSpan < spans.size() && spans[nextSpan].offset == cursor) {
            const protocol::DiscardedSpan& s = spans[nextSpan];
            if (s.length <= 0 || s.offset + s.length > consumed)
                return "span " + describeSpan(s) + " is empty or runs past consumed";
            if (nextSpan > 0 && spans[nextSpan - 1].reason == s.reason
                && spans[nextSpan - 1].offset + spans[nextSpan - 1].length == s.offset)
                return "adjacent spans with the same reason were not merged at " + describeSpan(s);
            for (int j = s.offset; j < s.offset + s.length; ++j) {
                // Looks ahead up to `size`, not `consumed`, since the byte after a dropped one may
                // belong to the tail.
                const bool sync = j + 1 < size && data[j] == 0x5A && data[j + 1] == 0xA5;
                if (s.reason == DiscardReason::SyncMismatch) {
                    if (sync)
                        return "a sync pair was dropped as sync_mismatch in " + describeSpan(s);
                    continue;
                }
                DiscardReason expected = DiscardReason::SyncMismatch;
                // Each byte of such a span must itself start a rejected header. Two neighbouring
                // bytes cannot both start a 5A A5 pair, so a valid span of this sort is one byte
                // long, and the bytes behind it are scanned again.
                if (!sync || j + 2 >= size
                    || referencePacketSize(data + j, size - j, expected) != -1 || expected != s.reason)
                    return "header dropped with the wrong reason in " + describeSpan(s);
            }
            cursor += s.length;
            ++nextSpan;
            continue;
        }
        // The cursor has already passed this offset, so the span could never be matched by a later
        // pass.
        if (nextSpan < spans.size() && spans[nextSpan].offset < cursor)
            return "span " + describeSpan(spans[nextSpan]) + " overlaps earlier bytes";
        if (nextPacket >= packets.size())
            return "bytes at " + std::to_string(cursor) + " are neither in a packet nor a span";
        const protocol::ParsedPacket& pk = packets[nextPacket];
        DiscardReason unused = DiscardReason::SyncMismatch;
        if (size - cursor < 3 || data[cursor] != 0x5A || data[cursor + 1] != 0xA5)
            return "packet " + std::to_string(nextPacket) + " does not start at a sync pair";
        // The header may be judged with all bytes up to `size`, but the packet itself must end
        // within `consumed`, which is tested below.
        const int expected = referencePacketSize(data + cursor, size - cursor, unused);
        if (expected <= 0 || pk.packet.size() != expected)
            return "packet " + std::to_string(nextPacket) + " has the wrong size";
        if (pk.command != data[cursor + 2])
            return "packet " + std::to_string(nextPacket) + " has the wrong command";
        // The range test has to come first: fromRawData wraps the stream bytes without copying, so
        // the comparison would otherwise read past the data.
        if (cursor + expected > consumed
            || QByteArray::fromRawData(reinterpret_cast<const char*>(data + cursor), expected) != pk.packet)
            return "packet " + std::to_string(nextPacket) + " is not a copy of the stream bytes";
        cursor += expected;
        ++nextPacket;
    }
    if (nextPacket != packets.size())
        return "more packets returned than found in the consumed bytes";
    if (nextSpan != spans.size())
        return "spans beyond the consumed bytes";
    const int tail = size - consumed;
    // With fewer than three bytes there is no code to judge, so such a tail is accepted here.
    if (tail >= 3) {
        DiscardReason unused = DiscardReason::SyncMismatch;
        if (data[consumed] != 0x5A || data[consumed + 1] != 0xA5)
            return "the unconsumed tail does not start at a sync pair";
        const int expected = referencePacketSize(data + consumed, tail, unused);
        // Zero means the header is still undecided, and a size above `tail` means the packet is
        // incomplete; both may wait. A 0x12 header with 17 bytes is a proper tail, but with 18 the
        // packet should have been returned.
        if (expected < 0 || (expected > 0 && expected <= tail))
            return "the parser stopped before a decidable header at " + std::to_string(consumed);
    }
    return {};
}

std::string compareSpanParse(const unsigned char* data,
                             const QList<protocol::ParsedPacket>& packets,
                             const QList<protocol::DiscardedSpan>& spans, int consumed,
                             const QList<protocol::PacketSpan>& packetSpans,
                             const QList<protocol::DiscardedSpan>& spansOfSpanParse,
                             int consumedOfSpanParse)
{
    if (consumedOfSpanParse != consumed)
        return "the span parser consumed " + std::to_string(consumedOfSpanParse) + " bytes, the copying one "
            + std::to_string(consumed);
    // Equal counts are required before the loop, which indexes both lists with one counter.
    if (packetSpans.size() != packets.size())
        return "the span parser found " + std::to_string(packetSpans.size()) + " packets, the copying one "
            + std::to_string(packets.size());
    int expectedOffset = -1;
    for (int i = 0; i < packets.size(); ++i) {
        const protocol::PacketSpan& ps = packetSpans[i];
        // A packet may start later than the previous one ended, as discarded bytes can lie between
        // them, but never earlier. The bounds are checked before the bytes are compared.
        if (ps.offset < 0 || ps.size <= 0 || ps.offset + ps.size > consumed || ps.offset < expectedOffset)
            return "span packet " + std::to_string(i) + " lies outside the consumed bytes or out of order";
        if (ps.command != packets[i].command || ps.size != packets[i].packet.size()
            || QByteArray::fromRawData(reinterpret_cast<const char*>(data + ps.offset), ps.size) != packets[i].packet)
            return "span packet " + std::to_string(i) + " differs from the copied packet";
        expectedOffset = ps.offset + ps.size;
    }
    if (spansOfSpanParse.size() != spans.size())
        return "the span parser reported " + std::to_string(spansOfSpanParse.size()) + " discarded spans, the copying one "
            + std::to_string(spans.size());
    for (int i = 0; i < spans.size(); ++i) {
        const protocol::DiscardedSpan& a = spansOfSpanParse[i];
        const protocol::DiscardedSpan& b = spans[i];
        if (a.offset != b.offset || a.length != b.length || a.reason != b.reason)
            return "discarded span " + std::to_string(i) + " differs: " + describeSpan(a) + " against " + describeSpan(b);
    }
    return {};
}

std::string checkSpanParse(const unsigned char* data, int size,
                           const QList<protocol::ParsedPacket>& packets,
                           const QList<protocol::DiscardedSpan>& spans, int consumed,
                           QList<protocol::PacketSpan>& reused)
{
    // Read before the call, and through constData, which does not detach the list. The old pointer
    // is later only compared, never followed.
    const qsizetype capacityBefore = reused.capacity();
    const protocol::PacketSpan* storageBefore = reused.constData();
    int spanConsumed = -1;
    // The list starts with a made-up span, so a parser that appends without clearing gives a wrong
    // count.
    QList<protocol::DiscardedSpan> spanDiscards{protocol::DiscardedSpan{7, 7, protocol::DiscardReason::InvalidAckLength}};
    protocol::parseRawUsbStream(data, size, spanConsumed, reused, &spanDiscards);
    std::string err = compareSpanParse(data, packets, spans, consumed, reused, spanDiscards, spanConsumed);
    if (!err.empty())
        return err;
    // Capacity 0 is left out because there is no storage to keep. With room for 2, two packets
    // must leave the block in place, while three may move it.
    if (capacityBefore >= packets.size() && capacityBefore > 0
        && (reused.constData() != storageBefore || reused.capacity() != capacityBefore))
        return "the reused packet list was reallocated although it had room for "
            + std::to_string(capacityBefore) + " packets";
    int withoutSpansConsumed = -1;
    // Starts with a stale entry for the same reason as the span list above.
    QList<protocol::PacketSpan> withoutSpans{protocol::PacketSpan{1, 2, 3}};
    protocol::parseRawUsbStream(data, size, withoutSpansConsumed, withoutSpans, nullptr);
    if (withoutSpansConsumed != spanConsumed || withoutSpans.size() != reused.size())
        return "the span parser's result differs when no span list is given";
    for (int i = 0; i < reused.size(); ++i) {
        if (withoutSpans[i].offset != reused[i].offset || withoutSpans[i].size != reused[i].size
            || withoutSpans[i].command != reused[i].command)
            return "the span parser's result differs when no span list is given";
    }
    return {};
}

StreamResult parseWhole(const unsigned char* data, int size)
{
    StreamResult r;
    QList<protocol::DiscardedSpan> spans;
    r.packets = protocol::parseRawUsbStream(data, size, r.consumed, &spans);
    for (const auto& s : spans)
        r.spans.push_back(s);
    return r;
}

std::string parseChunked(const unsigned char* data, int size, const std::vector<int>& chunks,
                         StreamResult& out)
{
    QByteArray buffer;
    int bufferStart = 0; // stream offset of buffer[0]
    int fed = 0;
    size_t nextChunk = 0;
    QList<protocol::PacketSpan> reused; // one list for the whole feed, as the receive thread keeps it
    while (fed < size) {
        int n = nextChunk < chunks.size() ? chunks[nextChunk++] : size - fed;
        // At least 1, or the loop would not advance; at most what is left, or it would read past
        // the data. A planned 24 with 10 bytes left becomes 10.
        n = std::max(1, std::min(n, size - fed));
        buffer.append(reinterpret_cast<const char*>(data + fed), n);
        fed += n;
        // Taken anew after the append, which may move the buffer. It must not be used after the
        // remove below.
        const auto* b = reinterpret_cast<const unsigned char*>(buffer.constData());
        int consumed = -1;
        QList<protocol::DiscardedSpan> spans;
        QList<protocol::ParsedPacket> packets =
            protocol::parseRawUsbStream(b, int(buffer.size()), consumed, &spans);
        // Runs before `consumed` is used to cut the buffer, so a wrong count is reported and not
        // acted on.
        const std::string err = checkSingleParse(b, int(buffer.size()), packets, spans, consumed);
        if (!err.empty())
            return "chunk ending at " + std::to_string(fed) + ": " + err;
        const std::string spanErr = checkSpanParse(b, int(buffer.size()), packets, spans, consumed, reused);
        if (!spanErr.empty())
            return "chunk ending at " + std::to_string(fed) + ", span entry point: " + spanErr;
        out.packets.append(packets);
        // Works on a copy, since the offset changes. With bufferStart at 100 a span at 3 becomes
        // 103, and it joins an earlier span that ended there.
        for (protocol::DiscardedSpan s : spans) {
            s.offset += bufferStart;
            appendMerged(out.spans, s);
        }
        buffer.remove(0, consumed);
        // Moved only after the spans were shifted, as their offsets refer to the buffer before the
        // cut.
        bufferStart += consumed;
    }
    out.consumed = bufferStart;
    return {};
}

bool sameSpans(const std::vector<protocol::DiscardedSpan>& a, const std::vector<protocol::DiscardedSpan>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].offset != b[i].offset || a[i].length != b[i].length || a[i].reason != b[i].reason)
            return false;
    }
    return true;
}

bool samePackets(const QList<protocol::ParsedPacket>& a, const QList<protocol::ParsedPacket>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].command != b[i].command || a[i].packet != b[i].packet)
            return false;
    }
    return true;
}

std::vector<int> chunkPlan(uint32_t seed, int size)
{
    std::vector<int> chunks;
    // Xorshift state: the same seed gives the same plan, so a failure can be repeated. Seed 0
    // starts at 1 and yields 10 as its first chunk. A state of zero would stay zero, but then each
    // chunk is one byte and the loop still ends.
    uint32_t x = seed * 2654435761u + 1;
    for (int total = 0; total < size;) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Multiples of 8 give 1 to 4096 bytes, the others 1 to 24. The sum may run past `size`;
        // parseChunked trims the last chunk.
        const int n = (x % 8 == 0) ? int(x % 4096) + 1 : int(x % 24) + 1;
        chunks.push_back(n);
        total += n;
    }
    return chunks;
}

std::string checkStreamParser(const unsigned char* data, size_t length, uint32_t chunkSeed)
{
    // Limits the input to 1 MiB, which keeps the size within int; bytes beyond that are ignored.
    const int size = int(std::min<size_t>(length, 1 << 20));
    const StreamResult whole = parseWhole(data, size);
    QList<protocol::DiscardedSpan> spanList;
    for (const auto& s : whole.spans)
        spanList.append(s);
    std::string err = checkSingleParse(data, size, whole.packets, spanList, whole.consumed);
    if (!err.empty())
        return "whole: " + err;

    // Begins with two old entries, so the call must replace their contents and, for one or two
    // packets, also keep the storage.
    QList<protocol::PacketSpan> stale{protocol::PacketSpan{0x28, 5, 60}, protocol::PacketSpan{0x31, 1, 14}};
    err = checkSpanParse(data, size, whole.packets, spanList, whole.consumed, stale);
    if (!err.empty())
        return "whole, span entry point: " + err;

    int consumedWithoutSpans = -1;
    const QList<protocol::ParsedPacket> withoutSpans =
        protocol::parseRawUsbStream(data, size, consumedWithoutSpans, nullptr);
    // Leaving out the span list may drop only the report, not change where packets are found.
    if (consumedWithoutSpans != whole.consumed || !samePackets(withoutSpans, whole.packets))
        return "result differs when no span list is given";

    StreamResult chunked;
    err = parseChunked(data, size, chunkPlan(chunkSeed, size), chunked);
    if (!err.empty())
        return err;
    // The count is compared first, because a difference there usually explains differing packets
    // or spans as well.
    if (chunked.consumed != whole.consumed)
        return "chunked feeding consumed " + std::to_string(chunked.consumed) + " bytes, whole "
            + std::to_string(whole.consumed);
    if (!samePackets(chunked.packets, whole.packets))
        return "chunked feeding gave different packets";
    if (!sameSpans(chunked.spans, whole.spans))
        return "chunked feeding gave different spans";
    return {};
}

} // namespace zorvik_fuzz
