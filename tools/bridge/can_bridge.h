// The adapter and a SocketCAN interface joined both ways: frames the adapter receives are written
// to the interface, frames other programs send on the interface go to the adapter. The bridge
// takes an open socket that carries CAN_RAW's messages (struct can_frame, struct canfd_frame), so
// it can be tested on a socket pair without a kernel CAN stack.
//
// Loops: a CAN_RAW socket does not hand a program the frames it wrote itself unless asked to
// (CAN_RAW_RECV_OWN_MSGS, which the bridge leaves off), and marks them MSG_CONFIRM when it does;
// such frames are dropped and counted, never sent back to the adapter. In the other direction the
// adapter reports only frames of other nodes, so what the bridge sent does not come back from it.
//
// The adapter's bus reports reach the interface as error frames, one for each change (as a
// SocketCAN driver reports its controller's state and bus errors); programs see them with an
// error filter (candump -e, CAN_RAW_ERR_FILTER).
#pragma once

#include "socketcan_codec.h"

#include <hostcan/error_frames.h>

#include <zorvik.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zbridge {

struct BridgeCounts {
    uint64_t toInterface = 0;     // adapter frames written to the interface
    uint64_t toAdapter = 0;       // interface frames the adapter took for sending
    uint64_t acknowledged = 0;    // of those, acknowledged by the adapter
    uint64_t notAcknowledged = 0; // of those, with any other outcome
    uint64_t refused[kRefusalKinds] = {}; // interface messages not sent, by Refusal
    uint64_t errorFrames = 0;     // error frames of the adapter's bus reports written to the interface
};

// The summary when the bridge ends, e.g. "120 frame(s) adapter -> vcan0, 80 frame(s) vcan0 ->
// adapter (80 acknowledged), not sent: 2 error frame(s)".
std::string summaryText(const BridgeCounts& counts, const std::string& interfaceName);

class Bridge {
public:
    // handle: an open session; socket: bound to the interface (made non-blocking here, not closed
    // by the bridge); fdSession: whether the session sends and receives CAN FD frames (then the
    // socket must deliver struct canfd_frame too, CAN_RAW_FD_FRAMES).
    Bridge(ZORVIK_Handle handle, int socket, bool fdSession);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Starts both directions, each on a thread of its own.
    void start();
    // True while both directions run; false once one of them ended on a failure (see failure()).
    bool running() const { return failed_.load() == false; }
    // Stops both directions, waits up to settleMs for the outcomes of frames already given to the
    // adapter, and joins the threads. Idempotent.
    void stop(uint32_t settleMs = 1000);
    // Why a direction ended; empty while none failed.
    std::string failure() const;
    BridgeCounts counts() const;

private:
    void adapterToInterface();
    void interfaceToAdapter();
    // Writes one message to the socket, waiting while the socket is full; false when stopping
    // or on a failure (recorded).
    bool writeMessage(const uint8_t* bytes, size_t size);
    // Writes an error frame for every bus report that changed since the last look; false when
    // stopping or on a failure (recorded).
    bool forwardBusReports(hostcan::BusStateChanges& changes);
    // Takes the transmit results waiting (up to timeoutMs for the first); false on a failure.
    bool readResults(int32_t timeoutMs);
    void fail(const std::string& why);

    const ZORVIK_Handle handle_;
    const int socket_;
    const bool fd_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> settleMs_{0};
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> toInterface_{0};
    std::atomic<uint64_t> toAdapter_{0};
    std::atomic<uint64_t> acknowledged_{0};
    std::atomic<uint64_t> notAcknowledged_{0};
    std::atomic<uint64_t> refused_[kRefusalKinds] = {};
    std::atomic<uint64_t> errorFrames_{0};
    // Accepted frames whose outcome has not been read; only the interface thread touches it.
    uint64_t outstanding_ = 0;
    // Guards failure_ only; nothing is taken after it.
    mutable std::mutex failureMutex_;
    std::string failure_;
    std::thread fromAdapter_;
    std::thread fromInterface_;
};

} // namespace zbridge
