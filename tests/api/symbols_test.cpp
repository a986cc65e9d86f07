// The shared library exports exactly the 27 ZORVIK_* functions: nothing missing, nothing extra.
#include "zorvik.h"
#include "zorvik_exports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The one export list (cmake/exports.cmake), as the build generated it for the linker.
const std::set<std::string> kExports = {ZORVIK_EXPORT_NAMES};
static_assert(ZORVIK_EXPORT_COUNT == 27, "the boundary is 27 functions");

#ifdef _WIN32
// The DLL this program was linked against, as the loader found it (not the build path, which
// need not exist where the tests run).
std::wstring loadedLibraryPath(std::string& error)
{
    // Referencing an export keeps the import, so the DLL is loaded before main().
    (void)&ZORVIK_GetApiVersion;
    HMODULE module = GetModuleHandleW(L"zorvik.dll");
    if (!module) {
        error = "zorvik.dll is not loaded, error " + std::to_string(GetLastError());
        return {};
    }
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) {
        error = "GetModuleFileNameW failed, error " + std::to_string(GetLastError());
        return {};
    }
    path.resize(n);
    return path;
}

// The PE image as stored in the file: the export table is read from the file itself, as a linker
// or a dependency viewer would see it, not through the loader.
class PeFile {
public:
    // Until parseHeaders has filled the section list, offsetOf and stringAt fail for every
    // address.
    explicit PeFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    bool read16(uint64_t at, uint16_t& v) const { return readLe(at, 2, v); }
    bool read32(uint64_t at, uint32_t& v) const { return readLe(at, 4, v); }

    // File offset of a relative virtual address, through the section table.
    bool offsetOf(uint32_t rva, uint64_t& offset) const
    {
        for (const Section& s : sections_) {
            // A section with virtual size 0 is measured by its raw size instead.
            const uint32_t span = s.virtualSize ? s.virtualSize : s.rawSize;
            // The first comparison keeps the unsigned subtraction from wrapping. The limit on
            // rawSize excludes addresses that exist only in memory and have no bytes in the file.
            if (rva >= s.virtualAddress && rva - s.virtualAddress < span && rva - s.virtualAddress < s.rawSize) {
                // For a section at address 0x2000 stored at file offset 0x800, the address 0x2010
                // maps to 0x810. The sum is made in 64 bits so that it cannot wrap.
                offset = uint64_t(s.rawPointer) + (rva - s.virtualAddress);
                return offset < bytes_.size();
            }
        }
        return false;
    }

    // Reads up to the terminating zero. If the file ends first it returns false, and out then
    // holds only a partial string.
    bool stringAt(uint32_t rva, std::string& out) const
    {
        uint64_t at = 0;
        if (!offsetOf(rva, at))
            return false;
        out.clear();
        for (; at < bytes_.size(); ++at) {
            if (bytes_[at] == 0)
                return true;
            out += static_cast<char>(bytes_[at]);
        }
        return false;
    }

    // DOS header -> PE signature -> COFF header -> optional header (data directories) -> sections.
    bool parseHeaders(uint32_t& exportRva, uint32_t& exportSize, std::string& error)
    {
        uint16_t mz = 0;
        uint32_t peAt = 0, signature = 0;
        // The file begins with the letters MZ, which read as 0x5A4D in little-endian order; the
        // 32-bit value at 0x3C gives the offset of the PE signature.
        if (!read16(0, mz) || mz != 0x5A4D || !read32(0x3C, peAt)) {
            error = "no DOS header";
            return false;
        }
        if (!read32(peAt, signature) || signature != 0x00004550) {
            error = "no PE signature";
            return false;
        }
        // The COFF header follows the 4-byte signature and is 20 bytes long, which is why the
        // optional header is looked for at coff + 20.
        const uint64_t coff = uint64_t(peAt) + 4;
        uint16_t machine = 0, sectionCount = 0, optionalSize = 0, magic = 0;
        if (!read16(coff, machine) || !read16(coff + 2, sectionCount) || !read16(coff + 16, optionalSize)) {
            error = "truncated COFF header";
            return false;
        }
        const uint64_t optional = coff + 20;
        if (!read16(optional, magic)) {
            error = "truncated optional header";
            return false;
        }
        // PE32+ (0x20b) keeps its data directories 16 bytes further on than PE32 (0x10b).
        uint64_t directoryCountAt = 0;
        if (magic == 0x20B)
            directoryCountAt = optional + 108;
        else if (magic == 0x10B)
            directoryCountAt = optional + 92;
        else {
            error = "unknown optional header magic " + std::to_string(magic);
            return false;
        }
        uint32_t directoryCount = 0;
        // Exports are the first data directory, directly after the count: in a PE32+ file the
        // count is at optional + 108, the address at + 112 and the size at + 116.
        if (!read32(directoryCountAt, directoryCount) || directoryCount < 1 || !read32(directoryCountAt + 4, exportRva)
            || !read32(directoryCountAt + 8, exportSize)) {
            error = "no export data directory";
            return false;
        }
        // The section table is found through the optional header's stated size, because that
        // header's length varies. Each entry takes 40 bytes.
        const uint64_t table = optional + optionalSize;
        for (uint16_t i = 0; i < sectionCount; ++i) {
            const uint64_t at = table + uint64_t(i) * 40;
            Section s;
            if (!read32(at + 8, s.virtualSize) || !read32(at + 12, s.virtualAddress) || !read32(at + 16, s.rawSize)
                || !read32(at + 20, s.rawPointer)) {
                error = "truncated section table";
                return false;
            }
            // Entries are appended and never cleared, so an object is meant to be parsed once.
            sections_.push_back(s);
        }
        // Set only once all headers have been read; after a failed parse machine() still returns
        // 0.
        machine_ = machine;
        return true;
    }

    uint16_t machine() const { return machine_; }

private:
    struct Section {
        uint32_t virtualSize = 0;
        uint32_t virtualAddress = 0;
        uint32_t rawSize = 0;
        uint32_t rawPointer = 0;
    };

    template <typename T>
    bool readLe(uint64_t at, int width, T& v) const
    {
        // The range check comes before v is cleared, so a failed read leaves the caller's value as
        // it was.
        if (at + width > bytes_.size())
            return false;
        v = 0;
        // Goes from the highest byte down: the bytes 34 12 give 0x12 first and then 0x1234.
        for (int i = width - 1; i >= 0; --i)
            v = static_cast<T>((v << 8) | bytes_[at + i]);
        return true;
    }

    std::vector<uint8_t> bytes_;
    std::vector<Section> sections_;
    uint16_t machine_ = 0;
};

// The two counts are kept beside the set because the set hides problems: a repeated name collapses
// into one element, and a function without a name does not appear in it at all.
struct ExportTable {
    std::string dllName;
    uint32_t functionCount = 0; // entries of the address table, named or not
    std::set<std::string> names;
    uint32_t nameCount = 0;     // entries of the name table, duplicates included
};

// The table comes back even on failure, possibly half filled, so it is valid only when error is
// empty.
ExportTable exportTable(const std::wstring& path, std::string& error)
{
    ExportTable t;
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        error = "cannot read the DLL";
        return t;
    }
    PeFile pe{std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    uint32_t rva = 0, size = 0;
    if (!pe.parseHeaders(rva, size, error))
        return t;
    // A wrong machine type is noted without stopping, so later problems are appended to the
    // message and not written over it.
    if (pe.machine() != 0x8664)
        error = "not an x64 image: machine " + std::to_string(pe.machine()) + "; ";
    uint64_t dir = 0;
    if (rva == 0 || size == 0 || !pe.offsetOf(rva, dir)) {
        error += "no export directory";
        return t;
    }
    uint32_t nameRva = 0, namesRva = 0;
    // These are fixed offsets within the export directory: the DLL name's address at 12, the
    // function count at 20, the name count at 24 and the address of the name table at 32.
    if (!pe.read32(dir + 12, nameRva) || !pe.read32(dir + 20, t.functionCount) || !pe.read32(dir + 24, t.nameCount)
        || !pe.read32(dir + 32, namesRva) || !pe.stringAt(nameRva, t.dllName)) {
        error += "truncated export directory";
        return t;
    }
    uint64_t names = 0;
    // An empty name table needs no valid address, and the loop below then does not run.
    if (t.nameCount && !pe.offsetOf(namesRva, names)) {
        error += "export name table outside the image";
        return t;
    }
    for (uint32_t i = 0; i < t.nameCount; ++i) {
        uint32_t entry = 0;
        std::string name;
        // The table holds 4-byte addresses of strings and not the strings themselves, so each name
        // takes two lookups; entry 3, for example, is read at names + 12.
        if (!pe.read32(names + uint64_t(i) * 4, entry) || !pe.stringAt(entry, name)) {
            error += "export name " + std::to_string(i) + " unreadable";
            return t;
        }
        t.names.insert(name);
    }
    return t;
}
#else
// Defined dynamic symbols of the library, from nm.
std::set<std::string> definedDynamicSymbols(const std::string& library, std::string& error)
{
    std::set<std::string> names;
    // Imported symbols are left out by --defined-only. The quotes keep a path with spaces in one
    // piece, and 2>&1 puts nm's own messages into the pipe, where they become part of the error
    // text.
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
        // Lines with fewer than three fields are not symbol entries and are skipped, though they
        // stay in output for the error message.
        if (!(fields >> address >> type >> name))
            continue;
        // Version-node markers (type A) are not code or data.
        if (type == "A")
            continue;
        // With symbol versioning nm prints a name such as ZORVIK_Open@@V1; cutting at the first @
        // leaves ZORVIK_Open.
        const std::size_t at = name.find('@');
        names.insert(at == std::string::npos ? name : name.substr(0, at));
    }
    // popen succeeds once the shell starts, even if nm does not exist, so that failure shows only
    // in the exit status here.
    const int status = pclose(pipe);
    if (status != 0)
        error = "nm failed: " + output;
    return names;
}

#endif

TEST(ApiSymbols, SharedLibraryExportsExactlyTheBoundary)
{
    std::string error;
#ifdef _WIN32
    const std::wstring path = loadedLibraryPath(error);
    ASSERT_TRUE(error.empty()) << error;
    const ExportTable table = exportTable(path, error);
    ASSERT_TRUE(error.empty()) << error;
    const std::set<std::string>& found = table.names;
    // Every exported function has a name (no ordinal-only exports) and no name comes twice.
    EXPECT_EQ(table.functionCount, kExports.size());
    // A name listed twice would pass both loops below, since they compare sets; this count is what
    // catches it.
    EXPECT_EQ(table.nameCount, kExports.size());
    EXPECT_EQ(table.dllName, "zorvik.dll");
#else
    const std::set<std::string> found = definedDynamicSymbols(ZORVIK_LIBRARY_PATH, error);
    ASSERT_TRUE(error.empty()) << error;
#endif

    for (const std::string& name : kExports)
        EXPECT_TRUE(found.count(name)) << "missing export " << name;
    // The two loops name each difference, where comparing the sets as a whole would only say that
    // they differ.
    for (const std::string& name : found)
        EXPECT_TRUE(kExports.count(name)) << "extra export " << name;
}

TEST(ApiSymbols, EveryExportResolvesByItsUndecoratedName)
{
#ifdef _WIN32
    std::string error;
    const std::wstring path = loadedLibraryPath(error);
    ASSERT_TRUE(error.empty()) << error;
    // The DLL is already loaded, so this adds a reference to the same module, and the FreeLibrary
    // at the end gives back just that one.
    HMODULE library = LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr) << "LoadLibraryW failed, error " << GetLastError();
    for (const std::string& name : kExports)
        EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(library, name.c_str())), nullptr) << name;
    // Internal names stay hidden.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(library, "_Z8registryv")), nullptr);
    FreeLibrary(library);
#else
    // RTLD_NOW resolves the library's undefined symbols at load time, so one that cannot be
    // resolved fails here with a dlerror text and not at a later call.
    void* library = dlopen(ZORVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const std::string& name : kExports)
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
    // Internal names stay hidden.
    EXPECT_EQ(dlsym(library, "_Z8registryv"), nullptr);
    dlclose(library);
#endif
}

} // namespace
