// Test access to sdk::SdkSession internals: counters at chosen values, calls that act as if a
// ZORVIK_SendFrame were waiting, the send body run directly on the session thread, and the
// wake-up counts of the waits.
#pragma once

#include "sdk/sdk_session.h"

#include "transport/transport_session.h"

#include <mutex>

struct SdkSessionTestPeer {
    static void setLastTrackId(sdk::SdkSession& s, uint32_t id)
    {
        annotated::Locker lock(s.stateMutex_);
        s.lastTrackId_ = id;
    }
    // As if a ZORVIK_SendFrame call were waiting for `id`.
    static void setWaiting(sdk::SdkSession& s, uint32_t id, ZORVIK_TxResult* record)
    {
        annotated::Locker lock(s.stateMutex_);
        if (record)
            s.pendingResults_[id] = std::make_shared<sdk::SdkSession::SendCall>(record);
        else
            s.pendingResults_.erase(id);
    }
    static void setLastSeq(sdk::SdkSession& s, uint16_t seq, uint16_t abandoned, uint16_t lastOperation)
    {
        annotated::Locker lock(s.stateMutex_);
        s.lastSeq_ = seq;
        s.abandonedSeqs_.set(abandoned);
        s.activeOpId_ = lastOperation; // an ended operation keeps its id
    }
    static void abandonAllButZero(sdk::SdkSession& s)
    {
        annotated::Locker lock(s.stateMutex_);
        s.abandonedSeqs_.set();
        s.abandonedSeqs_.reset(0);
    }
    // The batch send body, inside a crossing (which holds the command mutex the body needs).
    static int32_t sendBatchBody(sdk::SdkSession& s, const ZORVIK_Frame* frames, uint32_t count, uint32_t* trackIds,
                                 uint32_t& accepted)
    {
        return s.sendBody(frames, count, trackIds, accepted, nullptr, 0, 0, false);
    }
    static transport::TransportSession* transport(sdk::SdkSession& s) { return s.transport_.load(); }
    // Threads now inside a wait of the session (queue, scan and extended waits, SendFrame calls).
    static uint32_t waiting(sdk::SdkSession& s)
    {
        annotated::Locker lock(s.stateMutex_);
        return s.stateWaiters_ + s.sendWaiters_;
    }
    static uint64_t sendWaitWakeups(sdk::SdkSession& s)
    {
        annotated::Locker lock(s.stateMutex_);
        return s.sendWaitWakeups_;
    }
    static uint64_t crossings(sdk::SdkSession& s) { return s.crossings_.load(); }
    static uint64_t queueWaitWakeups(sdk::SdkSession& s)
    {
        annotated::Locker lock(s.stateMutex_);
        return s.queueWaitWakeups_;
    }
};
