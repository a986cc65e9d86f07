// The WinUSB driver: the product's route to real adapters on Windows.
#pragma once

#include "drivers/driver_table.h"

namespace usbplat {

// Discovery through SetupAPI, every slot on WinUSB and the kernel's overlapped I/O.
const Driver& winUsbDriver();

} // namespace usbplat
