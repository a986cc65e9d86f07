// The virtual adapter: a model of the adapter's device side that plugs into the driver-operation
// table exactly where WinUSB does. It is what host developers use without hardware and what the
// project's tests and benchmarks stand on, so it speaks the wire format with its own small codec
// (it never uses src/protocol) and thereby checks ours independently.
//
// Plain C++17 with std threads; no Qt.
//
// Configuration comes from ZORVIK_SIMULATOR (see docs/virtual-adapter.md) or, in tests, from
// virtual_adapter::install(). Every adapter has a worker thread for everything that happens in time
// (acknowledgement delays, bus timing, traffic, diagnostic reports, unplug and reset).
#pragma once

#include "drivers/driver_table.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace drivers::virtual_adapter {

// What the traffic generator puts on the bus: the counting frames of `traffic`, or a fixed mix of
// periodic messages of every kind with an occasional burst of bus errors (see mixedTraffic()).
enum class TrafficProfile { Counter, Mixed };

// When transmitted frames are acknowledged: one packet per batch once its last frame has left
// the bus (and the acknowledgement delay has passed), or one packet per frame as it leaves.
enum class AckMode { Batch, Frame };

// One field per ZORVIK_SIMULATOR key (defaults as documented), then test-only fields.
struct Config {
    int adapters = 1;                        // adapters (0..8)
    uint64_t serial = 0x5a0000000001ull;     // serial (48 bits); adapter i has serial + i
    std::array<uint8_t, 3> firmware{{1, 0, 0}}; // firmware major.minor.patch
    bool legacyIn = false;                   // legacy_in: IN 0x82 exists and carries replies/acks
    bool highSpeed = true;                   // speed: high (512-byte packets) / full (64)
    uint32_t busBitrate = 500000;            // bus_bitrate
    uint32_t busDataBitrate = 2000000;       // bus_data_bitrate
    bool echo = false;                       // echo
    uint32_t traffic = 0;                    // traffic (frames per second from a peer)
    uint32_t trafficLength = 8;              // traffic_len (data bytes of generated frames, 0..8)
    TrafficProfile trafficProfile = TrafficProfile::Counter; // traffic_profile
    bool realtime = true;                    // realtime
    uint32_t ackDelayUs = 100;               // ack_delay_us
    AckMode ackMode = AckMode::Batch;        // ack_mode
    uint32_t dropAckEvery = 0;               // drop_ack_every
    uint32_t nackEvery = 0;                  // nack_every
    uint32_t writeTimeoutEvery = 0;          // write_timeout_every
    uint32_t shortWriteEvery = 0;            // short_write_every
    uint32_t garbageEvery = 0;               // garbage_every
    uint32_t filterSlots = 8;                // filter_slots
    uint32_t unplugAfterMs = 0;              // unplug_after_ms
    uint32_t replugAfterMs = 0;              // replug_after_ms (0: an unplugged adapter stays gone)
    int noReply = -1;                        // no_reply: command code never answered, -1 none
    int malformedReply = -1;                 // malformed_reply: command code answered malformed
    uint32_t diagIntervalMs = 1000;          // diag_interval_ms
    uint32_t iapVersion = 0x00010000;        // iap_version
    uint32_t iapFlashBase = 0x08000000;      // iap_flash_base
    uint32_t iapFlashSize = 0x00100000;      // iap_flash_size
    uint32_t resetMs = 300;                  // reset_ms: time an adapter is gone after 0xA0
    uint32_t fdScanStepMs = 50;              // fd_scan_step_ms: time between FD scan reports
    uint32_t fdScanCandidates = 2;           // fd_scan_candidates (0..8)
    uint32_t clockStartUs = 0;               // clock_start_us: adapter clock at creation

    // Test-only (no environment key).
    bool hasDataIn = true;          // IN 0x81
    bool hasDataOut = true;         // OUT 0x01
    bool hasCommandOut = true;      // OUT 0x02
    uint16_t maxPacketSize = 0;     // 0: from the speed (512 / 64)
    bool speedQueryFails = false;   // QueryDeviceInformation fails with err::GenFailure
};

// Parses a ZORVIK_SIMULATOR value ("1" or "key=value,..."). On failure returns false with a
// one-line reason in `error`; `out` is then unspecified.
bool parseConfig(const std::string& text, Config& out, std::string& error);

// Every driver operation, for fault injection and the call log.
enum class Op {
    ListPaths,
    OpenPath,
    Initialize,
    QueryDeviceInformation,
    CloseHandle,
    WritePipe01,
    WritePipe02,
    CollectWrite,       // GetOverlappedResult of the write path
    AbortPipe,
    ResetPipe,
    WaitWrite,          // failNext with kWaitTimeout makes the wait time out at once
    FreeInterface,
    ReadPipe81,
    ReadPipe82,
    SetPipePolicy,
    Collect81,          // GetOverlappedResult of a read of IN 0x81
    Collect82,          // GetOverlappedResult of a read of IN 0x82
    WaitRead,           // failNext with kWaitTimeout makes the wait time out at once
    CancelIo,
    QueryInterfaceSettings,
    QueryPipe,
};
const char* opName(Op op);

// One entry of the ordered call log. pipe is 0 where the call has none; policy/value only for
// SetPipePolicy (value: the byte, or the 32-bit number for 4-byte values); error is the
// last-error code the call left (0 on success).
struct CallRecord {
    Op op;
    uint8_t pipe = 0;
    uint32_t policy = 0;
    uint32_t value = 0;
    uint32_t error = 0;
};

// A CAN frame on the simulated bus.
struct Frame {
    uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    bool fd = false;
    bool brs = false;
    bool esi = false;
    uint8_t length = 0; // data bytes; for a remote frame the requested length
    std::array<uint8_t, 64> data{};
};

// One message of the mixed traffic profile: sent every periodUs from offsetUs after the bus
// opened; CAN FD messages only while the bus is open in CAN FD mode. Frame j of message k carries
// j (low byte) in data[0], j / 8 in data[1] and the fixed byte 0x11 * (i + 1) + k in data[i]
// from i = 2 on; a remote request carries no data.
struct MixedMessage {
    uint32_t id;
    bool extended;
    bool fd;
    bool brs;
    bool remote;
    uint8_t length; // data bytes; the requested length of a remote request
    uint32_t periodUs;
    uint32_t offsetUs;
};
const std::vector<MixedMessage>& mixedTraffic();

// The bus errors of the mixed profile at `sinceOpenUs` after the bus opened: the first burst
// comes 2.5 s after the open and one every 10 s after it; for 400 ms a stuff or CRC error every
// 25 ms drives the receive error counter up by 8 (to 128, error passive) and, in the second
// half, the transmit error counter too (to 64); over the next 1.6 s both fall back by 8 every
// 100 ms. Outside the bursts everything is 0.
struct BusErrorState {
    uint8_t busState = 0; // 0 error active, 1 error warning (a counter at 96 or more), 2 error passive (128)
    uint8_t lastErrorCode = 0;
    uint8_t txErrors = 0;
    uint8_t rxErrors = 0;
};
BusErrorState mixedBusErrors(uint64_t sinceOpenUs);

struct Counters {
    uint64_t dataWrites = 0;          // write calls on OUT 0x01 that reached the adapter
    uint64_t commandWrites = 0;       // write calls on OUT 0x02 that reached the adapter
    uint64_t batchesAccepted = 0;     // valid 0x32 batches taken
    uint64_t batchesRejected = 0;     // 0x32 batches refused by the check (no acknowledgement)
    uint64_t framesTransmitted = 0;   // frames of accepted batches (first sends and resends)
    uint64_t framesAcknowledged = 0;  // acknowledgement entries sent (any status)
    uint64_t acksDropped = 0;         // frames never acknowledged (drop_ack_every)
    uint64_t nacks = 0;               // entries sent with status 5 (nack_every)
    uint64_t writeTimeoutsInjected = 0;
    uint64_t shortWritesInjected = 0;
    uint64_t garbageInserted = 0;     // IN packets preceded by garbage
    uint64_t framesToHost = 0;        // received frames sent in 0x28 batches
    uint64_t framesFiltered = 0;      // frames the hardware filter dropped
    uint64_t trafficFrames = 0;       // frames the traffic generator put on the bus
    uint64_t trafficSkipped = 0;      // generator frames skipped because the host fell behind
    uint64_t diagnosticReports = 0;   // 0x21 reports sent
    uint64_t commandsAnswered = 0;
    uint64_t commandsIgnored = 0;     // no_reply / noReply()
    uint64_t malformedReplies = 0;
    uint64_t badCommands = 0;         // OUT 0x02 bytes that formed no valid command
    uint64_t inBytesWithoutHost = 0;  // IN bytes dropped because no interface was open
};

// The bit timing of the last open-CAN command (CanBaudConfig as the adapter read it).
struct CanState {
    bool open = false; // the last 0x14 was accepted
    bool fd = false;
    uint8_t channel = 0;
    uint32_t nominalBitrate = 0;
    uint16_t nominalPrescaler = 0;
    uint8_t nominalTimeSeg1 = 0, nominalTimeSeg2 = 0, nominalSjw = 0;
    uint32_t dataBitrate = 0;
    uint16_t dataPrescaler = 0;
    uint8_t dataTimeSeg1 = 0, dataTimeSeg2 = 0, dataSjw = 0;
    uint32_t openCommands = 0; // 0x14 commands seen
};

struct FilterRule {
    uint8_t idType = 0; // 0 standard, 1 extended
    uint32_t first = 0; // identifier
    uint32_t second = 0; // mask
};
struct FilterState {
    bool enabled = false;
    std::vector<FilterRule> rules;
};

struct FirmwareBlock {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    bool accepted = false;
};
struct FirmwareState {
    bool started = false;
    uint32_t startAddress = 0;
    uint32_t imageSize = 0;
    uint32_t bytesReceived = 0;
    bool ended = false;        // 0xF3 accepted
    bool addressChecksPassed = true; // false once a start, block or end failed its checks
    std::vector<FirmwareBlock> blocks;
    uint32_t resets = 0;       // 0xA0 commands
};

class AdapterImpl;

class VirtualAdapter {
public:
    explicit VirtualAdapter(std::shared_ptr<AdapterImpl> impl);

    int index() const;
    std::u16string path() const;   // \\?\usb#vid_0caa&pid_1250#<serial>#{a5dcbf10-...}
    uint64_t serial() const;
    uint32_t clockUs() const;      // the adapter's 32-bit microsecond clock now

    // ---- stimuli ----
    // Raw bytes into an IN stream (0x81 or 0x82), delivered packet by packet.
    void injectIn(uint8_t pipe, std::vector<uint8_t> bytes);
    void vanish(uint32_t error = drivers::err::DeviceNotConnected);
    void reappear();
    // The next `count` calls of `op` fail with `error` (see Op for waits).
    void failNext(Op op, uint32_t error, int count = 1);
    // The next write on `pipe` transfers `bytesShort` bytes fewer than asked and succeeds.
    void shortWriteNext(int bytesShort, uint8_t pipe = 0x01);
    // The next `count` writes on `pipe` are not taken: they end only by the pipe's transfer
    // time-out (err::SemTimeout), an abort or cancel (err::OperationAborted) or a disconnection.
    void stallWrites(uint8_t pipe, int count = 1);
    void noReply(uint8_t code, bool on = true);
    void malformedReplyFor(uint8_t code, bool on = true);
    // Replies to `code` are kept back until releaseHeldReplies().
    void holdRepliesFor(uint8_t code, bool on = true);
    void releaseHeldReplies();
    void sendDiagnostic(uint8_t busState, uint8_t lastErrorCode, uint8_t txErrors, uint8_t rxErrors);
    void sendResistorStatus(bool on);
    // A peer puts frames on the bus now; they reach the host (after the filter) in one 0x28 batch.
    // Returns how many passed the filter.
    int peerSend(const std::vector<Frame>& frames);

    // ---- observation ----
    std::vector<std::vector<uint8_t>> writes(uint8_t pipe) const; // copies, in order
    std::vector<CallRecord> calls() const;
    Counters counters() const;
    CanState canState() const;
    FilterState filter() const;
    FirmwareState firmware() const;
    bool terminatorOn() const;
    bool deviceFileOpen() const;
    bool interfaceOpen() const;
    bool present() const;
    size_t pendingInBytes(uint8_t pipe) const; // IN bytes not yet read by the host

    AdapterImpl& impl() const { return *impl_; }

private:
    std::shared_ptr<AdapterImpl> impl_;
};

// Makes the virtual adapter the active driver with this configuration, replacing any earlier
// adapters (their handles fail from then on). The environment is not read while installed.
void install(const Config& config);
// Back to the choice by environment (ZORVIK_SIMULATOR) / platform.
void uninstall();
bool installed();
// The adapter at `index` of the current configuration (installed, or from the environment),
// or nullptr.
std::shared_ptr<VirtualAdapter> adapter(int index);
int adapterCount();

// The virtual adapter's driver (discovery, open and the table's slots).
const drivers::Driver& driver();

} // namespace drivers::virtual_adapter
