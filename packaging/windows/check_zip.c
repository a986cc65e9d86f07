/*
 * Uses the Windows package the way a customer's first program would: built against nothing but
 * the package's header and import library, run with nothing but the package's DLLs beside it.
 *
 * Lists the adapters, opens the first one as classic CAN at 500 kbit/s, sends one frame and
 * waits for its acknowledgement, receives frames for a bounded time, closes. Every step prints
 * what it did; the first failing step ends the program with exit code 1.
 *
 *   check_zip [--expect-echo]
 *
 * --expect-echo: one of the received frames must be the frame sent (a bus where a peer sends
 * every frame back, e.g. the virtual adapter with ZORVIK_SIMULATOR=echo=1).
 */
#include <stdio.h>
#include <string.h>

#include "zorvik.h"

#define SEND_ID 0x123u
#define RECEIVE_TRIES 10    /* waits of RECEIVE_WAIT_MS each: the whole wait is bounded */
#define RECEIVE_WAIT_MS 500

static const char* codeName(int32_t rc)
{
    switch (rc) {
    case ZORVIK_OK: return "ZORVIK_OK";
    case ZORVIK_TIMEOUT: return "ZORVIK_TIMEOUT";
    case ZORVIK_PARTIAL: return "ZORVIK_PARTIAL";
    case ZORVIK_NO_DATA: return "ZORVIK_NO_DATA";
    case ZORVIK_ERR_INVALID_ARG: return "ZORVIK_ERR_INVALID_ARG";
    case ZORVIK_ERR_INVALID_HANDLE: return "ZORVIK_ERR_INVALID_HANDLE";
    case ZORVIK_ERR_NO_DEVICE: return "ZORVIK_ERR_NO_DEVICE";
    case ZORVIK_ERR_BUSY: return "ZORVIK_ERR_BUSY";
    case ZORVIK_ERR_NOT_CONNECTED: return "ZORVIK_ERR_NOT_CONNECTED";
    case ZORVIK_ERR_IO: return "ZORVIK_ERR_IO";
    case ZORVIK_ERR_INTERNAL: return "ZORVIK_ERR_INTERNAL";
    default: return "unknown code";
    }
}

static int failed(const char* step, int32_t rc)
{
    printf("FAIL %s: %s (%d)\n", step, codeName(rc), (int)rc);
    return 1;
}

static int sameFrame(const ZORVIK_Frame* a, const ZORVIK_Frame* b)
{
    return a->id == b->id && a->length == b->length &&
           (a->flags & (ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_REMOTE | ZORVIK_FLAG_FD)) ==
               (b->flags & (ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_REMOTE | ZORVIK_FLAG_FD)) &&
           memcmp(a->data, b->data, a->length) == 0;
}

static void printFrame(const ZORVIK_Frame* f)
{
    printf("  rx %03X [%u]", (unsigned)f->id, (unsigned)f->length);
    for (unsigned i = 0; i < f->length && i < 8; ++i)
        printf(" %02X", (unsigned)f->data[i]);
    printf("%s\n", f->length > 8 ? " ..." : "");
}

/* Everything between open and close; the caller closes whatever this returns. */
static int useSession(ZORVIK_Handle handle, int expectEcho)
{
    ZORVIK_DeviceInfo info;
    int32_t rc = ZORVIK_GetDeviceInfo(handle, &info);
    if (rc != ZORVIK_OK)
        return failed("ZORVIK_GetDeviceInfo", rc);
    printf("opened: identity %s, channel %u, mode %u\n", info.identity, (unsigned)info.channel,
           (unsigned)info.mode);

    ZORVIK_Frame sent;
    memset(&sent, 0, sizeof sent);
    sent.id = SEND_ID;
    sent.length = 8;
    for (unsigned i = 0; i < 8; ++i)
        sent.data[i] = (uint8_t)(0xC0u + i);
    ZORVIK_TxResult result;
    rc = ZORVIK_SendFrame(handle, &sent, 1000, 2, &result);
    if (rc != ZORVIK_OK)
        return failed("ZORVIK_SendFrame", rc);
    if (result.status != ZORVIK_TX_ACKNOWLEDGED) {
        printf("FAIL ZORVIK_SendFrame: frame not acknowledged, status %d, error %u, retries %d\n",
               (int)result.status, (unsigned)result.errorCode, (int)result.retries);
        return 1;
    }
    printf("sent %03X [8] C0..C7: acknowledged at %llu us after %d retries\n", (unsigned)sent.id,
           (unsigned long long)result.timestampUs, (int)result.retries);

    static ZORVIK_Frame frames[64];
    uint32_t received = 0;
    int echoSeen = 0;
    for (int attempt = 0; attempt < RECEIVE_TRIES && (received == 0 || (expectEcho && !echoSeen)); ++attempt) {
        uint32_t count = 0;
        rc = ZORVIK_ReceiveBatch(handle, frames, 64, &count, RECEIVE_WAIT_MS);
        if (rc != ZORVIK_OK && rc != ZORVIK_TIMEOUT && rc != ZORVIK_NO_DATA)
            return failed("ZORVIK_ReceiveBatch", rc);
        for (uint32_t i = 0; i < count; ++i) {
            if (received + i < 5)
                printFrame(&frames[i]);
            if (sameFrame(&frames[i], &sent))
                echoSeen = 1;
        }
        received += count;
    }
    printf("received %u frame(s) within %d ms at most%s\n", (unsigned)received, RECEIVE_TRIES * RECEIVE_WAIT_MS,
           echoSeen ? ", the sent frame among them" : "");
    if (received == 0) {
        printf("FAIL ZORVIK_ReceiveBatch: no frame received\n");
        return 1;
    }
    if (expectEcho && !echoSeen) {
        printf("FAIL ZORVIK_ReceiveBatch: the sent frame did not come back\n");
        return 1;
    }

    ZORVIK_Statistics stats;
    rc = ZORVIK_GetStatistics(handle, &stats);
    if (rc != ZORVIK_OK)
        return failed("ZORVIK_GetStatistics", rc);
    printf("statistics: rx frames %llu, tx submitted %llu, acknowledged %llu\n",
           (unsigned long long)stats.rxFrames, (unsigned long long)stats.txSubmitted,
           (unsigned long long)stats.txAcknowledged);
    if (stats.txAcknowledged != 1 || stats.rxFrames < received) {
        printf("FAIL ZORVIK_GetStatistics: counters do not match what was sent and received\n");
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    int expectEcho = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--expect-echo") == 0) {
            expectEcho = 1;
        } else {
            printf("usage: check_zip [--expect-echo]\n");
            return 2;
        }
    }

    const uint32_t version = ZORVIK_GetApiVersion();
    printf("interface version 0x%X (header 0x%X)\n", (unsigned)version, (unsigned)ZORVIK_API_VERSION);
    if (version != ZORVIK_API_VERSION) {
        printf("FAIL ZORVIK_GetApiVersion: the DLL does not match the header\n");
        return 1;
    }

    static ZORVIK_Device devices[8];
    uint32_t count = 0;
    int32_t rc = ZORVIK_Enumerate(devices, 8, &count);
    if (rc != ZORVIK_OK)
        return failed("ZORVIK_Enumerate", rc);
    printf("%u adapter(s)\n", (unsigned)count);
    for (uint32_t i = 0; i < count && i < 8; ++i)
        printf("  %u  %s  %04X:%04X\n", (unsigned)i, devices[i].path, (unsigned)devices[i].vendorId,
               (unsigned)devices[i].productId);
    if (count == 0) {
        printf("FAIL ZORVIK_Enumerate: no adapter\n");
        return 1;
    }

    /* 500 kbit/s as the tool picks it for a 48 MHz CAN clock: prescaler 6, 16 time quanta, sample
     * point 87.5 %. */
    ZORVIK_Config config;
    memset(&config, 0, sizeof config);
    config.structSize = sizeof config;
    config.channel = 0;
    config.mode = ZORVIK_MODE_CLASSIC;
    config.nominalTiming.bitrate = 500000;
    config.nominalTiming.prescaler = 6;
    config.nominalTiming.timeSeg1 = 13;
    config.nominalTiming.timeSeg2 = 2;
    config.nominalTiming.sjw = 1;
    ZORVIK_Handle handle = 0;
    rc = ZORVIK_Open(devices[0].path, &config, &handle);
    if (rc != ZORVIK_OK)
        return failed("ZORVIK_Open", rc);

    const int result = useSession(handle, expectEcho);
    rc = ZORVIK_Close(handle);
    if (rc != ZORVIK_OK)
        return failed("ZORVIK_Close", rc);
    printf("closed\n");
    if (result == 0)
        printf("check_zip: all steps passed\n");
    return result;
}
