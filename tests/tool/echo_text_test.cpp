// User text inside the tool's messages: nothing that acts on a terminal gets through, and long
// text is cut with its size named.
#include "cli/echo_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(EchoedText, EscapesWhatWouldActOnATerminalAndKeepsPrintableText)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"123#DEADBEEF", "123#DEADBEEF"},
        {"", ""},
        // a window title and a cleared screen, as a log line could carry them
        {"\x1b]0;PWNED\a\x1b[2J", "\\x1b]0;PWNED\\x07\\x1b[2J"},
        {"a\tb\r\nc", "a\\tb\\r\\nc"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"del\x7f", "del\\x7f"},
        // UTF-8 text stays, C1 controls written as UTF-8 (U+009B is a CSI) do not
        {"\xe6\x97\xa5\xe5\xbf\x97.log", "\xe6\x97\xa5\xe5\xbf\x97.log"},
        {"x\xc2\x9b" "2J", "x\\xc2\\x9b2J"},
        // bytes that are not UTF-8: a raw C1 byte, a cut sequence, an overlong form, a surrogate
        {"\x9b" "2J", "\\x9b2J"},
        {"ab\xe6\x97", "ab\\xe6\\x97"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        // a Windows device path keeps its backslashes
        {"\\\\?\\usb#vid_0caa", "\\\\?\\usb#vid_0caa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(zcli::echoed(c.in), c.out);
    }
}

TEST(EchoedText, LongTextIsCutAfterTheLimitWithTheRestCounted)
{
    const std::string big(200 * 1024, 'A');
    EXPECT_EQ(zcli::echoed(big), std::string(80, 'A') + "\xe2\x80\xa6(" + std::to_string(big.size() - 80) + " more bytes)");
    EXPECT_EQ(zcli::echoed(std::string(80, 'B')), std::string(80, 'B')) << "exactly the limit is not cut";
    // Characters are counted, not bytes, and a UTF-8 character is never split.
    std::string chinese;
    for (int i = 0; i < 81; ++i)
        chinese += "\xe6\x97\xa5";
    std::string first80;
    for (int i = 0; i < 80; ++i)
        first80 += "\xe6\x97\xa5";
    EXPECT_EQ(zcli::echoed(chinese), first80 + "\xe2\x80\xa6(3 more bytes)");
    // A file name has room for a long path.
    const std::string longPath = "/" + std::string(300, 'd') + "/fw\x1b.bin";
    EXPECT_EQ(zcli::echoedPath(longPath), "/" + std::string(300, 'd') + "/fw\\x1b.bin");
    EXPECT_EQ(zcli::echoedPath(std::string(1000, 'p')), std::string(400, 'p') + "\xe2\x80\xa6(600 more bytes)");
    // An escaped byte counts as one character.
    EXPECT_EQ(zcli::echoed(std::string(3, '\x1b'), 2), "\\x1b\\x1b\xe2\x80\xa6(1 more bytes)");
}

TEST(EchoedText, AWholeMessageKeepsItsLinesButLosesItsControls)
{
    EXPECT_EQ(zcli::withoutControls("bad frame '\x1b[2J':\nsecond line\tend"), "bad frame '\\x1b[2J':\nsecond line\\tend");
    const std::string longMessage(500, 'x');
    EXPECT_EQ(zcli::withoutControls(longMessage), longMessage) << "the tool's own text is not cut";
}

} // namespace
