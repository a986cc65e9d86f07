// Names and one-line explanations of the library's return codes and transmit statuses.
#pragma once

#include <cstdint>
#include <string>

namespace zcli {

// "ZORVIK_ERR_NOT_CONNECTED"; unknown codes give "code N".
std::string codeName(int32_t code);
// One line saying what the code means for the user and, where it helps, what to do.
std::string codeExplanation(int32_t code);
// The full line printed when a call fails:
// "zorvik: ZORVIK_Open failed: ZORVIK_ERR_NO_DEVICE (-3): no adapter is present ..."
std::string failureLine(const char* function, int32_t code);

// "acknowledged", "write failed", "cancelled", "not acknowledged".
std::string txStatusName(int32_t status);

} // namespace zcli
