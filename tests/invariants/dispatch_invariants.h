// Invariants of the receive side of usbdev::usbdevice under arbitrary bytes: the IN 0x82 parser
// (processCmdResponse), the router (dispatchResponse) and the IN 0x81 path (processDataResponse).
//
// The expected outcome is worked out here from the packet rules alone (sizes, codes, fields),
// without the library's size helpers, and compared with the signals the device emits, its
// acknowledgement and discard accounting, and the bytes it keeps for later. Shared by the
// libFuzzer target fuzz/fuzz_dispatch.cpp and the deterministic test in tests/reliability.
//
// Input layout: byte 0 picks the entry point (0: IN 0x82 stream, 1: IN 0x81 stream, 2: one packet
// straight to the router, endpoint 0x81 or 0x82 by bit 2), byte 1 seeds the split into reads,
// the rest is the bytes from the adapter.
#pragma once

#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "usbdevice/usbdevice.h"
#include "protocol/protocol.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QObject>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace dispatchfuzz {

enum Kind { Ack = 1, Command, AutoBaud, Extended, Resistor, Diagnostic };

struct Event {
    int kind = 0;
    uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
    QByteArray bytes;
    uint64_t timeUs = 0;  // acknowledgements only; compared within a packet, see below
    int group = -1;       // expected only: the packet an acknowledgement came from
    uint32_t offset = 0;  // expected only: the acknowledgement's time offset

    bool sameAs(const Event& o) const
    {
        return kind == o.kind && a == o.a && b == o.b && c == o.c && d == o.d && e == o.e && bytes == o.bytes;
    }
    std::string text() const
    {
        std::ostringstream s;
        s << "{kind " << kind << " " << a << " " << b << " " << c << " " << d << " " << e << " ["
          << bytes.toHex().toStdString() << "]}";
        return s.str();
    }
};

uint32_t le16(const QByteArray& b, int at);

uint32_t le32(const QByteArray& b, int at);

// Exact size of a fixed-size reply, or -1.
int fixedReplySize(uint8_t code);

// Exact size of a 0x16 / 0x18 reply with payload length `length`, or -1.
int extendedReplySize(uint8_t code, uint32_t length);

struct Routed {
    bool accepted = false;
    std::vector<Event> events;
};

// What the router must make of one packet.
Routed route(const QByteArray& p, int group);

// Read sizes taken from a seed, 1..maxRead each.
std::vector<int> splitPlan(uint32_t seed, int total, int maxRead);

// Receives every signal of the device, in order.
class Recorder {
public:
    explicit Recorder(usbdev::usbdevice* d);

    std::vector<Event> events;
    int frameBatches = 0; // only the IN 0x81 loop emits these; feeding bytes must not
    int disconnects = 0;

private:
    QObject context_;
};

struct Accounts {
    uint64_t discardBytes, discardRecords, residualBytes, ack81, ack82, sameSeq;
    uint32_t lastAck;
};

Accounts accounts(usbdev::usbdevice* d);

class Harness {
public:
    // Diagnostic files go below `diagnosticsDir`, never next to the program.
    explicit Harness(const QString& diagnosticsDir);

    // Empty when every invariant held, else what broke.
    std::string check(const uint8_t* data, size_t size);

    void dropDiscardLogs();

private:
    void fail(const std::string& what);

    void compareEvents(const std::vector<Event>& expected);

    // Checks the acknowledgement accounting of `expected`, all from `endpoint`, after `before`.
    void compareAckAccounts(const Accounts& before, const Accounts& after, const std::vector<Event>& expected,
                            uint8_t endpoint);

    void checkSingle(const QByteArray& packet, uint8_t endpoint);

    void checkLegacyStream(const QByteArray& bytes, uint8_t seed);

    void checkDataStream(const QByteArray& bytes, uint8_t seed);

    usbdev::usbdevice* device_ = nullptr;
    std::unique_ptr<Recorder> recorder_;
    QString dir_;
    uint64_t inputs_ = 0;
    std::string error_;
};

// Packets the encoders of the adapter would send, one of each kind and some near misses.
QByteArray framed(uint8_t code, const QByteArray& payload, uint32_t timeUs = 0x01020304, int lengthDelta = 0);

QByteArray ackPacket(int entries, uint16_t firstSeq, uint8_t status = 0);

QByteArray canBatch(int frames);

std::vector<QByteArray> seedPackets();

// Whole inputs of the layout above: every seed packet on every entry point, and a mixed stream.
std::vector<QByteArray> seedInputs();

} // namespace dispatchfuzz
