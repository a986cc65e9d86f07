// The invariants of the fuzz_dispatch target run without libFuzzer: the seeds, saved
// reproducers, and a seeded run of mutated packet streams, so every CI build checks them.
//
// ZORVIK_DISPATCH_ITERATIONS sets the number of mutated inputs (default 30000, 10000 under
// ThreadSanitizer, 2000 under Wine); ZORVIK_RELIABILITY_SEED the seed.
#include "dispatch_invariants.h"
#include "reliability_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace dispatchfuzz;

std::string hex(const QByteArray& b)
{
    return b.toHex().toStdString();
}

class ReliabilityDispatch : public ::testing::Test {
protected:
    std::string check(const QByteArray& input)
    {
        return harness.check(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
    }

    QTemporaryDir dir;
    Harness harness{dir.path()};
};

// The expectations themselves are not empty: one row per kind of packet.
TEST_F(ReliabilityDispatch, PacketRulesRouteEachKindOfReply)
{
    struct Row {
        const char* name;
        QByteArray packet;
        int kind; // 0: rejected
        size_t events;
    };
    const std::vector<QByteArray> s = seedPackets();
    const Row rows[] = {
        {"ack, one entry", s[0], Ack, 1},
        {"ack, ten entries", s[1], Ack, 10},
        {"device information", s[2], Command, 1},
        {"automatic bit rate", s[3], AutoBaud, 1},
        {"open CAN", s[4], Command, 1},
        {"resistor on", s[5], Resistor, 1},
        {"resistor state 2", s[6], 0, 0},
        {"CAN diagnostic", s[7], Diagnostic, 1},
        {"filter reply", s[8], Extended, 1},
        {"FD scan reply", s[9], Extended, 1},
        {"firmware version", s[10], Command, 1},
        {"firmware step", s[11], Command, 1},
        {"device information, length one too large", s[12], 0, 0},
        {"ack, length 4", framed(0x31, QByteArray(4, 0)), 0, 0},
        {"resistor status 0x15 (a command, not a reply)", framed(0x15, QByteArray(1, 0)), 0, 0},
        {"diagnostic bus state 4", framed(0x21, QByteArray::fromHex("04000000")), 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Routed r = route(row.packet, 0);
        EXPECT_EQ(r.accepted, row.kind != 0);
        ASSERT_EQ(r.events.size(), row.events);
        if (row.events) {
            EXPECT_EQ(r.events[0].kind, row.kind);
        }
        // And the device agrees, on both endpoints and cut from both streams.
        for (const char lead : {char(2), char(6), char(0), char(1)})
            EXPECT_EQ(check(QByteArray(1, lead) + char(5) + row.packet), "") << int(lead);
    }
}

TEST_F(ReliabilityDispatch, SeedsAndSavedReproducersHold)
{
    for (const QByteArray& input : seedInputs())
        EXPECT_EQ(check(input), "") << hex(input);
    QDirIterator it(QStringLiteral(ZORVIK_SOURCE_DIR "/fuzz/regressions/fuzz_dispatch"), QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        const QByteArray input = f.readAll();
        EXPECT_EQ(check(input), "") << f.fileName().toStdString();
    }
}

TEST_F(ReliabilityDispatch, MutatedStreamsHoldEveryInvariant)
{
    // Under Wine every discard-log write (several file-system calls, each a round trip to the Wine
    // server and some on to its device host) costs milliseconds, so fewer inputs there.
    const uint64_t iterations = reltest::envNumber(
        "ZORVIK_DISPATCH_ITERATIONS", reltest::underWine() ? 2000 : reltest::underThreadSanitizer() ? 10000 : 30000);
    std::mt19937 rng(reltest::runSeed());
    const std::vector<QByteArray> seeds = seedPackets();
    uint64_t inputs = 0;
    for (uint64_t i = 0; i < iterations; ++i) {
        QByteArray body;
        const int parts = 1 + int(rng() % 6);
        for (int p = 0; p < parts; ++p) {
            QByteArray piece = seeds[rng() % seeds.size()];
            switch (rng() % 6) {
            case 0: piece[int(rng() % piece.size())] = char(rng()); break;                 // flip a byte
            case 1: piece.truncate(int(rng() % piece.size())); break;                      // cut short
            case 2: piece.insert(int(rng() % piece.size()), char(rng())); break;           // extra byte
            case 3: if (piece.size() > 4) piece[3 + int(rng() % 2)] = char(rng()); break; // length field
            case 4: piece = QByteArray::fromHex("5aa5") + char(rng()) + piece.mid(3); break; // other code
            default: break;
            }
            if (rng() % 4 == 0)
                body += QByteArray(int(rng() % 5), char(rng()));
            body += piece;
        }
        const QByteArray input = QByteArray(1, char(rng())) + char(rng()) + body;
        const std::string error = check(input);
        ASSERT_EQ(error, "") << "input " << hex(input);
        ++inputs;
    }
    std::printf("[dispatch] figures: inputs=%llu\n", static_cast<unsigned long long>(inputs));
}

} // namespace
