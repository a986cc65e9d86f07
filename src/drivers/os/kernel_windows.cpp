// Last-error code and manual-reset events on Windows: the kernel's own objects, so that the
// records the WinUSB driver hands to the kernel carry real event handles.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "drivers/usb_platform.h"

namespace drivers::os {

uint32_t lastError()
{
    return static_cast<uint32_t>(::GetLastError());
}

void setLastError(uint32_t error)
{
    ::SetLastError(static_cast<DWORD>(error));
}

static HANDLE toHandle(EventHandle event)
{
    return reinterpret_cast<HANDLE>(event);
}

EventHandle createEvent()
{
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return reinterpret_cast<EventHandle>(h); // nullptr on failure, last error set by the kernel
}

bool setEvent(EventHandle event)
{
    return ::SetEvent(toHandle(event)) != FALSE;
}

bool resetEvent(EventHandle event)
{
    return ::ResetEvent(toHandle(event)) != FALSE;
}

void closeEvent(EventHandle event)
{
    if (event)
        ::CloseHandle(toHandle(event));
}

uint32_t waitForEvent(EventHandle event, uint32_t timeoutMs)
{
    if (!event) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return kWaitFailed;
    }
    DWORD r = ::WaitForSingleObject(toHandle(event), timeoutMs == kInfinite ? INFINITE : timeoutMs);
    if (r == WAIT_OBJECT_0)
        return kWaitObject0;
    if (r == WAIT_TIMEOUT)
        return kWaitTimeout;
    return kWaitFailed;
}

} // namespace drivers::os
