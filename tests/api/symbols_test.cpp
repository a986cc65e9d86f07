// The shared library exports exactly the 27 ZORVIK_* functions: nothing missing, nothing extra.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::set<std::string> kExports = {
    "ZORVIK_GetApiVersion",   "ZORVIK_Enumerate",
    "ZORVIK_Open",            "ZORVIK_Close",
    "ZORVIK_Disconnect",      "ZORVIK_SendFrame",
    "ZORVIK_SendBatch",       "ZORVIK_SendBatchContinuingOnTimeout",
    "ZORVIK_ReadTxResults",   "ZORVIK_CancelTx",
    "ZORVIK_AbortTx",         "ZORVIK_GetLastTxError",
    "ZORVIK_ReceiveBatch",    "ZORVIK_ReceiveDetailed",
    "ZORVIK_GetDeviceInfo",   "ZORVIK_GetBusStatus",
    "ZORVIK_GetStatistics",   "ZORVIK_SetTermination",
    "ZORVIK_SetHardwareFilter", "ZORVIK_GetHardwareFilter",
    "ZORVIK_StartBaudScan",   "ZORVIK_ReadBaudScan",
    "ZORVIK_StartFdBaudScan", "ZORVIK_ReadFdBaudScan",
    "ZORVIK_CancelFdBaudScan", "ZORVIK_ApplyFdBaudScanResult",
    "ZORVIK_Iap",
};

// Defined dynamic symbols of the library, from nm.
std::set<std::string> definedDynamicSymbols(const std::string& library, std::string& error)
{
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        error = "cannot run nm";
        return names;
    }
    char line[4096];
    std::string output;
    while (fgets(line, sizeof line, pipe)) {
        output += line;
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name))
            continue;
        // Version-node markers (type A) are not code or data.
        if (type == "A")
            continue;
        const std::size_t at = name.find('@');
        names.insert(at == std::string::npos ? name : name.substr(0, at));
    }
    const int status = pclose(pipe);
    if (status != 0)
        error = "nm failed: " + output;
    return names;
}

TEST(ApiSymbols, SharedLibraryExportsExactlyTheBoundary)
{
    std::string error;
    const std::set<std::string> found = definedDynamicSymbols(ZORVIK_LIBRARY_PATH, error);
    ASSERT_TRUE(error.empty()) << error;

    for (const std::string& name : kExports)
        EXPECT_TRUE(found.count(name)) << "missing export " << name;
    for (const std::string& name : found)
        EXPECT_TRUE(kExports.count(name)) << "extra export " << name;
}

TEST(ApiSymbols, EveryExportResolvesByItsUndecoratedName)
{
    void* library = dlopen(ZORVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const std::string& name : kExports)
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
    // Internal names stay hidden.
    EXPECT_EQ(dlsym(library, "_Z8registryv"), nullptr);
    dlclose(library);
}

} // namespace
