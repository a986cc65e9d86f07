// libusb's error numbers and transfer states in the seam's terms (the Windows error numbers the
// layers above handle).
#pragma once

#include <libusb.h>

#include <cstdint>

namespace drivers::libusb {

// A number the seam has no name for.
constexpr uint32_t kNotSupported = 50;  // ERROR_NOT_SUPPORTED

// The seam's number for a libusb_error (0 for LIBUSB_SUCCESS and any count >= 0).
uint32_t errorFor(int libusbError);
// The seam's number for how a transfer ended (0 for LIBUSB_TRANSFER_COMPLETED).
uint32_t errorFor(libusb_transfer_status status);

} // namespace drivers::libusb
