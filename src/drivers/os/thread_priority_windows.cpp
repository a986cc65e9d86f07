// Thread priority on Windows: the role's own level of the calling thread's process class.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "drivers/usb_platform.h"

namespace drivers::os {

std::string raiseThreadPriority(ThreadRole role)
{
    const bool receive = role == ThreadRole::ReceiveLoop;
    const int level = receive ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_HIGHEST;
    if (!::SetThreadPriority(::GetCurrentThread(), level))
        return "unchanged (SetThreadPriority failed with " + std::to_string(::GetLastError()) + ")";
    return receive ? "THREAD_PRIORITY_TIME_CRITICAL" : "THREAD_PRIORITY_HIGHEST";
}

} // namespace drivers::os
