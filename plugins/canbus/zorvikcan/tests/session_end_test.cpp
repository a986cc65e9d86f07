// The end of a session as an application sees it: at a disconnect, a CAN FD switch, a controller
// reset and an unplug every frame writeFrame() accepted is either acknowledged (framesWritten) or
// reported (WriteError naming how many), and nothing of a closed session reaches the bus later.
#include "canbus_test_support.h"

#include <QtCore/QCoreApplication>

using namespace canbustest;

TEST(CanbusDisconnect, AFrameWrittenJustBeforeIsStillWritten)
{
    simulate("echo=1,realtime=0");
    auto device = createDevice();
    Recorder rec(device.get());
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
        rec.written = 0;
        // The event loop does not run between the two calls.
        ASSERT_TRUE(device->writeFrame(data(0x100 + quint32(i), 8)));
        device->disconnectDevice();
        ASSERT_EQ(device->state(), QCanBusDevice::UnconnectedState) << i;
        ASSERT_EQ(device->framesToWrite(), 0) << i;
        ASSERT_EQ(rec.written, 1) << i << "\n" << rec.allErrors();
    }
    EXPECT_TRUE(rec.errors.empty()) << rec.allErrors();
}

TEST(CanbusDisconnect, AFloodCutShortIsReportedAndNotCarriedIntoTheNextSession)
{
    // On a timed bus the flood takes seconds: the disconnect waits a bounded time, then ends it.
    simulate("echo=1");
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    constexpr qint64 kFrames = 100000;
    for (qint64 i = 0; i < kFrames; ++i)
        ASSERT_TRUE(device->writeFrame(data(0x100, 8)));
    spin(200);
    device->disconnectDevice();
    EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
    EXPECT_EQ(device->framesToWrite(), 0);
    EXPECT_TRUE(rec.hasError(QCanBusDevice::WriteError)) << rec.allErrors();
    EXPECT_EQ(rec.written + reportedNotWritten(rec), kFrames) << rec.allErrors();

    // The next session sends its own frame, and none of the old ones.
    const std::string before = rec.allErrors();
    rec.clear();
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    ASSERT_TRUE(device->writeFrame(data(0x200, 8)));
    ASSERT_TRUE(waitUntil([&] { return rec.written == 1 && !rec.received.empty(); }, 10000))
        << "written " << rec.written << ", received " << rec.received.size() << "\n" << before;
    spin(300);
    ASSERT_EQ(rec.received.size(), 1u);
    EXPECT_EQ(rec.received[0].frameId(), 0x200u);
    EXPECT_EQ(rec.written, 1);
    EXPECT_TRUE(rec.errors.empty()) << rec.allErrors();
}

TEST(CanbusReconfigure, SwitchingCanFdKeyKeepsEveryFrameWritten)
{
    // canbusutil turns CanFdKey on for an FD frame and off for a classic one, while frames
    // written before may still be on their way. On a timed bus the echo comes a frame's time
    // after the acknowledgement, so an echo may fall into a reopen, when nothing reads the bus;
    // without bus timing the adapter echoes each frame ahead of its acknowledgement, so every
    // echo is in the session before the frame counts as written and the reopen after it.
    for (const bool timedBus : {true, false}) {
        SCOPED_TRACE(timedBus ? "timed bus" : "no bus timing");
        simulate(timedBus ? "echo=1" : "echo=1,realtime=0");
        auto device = createDevice();
        Recorder rec(device.get());
        ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
        constexpr int kRounds = 20;
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(device->writeFrame(data(0x100 + quint32(i), 8)));
            QCoreApplication::processEvents(); // the frame goes to the adapter
            device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
            ASSERT_TRUE(device->writeFrame(fd(0x300 + quint32(i), 64, true)))
                << device->errorString().toStdString();
            QCoreApplication::processEvents();
            device->setConfigurationParameter(QCanBusDevice::CanFdKey, false);
            ASSERT_EQ(device->state(), QCanBusDevice::ConnectedState) << rec.allErrors();
        }
        ASSERT_TRUE(waitUntil([&] { return rec.written + reportedNotWritten(rec) == 2 * kRounds; }, 30000))
            << "written " << rec.written << "\n" << rec.allErrors();
        // With an echoing bus every one of them is written, and what comes back is in order.
        EXPECT_EQ(rec.written, 2 * kRounds) << rec.allErrors();
        spin(200);
        std::vector<quint32> expected;
        for (int i = 0; i < kRounds; ++i) {
            expected.push_back(0x100u + quint32(i));
            expected.push_back(0x300u + quint32(i));
        }
        auto next = expected.begin();
        for (const QCanBusFrame& f : rec.received) {
            next = std::find(next, expected.end(), f.frameId());
            ASSERT_NE(next, expected.end()) << "out of order or unknown: " << describe(f);
        }
        if (timedBus)
            EXPECT_FALSE(rec.received.empty());
        else
            EXPECT_EQ(rec.received.size(), size_t(2 * kRounds));
        device->disconnectDevice();
    }
}

TEST(CanbusUnplug, FramesStillQueuedWhenTheAdapterGoesAreReported)
{
    // On a timed bus far more is written than goes out before the adapter is unplugged.
    simulate("echo=1,unplug_after_ms=300");
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    qint64 sent = 0;
    QTimer sender;
    QObject::connect(&sender, &QTimer::timeout, [&] {
        for (int i = 0; i < 2000 && device->state() == QCanBusDevice::ConnectedState; ++i)
            if (device->writeFrame(data(0x100, 8)))
                ++sent;
    });
    sender.start(5);
    ASSERT_TRUE(waitUntil([&] { return device->state() == QCanBusDevice::UnconnectedState; }, 20000))
        << rec.allErrors();
    sender.stop();
    spin(100);
    EXPECT_TRUE(rec.hasError(QCanBusDevice::ConnectionError)) << rec.allErrors();
    EXPECT_EQ(device->framesToWrite(), 0);
    EXPECT_EQ(rec.written + reportedNotWritten(rec), sent) << rec.allErrors();
}

TEST(CanbusReset, FramesTheAdapterHadAreReportedTheOthersGoOutAfterIt)
{
    // More frames than the library takes at once (its result queue holds 16384): the rest waits
    // in the plugin when the controller is reset.
    simulate("echo=1");
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    constexpr qint64 kFrames = 20000;
    for (qint64 i = 0; i < kFrames; ++i)
        ASSERT_TRUE(device->writeFrame(data(0x100, 8)));
    QCoreApplication::processEvents(); // the first ones go to the adapter
    device->resetController();
    ASSERT_EQ(device->state(), QCanBusDevice::ConnectedState) << rec.allErrors();
    ASSERT_TRUE(waitUntil([&] { return rec.written + reportedNotWritten(rec) == kFrames; }, 60000))
        << "written " << rec.written << "\n" << rec.allErrors();
    // The frames the library had not taken yet were not dropped by the reset.
    EXPECT_GE(rec.written, kFrames - 16384) << rec.allErrors();
    EXPECT_EQ(device->framesToWrite(), 0);
}
