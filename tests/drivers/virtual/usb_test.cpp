// The USB side: discovery, exclusive open, the interface and its pipes, transfer semantics,
// cancellation, aborts, disconnection and per-slot fault injection.
#include "sim_harness.h"

#include <atomic>
#include <thread>

using namespace simtest;
using namespace usbplat;

namespace {

class SimUsb : public SimTest {};

std::string narrow(const std::u16string& s)
{
    return std::string(s.begin(), s.end());
}

TEST_F(SimUsb, ListsOnePathPerAdapterWithCountingSerials)
{
    sim::Config c = fastConfig();
    c.adapters = 3;
    c.serial = 0x5a00000000ffull;
    install(c);
    std::vector<std::u16string> paths;
    ASSERT_EQ(sim::driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 0u);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(narrow(paths[0]), "\\\\?\\USB#VID_0CAA&PID_1250#5A00000000FF#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_NE(narrow(paths[1]).find("#5A0000000100#"), std::string::npos);
    EXPECT_NE(narrow(paths[2]).find("#5A0000000101#"), std::string::npos);

    Guid other = kUsbDeviceInterfaceGuid;
    other.data1 ^= 1;
    EXPECT_EQ(sim::driver().listInterfacePaths(other, &paths), 0u);
    EXPECT_TRUE(paths.empty());
}

TEST_F(SimUsb, OpensPathWithoutRegardToCaseAndExclusively)
{
    install(fastConfig());
    std::vector<std::u16string> paths;
    sim::driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths);
    ASSERT_EQ(paths.size(), 1u);
    std::u16string lowered = paths[0];
    for (auto& ch : lowered)
        if (ch >= u'A' && ch <= u'Z')
            ch = char16_t(ch + 32);
    DeviceHandle first = nullptr, second = nullptr;
    ASSERT_TRUE(sim::driver().openPath(lowered, &first));
    EXPECT_TRUE(adapter->deviceFileOpen());
    EXPECT_FALSE(sim::driver().openPath(paths[0], &second));
    EXPECT_EQ(lastError(), err::SharingViolation);
    EXPECT_EQ(second, nullptr);
    ASSERT_TRUE(sim::driver().table.closeHandle(first));
    EXPECT_FALSE(adapter->deviceFileOpen());
    EXPECT_FALSE(sim::driver().table.closeHandle(first));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    EXPECT_TRUE(sim::driver().openPath(paths[0], &second));
    sim::driver().table.closeHandle(second);

    DeviceHandle none = nullptr;
    EXPECT_FALSE(sim::driver().openPath(u"\\\\?\\usb#vid_0caa&pid_1250#000000000000#{x}", &none));
    EXPECT_EQ(lastError(), err::FileNotFound);
}

TEST_F(SimUsb, InterfaceReportsItsPipesSpeedAndPacketSize)
{
    struct Case {
        bool legacy;
        bool high;
        std::vector<uint8_t> pipes;
        uint16_t packet;
        uint8_t speed;
    };
    for (const Case& k : {Case{false, true, {0x81, 0x01, 0x02}, 512, kSpeedHigh},
                          Case{true, false, {0x81, 0x01, 0x02, 0x82}, 64, kSpeedFull}}) {
        sim::Config c = fastConfig();
        c.legacyIn = k.legacy;
        c.highSpeed = k.high;
        install(c);
        ASSERT_TRUE(host.open());
        InterfaceDescriptor desc;
        ASSERT_TRUE(host.d.table.queryInterfaceSettings(host.iface, 0, &desc));
        ASSERT_EQ(desc.numEndpoints, k.pipes.size());
        for (uint8_t i = 0; i < desc.numEndpoints; ++i) {
            PipeInformation info;
            ASSERT_TRUE(host.d.table.queryPipe(host.iface, 0, i, &info));
            EXPECT_EQ(info.pipeType, kPipeTypeBulk);
            EXPECT_EQ(info.pipeId, k.pipes[i]);
            EXPECT_EQ(info.maximumPacketSize, k.packet);
        }
        PipeInformation info;
        EXPECT_FALSE(host.d.table.queryPipe(host.iface, 0, desc.numEndpoints, &info));
        EXPECT_EQ(lastError(), err::NoMoreItems);
        uint8_t speed = 0;
        uint32_t length = 1;
        ASSERT_TRUE(host.d.table.queryDeviceInformation(host.iface, kDeviceSpeedInfo, &length, &speed));
        EXPECT_EQ(speed, k.speed);
        host.close();
    }
}

TEST_F(SimUsb, TestOnlyInterfaceShapes)
{
    sim::Config c = fastConfig();
    c.hasCommandOut = false;
    c.speedQueryFails = true;
    c.maxPacketSize = 16;
    install(c);
    ASSERT_TRUE(host.open());
    InterfaceDescriptor desc;
    ASSERT_TRUE(host.d.table.queryInterfaceSettings(host.iface, 0, &desc));
    EXPECT_EQ(desc.numEndpoints, 2);
    uint8_t speed = 0;
    uint32_t length = 1;
    EXPECT_FALSE(host.d.table.queryDeviceInformation(host.iface, kDeviceSpeedInfo, &length, &speed));
    EXPECT_EQ(lastError(), err::GenFailure);
    EXPECT_NE(host.writeOverlapped(0x02, cmdReadDevice()), 0u);
    adapter->injectIn(0x81, Bytes(40, 0x11));
    EXPECT_EQ(host.readOnce(0x81, 100).size(), 16u);
}

TEST_F(SimUsb, InDataArrivesOnePacketPerRead)
{
    sim::Config c = fastConfig();
    c.highSpeed = false;
    install(c);
    ASSERT_TRUE(host.open());
    Bytes data(150);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    adapter->injectIn(0x81, data);
    Bytes a = host.readOnce(0x81, 100, 4096);
    Bytes b = host.readOnce(0x81, 100, 4096);
    Bytes c2 = host.readOnce(0x81, 100, 4096);
    ASSERT_EQ(a.size(), 64u);
    ASSERT_EQ(b.size(), 64u);
    ASSERT_EQ(c2.size(), 22u);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(b[0], 64);
    EXPECT_EQ(c2.back(), 149);
    // A read shorter than a packet takes what it can; the rest stays for the next read.
    adapter->injectIn(0x81, Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(host.readOnce(0x81, 100, 2), (Bytes{1, 2}));
    EXPECT_EQ(host.readOnce(0x81, 100, 64), (Bytes{3, 4, 5}));
}

TEST_F(SimUsb, PendingReadCompletesWhenDataArrivesAndPollsAsIncomplete)
{
    install(fastConfig());
    ASSERT_TRUE(host.open());
    Bytes buffer(512);
    Overlapped ov;
    ov.event = createEvent();
    uint32_t n = 99;
    ASSERT_FALSE(host.d.table.readPipe(host.iface, 0x81, buffer.data(), 512, &n, &ov));
    ASSERT_EQ(lastError(), err::IoPending);
    EXPECT_FALSE(host.d.table.getOverlappedResultRead(host.iface, &ov, &n, false));
    EXPECT_EQ(lastError(), err::IoIncomplete);
    EXPECT_EQ(host.d.table.waitRead(ov.event, 20), kWaitTimeout);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        adapter->injectIn(0x81, Bytes{7, 8, 9});
    });
    EXPECT_EQ(host.d.table.waitRead(ov.event, 2000), kWaitObject0);
    later.join();
    ASSERT_TRUE(host.d.table.getOverlappedResultRead(host.iface, &ov, &n, false));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(buffer[2], 9);
    closeEvent(ov.event);
}

TEST_F(SimUsb, CancelledReadCompletesWith995AndOnlyThatRead)
{
    sim::Config c = fastConfig();
    c.legacyIn = true;
    install(c);
    ASSERT_TRUE(host.open());
    Bytes b1(64), b2(64);
    Overlapped r1, r2;
    r1.event = createEvent();
    r2.event = createEvent();
    uint32_t n = 0;
    ASSERT_FALSE(host.d.table.readPipe(host.iface, 0x81, b1.data(), 64, &n, &r1));
    ASSERT_FALSE(host.d.table.readPipe(host.iface, 0x82, b2.data(), 64, &n, &r2));
    ASSERT_TRUE(host.d.table.cancelIo(host.dev, &r1));
    EXPECT_EQ(host.d.table.waitRead(r1.event, 100), kWaitObject0);
    EXPECT_FALSE(host.d.table.getOverlappedResultRead(host.iface, &r1, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
    EXPECT_FALSE(host.d.table.getOverlappedResultRead(host.iface, &r2, &n, false));
    EXPECT_EQ(lastError(), err::IoIncomplete);
    EXPECT_FALSE(host.d.table.cancelIo(host.dev, &r1)); // nothing running under it any more
    EXPECT_EQ(lastError(), 1168u);
    adapter->injectIn(0x82, Bytes{1});
    ASSERT_TRUE(host.d.table.getOverlappedResultRead(host.iface, &r2, &n, true));
    EXPECT_EQ(n, 1u);
    auto calls = adapter->calls();
    ASSERT_FALSE(calls.empty());
    bool logged = false;
    for (auto& call : calls)
        logged |= call.op == sim::Op::CancelIo && call.pipe == 0x81 && call.error == 0;
    EXPECT_TRUE(logged);
    closeEvent(r1.event);
    closeEvent(r2.event);
}

TEST_F(SimUsb, AbortEndsPendingTransfersOfThatPipeOnly)
{
    install(fastConfig());
    ASSERT_TRUE(host.open());
    adapter->stallWrites(0x02, 1);
    Bytes buffer(512);
    Overlapped read, write;
    read.event = createEvent();
    write.event = createEvent();
    uint32_t n = 0;
    Bytes cmd = cmdReadDevice();
    ASSERT_FALSE(host.d.table.readPipe(host.iface, 0x81, buffer.data(), 512, &n, &read));
    ASSERT_FALSE(host.d.table.writePipe(host.iface, 0x02, cmd.data(), uint32_t(cmd.size()), &n, &write));
    ASSERT_EQ(lastError(), err::IoPending);
    EXPECT_EQ(host.d.table.waitWrite(write.event, 30), kWaitTimeout);
    ASSERT_TRUE(host.d.table.abortPipe(host.iface, 0x02));
    EXPECT_FALSE(host.d.table.getOverlappedResultWrite(host.iface, &write, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
    EXPECT_FALSE(host.d.table.getOverlappedResultRead(host.iface, &read, &n, false));
    EXPECT_EQ(lastError(), err::IoIncomplete);
    ASSERT_TRUE(host.d.table.abortPipe(host.iface, 0x81));
    EXPECT_FALSE(host.d.table.getOverlappedResultRead(host.iface, &read, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
    EXPECT_TRUE(adapter->writes(0x02).empty()); // the stalled command was never taken
    closeEvent(read.event);
    closeEvent(write.event);
}

TEST_F(SimUsb, BlockedBlockingWriteEndsByAbortOrTransferTimeout)
{
    install(fastConfig());
    ASSERT_TRUE(host.open());
    // No transfer time-out: only the abort ends it.
    adapter->stallWrites(0x01, 1);
    uint32_t result = 0;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        result = host.writeBlocking(0x01, batch(1, {classic(0x10, 1)})) ? 0 : lastError();
        written = true;
    });
    // An abort before the write is held in the adapter finds nothing and would leave it stalled
    // for good, so it waits for the stall (and is repeated should that never be seen).
    EXPECT_TRUE(eventually([&] { return adapter->counters().writeTimeoutsInjected == 1; }, 5000));
    bool aborted = false;
    do {
        aborted = host.d.table.abortPipe(host.iface, 0x01) || aborted;
    } while (!eventually([&] { return written.load(); }, 100));
    writer.join();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(result, err::OperationAborted);

    uint32_t timeout = 40;
    ASSERT_TRUE(host.d.table.setPipePolicy(host.iface, 0x01, policy::PipeTransferTimeout, 4, &timeout));
    adapter->stallWrites(0x01, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(host.writeBlocking(0x01, batch(2, {classic(0x10, 1)})));
    EXPECT_EQ(lastError(), err::SemTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(35));
    EXPECT_TRUE(host.writeBlocking(0x01, batch(3, {classic(0x10, 1)})));
}

TEST_F(SimUsb, VanishedAdapterFailsEveryCallAndCompletesPendingTransfers)
{
    for (uint32_t code : {err::DeviceNotConnected, err::NoSuchDevice, err::BadCommand}) {
        install(fastConfig());
        ASSERT_TRUE(host.open());
        Bytes buffer(512);
        Overlapped ov;
        ov.event = createEvent();
        uint32_t n = 0;
        ASSERT_FALSE(host.d.table.readPipe(host.iface, 0x81, buffer.data(), 512, &n, &ov));
        adapter->vanish(code);
        EXPECT_EQ(host.d.table.waitRead(ov.event, 1000), kWaitObject0);
        EXPECT_FALSE(host.d.table.getOverlappedResultRead(host.iface, &ov, &n, false));
        EXPECT_EQ(lastError(), code);
        EXPECT_FALSE(host.d.table.readPipe(host.iface, 0x81, buffer.data(), 512, &n, &ov));
        EXPECT_EQ(lastError(), code);
        EXPECT_FALSE(host.writeBlocking(0x01, batch(1, {classic(1, 1)})));
        EXPECT_EQ(lastError(), code);
        EXPECT_FALSE(host.d.table.abortPipe(host.iface, 0x01));
        EXPECT_EQ(lastError(), code);
        std::vector<std::u16string> paths;
        sim::driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths);
        EXPECT_TRUE(paths.empty());
        // Releasing the handles still works, as it must for the host to clean up.
        EXPECT_TRUE(host.d.table.freeInterface(host.iface));
        EXPECT_TRUE(host.d.table.closeHandle(host.dev));
        host.iface = nullptr;
        host.dev = nullptr;
        adapter->reappear();
        EXPECT_TRUE(host.open());
        host.close();
        closeEvent(ov.event);
        sim::uninstall();
    }
}

TEST_F(SimUsb, UnplugAfterConfiguredTimeAndReplug)
{
    sim::Config c = fastConfig();
    c.unplugAfterMs = 60;
    c.replugAfterMs = 60;
    install(c);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.open());
    uint32_t error = 0;
    while (error == 0 || error == err::OperationAborted) {
        host.readOnce(0x81, 20, 512, &error);
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    EXPECT_EQ(error, err::DeviceNotConnected);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
    EXPECT_FALSE(adapter->present());
    EXPECT_TRUE(eventually([&] { return adapter->present(); }));
    EXPECT_FALSE(host.writeBlocking(0x01, batch(1, {classic(1, 1)})));
    EXPECT_EQ(lastError(), err::DeviceNotConnected); // old handles stay dead
    host.close();
    EXPECT_TRUE(host.open());
}

TEST_F(SimUsb, FailNextFiresExactlyOnTheChosenSlotAndCount)
{
    struct Case {
        sim::Op op;
        std::function<bool(Host&)> call;
    };
    auto readOnce = [](uint8_t pipe) {
        return [pipe](Host& h) {
            Bytes b(64);
            Overlapped ov;
            uint32_t n = 0;
            bool ok = h.d.table.readPipe(h.iface, pipe, b.data(), 64, &n, &ov) || lastError() == err::IoPending;
            if (ok)
                h.d.table.cancelIo(h.dev, &ov), h.d.table.getOverlappedResultRead(h.iface, &ov, &n, true);
            return ok;
        };
    };
    auto collect = [](uint8_t pipe) {
        return [pipe](Host& h) {
            Bytes b(64);
            Overlapped ov;
            uint32_t n = 0;
            h.d.table.readPipe(h.iface, pipe, b.data(), 64, &n, &ov);
            bool ok = h.d.table.getOverlappedResultRead(h.iface, &ov, &n, false) || lastError() == err::IoIncomplete;
            const uint32_t e = lastError();
            h.d.table.cancelIo(h.dev, &ov);
            h.d.table.getOverlappedResultRead(h.iface, &ov, &n, true);
            setLastError(e);
            return ok;
        };
    };
    uint8_t one = 1;
    const std::vector<Case> cases = {
        {sim::Op::Initialize, [](Host& h) {
             h.d.table.freeInterface(h.iface);
             h.iface = nullptr;
             return h.d.table.initialize(h.dev, &h.iface);
         }},
        {sim::Op::QueryDeviceInformation, [](Host& h) {
             uint8_t s = 0;
             uint32_t l = 1;
             return h.d.table.queryDeviceInformation(h.iface, kDeviceSpeedInfo, &l, &s);
         }},
        {sim::Op::SetPipePolicy, [one](Host& h) {
             return h.d.table.setPipePolicy(h.iface, 0x81, policy::AllowPartialReads, 1, &one);
         }},
        {sim::Op::ResetPipe, [](Host& h) { return h.d.table.resetPipe(h.iface, 0x01); }},
        {sim::Op::AbortPipe, [](Host& h) { return h.d.table.abortPipe(h.iface, 0x01); }},
        {sim::Op::QueryInterfaceSettings, [](Host& h) {
             InterfaceDescriptor d;
             return h.d.table.queryInterfaceSettings(h.iface, 0, &d);
         }},
        {sim::Op::QueryPipe, [](Host& h) {
             PipeInformation p;
             return h.d.table.queryPipe(h.iface, 0, 0, &p);
         }},
        {sim::Op::WritePipe01, [](Host& h) { return h.writeBlocking(0x01, batch(1, {classic(1, 1)})); }},
        {sim::Op::WritePipe02, [](Host& h) { return h.writeOverlapped(0x02, cmdReadDevice()) == 0; }},
        {sim::Op::CollectWrite, [](Host& h) { return h.writeOverlapped(0x02, cmdReadDevice()) == 0; }},
        {sim::Op::WaitWrite, [](Host& h) {
             EventHandle e = createEvent();
             setEvent(e);
             uint32_t r = h.d.table.waitWrite(e, 0);
             closeEvent(e);
             return r == kWaitObject0;
         }},
        {sim::Op::WaitRead, [](Host& h) {
             EventHandle e = createEvent();
             setEvent(e);
             uint32_t r = h.d.table.waitRead(e, 0);
             closeEvent(e);
             return r == kWaitObject0;
         }},
        {sim::Op::ReadPipe81, readOnce(0x81)},
        {sim::Op::ReadPipe82, readOnce(0x82)},
        {sim::Op::Collect81, collect(0x81)},
        {sim::Op::Collect82, collect(0x82)},
        {sim::Op::CancelIo, [](Host& h) {
             Bytes b(64);
             Overlapped ov;
             uint32_t n = 0;
             h.d.table.readPipe(h.iface, 0x81, b.data(), 64, &n, &ov);
             bool ok = h.d.table.cancelIo(h.dev, &ov);
             const uint32_t e = lastError();
             if (!ok)
                 h.d.table.abortPipe(h.iface, 0x81);
             h.d.table.getOverlappedResultRead(h.iface, &ov, &n, true);
             setLastError(e);
             return ok;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(sim::opName(k.op));
        sim::Config c = fastConfig();
        c.legacyIn = true;
        install(c);
        ASSERT_TRUE(host.open());
        ASSERT_TRUE(k.call(host));
        adapter->failNext(k.op, 31, 2);
        EXPECT_FALSE(k.call(host));
        if (k.op != sim::Op::WaitWrite && k.op != sim::Op::WaitRead) {
            EXPECT_EQ(lastError(), 31u);
        }
        EXPECT_FALSE(k.call(host));
        EXPECT_TRUE(k.call(host));
        host.close();
        sim::uninstall();
    }
}

TEST_F(SimUsb, WaitFaultOf258TimesOutAtOnce)
{
    install(fastConfig());
    EventHandle e = createEvent();
    setEvent(e);
    adapter->failNext(sim::Op::WaitRead, kWaitTimeout);
    EXPECT_EQ(sim::driver().table.waitRead(e, 1000), kWaitTimeout);
    EXPECT_EQ(sim::driver().table.waitRead(e, 1000), kWaitObject0);
    closeEvent(e);
}

TEST_F(SimUsb, ListAndOpenFaults)
{
    install(fastConfig());
    adapter->failNext(sim::Op::ListPaths, 13);
    std::vector<std::u16string> paths;
    EXPECT_EQ(sim::driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 13u);
    EXPECT_EQ(sim::driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 0u);
    adapter->failNext(sim::Op::OpenPath, 5);
    DeviceHandle h = nullptr;
    EXPECT_FALSE(sim::driver().openPath(paths.at(0), &h));
    EXPECT_EQ(lastError(), 5u);
    EXPECT_TRUE(host.open());
}

TEST_F(SimUsb, CallLogRecordsPoliciesResetsAndAbortsInOrder)
{
    install(fastConfig());
    ASSERT_TRUE(host.open());
    uint8_t on = 1;
    uint32_t ms = 500;
    ASSERT_TRUE(host.d.table.setPipePolicy(host.iface, 0x81, policy::AllowPartialReads, 1, &on));
    ASSERT_TRUE(host.d.table.setPipePolicy(host.iface, 0x01, policy::PipeTransferTimeout, 4, &ms));
    EXPECT_FALSE(host.d.table.setPipePolicy(host.iface, 0x01, policy::PipeTransferTimeout, 1, &on));
    EXPECT_FALSE(host.d.table.setPipePolicy(host.iface, 0x82, policy::AutoFlush, 1, &on)); // no such pipe
    ASSERT_TRUE(host.d.table.resetPipe(host.iface, 0x02));
    ASSERT_TRUE(host.d.table.abortPipe(host.iface, 0x01));
    std::vector<sim::CallRecord> log;
    for (auto& c : adapter->calls())
        if (c.op == sim::Op::SetPipePolicy || c.op == sim::Op::ResetPipe || c.op == sim::Op::AbortPipe)
            log.push_back(c);
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].pipe, 0x81);
    EXPECT_EQ(log[0].policy, policy::AllowPartialReads);
    EXPECT_EQ(log[0].value, 1u);
    EXPECT_EQ(log[1].value, 500u);
    EXPECT_EQ(log[2].error, err::InvalidParameter);
    EXPECT_EQ(log[3].error, err::InvalidParameter);
    EXPECT_EQ(log[4].op, sim::Op::ResetPipe);
    EXPECT_EQ(log[4].pipe, 0x02);
    EXPECT_EQ(log[5].op, sim::Op::AbortPipe);
    EXPECT_EQ(log[5].pipe, 0x01);
}

TEST_F(SimUsb, HandlesOfReplacedAdaptersAreRefused)
{
    install(fastConfig());
    ASSERT_TRUE(host.open());
    InterfaceHandle old = host.iface;
    install(fastConfig());
    InterfaceDescriptor d;
    EXPECT_FALSE(sim::driver().table.queryInterfaceSettings(old, 0, &d));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    EXPECT_FALSE(sim::driver().table.queryInterfaceSettings(nullptr, 0, &d));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    host.iface = nullptr;
    host.dev = nullptr;
}

TEST_F(SimUsb, FreeingTheInterfaceCompletesItsPendingReadsWith995)
{
    install(fastConfig());
    ASSERT_TRUE(host.open());
    Bytes buffer(64);
    Overlapped ov;
    ov.event = createEvent();
    uint32_t n = 0;
    ASSERT_FALSE(host.d.table.readPipe(host.iface, 0x81, buffer.data(), 64, &n, &ov));
    ASSERT_TRUE(host.d.table.freeInterface(host.iface));
    EXPECT_EQ(waitForEvent(ov.event, 500), kWaitObject0);
    EXPECT_EQ(ov.internal, err::OperationAborted);
    EXPECT_FALSE(adapter->interfaceOpen());
    host.iface = nullptr;
    closeEvent(ov.event);
}

TEST_F(SimUsb, CollectWaitingOnAReadEndsWhenTheInterfaceIsFreed)
{
    install(fastConfig());
    ASSERT_TRUE(host.open());
    Bytes buffer(64);
    Overlapped ov;
    uint32_t n = 0;
    ASSERT_FALSE(host.d.table.readPipe(host.iface, 0x81, buffer.data(), 64, &n, &ov));
    uint32_t error = 0;
    std::thread collector([&] {
        error = host.d.table.getOverlappedResultRead(host.iface, &ov, &n, true) ? 0 : lastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(host.d.table.freeInterface(host.iface));
    collector.join();
    EXPECT_EQ(error, err::OperationAborted);
    host.iface = nullptr;
    // The adapter is usable again afterwards.
    host.close();
    ASSERT_TRUE(host.open());
    adapter->injectIn(0x81, Bytes{1, 2});
    EXPECT_EQ(host.readOnce(0x81, 200).size(), 2u);
}

} // namespace
