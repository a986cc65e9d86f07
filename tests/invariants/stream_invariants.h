// Invariants of the IN stream parser, checked by the protocol tests and the fuzz target alike.
// Each check returns an error text; an empty text means every invariant held.
#pragma once

#include "protocol/protocol.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace zorvik_fuzz {

// Packet size from the header at p, worked out straight from the reply table: >0 the size,
// -1 the header is rejected, 0 more bytes are needed to tell. `available` >= 3, sync matched.
int referencePacketSize(const unsigned char* p, int available, protocol::DiscardReason& reason);

struct StreamResult {
    QList<protocol::ParsedPacket> packets;
    std::vector<protocol::DiscardedSpan> spans; // offsets from the start of the whole stream
    int consumed = 0;
};

// Appends a span, merging it into the previous one when they touch and share the reason: what a
// single call over the whole stream would have recorded.
void appendMerged(std::vector<protocol::DiscardedSpan>& spans, const protocol::DiscardedSpan& s);

std::string describeSpan(const protocol::DiscardedSpan& s);

// Checks one parser call over data[0..size): every byte lies in exactly one packet, one span or
// the tail, in stream order; packets are exact copies with the table's sizes; spans are merged
// and carry the right reason; the tail is something that cannot be decided yet.
std::string checkSingleParse(const unsigned char* data, int size,
                             const QList<protocol::ParsedPacket>& packets,
                             const QList<protocol::DiscardedSpan>& spans, int consumed);

// The span entry point's result against the copying one's over the same bytes: the same
// packets (command, place and bytes), the same consumed count and the same spans.
std::string compareSpanParse(const unsigned char* data,
                             const QList<protocol::ParsedPacket>& packets,
                             const QList<protocol::DiscardedSpan>& spans, int consumed,
                             const QList<protocol::PacketSpan>& packetSpans,
                             const QList<protocol::DiscardedSpan>& spansOfSpanParse,
                             int consumedOfSpanParse);

// Runs the span entry point into `reused` (a list kept from call to call, as the receive thread
// keeps it) and compares with the copying entry point's result. A list that already had room
// for every packet must not have been reallocated.
std::string checkSpanParse(const unsigned char* data, int size,
                           const QList<protocol::ParsedPacket>& packets,
                           const QList<protocol::DiscardedSpan>& spans, int consumed,
                           QList<protocol::PacketSpan>& reused);

StreamResult parseWhole(const unsigned char* data, int size);

// Feeds the stream in chunks of the given sizes the way the receive thread does: the unconsumed
// tail stays in the buffer and the next chunk is appended to it. Spans are made absolute and
// merged across calls.
std::string parseChunked(const unsigned char* data, int size, const std::vector<int>& chunks,
                         StreamResult& out);

bool sameSpans(const std::vector<protocol::DiscardedSpan>& a, const std::vector<protocol::DiscardedSpan>& b);

bool samePackets(const QList<protocol::ParsedPacket>& a, const QList<protocol::ParsedPacket>& b);

// Chunk sizes derived from a seed: mostly small, now and then a whole USB read.
std::vector<int> chunkPlan(uint32_t seed, int size);

// The whole set: one call over everything, the same without a span list, and chunked feeding,
// each through both entry points.
// Chunking must give the same packets, the same consumed count and, once spans touching across
// a call boundary are merged, the same spans: every decision depends only on bytes ahead of the
// scan position and is deferred until they are all there.
std::string checkStreamParser(const unsigned char* data, size_t length, uint32_t chunkSeed);

} // namespace zorvik_fuzz
