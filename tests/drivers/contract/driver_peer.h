// The contract suite's view of a driver under test and of the adapter at its other end.
//
// The suite (driver_contract.cpp) checks what usbdevice relies on from every slot of
// drivers::Driver (drivers/driver_table.h), using only the driver's discovery and table. Whatever
// it cannot do through the driver itself, such as plugging an adapter in, putting bytes on an IN
// pipe or making the adapter hold a write back, it asks of a Peer: the adapter's side. Each
// driver's test program supplies one Peer and instantiates the suite for it:
//
//     // tests/drivers/<driver>/<driver>_peer.cpp
//     class MyPeer : public contract::Peer { ... };
//     ZORVIK_DRIVER_CONTRACT(mydriver, [] { return std::unique_ptr<contract::Peer>(new MyPeer); });
//
//     # tests/drivers/<driver>/CMakeLists.txt
//     zorvik_test(test_my_driver SOURCES <driver>_peer.cpp ... LIBS zorvik_driver_contract ...
//                 LABELS drivers)
//
// The cases are named "<driver>/DriverContract.<Case>/0", so `ctest -R DriverContract` runs the
// suite for every driver and `ctest -R '^mydriver/'` for one.
//
// For the virtual adapter the peer is its test API (drivers/virtual/virtual_adapter.h); a driver
// over a real USB stack plays the adapter with an emulated device whose model answers as the
// peer is told.
//
// Threads: the suite calls the peer from one thread at a time, mostly the test's own, sometimes a
// helper thread of the case, and also while another thread is blocked inside a slot of the driver
// (a held blocking write, a collect that waits). No call of the peer may wait for a slot of the
// driver to return.
#pragma once

#include "drivers/driver_table.h"
#include "table_host.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace contract {

// The adapters a case asks for, all alike.
struct Adapters {
    int count = 1;
    // The interface has the legacy IN 0x82 as well as IN 0x81, OUT 0x01 and OUT 0x02.
    bool legacyIn = false;
    // High speed (512-byte bulk packets); false: full speed (64-byte packets).
    bool highSpeed = true;
    // Adapter i reports the 48-bit serial number serial + i.
    uint64_t serial = 0x5a0000000001ull;
};

class Peer {
public:
    virtual ~Peer() = default;

    // The driver under test. Its reference stays valid for the life of the process, as every
    // registered driver's does (a thread of a failed case may still be inside one of its slots).
    virtual const drivers::Driver& driver() = 0;

    // Empty when the peer can present these adapters; otherwise why not (the case is skipped
    // with that reason).
    virtual std::string cannotPresent(const Adapters& adapters) const
    {
        (void)adapters;
        return {};
    }

    // Replaces whatever adapters were present by these, present and idle. Handles of the
    // earlier adapters fail from then on. The peer's destructor removes every adapter.
    virtual void present(const Adapters& adapters) = 0;

    // The part of adapter `index`'s device path between "vid_0caa&pid_1250#" and the next '#'
    // (compared without regard to case), e.g. its serial number as 12 hexadecimal digits.
    virtual std::string pathInstance(int index) const = 0;

    // ---- stimuli --------------------------------------------------------------------------------
    // Bytes the adapter sends on IN `pipe` (0x81, or 0x82 when present), cut into bulk packets
    // of the interface's maximum packet size: the last packet of the bytes is a short one.
    // Bytes sent while the interface is not open are lost, as on the wire. Whether the bytes of
    // two calls may share a packet is the peer's choice; the cases do not rely on either.
    virtual void sendIn(int index, uint8_t pipe, const std::vector<uint8_t>& bytes) = 0;

    // The adapter takes none of the next `count` writes on OUT `pipe`: each ends only by the
    // pipe's transfer time-out, an abort, a cancel or the adapter going away.
    virtual void stallWrites(int index, uint8_t pipe, int count) = 0;
    // How many writes on OUT 0x01 the adapter has held back (stallWrites) since present(): a case
    // waits for it before it aborts a held write, since an earlier abort would find nothing to end.
    virtual uint64_t heldDataWrites(int index) const = 0;

    // Every write the adapter took on OUT `pipe` (0x01 or 0x02), one entry per write, in order.
    virtual std::vector<std::vector<uint8_t>> writesTaken(int index, uint8_t pipe) const = 0;

    // The codes with which this peer can make the adapter vanish, the usual one first: each is
    // the error the driver then reports (DeviceNotConnected, NoSuchDevice, InvalidHandle or BadCommand).
    virtual std::vector<uint32_t> vanishCodes() const = 0;
    // Adapter `index` goes away (unplugged, powered down) and reports `code`, one of
    // vanishCodes(). Every call on its handles fails from now on and every pending transfer on
    // it completes.
    virtual void vanish(int index, uint32_t code) = 0;
    // The adapter comes back under the same path, to be opened anew (old handles stay dead).
    virtual void reappear(int index) = 0;
    // Whether the adapter is present (it has not vanished, or it has come back).
    virtual bool isPresent(int index) const = 0;
};

// One driver's entry in the suite: its name (the cases' prefix, and what a failure prints for
// the parameter) and how to make a fresh peer for each case.
struct PeerFactory {
    std::string name;
    std::function<std::unique_ptr<Peer>()> make;
};

inline void PrintTo(const PeerFactory& factory, std::ostream* out)
{
    *out << factory.name;
}

// The suite's fixture: a fresh peer for each case and a host on the peer's driver.
class DriverContract : public ::testing::TestWithParam<PeerFactory> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Presents the adapters and makes `host` for them; false (the case is then skipped) when the
    // peer cannot present them. Use as `if (!present(adapters)) return;`.
    bool present(const Adapters& adapters = Adapters());
    const drivers::Driver& driver() { return peer->driver(); }

    std::unique_ptr<Peer> peer;
    std::unique_ptr<TableHost> host;
};

} // namespace contract

// Runs the whole contract suite for one driver; `name` is a C identifier, `makePeer` anything
// that converts to std::function<std::unique_ptr<contract::Peer>()>. At namespace scope.
#define ZORVIK_DRIVER_CONTRACT(name, makePeer)                                                         \
    namespace contract {                                                                               \
    INSTANTIATE_TEST_SUITE_P(name, DriverContract, ::testing::Values(PeerFactory{#name, makePeer}));   \
    }
