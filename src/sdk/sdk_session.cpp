// Construction, the session thread and the two ways of crossing to it.
#include "sdk/sdk_session.h"

#include "sdk/export_guard.h"
#include "sdk/sdk_log.h"
#include "sdk/thread_application.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <memory>

namespace sdk {

namespace {

uint32_t orDefault(uint32_t value, uint32_t fallback)
{
    return value == 0 ? fallback : value;
}

} // namespace

SdkSession::SdkSession(const ZORVIK_Config& config, QString path)
    : config_(config),
      path_(std::move(path)),
      rx_(orDefault(config.rxQueueCapacity, kDefaultRxQueueCapacity)),
      txResults_(orDefault(config.txResultCapacity, kDefaultTxResultCapacity)),
      baudScans_(kBaudScanQueueCapacity),
      fdCandidates_(kFdCandidateCapacity),
      busReports_(kBusReportQueueCapacity)
{
}

SdkSession::~SdkSession() = default;

int32_t SdkSession::start()
{
    std::future<int32_t> result = openResult_.get_future();
    // The library uses Qt on the host's thread here, as the host itself would, before its own
    // thread does: a process new to Qt then takes the thread that opened the first session for
    // its main thread, not a session thread that ends with the session. A host that creates its
    // application object after opening, on that same thread, is then not warned by Qt.
    QThread::currentThread();
    thread_ = std::thread([this] { run(); });
    return result.get();
}

void SdkSession::joinAfterFailedOpen()
{
    annotated::Locker lock(commandMutex_);
    if (thread_.joinable())
        thread_.join();
}

void SdkSession::run()
{
    bool promiseSet = false;
    std::unique_ptr<QEventLoop> loop;
    try {
        // The library never creates, replaces or destroys an application object: the host's,
        // if it has one, is the host's alone, at any moment, and this thread works without it.
        releaseThreadFromApplication();
        loop = std::make_unique<QEventLoop>();
        loop_.store(loop.get());

        const int32_t openRc = openSequence();
        openResult_.set_value(openRc);
        promiseSet = true;
        if (openRc == 0) {
            // Only stop() ends the session. A quit from elsewhere (QThread::exit() on this
            // thread's object) would leave crossings waiting on a loop that no longer runs, so
            // the loop resumes.
            while (!stopRequested_)
                loop->exec();
            // stop() may still be inside the post that asked for the end, about to wake this
            // thread's event dispatcher, which Qt destroys when this thread ends.
            teardownAllowed_.get_future().wait();
        }
    } catch (const std::exception& e) {
        ZORVIK_LOG_CRITICAL(lcSdk) << "[SDK] session thread failed:" << e.what();
        if (!promiseSet)
            openResult_.set_value(ZORVIK_ERR_INTERNAL);
        promiseSet = true;
    } catch (...) {
        ZORVIK_LOG_CRITICAL(lcSdk) << "[SDK] session thread failed";
        if (!promiseSet)
            openResult_.set_value(ZORVIK_ERR_INTERNAL);
        promiseSet = true;
    }

    // Reverse order of creation: transport session, event loop.
    guarded([&] {
        destroyTransport();
        return 0;
    });
    loop_.store(nullptr);
    guarded([&] {
        loop.reset();
        return 0;
    });

    {
        annotated::Locker lock(stateMutex_);
        connected_ = false;
        wakeSendCallersLocked();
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
    annotated::Locker lock(commandMutex_);
    QEventLoop* loop = runningLoopLocked();
    if (!loop)
        return ZORVIK_ERR_NOT_CONNECTED;
    int32_t result = ZORVIK_ERR_INTERNAL;
    crossings_.fetch_add(1, std::memory_order_relaxed);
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
        annotated::Locker lock(commandMutex_);
        QEventLoop* loop = runningLoopLocked();
        if (!loop)
            return ZORVIK_ERR_NOT_CONNECTED;
        crossings_.fetch_add(1, std::memory_order_relaxed);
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
    annotated::Locker lock(commandMutex_);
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

} // namespace sdk
