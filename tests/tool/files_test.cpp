/*
 * Runs the file helpers against real files in a fresh temporary directory for each test. The
 * reading tests pin down the size limit, the error text and the state of the output buffer after a
 * failure. The others cover what kind of thing a path names and whether two paths lead to one
 * file, with missing paths in both groups.
 */
#include "cli/files.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace {

using tooltest::TempDir;

// Prints the needle and the whole text on failure, where a bare comparison with npos would show
// two numbers. Both arguments appear twice, so pass expressions without side effects.
#define EXPECT_CONTAINS(haystack, needle) \
    EXPECT_NE((haystack).find(needle), std::string::npos) << "missing: " << (needle) << "\nin: " << (haystack)

TEST(Files, ReadsAWholeFileByteForByte)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The explicit length 6 is needed because the first byte is NUL, which would end a plain C
    // string at once. CR LF and 0x1A are bytes that a text-mode read on Windows would change or
    // take as the end of the file.
    std::string bytes("\x00\x01\r\n\x1a\xff", 6);
    // 31 is odd, so the low byte of i * 31 passes through all 256 values before it repeats.
    for (int i = 0; i < 100000; ++i)
        bytes.push_back(static_cast<char>(i * 31));
    const std::string file = dir.write("image.bin", bytes);
    std::vector<uint8_t> got;
    std::string error;
    ASSERT_TRUE(zcli::readWholeFile(file, "image", 1u << 20, got, error)) << error;
    EXPECT_EQ(std::string(got.begin(), got.end()), bytes);
}

// The limit is what may be read: a file of exactly that size is taken, a device without end is
// refused once it gave one byte more, the bytes read so far dropped.
TEST(Files, ReadsUpToTheLimitAndNoFurther)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string five = dir.write("five.bin", "12345");
    std::vector<uint8_t> got;
    std::string error;
    ASSERT_TRUE(zcli::readWholeFile(five, "image", 5, got, error)) << error;
    EXPECT_EQ(got.size(), 5u);
    // The same five bytes fail with a limit of 4. The optional last argument says where the limit
    // comes from and ends up after the comma in the message.
    EXPECT_FALSE(zcli::readWholeFile(five, "image", 4, got, error, "the size of the flash"));
    EXPECT_CONTAINS(error, "five.bin' is larger than 4 bytes, the size of the flash");
    std::error_code ec;
    // The skip leaves the test function, so it stands after the checks on ordinary files, which
    // then run on every platform.
    if (!std::filesystem::exists("/dev/zero", ec))
        GTEST_SKIP() << "no /dev/zero here";
    // This device never reports an end, so the call can only return if the limit is applied while
    // reading.
    EXPECT_FALSE(zcli::readWholeFile("/dev/zero", "image", 100000, got, error));
    EXPECT_CONTAINS(error, "image '/dev/zero' is larger than 100000 bytes");
    EXPECT_TRUE(got.empty());
}

TEST(Files, EveryFileThatCannotBeReadGivesAMessageNotAnException)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string small = dir.write("small.bin", "12345");
    struct Case {
        std::string path;
        uint64_t limit;
        const char* message;
    };
    const std::vector<Case> cases = {
        {dir.path(), 100, "cannot read image '"},                  // a directory
        {dir.path("missing.bin"), 100, "cannot read image '"},     // absent
        {small, 4, "is larger than 4 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The buffer starts with three bytes, so finding it empty afterwards proves that a failed
        // read clears old contents.
        std::vector<uint8_t> got{1, 2, 3};
        std::string error;
        EXPECT_FALSE(zcli::readWholeFile(c.path, "image", c.limit, got, error));
        EXPECT_CONTAINS(error, c.message);
        EXPECT_CONTAINS(error, c.path);
        EXPECT_TRUE(got.empty());
    }
    std::vector<uint8_t> got;
    std::string error;
    zcli::readWholeFile(dir.path(), "image", 100, got, error);
    EXPECT_CONTAINS(error, "it is a directory");
    // With 0 as the second argument the answer still names the directory, so it must come from
    // looking at the path.
    EXPECT_CONTAINS(zcli::fileProblem(dir.path(), 0), "it is a directory");
}

TEST(Files, KindsOfFiles)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.write("a.log", "x");
    EXPECT_TRUE(zcli::isRegularFile(file));
    EXPECT_FALSE(zcli::isDirectory(file));
    EXPECT_TRUE(zcli::isDirectory(dir.path()));
    EXPECT_FALSE(zcli::isRegularFile(dir.path()));
    // A missing path is neither a file nor a directory, so a false answer from one helper does not
    // imply a true one from the other.
    EXPECT_FALSE(zcli::isRegularFile(dir.path("missing")));
    EXPECT_FALSE(zcli::isDirectory(dir.path("missing")));
}

TEST(Files, SameFileSeesThroughOtherSpellingsAndHardLinks)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string a = dir.write("a.log", "one");
    const std::string b = dir.write("b.log", "one"); // same contents, another file
    std::filesystem::create_directory(dir.path("sub"));
    const std::string linked = dir.path("hard.log");
    std::error_code ec;
    // The error_code overload turns a file system without hard links into a readable failure
    // instead of an exception.
    std::filesystem::create_hard_link(a, linked, ec);
    ASSERT_FALSE(ec) << ec.message();

    EXPECT_TRUE(zcli::sameFile(a, a));
    // The path goes down into sub and back up, so sub has to exist for it to resolve.
    EXPECT_TRUE(zcli::sameFile(a, (std::filesystem::path(dir.path("sub")) / ".." / "a.log").string()));
    EXPECT_TRUE(zcli::sameFile(a, linked));
    EXPECT_TRUE(zcli::sameFile(linked, a));
    EXPECT_FALSE(zcli::sameFile(a, b));
    EXPECT_FALSE(zcli::sameFile(a, dir.path("missing.log")));
    // Equal spelling is not enough: a path that names nothing is not the same file even as itself.
    EXPECT_FALSE(zcli::sameFile(dir.path("missing.log"), dir.path("missing.log")));
}

TEST(Files, SameFileSeesThroughSymbolicLinks)
{
#if defined(_WIN32)
    GTEST_SKIP() << "symbolic links need a privilege or developer mode on Windows; hard links are tested instead";
#else
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string a = dir.write("a.log", "one");
    // The relative target is resolved from the directory that holds the link, so it reaches a.log
    // whatever the working directory is.
    std::filesystem::create_symlink("a.log", dir.path("sym.log"));
    // This link leads back to its own directory, so here/sym.log below passes through two links
    // before it reaches a.log.
    std::filesystem::create_directory_symlink(dir.path(), dir.path("here"));
    EXPECT_TRUE(zcli::sameFile(a, dir.path("sym.log")));
    EXPECT_TRUE(zcli::sameFile(dir.path("here/sym.log"), a));
#endif
}

} // namespace
