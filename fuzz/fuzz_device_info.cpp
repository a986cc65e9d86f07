/*
 * Fuzzes the device-info reply parser against an independently rebuilt text.
 */
#include "fuzz_entry.h"

ZORVIK_FUZZ_TARGET("fuzz_device_info", zorvik_fuzz::checkDeviceInfo)
