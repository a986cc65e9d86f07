// Drives a virtual adapter through the driver table's slots the way a host would, with packets
// built by hand here (deliberately not with the project's protocol codec).
#pragma once

#include "drivers/virtual/virtual_adapter.h"
#include "table_host.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint8_t code = 0;
    Bytes bytes;
};

inline uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
inline void add16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
inline void add32(Bytes& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }

// Hand-built host commands.
Bytes cmdReadDevice();
Bytes cmdOpenCan(bool fd, uint32_t nominal, uint16_t pre, uint8_t seg1, uint8_t seg2, uint8_t sjw,
                 uint32_t data = 0, uint16_t dpre = 0, uint8_t dseg1 = 0, uint8_t dseg2 = 0, uint8_t dsjw = 0);
Bytes cmdOpenCan500k();
Bytes cmdExtended(uint8_t code, const Bytes& payload);
struct TxFrame {
    uint32_t id;
    uint8_t flags;
    uint8_t dlc;
    Bytes data;
};
Bytes batch(uint16_t base, const std::vector<TxFrame>& frames);
TxFrame classic(uint32_t id, uint8_t length);

// Cuts adapter packets from a byte stream by the adapter's size rules; bytes that start no
// packet are counted in `skipped`. Leaves an incomplete tail in `buffer`.
std::vector<Packet> cutPackets(Bytes& buffer, size_t* skipped = nullptr);

struct RxRecord {
    uint32_t id;
    uint16_t offset;
    uint8_t flags;
    uint8_t dlc;
    Bytes data;
};
std::vector<RxRecord> canRecords(const Packet& p);

// The contract suite's table host with the adapter's packets on top.
class Host : public contract::TableHost {
public:
    explicit Host(const drivers::Driver& driver = drivers::virtual_adapter::driver()) : TableHost(driver) {}

    // Reads `pipe` until `done` holds for the packets collected so far (starting with those
    // expect() read past), or the time is up.
    std::vector<Packet> readUntil(uint8_t pipe, const std::function<bool(const std::vector<Packet>&)>& done,
                                  uint32_t timeoutMs = 2000);
    // The first packet with `code`, reading for at most timeoutMs.
    bool expect(uint8_t pipe, uint8_t code, Packet& out, uint32_t timeoutMs = 2000);
    // Sends a command on OUT 0x02 and waits for the reply with `replyCode` on `pipe`.
    bool exchange(const Bytes& command, uint8_t replyCode, Packet& reply, uint8_t pipe = 0x81,
                  uint32_t timeoutMs = 2000);
    bool openCan();

    Bytes pending81, pending82;
    std::vector<Packet> unread81, unread82; // packets expect() read past
    size_t skipped = 0;
};

// Installs a configuration for one test and removes it afterwards.
class SimTest : public ::testing::Test {
protected:
    void install(const drivers::virtual_adapter::Config& config)
    {
        drivers::virtual_adapter::install(config);
        adapter = drivers::virtual_adapter::adapter(0);
    }
    void SetUp() override {}
    void TearDown() override { host.close(); drivers::virtual_adapter::uninstall(); }

    Host host;
    std::shared_ptr<drivers::virtual_adapter::VirtualAdapter> adapter;
};

drivers::virtual_adapter::Config fastConfig(); // no diagnostic reports, no bus timing, no ack delay

} // namespace simtest
