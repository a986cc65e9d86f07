// The calling thread's last-error code where the platform has none of its own.
#include "drivers/usb_platform.h"

namespace drivers::os {

namespace {
thread_local uint32_t threadLastError = 0;
} // namespace

uint32_t lastError()
{
    return threadLastError;
}

void setLastError(uint32_t error)
{
    threadLastError = error;
}

} // namespace drivers::os
