// Exports that need no open session or that create and end it.
#include "zorvik.h"

#include "sdk/enumerate.h"
#include "sdk/export_session.h"
#include "sdk/fork_guard.h"
#include "sdk/registry.h"
#include "sdk/sdk_session.h"
#include "sdk/validation.h"

#include <memory>
#include <mutex>

using sdk::Registry;
using sdk::SdkSession;
using sdk::checkOpenConfig;
using sdk::enumerateDevices;
using sdk::guarded;
using sdk::nextHandle;
using sdk::parseDevicePath;
using sdk::registry;
using sdk::usableInThisProcess;

extern "C" {

ZORVIK_API uint32_t ZORVIK_CALL ZORVIK_GetApiVersion(void)
{
    // A constant that needs no session, lock or guard, so it also answers in a forked child where
    // the other exports refuse.
    return ZORVIK_API_VERSION;
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Enumerate(ZORVIK_Device* list, uint32_t capacity, uint32_t* count)
{
    return guarded([&]() -> int32_t {
        if (!count)
            return ZORVIK_ERR_INVALID_ARG;
        // A null list is fine with capacity 0, which lets a caller ask for the count first and
        // allocate afterwards.
        if (capacity != 0 && !list)
            return ZORVIK_ERR_INVALID_ARG;
        if (!usableInThisProcess())
            return ZORVIK_ERR_NOT_CONNECTED;
        return enumerateDevices(list, capacity, count);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Open(const char* path, const ZORVIK_Config* config, ZORVIK_Handle* handle)
{
    return guarded([&]() -> int32_t {
        if (!handle)
            return ZORVIK_ERR_INVALID_ARG;
        *handle = 0;
        int32_t rc = checkOpenConfig(config);
        if (rc != ZORVIK_OK)
            return rc;
        // Comes before the registry lock: a mutex copied by fork may be held by a thread that does
        // not exist in the child, and locking it could block forever.
        if (!usableInThisProcess())
            return ZORVIK_ERR_NOT_CONNECTED;

        Registry& table = registry();
        // Held until the export returns, so the test for a running session and the storing of a
        // new one are one step. Of two concurrent opens, the second waits and then gets
        // ZORVIK_ERR_BUSY if the first succeeded.
        annotated::Locker lock(table.mutex);
        if (table.session)
            return ZORVIK_ERR_BUSY;

        // Parsed after the busy test, so a malformed path given while a session is open is
        // answered with ZORVIK_ERR_BUSY.
        QString devicePath;
        rc = parseDevicePath(path, devicePath);
        if (rc != ZORVIK_OK)
            return rc;

        uint32_t present = 0;
        // Capacity 0 with a null list only counts, and never yields ZORVIK_PARTIAL. This tells "no
        // adapter at all" apart from a failure to open the chosen one.
        rc = enumerateDevices(nullptr, 0, &present);
        if (rc < 0)
            return rc;
        if (present == 0)
            return ZORVIK_ERR_NO_DEVICE;

        auto session = std::make_shared<SdkSession>(*config, devicePath);
        rc = session->start();
        if (rc != ZORVIK_OK) {
            // The session has not been stored yet, so after a failed start the registry stays
            // empty, the handle counter does not move, *handle stays 0 and a later open is not
            // refused as busy.
            session->joinAfterFailedOpen();
            return rc;
        }
        table.session = std::move(session);
        table.lastHandle = nextHandle(table.lastHandle);
        *handle = table.lastHandle;
        return ZORVIK_OK;
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Close(ZORVIK_Handle handle)
{
    return guarded([&]() -> int32_t {
        if (!usableInThisProcess())
            return ZORVIK_ERR_NOT_CONNECTED;
        Registry& table = registry();
        annotated::Locker lock(table.mutex);
        // After a close lastHandle still equals the old handle, so it is the missing session that
        // makes a second close return ZORVIK_ERR_INVALID_HANDLE.
        if (handle == 0 || handle != table.lastHandle || !table.session)
            return ZORVIK_ERR_INVALID_HANDLE;
        // Runs with the registry locked, so a new open cannot begin until the stop has returned.
        table.session->stop();
        // The handle counter stays, so this handle stays invalid; the session itself goes when
        // the last export still using it returns.
        table.session.reset();
        return ZORVIK_OK;
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Disconnect(ZORVIK_Handle handle)
{
    // Unlike a close, this leaves the registry alone: the session stays stored and its handle
    // valid, so ZORVIK_Close is still needed before another open.
    return guarded([&]() -> int32_t { return withSession(handle, &SdkSession::disconnect); });
}

} // extern "C"
