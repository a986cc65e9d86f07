// The device's receive loops over the libusb driver on an adapter emulated at the USB level:
// an open session's loops sleep in their reads, and a stop ends them by cancelling those reads
// instead of waiting out a period, with data that completed a read just before still delivered.
#include "emulated_usb.h"

#include "drivers/libusb/libusb_driver.h"
#include "usbdevice/loop_watch.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>

#include <QDir>
#include <QFile>

#include <atomic>
#include <memory>
#include <vector>

using usbdev::usbdevice;

namespace {

using rxtest::LoopWatch;

drivers::virtual_adapter::Config config()
{
    drivers::virtual_adapter::Config c;
    c.realtime = false;
    c.diagIntervalMs = 0; // no reports of its own on IN 0x81
    c.legacyIn = true;
    return c;
}

// One classic CAN batch of the adapter with `count` records (sync, code 0x28, length, device
// time, then per record id, offset, flags, dlc and 8 data bytes).
std::vector<uint8_t> canBatch(int count)
{
    std::vector<uint8_t> payload;
    for (int i = 0; i < count; ++i) {
        const uint32_t id = 0x100 + uint32_t(i);
        for (int b = 0; b < 4; ++b)
            payload.push_back(uint8_t(id >> (8 * b)));
        payload.push_back(uint8_t(i));
        payload.push_back(0);
        payload.push_back(0);
        payload.push_back(8);
        for (int b = 0; b < 8; ++b)
            payload.push_back(uint8_t(id + b));
    }
    std::vector<uint8_t> out = {0x5A, 0xA5, 0x28, uint8_t(payload.size()), uint8_t(payload.size() >> 8), 0, 0, 0, 0};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

class ReceiveOverUsb : public ::testing::Test {
protected:
    void SetUp() override
    {
        usb = std::make_unique<emu::EmulatedUsb>(config());
        drivers::overrideDriver(&drivers::libusb::driver());
        dev = usbdevice::instance();
        dev->stop();
        watcher->dev = dev;
        ASSERT_TRUE(dev->setDriverTableOverride(LoopWatch::table(watcher, drivers::libusb::driver().table)));
        QObject::connect(
            dev, &usbdevice::framesReceivedBatch, &context,
            [this](const QList<protocol::CanFrame>& frames) { frameCount += int(frames.size()); },
            Qt::DirectConnection);
        ASSERT_TRUE(dev->InitInterface()) << "last error " << drivers::lastError();
        dev->start(QThread::NormalPriority);
    }
    void TearDown() override
    {
        dev->stop();
        QObject::disconnect(dev, nullptr, &context, nullptr);
        dev->setDriverTableOverride(std::nullopt);
        drivers::overrideDriver(nullptr);
        usb.reset();
    }
    static bool waitFor(const std::atomic<bool>& flag)
    {
        return testsupport::eventually([&] { return flag.load(); }, 5000);
    }

    std::unique_ptr<emu::EmulatedUsb> usb;
    usbdevice* dev = nullptr;
    std::shared_ptr<LoopWatch> watcher = std::make_shared<LoopWatch>();
    QObject context;
    std::atomic<int> frameCount{0};
};

TEST_F(ReceiveOverUsb, IdleLoopsSleepAndAStopCancelsTheirReads)
{
    ASSERT_TRUE(waitFor(watcher->pending81));
    ASSERT_TRUE(testsupport::eventually([&] { return dev->hasCommandWorker(); }, 5000));

    QThread::msleep(150);
    EXPECT_EQ(watcher->returned[LoopWatch::k81].load(), 0) << "the idle IN 0x81 loop woke";

    // Data ends the wait at once.
    usb->model(0)->injectIn(0x81, canBatch(3));
    ASSERT_TRUE(testsupport::eventually([&] { return frameCount.load() == 3; }, 5000));

    dev->stop();
    EXPECT_FALSE(dev->isRunning());
    EXPECT_FALSE(dev->hasCommandWorker());
    EXPECT_EQ(watcher->timedOut[LoopWatch::k81].load(), 0) << "the IN 0x81 loop waited for a period";
    EXPECT_EQ(watcher->timedOut[LoopWatch::k82].load(), 0) << "the IN 0x82 worker waited for a period";
}

TEST_F(ReceiveOverUsb, DataThatCompletedAReadJustBeforeTheStopIsDelivered)
{
    ASSERT_TRUE(waitFor(watcher->pending81));
    // The read completes with the batch; the loop goes on only once the stop cleared its flag.
    watcher->holdNextWake81 = true;
    usb->model(0)->injectIn(0x81, canBatch(4));
    ASSERT_TRUE(waitFor(watcher->wakeHeld81));
    dev->stop();
    EXPECT_EQ(frameCount.load(), 4);
    EXPECT_EQ(watcher->timedOut[LoopWatch::k81].load(), 0);
}

// Voluntary context switches (sleeps that ended) of the process's thread named `name`, or -1.
long switchesOf(const QString& name)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromLatin1(comm.readAll()).trimmed() != name)
            continue;
        QFile status(tasks.filePath(task + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                return line.mid(int(sizeof("voluntary_ctxt_switches:")) - 1).trimmed().toLong();
    }
    return -1;
}

TEST_F(ReceiveOverUsb, DriverEventThreadSleepsWhileNoReadHasADeadline)
{
    // The open session's reads have no transfer time-out, and nothing arrives.
    ASSERT_TRUE(waitFor(watcher->pending81));
    QThread::msleep(100);
    const long before = switchesOf(QStringLiteral("libusb-events"));
    ASSERT_GE(before, 0) << "no driver event thread";
    QThread::msleep(1200);
    const long after = switchesOf(QStringLiteral("libusb-events"));
    // A count over a fixed spell: a thread woken by a short period would switch several times.
    EXPECT_LE(after - before, 2);
}

} // namespace
