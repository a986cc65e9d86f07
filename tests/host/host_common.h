// What the host programs share. Each program is a host of its own, linking the shared library
// and calling it through zorvik.h only, and each plays one order of events between its own Qt
// application object and the library's session. The pieces here:
//  - a watchdog, so that a call that never returns fails the program instead of blocking it;
//  - a record of every Qt message, so a program can require that nothing was said;
//  - one session on the virtual adapter: open, send a frame, receive its echo, close.
#pragma once

#include "zorvik.h"

#include "support/test_env.h"

#include <QtGlobal>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host {

// Exit code of a program stopped by its watchdog.
constexpr int kHungExitCode = 3;

inline int& failureCount()
{
    static int failures = 0;
    return failures;
}

inline bool check(bool condition, const std::string& what)
{
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        std::fflush(stderr);
        ++failureCount();
    }
    return condition;
}

inline bool checkCode(int32_t actual, int32_t expected, const std::string& call)
{
    return check(actual == expected,
                 call + " returned " + std::to_string(actual) + ", expected " + std::to_string(expected));
}

// Ends the program with kHungExitCode when one step takes longer than its limit. Each step()
// names what the program is about to do and starts that step's clock.
class Watchdog {
public:
    explicit Watchdog(int limitSeconds) : limit_(limitSeconds), thread_([this] { watch(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void step(const std::string& name)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            step_ = name;
            deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(limit_);
        }
        wake_.notify_all();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (std::chrono::steady_clock::now() >= deadline_) {
                std::fprintf(stderr, "HUNG: '%s' did not finish within %d s\n", step_.c_str(), limit_);
                std::fflush(stderr);
                std::_Exit(kHungExitCode);
            }
            wake_.wait_until(lock, deadline_);
        }
    }

    const int limit_;
    std::mutex mutex_; // guards step_, deadline_ and done_; nothing is taken after it
    std::condition_variable wake_;
    std::string step_ = "start";
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(limit_);
    bool done_ = false;
    std::thread thread_;
};

struct Message {
    QtMsgType type;
    std::string category;
    std::string text;
};

inline std::mutex& messageMutex()
{
    static std::mutex m; // guards messageStore(); a leaf lock
    return m;
}

inline std::vector<Message>& messageStore()
{
    static std::vector<Message> store;
    return store;
}

// The library's own log lines (debug and info in its zorvik.* categories) are its diagnostics,
// which a host filters as it likes. Anything else is a complaint: a warning or worse from any
// category, or any message of Qt's own.
inline bool isComplaint(const Message& m)
{
    const bool library = m.category.rfind("zorvik.", 0) == 0;
    return !library || (m.type != QtDebugMsg && m.type != QtInfoMsg);
}

inline void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const std::string utf8 = text.toStdString();
    const std::string category = context.category ? context.category : "";
    const Message m{type, category, utf8};
    {
        std::lock_guard<std::mutex> lock(messageMutex());
        messageStore().push_back(m);
    }
    // The library's routine log lines only with HOST_VERBOSE set; everything else always.
    if (isComplaint(m) || std::getenv("HOST_VERBOSE")) {
        std::fprintf(stderr, "[qt %d %s] %s\n", static_cast<int>(type), category.c_str(), utf8.c_str());
        std::fflush(stderr);
    }
}

// From here on every Qt message of the process, the library's included, is recorded.
inline void recordQtMessages()
{
    qInstallMessageHandler(recordMessage);
}

inline std::size_t messageCount()
{
    std::lock_guard<std::mutex> lock(messageMutex());
    return messageStore().size();
}

// Fails for every complaint recorded from index `from` on whose text is not in `allowed`.
inline void checkQuietSince(std::size_t from, const std::string& during, const std::vector<std::string>& allowed = {})
{
    std::lock_guard<std::mutex> lock(messageMutex());
    const std::vector<Message>& all = messageStore();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (!isComplaint(all[i]))
            continue;
        bool expected = false;
        for (const std::string& a : allowed)
            expected = expected || all[i].text == a;
        if (!expected) {
            std::fprintf(stderr, "FAILED: %s printed \"%s\" (category '%s')\n", during.c_str(), all[i].text.c_str(),
                         all[i].category.c_str());
            ++failureCount();
        }
    }
}

// The virtual adapter, with a peer that sends every transmitted frame back. Set before the
// library's first call, the way a host would.
inline void useVirtualAdapter()
{
    testenv::set("ZORVIK_SIMULATOR", "echo=1");
}

inline ZORVIK_Config classicConfig()
{
    ZORVIK_Config c{};
    c.structSize = sizeof c;
    c.nominalTiming = ZORVIK_BitTiming{500000, 6, 13, 2, 1};
    return c;
}

// One acknowledged frame out and its echo back, on an open session.
inline void sendAndReceive(Watchdog& dog, ZORVIK_Handle handle, uint32_t id, const std::string& label)
{
    ZORVIK_Frame frame{};
    frame.id = id;
    frame.length = 4;
    std::memcpy(frame.data, &id, 4);
    ZORVIK_TxResult result{};
    dog.step(label + ": ZORVIK_SendFrame");
    if (checkCode(ZORVIK_SendFrame(handle, &frame, 1000, 0, &result), ZORVIK_OK, label + ": ZORVIK_SendFrame"))
        check(result.status == ZORVIK_TX_ACKNOWLEDGED, label + ": the frame was acknowledged");

    dog.step(label + ": ZORVIK_ReceiveBatch");
    bool echoed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!echoed && std::chrono::steady_clock::now() < deadline) {
        ZORVIK_Frame frames[16];
        uint32_t count = 0;
        const int32_t rc = ZORVIK_ReceiveBatch(handle, frames, 16, &count, 500);
        if (rc != ZORVIK_OK && rc != ZORVIK_TIMEOUT) {
            checkCode(rc, ZORVIK_OK, label + ": ZORVIK_ReceiveBatch");
            return;
        }
        for (uint32_t i = 0; i < count; ++i)
            echoed = echoed || (frames[i].id == id && frames[i].length == 4 && std::memcmp(frames[i].data, &id, 4) == 0);
    }
    check(echoed, label + ": the echo of frame 0x" + QString::number(id, 16).toStdString() + " was received");
}

inline ZORVIK_Handle open(Watchdog& dog, const std::string& label)
{
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle handle = 0;
    dog.step(label + ": ZORVIK_Open");
    checkCode(ZORVIK_Open(nullptr, &config, &handle), ZORVIK_OK, label + ": ZORVIK_Open");
    return handle;
}

inline void close(Watchdog& dog, ZORVIK_Handle handle, const std::string& label)
{
    dog.step(label + ": ZORVIK_Close");
    checkCode(ZORVIK_Close(handle), ZORVIK_OK, label + ": ZORVIK_Close");
}

// A whole session; nothing may be said while it opens.
inline void session(Watchdog& dog, uint32_t id, const std::string& label)
{
    const std::size_t before = messageCount();
    const ZORVIK_Handle handle = open(dog, label);
    checkQuietSince(before, label + ": ZORVIK_Open");
    if (!handle)
        return;
    sendAndReceive(dog, handle, id, label);
    close(dog, handle, label);
}

inline int finish(const char* program)
{
    if (failureCount() == 0) {
        std::printf("%s: passed\n", program);
        return 0;
    }
    std::printf("%s: %d check(s) failed\n", program, failureCount());
    return 1;
}

} // namespace host
