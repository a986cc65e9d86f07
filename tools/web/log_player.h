// Log mode of `zorvik web`: a candump log shown as if it were the bus, at the pace it was
// recorded, without an adapter. Nothing is sent; the page shows the same trace, table and charts.
#pragma once

#include "live_state.h"
#include "web_server.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace zweb {

class LogPlayer : public BusLink {
public:
    // nominal/data bit rates (bit/s) for the bus-load estimate; fd: the frames are CAN FD ones.
    LogPlayer(std::string path, LiveState& state, bool fd, const QJsonObject& timings);
    ~LogPlayer() override;

    // Opens the file and starts playing; false with the reason when it cannot be read.
    bool start(std::string& error);
    void stop();
    // For the tests: true once every line was read.
    bool finished() const { return finished_.load(); }

    bool fd() const override { return fd_; }
    void send(const ZORVIK_Frame&, int client, int64_t ref) override { refuse(client, ref); }
    void periodic(const ZORVIK_Frame&, uint32_t periodMs, int client, int64_t ref) override
    {
        if (periodMs)
            refuse(client, ref);
    }
    void terminator(bool, int client, int64_t ref) override { refuse(client, ref); }
    void record(bool, int client, int64_t ref) override { refuse(client, ref); }
    QString recordingsFolder() const override { return QString(); }
    std::vector<TxOutcome> takeOutcomes() override;
    QJsonObject info() const override;

private:
    void refuse(int client, int64_t ref);
    void run();

    const std::string path_;
    LiveState& state_;
    const bool fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    // Guards info_ and outcomes_: the playing thread and the server thread both use them.
    mutable std::mutex mutex_;
    QJsonObject info_;
    std::deque<TxOutcome> outcomes_;
};

} // namespace zweb
