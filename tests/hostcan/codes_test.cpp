/*
 * Checks the text shown to a user when a library call fails. A return code has a name and a
 * general explanation, some pairs of call and code have an explanation of their own, and
 * failureLine joins call, name, number and explanation into one line. The tests go from the bare
 * codes to the finished line, then to the choice between the two kinds of explanation. Apart from
 * one line pinned in full, they look for fragments, so wording around those may change.
 */
#include <hostcan/codes.h>

#include <zorvik.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(Errors, EveryCodeHasItsOwnNameAndAnExplanation)
{
    std::set<std::string> names;
    for (int32_t code = -7; code <= 3; ++code) {
        std::string name = hostcan::codeName(code);
        // An unnamed code comes back as "code N", as -42 does below, so the prefix check catches a
        // code that was given no name.
        EXPECT_EQ(name.compare(0, 7, "ZORVIK_"), 0) << code;
        names.insert(name);
        EXPECT_NE(hostcan::codeExplanation(code), "unknown return code") << code;
    }
    // -7 to 3 is 11 codes. The set drops duplicates, so two codes sharing a name would leave 10.
    EXPECT_EQ(names.size(), 11u);
    EXPECT_EQ(hostcan::codeName(-42), "code -42");
}

TEST(Errors, FailureLineNamesTheCallTheCodeAndWhatToDo)
{
    EXPECT_EQ(hostcan::failureLine("ZORVIK_SendFrame", ZORVIK_ERR_NOT_CONNECTED),
              "zorvik: ZORVIK_SendFrame failed: ZORVIK_ERR_NOT_CONNECTED (-5): the adapter is not connected (it was "
              "unplugged, reset or closed)");
    const std::string noDevice = hostcan::failureLine("ZORVIK_Open", ZORVIK_ERR_NO_DEVICE);
    EXPECT_NE(noDevice.find("ZORVIK_ERR_NO_DEVICE (-3)"), std::string::npos);
    EXPECT_NE(noDevice.find("--simulate"), std::string::npos);
}

TEST(Errors, TheSameCodeIsExplainedByWhatItMeansForTheCall)
{
    struct Case {
        const char* call;
        int32_t code;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"ZORVIK_Open", ZORVIK_ERR_INVALID_ARG, "device path"},
        {"ZORVIK_Open", ZORVIK_ERR_IO, "could not be opened"},
        {"ZORVIK_Open", ZORVIK_ERR_BUSY, "a session is already open"},
        {"ZORVIK_SendBatch", ZORVIK_ERR_INVALID_ARG, "a frame it cannot send"},
        {"ZORVIK_SendFrame", ZORVIK_ERR_INVALID_ARG, "a frame it cannot send"},
        {"ZORVIK_SetHardwareFilter", ZORVIK_ERR_INVALID_ARG, "fewer rule slots than the rules given"},
        {"ZORVIK_Iap (start)", ZORVIK_ERR_IO, "the image does not lie within its flash"},
        {"ZORVIK_Iap (block 0)", ZORVIK_ERR_IO, "refused the block"},
        {"ZORVIK_Iap (block 4711)", ZORVIK_ERR_IO, "refused the block"},
        {"ZORVIK_Iap (end)", ZORVIK_ERR_IO, "not every byte arrived"},
        {"ZORVIK_ApplyFdBaudScanResult", ZORVIK_NO_DATA, "no result with both phases"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.code));
        const std::string line = hostcan::failureLine(c.call, c.code);
        EXPECT_NE(line.find(std::string(c.call) + " failed: " + hostcan::codeName(c.code) + " (" + std::to_string(c.code) + "): "),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        // Without this, a cause that also stood in the general text would pass although the call
        // had no explanation of its own.
        EXPECT_NE(hostcan::callExplanation(c.call, c.code), hostcan::codeExplanation(c.code));
    }
    // Only the calls that send frames blame a frame; only the open blames the device path.
    EXPECT_EQ(hostcan::failureLine("ZORVIK_Open", ZORVIK_ERR_INVALID_ARG).find("frame"), std::string::npos);
    EXPECT_EQ(hostcan::failureLine("ZORVIK_SetHardwareFilter", ZORVIK_ERR_INVALID_ARG).find("frame"), std::string::npos);
    EXPECT_EQ(hostcan::codeExplanation(ZORVIK_ERR_INVALID_ARG).find("frame"), std::string::npos);
    // Calls without a meaning of their own get the general one.
    EXPECT_EQ(hostcan::callExplanation("ZORVIK_GetStatistics", ZORVIK_ERR_IO), hostcan::codeExplanation(ZORVIK_ERR_IO));
    // The choice goes by call and code together: the same start step has its own text for
    // ZORVIK_ERR_IO, above, but not for a lost connection.
    EXPECT_EQ(hostcan::callExplanation("ZORVIK_Iap (start)", ZORVIK_ERR_NOT_CONNECTED),
              hostcan::codeExplanation(ZORVIK_ERR_NOT_CONNECTED));
    // "block 0" and "block 4711" get the block text, "block x" does not: a number has to follow
    // the word.
    EXPECT_EQ(hostcan::callExplanation("ZORVIK_Iap (block x)", ZORVIK_ERR_IO), hostcan::codeExplanation(ZORVIK_ERR_IO));
}

} // namespace
