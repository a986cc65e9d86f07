// The public-API cases of tests/api, run with the library's libusb driver: ZORVIK_SIMULATOR stays
// unset, and what a case asks of the virtual adapter is presented as emulated USB devices
// (emulated_usb.h) running the same device model. The library is the shared object, so its
// driver choice is its own; the model lives in this program.
#include "api_over_usb.h"

#include "api/api_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace overusb {

std::unique_ptr<emu::EmulatedUsb>& bus()
{
    static std::unique_ptr<emu::EmulatedUsb> usb;
    return usb;
}

} // namespace overusb

namespace {

using overusb::bus;

void present(const char* text)
{
    drivers::virtual_adapter::Config config;
    std::string error;
    const std::string value = text ? text : "";
    if (value.empty() || value == "0")
        config.adapters = 0;
    else if (!drivers::virtual_adapter::parseConfig(value, config, error)) {
        std::fprintf(stderr, "the emulated adapters cannot take \"%s\": %s\n", value.c_str(), error.c_str());
        std::abort();
    }
    // One testbed for the whole program: the library's libusb context stays on it.
    if (bus())
        bus()->reset(config);
    else
        bus().reset(new emu::EmulatedUsb(config));
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    testenv::unset("ZORVIK_SIMULATOR");
    apitest::adapterPresenter() = present;
    const int rc = RUN_ALL_TESTS();
    bus().reset();
    return rc;
}
