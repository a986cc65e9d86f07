// The libusb driver: the product's route to real adapters on Linux, over libusb-1.0's
// asynchronous API (one context per process, one event thread).
#pragma once

#include "drivers/driver_table.h"

namespace drivers::libusb {

// Discovery by vendor and product id, every slot on libusb transfers.
const Driver& driver();

} // namespace drivers::libusb
