/*
 * zorvik: host library for one USB-to-CAN / CAN FD adapter.
 *
 * Plain C interface. Every function returns a signed 32-bit status code
 * (ZORVIK_GetApiVersion returns the interface version). Records have fixed
 * layouts; their sizes and key offsets are checked at compile time below.
 * Time-outs are in milliseconds: -1 waits without limit, 0 does not wait.
 */

/*
 * Hosts that use Qt, and hosts that fork.
 *
 * The library is built on Qt 6 Core. Each session runs on a thread of the
 * library's own with its own event loop; nothing of it runs on, or waits for,
 * the host's threads or the host's event loop.
 *
 * The Qt application object (QCoreApplication, QGuiApplication, QApplication)
 * is the host's alone. The library never creates one, never replaces or
 * destroys the host's, and works the same with or without it:
 *  - A host without Qt (C, C++, C#, Python, ...) needs to do nothing.
 *  - A host that uses Qt creates its application object as Qt requires, on
 *    the thread that first used Qt, normally in main(). It may do so before or
 *    after ZORVIK_Open, need not run its event loop for the library, and may
 *    quit it or destroy the object while a session is open; the session goes
 *    on working and ZORVIK_Close returns.
 *  - The library's calls count as use of Qt on the calling thread. A host that
 *    creates its application object after its first ZORVIK_Open therefore
 *    makes that first call on the thread that will create the object
 *    (normally main()). Creating it on any other thread is outside Qt's rules:
 *    Qt then warns "WARNING: QApplication was not created in the main()
 *    thread." (the session is not affected).
 * A host that keeps to these rules sees no warning from the library or from
 * Qt on its account. The library's own log lines use the Qt logging
 * categories "zorvik.*" and go to the host's Qt message handler, if it has one;
 * QT_LOGGING_RULES filters them. The library sets no process-wide Qt state of
 * the host's, such as the application's name.
 *
 * fork() (POSIX). A child process made by fork() after the parent has used
 * the library (any call but ZORVIK_GetApiVersion that got past its argument
 * checks) inherits a copy of the library's state (the session, the adapters,
 * the locks) but none of the threads behind it. In such a child every
 * function returns ZORVIK_ERR_NOT_CONNECTED (-5) at once, ZORVIK_Enumerate,
 * ZORVIK_Open and ZORVIK_Close included, whatever the handle, for the rest of
 * the child's life (and in its own children); argument errors are still
 * reported first as -1, and outputs a function clears on entry are still
 * cleared. ZORVIK_GetApiVersion still answers. A child that needs an
 * adapter starts afresh with one of the exec functions. A child that inherited
 * an open session ends with _exit() or exec, not exit(): the library's
 * exit-time cleanup would wait for the parent's threads. The parent's session
 * is not affected by the fork, and fork() does not wait for the parent's
 * threads blocked in a call. Windows has no fork().
 */

#ifndef ZORVIK_H
#define ZORVIK_H

#include <stdint.h>

#if defined(_WIN32)
#  define ZORVIK_CALL __cdecl
#  if defined(ZORVIK_BUILDING_LIBRARY)
#    define ZORVIK_API __declspec(dllexport)
#  else
#    define ZORVIK_API __declspec(dllimport)
#  endif
#else
#  define ZORVIK_CALL
#  if defined(ZORVIK_BUILDING_LIBRARY)
#    define ZORVIK_API __attribute__((visibility("default")))
#  else
#    define ZORVIK_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZORVIK_API_VERSION 0x10000u

/* Return codes. */
#define ZORVIK_OK 0
#define ZORVIK_TIMEOUT 1
#define ZORVIK_PARTIAL 2
#define ZORVIK_NO_DATA 3
#define ZORVIK_ERR_INVALID_ARG (-1)
#define ZORVIK_ERR_INVALID_HANDLE (-2)
#define ZORVIK_ERR_NO_DEVICE (-3)
#define ZORVIK_ERR_BUSY (-4)
#define ZORVIK_ERR_NOT_CONNECTED (-5)
#define ZORVIK_ERR_IO (-6)
#define ZORVIK_ERR_INTERNAL (-7)

/* Frame flag bits (ZORVIK_Frame.flags). */
#define ZORVIK_FLAG_EXTENDED 0x01u
#define ZORVIK_FLAG_REMOTE 0x02u
#define ZORVIK_FLAG_FD 0x04u
#define ZORVIK_FLAG_BRS 0x08u
#define ZORVIK_FLAG_ESI 0x10u   /* receive only */
#define ZORVIK_FLAG_ERROR 0x20u /* receive only */

/* Per-frame transmit status (ZORVIK_TxResult.status). */
#define ZORVIK_TX_ACKNOWLEDGED 1
#define ZORVIK_TX_WRITE_FAILED 2
#define ZORVIK_TX_CANCELLED 3
#define ZORVIK_TX_NOT_ACKNOWLEDGED 4

/* Modes (ZORVIK_Config.mode). */
#define ZORVIK_MODE_CLASSIC 0u
#define ZORVIK_MODE_FD 1u

/* Firmware update steps (ZORVIK_Iap op). */
#define ZORVIK_IAP_READ_VERSION 0u
#define ZORVIK_IAP_START 1u
#define ZORVIK_IAP_DATA 2u
#define ZORVIK_IAP_END 3u
#define ZORVIK_IAP_RESET 4u

/* Kinds of ZORVIK_FdScanResult records. */
#define ZORVIK_FD_SCAN_CANDIDATE 1u
#define ZORVIK_FD_SCAN_FINAL 2u

#define ZORVIK_VENDOR_ID 0x0CAAu
#define ZORVIK_PRODUCT_ID 0x1250u

typedef uint64_t ZORVIK_Handle;

typedef struct ZORVIK_BitTiming {
    int32_t bitrate;
    uint32_t prescaler;
    uint32_t timeSeg1;
    uint32_t timeSeg2;
    uint32_t sjw;
} ZORVIK_BitTiming;

typedef struct ZORVIK_Config {
    uint32_t structSize; /* must be sizeof(ZORVIK_Config), 60 */
    uint32_t channel;
    uint32_t mode;
    ZORVIK_BitTiming nominalTiming;
    ZORVIK_BitTiming dataTiming;
    uint32_t rxQueueCapacity;  /* 0 selects 131072 */
    uint32_t txResultCapacity; /* 0 selects 16384 */
} ZORVIK_Config;

typedef struct ZORVIK_Frame {
    uint64_t timestampUs;
    uint32_t id;
    uint8_t flags;
    uint8_t length;
    uint8_t channel;
    uint8_t reserved;
    uint8_t data[64];
} ZORVIK_Frame;

typedef struct ZORVIK_DetailedFrame {
    ZORVIK_Frame frame;
    uint32_t seq;
    uint8_t dlc;
    uint8_t detailFlag;
    uint8_t busState;
    uint8_t lastErrorCode;
    uint8_t txErrors;
    uint8_t rxErrors;
    uint8_t reserved[6];
} ZORVIK_DetailedFrame;

typedef struct ZORVIK_TxResult {
    uint64_t timestampUs;
    uint32_t trackId;
    int32_t status;
    uint32_t errorCode;
    int32_t retries;
} ZORVIK_TxResult;

typedef struct ZORVIK_BusStatus {
    uint32_t busState;
    uint32_t lastErrorCode;
    uint32_t txErrorCount;
    uint32_t rxErrorCount;
    uint32_t baseTimeUs;
} ZORVIK_BusStatus;

typedef struct ZORVIK_DeviceInfo {
    char identity[64];
    uint32_t channel;
    uint32_t mode;
    uint32_t termination;
} ZORVIK_DeviceInfo;

typedef struct ZORVIK_Statistics {
    uint64_t rxFrames;
    uint64_t rxOverflow;
    uint64_t txSubmitted;
    uint64_t txAcknowledged;
    uint64_t txFailed;
    uint64_t txCancelled;
    uint64_t txOtherResults;
    uint64_t usbWritesRequested;
    uint64_t usbWritesSucceeded;
    uint64_t usbWritesFailed;
    uint64_t usbWriteFailures;
    uint32_t rxQueued;
    uint32_t txResultsQueued;
    uint32_t connected;
    uint32_t transmitReady;
} ZORVIK_Statistics;

typedef struct ZORVIK_Device {
    char path[1024];
    uint16_t vendorId;
    uint16_t productId;
} ZORVIK_Device;

typedef struct ZORVIK_FilterRule {
    uint32_t idType; /* 0 standard, 1 extended */
    uint32_t first;
    uint32_t second;
} ZORVIK_FilterRule;

typedef struct ZORVIK_HardwareFilter {
    uint32_t enabled;
    uint32_t count;
    uint32_t capacity;
    ZORVIK_FilterRule rules[8];
} ZORVIK_HardwareFilter;

typedef struct ZORVIK_BaudScanResult {
    uint32_t bitrateKbps;
    uint32_t status;
} ZORVIK_BaudScanResult;

typedef struct ZORVIK_FdScanResult {
    uint32_t scanId;
    uint32_t kind;
    uint32_t status;
    uint32_t index;
    uint32_t total;
    ZORVIK_BitTiming nominalTiming;
    ZORVIK_BitTiming dataTiming;
} ZORVIK_FdScanResult;

/* Layout checks: host applications allocate these records themselves. */
#if defined(__cplusplus)
#  define ZORVIK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  define ZORVIK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#include <stddef.h>
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_BitTiming) == 20, "ZORVIK_BitTiming size");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_Config) == 60, "ZORVIK_Config size");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Config, nominalTiming) == 12, "ZORVIK_Config.nominalTiming");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Config, dataTiming) == 32, "ZORVIK_Config.dataTiming");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Config, rxQueueCapacity) == 52, "ZORVIK_Config.rxQueueCapacity");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Config, txResultCapacity) == 56, "ZORVIK_Config.txResultCapacity");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_Frame) == 80, "ZORVIK_Frame size");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Frame, id) == 8, "ZORVIK_Frame.id");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Frame, flags) == 12, "ZORVIK_Frame.flags");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Frame, channel) == 14, "ZORVIK_Frame.channel");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Frame, data) == 16, "ZORVIK_Frame.data");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_DetailedFrame) == 96, "ZORVIK_DetailedFrame size");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_DetailedFrame, seq) == 80, "ZORVIK_DetailedFrame.seq");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_DetailedFrame, dlc) == 84, "ZORVIK_DetailedFrame.dlc");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_DetailedFrame, rxErrors) == 89, "ZORVIK_DetailedFrame.rxErrors");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_TxResult) == 24, "ZORVIK_TxResult size");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_TxResult, trackId) == 8, "ZORVIK_TxResult.trackId");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_TxResult, retries) == 20, "ZORVIK_TxResult.retries");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_BusStatus) == 20, "ZORVIK_BusStatus size");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_DeviceInfo) == 76, "ZORVIK_DeviceInfo size");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_DeviceInfo, channel) == 64, "ZORVIK_DeviceInfo.channel");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_DeviceInfo, termination) == 72, "ZORVIK_DeviceInfo.termination");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_Statistics) == 104, "ZORVIK_Statistics size");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Statistics, usbWritesRequested) == 56, "ZORVIK_Statistics.usbWritesRequested");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Statistics, rxQueued) == 88, "ZORVIK_Statistics.rxQueued");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Statistics, transmitReady) == 100, "ZORVIK_Statistics.transmitReady");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_Device) == 1028, "ZORVIK_Device size");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Device, vendorId) == 1024, "ZORVIK_Device.vendorId");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_Device, productId) == 1026, "ZORVIK_Device.productId");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_FilterRule) == 12, "ZORVIK_FilterRule size");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_HardwareFilter) == 108, "ZORVIK_HardwareFilter size");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_HardwareFilter, rules) == 12, "ZORVIK_HardwareFilter.rules");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_BaudScanResult) == 8, "ZORVIK_BaudScanResult size");
ZORVIK_STATIC_ASSERT(sizeof(ZORVIK_FdScanResult) == 60, "ZORVIK_FdScanResult size");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_FdScanResult, nominalTiming) == 20, "ZORVIK_FdScanResult.nominalTiming");
ZORVIK_STATIC_ASSERT(offsetof(ZORVIK_FdScanResult, dataTiming) == 40, "ZORVIK_FdScanResult.dataTiming");
#undef ZORVIK_STATIC_ASSERT

/* Interface version, 0x10000. Needs no session and no initialisation. */
ZORVIK_API uint32_t ZORVIK_CALL ZORVIK_GetApiVersion(void);

/* Adapters present. count receives every adapter found, also those that did not fit. */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Enumerate(ZORVIK_Device* list, uint32_t capacity, uint32_t* count);
/* Opens an adapter (path may be null or empty for any) and the process's single session. */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Open(const char* path, const ZORVIK_Config* config, ZORVIK_Handle* handle);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Close(ZORVIK_Handle handle);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Disconnect(ZORVIK_Handle handle);

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SendFrame(ZORVIK_Handle handle, const ZORVIK_Frame* frame, int32_t ackTimeoutMs,
                                                uint32_t retries, ZORVIK_TxResult* result);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SendBatch(ZORVIK_Handle handle, const ZORVIK_Frame* frames, uint32_t count,
                                                uint32_t* trackIds, uint32_t* accepted);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SendBatchContinuingOnTimeout(ZORVIK_Handle handle, const ZORVIK_Frame* frames,
                                                                   uint32_t count, uint32_t* trackIds,
                                                                   uint32_t* accepted);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadTxResults(ZORVIK_Handle handle, ZORVIK_TxResult* results, uint32_t capacity,
                                                    uint32_t* count, int32_t timeoutMs);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_CancelTx(ZORVIK_Handle handle);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_AbortTx(ZORVIK_Handle handle);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetLastTxError(ZORVIK_Handle handle, uint32_t* error);

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReceiveBatch(ZORVIK_Handle handle, ZORVIK_Frame* frames, uint32_t capacity,
                                                   uint32_t* count, int32_t timeoutMs);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReceiveDetailed(ZORVIK_Handle handle, ZORVIK_DetailedFrame* frames,
                                                      uint32_t capacity, uint32_t* count, int32_t timeoutMs);

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetDeviceInfo(ZORVIK_Handle handle, ZORVIK_DeviceInfo* info);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetBusStatus(ZORVIK_Handle handle, ZORVIK_BusStatus* status);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetStatistics(ZORVIK_Handle handle, ZORVIK_Statistics* stats);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SetTermination(ZORVIK_Handle handle, uint32_t enable);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SetHardwareFilter(ZORVIK_Handle handle, uint32_t channel,
                                                        const ZORVIK_HardwareFilter* filter, int32_t timeoutMs);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetHardwareFilter(ZORVIK_Handle handle, uint32_t channel,
                                                        ZORVIK_HardwareFilter* filter, int32_t timeoutMs);

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_StartBaudScan(ZORVIK_Handle handle);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadBaudScan(ZORVIK_Handle handle, ZORVIK_BaudScanResult* results,
                                                   uint32_t capacity, uint32_t* count, int32_t timeoutMs);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_StartFdBaudScan(ZORVIK_Handle handle, uint32_t channel, uint32_t* scanId,
                                                      int32_t timeoutMs);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadFdBaudScan(ZORVIK_Handle handle, uint32_t scanId,
                                                     ZORVIK_FdScanResult* result, int32_t timeoutMs);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_CancelFdBaudScan(ZORVIK_Handle handle, uint32_t scanId, int32_t timeoutMs);
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ApplyFdBaudScanResult(ZORVIK_Handle handle, uint32_t scanId, int32_t timeoutMs);

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Iap(ZORVIK_Handle handle, uint32_t op, uint32_t param1, uint32_t param2,
                                          const uint8_t* data, uint32_t length, uint32_t* version, int32_t timeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_H */
