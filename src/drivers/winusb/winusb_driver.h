// The WinUSB driver: the product's route to real adapters on Windows.
#pragma once

#include "drivers/driver_table.h"

namespace drivers::winusb {

// Discovery through SetupAPI, every slot on WinUSB and the kernel's overlapped I/O.
const Driver& driver();

} // namespace drivers::winusb
