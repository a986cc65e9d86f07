/*
 * Links the way an MSVC project does: compiled for the MSVC target (clang, x86_64-pc-windows-msvc)
 * and linked by lld-link, which takes link.exe's command line and import-library rules, against
 * the package's zorvik.lib and a kernel32 import library only - no MinGW library at all. With no
 * C runtime to start it, the entry point calls kernel32 itself.
 *
 * Asks the DLL for its interface version and for the adapters present; exit code 0 when the
 * version matches the header and at least one adapter is listed.
 */
#include "zorvik.h"

typedef void* Handle;
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static void put(const char* text)
{
    unsigned long length = 0;
    while (text[length])
        ++length;
    unsigned long written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void putNumber(uint32_t value)
{
    char digits[11];
    int at = 10;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(digits + at);
}

static ZORVIK_Device devices[1];

void msvcLinkCheckMain(void)
{
    if (ZORVIK_GetApiVersion() != ZORVIK_API_VERSION) {
        put("FAIL msvc_link_check: ZORVIK_GetApiVersion does not match the header\r\n");
        ExitProcess(1);
    }
    uint32_t count = 0;
    const int32_t rc = ZORVIK_Enumerate(devices, 1, &count);
    if (rc != ZORVIK_OK || count == 0) {
        put("FAIL msvc_link_check: ZORVIK_Enumerate found no adapter\r\n");
        ExitProcess(1);
    }
    put("msvc_link_check: interface version matches, ");
    putNumber(count);
    put(" adapter(s), first ");
    put(devices[0].path);
    put("\r\n");
    ExitProcess(0);
}
