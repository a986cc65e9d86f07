/*
 * Turns the library's numeric return codes and transmit statuses into text for the user, without
 * keeping any state between calls. A failed call goes through failureLine, which joins the
 * symbolic name, the number and an explanation on one line. The explanation is looked up by call
 * and code in a table, after a step number has been stripped from the call's name, and falls back
 * to the general text for the code. A new return code therefore needs a case in both code
 * switches, and a table row only where one call gives it a narrower meaning.
 */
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
    // failureLine prints the number once more in brackets, so an unlisted 99 reads "code 99 (99)"
    // there.
    default: return "code " + std::to_string(code);
    }
}

// This is the fallback of callExplanation, so a text here has to hold for whichever call returned
// the code. A cause tied to one call belongs in kCallMeanings.
std::string codeExplanation(int32_t code)
{
    switch (code) {
    case ZORVIK_OK: return "success";
    case ZORVIK_TIMEOUT: return "the adapter did not answer in time";
    case ZORVIK_PARTIAL: return "only part of the work fitted";
    case ZORVIK_NO_DATA: return "nothing of that kind exists (yet)";
    case ZORVIK_ERR_INVALID_ARG: return "the library refused an argument of the call (a value out of range)";
    case ZORVIK_ERR_INVALID_HANDLE: return "the session is not open (or was closed)";
    case ZORVIK_ERR_NO_DEVICE:
        return "no adapter is present; plug one in, or run with --simulate to use the virtual adapter";
    case ZORVIK_ERR_BUSY:
        return "the adapter is busy: a session is already open, or a scan, firmware update or transmission is in progress";
    case ZORVIK_ERR_NOT_CONNECTED: return "the adapter is not connected (it was unplugged, reset or closed)";
    case ZORVIK_ERR_IO: return "the adapter failed: a USB write failed, or its reply was malformed or reported an error";
    case ZORVIK_ERR_INTERNAL: return "internal error in the library";
    default: return "unknown return code";
    }
}

namespace {

// What a code means for one particular call, where the general meaning would send the user
// looking in the wrong place. Calls are named as the tool reports them; "ZORVIK_Iap (block)"
// stands for every block.
struct CallMeaning {
    // Compared as a whole with the result of callKey, so a step is spelled with its brackets but
    // without a number.
    const char* call;
    int32_t code;
    const char* text;
};

// Searched from the top, and the first row where both call and code match wins, so a second row
// for the same pair would have no effect. Names are matched in full: ZORVIK_SendFrame and
// ZORVIK_SendBatch need a row each even where the text is the same. A pair left out, such as
// ZORVIK_Open with ZORVIK_ERR_NO_DEVICE, gets the general explanation.
const CallMeaning kCallMeanings[] = {
    {"ZORVIK_Enumerate", ZORVIK_ERR_IO, "the system's list of USB devices could not be read"},
    {"ZORVIK_Open", ZORVIK_ERR_INVALID_ARG,
     "the library refused the device path or the session settings; --device takes an adapter's path as "
     "zorvik list prints it (\\\\?\\USB#VID_0CAA&PID_1250#...) or its index in that list"},
    {"ZORVIK_Open", ZORVIK_ERR_BUSY, "a session is already open in this process"},
    {"ZORVIK_Open", ZORVIK_ERR_IO,
     "the adapter could not be opened or did not confirm the CAN settings: another program may hold it, the "
     "adapter given with --device may be gone (see zorvik list), or it refused the bit timing"},
    {"ZORVIK_SendFrame", ZORVIK_ERR_INVALID_ARG, "the library refused a frame it cannot send in this session"},
    {"ZORVIK_SendBatch", ZORVIK_ERR_INVALID_ARG, "the library refused a frame it cannot send in this session"},
    {"ZORVIK_SendFrame", ZORVIK_ERR_BUSY, "a bit-rate scan runs or is being applied; nothing is sent meanwhile"},
    {"ZORVIK_SendBatch", ZORVIK_ERR_BUSY, "a bit-rate scan runs or is being applied; nothing is sent meanwhile"},
    {"ZORVIK_SendFrame", ZORVIK_ERR_IO, "the adapter's transmit path failed, or its CAN channel is closed"},
    {"ZORVIK_SendBatch", ZORVIK_ERR_IO, "the adapter's transmit path failed, or its CAN channel is closed"},
    {"ZORVIK_SetTermination", ZORVIK_ERR_IO, "the terminator command could not be written to the adapter"},
    {"ZORVIK_SetHardwareFilter", ZORVIK_ERR_INVALID_ARG,
     "the adapter refused the filter: it has fewer rule slots than the rules given (zorvik filter get shows "
     "how many), or it cannot take one of the rules"},
    {"ZORVIK_SetHardwareFilter", ZORVIK_ERR_BUSY,
     "a firmware update is in progress, or the adapter reported that it is busy"},
    {"ZORVIK_SetHardwareFilter", ZORVIK_ERR_IO,
     "the adapter's reply to the filter did not match the request (malformed, or fewer slots than rules)"},
    {"ZORVIK_GetHardwareFilter", ZORVIK_ERR_BUSY,
     "a firmware update is in progress, or the adapter reported that it is busy"},
    {"ZORVIK_GetHardwareFilter", ZORVIK_ERR_IO, "the adapter's filter reply was malformed"},
    {"ZORVIK_StartBaudScan", ZORVIK_ERR_BUSY,
     "the classic scan needs a classic session with nothing else running: a scan, a firmware update or "
     "frames awaiting their results are in the way"},
    {"ZORVIK_StartBaudScan", ZORVIK_ERR_IO, "the CAN channel is not open, or the scan command could not be written"},
    {"ZORVIK_StartFdBaudScan", ZORVIK_ERR_BUSY,
     "another scan, an unread scan result, a firmware update or frames awaiting their results are in the way"},
    {"ZORVIK_StartFdBaudScan", ZORVIK_ERR_IO, "the CAN channel is not open, or the scan request could not be written"},
    {"ZORVIK_ApplyFdBaudScanResult", ZORVIK_NO_DATA, "the scan has no result with both phases to apply"},
    {"ZORVIK_ApplyFdBaudScanResult", ZORVIK_ERR_IO,
     "the CAN channel is not open, or the adapter did not confirm the new settings"},
    {"ZORVIK_Iap (read version)", ZORVIK_ERR_IO,
     "the adapter did not answer the update version request in time, or its reply was malformed"},
    {"ZORVIK_Iap (start)", ZORVIK_ERR_IO,
     "the adapter refused to start the update: the image does not lie within its flash (check --address and "
     "the image's size), or it did not answer in time"},
    {"ZORVIK_Iap (block)", ZORVIK_ERR_IO,
     "the adapter refused the block (not at the next address, or past the size announced at the start), or it "
     "did not answer in time"},
    {"ZORVIK_Iap (end)", ZORVIK_ERR_IO,
     "the adapter did not accept the image: not every byte arrived, or it did not answer in time"},
    {"ZORVIK_Iap (reset)", ZORVIK_ERR_IO, "the reset command could not be written to the adapter"},
};

// "ZORVIK_Iap (block 12)" -> "ZORVIK_Iap (block)".
std::string callKey(const std::string& call)
{
    // A plain call such as "ZORVIK_Open" has no bracket and is its own key.
    const size_t close = call.rfind(')');
    if (close == std::string::npos)
        return call;
    // Walks back over the digits in front of the bracket. In "ZORVIK_Iap (block 12)" it ends on
    // the 1, with the space just before it.
    size_t digits = close;
    while (digits > 0 && call[digits - 1] >= '0' && call[digits - 1] <= '9')
        --digits;
    // Only a number set off by a space is removed: "(start)" has no digits, and "(block12)" would
    // stay as it is because a letter precedes the 1. The test for 0 has to come before call[digits
    // - 1], or the index would wrap around.
    if (digits == close || digits == 0 || call[digits - 1] != ' ')
        return call;
    // Leaves out the space and the number by joining "ZORVIK_Iap (block" and ")".
    return call.substr(0, digits - 1) + call.substr(close);
}

} // namespace

std::string callExplanation(const std::string& call, int32_t code)
{
    const std::string key = callKey(call);
    for (const CallMeaning& m : kCallMeanings)
        if (m.code == code && key == m.call)
            return m.text;
    return codeExplanation(code);
}

// function must not be null, since it is appended to a string and converted to one for the lookup.
// The line shows the name with its step number, which callExplanation drops only for its own
// search.
std::string failureLine(const char* function, int32_t code)
{
    return std::string("zorvik: ") + function + " failed: " + codeName(code) + " (" + std::to_string(code) +
           "): " + callExplanation(function, code);
}

std::string txStatusName(int32_t status)
{
    switch (status) {
    case ZORVIK_TX_ACKNOWLEDGED: return "acknowledged";
    case ZORVIK_TX_WRITE_FAILED: return "write failed";
    case ZORVIK_TX_CANCELLED: return "cancelled";
    case ZORVIK_TX_NOT_ACKNOWLEDGED: return "not acknowledged";
    // Keeps the number of a status without a case, so that it can still be told apart in the
    // output.
    default: return "status " + std::to_string(status);
    }
}

} // namespace zcli
