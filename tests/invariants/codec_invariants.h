// Invariants of the packet decoders and the transmit packer, shared by the fuzz targets and the
// protocol tests (which replay every saved fuzz reproducer through them). Each check returns an
// error text; empty means every invariant held.
#pragma once

#include "stream_invariants.h"
#include "wire_builders.h"

#include "protocol/protocol.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <string>
#include <utility>

namespace zorvik_fuzz {

protocol::CanFrame sentinelFrame();

bool sameFrame(const protocol::CanFrame& a, const protocol::CanFrame& b);

// The pointer entry point on the packet's bytes in the middle of a larger buffer (what the
// receive thread hands it: a span of its fragment buffer) must decide and decode exactly as the
// QByteArray one did; the bytes around the span must not matter.
std::string checkCanBatchSpan(const QByteArray& packet, bool accepted,
                              const QList<protocol::CanFrame>& decoded);

// Payloads of one batch may share storage, but each must behave as a QByteArray of its own:
// terminated by a zero, and a write to one changes neither its neighbours nor a copy of itself.
std::string checkPayloadsIndependent(QList<protocol::CanFrame>& frames);

// A decoded batch must re-encode to exactly the packet it came from, and every frame must be a
// plausible received frame; a rejected one must leave the caller's list alone.
std::string checkCanBatchPacket(const QByteArray& packet);

// Raw input as a batch packet, and the same bytes read as records behind a valid header, so
// the fuzzer does not have to discover the header and the length first.
std::string checkCanBatch(const unsigned char* data, size_t size);

std::string checkTxAck(const unsigned char* data, size_t size);

std::string checkDeviceInfo(const unsigned char* data, size_t size);

// Every (code, length) pair from the input: the size rules agree with each other, and a packet
// of the announced size is cut by the stream parser as exactly one packet.
std::string checkExtReplySizes(const unsigned char* data, size_t size);

// Arbitrary frames from the input: an accepted batch reads back to exactly those frames; a
// refused one has a reason the caller can see (count, an unfit frame, or the payload limit).
std::string checkTxPack(const unsigned char* data, size_t size);

} // namespace zorvik_fuzz
