/**
 * @file
 * @brief Plain C interface of zorvik, the host library for one USB-to-CAN / CAN FD adapter.
 *
 * Every function returns a signed 32-bit status code (ZORVIK_GetApiVersion() returns the
 * interface version). Records have fixed layouts; their sizes and key offsets are checked at
 * compile time in this header. Time-outs are in milliseconds.
 *
 * @mainpage zorvik C interface
 *
 * zorvik drives one USB-to-CAN / CAN FD adapter (USB vendor id 0x0CAA, product id 0x1250):
 * it lists the adapters present, opens one with the caller's bit timing, transmits frames and
 * reports for every frame whether the adapter acknowledged it, queues received frames for the
 * caller to drain, reads the adapter's identity, bus state and traffic statistics, switches its
 * bus terminator, reads and writes its hardware acceptance filter, runs its automatic bit-rate
 * scans and applies a scan result, and rewrites its firmware.
 *
 * @section zorvik_session Sessions and handles
 *
 * At most one adapter is open in a process at a time. ZORVIK_Open() creates the session and
 * issues its ::ZORVIK_Handle; ZORVIK_Close() ends it. A handle is valid from its open until its
 * close and is never issued again in the process. When the adapter is lost (unplugged, or
 * ZORVIK_Disconnect()), the session stays open: frames, transmit results and scan reports
 * already queued stay readable, every waiting call returns (a reader with
 * ::ZORVIK_ERR_NOT_CONNECTED once nothing is left to read), most other calls return
 * ::ZORVIK_ERR_NOT_CONNECTED, and ZORVIK_GetStatistics() and ZORVIK_GetLastTxError()
 * still answer. There is no reconnect: close the session and open a new one.
 *
 * @section zorvik_rules Rules every function follows
 *
 * - The argument checks come first, so a bad argument gives ::ZORVIK_ERR_INVALID_ARG even
 *   together with a bad handle (only the filter contents of ZORVIK_SetHardwareFilter() are
 *   checked after the handle). Then the handle is looked up (::ZORVIK_ERR_INVALID_HANDLE), then
 *   come the checks that depend on the session, the adapter and the work in progress.
 * - Outputs passed by pointer are cleared as early as each function states, usually as soon as
 *   the pointer is known to be non-NULL; a later failure leaves them cleared.
 * - Pointers are only tested for NULL. An array must hold the number of entries its count or
 *   capacity argument gives. Records are read and written in place during the call; no pointer
 *   into the caller's memory is kept after a function returns.
 * - No exception leaves a function; an internal failure is reported as
 *   ::ZORVIK_ERR_INTERNAL and the session goes on. No function calls back into the host.
 * - Time-outs of the reading functions (ZORVIK_ReceiveBatch(), ZORVIK_ReceiveDetailed(),
 *   ZORVIK_ReadTxResults(), ZORVIK_ReadBaudScan(), ZORVIK_ReadFdBaudScan()): -1 waits without
 *   limit, 0 does not wait, a positive value waits that many milliseconds on a monotonic clock.
 *   A value below -1 is taken as an unsigned number of milliseconds (about 49 days).
 *   Time-outs of requests to the adapter (filters, CAN FD scan start and cancel, applying a
 *   scan result, firmware steps other than the reset) must be at least 1; they bound the wait for the adapter's
 *   reply after the request was written.
 *
 * @section zorvik_threads Threads
 *
 * Every function may be called from any thread of the host, also from several threads at the
 * same time; the host needs no event loop of its own. Each open session runs one library thread
 * with its own Qt event loop; nothing of it runs on, or waits for, the host's threads or the
 * host's event loop, and it needs no Qt application object (see @ref zorvik_qt). Requests
 * that act on the adapter are carried out on the session thread one at a time, so such a call
 * may wait briefly for the requests of other threads. Reading received frames, transmit results and scan reports never waits for the
 * session thread.
 *
 * @section zorvik_qt Hosts that use Qt
 *
 * The library is built on Qt 6 Core. The Qt application object (QCoreApplication,
 * QGuiApplication, QApplication) is the host's alone: the library never creates one, never
 * replaces or destroys the host's, and works the same with or without it.
 * - A host without Qt (C, C++, C#, Python, ...) needs to do nothing.
 * - A host that uses Qt creates its application object as Qt requires, on the thread that first
 *   used Qt, normally in main(). It may do so before or after ZORVIK_Open(), need not run its
 *   event loop for the library, and may quit it or destroy the object while a session is open;
 *   the session goes on working and ZORVIK_Close() returns.
 * - The library's calls count as use of Qt on the calling thread. A host that creates its
 *   application object after its first ZORVIK_Open() therefore makes that first call on the
 *   thread that will create the object (normally main()). Creating it on any other thread is
 *   outside Qt's rules: Qt then warns "WARNING: QApplication was not created in the main()
 *   thread." (the session is not affected).
 *
 * A host that keeps to these rules sees no warning from the library or from Qt on its account.
 * The library's own log lines use the Qt logging categories "zorvik.*" and go to the host's Qt
 * message handler, if it has one. Each category passes warnings and critical messages only,
 * unless the host asks for more: QT_LOGGING_RULES (for example "zorvik.*.debug=true" for
 * everything) or QLoggingCategory::setFilterRules(). The library sets no process-wide Qt state
 * of the host's, such as the application's name or the logging rules.
 *
 * On Windows Qt writes log lines in the process's ANSI code page, which only the host
 * executable's manifest can set to UTF-8 (@c activeCodePage, Windows 10 1903 and later); without
 * it the library's Chinese log texts arrive as '?'. A host that cannot add a manifest installs
 * its own Qt message handler and writes the text as UTF-8 itself.
 *
 * @section zorvik_fork Hosts that fork (POSIX)
 *
 * A child process made by fork() after the parent has used the library (any call but
 * ZORVIK_GetApiVersion() that got past its argument checks) inherits a copy of the library's
 * state (the session, the adapters, the locks) but none of the threads behind it. In such a
 * child every function returns ::ZORVIK_ERR_NOT_CONNECTED at once, ZORVIK_Enumerate(),
 * ZORVIK_Open() and ZORVIK_Close() included, whatever the handle, for the rest of the child's
 * life (and in its own children); argument errors are still reported first as
 * ::ZORVIK_ERR_INVALID_ARG, and outputs a function clears on entry are still cleared.
 * ZORVIK_GetApiVersion() still answers. A child that needs an adapter starts afresh with one of
 * the exec functions. A child that inherited an open session ends with _exit() or exec, not
 * exit(): the library's exit-time cleanup would wait for the parent's threads. The parent's
 * session is not affected by the fork, and fork() does not wait for the parent's threads
 * blocked in a call. Windows has no fork().
 */
#ifndef ZORVIK_H
#define ZORVIK_H

#include <stdint.h>

/**
 * @def ZORVIK_CALL
 * @brief Calling convention of every exported function: @c __cdecl on Windows, the platform's
 *        default elsewhere.
 *
 * @def ZORVIK_API
 * @brief Marks the exported functions: imported from the shared library when a host includes
 *        this header, exported while the library itself is built (@c ZORVIK_BUILDING_LIBRARY).
 */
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

/** @brief Interface version returned by ZORVIK_GetApiVersion(). */
#define ZORVIK_API_VERSION 0x10000u

/**
 * @defgroup zorvik_codes Return codes
 * @brief Status codes of every function except ZORVIK_GetApiVersion().
 *
 * 0 is success; positive codes mean the call completed with a qualification; negative codes
 * are failures. Each function lists the codes it can return and when.
 * @{
 */
/* Return codes. */
/** @brief Success. */
#define ZORVIK_OK 0
/** @brief A read waited its whole time-out and found nothing, or a request was sent to the
 *         adapter but its reply did not arrive in time. */
#define ZORVIK_TIMEOUT 1
/** @brief Only part of the work fitted: fewer frames accepted than given (no room for their
 *         results), or more adapters present than the list holds. */
#define ZORVIK_PARTIAL 2
/** @brief What was asked for does not exist (yet): no bus report received, unknown or finished
 *         scan id, no applicable scan result, or the adapter answered a scan request with its
 *         status 4. */
#define ZORVIK_NO_DATA 3
/** @brief An argument failed a check, or the adapter refused a request as invalid. */
#define ZORVIK_ERR_INVALID_ARG (-1)
/** @brief The handle is 0, is not the current session's handle, or no session is open. */
#define ZORVIK_ERR_INVALID_HANDLE (-2)
/** @brief ZORVIK_Open() found no adapter. */
#define ZORVIK_ERR_NO_DEVICE (-3)
/** @brief A session is already open (ZORVIK_Open()), the request conflicts with work in
 *         progress (a scan, a scan-result apply, a firmware step, frames awaiting results), or
 *         the adapter answered that it is busy. */
#define ZORVIK_ERR_BUSY (-4)
/** @brief The adapter is not (or no longer) connected, it is being disconnected, or the
 *         session's thread is no longer running. */
#define ZORVIK_ERR_NOT_CONNECTED (-5)
/** @brief A device, USB or reply failure: listing failed, the adapter failed to open, a write
 *         failed, a reply was missing, malformed or reported an error, the transmit pipeline has
 *         stopped, or the CAN channel is closed. */
#define ZORVIK_ERR_IO (-6)
/** @brief An unexpected failure inside the library (for example memory exhaustion); the
 *         request was abandoned, the session goes on. */
#define ZORVIK_ERR_INTERNAL (-7)
/** @} */

/**
 * @defgroup zorvik_constants Flags, statuses and other constants
 * @{
 */
/* Frame flag bits (ZORVIK_Frame.flags). */
/** @brief ZORVIK_Frame::flags: 29-bit identifier. */
#define ZORVIK_FLAG_EXTENDED 0x01u
/** @brief ZORVIK_Frame::flags: remote frame. */
#define ZORVIK_FLAG_REMOTE 0x02u
/** @brief ZORVIK_Frame::flags: CAN FD frame format. */
#define ZORVIK_FLAG_FD 0x04u
/** @brief ZORVIK_Frame::flags: bit-rate switch in the data phase (CAN FD frames only). */
#define ZORVIK_FLAG_BRS 0x08u
#define ZORVIK_FLAG_ESI 0x10u   /**< @brief ZORVIK_Frame::flags: error state indicator; receive
                                     only (a frame to transmit with it is refused). */
#define ZORVIK_FLAG_ERROR 0x20u /**< @brief ZORVIK_Frame::flags: the adapter reported the frame
                                     together with a bus error; receive only (a frame to transmit
                                     with it is refused). */

/* Per-frame transmit status (ZORVIK_TxResult.status). */
/** @brief ZORVIK_TxResult::status: the adapter acknowledged the frame (@c errorCode 0,
 *         @c timestampUs set). */
#define ZORVIK_TX_ACKNOWLEDGED 1
/** @brief ZORVIK_TxResult::status: the USB write of the frame's batch failed; @c errorCode is
 *         the platform error, 29 when it gave none, 13 when the batch could not be built. */
#define ZORVIK_TX_WRITE_FAILED 2
/** @brief ZORVIK_TxResult::status: cancelled (ZORVIK_CancelTx(), ZORVIK_AbortTx()), or never
 *         written because transmission stopped (@c errorCode 0). */
#define ZORVIK_TX_CANCELLED 3
/** @brief ZORVIK_TxResult::status: written but not acknowledged: @c errorCode 121 when its
 *         acknowledgement deadline passed, 0 when transmission stopped or was aborted after the
 *         frame was written. */
#define ZORVIK_TX_NOT_ACKNOWLEDGED 4

/* Modes (ZORVIK_Config.mode). */
/** @brief ZORVIK_Config::mode: classic CAN. */
#define ZORVIK_MODE_CLASSIC 0u
/** @brief ZORVIK_Config::mode: CAN FD (nominal and data-phase timing). */
#define ZORVIK_MODE_FD 1u

/* Firmware update steps (ZORVIK_Iap op). */
/** @brief ZORVIK_Iap() step: read the firmware update version. */
#define ZORVIK_IAP_READ_VERSION 0u
/** @brief ZORVIK_Iap() step: start an update. */
#define ZORVIK_IAP_START 1u
/** @brief ZORVIK_Iap() step: write one data block of 1 to 32 bytes. */
#define ZORVIK_IAP_DATA 2u
/** @brief ZORVIK_Iap() step: end the update. */
#define ZORVIK_IAP_END 3u
/** @brief ZORVIK_Iap() step: reset the adapter (no reply is awaited). */
#define ZORVIK_IAP_RESET 4u

/* Kinds of ZORVIK_FdScanResult records. */
/** @brief ZORVIK_FdScanResult::kind: a candidate timing found while the scan runs. */
#define ZORVIK_FD_SCAN_CANDIDATE 1u
/** @brief ZORVIK_FdScanResult::kind: the final result of the scan. */
#define ZORVIK_FD_SCAN_FINAL 2u

/** @brief USB vendor id of the adapter; every ZORVIK_Device::vendorId. */
#define ZORVIK_VENDOR_ID 0x0CAAu
/** @brief USB product id of the adapter; every ZORVIK_Device::productId. */
#define ZORVIK_PRODUCT_ID 0x1250u
/** @} */

/**
 * @defgroup zorvik_records Records
 * @brief Plain records with fixed layouts, allocated by the caller.
 *
 * Little-endian, natural alignment, no gaps except the named reserved fields; the sizes are
 * checked at compile time at the end of this group.
 * @{
 */

/**
 * @brief Identifies the open session.
 *
 * 0 is never a valid handle. Each successful ZORVIK_Open() issues the value after the last one
 * issued in the process (after 0xFFFFFFFFFFFFFFFF comes 1), so a closed session's handle stays
 * invalid; a failed open issues none.
 */
typedef uint64_t ZORVIK_Handle;

/**
 * @brief One bit-timing set (20 bytes).
 *
 * Valid exactly when every field lies in its range below; the same rule checks every timing
 * given to or reported by the library. ZORVIK_Open() hands the values to the adapter as given.
 */
typedef struct ZORVIK_BitTiming {
    int32_t bitrate;    /**< Bit rate in bit/s; greater than 0. */
    uint32_t prescaler; /**< Prescaler, 1 to 1024. */
    uint32_t timeSeg1;  /**< Time segment 1, 1 to 16. */
    uint32_t timeSeg2;  /**< Time segment 2, 1 to 8. */
    uint32_t sjw;       /**< Synchronisation jump width, 0 to the smaller of @c timeSeg2 and 4. */
} ZORVIK_BitTiming;

/**
 * @brief Parameters of ZORVIK_Open() (60 bytes).
 *
 * ZORVIK_Open() refuses a record that breaks any rule below with ::ZORVIK_ERR_INVALID_ARG and
 * copies an accepted one; the caller's record is not read afterwards. The queues are allocated
 * whole when the session opens: 96 bytes per receive slot (12 MiB at the default capacity) and
 * 24 bytes per transmit-result slot.
 */
typedef struct ZORVIK_Config {
    uint32_t structSize; /**< Must be sizeof(ZORVIK_Config), 60. */
    uint32_t channel;    /**< CAN channel of the adapter; must be 0. */
    uint32_t mode;       /**< ::ZORVIK_MODE_CLASSIC or ::ZORVIK_MODE_FD; nothing else. */
    ZORVIK_BitTiming nominalTiming; /**< Arbitration-phase timing; always checked. */
    ZORVIK_BitTiming dataTiming;    /**< Data-phase timing; checked and used only in
                                         ::ZORVIK_MODE_FD, ignored (not even checked) in classic
                                         mode. */
    uint32_t rxQueueCapacity;  /**< Receive queue size in frames; 0 selects 131072; at most
                                    262144. */
    uint32_t txResultCapacity; /**< Transmit-result queue size in results; 0 selects 16384; at
                                    most 262144. It also bounds the frames that may await their
                                    results (see ZORVIK_SendBatch()). */
} ZORVIK_Config;

/**
 * @brief One CAN or CAN FD frame, for both directions (80 bytes).
 *
 * Transmit rules, checked for every frame before any frame of a call is queued (a frame that
 * breaks one gives ::ZORVIK_ERR_INVALID_ARG):
 * - @c flags uses only ::ZORVIK_FLAG_EXTENDED, ::ZORVIK_FLAG_REMOTE, ::ZORVIK_FLAG_FD and
 *   ::ZORVIK_FLAG_BRS (at most 0x0F);
 * - @c id is at most 0x7FF, or at most 0x1FFFFFFF with ::ZORVIK_FLAG_EXTENDED;
 * - @c channel equals the session's ZORVIK_Config::channel (0);
 * - in a classic session, and for every remote frame: neither ::ZORVIK_FLAG_FD nor
 *   ::ZORVIK_FLAG_BRS, and @c length at most 8;
 * - in a CAN FD session, every data frame carries ::ZORVIK_FLAG_FD (::ZORVIK_FLAG_BRS is
 *   optional) and @c length is 0 to 8, 12, 16, 20, 24, 32, 48 or 64.
 *
 * A session is a CAN FD session when it was opened in ::ZORVIK_MODE_FD or after
 * ZORVIK_ApplyFdBaudScanResult() succeeded.
 */
typedef struct ZORVIK_Frame {
    uint64_t timestampUs; /**< Receive: the frame's time in microseconds, the adapter's clock
                               extended to 64 bits. Transmit: ignored. */
    uint32_t id;          /**< Identifier; limits above. */
    uint8_t flags;        /**< ZORVIK_FLAG_* bits. Receive may add ::ZORVIK_FLAG_ESI and
                               ::ZORVIK_FLAG_ERROR. */
    uint8_t length;       /**< Number of data bytes; for a remote frame the requested length
                               (no data is sent or received). */
    uint8_t channel;      /**< CAN channel. Transmit: must equal the session's channel.
                               Receive: the channel the adapter reported (low byte). */
    uint8_t reserved;     /**< 0 on receive; ignored on transmit. */
    uint8_t data[64];     /**< Data bytes; only the first @c length count on transmit. Receive
                               fills the bytes the adapter delivered (at most 64) and zeroes the
                               rest; a remote frame's data is all zero. */
} ZORVIK_Frame;

/**
 * @brief A received frame with the further details the adapter reported with it (96 bytes);
 *        filled by ZORVIK_ReceiveDetailed().
 */
typedef struct ZORVIK_DetailedFrame {
    ZORVIK_Frame frame;    /**< The frame, exactly as ZORVIK_ReceiveBatch() returns it. */
    uint32_t seq;          /**< The frame's 16-bit sequence number in the adapter's receive
                                stream, zero-extended. */
    uint8_t dlc;           /**< The DLC code as received; 0xFF when none was reported and it
                                follows from @c frame.length. */
    uint8_t detailFlag;    /**< The adapter's detail flag; 0 for frames taken from the
                                adapter's received-frame batches. */
    uint8_t busState;      /**< Bus state reported with the frame. */
    uint8_t lastErrorCode; /**< Last CAN error code reported with the frame. */
    uint8_t txErrors;      /**< Transmit error counter reported with the frame. */
    uint8_t rxErrors;      /**< Receive error counter reported with the frame. */
    uint8_t reserved[6];   /**< Always 0. */
} ZORVIK_DetailedFrame;

/**
 * @brief The outcome of one transmitted frame (24 bytes).
 *
 * Every frame a transmit call accepted gets exactly one result: a ZORVIK_SendFrame() frame in
 * that call's record (unless the call returned ::ZORVIK_ERR_NOT_CONNECTED), a batch frame in
 * the transmit-result queue (ZORVIK_ReadTxResults()). Frames still queued or in flight get
 * their results also when the connection ends.
 */
typedef struct ZORVIK_TxResult {
    uint64_t timestampUs; /**< The adapter's acknowledgement time in microseconds; 0 when the
                               outcome carries none. */
    uint32_t trackId;     /**< The track id the transmit call issued for the frame. */
    int32_t status;       /**< ::ZORVIK_TX_ACKNOWLEDGED, ::ZORVIK_TX_WRITE_FAILED,
                               ::ZORVIK_TX_CANCELLED or ::ZORVIK_TX_NOT_ACKNOWLEDGED; 0 only in a
                               record that holds no outcome (a cleared record). */
    uint32_t errorCode;   /**< Error code of the outcome, 0 when none; see the status values. */
    int32_t retries;      /**< Retransmissions made for the frame; 0 for a frame cancelled
                               before it was sent. */
} ZORVIK_TxResult;

/**
 * @brief One of the adapter's bus diagnostic reports (20 bytes); filled by ZORVIK_GetBusStatus().
 *
 * Each field is the value of the report, widened to 32 bits.
 */
typedef struct ZORVIK_BusStatus {
    uint32_t busState;      /**< Bus state. */
    uint32_t lastErrorCode; /**< Last CAN error code. */
    uint32_t txErrorCount;  /**< Transmit error counter. */
    uint32_t rxErrorCount;  /**< Receive error counter. */
    uint32_t baseTimeUs;    /**< The report's time value in microseconds. */
} ZORVIK_BusStatus;

/** @brief Identity and settings of the open adapter (76 bytes); filled by ZORVIK_GetDeviceInfo(). */
typedef struct ZORVIK_DeviceInfo {
    char identity[64];    /**< The adapter's serial number and firmware version as read at the
                               open, in UTF-8, for example "5a0000000001-V1.2.3"; at most 63
                               bytes, always zero-terminated, the rest zero. */
    uint32_t channel;     /**< The session's channel (0). */
    uint32_t mode;        /**< The session's mode: ::ZORVIK_MODE_FD after a successful
                               ZORVIK_ApplyFdBaudScanResult(). */
    uint32_t termination; /**< 1 when the 120 ohm bus terminator is on as last set by
                               ZORVIK_SetTermination() or reported by the adapter, else 0. Every
                               open switches it off. */
} ZORVIK_DeviceInfo;

/**
 * @brief Traffic statistics of the session (104 bytes); filled by ZORVIK_GetStatistics().
 *
 * The counters count from the session's open; all fields are taken at one instant, so they are
 * consistent with each other.
 */
typedef struct ZORVIK_Statistics {
    uint64_t rxFrames;          /**< Received frames offered to the receive queue (frames that
                                     arrive while a bit-rate scan runs, a scan result is being
                                     applied, the channel is closed or the adapter is not
                                     connected are dropped without being counted). */
    uint64_t rxOverflow;        /**< Of those, frames dropped because the receive queue was full
                                     (the queue keeps the oldest frames). */
    uint64_t txSubmitted;       /**< Frames accepted by the transmit calls. */
    uint64_t txAcknowledged;    /**< Results with ::ZORVIK_TX_ACKNOWLEDGED. */
    uint64_t txFailed;          /**< Results with ::ZORVIK_TX_WRITE_FAILED. */
    uint64_t txCancelled;       /**< Results with ::ZORVIK_TX_CANCELLED. */
    uint64_t txOtherResults;    /**< Results with any other status (::ZORVIK_TX_NOT_ACKNOWLEDGED). */
    uint64_t usbWritesRequested; /**< Bytes handed to USB writes of the transmit pipe. */
    uint64_t usbWritesSucceeded; /**< Of those, bytes the writes completed. */
    uint64_t usbWritesFailed;    /**< Of those, bytes of failed or incomplete writes. */
    uint64_t usbWriteFailures;   /**< Number of failed or incomplete writes of the transmit
                                      pipe. */
    uint32_t rxQueued;          /**< Frames waiting in the receive queue. */
    uint32_t txResultsQueued;   /**< Results waiting in the transmit-result queue. */
    uint32_t connected;         /**< 1 while the adapter is connected, else 0. */
    uint32_t transmitReady;     /**< 1 when a transmit call would be accepted now: connected,
                                     transmission running and not stopped by a fault, no classic
                                     scan started, no CAN FD scan running, no scan result being
                                     applied and the channel open; else 0. Room for results is
                                     not considered. */
} ZORVIK_Statistics;

/** @brief One adapter found by ZORVIK_Enumerate() (1028 bytes). */
typedef struct ZORVIK_Device {
    char path[1024];    /**< The device path in UTF-8, zero-terminated, the rest zero; accepted
                             by ZORVIK_Open() in any letter case. */
    uint16_t vendorId;  /**< Always ::ZORVIK_VENDOR_ID. */
    uint16_t productId; /**< Always ::ZORVIK_PRODUCT_ID. */
} ZORVIK_Device;

/**
 * @brief One rule of the hardware acceptance filter (12 bytes).
 *
 * @c first and @c second are two identifier values that the adapter interprets; each is at most
 * 0x7FF in a standard rule and at most 0x1FFFFFFF in an extended one.
 */
typedef struct ZORVIK_FilterRule {
    uint32_t idType; /**< 0 standard, 1 extended (11- or 29-bit identifiers); nothing else. */
    uint32_t first;  /**< First identifier value. */
    uint32_t second; /**< Second identifier value. */
} ZORVIK_FilterRule;

/** @brief The adapter's hardware acceptance filter (108 bytes). */
typedef struct ZORVIK_HardwareFilter {
    uint32_t enabled;  /**< 1 filtering on, 0 off. */
    uint32_t count;    /**< Rules in use: 0 when off, 1 to 8 when on. */
    uint32_t capacity; /**< Rule slots the adapter has (at most 8); reported by
                            ZORVIK_GetHardwareFilter(), ignored by ZORVIK_SetHardwareFilter(). */
    ZORVIK_FilterRule rules[8]; /**< The rules; only the first @c count are used. Read reports
                                     zero in the others. */
} ZORVIK_HardwareFilter;

/** @brief One report of the classic automatic bit-rate scan (8 bytes); see ZORVIK_ReadBaudScan(). */
typedef struct ZORVIK_BaudScanResult {
    uint32_t bitrateKbps; /**< Bit rate the adapter reports, in kbit/s. */
    uint32_t status;      /**< The adapter's status byte for it. */
} ZORVIK_BaudScanResult;

/**
 * @brief One record of a CAN FD bit-rate scan (60 bytes); see ZORVIK_ReadFdBaudScan().
 *
 * Candidates (@c kind ::ZORVIK_FD_SCAN_CANDIDATE, @c status 0) carry two valid timings. The
 * final record (@c kind ::ZORVIK_FD_SCAN_FINAL) carries the adapter's final status:
 * 0x10 both timings found (both valid; only this result can be applied), 0x11 only the nominal
 * timing found (valid nominal timing, data bit rate 0), 0x14 the adapter closed the CAN channel
 * (from then on the session neither receives nor transmits), and 0x12, 0x13 or 0x05 passed on
 * as the adapter reported them. Timings are as reported (for the use of the reported SJW see
 * ZORVIK_ApplyFdBaudScanResult()).
 */
typedef struct ZORVIK_FdScanResult {
    uint32_t scanId; /**< The scan the record belongs to. */
    uint32_t kind;   /**< ::ZORVIK_FD_SCAN_CANDIDATE or ::ZORVIK_FD_SCAN_FINAL. */
    uint32_t status; /**< 0 for candidates; the adapter's final status for the final record. */
    uint32_t index;  /**< The adapter's candidate number. */
    uint32_t total;  /**< The adapter's second counter; never below @c index. */
    ZORVIK_BitTiming nominalTiming; /**< Arbitration-phase timing found. */
    ZORVIK_BitTiming dataTiming;    /**< Data-phase timing found; its bit rate is 0 when only
                                         a nominal timing was found. */
} ZORVIK_FdScanResult;

/** @cond ZORVIK_LAYOUT_CHECKS */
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
/** @endcond */
/** @} */

/**
 * @defgroup zorvik_session_calls Version, enumeration and the session
 * @{
 */

/**
 * @brief Interface version of the library.
 *
 * Needs no session and no initialisation, touches no state and never blocks. Any thread.
 *
 * @return ::ZORVIK_API_VERSION (0x10000).
 */
ZORVIK_API uint32_t ZORVIK_CALL ZORVIK_GetApiVersion(void);

/**
 * @brief Lists the adapters present. @p count receives every adapter found, also those that
 *        did not fit.
 *
 * Walks the USB device interfaces present and reports each one whose path contains
 * `vid_0caa&pid_1250` (any letter case), in the order found. Entry i (i below @p capacity) is
 * zeroed and filled with the path and the vendor and product ids; entries beyond what was
 * filled are not touched. To size a list, call first with @p list NULL and @p capacity 0.
 *
 * Takes no library lock: it may run at any time, also while a session is open, whose adapter is
 * listed too. Blocks for the platform's walk of the device interfaces. Any thread.
 *
 * @param[out] list     Array of @p capacity entries; may be NULL only when @p capacity is 0.
 * @param      capacity Number of entries of @p list; 0 only counts.
 * @param[out] count    Receives the number of adapters found. Must not be NULL. Set to 0 once
 *                      the arguments have passed their checks; left untouched when they fail.
 *
 * @retval ZORVIK_OK                Every adapter found fitted (always so with @p capacity 0).
 * @retval ZORVIK_PARTIAL           @p capacity is not 0 and more adapters were found: the first
 *                                  @p capacity are filled, @p count holds the total.
 * @retval ZORVIK_ERR_INVALID_ARG   @p count is NULL, or @p list is NULL with @p capacity not 0.
 * @retval ZORVIK_ERR_IO            The device interfaces could not be listed or their walk ended
 *                                  on an unexpected error, or a path longer than 1023 bytes in
 *                                  UTF-8 was found (the walk stops there). Entries filled and
 *                                  the count reached so far remain.
 * @retval ZORVIK_ERR_INTERNAL      Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Enumerate(ZORVIK_Device* list, uint32_t capacity, uint32_t* count);
/**
 * @brief Opens an adapter (path may be null or empty for any) and the process's single
 *        session.
 *
 * After the checks of @p config, and only when no session is open, @p path is checked and the
 * adapters present are counted (only that some adapter is present is checked, not that the one
 * named by @p path is among them). The session's thread then opens the adapter: it reads the
 * adapter's identity, opens the CAN channel with the configured timing, switches the bus
 * terminator off and starts transmission. On success the new session is connected and
 * @p handle holds its handle. A failed open leaves no session behind and issues no handle.
 *
 * Blocks until the adapter is open or has failed to open: each of the open's two exchanges with
 * the adapter waits up to 1 s for its reply. Meanwhile every call that takes a handle, and a
 * second ZORVIK_Open(), waits for it; ZORVIK_Enumerate() does not. Any thread.
 *
 * @param[in]  path   NULL or "" to open the adapter the device layer finds first; otherwise a
 *                    UTF-8 device path as ZORVIK_Enumerate() reports it. It must begin with the
 *                    device-path prefix (two backslashes, a question mark, a backslash and
 *                    `USB#`) and contain `vid_0caa&pid_1250`, both in any letter case.
 * @param[in]  config Session parameters, see ::ZORVIK_Config; must not be NULL. Copied.
 * @param[out] handle Receives the new handle. Must not be NULL. Set to 0 first; stays 0 on
 *                    every failure.
 *
 * @retval ZORVIK_OK              The session is open and connected; @p handle holds its handle.
 * @retval ZORVIK_ERR_INVALID_ARG @p handle is NULL (nothing written); @p config is NULL or
 *                                breaks a rule of ::ZORVIK_Config (checked first, in the order
 *                                @c structSize, @c mode, @c channel, @c nominalTiming,
 *                                @c dataTiming in CAN FD mode, the two capacities); or, with no
 *                                session open, @p path is not of the adapter's form.
 * @retval ZORVIK_ERR_BUSY        A session is already open; it is left untouched. (Checked
 *                                before @p path.)
 * @retval ZORVIK_ERR_NO_DEVICE   No adapter is present, whatever @p path names.
 * @retval ZORVIK_ERR_IO          Listing the adapters failed (as in ZORVIK_Enumerate()), or the
 *                                adapter could not be opened (for example @p path names an
 *                                adapter that is not present), did not answer its identity
 *                                request or did not confirm the CAN open.
 * @retval ZORVIK_ERR_INTERNAL    Internal failure, also on the session thread while opening.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Open(const char* path, const ZORVIK_Config* config, ZORVIK_Handle* handle);
/**
 * @brief Closes the session: disconnects the adapter, ends the session thread and invalidates
 *        @p handle.
 *
 * Runs the same disconnect sequence as ZORVIK_Disconnect() when the adapter is still connected
 * (every frame still queued or in flight gets its result), then ends the session's thread and
 * releases the session. Every wait of another thread on the session ends (with
 * ::ZORVIK_ERR_NOT_CONNECTED, or ::ZORVIK_OK with an outcome for a waiting ZORVIK_SendFrame());
 * calls still running on the session finish safely, and later calls with @p handle return
 * ::ZORVIK_ERR_INVALID_HANDLE.
 *
 * Blocks until the session thread has ended: it waits for a request of another thread that the
 * session thread is carrying out, for the transmit worker and for the USB receive threads to
 * stop; it does not wait for the reply of a firmware step or of a scan-result apply in progress
 * (those end with ::ZORVIK_ERR_NOT_CONNECTED). Meanwhile every call that takes a handle, and
 * ZORVIK_Open(), waits for it. Any thread.
 *
 * @param handle The session's handle.
 *
 * @retval ZORVIK_OK                 The session is closed.
 * @retval ZORVIK_ERR_INVALID_HANDLE @p handle is 0 or not the current session's, or no session
 *                                   is open.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Close(ZORVIK_Handle handle);
/**
 * @brief Disconnects the adapter and keeps the session.
 *
 * Stops transmission (frames still queued come back as ::ZORVIK_TX_CANCELLED, frames in flight
 * are settled), stops reception and releases the adapter; then the session counts as not
 * connected and every wait on it ends with ::ZORVIK_ERR_NOT_CONNECTED. The session stays open
 * with everything already queued readable; see @ref zorvik_session. Calling it again, or after
 * the adapter was lost, does nothing and returns ::ZORVIK_OK.
 *
 * Blocks while the disconnect sequence runs on the session thread: it waits for the transmit
 * worker and the USB receive threads to stop, and for requests of other threads ahead of it.
 * Any thread.
 *
 * @param handle The session's handle.
 *
 * @retval ZORVIK_OK                 Disconnected (or already disconnected).
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The session thread is no longer running (only after an
 *                                   internal failure).
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Disconnect(ZORVIK_Handle handle);
/** @} */

/**
 * @defgroup zorvik_tx Transmit
 *
 * Every accepted frame gets a track id: nonzero, one more than the last id issued in the
 * session (0 is skipped on wrap-around, and so is an id whose ZORVIK_SendFrame() is still
 * waiting). Transmit calls of several threads are served one at a time, and their track ids
 * follow the order in which they are served. A frame is accepted only while there is room for its result: room is
 * ZORVIK_Config::txResultCapacity minus the results waiting in the transmit-result queue minus
 * the frames awaiting their results.
 * @{
 */

/**
 * @brief Sends one frame and waits for its outcome.
 *
 * The frame is checked (rules at ::ZORVIK_Frame), queued behind the frames already waiting and
 * sent; the adapter must acknowledge it within @p ackTimeoutMs of each send. Without an
 * acknowledgement it is sent again up to @p retries times, then settled alone as
 * ::ZORVIK_TX_NOT_ACKNOWLEDGED with @c errorCode 121; that does not stop transmission of other
 * frames. The outcome goes to @p result only, never to the transmit-result queue.
 *
 * Blocks until the outcome is known; there is no time limit of its own. Once the frame is first
 * written this takes about (@p retries + 1) x @p ackTimeoutMs at most (25 s at the limits),
 * plus the time of the frames queued before it. ZORVIK_CancelTx(), ZORVIK_AbortTx(),
 * ZORVIK_Disconnect(), ZORVIK_Close() and the loss of the adapter end it early. Any thread.
 *
 * @param handle       The session's handle.
 * @param[in]  frame   The frame; must not be NULL.
 * @param ackTimeoutMs Time for each acknowledgement, 200 to 5000 ms.
 * @param retries      Retransmissions without an acknowledgement, 0 to 4.
 * @param[out] result  Receives the outcome (see ::ZORVIK_TxResult). Must not be NULL. Zeroed
 *                     first, also when a later check fails. It is written by a library thread
 *                     while the call waits: leave it alone until the call returns.
 *
 * @retval ZORVIK_OK                 @p result holds the outcome, whatever its status.
 * @retval ZORVIK_PARTIAL            Not accepted: no room for its result (see above); @p result
 *                                   stays zero. Reading batch results makes room.
 * @retval ZORVIK_ERR_INVALID_ARG    @p result is NULL (nothing written), @p frame is NULL,
 *                                   @p ackTimeoutMs or @p retries is out of range, or the frame
 *                                   breaks a transmit rule.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_BUSY           A classic bit-rate scan was started in this session, a CAN
 *                                   FD scan runs, or a scan result is being applied.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected or is being disconnected, or
 *                                   the connection ended while the call waited and no outcome
 *                                   had been written (none is written later).
 * @retval ZORVIK_ERR_IO             Transmission has stopped for this session (a USB write
 *                                   failed or a batch frame went unacknowledged, see
 *                                   ZORVIK_SendBatch()), or the CAN channel is closed (after a
 *                                   failed ZORVIK_ApplyFdBaudScanResult() or a CAN FD scan that
 *                                   ended with the channel closed).
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SendFrame(ZORVIK_Handle handle, const ZORVIK_Frame* frame, int32_t ackTimeoutMs,
                                                uint32_t retries, ZORVIK_TxResult* result);
/**
 * @brief Queues frames for transmission and returns at once.
 *
 * Every frame is checked (rules at ::ZORVIK_Frame) before any is queued; one bad frame refuses
 * the whole call. Then the frames are accepted in order as far as there is room for their
 * results; the accepted ones are always the first @p accepted frames. Each accepted frame
 * later gets exactly one result in the transmit-result queue (ZORVIK_ReadTxResults()).
 *
 * The adapter must acknowledge each frame within 5000 ms of its first send; meanwhile an
 * unacknowledged frame is sent again about every second, up to 4 times. A frame still
 * unacknowledged after 5000 ms gets ::ZORVIK_TX_NOT_ACKNOWLEDGED with @c errorCode 121 and stops
 * transmission for the rest of the session: the other frames get their results (queued ones
 * ::ZORVIK_TX_CANCELLED), ZORVIK_GetLastTxError() reports 121, and later transmit calls return
 * ::ZORVIK_ERR_IO. A USB write that fails for good stops transmission the same way, its
 * batch's frames getting ::ZORVIK_TX_WRITE_FAILED (a write that only timed out is recovered and
 * repeated). ZORVIK_SendBatchContinuingOnTimeout() settles a missing acknowledgement without
 * stopping.
 *
 * Blocks only for one request on the session thread, never for acknowledgements or for room.
 * Any thread.
 *
 * @param handle        The session's handle.
 * @param[in]  frames   Array of @p count frames; must not be NULL.
 * @param count         Number of frames, 1 to 65536.
 * @param[out] trackIds Array of @p count entries; must not be NULL. Entry i receives the track
 *                      id of frame i for the first @p accepted frames; the rest is untouched.
 * @param[out] accepted Receives the number of frames accepted. Must not be NULL. Set to 0
 *                      first, also when a later check fails.
 *
 * @retval ZORVIK_OK                 All @p count frames were accepted.
 * @retval ZORVIK_PARTIAL            Only the first @p accepted frames (possibly none) were
 *                                   accepted, for lack of room for results; read results to
 *                                   make room.
 * @retval ZORVIK_ERR_INVALID_ARG    @p accepted is NULL (nothing written); @p frames or
 *                                   @p trackIds is NULL; @p count is out of range; or a frame
 *                                   breaks a transmit rule (nothing queued).
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_BUSY           A classic bit-rate scan was started in this session, a CAN
 *                                   FD scan runs, or a scan result is being applied.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected or is being disconnected.
 * @retval ZORVIK_ERR_IO             Transmission has stopped for this session, or the CAN
 *                                   channel is closed.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure; the frames counted in @p accepted before
 *                                   it were queued and get their results.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SendBatch(ZORVIK_Handle handle, const ZORVIK_Frame* frames, uint32_t count,
                                                uint32_t* trackIds, uint32_t* accepted);
/**
 * @brief Queues frames like ZORVIK_SendBatch(), but a frame that goes unacknowledged does not
 *        stop transmission.
 *
 * Same arguments, checks, acknowledgement rule, return codes and blocking as
 * ZORVIK_SendBatch(). The difference: a frame whose USB write completed and that is still
 * unacknowledged 5000 ms after its first send is settled alone as
 * ::ZORVIK_TX_NOT_ACKNOWLEDGED with @c errorCode 121, and transmission goes on with the next
 * frames; ZORVIK_GetLastTxError() is not changed by it. A frame whose last USB write did not
 * complete still stops transmission as with ZORVIK_SendBatch().
 *
 * @param handle        The session's handle.
 * @param[in]  frames   Array of @p count frames; must not be NULL.
 * @param count         Number of frames, 1 to 65536.
 * @param[out] trackIds Array of @p count entries; must not be NULL; filled as by
 *                      ZORVIK_SendBatch().
 * @param[out] accepted Receives the number of frames accepted. Must not be NULL. Set to 0
 *                      first.
 *
 * @return The codes of ZORVIK_SendBatch(), for the same reasons.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SendBatchContinuingOnTimeout(ZORVIK_Handle handle, const ZORVIK_Frame* frames,
                                                                   uint32_t count, uint32_t* trackIds,
                                                                   uint32_t* accepted);
/**
 * @brief Takes the oldest results from the transmit-result queue.
 *
 * The queue holds the results of ZORVIK_SendBatch() and ZORVIK_SendBatchContinuingOnTimeout()
 * frames in the order they were settled, which need not be the order of their track ids.
 * Returns as soon as at least one result is queued, with up to @p capacity of them, oldest
 * first; it never waits to fill @p capacity. Results stay readable after the connection ended.
 *
 * Blocks up to @p timeoutMs while the queue is empty (see @ref zorvik_rules); does not wait
 * for the session thread. Any thread; concurrent readers never receive the same result.
 *
 * @param handle       The session's handle.
 * @param[out] results Array of @p capacity entries; must not be NULL.
 * @param capacity     Number of entries of @p results; at least 1.
 * @param[out] count   Receives the number of results taken. Must not be NULL. Set to 0 first,
 *                     also when a later check fails.
 * @param timeoutMs    -1 without limit, 0 no wait, else milliseconds.
 *
 * @retval ZORVIK_OK                 @p count results (at least 1) were taken.
 * @retval ZORVIK_TIMEOUT            The queue stayed empty for @p timeoutMs while connected.
 * @retval ZORVIK_ERR_INVALID_ARG    @p count is NULL (nothing written), @p results is NULL, or
 *                                   @p capacity is 0.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The queue is empty and the adapter is not connected, at the
 *                                   start or when the connection ends during the wait.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadTxResults(ZORVIK_Handle handle, ZORVIK_TxResult* results, uint32_t capacity,
                                                    uint32_t* count, int32_t timeoutMs);
/**
 * @brief Cancels every frame still waiting to be sent.
 *
 * Every accepted frame not yet taken for sending is removed from the transmit queue; its
 * result (::ZORVIK_TX_CANCELLED, @c errorCode 0, @c retries 0) is delivered before the call
 * returns, into the transmit-result queue or into the record of a waiting ZORVIK_SendFrame().
 * Frames already written are not affected.
 *
 * Blocks for one request on the session thread. Any thread.
 *
 * @param handle The session's handle.
 *
 * @retval ZORVIK_OK                 Done (also when nothing was waiting).
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_CancelTx(ZORVIK_Handle handle);
/**
 * @brief Cancels like ZORVIK_CancelTx() and also aborts the frames in flight.
 *
 * Frames still waiting come back as by ZORVIK_CancelTx() before the call returns. While
 * transmission runs, the USB write in progress is also aborted and every frame in flight is
 * settled with @c errorCode 0: ::ZORVIK_TX_NOT_ACKNOWLEDGED when it was (or may have been)
 * written, ::ZORVIK_TX_CANCELLED when it never was. Those results arrive shortly after the call
 * returns. Transmission then goes on with later frames.
 *
 * Blocks for one request on the session thread. Any thread.
 *
 * @param handle The session's handle.
 *
 * @retval ZORVIK_OK                 Done.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_AbortTx(ZORVIK_Handle handle);
/**
 * @brief Reads the session's last transmit error code.
 *
 * 0 until a transmit error occurs in the session; then the code of the last one: the platform
 * error of a failed USB write of a batch (29 when it gave none) or of a failed recovery of the
 * transmit pipe (31 when none), 121 when a ZORVIK_SendBatch() frame went unacknowledged, 1450
 * when the transmit sequence numbers ran out. Frames settled alone by their time-out
 * (ZORVIK_SendFrame(), ZORVIK_SendBatchContinuingOnTimeout()) do not change it. Also answers
 * after the adapter was lost.
 *
 * Blocks for one request on the session thread. Any thread.
 *
 * @param handle      The session's handle.
 * @param[out] error  Receives the code. Must not be NULL. Set to 0 first.
 *
 * @retval ZORVIK_OK                 @p error holds the code.
 * @retval ZORVIK_ERR_INVALID_ARG    @p error is NULL.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The session thread is no longer running (only after an
 *                                   internal failure).
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetLastTxError(ZORVIK_Handle handle, uint32_t* error);
/** @} */

/**
 * @defgroup zorvik_rx Receive
 *
 * Received frames are stored in the session's receive queue of ZORVIK_Config::rxQueueCapacity
 * frames. When it is full, newly arriving frames are dropped and counted in
 * ZORVIK_Statistics::rxOverflow; queued frames are never overwritten. Nothing is stored while a
 * bit-rate scan runs (a classic scan for the rest of the session), while a scan result is being
 * applied, while the CAN channel is closed or while the adapter is not connected. Both
 * functions drain the same queue.
 * @{
 */

/**
 * @brief Takes the oldest received frames.
 *
 * Returns as soon as at least one frame is queued, with up to @p capacity of them, oldest
 * first; it never waits to fill @p capacity. Frames queued before the adapter was lost stay
 * readable.
 *
 * Blocks up to @p timeoutMs while the queue is empty (see @ref zorvik_rules); does not wait for
 * the session thread. Any thread; concurrent readers never receive the same frame.
 *
 * @param handle      The session's handle.
 * @param[out] frames Array of @p capacity frames; must not be NULL.
 * @param capacity    Number of entries of @p frames; at least 1.
 * @param[out] count  Receives the number of frames taken. Must not be NULL. Set to 0 first,
 *                    also when a later check fails.
 * @param timeoutMs   -1 without limit, 0 no wait, else milliseconds.
 *
 * @retval ZORVIK_OK                 @p count frames (at least 1) were taken.
 * @retval ZORVIK_TIMEOUT            The queue stayed empty for @p timeoutMs while connected.
 * @retval ZORVIK_ERR_INVALID_ARG    @p count is NULL (nothing written), @p frames is NULL, or
 *                                   @p capacity is 0.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The queue is empty and the adapter is not connected, at the
 *                                   start or when the connection ends during the wait.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReceiveBatch(ZORVIK_Handle handle, ZORVIK_Frame* frames, uint32_t capacity,
                                                   uint32_t* count, int32_t timeoutMs);
/**
 * @brief Takes the oldest received frames with their details.
 *
 * As ZORVIK_ReceiveBatch(), from the same queue, but each entry is a ::ZORVIK_DetailedFrame.
 *
 * @param handle      The session's handle.
 * @param[out] frames Array of @p capacity records; must not be NULL.
 * @param capacity    Number of entries of @p frames; at least 1.
 * @param[out] count  Receives the number of frames taken. Must not be NULL. Set to 0 first.
 * @param timeoutMs   -1 without limit, 0 no wait, else milliseconds.
 *
 * @return The codes of ZORVIK_ReceiveBatch(), for the same reasons.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReceiveDetailed(ZORVIK_Handle handle, ZORVIK_DetailedFrame* frames,
                                                      uint32_t capacity, uint32_t* count, int32_t timeoutMs);
/** @} */

/**
 * @defgroup zorvik_control Device control
 * @{
 */

/**
 * @brief Reads the adapter's identity and the session's settings.
 *
 * Blocks for one request on the session thread. Any thread.
 *
 * @param handle    The session's handle.
 * @param[out] info Receives the information (see ::ZORVIK_DeviceInfo). Must not be NULL.
 *                  Zeroed first; stays zero on failure.
 *
 * @retval ZORVIK_OK                 @p info is filled.
 * @retval ZORVIK_ERR_INVALID_ARG    @p info is NULL.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetDeviceInfo(ZORVIK_Handle handle, ZORVIK_DeviceInfo* info);
/**
 * @brief Reads the adapter's bus diagnostic reports of this session, one change per call.
 *
 * Every report that differs from the one before it (bus state, last error code or an error
 * counter; the report's time is not compared) waits in a queue of up to 1024 reports, so that a
 * burst of changes between two calls is not lost: each call returns the oldest report not yet
 * returned, in the adapter's order. When no change waits, the call returns the newest report
 * again (with its newest time). Calling until a report repeats therefore reads every change. When
 * more than 1024 changes wait, the oldest are dropped (the library warns once per session).
 *
 * Blocks for one request on the session thread. Any thread.
 *
 * @param handle      The session's handle.
 * @param[out] status Receives the report (see ::ZORVIK_BusStatus). Must not be NULL. Zeroed
 *                    first; stays zero unless the call returns ::ZORVIK_OK.
 *
 * @retval ZORVIK_OK                 @p status holds the oldest change not yet returned, else the
 *                                   newest report.
 * @retval ZORVIK_NO_DATA            No report has arrived since the session opened.
 * @retval ZORVIK_ERR_INVALID_ARG    @p status is NULL.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetBusStatus(ZORVIK_Handle handle, ZORVIK_BusStatus* status);
/**
 * @brief Reads the session's traffic statistics.
 *
 * Also answers after the adapter was lost (then @c connected and @c transmitReady are 0 and the
 * counters keep their values).
 *
 * Blocks for one request on the session thread. Any thread.
 *
 * @param handle     The session's handle.
 * @param[out] stats Receives the statistics (see ::ZORVIK_Statistics). Must not be NULL.
 *                   Zeroed first.
 *
 * @retval ZORVIK_OK                 @p stats is filled.
 * @retval ZORVIK_ERR_INVALID_ARG    @p stats is NULL.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The session thread is no longer running (only after an
 *                                   internal failure).
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetStatistics(ZORVIK_Handle handle, ZORVIK_Statistics* stats);
/**
 * @brief Switches the adapter's 120 ohm bus terminator on or off.
 *
 * Writes the command without waiting for a reply. On success ZORVIK_DeviceInfo::termination
 * reports @p enable until the adapter's next terminator report, which may overwrite it; a
 * failed write leaves the known state as it was.
 *
 * Blocks for one request on the session thread, which writes the command (a command write is
 * given up after 750 ms). Any thread.
 *
 * @param handle The session's handle.
 * @param enable 1 on, 0 off.
 *
 * @retval ZORVIK_OK                 The command was written.
 * @retval ZORVIK_ERR_INVALID_ARG    @p enable is above 1 (checked before the handle).
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected.
 * @retval ZORVIK_ERR_IO             The command write failed.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SetTermination(ZORVIK_Handle handle, uint32_t enable);
/**
 * @brief Writes the adapter's hardware acceptance filter and waits for its confirmation.
 *
 * @p filter must either switch filtering off (@c enabled 0, @c count 0) or on with rules
 * (@c enabled 1, @c count 1 to 8); each of the first @c count rules needs @c idType 0 or 1 and
 * values within the limit of its type (::ZORVIK_FilterRule). @c capacity and the rules beyond
 * @c count are ignored. These content checks come after the handle lookup; a filter that fails
 * them is not sent. Allowed during bit-rate scans.
 *
 * Blocks first while another filter or CAN FD scan request, or a scan-result apply, of any
 * thread is in progress (one at a time, no limit of its own), then up to @p timeoutMs for the
 * adapter's reply after the request was written. Any thread.
 *
 * @param handle      The session's handle.
 * @param channel     Must be 0.
 * @param[in] filter  The filter to write; must not be NULL.
 * @param timeoutMs   Time for the reply, at least 1 ms.
 *
 * @retval ZORVIK_OK                 The adapter confirmed the filter: its reply echoes
 *                                   @c enabled and @c count and reports enough slots.
 * @retval ZORVIK_TIMEOUT            No reply within @p timeoutMs; whether the adapter took the
 *                                   filter is unknown.
 * @retval ZORVIK_ERR_INVALID_ARG    @p filter is NULL, @p channel is not 0 or @p timeoutMs is
 *                                   below 1; the filter breaks a rule above; or the adapter
 *                                   refused it as invalid (its status 1, 2 or 3, for example
 *                                   more rules than it has slots).
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_BUSY           A firmware step is in progress, the adapter answered busy
 *                                   (its status 4), or the session has no request number left
 *                                   (after 65535 requests without a reply).
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected or is being disconnected, or
 *                                   the connection ended during the wait.
 * @retval ZORVIK_ERR_IO             The request write failed, the reply was malformed or did not
 *                                   confirm the filter, or the adapter reported another error.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SetHardwareFilter(ZORVIK_Handle handle, uint32_t channel,
                                                        const ZORVIK_HardwareFilter* filter, int32_t timeoutMs);
/**
 * @brief Reads the adapter's hardware acceptance filter.
 *
 * The reply is checked before anything is written to @p filter: at most 8 slots; filtering off
 * with no rules, or on with 1 to (slots) rules, each rule of type 0 or 1 with values within its
 * limit, and a length that matches. Allowed during bit-rate scans.
 *
 * Blocks as ZORVIK_SetHardwareFilter() does. Any thread.
 *
 * @param handle      The session's handle.
 * @param channel     Must be 0.
 * @param[out] filter Receives the filter, with @c capacity the adapter's slot count and unused
 *                    rules zero. Must not be NULL. Zeroed once all three arguments have passed
 *                    their checks (untouched when one fails); stays zero unless the call returns
 *                    ::ZORVIK_OK.
 * @param timeoutMs   Time for the reply, at least 1 ms.
 *
 * @retval ZORVIK_OK                 @p filter holds the adapter's filter.
 * @retval ZORVIK_TIMEOUT            No reply within @p timeoutMs.
 * @retval ZORVIK_ERR_INVALID_ARG    @p filter is NULL, @p channel is not 0 or @p timeoutMs is
 *                                   below 1; or the adapter answered its status 1, 2 or 3.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_BUSY           A firmware step is in progress, the adapter answered busy
 *                                   (its status 4), or no request number is left.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected or is being disconnected, or
 *                                   the connection ended during the wait.
 * @retval ZORVIK_ERR_IO             The request write failed, the reply was malformed, or the
 *                                   adapter reported another error.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetHardwareFilter(ZORVIK_Handle handle, uint32_t channel,
                                                        ZORVIK_HardwareFilter* filter, int32_t timeoutMs);
/** @} */

/**
 * @defgroup zorvik_scan Bit-rate scans
 *
 * While a scan runs the session neither receives nor transmits frames. A classic scan, once
 * started, lasts until the session is closed. A CAN FD scan is identified by its scan id, 1 to
 * 65535; it runs until the adapter's final report arrives, the adapter refuses it, or a cancel
 * is answered with the adapter's status 4 before the scan showed progress.
 * @{
 */

/**
 * @brief Starts the adapter's classic automatic bit-rate scan, for the rest of the session.
 *
 * Only in a classic session. From then on until ZORVIK_Close() received frames are dropped
 * (not counted), transmit calls, another scan start, ZORVIK_ApplyFdBaudScanResult() and
 * ZORVIK_Iap() return ::ZORVIK_ERR_BUSY, and ZORVIK_Statistics::transmitReady is 0. The
 * adapter's reports are read with ZORVIK_ReadBaudScan().
 *
 * Blocks for one request on the session thread, which writes the start command (given up after
 * 750 ms). Any thread.
 *
 * @param handle The session's handle.
 *
 * @retval ZORVIK_OK                 The scan was started.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_BUSY           A classic scan was already started, a CAN FD scan runs, a
 *                                   scan result is being applied, a firmware step is in
 *                                   progress, frames await their results, or the session is a
 *                                   CAN FD session.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected or is being disconnected.
 * @retval ZORVIK_ERR_IO             The CAN channel is closed, or the command write failed (no
 *                                   scan was started).
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_StartBaudScan(ZORVIK_Handle handle);
/**
 * @brief Takes the oldest reports of the classic bit-rate scan.
 *
 * Reports are queued only while a classic scan runs; the queue keeps the newest 128 unread
 * reports, dropping the oldest. Works whether or not a scan was started. Returns as soon as at
 * least one report is queued, with up to @p capacity of them, oldest first.
 *
 * Blocks up to @p timeoutMs while the queue is empty (see @ref zorvik_rules); does not wait for
 * the session thread. Any thread.
 *
 * @param handle       The session's handle.
 * @param[out] results Array of @p capacity entries; must not be NULL.
 * @param capacity     Number of entries of @p results; at least 1.
 * @param[out] count   Receives the number of reports taken. Must not be NULL. Set to 0 first,
 *                     also when a later check fails.
 * @param timeoutMs    -1 without limit, 0 no wait, else milliseconds.
 *
 * @retval ZORVIK_OK                 @p count reports (at least 1) were taken.
 * @retval ZORVIK_TIMEOUT            The queue stayed empty for @p timeoutMs while connected.
 * @retval ZORVIK_ERR_INVALID_ARG    @p count is NULL (nothing written), @p results is NULL, or
 *                                   @p capacity is 0.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The queue is empty and the adapter is not connected, at the
 *                                   start or when the connection ends during the wait.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadBaudScan(ZORVIK_Handle handle, ZORVIK_BaudScanResult* results,
                                                   uint32_t capacity, uint32_t* count, int32_t timeoutMs);
/**
 * @brief Starts the adapter's CAN FD bit-rate scan and waits for the adapter to accept it.
 *
 * Works in classic and CAN FD sessions. While the scan runs, transmit calls, scan starts,
 * ZORVIK_ApplyFdBaudScanResult() and ZORVIK_Iap() return ::ZORVIK_ERR_BUSY and received frames
 * are dropped. Its records are read with ZORVIK_ReadFdBaudScan(). Starting a scan forgets the
 * records of the previous one.
 *
 * Blocks first while another filter or CAN FD scan request, or a scan-result apply, of any
 * thread is in progress, then up to @p timeoutMs for the adapter's reply after the request was
 * written. Any thread.
 *
 * @param handle      The session's handle.
 * @param channel     Must be 0.
 * @param[out] scanId Receives the new scan id. Must not be NULL. Set to 0 first; holds the id
 *                    on ::ZORVIK_OK, and on ::ZORVIK_TIMEOUT while the scan counts as started.
 * @param timeoutMs   Time for the reply, at least 1 ms.
 *
 * @retval ZORVIK_OK                 The adapter accepted; the scan runs.
 * @retval ZORVIK_TIMEOUT            No reply within @p timeoutMs. The scan counts as started:
 *                                   @p scanId holds its id, unless the scan has already ended
 *                                   without a final record.
 * @retval ZORVIK_NO_DATA            The adapter answered its status 4; no scan runs.
 * @retval ZORVIK_ERR_INVALID_ARG    @p scanId is NULL, @p channel is not 0 or @p timeoutMs is
 *                                   below 1; or the adapter answered its status 1 or 2.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_BUSY           A firmware step is in progress, a classic scan was started,
 *                                   a CAN FD scan runs, frames await their results, the final
 *                                   record of the previous scan has not been read, no request
 *                                   number is left, or the adapter answered its status 3.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected or is being disconnected, or
 *                                   the connection ended during the wait.
 * @retval ZORVIK_ERR_IO             The CAN channel is closed, the request write failed (no
 *                                   scan runs), or the adapter reported another error.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_StartFdBaudScan(ZORVIK_Handle handle, uint32_t channel, uint32_t* scanId,
                                                      int32_t timeoutMs);
/**
 * @brief Takes the next record of a CAN FD bit-rate scan.
 *
 * Candidates come first, in the order reported (at most 8 unread ones are kept; more are
 * dropped), then, once the scan has ended, its final record, once. Only the latest scan started
 * in the session can be read. Records stay readable after the connection ended.
 *
 * Blocks up to @p timeoutMs while the scan runs and no candidate is waiting (see
 * @ref zorvik_rules); does not wait for the session thread. Any thread.
 *
 * @param handle      The session's handle.
 * @param scanId      The scan, 1 to 65535.
 * @param[out] result Receives the record (see ::ZORVIK_FdScanResult). Must not be NULL. Zeroed
 *                    once @p scanId has passed its check (untouched when it fails); stays zero
 *                    unless the call returns ::ZORVIK_OK.
 * @param timeoutMs   -1 without limit, 0 no wait, else milliseconds.
 *
 * @retval ZORVIK_OK                 @p result holds a candidate or the final record.
 * @retval ZORVIK_TIMEOUT            The scan still runs and no candidate came within
 *                                   @p timeoutMs.
 * @retval ZORVIK_NO_DATA            @p scanId is not the latest scan started, or the scan has
 *                                   ended and nothing of it is left to read (its final record
 *                                   was read, or it ended without one).
 * @retval ZORVIK_ERR_INVALID_ARG    @p result is NULL or @p scanId is out of range.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The scan still runs, nothing is waiting, and the adapter is
 *                                   not connected, at the start or when the connection ends
 *                                   during the wait.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadFdBaudScan(ZORVIK_Handle handle, uint32_t scanId,
                                                     ZORVIK_FdScanResult* result, int32_t timeoutMs);
/**
 * @brief Asks the adapter to cancel the running CAN FD scan.
 *
 * When the adapter accepts, the scan goes on until its final report, which is read as usual.
 * When the adapter answers its status 4 and the scan has shown no progress yet (no accepted
 * start reply, no candidate), the scan ends without a final record.
 *
 * Blocks as ZORVIK_StartFdBaudScan() does. Any thread.
 *
 * @param handle    The session's handle.
 * @param scanId    The running scan, 1 to 65535.
 * @param timeoutMs Time for the reply, at least 1 ms.
 *
 * @retval ZORVIK_OK                 The adapter accepted the cancel.
 * @retval ZORVIK_TIMEOUT            No reply within @p timeoutMs.
 * @retval ZORVIK_NO_DATA            No scan runs or @p scanId is not the running one (nothing is
 *                                   sent), or the adapter answered its status 4.
 * @retval ZORVIK_ERR_INVALID_ARG    @p scanId is out of range or @p timeoutMs is below 1; or the
 *                                   adapter answered its status 1 or 2.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_BUSY           A firmware step is in progress, no request number is left,
 *                                   or the adapter answered its status 3.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected or is being disconnected, or
 *                                   the connection ended during the wait.
 * @retval ZORVIK_ERR_IO             The request write failed, or the adapter reported another
 *                                   error.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_CancelFdBaudScan(ZORVIK_Handle handle, uint32_t scanId, int32_t timeoutMs);
/**
 * @brief Reopens the CAN channel with the timing a CAN FD scan found.
 *
 * Applies the final record of scan @p scanId when its status is 0x10 (both timings found); it
 * need not have been read. The adapter's CAN channel is reopened in CAN FD mode with the
 * reported timings, each SJW handed to the adapter one below the reported value (a reported 0
 * stays 0). On success the session is a CAN FD session from then on: ZORVIK_DeviceInfo::mode is
 * 1, its timings are the reported ones (SJW as reported), and data frames must carry
 * ::ZORVIK_FLAG_FD. The final record stays applicable: applying it again reopens the channel
 * again. On failure the channel stays closed for the rest of the session: frames are dropped,
 * and transmit calls and scan starts return ::ZORVIK_ERR_IO.
 *
 * Blocks first while a filter or CAN FD scan request of any thread is in progress, then up to
 * @p timeoutMs for the adapter's confirmation after the command was written. Meanwhile other
 * calls go on; received frames are dropped; transmit calls, ZORVIK_StartBaudScan() and
 * ZORVIK_Iap() return ::ZORVIK_ERR_BUSY; filter and CAN FD scan requests wait for the apply.
 * Any thread.
 *
 * @param handle    The session's handle.
 * @param scanId    The scan, 1 to 65535.
 * @param timeoutMs Time for the confirmation, at least 1 ms.
 *
 * @retval ZORVIK_OK                 Applied; the session is a CAN FD session.
 * @retval ZORVIK_NO_DATA            @p scanId is not the latest scan, it has no final record, or
 *                                   the final status is not 0x10.
 * @retval ZORVIK_ERR_INVALID_ARG    @p scanId is out of range or @p timeoutMs is below 1.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_BUSY           A classic scan was started, a CAN FD scan runs, a firmware
 *                                   step is in progress, or frames await their results.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected or is being disconnected, also
 *                                   when that happened during the apply.
 * @retval ZORVIK_ERR_IO             The channel is closed, or the adapter did not confirm within
 *                                   @p timeoutMs (the channel is now closed).
 * @retval ZORVIK_ERR_INTERNAL       Internal failure; if it struck during the reopen, the
 *                                   channel is closed.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ApplyFdBaudScanResult(ZORVIK_Handle handle, uint32_t scanId, int32_t timeoutMs);
/** @} */

/**
 * @defgroup zorvik_iap Firmware update
 * @{
 */

/**
 * @brief Performs one step of a firmware update.
 *
 * The host drives the sequence (version, start, data blocks, end, reset) and the chunking; the
 * library keeps no update state between steps and neither retries nor splits. Steps:
 * - ::ZORVIK_IAP_READ_VERSION: reads the update version into @p version.
 * - ::ZORVIK_IAP_START: sends @p param1 and @p param2 as the start command's two 32-bit fields.
 * - ::ZORVIK_IAP_DATA: sends the @p length bytes at @p data as one block with @p param1 as its
 *   address field (@p param2 unused). The bytes are copied before the call waits.
 * - ::ZORVIK_IAP_END: sends @p param1 and @p param2 as the end command's two 32-bit fields.
 * - ::ZORVIK_IAP_RESET: writes the reset command without awaiting a reply; every other argument
 *   is ignored. If the adapter then leaves the bus, the session behaves as after its loss.
 *
 * While a step waits, transmit and receive go on, other calls run, and scan starts, applies,
 * filter requests and another step return ::ZORVIK_ERR_BUSY.
 *
 * Blocks for steps 0 to 3 up to @p timeoutMs for the adapter's reply after the command was
 * written (a command write is given up after 750 ms); it does not hold up other callers
 * meanwhile. Any thread.
 *
 * @param handle      The session's handle.
 * @param op          The step, ::ZORVIK_IAP_READ_VERSION to ::ZORVIK_IAP_RESET.
 * @param param1      Step argument, see above; passed through unchanged.
 * @param param2      Step argument, see above; passed through unchanged.
 * @param[in] data    The block of a data step; must not be NULL for it. Ignored otherwise.
 * @param length      Bytes at @p data for a data step, 1 to 32. Ignored otherwise.
 * @param[out] version Receives the version for ::ZORVIK_IAP_READ_VERSION; must not be NULL for
 *                    it. Written only when that step succeeds; never cleared. Ignored otherwise.
 * @param timeoutMs   Time for the reply of steps 0 to 3, at least 1 ms. Ignored for a reset.
 *
 * @retval ZORVIK_OK                 The adapter confirmed the step (for a reset: the command was
 *                                   written).
 * @retval ZORVIK_ERR_INVALID_ARG    @p op is above 4; for steps 0 to 3 @p timeoutMs is below 1;
 *                                   @p version is NULL for step 0; @p data is NULL or @p length
 *                                   is not 1 to 32 for step 2.
 * @retval ZORVIK_ERR_INVALID_HANDLE Bad handle.
 * @retval ZORVIK_ERR_BUSY           A classic scan was started, a CAN FD scan runs, a scan
 *                                   result is being applied, or another step is in progress.
 * @retval ZORVIK_ERR_NOT_CONNECTED  The adapter is not connected or is being disconnected, also
 *                                   when that happened during the step.
 * @retval ZORVIK_ERR_IO             No reply within @p timeoutMs, the command write failed, or
 *                                   the reply was malformed or reported a failure.
 * @retval ZORVIK_ERR_INTERNAL       Internal failure.
 */
ZORVIK_API int32_t ZORVIK_CALL ZORVIK_Iap(ZORVIK_Handle handle, uint32_t op, uint32_t param1, uint32_t param2,
                                          const uint8_t* data, uint32_t length, uint32_t* version, int32_t timeoutMs);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_H */
