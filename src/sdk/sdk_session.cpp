// Construction, the session thread and the two ways of crossing to it.
#include "sdk/sdk_session.h"

#include "sdk/export_guard.h"
#include "sdk/sdk_log.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <memory>

namespace {

uint32_t orDefault(uint32_t value, uint32_t fallback)
{
    return value == 0 ? fallback : value;
}

// The application object the session thread creates when the host has none. Its argument
// vector must outlive it, so both live together.
struct OwnedApplication {
    int argc = 1;
    char arg0[11] = "zorvik-sdk";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QCoreApplication> app;

    OwnedApplication() { app = std::make_unique<QCoreApplication>(argc, argv); }
};

} // namespace

SdkSession::SdkSession(const ZORVIK_Config& config, QString path)
    : config_(config),
      path_(std::move(path)),
      rx_(orDefault(config.rxQueueCapacity, kDefaultRxQueueCapacity)),
      txResults_(orDefault(config.txResultCapacity, kDefaultTxResultCapacity)),
      baudScans_(kBaudScanQueueCapacity),
      fdCandidates_(kFdCandidateCapacity)
{
}

SdkSession::~SdkSession() = default;

int32_t SdkSession::start()
{
    std::future<int32_t> result = openResult_.get_future();
    thread_ = std::thread([this] { run(); });
    return result.get();
}

void SdkSession::joinAfterFailedOpen()
{
    std::lock_guard<std::mutex> lock(commandMutex_);
    if (thread_.joinable())
        thread_.join();
}

void SdkSession::run()
{
    bool promiseSet = false;
    std::unique_ptr<OwnedApplication> ownedApp;
    std::unique_ptr<QEventLoop> loop;
    try {
        // Never replace or destroy a host's application object; create one only when the
        // process has none, and only for the life of this thread.
        if (!QCoreApplication::instance())
            ownedApp = std::make_unique<OwnedApplication>();
        loop = std::make_unique<QEventLoop>();
        loop_.store(loop.get());

        const int32_t openRc = openSequence();
        openResult_.set_value(openRc);
        promiseSet = true;
        if (openRc == 0) {
            // Only stop() ends the session. A quit from elsewhere (a host calling
            // QCoreApplication::quit() while this thread owns the application object) would
            // leave crossings waiting on a loop that no longer runs, so the loop resumes.
            while (!stopRequested_)
                loop->exec();
            // stop() may still be inside the post that asked for the end, about to wake this
            // thread's event dispatcher, which goes with the application object below.
            teardownAllowed_.get_future().wait();
        }
    } catch (const std::exception& e) {
        qCCritical(lcSdk) << "[SDK] session thread failed:" << e.what();
        if (!promiseSet)
            openResult_.set_value(ZORVIK_ERR_INTERNAL);
        promiseSet = true;
    } catch (...) {
        qCCritical(lcSdk) << "[SDK] session thread failed";
        if (!promiseSet)
            openResult_.set_value(ZORVIK_ERR_INTERNAL);
        promiseSet = true;
    }

    // Reverse order of creation: transport session, event loop, owned application object.
    guarded([&] {
        destroyTransport();
        return 0;
    });
    loop_.store(nullptr);
    guarded([&] {
        loop.reset();
        return 0;
    });
    guarded([&] {
        ownedApp.reset();
        return 0;
    });

    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        connected_ = false;
    }
    stateChanged_.notify_all();
}

QEventLoop* SdkSession::runningLoopLocked() const
{
    if (!thread_.joinable())
        return nullptr;
    return loop_.load();
}

int32_t SdkSession::invoke(const std::function<int32_t()>& body)
{
    std::lock_guard<std::mutex> lock(commandMutex_);
    QEventLoop* loop = runningLoopLocked();
    if (!loop)
        return ZORVIK_ERR_NOT_CONNECTED;
    int32_t result = ZORVIK_ERR_INTERNAL;
    // A call that is never delivered (its target gone) returns with the result still -7.
    QMetaObject::invokeMethod(
        loop, [&result, &body] { result = guarded(body); }, Qt::BlockingQueuedConnection);
    return result;
}

int32_t SdkSession::invokeCommand(std::function<int32_t()> body)
{
    auto promise = std::make_shared<std::promise<int32_t>>();
    std::future<int32_t> future = promise->get_future();
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        QEventLoop* loop = runningLoopLocked();
        if (!loop)
            return ZORVIK_ERR_NOT_CONNECTED;
        const bool posted = QMetaObject::invokeMethod(
            loop, [promise, body = std::move(body)] { promise->set_value(guarded(body)); }, Qt::QueuedConnection);
        if (!posted)
            return ZORVIK_ERR_NOT_CONNECTED;
    }
    // A callable dropped undelivered breaks the promise; get() then throws and the export's
    // catch-all reports -7.
    return future.get();
}

void SdkSession::stop()
{
    std::lock_guard<std::mutex> lock(commandMutex_);
    if (!thread_.joinable())
        return;
    if (QEventLoop* loop = loop_.load()) {
        QMetaObject::invokeMethod(
            loop,
            [this, loop] {
                guarded([this] {
                    disconnectBody();
                    return 0;
                });
                stopRequested_ = true;
                loop->quit();
            },
            Qt::BlockingQueuedConnection);
    }
    // The post above has returned entirely, so the thread may now take its dispatcher down.
    teardownAllowed_.set_value();
    thread_.join();
}
