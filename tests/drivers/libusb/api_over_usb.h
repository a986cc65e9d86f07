// What the cases of test_api_over_usb share: the emulated adapters of the program.
#pragma once

#include "emulated_usb.h"

#include <memory>

namespace overusb {

// The program's one testbed, made by the first case that presents adapters (apitest's
// useSimulator); the library's libusb context stays on it for the life of the process.
std::unique_ptr<emu::EmulatedUsb>& bus();

} // namespace overusb
