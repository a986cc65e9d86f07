// Names and one-line explanations of the library's return codes and transmit statuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostcan {

struct CodeText {
    int32_t code;
    const char* name; // "ZORVIK_ERR_NOT_CONNECTED"
    const char* text; // codeExplanation's line
};
// Every return code the library gives, with its name and general meaning (count entries).
const CodeText* codeTexts(size_t& count);

// "ZORVIK_ERR_NOT_CONNECTED"; unknown codes give "code N".
std::string codeName(int32_t code);
// One line saying what the code means in general for the user and, where it helps, what to do.
std::string codeExplanation(int32_t code);
// What the code means when that call returns it (the same code has different causes in different
// calls); the general meaning where the call adds nothing. call as in failureLine.
std::string callExplanation(const std::string& call, int32_t code);
// The full line printed when a call fails:
// "zorvik: ZORVIK_Open failed: ZORVIK_ERR_NO_DEVICE (-3): no adapter is present ..."
// function may name the step too: "ZORVIK_Iap (start)", "ZORVIK_Iap (block 7)".
std::string failureLine(const char* function, int32_t code);

// "acknowledged", "write failed", "cancelled", "not acknowledged".
std::string txStatusName(int32_t status);

} // namespace hostcan
