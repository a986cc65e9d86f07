/*
 * Puts return codes and transmit statuses into words for the user. failureLine joins the call, the
 * code's name and number, and the explanation from callExplanation, which tries the table of
 * call-specific meanings first and falls back on the general table. Both tables are constant and
 * searched from the top, so the functions keep no state and may be called in any order. A code
 * found in neither table still gives readable text.
 */
#include <hostcan/codes.h>

#include <zorvik.h>

namespace hostcan {

namespace {

// Every return code with its name and its general meaning: the one table the tool, the bridge and
// the plugin print from (and Python's port copies).
const CodeText kCodeTexts[] = {
    {ZORVIK_OK, "ZORVIK_OK", "success"},
    {ZORVIK_TIMEOUT, "ZORVIK_TIMEOUT", "the adapter did not answer in time"},
    {ZORVIK_PARTIAL, "ZORVIK_PARTIAL", "only part of the work fitted"},
    {ZORVIK_NO_DATA, "ZORVIK_NO_DATA", "nothing of that kind exists (yet)"},
    {ZORVIK_ERR_INVALID_ARG, "ZORVIK_ERR_INVALID_ARG",
     "the library refused an argument of the call (a value out of range)"},
    {ZORVIK_ERR_INVALID_HANDLE, "ZORVIK_ERR_INVALID_HANDLE", "the session is not open (or was closed)"},
    {ZORVIK_ERR_NO_DEVICE, "ZORVIK_ERR_NO_DEVICE",
     "no adapter is present; plug one in, or run with --simulate to use the virtual adapter"},
    {ZORVIK_ERR_BUSY, "ZORVIK_ERR_BUSY",
     "the adapter is busy: a session is already open, or a scan, firmware update or transmission is in progress"},
    {ZORVIK_ERR_NOT_CONNECTED, "ZORVIK_ERR_NOT_CONNECTED",
     "the adapter is not connected (it was unplugged, reset or closed)"},
    {ZORVIK_ERR_IO, "ZORVIK_ERR_IO",
     "the adapter failed: a USB write failed, or its reply was malformed or reported an error"},
    {ZORVIK_ERR_INTERNAL, "ZORVIK_ERR_INTERNAL", "internal error in the library"},
};

// Returns null for a code outside the table, so each caller needs its own fallback text. The first
// match wins; a second row for the same code would never be found.
const CodeText* findCode(int32_t code)
{
    for (const CodeText& c : kCodeTexts)
        if (c.code == code)
            return &c;
    return nullptr;
}

} // namespace

// Hands out the table itself, not a copy: it lives as long as the program and the caller must not
// free it. The count is computed from the array, so a new row needs no other change.
const CodeText* codeTexts(size_t& count)
{
    count = sizeof kCodeTexts / sizeof kCodeTexts[0];
    return kCodeTexts;
}

// An unlisted code still shows its number: 1234 would read "code 1234".
std::string codeName(int32_t code)
{
    const CodeText* c = findCode(code);
    return c ? c->name : "code " + std::to_string(code);
}

// Gives the general meaning, whatever call returned the code. Use callExplanation when the call is
// known.
std::string codeExplanation(int32_t code)
{
    const CodeText* c = findCode(code);
    return c ? c->text : "unknown return code";
}

namespace {

// What a code means for one particular call, where the general meaning would send the user
// looking in the wrong place. Calls are named as the tool reports them; "ZORVIK_Iap (block)"
// stands for every block.
struct CallMeaning {
    // Compared with the output of callKey, so a row must be written without a block number;
    // "ZORVIK_Iap (block 3)" in this column would never match.
    const char* call;
    // Call and code together select the row, so one call may have several rows and one code may
    // mean different things for different calls.
    int32_t code;
    const char* text;
};

// A row is needed only where the general meaning would mislead. A pair that is absent here falls
// through to kCodeTexts, and of two rows with the same pair only the first is used.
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
    // Names without a closing bracket, such as "ZORVIK_Open", are already keys.
    const size_t close = call.rfind(')');
    if (close == std::string::npos)
        return call;
    // Walks back over the digits just before the bracket. In "ZORVIK_Iap (block 12)" the bracket
    // is at index 20 and the walk stops at 18, the first digit.
    size_t digits = close;
    while (digits > 0 && call[digits - 1] >= '0' && call[digits - 1] <= '9')
        --digits;
    // Only a number set off by a space is dropped, so "(start)" or "(v2)" stays whole. The test
    // for 0 must come before the read of call[digits - 1], which would otherwise lie ahead of the
    // text.
    if (digits == close || digits == 0 || call[digits - 1] != ' ')
        return call;
    // The space goes with the digits: in the example the first 17 characters are kept and the
    // bracket is put back, which gives "ZORVIK_Iap (block)".
    return call.substr(0, digits - 1) + call.substr(close);
}

} // namespace

std::string callExplanation(const std::string& call, int32_t code)
{
    const std::string key = callKey(call);
    // The key is a std::string, so this compares the characters of the names and not their
    // addresses. The match is exact, including case and the bracketed part.
    for (const CallMeaning& m : kCallMeanings)
        if (m.code == code && key == m.call)
            return m.text;
    return codeExplanation(code);
}

// function must not be null, as it is appended as a C string. The line keeps the name as given,
// block number included; only the lookup of the explanation drops the number. ZORVIK_Open with
// ZORVIK_ERR_BUSY ends in "a session is already open in this process", not in the general text
// about scans and updates.
std::string failureLine(const char* function, int32_t code)
{
    return std::string("zorvik: ") + function + " failed: " + codeName(code) + " (" + std::to_string(code) +
           "): " + callExplanation(function, code);
}

std::string txStatusName(int32_t status)
{
    // Transmit statuses have their own names here and are not looked up among the return codes, so
    // a return code must not be passed in. An unlisted status keeps its number in the text.
    switch (status) {
    case ZORVIK_TX_ACKNOWLEDGED: return "acknowledged";
    case ZORVIK_TX_WRITE_FAILED: return "write failed";
    case ZORVIK_TX_CANCELLED: return "cancelled";
    case ZORVIK_TX_NOT_ACKNOWLEDGED: return "not acknowledged";
    default: return "status " + std::to_string(status);
    }
}

} // namespace hostcan
