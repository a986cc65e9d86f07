// The contract suite against the virtual adapter: the peer is the adapter's test API.
#include "driver_peer.h"
#include "model_adapters.h"
#include "drivers/virtual/virtual_adapter.h"

#include <cstdio>
#include <cstdlib>

namespace virtual_adapter = drivers::virtual_adapter;

namespace {

// Runs the shared driver contract suite against the virtual adapter by turning the suite's
// requests into calls on that adapter's own test API. present() has to come before the calls that
// take an index, because they look their adapter up in what it installed. The peer keeps no state
// of its own.
class VirtualPeer : public contract::Peer {
public:
    // The installation is reached through free functions rather than owned here, so it has to be
    // removed explicitly.
    ~VirtualPeer() override { virtual_adapter::uninstall(); }

    const drivers::Driver& driver() override { return virtual_adapter::driver(); }

    std::string cannotPresent(const contract::Adapters& adapters) const override
    {
        return contract::modelCannotPresent(adapters);
    }

    void present(const contract::Adapters& adapters) override
    {
        const virtual_adapter::Config c = contract::modelConfig(adapters);
        virtual_adapter::install(c);
    }

    std::string pathInstance(int index) const override
    {
        char text[16];
        // Upper-case hex padded to 12 digits: serial 0x1A2B gives "000000001A2B". The cast makes
        // the argument match %llX.
        std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(adapter(index)->serial()));
        return text;
    }

    void sendIn(int index, uint8_t pipe, const std::vector<uint8_t>& bytes) override
    {
        adapter(index)->injectIn(pipe, bytes);
    }

    void stallWrites(int index, uint8_t pipe, int count) override { adapter(index)->stallWrites(pipe, count); }

    uint64_t heldDataWrites(int index) const override
    {
        return adapter(index)->counters().writeTimeoutsInjected;
    }

    std::vector<std::vector<uint8_t>> writesTaken(int index, uint8_t pipe) const override
    {
        return adapter(index)->writes(pipe);
    }

    std::vector<uint32_t> vanishCodes() const override
    {
        // Each is a code that can be passed to vanish(), which hands it on unchanged.
        return {drivers::err::DeviceNotConnected, drivers::err::NoSuchDevice, drivers::err::BadCommand};
    }

    void vanish(int index, uint32_t code) override { adapter(index)->vanish(code); }
    void reappear(int index) override { adapter(index)->reappear(); }
    bool isPresent(int index) const override { return adapter(index)->present(); }

private:
    // The adapter at `index` of the installed configuration; a case never asks for one that is not.
    static std::shared_ptr<virtual_adapter::VirtualAdapter> adapter(int index)
    {
        // Looked up afresh on every call, so no pointer is kept across a later present(). Callers
        // dereference the result at once, hence the abort on null.
        std::shared_ptr<virtual_adapter::VirtualAdapter> a = virtual_adapter::adapter(index);
        if (!a) {
            std::fprintf(stderr, "no virtual adapter %d is installed\n", index);
            std::abort();
        }
        return a;
    }
};

} // namespace

// Each call of the lambda makes a new peer, owned through the base type.
ZORVIK_DRIVER_CONTRACT(virtual, [] { return std::unique_ptr<contract::Peer>(new VirtualPeer); });
