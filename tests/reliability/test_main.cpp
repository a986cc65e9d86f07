// Test entry point. Creates no Qt application object: the library makes its own, as for a host
// program that has none. Per-user diagnostic files go to a private temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-reliability-XXXXXX").string();
    const char* dir = mkdtemp(pattern.data());
    if (dir)
        setenv("XDG_DATA_HOME", dir, 1);
    const int rc = RUN_ALL_TESTS();
    if (dir) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return rc;
}
