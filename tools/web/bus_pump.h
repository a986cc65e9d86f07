// The tool's side of `zorvik web`: one thread owns the session. It drains the receive queue into
// the live state as fast as the library delivers (the pages never slow it), carries out the
// pages' sends without waiting for their acknowledgements, collects the results, polls the bus
// report, and when the adapter is lost keeps trying to open it again.
#pragma once

#include "web_server.h"

#include "cli/dump_format.h"
#include "cli/options.h"
#include "commands/log_file.h"

#include <memory>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zweb {

class BusPump : public BusLink {
public:
    BusPump(const zcli::GlobalOptions& options, LiveState& state);
    ~BusPump() override;

    // Takes over the open session and starts the thread.
    bool start(ZORVIK_Handle handle);
    void stop();

    bool fd() const override { return fd_; }
    void send(const ZORVIK_Frame& frame, int client, int64_t ref) override;
    void periodic(const ZORVIK_Frame& frame, uint32_t periodMs, int client, int64_t ref) override;
    void terminator(bool on, int client, int64_t ref) override;
    void record(bool on, int client, int64_t ref) override;
    QString recordingsFolder() const override;
    std::vector<TxOutcome> takeOutcomes() override;
    QJsonObject info() const override;

    // The handle at the end (possibly a reopened session), for the caller to close.
    ZORVIK_Handle handle() const { return handle_.load(); }

private:
    struct Job {
        enum class Kind { Send, Terminator, Record } kind = Kind::Send;
        ZORVIK_Frame frame{};
        bool on = false;
        int client = 0;
        int64_t ref = -1;
    };
    void queue(const Job& job);
    void run();
    bool reopen();
    void readInfo();
    void doJobs(ZORVIK_Handle h);
    // ref -2: a frame of the periodic sending, whose failures are answered to periodicRef.
    void submit(ZORVIK_Handle h, const ZORVIK_Frame& frame, int client, int64_t ref, int64_t periodicRef);
    void collectResults(ZORVIK_Handle h);
    void outcome(TxOutcome o);
    void startRecording(int client, int64_t ref);
    void stopRecording(int client, int64_t ref);
    void recordFrames(const ZORVIK_Frame* frames, uint32_t n);

    const zcli::GlobalOptions& options_;
    LiveState& state_;
    const bool fd_;
    std::atomic<ZORVIK_Handle> handle_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // Guards jobs_, periodic state, outcomes_ and info_: the server thread queues and takes,
    // the pump thread carries out and answers.
    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
    ZORVIK_Frame periodicFrame_{};
    uint32_t periodicMs_ = 0;
    int periodicClient_ = 0;
    int64_t periodicRef_ = -1;
    std::deque<TxOutcome> outcomes_;
    QJsonObject info_;
    // Pump thread only: which page and request a track id belongs to (periodic ones are not
    // answered one by one, only their failures).
    struct Pending {
        int client = 0;
        int64_t ref = -1;
        bool periodic = false;
    };
    std::map<uint32_t, Pending> pending_;
    // Pump thread only: the recording in progress.
    std::unique_ptr<ztool::LogFile> recording_;
    std::unique_ptr<zcli::TimeStamper> recordingTime_;
    QString recordingName_;
    uint64_t recordedFrames_ = 0;
    int recordingClient_ = 0;
};

} // namespace zweb
