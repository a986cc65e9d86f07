// The contract suite against the libusb driver: the peer plays the adapters at the USB level
// (emulated_usb.h), the driver under test reaches them through libusb and the kernel interface.
#include "driver_peer.h"
#include "model_adapters.h"
#include "emulated_usb.h"

#include "drivers/libusb/libusb_driver.h"

#include <cstdio>
#include <cstdlib>

namespace {

class LibusbPeer : public contract::Peer {
public:
    const drivers::Driver& driver() override { return drivers::libusb::driver(); }

    std::string cannotPresent(const contract::Adapters& adapters) const override
    {
        return contract::modelCannotPresent(adapters);
    }

    void present(const contract::Adapters& adapters) override
    {
        const drivers::virtual_adapter::Config c = contract::modelConfig(adapters);
        // One testbed for the whole case: the process's libusb context stays on it.
        if (usb_)
            usb_->reset(c);
        else
            usb_.reset(new emu::EmulatedUsb(c));
    }

    std::string pathInstance(int index) const override { return usb().location(index); }

    void sendIn(int index, uint8_t pipe, const std::vector<uint8_t>& bytes) override
    {
        model(index)->injectIn(pipe, bytes);
    }

    void stallWrites(int index, uint8_t pipe, int count) override { model(index)->stallWrites(pipe, count); }

    uint64_t heldDataWrites(int index) const override { return model(index)->counters().writeTimeoutsInjected; }

    std::vector<std::vector<uint8_t>> writesTaken(int index, uint8_t pipe) const override
    {
        return model(index)->writes(pipe);
    }

    // An unplugged device is all libusb can tell: no device.
    std::vector<uint32_t> vanishCodes() const override { return {drivers::err::DeviceNotConnected}; }

    void vanish(int index, uint32_t) override { usb().unplug(index); }
    void reappear(int index) override { usb().replug(index); }
    bool isPresent(int index) const override { return usb().plugged(index) && model(index)->present(); }

private:
    emu::EmulatedUsb& usb() const
    {
        if (!usb_) {
            std::fprintf(stderr, "no emulated adapters are present\n");
            std::abort();
        }
        return *usb_;
    }

    std::shared_ptr<drivers::virtual_adapter::VirtualAdapter> model(int index) const
    {
        std::shared_ptr<drivers::virtual_adapter::VirtualAdapter> m = usb().model(index);
        if (!m) {
            std::fprintf(stderr, "no emulated adapter %d is present\n", index);
            std::abort();
        }
        return m;
    }

    std::unique_ptr<emu::EmulatedUsb> usb_;
};

} // namespace

ZORVIK_DRIVER_CONTRACT(libusb, [] { return std::unique_ptr<contract::Peer>(new LibusbPeer); });
