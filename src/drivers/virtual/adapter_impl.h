// Inside of one virtual adapter: its USB side (handles, pipes, transfers), its device side
// (commands, transmit batches, the simulated bus) and its worker thread.
#pragma once

#include "virtual_adapter.h"

#include "common/thread_annotations.h"

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace drivers::virtual_adapter {

// One USB transfer the host submitted. Overlapped transfers live in the adapter's pool from
// submit until the host collects them (or the record is reused or the interface freed);
// blocking ones live on the caller's stack.
struct Transfer {
    drivers::Overlapped* ov = nullptr;
    uint32_t ifaceId = 0;
    uint8_t pipe = 0;
    bool read = false;
    uint8_t* buffer = nullptr; // reads
    uint32_t length = 0;
    uint64_t deadlineUs = 0;   // adapter time; 0 = none
    bool done = false;
    uint32_t error = 0;
    uint32_t bytes = 0;
    int waiters = 0;     // collects blocked on this transfer; they release it themselves
};

// Bytes on their way to the host on one IN pipe: a FIFO the adapter appends to and the host's
// reads take from, one USB packet per read.
struct InStream {
    std::vector<uint8_t> bytes;
    size_t head = 0;
    std::deque<Transfer*> reads; // pending reads, oldest first

    size_t available() const { return bytes.size() - head; }
    // Drops the bytes not yet read; pending reads stay queued.
    void discard()
    {
        bytes.clear();
        head = 0;
    }
};

struct PendingAck {
    uint64_t dueUs = 0;
    uint8_t count = 0;
    struct Entry {
        uint16_t seq;
        uint8_t status;
        uint64_t doneUs; // adapter time the frame left the bus
    } entries[10];
};

struct BusDelivery {
    uint64_t dueUs = 0; // adapter time the frame is complete on the bus
    Frame frame;
};

struct PipePolicy {
    uint32_t transferTimeoutMs = 0;
    uint8_t values[10] = {}; // one-byte policies by number
};

struct Registry;

class AdapterImpl {
    // The registry's lock declaration names m_ to state that the registry's lock comes first.
    friend struct Registry;

public:
    AdapterImpl(const Config& config, int index);
    ~AdapterImpl();
    AdapterImpl(const AdapterImpl&) = delete;
    AdapterImpl& operator=(const AdapterImpl&) = delete;

    // Adapter time: microseconds since the adapter was created.
    uint64_t nowUs() const;
    uint32_t deviceClock(uint64_t atUs) const { return uint32_t(config_.clockStartUs + atUs); }

    const Config& config() const { return config_; }
    // The install epoch the adapter belongs to; set once before the adapter is published.
    uint32_t epoch = 0;
    int index() const { return index_; }
    uint64_t serial() const { return serial_; }
    const std::u16string& path() const { return path_; }
    bool presentNow();
    // Completes everything with `error` and stops the worker; used when adapters are replaced.
    void shutdown(uint32_t error);

    // ---- slots (handle ids are the adapter-local parts of the handle values) ----
    bool openFile(uint32_t* fileId);
    bool initialize(uint32_t fileId, uint32_t* ifaceId);
    bool queryDeviceInformation(uint32_t ifaceId, uint32_t infoType, uint32_t* length, void* buffer);
    bool closeFile(uint32_t fileId);
    bool writePipe(uint32_t ifaceId, uint8_t pipe, const uint8_t* data, uint32_t length, uint32_t* transferred,
                   drivers::Overlapped* ov);
    bool overlappedResult(uint32_t ifaceId, drivers::Overlapped* ov, uint32_t* transferred, bool wait, bool readPath);
    bool abortPipe(uint32_t ifaceId, uint8_t pipe);
    bool resetPipe(uint32_t ifaceId, uint8_t pipe);
    bool freeInterface(uint32_t ifaceId);
    bool readPipe(uint32_t ifaceId, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                  drivers::Overlapped* ov);
    bool setPipePolicy(uint32_t ifaceId, uint8_t pipe, uint32_t policyType, uint32_t valueLength, const void* value);
    bool cancelIo(uint32_t fileId, drivers::Overlapped* ov);
    bool queryInterfaceSettings(uint32_t ifaceId, uint8_t alt, drivers::InterfaceDescriptor* out);
    bool queryPipe(uint32_t ifaceId, uint8_t alt, uint8_t index, drivers::PipeInformation* out);
    // A pending fault for a slot that has no handle of this adapter (waits): 0 when none.
    uint32_t takeFault(Op op);

    // ---- test API (VirtualAdapter forwards here) ----
    void injectIn(uint8_t pipe, std::vector<uint8_t> bytes);
    void vanish(uint32_t error);
    void reappear();
    void failNext(Op op, uint32_t error, int count);
    void shortWriteNext(int bytesShort, uint8_t pipe);
    void stallWrites(uint8_t pipe, int count);
    void setCodeFlag(int which, uint8_t code, bool on); // 0 no reply, 1 malformed, 2 hold
    void releaseHeldReplies();
    void sendDiagnostic(uint8_t busState, uint8_t lec, uint8_t tx, uint8_t rx);
    void sendResistorStatus(bool on);
    int peerSend(const std::vector<Frame>& frames);
    std::vector<std::vector<uint8_t>> writes(uint8_t pipe) const;
    std::vector<CallRecord> calls() const;
    Counters counters() const;
    CanState canState() const;
    FilterState filter() const;
    FirmwareState firmware() const;
    bool terminatorOn() const;
    bool deviceFileOpen() const;
    bool interfaceOpen() const;
    size_t pendingInBytes(uint8_t pipe) const;

private:
    using Lock = annotated::UniqueLock<std::mutex>;

    // ---- USB side (adapter_usb.cpp) ----
    bool fileUsable(uint32_t fileId, uint32_t& error) const;
    bool ifaceUsable(uint32_t ifaceId, uint32_t& error) const;
    // A handle is usable while it is the live one of this presence; one of an earlier presence
    // reports how the device went away, anything else is an invalid handle.
    bool handleUsable(uint32_t id, uint32_t liveId, bool live, uint32_t gen, const std::vector<uint32_t>& stale,
                      uint32_t& error) const;
    bool hasPipe(uint8_t pipe) const;
    uint16_t maxPacket() const;
    bool fault(Op op, uint32_t& error);
    void log(Op op, uint8_t pipe, uint32_t policy, uint32_t value, uint32_t error);
    bool fail(Op op, uint8_t pipe, uint32_t error);
    InStream* stream(uint8_t pipe);
    Transfer* newTransfer();
    void releaseTransfer(Transfer* t);
    // A new overlapped transfer, kept until the host collects it.
    Transfer* track(drivers::Overlapped* ov, uint32_t ifaceId, uint8_t pipe);
    // The same, left in flight: the OVERLAPPED reads pending and its event is reset.
    Transfer* trackPending(drivers::Overlapped* ov, uint32_t ifaceId, uint8_t pipe, uint64_t deadlineUs);
    // An OVERLAPPED may be submitted again once its earlier transfer is done and nobody waits on
    // it (that record is then dropped); false while it is still in use.
    bool reuseOverlapped(const drivers::Overlapped* ov);
    // Adapter time at which a transfer submitted now on the pipe times out; 0 = never.
    uint64_t transferDeadline(uint8_t pipe) const;
    // Waits, the lock released meanwhile, until the blocking transfer is done or its deadline
    // passes.
    void waitBlocking(Lock& lock, Transfer& t) ZORVIK_REQUIRES(m_);
    void unqueueRead(Transfer* t); // takes it off its IN stream's pending reads, if there
    // Drops every overlapped transfer of the interface (its records may go away with it); those
    // with a blocked collect are left to that collect.
    void forgetTransfers();
    Transfer* findTransfer(const drivers::Overlapped* ov);
    void complete(Transfer* t, uint32_t error, uint32_t bytes);
    void failPending(uint8_t pipe, uint32_t error, bool onlyPipe);
    void serve(InStream& s);
    void expireTransfers(uint64_t now);
    void vanishLocked(uint32_t error);
    void reappearLocked();

    // ---- device side (adapter_device.cpp) ----
    void emit(uint8_t pipe, const uint8_t* data, size_t n); // one protocol packet
    void emit(uint8_t pipe, const std::vector<uint8_t>& packet) { emit(pipe, packet.data(), packet.size()); }
    void replyOn(uint8_t pipe, uint8_t code, std::vector<uint8_t> packet); // a reply, subject to faults
    uint8_t replyPipe() const { return config_.legacyIn ? 0x82 : 0x81; }
    void handleCommands(const uint8_t* data, size_t n);
    void handleCommand(const uint8_t* cmd, size_t n);
    void commandOpenCan(const uint8_t* cmd);
    void commandFilter(const uint8_t* payload, size_t n);
    void commandFdScan(const uint8_t* payload, size_t n);
    void commandIap(const uint8_t* cmd, size_t n);
    void handleBatches(const uint8_t* data, size_t n);
    bool checkBatch(const uint8_t* p, size_t n, Frame* frames, uint16_t& base, uint8_t& count) const;
    uint8_t ackStatusFor(uint16_t seq);
    // Sends `ack` now if it is due and nothing is queued before it, else queues it for the worker.
    void queueAck(const PendingAck& ack, uint64_t now);
    void sendAck(const PendingAck& ack);
    void resetDeviceState();

    // ---- bus and time (adapter_bus.cpp) ----
    bool passesFilter(const Frame& f) const;
    uint64_t frameTimeUs(const Frame& f) const;
    uint64_t busSchedule(uint64_t earliestUs, const Frame& f);
    int deliverFrames(const Frame* frames, const uint64_t* atUs, size_t n); // -> frames that passed
    void generateTraffic(uint64_t now);
    void generateMixedTraffic(uint64_t now); // adapter_traffic.cpp
    // The 0x21 payload for now: the mixed profile's error state, zeros otherwise.
    std::array<uint8_t, 4> diagnosticPayload(uint64_t now) const;
    // A 0x21 report whenever the mixed profile's error state has changed since the last report.
    void reportBusErrorChanges(uint64_t now);
    void sendDiagnosticReport(uint64_t now);
    void fdScanStep(uint64_t now);
    void workerLoop();
    uint64_t nextWakeUs(uint64_t now) const;
    void kickWorker() { workerCv_.notify_all(); }

    const Config config_;
    const int index_;
    const uint64_t serial_;
    std::u16string path_;
    const std::chrono::steady_clock::time_point created_;

    // Guards every member below. Taken by the slots, the test API and the worker; nothing is taken
    // after it except an event's own lock (setEvent on completion).
    mutable annotated::Mutex<std::mutex> m_;
    std::condition_variable ioCv_;     // transfers completed (blocking writes, waiting collects)
    std::condition_variable workerCv_; // something was scheduled, or stop
    bool stopping_ = false;

    // Presence and handles.
    bool present_ = true;
    uint32_t vanishError_ = 0;
    uint32_t presenceGen_ = 0;
    uint32_t nextId_ = 1;
    uint32_t fileId_ = 0, fileGen_ = 0;
    bool fileOpen_ = false;
    uint32_t ifaceId_ = 0, ifaceGen_ = 0;
    bool ifaceLive_ = false;
    std::vector<uint32_t> staleFiles_, staleIfaces_; // open handles of an earlier presence
    PipePolicy policies_[4]; // 0x01, 0x02, 0x81, 0x82

    // Transfers.
    std::vector<std::unique_ptr<Transfer>> pool_;
    std::vector<Transfer*> free_;
    std::vector<Transfer*> active_; // overlapped transfers not yet collected
    std::vector<Transfer*> blocked_; // blocking transfers waiting (stalled writes, blocking reads)
    InStream in81_, in82_;

    // Faults.
    std::map<Op, std::deque<std::pair<uint32_t, int>>> faults_;
    std::map<uint8_t, std::deque<int>> shortNext_;
    std::map<uint8_t, int> stallNext_;
    std::bitset<256> noReply_, malformed_, hold_;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> held_;
    uint64_t packetsEmitted_ = 0;

    // Observation.
    std::deque<std::vector<uint8_t>> writes01_, writes02_;
    std::vector<CallRecord> calls_;
    Counters counters_;
    CanState can_;
    FilterState filter_;
    FirmwareState firmware_;
    bool terminator_ = false;

    // Transmit bookkeeping, one bit per sequence number. A number is held from the first
    // transmission of its frame until a success acknowledgement for it leaves the adapter (a
    // frame whose acknowledgement is dropped stays held until the device state is reset); a
    // transmission of a held number is a retransmission of that frame, however many other
    // numbers passed meanwhile, and any other is a new frame. The fates are decided on the first
    // transmission.
    uint64_t firstSends_ = 0;
    std::bitset<65536> heldSeq_, dropSeq_;
    std::deque<PendingAck> acks_;
    std::deque<BusDelivery> bus_;
    uint64_t busFreeUs_ = 0;

    // Timers (adapter time, 0 = off).
    uint64_t nextDiagUs_ = 0;
    uint64_t trafficStartUs_ = 0;
    uint64_t trafficCount_ = 0; // frames generated (or skipped) since trafficStartUs_
    uint64_t trafficSerial_ = 0; // counter carried in generated frames
    // The mixed profile: the bus open it counts from, frames generated per message since then,
    // and the frames due in one pass (reused); the last 0x21 payload sent.
    struct MixedDue {
        uint64_t atUs;
        uint32_t message;
        uint64_t serial;
    };
    uint64_t mixedStartUs_ = UINT64_MAX;
    std::vector<uint64_t> mixedCount_;
    std::vector<MixedDue> mixedDue_;
    std::array<uint8_t, 4> lastDiagnostic_{};
    uint64_t unplugAtUs_ = 0;
    uint64_t replugAtUs_ = 0;
    uint64_t resetAtUs_ = 0;
    struct FdScan {
        bool active = false;
        uint16_t id = 0;
        uint32_t step = 0;
        bool cancelled = false;
        uint64_t nextUs = 0;
    } scan_;

    // Reused buffers of the worker and the delivery path (no allocation in steady state).
    std::vector<uint8_t> scratch_;
    std::vector<Frame> scratchFrames_;
    std::vector<uint64_t> scratchTimes_;

    std::thread worker_;
};

// Handle values: the adapter's slot and install epoch plus the adapter-local id, so that a
// handle of a replaced adapter is recognised and refused.
struct HandleRef {
    std::shared_ptr<AdapterImpl> adapter;
    uint32_t localId = 0;
};
drivers::DeviceHandle makeFileHandle(const AdapterImpl& adapter, uint32_t localId);
drivers::InterfaceHandle makeIfaceHandle(const AdapterImpl& adapter, uint32_t localId);
// Set when a test arms a fault on a wait slot, so that waits skip the adapters otherwise.
extern std::atomic<bool> waitFaultsArmed;
bool resolve(drivers::DeviceHandle handle, HandleRef& out);
bool resolve(drivers::InterfaceHandle handle, HandleRef& out);

} // namespace drivers::virtual_adapter
