// The portable layer: events, the thread's last error, GUIDs and the choice of driver.
#include "drivers/driver_table.h"
#include "drivers/virtual/virtual_adapter.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace drivers;

namespace {

// An event starts unsignalled and a wait does not consume the signal: once set, it satisfies every
// wait until it is reset.
TEST(PlatformEvents, ManualResetEventWaitsAndTimesOut)
{
    EventHandle e = createEvent();
    ASSERT_NE(e, nullptr);
    // A time-out of 0 only polls, so this shows the starting state without sleeping.
    EXPECT_EQ(waitForEvent(e, 0), kWaitTimeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForEvent(e, 30), kWaitTimeout);
#ifdef _WIN32
    // The kernel's wait ends on a clock tick and may end up to one tick (15.6 ms by default)
    // before the time asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(14));
#else
    // Only a lower bound is checked, 2 ms under the 30 asked for, so a loaded machine that wakes
    // late cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(28));
#endif
    ASSERT_TRUE(setEvent(e));
    EXPECT_EQ(waitForEvent(e, 0), kWaitObject0);
    EXPECT_EQ(waitForEvent(e, kInfinite), kWaitObject0); // stays signalled until reset
    ASSERT_TRUE(resetEvent(e));
    EXPECT_EQ(waitForEvent(e, 0), kWaitTimeout);
    // The 5000 ms wait below is just a ceiling; it normally ends after about 20 ms. The thread
    // holds its own copy of the handle, so it must be joined before the event is closed, or it
    // could set a closed one.
    std::thread setter([e] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        setEvent(e);
    });
    EXPECT_EQ(waitForEvent(e, 5000), kWaitObject0);
    setter.join();
    closeEvent(e);
}

TEST(PlatformEvents, InvalidEventFailsWithInvalidHandle)
{
    // Cleared first, so the InvalidHandle read below must come from the failed wait and not from
    // an earlier call.
    setLastError(0);
    EXPECT_EQ(waitForEvent(nullptr, 10), kWaitFailed);
    EXPECT_EQ(lastError(), err::InvalidHandle);
    EXPECT_FALSE(setEvent(nullptr));
    EXPECT_FALSE(resetEvent(nullptr));
    closeEvent(nullptr);
}

TEST(PlatformLastError, BelongsToTheCallingThread)
{
    // The two threads take turns through atomics alone. Nothing else may run between a set and
    // its read: on Windows the code is the thread's GetLastError, which the runtime's own calls
    // (thread start and join, TlsGetValue, waits) may overwrite.
    std::atomic<int> stage{0};
    // Spins without sleeping or yielding, since either could make a system call between setting a
    // code and reading it.
    const auto awaitStage = [&stage](int n) {
        while (stage.load() < n) {
        }
    };
    // All three start at 1, so a 0 found later was really read from lastError().
    uint32_t firstThere = 1;
    uint32_t seenThere = 1;
    uint32_t seenHere = 1;
    std::thread other([&] {
        awaitStage(1);
        firstThere = lastError();
        setLastError(err::OperationAborted);
        stage = 2;
        awaitStage(3);
        seenThere = lastError();
    });
    // Stage 1 means this thread's code is set, 2 that the other thread has set its own, 3 that
    // this thread has read its code back. Each thread thus reads after the other has written.
    setLastError(err::SemTimeout);
    stage = 1;
    awaitStage(2);
    seenHere = lastError();
    stage = 3;
    other.join();
    // The checks wait until after the join: the plain variables are then safe to read, and the
    // test library's own calls cannot disturb the codes.
    EXPECT_NE(firstThere, err::SemTimeout) << "a new thread saw the code set on another";
#ifndef _WIN32
    // Windows starts a thread at 0 as well, but its runtime runs first and may leave a code.
    EXPECT_EQ(firstThere, 0u);
#endif
    EXPECT_EQ(seenHere, err::SemTimeout);
    EXPECT_EQ(seenThere, err::OperationAborted);
}

TEST(PlatformGuid, ComparesEveryByte)
{
    Guid g = kUsbDeviceInterfaceGuid;
    EXPECT_TRUE(g == kUsbDeviceInterfaceGuid);
    for (int i = 0; i < 8; ++i) {
        Guid h = g;
        // Flips one bit in one byte per turn, so a comparison that skips any of the eight fails
        // with that index.
        h.data4[i] ^= 0x40;
        EXPECT_FALSE(h == g) << i;
    }
    Guid h = g;
    h.data3 = 0;
    EXPECT_FALSE(h == g);
}

class DriverChoice : public ::testing::Test {
protected:
    // The variable, the override and the installed adapter outlive a test, so all three are undone
    // here, also after a failed assertion.
    void TearDown() override
    {
        testenv::unset("ZORVIK_SIMULATOR");
        overrideDriver(nullptr);
        virtual_adapter::uninstall();
    }
};

TEST_F(DriverChoice, SimulatorRequestedByAnyValueButZero)
{
    struct Case {
        const char* value; // nullptr: unset
        bool requested;
    };
    // The value is matched as text, not as a number: "0" turns the simulator off, while "00" turns
    // it on.
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"adapters=2", true}, {"00", true}};
    for (const Case& k : cases) {
        if (k.value)
            testenv::set("ZORVIK_SIMULATOR", k.value);
        else
            testenv::unset("ZORVIK_SIMULATOR");
        EXPECT_EQ(simulatorRequested(), k.requested) << (k.value ? k.value : "(unset)");
        // Compares addresses, so it checks which driver object was chosen. The variable changes
        // between turns, so a choice fixed at the first call would fail.
        EXPECT_EQ(&activeDriver() == &virtual_adapter::driver(), k.requested) << (k.value ? k.value : "(unset)");
    }
}

TEST_F(DriverChoice, WithoutSimulatorNothingIsFoundAndNothingCrashes)
{
    testenv::unset("ZORVIK_SIMULATOR");
    const Driver& d = activeDriver();
    EXPECT_EQ(&d, &nativeDriver());
    // Starts with an entry so that the empty list below proves the call clears old content;
    // finding nothing still returns 0, success.
    std::vector<std::u16string> paths{u"stale"};
    EXPECT_EQ(d.listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 0u);
    EXPECT_TRUE(paths.empty());
    // A non-null marker that is never dereferenced; a failed open must overwrite it with null.
    DeviceHandle h = reinterpret_cast<DeviceHandle>(1);
    EXPECT_FALSE(d.openPath(u"\\\\?\\usb#vid_0caa&pid_1250#x", &h));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(lastError(), err::FileNotFound);

    const DriverTable& t = absentDriver().table;
    InterfaceHandle iface = reinterpret_cast<InterfaceHandle>(1);
    EXPECT_FALSE(t.initialize(nullptr, &iface));
    EXPECT_EQ(iface, nullptr);
    EXPECT_EQ(lastError(), err::InvalidHandle);
    uint8_t byte = 0;
    // Starts at 7 to show that a failed read also sets the byte count to 0.
    uint32_t n = 7;
    EXPECT_FALSE(t.readPipe(nullptr, 0x81, &byte, 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(lastError(), err::InvalidHandle);
    EXPECT_EQ(t.waitRead(nullptr, 0), kWaitFailed);
    EXPECT_FALSE(t.deviceOpener);
}

TEST_F(DriverChoice, InstalledVirtualAdapterAndOverride)
{
    testenv::unset("ZORVIK_SIMULATOR");
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    virtual_adapter::install(c);
    EXPECT_EQ(&activeDriver(), &virtual_adapter::driver());
    std::vector<std::u16string> paths;
    EXPECT_EQ(activeDriver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 0u);
    EXPECT_EQ(paths.size(), 1u);

    // The override takes the address of this local, so it is withdrawn before the function
    // returns. The checks in between are EXPECTs, which do not leave early.
    Driver custom;
    custom.name = "custom";
    overrideDriver(&custom);
    EXPECT_STREQ(activeDriver().name, "custom");
    overrideDriver(nullptr);
    // Withdrawing the override uncovers the installed adapter again; only after uninstall does the
    // choice fall back to the native driver.
    EXPECT_EQ(&activeDriver(), &virtual_adapter::driver());
    virtual_adapter::uninstall();
    EXPECT_EQ(&activeDriver(), &nativeDriver());
}

TEST_F(DriverChoice, EveryTableSlotIsFilledExceptTheOpener)
{
    for (const Driver* d : {&virtual_adapter::driver(), &absentDriver(), &nativeDriver()}) {
        SCOPED_TRACE(d->name);
        const DriverTable& t = d->table;
        EXPECT_FALSE(t.deviceOpener);
        // The slots are joined into one condition, so a failure names the driver through the trace
        // but not the empty slot.
        EXPECT_TRUE(t.initialize && t.queryDeviceInformation && t.closeHandle && t.writePipe
                    && t.getOverlappedResultWrite && t.abortPipe && t.resetPipe && t.waitWrite && t.freeInterface
                    && t.readPipe && t.setPipePolicy && t.getOverlappedResultRead && t.waitRead && t.cancelIo
                    && t.queryInterfaceSettings && t.queryPipe);
        EXPECT_TRUE(d->listInterfacePaths && d->openPath);
    }
}

} // namespace
