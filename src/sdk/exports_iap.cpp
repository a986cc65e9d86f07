// Firmware update export: one step per call.
#include "zorvik.h"

#include "sdk/export_session.h"

using sdk::SdkSession;
using sdk::guarded;
using sdk::withSession;

extern "C" {

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Iap(ZORVIK_Handle handle, uint32_t op, uint32_t param1, uint32_t param2,
                                          const uint8_t* data, uint32_t length, uint32_t* version, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        // This range test relies on ZORVIK_IAP_RESET being the highest operation code; a new
        // operation numbered above it would be refused here.
        if (op > ZORVIK_IAP_RESET)
            return ZORVIK_ERR_INVALID_ARG;
        // A reset skips all the checks below, so it may come with a zero timeout and null
        // pointers.
        if (op != ZORVIK_IAP_RESET) {
            if (timeoutMs < 1)
                return ZORVIK_ERR_INVALID_ARG;
            if (op == ZORVIK_IAP_READ_VERSION && !version)
                return ZORVIK_ERR_INVALID_ARG;
            // A data block holds 1 to 32 bytes: length 32 passes, 0 and 33 do not. For other
            // operations data and length reach the session unchecked.
            if (op == ZORVIK_IAP_DATA && (!data || length < 1 || length > 32))
                return ZORVIK_ERR_INVALID_ARG;
        }
        return withSession(handle, [&](SdkSession& session) {
            return session.iapStep(op, param1, param2, data, length, version, timeoutMs);
        });
    });
}

} // extern "C"
