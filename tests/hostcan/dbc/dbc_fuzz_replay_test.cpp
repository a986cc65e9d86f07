// The fuzz target's invariants in the ordinary build: on its saved reproducers, on the real
// databases and their cut-off prefixes, and on the reader's malformed-input cases.
#include "dbc_invariants.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are in the file, so the invariants see the same bytes on
// every platform.
std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tests take an empty result as a pass; any other text is shown by the failing EXPECT_EQ.
std::string check(const std::string& bytes)
{
    return zorvik_fuzz::checkDbc(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(DbcFuzzReplay, SavedReproducersHoldTheInvariants)
{
    const fs::path dir = fs::path(ZORVIK_FUZZ_DIR) / "regressions" / "fuzz_dbc";
    if (!fs::is_directory(dir))
        GTEST_SKIP() << "no saved reproducers in " << dir;
    // Whatever regular file lies in the directory is replayed, so a new reproducer needs no change
    // here.
    for (const auto& file : fs::directory_iterator(dir))
        if (file.is_regular_file())
            EXPECT_EQ(check(readAll(file.path())), "") << file.path();
}

TEST(DbcFuzzReplay, RealDatabasesAndTheirPrefixesHoldTheInvariants)
{
    const fs::path dir = ZORVIK_DBC_DIR;
    if (!fs::is_directory(dir))
        GTEST_SKIP() << "the real-world DBC files are not in " << dir;
    int files = 0;
    for (const auto& file : fs::directory_iterator(dir)) {
        if (file.path().extension() != ".dbc")
            continue;
        ++files;
        const std::string text = readAll(file.path());
        EXPECT_EQ(check(text), "") << file.path();
        // The step gives at most 16 prefixes, starting with the empty one: 1600 bytes are cut at
        // 0, 101, 202 and so on to 1515. The added 1 keeps the loop moving for files under 16
        // bytes.
        for (size_t n = 0; n < text.size(); n += 1 + text.size() / 16)
            EXPECT_EQ(check(text.substr(0, n)), "") << file.path() << " prefix " << n;
    }
    // The count guards against a directory that exists but lacks files, which would otherwise pass
    // without checking them. It has to follow when a database is added or removed.
    EXPECT_EQ(files, 7);
}

TEST(DbcFuzzReplay, HandWrittenOdditiesHoldTheInvariants)
{
    // In order: a multiplexor sharing its bits with the signal it selects, a signal wider than its
    // message, a signal in a message of no bytes, a selector value 9 that a 2-bit multiplexor
    // cannot reach, and a signal marked m2 whose SG_MUL_VAL_ line names another multiplexor.
    const char* const inputs[] = {
        "BO_ 1 A: 8 X\n SG_ W M : 0|8@1+ (1,0) [0|0] \"\" X\n SG_ S m0 : 0|8@1+ (1,0) [0|0] \"\" X\n",
        "BO_ 1 A: 1 X\n SG_ S : 0|64@1- (1,0) [0|0] \"\" X\n",
        "BO_ 1 A: 0 X\n SG_ S : 7|8@0+ (1,0) [0|0] \"\" X\n",
        "BO_ 1 A: 8 X\n SG_ W M : 0|2@1+ (1,0) [0|0] \"\" X\n SG_ S m9 : 8|8@1+ (1,0) [0|0] \"\" X\n",
        "BO_ 1 A: 8 X\n SG_ W M : 0|4@1+ (1,0) [0|0] \"\" X\n SG_ V m1M : 4|4@1+ (1,0) [0|0] \"\" X\n"
        " SG_ S m2 : 4|8@1+ (1,0) [0|0] \"\" X\nSG_MUL_VAL_ 1 S V 0-15;\n",
    };
    for (const char* input : inputs)
        EXPECT_EQ(check(input), "") << input;
}

} // namespace
