#include "can_bridge.h"

#include <hostcan/codes.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zbridge {

namespace {

constexpr uint32_t kBatch = 256;    // frames per library call
constexpr int kPollMs = 50;         // how soon a waiting direction notices a stop
constexpr int32_t kReceiveMs = 50;
constexpr auto kBusReportPoll = std::chrono::milliseconds(50);

std::string systemError(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

std::string summaryText(const BridgeCounts& c, const std::string& name)
{
    std::string text = std::to_string(c.toInterface) + " frame(s) adapter -> " + name + ", " +
                       std::to_string(c.toAdapter) + " frame(s) " + name + " -> adapter (" +
                       std::to_string(c.acknowledged) + " acknowledged";
    if (c.notAcknowledged)
        text += ", " + std::to_string(c.notAcknowledged) + " not acknowledged";
    const uint64_t settled = c.acknowledged + c.notAcknowledged;
    if (settled < c.toAdapter)
        text += ", " + std::to_string(c.toAdapter - settled) + " without an outcome yet";
    text += ")";
    std::string refused;
    for (int i = 0; i < kRefusalKinds; ++i)
        if (c.refused[i])
            refused += (refused.empty() ? "" : ", ") + std::to_string(c.refused[i]) + " " +
                       refusalText(static_cast<Refusal>(i));
    if (!refused.empty())
        text += ", not sent: " + refused;
    if (c.errorFrames)
        text += "; " + std::to_string(c.errorFrames) + " error frame(s) of the bus reports -> " + name;
    return text;
}

Bridge::Bridge(ZORVIK_Handle handle, int socket, bool fdSession) : handle_(handle), socket_(socket), fd_(fdSession)
{
    // writeMessage() relies on send() returning EAGAIN when the socket is full; a blocking send
    // could hold the thread past a stop.
    const int flags = ::fcntl(socket_, F_GETFL);
    if (flags >= 0)
        ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
}

Bridge::~Bridge()
{
    // The threads use this object's members, so they must be joined before it goes away. No time
    // is given to outstanding results here.
    stop(0);
}

void Bridge::start()
{
    // A thread stays joinable after its loop has ended, so another start() does nothing until
    // stop() has joined both.
    if (fromAdapter_.joinable() || fromInterface_.joinable())
        return;
    stopping_ = false;
    fromAdapter_ = std::thread([this] { adapterToInterface(); });
    fromInterface_ = std::thread([this] { interfaceToAdapter(); });
}

void Bridge::stop(uint32_t settleMs)
{
    // Stored before stopping_ is set: the interface thread reads it once it has left its loop and
    // would otherwise see the previous value.
    settleMs_ = settleMs;
    stopping_ = true;
    if (fromAdapter_.joinable())
        fromAdapter_.join();
    if (fromInterface_.joinable())
        fromInterface_.join();
}

std::string Bridge::failure() const
{
    std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
}

BridgeCounts Bridge::counts() const
{
    BridgeCounts c;
    c.toInterface = toInterface_.load();
    c.toAdapter = toAdapter_.load();
    c.acknowledged = acknowledged_.load();
    c.notAcknowledged = notAcknowledged_.load();
    for (int i = 0; i < kRefusalKinds; ++i)
        c.refused[i] = refused_[i].load();
    c.errorFrames = errorFrames_.load();
    return c;
}

void Bridge::fail(const std::string& why)
{
    // The library's failure lines begin with the tool's name, which the command adds itself.
    static const std::string prefix = "zorvik: ";
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        // Only the first reason is kept, so a follow-on error in the other direction does not hide
        // the cause.
        if (failure_.empty())
            failure_ = why.compare(0, prefix.size(), prefix) == 0 ? why.substr(prefix.size()) : why;
    }
    // Set before stopping_, so an interface thread that leaves its loop because of this failure
    // also sees failed_ and skips the wait for outcomes.
    failed_ = true;
    // One direction alone would leave the other side of a half-dead bridge waiting for frames
    // that never come; both end.
    stopping_ = true;
}

bool Bridge::writeMessage(const uint8_t* bytes, size_t size)
{
    while (!stopping_) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error that is reported below; without it
        // SIGPIPE could end the process.
        const ssize_t n = ::send(socket_, bytes, size, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size))
            return true;
        // A frame is one message, so the rest of a partly taken one cannot follow in a second
        // send.
        if (n >= 0) {
            fail("writing to the interface: " + std::to_string(n) + " of " + std::to_string(size) + " bytes taken");
            return false;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // The wait is cut into slices of kPollMs so that stopping_ is checked again even if
            // the socket stays full.
            pollfd p{socket_, POLLOUT, 0};
            ::poll(&p, 1, kPollMs);
            continue;
        }
        if (error == ENOBUFS) {
            // The interface's transmit queue is full; the socket shows no readiness for that.
            ::poll(nullptr, 0, 1);
            continue;
        }
        fail(systemError("writing to the interface failed", error));
        return false;
    }
    return false;
}

bool Bridge::forwardBusReports(hostcan::BusStateChanges& changes)
{
    uint8_t message[kFdMessageSize];
    // The library queues every change; read until the report repeats.
    for (;;) {
        ZORVIK_BusStatus report;
        const int32_t rc = ZORVIK_GetBusStatus(handle_, &report);
        // An ended session has no reports, but the frames it received are still queued: the
        // receive call, which returns them all first, is the one that says how it ended.
        if (rc == ZORVIK_NO_DATA || rc == ZORVIK_ERR_NOT_CONNECTED)
            return true;
        if (rc != ZORVIK_OK) {
            fail(hostcan::failureLine("ZORVIK_GetBusStatus", rc));
            return false;
        }
        hostcan::SocketCanFrame frame;
        if (!changes.next(report, frame))
            return true;
        const size_t size = encodeErrorFrame(frame, message);
        if (!writeMessage(message, size))
            return false;
        ++errorFrames_;
    }
}

void Bridge::adapterToInterface()
{
    std::vector<ZORVIK_Frame> frames(kBatch);
    uint8_t message[kFdMessageSize];
    hostcan::BusStateChanges changes;
    auto nextReports = std::chrono::steady_clock::now();
    while (!stopping_) {
        if (std::chrono::steady_clock::now() >= nextReports) {
            nextReports = std::chrono::steady_clock::now() + kBusReportPoll;
            if (!forwardBusReports(changes))
                return;
        }
        uint32_t n = 0;
        const int32_t rc = ZORVIK_ReceiveBatch(handle_, frames.data(), kBatch, &n, kReceiveMs);
        if (rc == ZORVIK_TIMEOUT)
            continue;
        if (rc != ZORVIK_OK) {
            fail(hostcan::failureLine("ZORVIK_ReceiveBatch", rc));
            return;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const size_t size = encodeMessage(frames[i], message);
            if (!writeMessage(message, size))
                return;
            ++toInterface_;
        }
    }
}

bool Bridge::readResults(int32_t timeoutMs)
{
    ZORVIK_TxResult results[kBatch];
    while (outstanding_ > 0) {
        uint32_t n = 0;
        const int32_t rc = ZORVIK_ReadTxResults(handle_, results, kBatch, &n, timeoutMs);
        if (rc == ZORVIK_TIMEOUT)
            return true;
        if (rc != ZORVIK_OK) {
            fail(hostcan::failureLine("ZORVIK_ReadTxResults", rc));
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (results[i].status == ZORVIK_TX_ACKNOWLEDGED)
                ++acknowledged_;
            else
                ++notAcknowledged_;
        }
        outstanding_ -= n < outstanding_ ? n : outstanding_;
        timeoutMs = 0;
    }
    return true;
}

void Bridge::interfaceToAdapter()
{
    std::vector<ZORVIK_Frame> pending;
    pending.reserve(kBatch);
    std::vector<uint32_t> trackIds(kBatch);
    // One byte more than the largest message, so a longer one shows as truncated.
    uint8_t buffer[kFdMessageSize + 1];
    bool ended = false;
    while (!stopping_ && !ended) {
        pollfd p{socket_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0 && errno != EINTR) {
            fail(systemError("waiting for the interface failed", errno));
            break;
        }
        pending.clear();
        while (pending.size() < kBatch) {
            iovec part{buffer, sizeof buffer};
            msghdr header{};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(socket_, &header, MSG_DONTWAIT);
            if (n < 0) {
                const int error = errno;
                if (error == EINTR)
                    continue;
                if (error != EAGAIN && error != EWOULDBLOCK) {
                    fail(systemError("reading from the interface failed", error));
                    ended = true;
                }
                break;
            }
            if (n == 0) {
                fail("the interface's socket was closed");
                ended = true;
                break;
            }
            ZORVIK_Frame frame;
            const Refusal why = decodeMessage(buffer, static_cast<size_t>(n), header.msg_flags, fd_, frame);
            if (why != Refusal::None) {
                ++refused_[static_cast<int>(why)];
                continue;
            }
            pending.push_back(frame);
        }
        // Frames read before the socket failed still go out.
        size_t sent = 0;
        while (sent < pending.size()) {
            uint32_t accepted = 0;
            const int32_t rc = ZORVIK_SendBatchContinuingOnTimeout(handle_, pending.data() + sent,
                                                                   static_cast<uint32_t>(pending.size() - sent),
                                                                   trackIds.data(), &accepted);
            sent += accepted;
            toAdapter_ += accepted;
            outstanding_ += accepted;
            if (rc == ZORVIK_OK)
                break;
            if (rc != ZORVIK_PARTIAL) {
                fail(hostcan::failureLine("ZORVIK_SendBatchContinuingOnTimeout", rc));
                ended = true;
                break;
            }
            // No room for more results: reading them makes room.
            if (!readResults(kPollMs) || stopping_) {
                ended = true;
                break;
            }
        }
        if (!ended && !readResults(0))
            break;
    }
    // The outcomes of the frames given to the adapter, for the counts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs_.load());
    while (outstanding_ > 0 && !failed_ && std::chrono::steady_clock::now() < until)
        if (!readResults(kPollMs))
            break;
}

} // namespace zbridge
