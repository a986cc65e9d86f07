// The libusb driver's own behaviour on adapters emulated at the USB level: discovery and paths,
// exclusive open, descriptors and speed, one packet per read, the leftover of a short read,
// writes, time-outs, cancel and abort, unplug and replug, no USB at all.
#include "emulated_usb.h"

#include "drivers/libusb/libusb_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace drivers;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const Driver& lib()
{
    return libusb::driver();
}

// A failed walk is recorded as a test failure but does not stop the caller, which then sees
// whatever the list holds.
std::vector<std::u16string> listed()
{
    std::vector<std::u16string> paths;
    EXPECT_EQ(lib().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 0u);
    return paths;
}

// Each UTF-16 unit is cut down to one char, so this holds for ASCII text such as the device paths;
// it lets a failed comparison print readably.
std::string narrow(const std::u16string& s)
{
    return std::string(s.begin(), s.end());
}

// Only a to z change; digits, braces and separators stay as they are. The argument is taken by
// value, so the caller's path keeps its case.
std::u16string upper(std::u16string s)
{
    for (char16_t& c : s)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
    return s;
}

// Polls until `condition` holds; false after `limitMs`.
template <typename F>
bool eventually(F condition, int limitMs = 3000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    // The condition is tested before the deadline, so one that already holds succeeds at once,
    // whatever the limit. The limit is checked only between calls and cannot interrupt a slow
    // condition.
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

virtual_adapter::Config config(int adapters = 1)
{
    virtual_adapter::Config c;
    c.adapters = adapters;
    c.diagIntervalMs = 0; // no reports of its own on IN 0x81
    return c;
}

// The event and the buffer belong to one overlapped transfer, so a Record has to outlive the
// transfer it was submitted with: collect the result before it leaves scope. The 1024 bytes are
// also the largest length a read into it may ask for.
struct Record {
    Record() { ov.event = createEvent(); }
    ~Record() { closeEvent(ov.event); }
    Overlapped ov;
    Bytes buffer = Bytes(1024);
};

// One adapter opened through the driver, the way usbdevice opens it.
struct Opened {
    explicit Opened(const std::u16string& path)
    {
        // The interface is initialized only if the path opened. If that second step fails, dev is
        // still set and the destructor closes it.
        ok = lib().openPath(path, &dev) && lib().table.initialize(dev, &iface);
        error = ok ? 0 : lastError();
    }
    ~Opened() { close(); }
    // The interface goes before the device handle it was made from. Both are then nulled, so a
    // test may close early and the destructor's second call does nothing.
    void close()
    {
        if (iface)
            lib().table.freeInterface(iface);
        if (dev)
            lib().table.closeHandle(dev);
        iface = nullptr;
        dev = nullptr;
    }
    // One overlapped read, collected; the error it ended with in `error`.
    Bytes read(uint8_t pipe, uint32_t length, uint32_t waitMs, uint32_t* error = nullptr)
    {
        Record r;
        uint32_t n = 0;
        bool done = lib().table.readPipe(iface, pipe, r.buffer.data(), length, &n, &r.ov);
        // An error other than IoPending means nothing was started: both branches below are skipped
        // and the caller gets that error with no bytes.
        uint32_t e = done ? 0 : lastError();
        if (!done && e == err::IoPending) {
            // After waitMs without completion the read is cancelled, but the result is still
            // collected with waiting on, so the transfer has let go of the Record before it is
            // destroyed. If data wins the race against the cancel, the read ends as a success and
            // its bytes are returned.
            if (waitForEvent(r.ov.event, waitMs) != kWaitObject0)
                lib().table.cancelIo(dev, &r.ov);
            done = lib().table.getOverlappedResultRead(iface, &r.ov, &n, true);
            e = done ? 0 : lastError();
        } else if (done) {
            done = lib().table.getOverlappedResultRead(iface, &r.ov, &n, false);
            e = done ? 0 : lastError();
        }
        if (error)
            *error = e;
        // An empty result can mean a failed read or one of zero bytes; only the error tells them
        // apart.
        return done ? Bytes(r.buffer.begin(), r.buffer.begin() + n) : Bytes();
    }
    DeviceHandle dev = nullptr;
    InterfaceHandle iface = nullptr;
    bool ok = false;
    uint32_t error = 0;
};

// Byte i is seed + 13 * i, modulo 256: seed 1 gives 1, 14, 27 and so on. Neighbouring bytes
// differ, so a lost or shifted byte shows up in a comparison; the sequence repeats after 256
// bytes.
Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 13);
    return b;
}

TEST(LibusbDiscovery, EachAdapterIsListedByBusAndPortAndOpensInAnyCase)
{
    emu::EmulatedUsb usb(config(2));
    const auto paths = listed();
    ASSERT_EQ(paths.size(), 2u);
    // Adapter 0 sits at port 1, so the instance part reads bus1-port1, and paths[1] below is the
    // adapter at port 2.
    EXPECT_EQ(narrow(paths[0]), "\\\\?\\usb#vid_0caa&pid_1250#bus1-port1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_EQ(paths[1], usb.path(1));
    // The same paths on every walk while the adapters stay plugged in.
    EXPECT_EQ(listed(), paths);
    // Opening the second adapter by its upper-case path shows that case is ignored; the two models
    // then tell whether the right one was claimed.
    Opened a(upper(paths[1]));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(usb.model(1)->interfaceOpen());
    EXPECT_FALSE(usb.model(0)->interfaceOpen());
}

TEST(LibusbDiscovery, OpenIsExclusiveUntilClosed)
{
    emu::EmulatedUsb usb(config());
    Opened first(usb.path(0));
    ASSERT_TRUE(first.ok) << first.error;
    DeviceHandle second = nullptr;
    EXPECT_FALSE(lib().openPath(usb.path(0), &second));
    EXPECT_EQ(lastError(), err::SharingViolation);
    // Closed explicitly, because the destructor would run only at the end of the test, after the
    // next open.
    first.close();
    Opened again(usb.path(0));
    EXPECT_TRUE(again.ok) << again.error;
}

TEST(LibusbDiscovery, UnknownPathIsNotFound)
{
    emu::EmulatedUsb usb(config());
    DeviceHandle h = nullptr;
    // The path is well formed and carries the right ids, but nothing is plugged in at port 9.
    EXPECT_FALSE(lib().openPath(u"\\\\?\\usb#vid_0caa&pid_1250#bus1-port9#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", &h));
    EXPECT_EQ(lastError(), err::FileNotFound);
    EXPECT_EQ(h, nullptr);
}

TEST(LibusbDiscovery, NoUsbMeansNoAdaptersAndNoError)
{
    // A testbed with no device: no usbfs at all, as on a machine without USB.
    emu::EmulatedUsb usb(config(0));
    // The entry put in beforehand shows that the walk replaces the list's contents even when it
    // finds nothing.
    std::vector<std::u16string> paths{u"stale"};
    EXPECT_EQ(lib().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 0u);
    EXPECT_TRUE(paths.empty());
    DeviceHandle h = nullptr;
    EXPECT_FALSE(lib().openPath(usb.path(0), &h));
    EXPECT_EQ(lastError(), err::FileNotFound);
}

// One row of the parameterized test: legacyIn and highSpeed configure the model, while packet,
// pipes and speed are what the driver has to report for it.
struct PipeCase {
    const char* name;
    bool legacyIn;
    bool highSpeed;
    uint16_t packet;
    std::vector<uint8_t> pipes; // in descriptor order
    uint8_t speed;
};

class LibusbInterface : public ::testing::TestWithParam<PipeCase> {};

TEST_P(LibusbInterface, PipesAndSpeedAreTheDevicesOwn)
{
    const PipeCase& c = GetParam();
    virtual_adapter::Config cfg = config();
    cfg.legacyIn = c.legacyIn;
    cfg.highSpeed = c.highSpeed;
    emu::EmulatedUsb usb(cfg);
    Opened a(usb.path(0));
    ASSERT_TRUE(a.ok) << a.error;
    InterfaceDescriptor d;
    ASSERT_TRUE(lib().table.queryInterfaceSettings(a.iface, 0, &d));
    EXPECT_EQ(d.numEndpoints, c.pipes.size());
    EXPECT_EQ(d.interfaceClass, 0xFF);
    InterfaceDescriptor none;
    EXPECT_FALSE(lib().table.queryInterfaceSettings(a.iface, 1, &none));
    EXPECT_EQ(lastError(), err::NoMoreItems);
    for (uint8_t i = 0; i < c.pipes.size(); ++i) {
        PipeInformation info;
        ASSERT_TRUE(lib().table.queryPipe(a.iface, 0, i, &info));
        EXPECT_EQ(info.pipeId, c.pipes[i]);
        EXPECT_EQ(info.pipeType, kPipeTypeBulk);
        EXPECT_EQ(info.maximumPacketSize, c.packet);
    }
    PipeInformation past;
    EXPECT_FALSE(lib().table.queryPipe(a.iface, 0, uint8_t(c.pipes.size()), &past));
    EXPECT_EQ(lastError(), err::NoMoreItems);
    uint8_t speed = 0;
    uint32_t length = 1;
    ASSERT_TRUE(lib().table.queryDeviceInformation(a.iface, kDeviceSpeedInfo, &length, &speed));
    EXPECT_EQ(speed, c.speed);
    // A pipe the interface does not have is refused.
    Record r;
    uint32_t n = 0;
    EXPECT_FALSE(lib().table.readPipe(a.iface, 0x83, r.buffer.data(), 64, &n, &r.ov));
    EXPECT_EQ(lastError(), err::InvalidParameter);
    if (!c.legacyIn) {
        EXPECT_FALSE(lib().table.readPipe(a.iface, 0x82, r.buffer.data(), 64, &n, &r.ov));
        EXPECT_EQ(lastError(), err::InvalidParameter);
    }
}

// The legacy pipe is listed last, after the OUT pipes, and full speed brings 64-byte packets
// instead of 512. The names become part of the test names, so they have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Variants, LibusbInterface,
                         ::testing::Values(PipeCase{"HighSpeed", false, true, 512, {0x81, 0x01, 0x02}, kSpeedHigh},
                                           PipeCase{"LegacyIn", true, true, 512, {0x81, 0x01, 0x02, 0x82}, kSpeedHigh},
                                           PipeCase{"FullSpeed", false, false, 64, {0x81, 0x01, 0x02}, kSpeedFull}),
                         [](const ::testing::TestParamInfo<PipeCase>& info) { return std::string(info.param.name); });

TEST(LibusbReads, EachReadCompletesWithOnePacket)
{
    emu::EmulatedUsb usb(config());
    Opened a(usb.path(0));
    ASSERT_TRUE(a.ok) << a.error;
    const Bytes bytes = pattern(1100);
    usb.model(0)->injectIn(0x81, bytes);
    Bytes got;
    // 1100 bytes make packets of 512, 512 and 76. Each read has room for 1024, yet it returns
    // after one packet instead of filling up with the next.
    for (size_t expected : {512u, 512u, 76u}) {
        uint32_t e = 0;
        const Bytes part = a.read(0x81, 1024, 2000, &e);
        ASSERT_EQ(e, 0u);
        EXPECT_EQ(part.size(), expected);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, bytes);
}

TEST(LibusbReads, WhatAPacketBringsBeyondAShortReadWaitsForTheNextRead)
{
    virtual_adapter::Config cfg = config();
    cfg.legacyIn = true;
    emu::EmulatedUsb usb(cfg);
    Opened a(usb.path(0));
    ASSERT_TRUE(a.ok) << a.error;
    const Bytes bytes = pattern(150, 7);
    usb.model(0)->injectIn(0x82, bytes);
    Bytes got;
    for (size_t expected : {64u, 64u, 22u}) {
        const Bytes part = a.read(0x82, 64, 2000);
        EXPECT_EQ(part.size(), expected);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, bytes);
}

TEST(LibusbReads, CancelEndsOnlyThatReadAndLosesNoData)
{
    emu::EmulatedUsb usb(config());
    Opened a(usb.path(0));
    ASSERT_TRUE(a.ok) << a.error;
    uint32_t e = 0;
    // Nothing arrives within 30 ms, so the helper cancels the read and collects it as aborted.
    EXPECT_TRUE(a.read(0x81, 512, 30, &e).empty());
    EXPECT_EQ(e, err::OperationAborted);
    // This record was never submitted, so there is nothing to cancel.
    Record idle;
    EXPECT_FALSE(lib().table.cancelIo(a.dev, &idle.ov));
    EXPECT_EQ(lastError(), err::NotFound);
    // Bytes that arrive after the cancel have to reach the next read whole; a transfer left behind
    // by the cancelled read would swallow them.
    const Bytes bytes = pattern(40, 3);
    usb.model(0)->injectIn(0x81, bytes);
    EXPECT_EQ(a.read(0x81, 512, 2000, &e), bytes);
    EXPECT_EQ(e, 0u);
}

TEST(LibusbReads, PipeTransferTimeOutEndsAReadAsSemTimeout)
{
    emu::EmulatedUsb usb(config());
    Opened a(usb.path(0));
    ASSERT_TRUE(a.ok) << a.error;
    const uint32_t timeout = 60;
    ASSERT_TRUE(lib().table.setPipePolicy(a.iface, 0x81, policy::PipeTransferTimeout, 4, &timeout));
    uint32_t e = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(a.read(0x81, 512, 5000, &e).empty());
    EXPECT_EQ(e, err::SemTimeout);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeout));
}

TEST(LibusbWrites, BlockingAndOverlappedWritesReachTheAdapterWhole)
{
    emu::EmulatedUsb usb(config());
    Opened a(usb.path(0));
    ASSERT_TRUE(a.ok) << a.error;
    // 700 bytes need more than one 512-byte packet, yet the model has to record them as a single
    // write.
    const Bytes first = pattern(700, 5), second = pattern(9, 9);
    uint32_t n = 0;
    ASSERT_TRUE(lib().table.writePipe(a.iface, 0x01, first.data(), uint32_t(first.size()), &n, nullptr));
    EXPECT_EQ(n, first.size());
    Record r;
    const bool done = lib().table.writePipe(a.iface, 0x02, second.data(), uint32_t(second.size()), &n, &r.ov);
    // An overlapped write may finish at once or stay pending; either is accepted, and the result
    // is collected the same way.
    ASSERT_TRUE(done || lastError() == err::IoPending);
    ASSERT_TRUE(lib().table.getOverlappedResultWrite(a.iface, &r.ov, &n, true)) << lastError();
    EXPECT_EQ(n, second.size());
    EXPECT_EQ(usb.model(0)->writes(0x01), std::vector<Bytes>{first});
    EXPECT_EQ(usb.model(0)->writes(0x02), std::vector<Bytes>{second});
    // A record in use cannot be submitted again; once collected it can.
    usb.model(0)->stallWrites(0x01, 1);
    ASSERT_FALSE(lib().table.writePipe(a.iface, 0x01, first.data(), 4, &n, &r.ov));
    ASSERT_EQ(lastError(), err::IoPending);
    EXPECT_FALSE(lib().table.writePipe(a.iface, 0x01, first.data(), 4, &n, &r.ov));
    EXPECT_EQ(lastError(), err::InvalidParameter);
    EXPECT_FALSE(lib().table.getOverlappedResultWrite(a.iface, &r.ov, &n, false));
    EXPECT_EQ(lastError(), err::IoIncomplete);
    ASSERT_TRUE(lib().table.abortPipe(a.iface, 0x01));
    // Waiting here returns the aborted write's result and frees the record before it goes out of
    // scope.
    EXPECT_FALSE(lib().table.getOverlappedResultWrite(a.iface, &r.ov, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
}

TEST(LibusbWrites, HeldWriteEndsByThePipeTimeOutAsSemTimeout)
{
    emu::EmulatedUsb usb(config());
    Opened a(usb.path(0));
    ASSERT_TRUE(a.ok) << a.error;
    const uint32_t timeout = 50;
    ASSERT_TRUE(lib().table.setPipePolicy(a.iface, 0x01, policy::PipeTransferTimeout, 4, &timeout));
    usb.model(0)->stallWrites(0x01, 1);
    const Bytes bytes = pattern(20);
    uint32_t n = 0;
    EXPECT_FALSE(lib().table.writePipe(a.iface, 0x01, bytes.data(), uint32_t(bytes.size()), &n, nullptr));
    EXPECT_EQ(lastError(), err::SemTimeout);
    // The pipe works on after a reset.
    EXPECT_TRUE(lib().table.resetPipe(a.iface, 0x01)) << lastError();
    EXPECT_TRUE(lib().table.writePipe(a.iface, 0x01, bytes.data(), uint32_t(bytes.size()), &n, nullptr));
    EXPECT_EQ(n, bytes.size());
}

TEST(LibusbWrites, AbortEndsABlockedWriteAndAPendingReadOfThatPipeOnly)
{
    emu::EmulatedUsb usb(config());
    Opened a(usb.path(0));
    ASSERT_TRUE(a.ok) << a.error;
    usb.model(0)->stallWrites(0x01, 1);
    uint32_t writeError = 0;
    // The blocked write needs a thread of its own, which also fetches its error. writeError is a
    // plain variable, so it is read only after the join.
    std::thread writer([&] {
        const Bytes bytes = pattern(16);
        uint32_t n = 0;
        writeError = lib().table.writePipe(a.iface, 0x01, bytes.data(), 16, &n, nullptr) ? 0 : lastError();
    });
    // The abort has to come after the model holds the write; an earlier one would find nothing to
    // end, and the writer would stay blocked.
    ASSERT_TRUE(eventually([&] { return usb.model(0)->counters().writeTimeoutsInjected == 1; }));
    Record read;
    uint32_t n = 0;
    ASSERT_FALSE(lib().table.readPipe(a.iface, 0x81, read.buffer.data(), 512, &n, &read.ov));
    ASSERT_EQ(lastError(), err::IoPending);
    ASSERT_TRUE(lib().table.abortPipe(a.iface, 0x01));
    writer.join();
    EXPECT_EQ(writeError, err::OperationAborted);
    // Aborting 0x01 must leave the read on 0x81 pending; it ends only when its own pipe is
    // aborted.
    EXPECT_FALSE(lib().table.getOverlappedResultRead(a.iface, &read.ov, &n, false));
    EXPECT_EQ(lastError(), err::IoIncomplete);
    ASSERT_TRUE(lib().table.abortPipe(a.iface, 0x81));
    EXPECT_FALSE(lib().table.getOverlappedResultRead(a.iface, &read.ov, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
}

TEST(LibusbUnplug, TransfersEndWithDisconnectionAndReplugIsFound)
{
    emu::EmulatedUsb usb(config());
    // Held by pointer so that the dead handles can be released in mid-test, before the adapter is
    // plugged in again.
    auto a = std::make_unique<Opened>(usb.path(0));
    ASSERT_TRUE(a->ok) << a->error;
    usb.model(0)->stallWrites(0x01, 1);
    uint32_t writeError = 0;
    Clock::time_point writeEnded;
    std::thread writer([&] {
        const Bytes bytes = pattern(16);
        uint32_t n = 0;
        writeError = lib().table.writePipe(a->iface, 0x01, bytes.data(), 16, &n, nullptr) ? 0 : lastError();
        writeEnded = Clock::now();
    });
    ASSERT_TRUE(eventually([&] { return usb.model(0)->counters().writeTimeoutsInjected == 1; }));
    Record read;
    uint32_t n = 0;
    ASSERT_FALSE(lib().table.readPipe(a->iface, 0x81, read.buffer.data(), 512, &n, &read.ov));
    ASSERT_EQ(lastError(), err::IoPending);

    // Taken before the unplug, so the one-second limit covers the unplug call as well.
    const auto unplugged = Clock::now();
    usb.unplug(0);
    // The event has to be signalled by the disconnection itself, before anyone asks for the
    // result.
    EXPECT_EQ(waitForEvent(read.ov.event, 1000), kWaitObject0);
    writer.join();
    EXPECT_LT(writeEnded - unplugged, std::chrono::seconds(1));
    EXPECT_EQ(writeError, err::DeviceNotConnected);
    EXPECT_FALSE(lib().table.getOverlappedResultRead(a->iface, &read.ov, &n, true));
    EXPECT_EQ(lastError(), err::DeviceNotConnected);
    // New transfers on the dead handles are refused at once with the same error, on the pipes for
    // reading and writing alike.
    EXPECT_FALSE(lib().table.readPipe(a->iface, 0x81, read.buffer.data(), 512, &n, &read.ov));
    EXPECT_EQ(lastError(), err::DeviceNotConnected);
    const uint8_t byte = 0;
    EXPECT_FALSE(lib().table.writePipe(a->iface, 0x02, &byte, 1, &n, nullptr));
    EXPECT_EQ(lastError(), err::DeviceNotConnected);
    EXPECT_TRUE(eventually([] { return listed().empty(); }));
    a.reset(); // the layers above release the dead handles

    usb.replug(0);
    ASSERT_TRUE(eventually([] { return listed().size() == 1; }));
    // The path is built from bus and port, so it is the same as before although the device has a
    // new address.
    EXPECT_EQ(listed()[0], usb.path(0));
    Opened b(usb.path(0));
    ASSERT_TRUE(b.ok) << b.error;
    const Bytes bytes = pattern(30, 2);
    // The model is asked for again because a replugged adapter starts with a fresh one.
    usb.model(0)->injectIn(0x81, bytes);
    EXPECT_EQ(b.read(0x81, 512, 2000), bytes);
}

TEST(LibusbHandles, ClosedAndFreedHandlesAreInvalid)
{
    emu::EmulatedUsb usb(config());
    Opened a(usb.path(0));
    ASSERT_TRUE(a.ok) << a.error;
    InterfaceHandle second = nullptr;
    // A device handle carries one interface at a time, so a second initialize is refused while the
    // first is live.
    EXPECT_FALSE(lib().table.initialize(a.dev, &second));
    EXPECT_EQ(lastError(), err::Busy);
    // Copies are kept because close() nulls the members, and the stale values are what the calls
    // below have to reject.
    DeviceHandle dev = a.dev;
    InterfaceHandle iface = a.iface;
    a.close();
    uint8_t speed = 0;
    uint32_t length = 1;
    EXPECT_FALSE(lib().table.queryDeviceInformation(iface, kDeviceSpeedInfo, &length, &speed));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    EXPECT_FALSE(lib().table.freeInterface(iface));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    EXPECT_FALSE(lib().table.closeHandle(dev));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    // On the device's side too, closing has released the interface.
    EXPECT_FALSE(usb.model(0)->interfaceOpen());
}

} // namespace
