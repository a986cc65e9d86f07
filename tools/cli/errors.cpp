#include "errors.h"

#include <zorvik.h>

namespace zcli {

std::string codeName(int32_t code)
{
    switch (code) {
    case ZORVIK_OK: return "ZORVIK_OK";
    case ZORVIK_TIMEOUT: return "ZORVIK_TIMEOUT";
    case ZORVIK_PARTIAL: return "ZORVIK_PARTIAL";
    case ZORVIK_NO_DATA: return "ZORVIK_NO_DATA";
    case ZORVIK_ERR_INVALID_ARG: return "ZORVIK_ERR_INVALID_ARG";
    case ZORVIK_ERR_INVALID_HANDLE: return "ZORVIK_ERR_INVALID_HANDLE";
    case ZORVIK_ERR_NO_DEVICE: return "ZORVIK_ERR_NO_DEVICE";
    case ZORVIK_ERR_BUSY: return "ZORVIK_ERR_BUSY";
    case ZORVIK_ERR_NOT_CONNECTED: return "ZORVIK_ERR_NOT_CONNECTED";
    case ZORVIK_ERR_IO: return "ZORVIK_ERR_IO";
    case ZORVIK_ERR_INTERNAL: return "ZORVIK_ERR_INTERNAL";
    default: return "code " + std::to_string(code);
    }
}

std::string codeExplanation(int32_t code)
{
    switch (code) {
    case ZORVIK_OK: return "success";
    case ZORVIK_TIMEOUT: return "the adapter did not answer in time";
    case ZORVIK_PARTIAL: return "only part of the work fitted";
    case ZORVIK_NO_DATA: return "nothing of that kind exists (yet)";
    case ZORVIK_ERR_INVALID_ARG: return "the library refused an argument (a value out of range or a frame it cannot send)";
    case ZORVIK_ERR_INVALID_HANDLE: return "the session is not open (or was closed)";
    case ZORVIK_ERR_NO_DEVICE:
        return "no adapter is present; plug one in, or run with --simulate to use the virtual adapter";
    case ZORVIK_ERR_BUSY:
        return "the adapter is busy: a session is already open, or a scan, firmware update or transmission is in progress";
    case ZORVIK_ERR_NOT_CONNECTED: return "the adapter is not connected (it was unplugged, reset or closed)";
    case ZORVIK_ERR_IO:
        return "the adapter failed: it could not be opened, a USB write failed, or its reply was malformed or an error";
    case ZORVIK_ERR_INTERNAL: return "internal error in the library";
    default: return "unknown return code";
    }
}

std::string failureLine(const char* function, int32_t code)
{
    return std::string("zorvik: ") + function + " failed: " + codeName(code) + " (" + std::to_string(code) +
           "): " + codeExplanation(code);
}

std::string txStatusName(int32_t status)
{
    switch (status) {
    case ZORVIK_TX_ACKNOWLEDGED: return "acknowledged";
    case ZORVIK_TX_WRITE_FAILED: return "write failed";
    case ZORVIK_TX_CANCELLED: return "cancelled";
    case ZORVIK_TX_NOT_ACKNOWLEDGED: return "not acknowledged";
    default: return "status " + std::to_string(status);
    }
}

} // namespace zcli
