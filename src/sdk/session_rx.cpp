// The receive queue: the slot that stores received batches and the draining read.
#include "sdk/sdk_session.h"

#include "protocol/protocol.h"

#include <algorithm>
#include <cstring>

namespace sdk {

namespace {

void convertFrame(const protocol::CanFrame& in, ZORVIK_DetailedFrame& out)
{
    // The target is a reused queue slot, so the remains of an earlier frame must be cleared. Data
    // bytes beyond those copied below then read as zero.
    std::memset(&out, 0, sizeof out);
    out.frame.timestampUs = in.timestampUs;
    out.frame.id = in.id;
    // The flags are combined bit by bit: an extended FD frame with bit rate switching carries
    // those three bits and no others.
    out.frame.flags = static_cast<uint8_t>((in.extended ? ZORVIK_FLAG_EXTENDED : 0u) |
                                           (in.remote ? ZORVIK_FLAG_REMOTE : 0u) | (in.fd ? ZORVIK_FLAG_FD : 0u) |
                                           (in.bitrateSwitch ? ZORVIK_FLAG_BRS : 0u) |
                                           (in.errorStateIndicator ? ZORVIK_FLAG_ESI : 0u) |
                                           (in.errorFlag ? ZORVIK_FLAG_ERROR : 0u));
    out.frame.length = in.length;
    out.frame.channel = static_cast<uint8_t>(in.channel & 0xFF);
    // Limited by both the source and the target, so an oversized frame cannot write past the
    // array.
    const std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(in.data.size()), sizeof out.frame.data);
    if (bytes > 0)
        std::memcpy(out.frame.data, in.data.constData(), bytes);
    out.seq = in.seq;
    out.dlc = in.dlc;
    out.detailFlag = in.detailFlag;
    out.busState = in.busState;
    out.lastErrorCode = in.lastErrorCode;
    out.txErrors = in.txErrors;
    out.rxErrors = in.rxErrors;
}

} // namespace

void SdkSession::onFramesReceived(const QList<protocol::CanFrame>& frames)
{
    bool wake = false;
    {
        annotated::Locker lock(stateMutex_);
        // While a scan or an apply owns the bus, or the channel is closed, nothing is received.
        // Frames that come while the open still runs came after the adapter opened its bus
        // for this session (its receive loop starts afresh with the open): they are kept.
        if (!(connected_ || opening_) || classicScanActive_ || opActive_ || applyInProgress_ || !channelOpen_)
            return;
        rxFrames_ += static_cast<uint64_t>(frames.size());
        for (const protocol::CanFrame& frame : frames) {
            if (rx_.full()) {
                // Oldest frames are kept; nothing drains the queue while this lock is held.
                ++rxOverflow_;
                continue;
            }
            convertFrame(frame, rx_.tailSlot());
            rx_.commitPush();
        }
        wake = stateWaiters_ > 0;
    }
    if (wake)
        stateChanged_.notify_all();
}

// Fills one of the two arrays: frames if it is given, otherwise detailed, which must then be
// valid. The chosen array needs room for capacity entries.
int32_t SdkSession::receive(ZORVIK_Frame* frames, ZORVIK_DetailedFrame* detailed, uint32_t capacity, uint32_t& count,
                            int32_t timeoutMs)
{
    return takeOldest(&SdkSession::rx_, capacity, count, timeoutMs,
                      [frames, detailed](std::size_t i, const ZORVIK_DetailedFrame& entry) {
                          if (frames)
                              frames[i] = entry.frame;
                          else
                              detailed[i] = entry;
                      });
}

} // namespace sdk
