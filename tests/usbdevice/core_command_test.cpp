// The command channel: command writes, the synchronous command on its nested event loop, and the
// polled IN 0x82 reader.
#include "support/sim_fixture.h"

#include "protocol/protocol.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace virtual_adapter = drivers::virtual_adapter;

using usbdev::usbdevice;

using testsupport::SimDeviceTest;
namespace err = drivers::err;

namespace {

// A well-formed short reply with the given code and payload length of controlResponseSize.
std::vector<uint8_t> shortReply(unsigned char code, unsigned char firstPayloadByte = 0)
{
    const int size = protocol::controlResponseSize(code);
    std::vector<uint8_t> p(size_t(size), 0);
    p[0] = 0x5A;
    p[1] = 0xA5;
    p[2] = code;
    p[3] = uint8_t(size - 9);
    p[4] = 0;
    if (size > 9)
        p[9] = firstPayloadByte;
    return p;
}

int countOp(const virtual_adapter::VirtualAdapter& a, virtual_adapter::Op op)
{
    int n = 0;
    for (const virtual_adapter::CallRecord& c : a.calls())
        if (c.op == op)
            ++n;
    return n;
}

// Routes the device through the virtual adapter's table with IN 0x82 reads counted. Only while
// the device is closed.
std::shared_ptr<std::atomic<int>> countIn82Reads(usbdevice* dev)
{
    auto reads = std::make_shared<std::atomic<int>>(0);
    drivers::DriverTable table = virtual_adapter::driver().table;
    auto inner = table.readPipe;
    table.readPipe = [inner, reads](drivers::InterfaceHandle i, uint8_t pipe, uint8_t* buffer, uint32_t length,
                                    uint32_t* n, drivers::Overlapped* o) {
        if (pipe == 0x82)
            ++*reads;
        return inner(i, pipe, buffer, length, n, o);
    };
    EXPECT_TRUE(dev->setDriverTableOverride(table));
    return reads;
}

struct SyncResult {
    bool ok = true;
    quint32 error = 0;
    qint64 elapsedMs = 0;
};

} // namespace

TEST_F(SimDeviceTest, WriteCommandKeepsHostTimeAndChannelOnlyForCompleteWrites)
{
    // Closed: no command pipe, nothing written, the last error untouched.
    drivers::setLastError(4242);
    EXPECT_FALSE(dev->WriteCommand(protocol::GetResetCmd()));
    EXPECT_EQ(drivers::lastError(), 4242u);

    open(true);
    const QByteArray readDevice = protocol::GetReadDeviceCmdAt(10, 20, 30);
    ASSERT_GT(readDevice.size(), 10);
    qint64 carried = 0;
    for (int i = 10; i >= 3; --i)
        carried = (carried << 8) | quint8(readDevice[i]);

    struct Case {
        const char* name;
        QByteArray command;
        bool failWrite;
        qint64 hostTime;
        qint32 channel;
    };
    protocol::CanBaudConfig baud;
    baud.channel = 3;
    baud.nominalBitrate = 500000;
    const QByteArray openCan = protocol::GetOpenCanCmd(baud);
    const Case cases[] = {
        {"read-device cut to 10 bytes", readDevice.left(10), false, -1, 0},
        {"read-device whose write fails", readDevice, true, -1, 0},
        {"read-device", readDevice, false, carried, 0},
        {"open-CAN whose write fails", openCan, true, carried, 0},
        {"open-CAN", openCan, false, carried, 3},
        {"open-CAN cut to 4 bytes", QByteArray("\x5A\xA5\x14\x01", 4), false, carried, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failWrite)
            adapter()->failNext(virtual_adapter::Op::WritePipe02, err::GenFailure);
        EXPECT_EQ(dev->WriteCommand(c.command), !c.failWrite);
        if (c.failWrite) {
            EXPECT_EQ(drivers::lastError(), err::GenFailure);
        }
        EXPECT_EQ(dev->timeBase().hostTimeBaseUs, c.hostTime);
        EXPECT_EQ(dev->timeBase().openCanParamByte, c.channel);
    }
    // Command writes touch none of the data statistics.
    EXPECT_EQ(dev->writeStatistics().requestedBytes, 0u);
}

TEST_F(SimDeviceTest, SendCommandSyncReturnsTheReplyWithItsCode)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        virtual_adapter::Config config = testsupport::quietConfig();
        config.legacyIn = legacy;
        install(config);
        open(true);
        QByteArray reply;
        ASSERT_TRUE(dev->SendCommandSync(0x12, protocol::GetReadDeviceCmd(), reply, 2000))
            << drivers::lastError() << log.dump().toStdString();
        ASSERT_FALSE(reply.isEmpty());
        EXPECT_EQ(quint8(reply.at(0)), 0x12); // const: no detach of the data the receive thread shared
        EXPECT_FALSE(protocol::ParseDeviceInfo(reply.constData(), int(reply.size())).isEmpty());
        dev->stop();
    }
}

TEST_F(SimDeviceTest, ConcurrentSyncCommandFailsAtOnceWithBusy)
{
    open(true);
    adapter()->holdRepliesFor(0x12);
    SyncResult second;
    QTimer::singleShot(50, [&] {
        // Runs inside the first command's nested loop, so the first command holds the channel.
        QThread* other = QThread::create([&] {
            QElapsedTimer timer;
            timer.start();
            QByteArray reply;
            second.ok = dev->SendCommandSync(0x12, protocol::GetReadDeviceCmd(), reply, 1500);
            second.error = drivers::lastError();
            second.elapsedMs = timer.elapsed();
        });
        other->start();
        other->wait();
        delete other;
        adapter()->releaseHeldReplies();
    });
    const int writesBefore = int(adapter()->writes(0x02).size());
    QByteArray reply;
    EXPECT_TRUE(dev->SendCommandSync(0x12, protocol::GetReadDeviceCmd(), reply, 3000)) << log.dump().toStdString();
    ASSERT_FALSE(reply.isEmpty());
    EXPECT_EQ(quint8(reply.at(0)), 0x12); // const: no detach of the data the receive thread shared
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, err::Busy);
    EXPECT_LT(second.elapsedMs, 1000); // refused, not queued behind the first
    // Only the first command was written.
    EXPECT_EQ(int(adapter()->writes(0x02).size()) - writesBefore, 1);
}

TEST_F(SimDeviceTest, SyncCommandEndsFalseOnTimeoutCancelDisconnectOrWriteFailure)
{
    // Any of the codes a vanished adapter is reported with.
    constexpr quint32 kLostError = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        std::function<void(SimDeviceTest&)> during; // run 50 ms into the wait
        std::function<void(SimDeviceTest&)> before;
        int timeoutMs;
        qint64 minMs;
        qint64 maxMs;
        bool checkError;
        quint32 error;
    };
    const auto none = [](SimDeviceTest&) {};
    const std::vector<Case> cases = {
        {"no reply", none, [](SimDeviceTest& t) { t.adapter()->noReply(0x12); }, 150, 140, 2000, false, 0},
        {"reply of another code is ignored",
         [](SimDeviceTest& t) { t.adapter()->injectIn(0x81, shortReply(0x14, 0)); },
         [](SimDeviceTest& t) { t.adapter()->noReply(0x12); }, 300, 290, 2500, false, 0},
        {"stop cancels", [](SimDeviceTest& t) { t.dev->stop(); }, [](SimDeviceTest& t) { t.adapter()->noReply(0x12); },
         5000, 0, 2500, false, 0},
        // The wait ends with the loss's own error, whoever else has yet to learn of it.
        {"adapter gone", [](SimDeviceTest& t) { t.adapter()->vanish(); },
         [](SimDeviceTest& t) { t.adapter()->noReply(0x12); }, 5000, 0, 2500, true, kLostError},
        {"write fails", none, [](SimDeviceTest& t) { t.adapter()->failNext(virtual_adapter::Op::WritePipe02, err::GenFailure); },
         5000, 0, 500, true, err::GenFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(testsupport::quietConfig());
        open(true);
        c.before(*this);
        std::atomic<bool> fired{false};
        QTimer::singleShot(50, [&] {
            fired = true;
            c.during(*this);
        });
        QElapsedTimer timer;
        timer.start();
        QByteArray reply;
        EXPECT_FALSE(dev->SendCommandSync(0x12, protocol::GetReadDeviceCmd(), reply, c.timeoutMs));
        const qint64 elapsed = timer.elapsed();
        if (c.checkError && c.error == kLostError) {
            EXPECT_TRUE(usbdevice::isUsbDisconnectedError(drivers::lastError())) << drivers::lastError();
        } else if (c.checkError) {
            EXPECT_EQ(drivers::lastError(), c.error);
        }
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LT(elapsed, c.maxMs);
        EXPECT_TRUE(reply.isEmpty());
        testsupport::eventually([&] { return fired.load(); }, 500, testsupport::runEvents);
        dev->stop();
    }
}

TEST_F(SimDeviceTest, RepliesArrivingWhileShortWaitsEndReachNoFinishedWait)
{
    // Replies and cancellations keep coming from other threads while one short wait after
    // another ends and takes its event loop with it: none may reach a finished wait (the
    // sanitizers see it), and a reply only ever ends the wait it arrived during.
    open(true);
    adapter()->noReply(0x12);
    std::atomic<bool> done{false};
    std::atomic<bool> cancelling{true};
    std::thread replies([&] {
        while (!done.load())
            adapter()->injectIn(0x81, shortReply(0x12, 1));
    });
    std::thread cancels([&] {
        while (!done.load()) {
            if (cancelling.load())
                emit dev->commandsCancelled();
            // 200 µs between cancellations, kept by the clock: a sleep this short lasts a whole
            // scheduler tick (up to 15.6 ms) on Windows, where cancellations would become rare.
            const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (!done.load() && std::chrono::steady_clock::now() < next)
                std::this_thread::yield();
        }
    });
    int answered = 0;
    // At least 2000 waits, and on until one was answered: on a loaded machine the receive thread
    // may be starved through every early wait, and a run without an answer shows nothing. After
    // the 2000 the cancellations stop (a reply then only has to arrive within its wait; under
    // Wine with twice as many programs as cores none did in 30 s while they went on).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 2000 || (answered == 0 && std::chrono::steady_clock::now() < giveUp); ++i) {
        if (i == 2000)
            cancelling = false;
        QByteArray reply;
        if (dev->SendCommandSync(0x12, protocol::GetReadDeviceCmd(), reply, i % 3)) {
            ++answered;
            ASSERT_FALSE(reply.isEmpty());
            EXPECT_EQ(quint8(reply.at(0)), 0x12); // const: no detach of the data the receive thread shared
        } else {
            EXPECT_TRUE(reply.isEmpty());
        }
    }
    done = true;
    replies.join();
    cancels.join();
    EXPECT_GT(answered, 0);
    dev->stop();
}

TEST_F(SimDeviceTest, PolledReaderClosedBeforeSyncTransmitIdleWithoutIn82)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.legacyIn = true;
    install(config);
    open(true);
    drivers::setLastError(0);
    EXPECT_EQ(dev->readCommandResponses(0), -1);
    EXPECT_EQ(drivers::lastError(), err::OperationAborted);
    EXPECT_FALSE(dev->pollCommandResponses(0));
    dev->stop();

    install(testsupport::quietConfig());
    const auto reads = countIn82Reads(dev);
    open(true, true);
    EXPECT_EQ(dev->readCommandResponses(0), 0);
    EXPECT_FALSE(dev->pollCommandResponses(0));
    EXPECT_EQ(reads->load(), 0);

    // Cancelled writes close the reader too.
    dev->cancelDataWrites();
    EXPECT_EQ(dev->readCommandResponses(0), -1);
    EXPECT_EQ(drivers::lastError(), err::OperationAborted);
    EXPECT_TRUE(log.startingWith(QStringLiteral("[USB 0x82]")).isEmpty());
}

TEST_F(SimDeviceTest, PolledReaderHandsRepliesToTheRouter)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.legacyIn = true;
    install(config);
    open(true, true);
    QList<QByteArray> replies;
    QObject receiver;
    QObject::connect(dev, &usbdevice::cmdResponseReceived, &receiver, [&](unsigned char code, QByteArray data) {
        if (code == 0x14)
            replies << data;
    }, Qt::DirectConnection);
    EXPECT_EQ(dev->readCommandResponses(0), 0);
    EXPECT_TRUE(dev->commandReadState().pending);
    adapter()->injectIn(0x82, shortReply(0x14, 0x00));
    bool read = false;
    ASSERT_TRUE(testsupport::eventually([&] { return (read = read || dev->pollCommandResponses(20)), !replies.isEmpty(); }, 2000, testsupport::runEvents));
    EXPECT_TRUE(read);
    EXPECT_EQ(replies.first(), QByteArray("\x14\x00", 2));
}

TEST_F(SimDeviceTest, PolledReadFailureReportedOnceLatchedUntilSyncTxAgain)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.legacyIn = true;
    install(config);
    const auto reads = countIn82Reads(dev);
    open(true, true);
    QList<unsigned int> disconnects;
    QObject receiver;
    QObject::connect(dev, &usbdevice::usbDisconnected, &receiver, [&](unsigned int e) { disconnects << e; },
                     Qt::DirectConnection);

    adapter()->failNext(virtual_adapter::Op::ReadPipe82, err::GenFailure);
    EXPECT_FALSE(dev->pollCommandResponses(0));
    EXPECT_EQ(drivers::lastError(), err::GenFailure);
    EXPECT_EQ(dev->commandReadState().error, err::GenFailure);
    EXPECT_EQ(disconnects, QList<unsigned int>{31});
    const QString line = QStringLiteral("[USB 0x82] read stopped after I/O error: 31 ; reconnect required");
    EXPECT_EQ(log.count(line), 1) << log.dump().toStdString();
    EXPECT_EQ(log.levelOf(line), QtWarningMsg);

    const int readsAfterFailure = reads->load();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(dev->pollCommandResponses(0));
        EXPECT_EQ(drivers::lastError(), err::GenFailure);
    }
    EXPECT_EQ(reads->load(), readsAfterFailure);
    EXPECT_EQ(log.count(line), 1);
    EXPECT_EQ(disconnects.size(), 1);

    ASSERT_TRUE(dev->beginSynchronousTx());
    EXPECT_EQ(dev->commandReadState().error, 0u);
    EXPECT_EQ(dev->readCommandResponses(0), 0);
    EXPECT_EQ(reads->load(), readsAfterFailure + 1);
}

TEST_F(SimDeviceTest, PolledCollectAndWaitFailuresLatchWithTheirError)
{
    struct Case {
        const char* name;
        bool dataWaiting; // the read completes at once, so the collect is what fails
        virtual_adapter::Op op;
        quint32 injected;
        quint32 latched;
    };
    const Case cases[] = {
        {"collect fails", true, virtual_adapter::Op::Collect82, err::DeviceNotConnected, err::DeviceNotConnected},
        {"collect fails without a code", true, virtual_adapter::Op::Collect82, 0, err::ReadFault},
        {"wait fails", false, virtual_adapter::Op::WaitRead, err::InvalidHandle, err::InvalidHandle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        virtual_adapter::Config config = testsupport::quietConfig();
        config.legacyIn = true;
        install(config);
        // No receivers: the polled reader is the only one waiting on reads.
        open(false, true);
        if (c.dataWaiting)
            adapter()->injectIn(0x82, shortReply(0x14));
        adapter()->failNext(c.op, c.injected);
        EXPECT_EQ(dev->readCommandResponses(50), -1);
        EXPECT_EQ(dev->commandReadState().error, c.latched);
        EXPECT_EQ(drivers::lastError(), c.latched);
        // A failed wait leaves the read running (the stop collects it); a failed collect ends it.
        EXPECT_EQ(dev->commandReadState().pending, !c.dataWaiting);
        // Latched: the next call fails at once with the same error.
        EXPECT_EQ(dev->readCommandResponses(0), -1);
        EXPECT_EQ(drivers::lastError(), c.latched);
        dev->stop();
    }
}

TEST_F(SimDeviceTest, CancelCommandReadDropsTheReadAndTheNextReadStartsAfresh)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.legacyIn = true;
    install(config);
    const auto reads = countIn82Reads(dev);
    open(true, true);
    EXPECT_EQ(dev->readCommandResponses(0), 0);
    ASSERT_TRUE(dev->commandReadState().pending);
    const int cancels = countOp(*adapter(), virtual_adapter::Op::CancelIo);
    const int readsBefore = reads->load();
    dev->cancelCommandRead(true);
    EXPECT_FALSE(dev->commandReadState().pending);
    EXPECT_EQ(countOp(*adapter(), virtual_adapter::Op::CancelIo), cancels + 1);

    QList<QByteArray> replies;
    QObject receiver;
    QObject::connect(dev, &usbdevice::cmdResponseReceived, &receiver, [&](unsigned char, QByteArray data) { replies << data; },
                     Qt::DirectConnection);
    adapter()->injectIn(0x82, shortReply(0x14));
    ASSERT_TRUE(testsupport::eventually([&] { return dev->readCommandResponses(20) == 1; }, 2000, testsupport::runEvents));
    EXPECT_EQ(reads->load(), readsBefore + 1);
    EXPECT_EQ(replies.size(), 1);

    // finishCommandRead leaves no read behind either.
    EXPECT_EQ(dev->readCommandResponses(0), 0);
    dev->finishCommandRead();
    EXPECT_FALSE(dev->commandReadState().pending);
}

TEST_F(SimDeviceTest, OversizedPolledReadLatchesInvalidData)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.legacyIn = true;
    install(config);
    // The driver claims more bytes than the 64-byte buffer holds.
    std::optional<drivers::DriverTable> table = virtual_adapter::driver().table;
    auto inner = table->getOverlappedResultRead;
    table->getOverlappedResultRead = [inner](drivers::InterfaceHandle i, drivers::Overlapped* o, uint32_t* n, bool wait) {
        const bool ok = inner(i, o, n, wait);
        if (ok && n && *n == 7 && o)
            *n = 65;
        return ok;
    };
    ASSERT_TRUE(dev->setDriverTableOverride(table));
    open(true, true);
    adapter()->injectIn(0x82, {1, 2, 3, 4, 5, 6, 7});
    int result = 0;
    testsupport::eventually([&] { return (result = dev->readCommandResponses(50)) != 0; }, 1000, testsupport::runEvents);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(dev->commandReadState().error, err::InvalidData);
    EXPECT_EQ(dev->commandReadState().bufferedBytes, 0);
}
