// A thousand connects and disconnects of one device, some with a frame still on its way: every
// cycle must work, and nothing may be left behind (threads, files; leaks are LeakSanitizer's to
// find in the ASan build). A program of its own, so that ctest can start it first: the
// library's close waits for its receive loop, some 120 ms a cycle.
#include "canbus_test_support.h"

using namespace canbustest;

TEST(CanbusLifecycle, OpenAndCloseAThousandTimesLeavesNothingBehind)
{
    simulate("echo=1,realtime=0");
    auto device = createDevice();
    Recorder rec(device.get());
#ifdef __linux__
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    device->disconnectDevice();
    const int threads = countEntries("/proc/self/task");
    const int files = countEntries("/proc/self/fd");
#endif
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(device->connectDevice()) << "cycle " << i << ": " << device->errorString().toStdString();
        ASSERT_EQ(device->state(), QCanBusDevice::ConnectedState);
        // Every tenth cycle closes with a frame on its way.
        if (i % 10 == 0) {
            ASSERT_TRUE(device->writeFrame(data(0x100, 8)));
        }
        if (i % 100 == 0)
            QCoreApplication::processEvents();
        device->disconnectDevice();
        ASSERT_EQ(device->state(), QCanBusDevice::UnconnectedState) << "cycle " << i;
    }
    EXPECT_TRUE(rec.errors.empty()) << rec.allErrors();
#ifdef __linux__
    EXPECT_TRUE(waitUntil([&] { return threadsBackTo(threads); }, 2000))
        << countEntries("/proc/self/task") << " threads (" << pluginThreads() << " of the plugin), " << threads
        << " before";
    EXPECT_LE(countEntries("/proc/self/fd"), files);
#endif
}
