/*
 * Checks the text the tool makes from the library's return codes: a short name, an explanation,
 * and the failure line that joins both with the call's name.
 */
#include "cli/errors.h"

#include <zorvik.h>

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Errors, EveryCodeHasItsOwnNameAndAnExplanation)
{
    std::set<std::string> names;
    // From -7 to 3 there are eleven codes, 0 included; the set drops repeated names, so its size
    // of 11 shows that no two codes share one.
    for (int32_t code = -7; code <= 3; ++code) {
        std::string name = zcli::codeName(code);
        EXPECT_EQ(name.compare(0, 7, "ZORVIK_"), 0) << code;
        names.insert(name);
        EXPECT_NE(zcli::codeExplanation(code), "unknown return code") << code;
    }
    EXPECT_EQ(names.size(), 11u);
    // A code outside that range still gets a text, built from its number.
    EXPECT_EQ(zcli::codeName(-42), "code -42");
}

TEST(Errors, FailureLineNamesTheCallTheCodeAndWhatToDo)
{
    EXPECT_EQ(zcli::failureLine("ZORVIK_SendFrame", ZORVIK_ERR_NOT_CONNECTED),
              "zorvik: ZORVIK_SendFrame failed: ZORVIK_ERR_NOT_CONNECTED (-5): the adapter is not connected (it was "
              "unplugged, reset or closed)");
    const std::string noDevice = zcli::failureLine("ZORVIK_Open", ZORVIK_ERR_NO_DEVICE);
    EXPECT_NE(noDevice.find("ZORVIK_ERR_NO_DEVICE (-3)"), std::string::npos);
    EXPECT_NE(noDevice.find("--simulate"), std::string::npos);
}

} // namespace
