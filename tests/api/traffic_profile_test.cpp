// The virtual adapter's mixed traffic profile as a host sees it: every message of the documented
// set with its kind, length, data and period, the CAN FD ones only in a CAN FD session, and the
// bus-error bursts in the adapter's bus reports.
#include "api_helpers.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

using namespace apitest;

namespace {

constexpr uint8_t E = ZORVIK_FLAG_EXTENDED;
constexpr uint8_t R = ZORVIK_FLAG_REMOTE;
constexpr uint8_t F = ZORVIK_FLAG_FD;
constexpr uint8_t B = ZORVIK_FLAG_BRS;

struct Message {
    uint32_t id;
    uint8_t flags;
    uint8_t length;
    uint32_t periodUs;
    uint32_t index; // its place in the documented table, which its fixed data bytes carry
};

// docs/virtual-adapter.md, "traffic_profile=mixed".
const std::vector<Message>& documented()
{
    static const std::vector<Message> table = {
        {0x0C0, 0, 8, 5000, 0},       {0x0C8, 0, 8, 10000, 1},         {0x1A0, 0, 4, 20000, 2},
        {0x2F0, 0, 2, 50000, 3},      {0x3E8, 0, 8, 100000, 4},        {0x7DF, R, 8, 500000, 5},
        {0x18FEF100, E, 8, 20000, 6}, {0x18FF0A21, E, 3, 200000, 7},   {0x123, F | B, 64, 10000, 8},
        {0x2A0, F | B, 16, 5000, 9},  {0x1CEBFF00, E | F | B, 32, 50000, 10}, {0x310, F, 12, 20000, 11},
    };
    return table;
}

struct Seen {
    std::vector<uint64_t> stamps;
    uint64_t faults = 0;
    std::string firstFault;
    uint64_t before = 0; // frames of the id the adapter sent while the open was still going on
};

// Receives for `ms` and checks every frame against the table as it comes. The messages start
// with the bus, which the adapter opens before the open call has returned: frames sent while it
// was still going on (openUs) may be missing at the start of an id, none after its first frame.
std::map<uint32_t, Seen> receiveFor(ZORVIK_Handle h, int ms, uint64_t& strangers, uint64_t openUs)
{
    std::map<uint32_t, Seen> seen;
    strangers = 0;
    std::vector<ZORVIK_Frame> frames(512);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        uint32_t n = 0;
        const int32_t rc = ZORVIK_ReceiveBatch(h, frames.data(), uint32_t(frames.size()), &n, 50);
        if (rc == ZORVIK_TIMEOUT)
            continue;
        EXPECT_EQ(rc, ZORVIK_OK);
        if (rc != ZORVIK_OK)
            break;
        for (uint32_t i = 0; i < n; ++i) {
            const ZORVIK_Frame& f = frames[i];
            const auto m = std::find_if(documented().begin(), documented().end(), [&](const Message& x) {
                return x.id == f.id && (x.flags & E) == (f.flags & E);
            });
            if (m == documented().end()) {
                ++strangers;
                continue;
            }
            Seen& s = seen[m->index];
            auto fault = [&](const std::string& what) {
                if (s.faults++ == 0)
                    s.firstFault = what;
            };
            if (s.stamps.empty() && !(m->flags & R) && f.length > 0 && f.data[0] != 0) {
                if (f.data[0] <= openUs / m->periodUs + 1)
                    s.before = f.data[0];
            }
            const uint64_t serial = s.before + s.stamps.size();
            s.stamps.push_back(f.timestampUs);
            if (f.flags != m->flags || f.length != m->length) {
                fault("flags " + std::to_string(f.flags) + " length " + std::to_string(f.length));
                continue;
            }
            // Frame j: j in data[0], j / 8 in data[1] (so every frame of the id is there, from
            // the first on), then fixed bytes; a remote request has none.
            for (int b = 0; b < 64; ++b) {
                uint8_t want = 0;
                if (!(m->flags & R) && b < m->length)
                    want = b == 0 ? uint8_t(serial) : b == 1 ? uint8_t(serial / 8) : uint8_t(0x11 * (b + 1) + m->index);
                if (f.data[b] != want) {
                    fault("frame " + std::to_string(serial) + " byte " + std::to_string(b));
                    break;
                }
            }
        }
    }
    return seen;
}

TEST(MixedTraffic, EveryDocumentedMessageComesWithItsKindDataAndPeriod)
{
    const auto opening = std::chrono::steady_clock::now();
    SimSession s("traffic_profile=mixed,diag_interval_ms=0", fdConfig());
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const uint64_t openUs = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - opening).count());
    uint64_t strangers = 0;
    const std::map<uint32_t, Seen> seen = receiveFor(s.handle, 1200, strangers, openUs);
    EXPECT_EQ(strangers, 0u);
    for (const Message& m : documented()) {
        const auto it = seen.find(m.index);
        ASSERT_NE(it, seen.end()) << std::hex << m.id;
        const Seen& got = it->second;
        EXPECT_EQ(got.faults, 0u) << std::hex << m.id << ": " << got.firstFault;
        ASSERT_GE(got.stamps.size(), 2u) << std::hex << m.id;
        const double period = double(got.stamps.back() - got.stamps.front()) / double(got.stamps.size() - 1);
        EXPECT_NEAR(period, double(m.periodUs), m.periodUs * 0.01) << std::hex << m.id;
    }
    EXPECT_EQ(statistics(s.handle).rxOverflow, 0u);
}

TEST(MixedTraffic, AClassicSessionSeesOnlyTheClassicMessages)
{
    const auto opening = std::chrono::steady_clock::now();
    SimSession s("traffic_profile=mixed,diag_interval_ms=0");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const uint64_t openUs = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - opening).count());
    uint64_t strangers = 0;
    const std::map<uint32_t, Seen> seen = receiveFor(s.handle, 600, strangers, openUs);
    EXPECT_EQ(strangers, 0u);
    for (const Message& m : documented()) {
        const bool classic = !(m.flags & F);
        EXPECT_EQ(seen.count(m.index), classic ? 1u : 0u) << std::hex << m.id;
        if (classic && seen.count(m.index)) {
            EXPECT_EQ(seen.at(m.index).faults, 0u) << std::hex << m.id << ": " << seen.at(m.index).firstFault;
        }
    }
}

TEST(MixedTraffic, ABusErrorBurstDrivesTheCountersUpToErrorPassiveAndBackDown)
{
    SimSession s("traffic_profile=mixed,diag_interval_ms=100");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const auto opened = std::chrono::steady_clock::now();
    struct Report {
        uint32_t state, lec, tx, rx;
        bool operator!=(const Report& o) const { return state != o.state || lec != o.lec || tx != o.tx || rx != o.rx; }
    };
    // The reports that changed something, until `untilMs` after the open.
    double firstErrorSeconds = -1;
    auto watch = [&](int untilMs) {
        std::vector<Report> seen;
        while (std::chrono::steady_clock::now() - opened < std::chrono::milliseconds(untilMs)) {
            ZORVIK_BusStatus b{};
            const int32_t rc = ZORVIK_GetBusStatus(s.handle, &b);
            if (rc == ZORVIK_OK) {
                const Report r{b.busState, b.lastErrorCode, b.txErrorCount, b.rxErrorCount};
                if (seen.empty() || seen.back() != r) {
                    seen.push_back(r);
                    if (r.rx > 0 && firstErrorSeconds < 0)
                        firstErrorSeconds =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
                }
            } else {
                EXPECT_EQ(rc, ZORVIK_NO_DATA);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return seen;
    };
    auto reachedThePeak = [](const std::vector<Report>& seen) {
        return std::any_of(seen.begin(), seen.end(), [](const Report& r) { return r.rx >= 128; });
    };
    // The peak stands for 25 ms, so a poller held up longer on a loaded machine can miss it;
    // then the next burst, 10 s later, is watched instead.
    std::vector<Report> changes = watch(5200);
    EXPECT_GE(firstErrorSeconds, 2.0) << "the first burst comes 2.5 s after the bus opened";
    if (!reachedThePeak(changes)) {
        changes = watch(15200);
        while (!changes.empty() && changes.front().rx != 0)
            changes.erase(changes.begin()); // the end of the first burst
    }
    ASSERT_GE(changes.size(), 4u);
    // Up, to the peak, and down again, one way each; the state always follows the counters.
    size_t peak = 0;
    for (size_t i = 0; i < changes.size(); ++i) {
        const Report& r = changes[i];
        const uint32_t worst = std::max(r.tx, r.rx);
        EXPECT_EQ(r.state, worst >= 128 ? 2u : worst >= 96 ? 1u : 0u) << "report " << i;
        if (r.rx > changes[peak].rx)
            peak = i;
    }
    EXPECT_EQ(changes[peak].rx, 128u);
    EXPECT_EQ(changes[peak].tx, 64u);
    EXPECT_EQ(changes[peak].state, 2u);
    bool warned = false;
    for (size_t i = 1; i <= peak; ++i) {
        EXPECT_GE(changes[i].rx, changes[i - 1].rx) << "rising, report " << i;
        EXPECT_TRUE(changes[i].lec == 1 || changes[i].lec == 6) << "a stuff or CRC error, report " << i;
        warned = warned || changes[i].state == 1;
    }
    EXPECT_TRUE(warned) << "error warning on the way up";
    for (size_t i = peak + 1; i < changes.size(); ++i) {
        EXPECT_LE(changes[i].rx, changes[i - 1].rx) << "falling, report " << i;
        EXPECT_LE(changes[i].tx, changes[i - 1].tx) << "falling, report " << i;
    }
    const Report& last = changes.back();
    EXPECT_EQ(last.rx, 0u);
    EXPECT_EQ(last.tx, 0u);
    EXPECT_EQ(last.state, 0u);
}

} // namespace
