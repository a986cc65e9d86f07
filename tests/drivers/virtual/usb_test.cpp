// The virtual adapter's own USB side, beyond the contract every driver passes
// (tests/drivers/contract): its exact paths and descriptor order, what it observes of the host's
// handles, its timed unplug and replug, the test-only interface shapes, the call log and the
// per-slot fault injection.
#include "sim_harness.h"

#include <atomic>
#include <thread>

using namespace simtest;
using namespace drivers;

namespace {

// Adds nothing to the harness fixture; the separate type gives these tests a suite name of their
// own.
class SimUsb : public SimTest {};

// Converts unit by unit, which is exact only for characters up to 0xFF. The paths compared here
// are plain ASCII.
std::string narrow(const std::u16string& s)
{
    return std::string(s.begin(), s.end());
}

TEST_F(SimUsb, ListsPathsInSerialOrderInUpperCase)
{
    virtual_adapter::Config c = fastConfig();
    c.adapters = 3;
    // The serial ends in FF so that the second adapter's number carries into the next digits:
    // ...00FF is followed by ...0100 and ...0101. It also has a hex letter, to show the upper
    // case.
    c.serial = 0x5a00000000ffull;
    install(c);
    std::vector<std::u16string> paths;
    ASSERT_EQ(virtual_adapter::driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 0u);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(narrow(paths[0]), "\\\\?\\USB#VID_0CAA&PID_1250#5A00000000FF#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_NE(narrow(paths[1]).find("#5A0000000100#"), std::string::npos);
    EXPECT_NE(narrow(paths[2]).find("#5A0000000101#"), std::string::npos);
}

// Calls the driver directly instead of through the host, so that each handle can be checked on its
// own. The file is opened before the interface and closed after it, and freeing the interface must
// leave the file open.
TEST_F(SimUsb, SeesWhetherTheHostHoldsTheFileAndTheInterface)
{
    install(fastConfig());
    std::vector<std::u16string> paths;
    virtual_adapter::driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_FALSE(adapter->deviceFileOpen());
    DeviceHandle dev = nullptr;
    ASSERT_TRUE(virtual_adapter::driver().openPath(paths[0], &dev));
    EXPECT_TRUE(adapter->deviceFileOpen());
    EXPECT_FALSE(adapter->interfaceOpen());
    InterfaceHandle iface = nullptr;
    ASSERT_TRUE(virtual_adapter::driver().table.initialize(dev, &iface));
    EXPECT_TRUE(adapter->interfaceOpen());
    ASSERT_TRUE(virtual_adapter::driver().table.freeInterface(iface));
    EXPECT_FALSE(adapter->interfaceOpen());
    EXPECT_TRUE(adapter->deviceFileOpen());
    ASSERT_TRUE(virtual_adapter::driver().table.closeHandle(dev));
    EXPECT_FALSE(adapter->deviceFileOpen());
}

// The order is part of the check: 0x82, when present, comes after the OUT pipes and not beside
// 0x81. A host that picks pipes by index relies on that.
TEST_F(SimUsb, ListsItsEndpointsInDescriptorOrder)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "with IN 0x82" : "without IN 0x82");
        virtual_adapter::Config c = fastConfig();
        c.legacyIn = legacy;
        install(c);
        ASSERT_TRUE(host.open());
        InterfaceDescriptor desc;
        ASSERT_TRUE(host.d.table.queryInterfaceSettings(host.iface, 0, &desc));
        std::vector<uint8_t> order;
        for (uint8_t i = 0; i < desc.numEndpoints; ++i) {
            PipeInformation info;
            ASSERT_TRUE(host.d.table.queryPipe(host.iface, 0, i, &info));
            order.push_back(info.pipeId);
        }
        EXPECT_EQ(order, legacy ? (std::vector<uint8_t>{0x81, 0x01, 0x02, 0x82})
                                : (std::vector<uint8_t>{0x81, 0x01, 0x02}));
        // The host must let go of this adapter before the next round installs another
        // configuration.
        host.close();
    }
}

TEST_F(SimUsb, TestOnlyInterfaceShapes)
{
    virtual_adapter::Config c = fastConfig();
    c.hasCommandOut = false;
    c.speedQueryFails = true;
    c.maxPacketSize = 16;
    install(c);
    ASSERT_TRUE(host.open());
    InterfaceDescriptor desc;
    ASSERT_TRUE(host.d.table.queryInterfaceSettings(host.iface, 0, &desc));
    // Without the command pipe only 0x81 and 0x01 remain.
    EXPECT_EQ(desc.numEndpoints, 2);
    uint8_t speed = 0;
    uint32_t length = 1;
    EXPECT_FALSE(host.d.table.queryDeviceInformation(host.iface, kDeviceSpeedInfo, &length, &speed));
    EXPECT_EQ(lastError(), err::GenFailure);
    // writeOverlapped() returns an error code with 0 for success, so a nonzero result means that
    // the write to the absent pipe was refused.
    EXPECT_NE(host.writeOverlapped(0x02, cmdReadDevice()), 0u);
    // 40 bytes are more than two packets of 16. A single read returns just the first packet's
    // worth.
    adapter->injectIn(0x81, Bytes(40, 0x11));
    EXPECT_EQ(host.readOnce(0x81, 100).size(), 16u);
}

TEST_F(SimUsb, UnplugAndReplugFollowTheConfiguredTimes)
{
    virtual_adapter::Config c = fastConfig();
    c.unplugAfterMs = 60;
    c.replugAfterMs = 60;
    install(c);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.open());
    uint32_t error = 0;
    // Reads that end with data or were given up after their 20 ms keep the loop going; any other
    // error ends it. The three-second limit stops the test if the unplug never comes.
    while (error == 0 || error == err::OperationAborted) {
        host.readOnce(0x81, 20, 512, &error);
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    EXPECT_EQ(error, err::DeviceNotConnected);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
    EXPECT_FALSE(adapter->present());
    EXPECT_TRUE(testsupport::eventually([&] { return adapter->present(); }));
    // The adapter is back by now, yet the handles opened before the unplug still fail. The host
    // has to close them and open the path again to get working ones.
    EXPECT_FALSE(host.writeBlocking(0x01, batch(1, {classic(1, 1)})));
    EXPECT_EQ(lastError(), err::DeviceNotConnected); // old handles stay dead
    host.close();
    EXPECT_TRUE(host.open());
}

// cancelIo() receives the device handle and the Overlapped but no pipe, so the adapter has to find
// the pipe from the read that was started with that Overlapped.
TEST_F(SimUsb, CallLogNamesThePipeOfACancelledRead)
{
    virtual_adapter::Config c = fastConfig();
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
    // The later read is cancelled first. An adapter that simply named its oldest pending read
    // would log 0x81 here.
    ASSERT_TRUE(host.d.table.cancelIo(host.dev, &r2));
    // The read is already cancelled, so this fails with NotFound. The log must still name 0x82,
    // which means the link from Overlapped to pipe outlasts the cancellation.
    EXPECT_FALSE(host.d.table.cancelIo(host.dev, &r2));
    ASSERT_TRUE(host.d.table.cancelIo(host.dev, &r1));
    // Waits for both reads to finish before the buffers, Overlapped structures and events go away,
    // since a pending read still refers to them.
    host.d.table.getOverlappedResultRead(host.iface, &r1, &n, true);
    host.d.table.getOverlappedResultRead(host.iface, &r2, &n, true);
    std::vector<virtual_adapter::CallRecord> cancels;
    for (const virtual_adapter::CallRecord& call : adapter->calls())
        if (call.op == virtual_adapter::Op::CancelIo)
            cancels.push_back(call);
    ASSERT_EQ(cancels.size(), 3u);
    EXPECT_EQ(cancels[0].pipe, 0x82);
    EXPECT_EQ(cancels[0].error, 0u);
    EXPECT_EQ(cancels[1].pipe, 0x82);
    EXPECT_EQ(cancels[1].error, err::NotFound);
    EXPECT_EQ(cancels[2].pipe, 0x81);
    EXPECT_EQ(cancels[2].error, 0u);
    closeEvent(r1.event);
    closeEvent(r2.event);
}

// Each case wraps one table slot in a call that returns true on success and can be repeated. The
// loop runs it four times, expecting success, two injected failures and success again.
TEST_F(SimUsb, FailNextFiresExactlyOnTheChosenSlotAndCount)
{
    struct Case {
        virtual_adapter::Op op;
        std::function<bool(Host&)> call;
    };
    // A read counts as started when it completes at once or is pending. It is then cancelled and
    // collected so that nothing refers to the local buffer after the return. A failed start skips
    // this cleanup, which leaves its error code in place for the caller.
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
    // Collects without waiting, so IoIncomplete is the normal answer for an idle pipe and counts
    // as success.
    auto collect = [](uint8_t pipe) {
        return [pipe](Host& h) {
            Bytes b(64);
            Overlapped ov;
            uint32_t n = 0;
            h.d.table.readPipe(h.iface, pipe, b.data(), 64, &n, &ov);
            bool ok = h.d.table.getOverlappedResultRead(h.iface, &ov, &n, false) || lastError() == err::IoIncomplete;
            // The cleanup calls below can change the last error. It is saved here and put back at
            // the end because the loop compares it with the injected code.
            const uint32_t e = lastError();
            h.d.table.cancelIo(h.dev, &ov);
            h.d.table.getOverlappedResultRead(h.iface, &ov, &n, true);
            setLastError(e);
            return ok;
        };
    };
    uint8_t one = 1;
    const std::vector<Case> cases = {
        {virtual_adapter::Op::Initialize, [](Host& h) {
             // The interface has to be released before it can be initialized again. After an
             // injected failure h.iface is still null on the next call, so the result of this free
             // is ignored.
             h.d.table.freeInterface(h.iface);
             h.iface = nullptr;
             return h.d.table.initialize(h.dev, &h.iface);
         }},
        {virtual_adapter::Op::QueryDeviceInformation, [](Host& h) {
             uint8_t s = 0;
             uint32_t l = 1;
             return h.d.table.queryDeviceInformation(h.iface, kDeviceSpeedInfo, &l, &s);
         }},
        {virtual_adapter::Op::SetPipePolicy, [one](Host& h) {
             return h.d.table.setPipePolicy(h.iface, 0x81, policy::AllowPartialReads, 1, &one);
         }},
        {virtual_adapter::Op::ResetPipe, [](Host& h) { return h.d.table.resetPipe(h.iface, 0x01); }},
        {virtual_adapter::Op::AbortPipe, [](Host& h) { return h.d.table.abortPipe(h.iface, 0x01); }},
        {virtual_adapter::Op::QueryInterfaceSettings, [](Host& h) {
             InterfaceDescriptor d;
             return h.d.table.queryInterfaceSettings(h.iface, 0, &d);
         }},
        {virtual_adapter::Op::QueryPipe, [](Host& h) {
             PipeInformation p;
             return h.d.table.queryPipe(h.iface, 0, 0, &p);
         }},
        {virtual_adapter::Op::WritePipe01, [](Host& h) { return h.writeBlocking(0x01, batch(1, {classic(1, 1)})); }},
        {virtual_adapter::Op::WritePipe02, [](Host& h) { return h.writeOverlapped(0x02, cmdReadDevice()) == 0; }},
        {virtual_adapter::Op::CollectWrite, [](Host& h) { return h.writeOverlapped(0x02, cmdReadDevice()) == 0; }},
        {virtual_adapter::Op::WaitWrite, [](Host& h) {
             EventHandle e = createEvent();
             // With the event already set, a wait of 0 ms returns kWaitObject0 at once, and only
             // an injected value can make it differ.
             setEvent(e);
             uint32_t r = h.d.table.waitWrite(e, 0);
             closeEvent(e);
             return r == kWaitObject0;
         }},
        {virtual_adapter::Op::WaitRead, [](Host& h) {
             EventHandle e = createEvent();
             setEvent(e);
             uint32_t r = h.d.table.waitRead(e, 0);
             closeEvent(e);
             return r == kWaitObject0;
         }},
        {virtual_adapter::Op::ReadPipe81, readOnce(0x81)},
        {virtual_adapter::Op::ReadPipe82, readOnce(0x82)},
        {virtual_adapter::Op::Collect81, collect(0x81)},
        {virtual_adapter::Op::Collect82, collect(0x82)},
        {virtual_adapter::Op::CancelIo, [](Host& h) {
             Bytes b(64);
             Overlapped ov;
             uint32_t n = 0;
             h.d.table.readPipe(h.iface, 0x81, b.data(), 64, &n, &ov);
             bool ok = h.d.table.cancelIo(h.dev, &ov);
             const uint32_t e = lastError();
             // If the cancel was refused, the read is still pending and the waiting collect below
             // would block. Aborting the pipe ends it by another way.
             if (!ok)
                 h.d.table.abortPipe(h.iface, 0x81);
             h.d.table.getOverlappedResultRead(h.iface, &ov, &n, true);
             setLastError(e);
             return ok;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(virtual_adapter::opName(k.op));
        virtual_adapter::Config c = fastConfig();
        // The cases for ReadPipe82 and Collect82 need the second IN pipe.
        c.legacyIn = true;
        install(c);
        ASSERT_TRUE(host.open());
        // Shows that the call works before anything is injected; otherwise the failures below
        // would prove nothing.
        ASSERT_TRUE(k.call(host));
        adapter->failNext(k.op, 31, 2);
        EXPECT_FALSE(k.call(host));
        // The wait slots hand the injected number back as their return value, so the last error
        // says nothing about them.
        if (k.op != virtual_adapter::Op::WaitWrite && k.op != virtual_adapter::Op::WaitRead) {
            EXPECT_EQ(lastError(), 31u);
        }
        EXPECT_FALSE(k.call(host));
        EXPECT_TRUE(k.call(host));
        host.close();
        virtual_adapter::uninstall();
    }
}

TEST_F(SimUsb, WaitFaultOf258TimesOutAtOnce)
{
    install(fastConfig());
    EventHandle e = createEvent();
    setEvent(e);
    // The event is set, so an ordinary wait would succeed. The injected kWaitTimeout replaces that
    // result once, and the second wait sees the event again.
    adapter->failNext(virtual_adapter::Op::WaitRead, kWaitTimeout);
    EXPECT_EQ(virtual_adapter::driver().table.waitRead(e, 1000), kWaitTimeout);
    EXPECT_EQ(virtual_adapter::driver().table.waitRead(e, 1000), kWaitObject0);
    closeEvent(e);
}

TEST_F(SimUsb, ListAndOpenFaults)
{
    install(fastConfig());
    adapter->failNext(virtual_adapter::Op::ListPaths, 13);
    std::vector<std::u16string> paths;
    // Listing reports its error as the return value, whereas openPath() below returns false and
    // leaves the code in the last error.
    EXPECT_EQ(virtual_adapter::driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 13u);
    EXPECT_EQ(virtual_adapter::driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 0u);
    adapter->failNext(virtual_adapter::Op::OpenPath, 5);
    DeviceHandle h = nullptr;
    EXPECT_FALSE(virtual_adapter::driver().openPath(paths.at(0), &h));
    EXPECT_EQ(lastError(), 5u);
    // The injected failure is used up, so an ordinary open succeeds.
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
    // The timeout policy takes a 4-byte value. One byte is refused, and the refused call must
    // still appear in the log.
    EXPECT_FALSE(host.d.table.setPipePolicy(host.iface, 0x01, policy::PipeTransferTimeout, 1, &on));
    EXPECT_FALSE(host.d.table.setPipePolicy(host.iface, 0x82, policy::AutoFlush, 1, &on)); // no such pipe
    ASSERT_TRUE(host.d.table.resetPipe(host.iface, 0x02));
    ASSERT_TRUE(host.d.table.abortPipe(host.iface, 0x01));
    std::vector<virtual_adapter::CallRecord> log;
    for (auto& c : adapter->calls())
        if (c.op == virtual_adapter::Op::SetPipePolicy || c.op == virtual_adapter::Op::ResetPipe || c.op == virtual_adapter::Op::AbortPipe)
            log.push_back(c);
    // Four policy calls, one reset and one abort. The exact number also shows that host.open()
    // made no such call itself.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].pipe, 0x81);
    EXPECT_EQ(log[0].policy, policy::AllowPartialReads);
    EXPECT_EQ(log[0].value, 1u);
    // The log holds the decoded number and not the pointer, so the four bytes of `ms` read back as
    // 500.
    EXPECT_EQ(log[1].value, 500u);
    EXPECT_EQ(log[2].error, err::InvalidParameter);
    EXPECT_EQ(log[3].error, err::InvalidParameter);
    EXPECT_EQ(log[4].op, virtual_adapter::Op::ResetPipe);
    EXPECT_EQ(log[4].pipe, 0x02);
    EXPECT_EQ(log[5].op, virtual_adapter::Op::AbortPipe);
    EXPECT_EQ(log[5].pipe, 0x01);
}

TEST_F(SimUsb, HandlesOfReplacedAdaptersAreRefused)
{
    install(fastConfig());
    ASSERT_TRUE(host.open());
    InterfaceHandle old = host.iface;
    // Replaces the adapter while the host still holds handles to the first one. The driver has to
    // recognise them as stale and answer InvalidHandle, as it does for a null handle.
    install(fastConfig());
    InterfaceDescriptor d;
    EXPECT_FALSE(virtual_adapter::driver().table.queryInterfaceSettings(old, 0, &d));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    EXPECT_FALSE(virtual_adapter::driver().table.queryInterfaceSettings(nullptr, 0, &d));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    // Clears the host's stale handles so that the close in TearDown() does not pass them to the
    // driver again.
    host.iface = nullptr;
    host.dev = nullptr;
}

} // namespace
