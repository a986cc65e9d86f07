/* Compiled as C11 with -pedantic -Werror: the public header is plain C and its records are usable
 * by their bare names. Exit status 0 when every size matches. */
#include "zorvik.h"

#include <stdio.h>

/* Expands to code that increments a local int named failures, so the calling function must declare
   one. A mismatch is printed and counted instead of ending the run, so a single run lists every
   record whose size is off. The casts to unsigned make the arguments fit %u, since sizeof yields a
   size_t. */
#define CHECK_SIZE(type, expected)                                                                  \
    do {                                                                                            \
        if (sizeof(type) != (expected)) {                                                           \
            fprintf(stderr, "%s is %u bytes, expected %u\n", #type, (unsigned)sizeof(type),         \
                    (unsigned)(expected));                                                          \
            failures++;                                                                             \
        }                                                                                           \
    } while (0)

int main(void)
{
    int failures = 0;
    ZORVIK_Frame f;
    ZORVIK_Config config;
    /* Starts at 0 so that the check after the first refused open can tell that no handle was
       stored. */
    ZORVIK_Handle handle = 0;

    CHECK_SIZE(ZORVIK_BitTiming, 20);
    CHECK_SIZE(ZORVIK_Config, 60);
    CHECK_SIZE(ZORVIK_Frame, 80);
    CHECK_SIZE(ZORVIK_DetailedFrame, 96);
    CHECK_SIZE(ZORVIK_TxResult, 24);
    CHECK_SIZE(ZORVIK_BusStatus, 20);
    CHECK_SIZE(ZORVIK_DeviceInfo, 76);
    CHECK_SIZE(ZORVIK_Statistics, 104);
    CHECK_SIZE(ZORVIK_Device, 1028);
    CHECK_SIZE(ZORVIK_FilterRule, 12);
    CHECK_SIZE(ZORVIK_HardwareFilter, 108);
    CHECK_SIZE(ZORVIK_BaudScanResult, 8);
    CHECK_SIZE(ZORVIK_FdScanResult, 60);
    CHECK_SIZE(ZORVIK_Handle, 8);

    f.flags = ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_FD;
    f.length = 0;
    (void)f;

    if (ZORVIK_GetApiVersion() != 0x10000u) {
        fprintf(stderr, "ZORVIK_GetApiVersion is not 0x10000\n");
        failures++;
    }
    /* No session: a null configuration is refused before anything else happens. */
    if (ZORVIK_Open(NULL, NULL, &handle) != ZORVIK_ERR_INVALID_ARG || handle != 0) {
        fprintf(stderr, "ZORVIK_Open(NULL, NULL, &h) did not return -1\n");
        failures++;
    }
    /* Four bytes short of the 60 checked above. No other field is set, so the refusal has to come
       from structSize alone. */
    config.structSize = 56;
    if (ZORVIK_Open(NULL, &config, &handle) != ZORVIK_ERR_INVALID_ARG) {
        fprintf(stderr, "ZORVIK_Open with structSize 56 did not return -1\n");
        failures++;
    }
    if (ZORVIK_Close(0) != ZORVIK_ERR_INVALID_HANDLE) {
        fprintf(stderr, "ZORVIK_Close(0) did not return -2\n");
        failures++;
    }
    /* The count is reduced to 0 or 1, because a platform may keep only the low bits of an exit
       status. */
    return failures == 0 ? 0 : 1;
}
