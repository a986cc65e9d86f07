/* A C host built outside the project against the installed package: opens the first adapter,
 * sends one frame, takes it back from the echoing peer and closes. Exit status 0 only when every
 * step worked. */
#include <zorvik.h>

#include <stdio.h>
#include <string.h>

/* Runs one round trip over the C API and turns its outcome into the exit status. A failing library
   call is printed to stderr with its return code, and the run ends with 1. Once the session is
   open, each return from main closes it first, because C has no destructor to do so. */
static int failed(const char* what, int32_t rc)
{
    fprintf(stderr, "host_c: %s returned %d\n", what, (int)rc);
    return 1;
}

int main(void)
{
    static const uint8_t payload[3] = {0xC0, 0xFF, 0xEE};
    ZORVIK_Config config;
    ZORVIK_Handle handle = 0;
    ZORVIK_Frame tx;
    ZORVIK_TxResult result;
    ZORVIK_Frame rx[16];
    uint32_t count = 0;
    uint32_t i;
    int attempt;
    int32_t rc;

    memset(&config, 0, sizeof config);
    config.structSize = sizeof config;
    config.mode = ZORVIK_MODE_CLASSIC;
    config.nominalTiming.bitrate = 500000; /* 500 kbit/s at 48 MHz */
    /* The quanta per bit are 1 + 13 + 2 = 16, so 48 MHz / 6 / 16 gives 500 kbit/s. A change to one
       of these values needs a matching change in the others. */
    config.nominalTiming.prescaler = 6;
    config.nominalTiming.timeSeg1 = 13;
    config.nominalTiming.timeSeg2 = 2;
    config.nominalTiming.sjw = 1;
    config.rxQueueCapacity = 256; /* small queues: the default takes 12 MiB */
    config.txResultCapacity = 64;
    rc = ZORVIK_Open(NULL, &config, &handle);
    if (rc != ZORVIK_OK)
        return failed("ZORVIK_Open", rc);

    memset(&tx, 0, sizeof tx);
    tx.id = 0x1A5;
    tx.length = sizeof payload;
    memcpy(tx.data, payload, sizeof payload);
    rc = ZORVIK_SendFrame(handle, &tx, 1000, 2, &result);
    if (rc != ZORVIK_OK || result.status != ZORVIK_TX_ACKNOWLEDGED) {
        fprintf(stderr, "host_c: ZORVIK_SendFrame returned %d, status %d\n", (int)rc, (int)result.status);
        ZORVIK_Close(handle);
        return 1;
    }

    /* 50 waits of 100 ms make up the 5 s in the message below. A batch without the echo also uses
       up an attempt, so the loop can end sooner. */
    for (attempt = 0; attempt < 50; ++attempt) {
        rc = ZORVIK_ReceiveBatch(handle, rx, 16, &count, 100);
        if (rc == ZORVIK_TIMEOUT)
            continue;
        if (rc != ZORVIK_OK) {
            ZORVIK_Close(handle);
            return failed("ZORVIK_ReceiveBatch", rc);
        }
        for (i = 0; i < count; ++i) {
            if (rx[i].id == tx.id && rx[i].length == tx.length && memcmp(rx[i].data, payload, sizeof payload) == 0) {
                rc = ZORVIK_Close(handle);
                if (rc != ZORVIK_OK)
                    return failed("ZORVIK_Close", rc);
                printf("host_c: frame 0x%X came back\n", (unsigned)rx[i].id);
                return 0;
            }
        }
    }
    fprintf(stderr, "host_c: the frame did not come back within 5 s\n");
    ZORVIK_Close(handle);
    return 1;
}
