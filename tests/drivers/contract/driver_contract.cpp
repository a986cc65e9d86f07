// What usbdevice relies on from every driver: discovery and exclusive open, the interface and
// its pipes, overlapped reads that complete one USB packet each, blocking and overlapped writes,
// waits, cancellation of one read, abort and reset of one pipe, the pipe transfer time-out, and
// a vanished adapter that fails every call and completes every pending transfer. Each case
// drives the driver through its table only; the adapter's side comes from the driver's Peer.
#include "driver_peer.h"

#include "support/eventually.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace contract {

using namespace drivers;
using Clock = std::chrono::steady_clock;

// Builds a new peer for every case but presents no adapter and leaves host empty. A case that
// needs an adapter calls present() first.
void DriverContract::SetUp()
{
    peer = GetParam().make();
    ASSERT_TRUE(peer);
}

void DriverContract::TearDown()
{
    host.reset(); // releases the handles while the adapters are still there
    peer.reset();
}

// Returns false once the case is marked as skipped, and the caller must then return at once
// because host is empty. It may be called again within a case to replace the adapters; the new
// host is not opened yet.
bool DriverContract::present(const Adapters& adapters)
{
    // The old host goes first, so that its handles are released before the adapters behind them
    // are replaced.
    host.reset();
    const std::string reason = peer->cannotPresent(adapters);
    if (!reason.empty()) {
        // GTEST_SKIP returns without a value, which a function returning bool does not allow. The
        // lambda takes that return, and the false below tells the caller.
        [&] { GTEST_SKIP() << GetParam().name << " cannot present these adapters: " << reason; }();
        return false;
    }
    peer->present(adapters);
    host = std::make_unique<TableHost>(driver());
    return true;
}

namespace {

// The shortest a wait of `ms` may end after: on Windows a kernel wait ends on a clock tick and
// may end up to one tick (15.6 ms by default) before the time asked for.
long long atLeast(int ms)
{
#ifdef _WIN32
    // One tick rounded up to 16 ms is allowed, and never less than zero is asked for: 40 ms
    // becomes 24, 10 ms becomes 0.
    return std::max(0, ms - 16);
#else
    // Elsewhere 2 ms of slack is enough: 40 ms becomes 38.
    return ms > 2 ? ms - 2 : 0;
#endif
}

// Uses the steady clock, so setting the system time cannot disturb a measurement. The fraction of
// a millisecond is dropped, which can make a wait look up to one millisecond shorter than it was.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The values wrap after 255: counting(700, 0x10) starts at 0x10 and is back at 0 at index 240.
// Different first values give buffers that differ in every byte.
Bytes counting(size_t n, uint8_t first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(first + i);
    return b;
}

// The policy value is passed by address with its length of four bytes. Zero switches the limit
// off.
bool setTransferTimeout(TableHost& h, uint8_t pipe, uint32_t ms)
{
    return h.d.table.setPipePolicy(h.iface, pipe, policy::PipeTransferTimeout, 4, &ms);
}

// A blocking write on a thread of its own, aborted should it outlast `limitMs`, so that a
// driver that ignores the pipe's transfer time-out fails the case instead of hanging it. The
// thread shares nothing with the case but the driver. Returns the write's error.
uint32_t boundedBlockingWrite(TableHost& h, uint8_t pipe, const Bytes& bytes, int limitMs = 5000)
{
    // Owned jointly by the caller and the thread, because a detached thread may still store its
    // result after this function has returned.
    struct State {
        std::atomic<bool> done{false};
        std::atomic<uint32_t> error{0};
    };
    auto state = std::make_shared<State>();
    // The interface handle and the bytes are copied, so a thread left behind never touches the
    // host or the caller's buffer. The driver is held by reference and has to outlive the thread.
    std::thread writer([&d = h.d, iface = h.iface, pipe, bytes, state] {
        uint32_t n = 0;
        state->error = errorOf(d.table.writePipe(iface, pipe, bytes.data(), uint32_t(bytes.size()), &n, nullptr));
        // Set after the error, so whoever sees done also sees the final error.
        state->done = true;
    });
    if (!testsupport::eventually([&] { return state->done.load(); }, limitMs)) {
        ADD_FAILURE() << "a blocking write on pipe " << int(pipe) << " outlasted " << limitMs << " ms; aborted";
        h.d.table.abortPipe(h.iface, pipe);
        // The abort gets its own chance to end the write. If it does not, the thread is detached,
        // since destroying a joinable std::thread ends the whole program and joining it would
        // hang.
        if (!testsupport::eventually([&] { return state->done.load(); })) {
            writer.detach();
            // The error may still be 0 here, but the failure recorded above already fails the
            // case.
            return state->error;
        }
    }
    writer.join();
    return state->error;
}

} // namespace

// ---- the table itself -------------------------------------------------------------------------

TEST_P(DriverContract, FillsEverySlotButTheOpener)
{
    // No adapter is presented, so the table has to be complete before there is anything to open.
    const Driver& d = driver();
    const DriverTable& t = d.table;
    EXPECT_FALSE(t.deviceOpener) << "the opener is the session layer's, filled only during an open";
    EXPECT_TRUE(t.initialize && t.queryDeviceInformation && t.closeHandle && t.writePipe
                && t.getOverlappedResultWrite && t.abortPipe && t.resetPipe && t.waitWrite && t.freeInterface
                && t.readPipe && t.setPipePolicy && t.getOverlappedResultRead && t.waitRead && t.cancelIo
                && t.queryInterfaceSettings && t.queryPipe);
    EXPECT_TRUE(d.listInterfacePaths && d.openPath);
    // The null check is needed as well: gtest treats a null string as different from an empty one,
    // so the next check alone would accept it.
    ASSERT_NE(d.name, nullptr);
    EXPECT_STRNE(d.name, "");
}

// ---- discovery and open -----------------------------------------------------------------------

TEST_P(DriverContract, ListsEachAdapterOnceUnderItsInstance)
{
    Adapters three;
    three.count = 3;
    three.serial = 0x5a00000000ffull;
    if (!present(three))
        return;
    // The list starts with a stale entry, so a driver that appends to it would return four paths
    // instead of three.
    std::vector<std::u16string> paths{u"left over from an earlier call"};
    ASSERT_EQ(driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &paths), 0u);
    ASSERT_EQ(paths.size(), 3u) << "the list is replaced, one path per adapter";
    // Order and letter case are left to the driver, so lower-cased sets are compared. A set hides
    // duplicates, but together with the count of three it shows that each adapter is listed once.
    std::set<std::string> listed;
    for (const std::u16string& p : paths)
        listed.insert(narrow(lowered(p)));
    std::set<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        std::string instance = peer->pathInstance(i);
        // The character is taken as unsigned because std::tolower is undefined for negative values
        // other than EOF.
        std::transform(instance.begin(), instance.end(), instance.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        expected.insert("\\\\?\\usb#vid_0caa&pid_1250#" + instance + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    }
    EXPECT_EQ(listed, expected);

    // Stable while nothing changes.
    std::vector<std::u16string> again;
    ASSERT_EQ(driver().listInterfacePaths(kUsbDeviceInterfaceGuid, &again), 0u);
    EXPECT_EQ(again, paths);

    // Another interface class lists none of them.
    Guid other = kUsbDeviceInterfaceGuid;
    // Flipping one bit gives a class that no adapter belongs to. The list still holds three paths
    // at this point, and finding nothing must empty it and still count as success.
    other.data1 ^= 1;
    EXPECT_EQ(driver().listInterfacePaths(other, &paths), 0u);
    EXPECT_TRUE(paths.empty());
}

TEST_P(DriverContract, OpensAPathWithoutRegardToCaseAndOnlyOnce)
{
    if (!present())
        return;
    const std::vector<std::u16string> paths = adapterPaths(driver());
    ASSERT_EQ(paths.size(), 1u);
    DeviceHandle first = nullptr, second = nullptr;
    // The first open uses the lower-cased path and the second the path as listed, so the refusal
    // also shows that both spellings lead to the same adapter.
    ASSERT_TRUE(driver().openPath(lowered(paths[0]), &first)) << "error " << lastError();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(driver().openPath(paths[0], &second));
    EXPECT_EQ(lastError(), err::SharingViolation);
    EXPECT_EQ(second, nullptr);
    ASSERT_TRUE(driver().table.closeHandle(first));
    // A second close of the same handle must be refused, and it must not keep the adapter from
    // being opened again.
    EXPECT_FALSE(driver().table.closeHandle(first));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    ASSERT_TRUE(driver().openPath(paths[0], &second)) << "closed, the adapter opens again";
    EXPECT_TRUE(driver().table.closeHandle(second));

    DeviceHandle none = nullptr;
    // A path that names no listed adapter fails with FileNotFound, unlike the sharing violation of
    // one already open, and leaves the handle null.
    EXPECT_FALSE(driver().openPath(u"\\\\?\\usb#vid_0caa&pid_1250#000000000000#{x}", &none));
    EXPECT_EQ(lastError(), err::FileNotFound);
    EXPECT_EQ(none, nullptr);
}

TEST_P(DriverContract, TwoAdaptersAreOpenedAndServedApart)
{
    Adapters two;
    two.count = 2;
    if (!present(two))
        return;
    // A second host on the same driver. It is local to the case, so it gives up its handles before
    // TearDown destroys the peer.
    TableHost other(driver());
    ASSERT_TRUE(host->open(0));
    ASSERT_TRUE(other.open(1)) << "one open adapter does not keep another from opening";
    // Which listed adapter each host holds.
    const auto adapterOf = [&](const std::u16string& path) {
        // The order of the driver's list need not be the peer's numbering, so the adapter is
        // recognised by its instance within the path. No match gives -1, which the ASSERT below
        // refuses.
        for (int i = 0; i < 2; ++i) {
            const std::string instance = peer->pathInstance(i);
            if (lowered(path).find(lowered(std::u16string(instance.begin(), instance.end()))) != std::u16string::npos)
                return i;
        }
        return -1;
    };
    const int first = adapterOf(host->path);
    const int second = adapterOf(other.path);
    ASSERT_TRUE(first >= 0 && second >= 0 && first != second);

    peer->sendIn(second, 0x81, Bytes{0x42, 0x43});
    EXPECT_EQ(other.readOnce(0x81, 2000), (Bytes{0x42, 0x43}));
    uint32_t error = 0;
    // A read that gets nothing within its 50 ms is ended with OperationAborted. That error shows
    // that the read ran and stayed empty, and did not fail for another reason.
    EXPECT_TRUE(host->readOnce(0x81, 50, 512, &error).empty()) << "the bytes of one adapter reached the other";
    EXPECT_EQ(error, err::OperationAborted);

    EXPECT_TRUE(host->writeBlocking(0x01, Bytes{1, 2, 3}));
    EXPECT_EQ(peer->writesTaken(first, 0x01), (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_TRUE(peer->writesTaken(second, 0x01).empty());
}

// ---- the interface and its pipes --------------------------------------------------------------

TEST_P(DriverContract, InterfaceListsBulkPipesPacketSizeAndSpeed)
{
    struct Shape {
        const char* name;
        bool legacy;
        bool high;
        std::set<uint8_t> pipes;
        uint16_t packet;
        uint8_t speed;
    };
    // The shapes differ in speed, packet size and the presence of IN 0x82, so a driver that
    // reports fixed values fails one of them.
    const Shape shapes[] = {
        {"high speed without IN 0x82", false, true, {0x81, 0x01, 0x02}, 512, kSpeedHigh},
        {"full speed with IN 0x82", true, false, {0x81, 0x01, 0x02, 0x82}, 64, kSpeedFull},
    };
    for (const Shape& k : shapes) {
        SCOPED_TRACE(k.name);
        Adapters a;
        a.legacyIn = k.legacy;
        a.highSpeed = k.high;
        if (!present(a))
            return;
        ASSERT_TRUE(host->open());
        const DriverTable& t = driver().table;
        InterfaceDescriptor desc;
        ASSERT_TRUE(t.queryInterfaceSettings(host->iface, 0, &desc));
        // The count and the set are both checked: a pipe listed twice would leave the set smaller
        // than the count.
        ASSERT_EQ(desc.numEndpoints, k.pipes.size());
        std::set<uint8_t> seen;
        for (uint8_t i = 0; i < desc.numEndpoints; ++i) {
            PipeInformation info;
            ASSERT_TRUE(t.queryPipe(host->iface, 0, i, &info)) << "endpoint index " << int(i);
            EXPECT_EQ(info.pipeType, kPipeTypeBulk);
            EXPECT_EQ(info.maximumPacketSize, k.packet);
            seen.insert(info.pipeId);
        }
        EXPECT_EQ(seen, k.pipes);
        // Valid indexes end at numEndpoints - 1. With three pipes index 3 is the first one past
        // the end, and this is how a caller that enumerates pipes learns to stop.
        PipeInformation past;
        EXPECT_FALSE(t.queryPipe(host->iface, 0, desc.numEndpoints, &past));
        EXPECT_EQ(lastError(), err::NoMoreItems);
        EXPECT_FALSE(t.queryInterfaceSettings(host->iface, 1, &desc)) << "there is one alternate setting";
        EXPECT_EQ(lastError(), err::NoMoreItems);

        uint8_t speed = 0;
        // The length goes in as the size of the buffer and comes back as the number of bytes
        // written.
        uint32_t length = 1;
        ASSERT_TRUE(t.queryDeviceInformation(host->iface, kDeviceSpeedInfo, &length, &speed));
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(speed, k.speed);
        // Set anew so that the unknown information type is the only thing wrong with the next
        // call.
        length = 1;
        EXPECT_FALSE(t.queryDeviceInformation(host->iface, kDeviceSpeedInfo + 1, &length, &speed));
        EXPECT_EQ(lastError(), err::InvalidParameter);
        host->close();
    }
}

TEST_P(DriverContract, SetsUsedPoliciesAndRefusesMalformedOnes)
{
    Adapters a;
    a.legacyIn = true;
    if (!present(a))
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    const uint8_t one = 1, zero = 0;
    // These switches are one byte long, while the transfer time-out takes four. IN pipes are given
    // no time limit, so that a read may stay pending until data comes.
    for (uint8_t pipe : {uint8_t(0x81), uint8_t(0x82)}) {
        SCOPED_TRACE(int(pipe));
        EXPECT_TRUE(t.setPipePolicy(host->iface, pipe, policy::AllowPartialReads, 1, &one));
        EXPECT_TRUE(t.setPipePolicy(host->iface, pipe, policy::IgnoreShortPackets, 1, &zero));
        EXPECT_TRUE(t.setPipePolicy(host->iface, pipe, policy::AutoFlush, 1, &zero));
        EXPECT_TRUE(t.setPipePolicy(host->iface, pipe, policy::AutoClearStall, 1, &one));
        EXPECT_TRUE(setTransferTimeout(*host, pipe, 0));
    }
    // The OUT pipes take several limits one after the other, down to 1 ms; a later value must be
    // accepted over an earlier one.
    for (uint32_t ms : {500u, 1000u, 1u})
        for (uint8_t pipe : {uint8_t(0x01), uint8_t(0x02)})
            EXPECT_TRUE(setTransferTimeout(*host, pipe, ms)) << int(pipe) << " " << ms;

    // A transfer time-out takes four bytes.
    EXPECT_FALSE(t.setPipePolicy(host->iface, 0x01, policy::PipeTransferTimeout, 1, &one));
    EXPECT_EQ(lastError(), err::InvalidParameter);
    host->close();

    // No policy on a pipe the interface does not have.
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    EXPECT_FALSE(driver().table.setPipePolicy(host->iface, 0x82, policy::AutoFlush, 1, &one));
    EXPECT_EQ(lastError(), err::InvalidParameter);
}

// Bit 0x80 of a pipe address marks the IN direction. Writing to 0x81 and reading from 0x01 name
// pipes that exist but run the other way, while 0x82 is absent here. All are refused with the same
// error.
TEST_P(DriverContract, PipesOfTheWrongDirectionOrAbsentAreRefused)
{
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    Bytes bytes{1, 2, 3};
    uint32_t n = 0;
    EXPECT_FALSE(t.writePipe(host->iface, 0x81, bytes.data(), 3, &n, nullptr));
    EXPECT_EQ(lastError(), err::InvalidParameter);
    // A refused read must fail at once and not report IoPending, so there is no completion to
    // collect and the record can simply be dropped.
    OverlappedIo read;
    EXPECT_FALSE(t.readPipe(host->iface, 0x01, read.buffer.data(), 64, &n, &read.ov));
    EXPECT_EQ(lastError(), err::InvalidParameter);
    OverlappedIo absent;
    EXPECT_FALSE(t.readPipe(host->iface, 0x82, absent.buffer.data(), 64, &n, &absent.ov));
    EXPECT_EQ(lastError(), err::InvalidParameter);
    EXPECT_FALSE(t.abortPipe(host->iface, 0x82));
    EXPECT_EQ(lastError(), err::InvalidParameter);
    EXPECT_FALSE(t.resetPipe(host->iface, 0x82));
    EXPECT_EQ(lastError(), err::InvalidParameter);
}

// ---- reads ------------------------------------------------------------------------------------

TEST_P(DriverContract, EachReadCompletesWithOneUsbPacket)
{
    struct Speed {
        bool high;
        size_t packet;
    };
    for (const Speed& k : {Speed{false, 64}, Speed{true, 512}}) {
        SCOPED_TRACE(k.packet);
        Adapters a;
        a.highSpeed = k.high;
        if (!present(a))
            return;
        ASSERT_TRUE(host->open());
        // Two full packets and a short one: 150 bytes at 64 per packet, 1046 bytes at 512. The
        // values run on through the packets, so a lost or swapped one shows when the pieces are
        // joined.
        const Bytes data = counting(2 * k.packet + 22);
        peer->sendIn(0, 0x81, data);
        // Reads far longer than a packet still end with each packet, the short one included.
        const Bytes a1 = host->readOnce(0x81, 2000, 4096);
        const Bytes a2 = host->readOnce(0x81, 2000, 4096);
        const Bytes a3 = host->readOnce(0x81, 2000, 4096);
        ASSERT_EQ(a1.size(), k.packet);
        ASSERT_EQ(a2.size(), k.packet);
        ASSERT_EQ(a3.size(), 22u);
        Bytes joined = a1;
        joined.insert(joined.end(), a2.begin(), a2.end());
        joined.insert(joined.end(), a3.begin(), a3.end());
        EXPECT_EQ(joined, data);

        // A read shorter than a packet takes what it can; the rest stays for the next read.
        peer->sendIn(0, 0x81, Bytes{1, 2, 3, 4, 5});
        EXPECT_EQ(host->readOnce(0x81, 2000, 2), (Bytes{1, 2}));
        EXPECT_EQ(host->readOnce(0x81, 2000, 64), (Bytes{3, 4, 5}));
        host->close();
    }
}

TEST_P(DriverContract, PendingReadPollsIncompleteUntilDataArrives)
{
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    OverlappedIo r;
    uint32_t n = 99;
    ASSERT_FALSE(t.readPipe(host->iface, 0x81, r.buffer.data(), 512, &n, &r.ov));
    ASSERT_EQ(lastError(), err::IoPending);
    // Asking without waiting must neither block nor use up the read: the same record is waited for
    // and collected further down.
    EXPECT_FALSE(t.getOverlappedResultRead(host->iface, &r.ov, &n, false));
    EXPECT_EQ(lastError(), err::IoIncomplete);
    EXPECT_EQ(t.waitRead(r.ov.event, 20), kWaitTimeout);
    // The data is sent after a delay, so that the wait below normally starts while the read is
    // still pending.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        peer->sendIn(0, 0x81, Bytes{7, 8, 9});
    });
    // The 5000 ms are only an upper bound. The check does not return on failure, so the thread is
    // joined in either case.
    EXPECT_EQ(t.waitRead(r.ov.event, 5000), kWaitObject0);
    later.join();
    ASSERT_TRUE(t.getOverlappedResultRead(host->iface, &r.ov, &n, false));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 3), (Bytes{7, 8, 9}));
}

TEST_P(DriverContract, CancelEndsOnlyThatReadAsOperationAborted)
{
    Adapters a;
    a.legacyIn = true;
    if (!present(a))
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    OverlappedIo r1, r2, r3;
    uint32_t n = 0;
    ASSERT_FALSE(t.readPipe(host->iface, 0x81, r1.buffer.data(), 64, &n, &r1.ov));
    ASSERT_FALSE(t.readPipe(host->iface, 0x82, r2.buffer.data(), 64, &n, &r2.ov));
    ASSERT_FALSE(t.readPipe(host->iface, 0x81, r3.buffer.data(), 64, &n, &r3.ov));
    ASSERT_TRUE(t.cancelIo(host->dev, &r1.ov));
    EXPECT_EQ(t.waitRead(r1.ov.event, 2000), kWaitObject0);
    EXPECT_FALSE(t.getOverlappedResultRead(host->iface, &r1.ov, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
    // Neither the read of the other pipe nor the other read of the same pipe ended.
    EXPECT_FALSE(t.getOverlappedResultRead(host->iface, &r2.ov, &n, false));
    EXPECT_EQ(lastError(), err::IoIncomplete);
    EXPECT_FALSE(t.getOverlappedResultRead(host->iface, &r3.ov, &n, false));
    EXPECT_EQ(lastError(), err::IoIncomplete);
    EXPECT_FALSE(t.cancelIo(host->dev, &r1.ov)) << "nothing runs under that record any more";
    EXPECT_EQ(lastError(), err::NotFound);

    peer->sendIn(0, 0x82, Bytes{1});
    ASSERT_TRUE(t.getOverlappedResultRead(host->iface, &r2.ov, &n, true));
    EXPECT_EQ(n, 1u);
    peer->sendIn(0, 0x81, Bytes{2, 3});
    ASSERT_TRUE(t.getOverlappedResultRead(host->iface, &r3.ov, &n, true));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(r3.buffer[1], 3);
}

TEST_P(DriverContract, CancelFromAnotherThreadEndsAWaitOnTheReadsEvent)
{
    // The receive loops wait for a read without a period; a stop on another thread ends that
    // wait by cancelling the read.
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    OverlappedIo r;
    uint32_t n = 0;
    ASSERT_FALSE(t.readPipe(host->iface, 0x81, r.buffer.data(), 512, &n, &r.ov));
    ASSERT_EQ(lastError(), err::IoPending);
    // Starts as a failure, so that only a wait that really ended on the event can pass.
    std::atomic<uint32_t> waited{kWaitFailed};
    std::thread waiter([&] { waited = t.waitRead(r.ov.event, 10000); });
    // The case does not depend on the sleep: if the cancel came first, the event would already be
    // signalled and the wait would return at once with the same result.
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // most likely waiting by now
    EXPECT_TRUE(t.cancelIo(host->dev, &r.ov));
    waiter.join();
    EXPECT_EQ(waited.load(), kWaitObject0);
    EXPECT_FALSE(t.getOverlappedResultRead(host->iface, &r.ov, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
}

TEST_P(DriverContract, CollectOfAReadEndsWhenTheInterfaceIsFreed)
{
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    OverlappedIo r;
    uint32_t n = 0;
    ASSERT_FALSE(t.readPipe(host->iface, 0x81, r.buffer.data(), 64, &n, &r.ov));
    uint32_t error = 0;
    // The collecting thread waits inside the driver and not on the event, so freeing the interface
    // has to wake that wait as well.
    std::thread collector([&] { error = errorOf(t.getOverlappedResultRead(host->iface, &r.ov, &n, true)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(t.freeInterface(host->iface));
    // The error is a plain variable; joining first makes it valid to read here.
    collector.join();
    EXPECT_EQ(error, err::OperationAborted);
    // The handle is already freed, so it is cleared to keep the host from freeing it again when it
    // closes.
    host->iface = nullptr;

    // The adapter is usable again afterwards.
    host->close();
    ASSERT_TRUE(host->open());
    peer->sendIn(0, 0x81, Bytes{1, 2});
    EXPECT_EQ(host->readOnce(0x81, 2000).size(), 2u);
}

TEST_P(DriverContract, FreeingTheInterfaceEndsItsReadsAsOperationAborted)
{
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    OverlappedIo r;
    uint32_t n = 0;
    ASSERT_FALSE(t.readPipe(host->iface, 0x81, r.buffer.data(), 64, &n, &r.ov));
    ASSERT_TRUE(t.freeInterface(host->iface));
    EXPECT_EQ(waitForEvent(r.ov.event, 2000), kWaitObject0);
    // The record holds the completion (see drivers::Overlapped): the interface to collect it
    // through is gone.
    EXPECT_EQ(r.ov.internal, err::OperationAborted);
    host->iface = nullptr;
}

// ---- writes -----------------------------------------------------------------------------------

TEST_P(DriverContract, WritesReachTheAdapterWhole)
{
    struct Way {
        const char* name;
        uint8_t pipe;
        bool overlapped;
    };
    const Way ways[] = {{"blocking on OUT 0x01", 0x01, false},
                        {"overlapped on OUT 0x01", 0x01, true},
                        {"blocking on OUT 0x02", 0x02, false},
                        {"overlapped on OUT 0x02", 0x02, true}};
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    // Indexed by the pipe address less one, so OUT 0x01 is sent[0] and OUT 0x02 is sent[1].
    std::vector<Bytes> sent[2];
    // Goes up with every write, so the four payloads start at 0x10 to 0x13 and a swapped or
    // misdirected write is noticed.
    uint8_t first = 0x10;
    for (const Way& k : ways) {
        SCOPED_TRACE(k.name);
        // Longer than one packet: a write is one transfer, however many packets it takes.
        const Bytes bytes = counting(700, first++);
        uint32_t n = 0;
        if (k.overlapped) {
            EXPECT_EQ(host->writeOverlapped(k.pipe, bytes, &n), 0u);
        } else {
            EXPECT_TRUE(host->writeBlocking(k.pipe, bytes, &n)) << "error " << lastError();
        }
        EXPECT_EQ(n, bytes.size());
        sent[k.pipe - 1].push_back(bytes);
    }
    EXPECT_EQ(peer->writesTaken(0, 0x01), sent[0]);
    EXPECT_EQ(peer->writesTaken(0, 0x02), sent[1]);
}

TEST_P(DriverContract, AbortEndsPendingTransfersOfThatPipeOnly)
{
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    // Makes the adapter hold the next write on this pipe. Without the hold the write could
    // complete before the abort and there would be nothing to end.
    peer->stallWrites(0, 0x02, 1);
    OverlappedIo read, write;
    uint32_t n = 0;
    const Bytes cmd{0x01, 0x02, 0x03, 0x04}; // no command the adapter would answer on IN 0x81
    ASSERT_FALSE(t.readPipe(host->iface, 0x81, read.buffer.data(), 512, &n, &read.ov));
    ASSERT_FALSE(t.writePipe(host->iface, 0x02, cmd.data(), uint32_t(cmd.size()), &n, &write.ov));
    ASSERT_EQ(lastError(), err::IoPending);
    // Shows that the write is really pending before it is aborted.
    EXPECT_EQ(t.waitWrite(write.ov.event, 30), kWaitTimeout);
    ASSERT_TRUE(t.abortPipe(host->iface, 0x02));
    EXPECT_FALSE(t.getOverlappedResultWrite(host->iface, &write.ov, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
    EXPECT_FALSE(t.getOverlappedResultRead(host->iface, &read.ov, &n, false));
    EXPECT_EQ(lastError(), err::IoIncomplete) << "the abort of OUT 0x02 ended the read of IN 0x81";
    // The read has to be ended before byte 9 is sent below, since it came first and would
    // otherwise take that byte.
    ASSERT_TRUE(t.abortPipe(host->iface, 0x81));
    EXPECT_FALSE(t.getOverlappedResultRead(host->iface, &read.ov, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
    EXPECT_TRUE(peer->writesTaken(0, 0x02).empty()) << "the held command was taken after all";

    // Both pipes work on afterwards.
    EXPECT_EQ(host->writeOverlapped(0x02, cmd), 0u);
    EXPECT_EQ(peer->writesTaken(0, 0x02), (std::vector<Bytes>{cmd}));
    peer->sendIn(0, 0x81, Bytes{9});
    EXPECT_EQ(host->readOnce(0x81, 2000), (Bytes{9}));
}

TEST_P(DriverContract, AbortEndsABlockedBlockingWriteAsOperationAborted)
{
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    ASSERT_TRUE(setTransferTimeout(*host, 0x01, 0)); // no limit: only the abort ends it
    peer->stallWrites(0, 0x01, 1);
    uint32_t result = 0;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        result = errorOf(host->writeBlocking(0x01, Bytes{1, 2, 3}));
        written = true;
    });
    // An abort before the adapter holds the write finds nothing and would leave it stalled for
    // good, so it waits for the hold (and is repeated should the write still not end).
    EXPECT_TRUE(testsupport::eventually([&] { return peer->heldDataWrites(0) == 1; }));
    EXPECT_FALSE(written.load()) << "the write ended although the adapter held it";
    bool aborted = false;
    do {
        aborted = driver().table.abortPipe(host->iface, 0x01) || aborted;
    } while (!testsupport::eventually([&] { return written.load(); }, 100));
    writer.join();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(result, err::OperationAborted);
    EXPECT_TRUE(peer->writesTaken(0, 0x01).empty());
    EXPECT_TRUE(host->writeBlocking(0x01, Bytes{4, 5})) << "error " << lastError();
    EXPECT_EQ(peer->writesTaken(0, 0x01), (std::vector<Bytes>{{4, 5}}));
}

TEST_P(DriverContract, PipeTransferTimeOutEndsHeldTransfersAsSemTimeout)
{
    struct Way {
        const char* name;
        uint8_t pipe;
        bool overlapped;
    };
    const Way ways[] = {{"blocking write on OUT 0x01", 0x01, false},
                        {"overlapped write on OUT 0x01", 0x01, true},
                        {"overlapped write on OUT 0x02", 0x02, true},
                        {"read on IN 0x81", 0x81, true}};
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    for (const Way& k : ways) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(setTransferTimeout(*host, k.pipe, 40));
        const auto start = Clock::now();
        uint32_t error = 0;
        if (k.pipe & 0x80) {
            // Nothing is sent: the read ends by the time-out alone.
            OverlappedIo r;
            uint32_t n = 0;
            ASSERT_FALSE(t.readPipe(host->iface, k.pipe, r.buffer.data(), 64, &n, &r.ov));
            ASSERT_EQ(lastError(), err::IoPending);
            ASSERT_EQ(t.waitRead(r.ov.event, 5000), kWaitObject0);
            error = errorOf(t.getOverlappedResultRead(host->iface, &r.ov, &n, true));
        } else {
            peer->stallWrites(0, k.pipe, 1);
            const Bytes bytes{1, 2, 3, 4};
            if (k.overlapped) {
                OverlappedIo w;
                uint32_t n = 0;
                ASSERT_FALSE(t.writePipe(host->iface, k.pipe, bytes.data(), 4, &n, &w.ov));
                ASSERT_EQ(lastError(), err::IoPending);
                ASSERT_EQ(t.waitWrite(w.ov.event, 5000), kWaitObject0);
                error = errorOf(t.getOverlappedResultWrite(host->iface, &w.ov, &n, true));
            } else {
                error = boundedBlockingWrite(*host, k.pipe, bytes);
            }
        }
        EXPECT_EQ(error, err::SemTimeout);
        EXPECT_GE(msSince(start), atLeast(40));
        ASSERT_TRUE(setTransferTimeout(*host, k.pipe, 0));
    }
    // The pipes work on afterwards.
    EXPECT_TRUE(host->writeBlocking(0x01, Bytes{7}));
    EXPECT_EQ(host->writeOverlapped(0x02, Bytes{8}), 0u);
    peer->sendIn(0, 0x81, Bytes{9});
    EXPECT_EQ(host->readOnce(0x81, 2000), (Bytes{9}));

    // Zero means no limit: a held write stays held until it is aborted.
    peer->stallWrites(0, 0x01, 1);
    OverlappedIo w;
    uint32_t n = 0;
    const Bytes bytes{1};
    ASSERT_FALSE(t.writePipe(host->iface, 0x01, bytes.data(), 1, &n, &w.ov));
    EXPECT_EQ(t.waitWrite(w.ov.event, 100), kWaitTimeout);
    ASSERT_TRUE(t.abortPipe(host->iface, 0x01));
    EXPECT_FALSE(t.getOverlappedResultWrite(host->iface, &w.ov, &n, true));
    EXPECT_EQ(lastError(), err::OperationAborted);
}

TEST_P(DriverContract, ResetPipeClearsEveryPresentPipe)
{
    Adapters a;
    a.legacyIn = true;
    if (!present(a))
        return;
    ASSERT_TRUE(host->open());
    // Resetting a pipe that has nothing wrong with it must succeed too, in both directions.
    for (uint8_t pipe : {uint8_t(0x01), uint8_t(0x02), uint8_t(0x81), uint8_t(0x82)})
        EXPECT_TRUE(driver().table.resetPipe(host->iface, pipe)) << int(pipe) << ": error " << lastError();
    // A held write ended by the time-out, then the reset the write path does: the pipe works.
    ASSERT_TRUE(setTransferTimeout(*host, 0x01, 40));
    peer->stallWrites(0, 0x01, 1);
    EXPECT_EQ(boundedBlockingWrite(*host, 0x01, Bytes{1}), err::SemTimeout);
    ASSERT_TRUE(driver().table.resetPipe(host->iface, 0x01));
    EXPECT_TRUE(host->writeBlocking(0x01, Bytes{2}));
    // Only the second write was taken; the one that timed out must not reach the adapter later.
    EXPECT_EQ(peer->writesTaken(0, 0x01), (std::vector<Bytes>{{2}}));
    peer->sendIn(0, 0x82, Bytes{3});
    EXPECT_EQ(host->readOnce(0x82, 2000), (Bytes{3}));
}

// ---- waits ------------------------------------------------------------------------------------

TEST_P(DriverContract, WaitsEndWhenSignalledOrWith258AfterTheirTime)
{
    if (!present())
        return;
    // No device is opened, because these two calls work on an event alone.
    const DriverTable& t = driver().table;
    EventHandle e = createEvent();
    ASSERT_NE(e, nullptr);
    // Both table entries go through the same steps on one event, so each round has to leave it
    // unsignalled for the next.
    for (auto wait : {t.waitRead, t.waitWrite}) {
        EXPECT_EQ(wait(e, 0), kWaitTimeout);
        const auto start = Clock::now();
        EXPECT_EQ(wait(e, 30), kWaitTimeout);
        EXPECT_GE(msSince(start), atLeast(30));
        ASSERT_TRUE(setEvent(e));
        EXPECT_EQ(wait(e, 0), kWaitObject0);
        EXPECT_EQ(wait(e, 750), kWaitObject0) << "a manual-reset event stays signalled";
        ASSERT_TRUE(resetEvent(e));
        std::thread setter([e] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            setEvent(e);
        });
        // Ends as soon as the other thread sets the event. The result would be the same if the
        // event were set before the wait began.
        EXPECT_EQ(wait(e, 5000), kWaitObject0);
        setter.join();
        ASSERT_TRUE(resetEvent(e));
        // A null handle must give a failure and not a time-out, which a caller that polls would
        // take for "not yet".
        EXPECT_EQ(wait(nullptr, 10), kWaitFailed);
    }
    closeEvent(e);
}

// ---- a vanished adapter ----------------------------------------------------------------------

TEST_P(DriverContract, VanishedAdapterFailsCallsAndEndsTransfers)
{
    const std::vector<uint32_t> codes = peer->vanishCodes();
    ASSERT_FALSE(codes.empty());
    // The adapters are presented anew for every code, so no handle or pending transfer of one
    // round reaches the next.
    for (uint32_t code : codes) {
        SCOPED_TRACE("vanished with " + std::to_string(code));
        if (!present())
            return;
        ASSERT_TRUE(host->open());
        const DriverTable& t = driver().table;
        // Without a limit on the OUT pipes the held writes can only end because the adapter goes,
        // not through a time-out.
        ASSERT_TRUE(setTransferTimeout(*host, 0x01, 0));
        ASSERT_TRUE(setTransferTimeout(*host, 0x02, 0));

        // Pending when it goes: a read, a command write the adapter holds, and a blocking data
        // write the adapter holds on another thread (which shares nothing with the case but the
        // driver, so that a write that never ends cannot touch the case's objects).
        OverlappedIo read, write;
        uint32_t n = 0;
        ASSERT_FALSE(t.readPipe(host->iface, 0x81, read.buffer.data(), 512, &n, &read.ov));
        ASSERT_EQ(lastError(), err::IoPending);
        peer->stallWrites(0, 0x02, 1);
        const Bytes cmd{0x01, 0x02, 0x03, 0x04};
        ASSERT_FALSE(t.writePipe(host->iface, 0x02, cmd.data(), uint32_t(cmd.size()), &n, &write.ov));
        ASSERT_EQ(lastError(), err::IoPending);
        struct Blocked {
            std::atomic<bool> done{false};
            std::atomic<uint32_t> error{0};
        };
        auto blocked = std::make_shared<Blocked>();
        peer->stallWrites(0, 0x01, 1);
        std::thread writer([&d = driver(), iface = host->iface, blocked] {
            const uint8_t byte = 1;
            uint32_t taken = 0;
            blocked->error = errorOf(d.table.writePipe(iface, 0x01, &byte, 1, &taken, nullptr));
            blocked->done = true;
        });
        // Waits until the adapter holds the write. Vanishing earlier would test a refused call
        // instead of a pending one.
        ASSERT_TRUE(testsupport::eventually([&] { return peer->heldDataWrites(0) == 1; }));

        peer->vanish(0, code);

        EXPECT_EQ(t.waitRead(read.ov.event, 5000), kWaitObject0);
        // The event is already signalled, so the result must be there without waiting.
        EXPECT_FALSE(t.getOverlappedResultRead(host->iface, &read.ov, &n, false));
        EXPECT_EQ(lastError(), code);
        EXPECT_EQ(t.waitWrite(write.ov.event, 5000), kWaitObject0);
        EXPECT_FALSE(t.getOverlappedResultWrite(host->iface, &write.ov, &n, true));
        EXPECT_EQ(lastError(), code);
        // A write that never ends is reported and its thread detached, as joining it would hang
        // the run. The case stops here because its later steps count on that write being over.
        if (!testsupport::eventually([&] { return blocked->done.load(); })) {
            ADD_FAILURE() << "the blocked write did not end when the adapter vanished";
            writer.detach();
            return;
        }
        writer.join();
        EXPECT_EQ(blocked->error.load(), code);

        // Every later call on its handles fails with the code.
        EXPECT_FALSE(t.readPipe(host->iface, 0x81, read.buffer.data(), 512, &n, &read.ov));
        EXPECT_EQ(lastError(), code);
        EXPECT_FALSE(host->writeBlocking(0x01, Bytes{1}));
        EXPECT_EQ(lastError(), code);
        // An overlapped write must fail when it is submitted or collected, but with the same code
        // as the blocking one.
        EXPECT_EQ(host->writeOverlapped(0x02, cmd), code);
        EXPECT_FALSE(t.abortPipe(host->iface, 0x01));
        EXPECT_EQ(lastError(), code);
        EXPECT_FALSE(t.resetPipe(host->iface, 0x01));
        EXPECT_EQ(lastError(), code);
        EXPECT_FALSE(setTransferTimeout(*host, 0x01, 500));
        EXPECT_EQ(lastError(), code);
        InterfaceDescriptor desc;
        EXPECT_FALSE(t.queryInterfaceSettings(host->iface, 0, &desc));
        EXPECT_EQ(lastError(), code);
        PipeInformation info;
        EXPECT_FALSE(t.queryPipe(host->iface, 0, 0, &info));
        EXPECT_EQ(lastError(), code);
        uint8_t speed = 0;
        uint32_t length = 1;
        EXPECT_FALSE(t.queryDeviceInformation(host->iface, kDeviceSpeedInfo, &length, &speed));
        EXPECT_EQ(lastError(), code);

        // It is no longer listed nor opened.
        EXPECT_TRUE(adapterPaths(driver()).empty());
        DeviceHandle again = nullptr;
        // The host still remembers the path it opened. Opening it now fails like a path that never
        // existed and not with the vanish code, which belongs to the old handles.
        EXPECT_FALSE(driver().openPath(host->path, &again));
        EXPECT_EQ(lastError(), err::FileNotFound);

        // Releasing the handles still works, as it must for the host to clean up.
        EXPECT_TRUE(t.freeInterface(host->iface));
        EXPECT_TRUE(t.closeHandle(host->dev));
        // Both handles were released just above, so the host has to drop them or it would release
        // them a second time.
        host->forget();

        peer->reappear(0);
        EXPECT_TRUE(testsupport::eventually([&] { return peer->isPresent(0); }));
        // The open is retried, since the driver may see the adapter a little later than the peer
        // does.
        ASSERT_TRUE(testsupport::eventually([&] { return host->open(); }));
        peer->sendIn(0, 0x81, Bytes{6});
        EXPECT_EQ(host->readOnce(0x81, 2000), (Bytes{6}));
        host->close();
    }
}

TEST_P(DriverContract, ReappearedAdapterIsFoundButOldHandlesDie)
{
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    // Copied, because the host is closed and opened again before the case ends.
    const std::u16string path = host->path;
    const uint32_t code = peer->vanishCodes().at(0);

    // The receive loop's reads, one after the other, until the vanishing ends one.
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        peer->vanish(0, code);
    });
    const auto start = Clock::now();
    uint32_t error = 0;
    // A read that got data or ran out its 20 ms does not count as the end. With the vanishing
    // after 40 ms, a couple of reads normally time out first, and then one ends with another error
    // and stops the loop.
    while (error == 0 || error == err::OperationAborted) {
        host->readOnce(0x81, 20, 512, &error);
        // The limit keeps a driver that never reports the vanishing from looping for good. Leaving
        // by break makes sure that the thread is still joined.
        if (Clock::now() - start > std::chrono::seconds(20))
            break;
    }
    unplug.join();
    EXPECT_EQ(error, code);
    EXPECT_FALSE(peer->isPresent(0));
    EXPECT_TRUE(adapterPaths(driver()).empty());

    peer->reappear(0);
    EXPECT_TRUE(testsupport::eventually([&] { return peer->isPresent(0); }));
    EXPECT_TRUE(testsupport::eventually([&] {
        const std::vector<std::u16string> now = adapterPaths(driver());
        return now.size() == 1 && lowered(now[0]) == lowered(path);
    })) << "the adapter comes back under its path";
    // The host still holds the handles from before. The adapter being back under the same path
    // must not bring them to life again; only closing and opening anew does.
    EXPECT_FALSE(host->writeBlocking(0x01, Bytes{1}));
    EXPECT_EQ(lastError(), code) << "the handles of before stay dead";
    host->close();

    ASSERT_TRUE(host->open());
    EXPECT_TRUE(host->writeBlocking(0x01, Bytes{3}));
    // Checked first with an ASSERT because back() on an empty list is undefined.
    ASSERT_FALSE(peer->writesTaken(0, 0x01).empty());
    EXPECT_EQ(peer->writesTaken(0, 0x01).back(), (Bytes{3}));
    peer->sendIn(0, 0x81, Bytes{4, 2});
    EXPECT_EQ(host->readOnce(0x81, 2000), (Bytes{4, 2}));
}

// ---- handles ----------------------------------------------------------------------------------

TEST_P(DriverContract, HandlesThatAreNotOpenAreRefusedWith6)
{
    if (!present())
        return;
    ASSERT_TRUE(host->open());
    const DriverTable& t = driver().table;
    // An interface handle that was freed, then the interface initialised anew on the same file.
    ASSERT_TRUE(t.freeInterface(host->iface));
    // The old value is kept for the calls below. It must differ from the handle initialised next:
    // if the driver gave out the same value again, those calls would reach the live interface and
    // the last of them would free it.
    const InterfaceHandle freed = host->iface;
    host->iface = nullptr;
    ASSERT_TRUE(t.initialize(host->dev, &host->iface)) << "error " << lastError();

    uint8_t byte = 1;
    uint32_t n = 0;
    Bytes buffer(64);
    struct Call {
        const char* name;
        std::function<bool(InterfaceHandle)> run;
    };
    const std::vector<Call> calls = {
        {"queryDeviceInformation",
         [&](InterfaceHandle i) {
             uint32_t length = 1;
             return t.queryDeviceInformation(i, kDeviceSpeedInfo, &length, &byte);
         }},
        {"writePipe", [&](InterfaceHandle i) { return t.writePipe(i, 0x01, &byte, 1, &n, nullptr); }},
        {"readPipe",
         [&](InterfaceHandle i) {
             // The record lives only as long as the call. That is enough, because the read must be
             // refused before it starts and the driver may then keep no pointer to it.
             Overlapped ov;
             return t.readPipe(i, 0x81, buffer.data(), 64, &n, &ov);
         }},
        {"abortPipe", [&](InterfaceHandle i) { return t.abortPipe(i, 0x01); }},
        {"resetPipe", [&](InterfaceHandle i) { return t.resetPipe(i, 0x01); }},
        {"setPipePolicy", [&](InterfaceHandle i) { return t.setPipePolicy(i, 0x81, policy::AutoFlush, 1, &byte); }},
        {"queryInterfaceSettings",
         [&](InterfaceHandle i) {
             InterfaceDescriptor d;
             return t.queryInterfaceSettings(i, 0, &d);
         }},
        {"queryPipe",
         [&](InterfaceHandle i) {
             PipeInformation p;
             return t.queryPipe(i, 0, 0, &p);
         }},
        {"freeInterface", [&](InterfaceHandle i) { return t.freeInterface(i); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        // Nine calls with two handles each. The freed handle is not null, so a driver that only
        // checks for null fails here.
        for (InterfaceHandle bad : {InterfaceHandle(nullptr), freed}) {
            SCOPED_TRACE(bad ? "freed interface" : "no interface");
            // Cleared before each call; otherwise the InvalidHandle of the call before would hide
            // one that fails without setting an error.
            setLastError(0);
            EXPECT_FALSE(call.run(bad));
            EXPECT_EQ(lastError(), err::InvalidHandle);
        }
    }

    // Starts out as something other than null, so finding null afterwards shows that the driver
    // cleared it.
    InterfaceHandle none = reinterpret_cast<InterfaceHandle>(&byte);
    EXPECT_FALSE(t.initialize(nullptr, &none));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    EXPECT_EQ(none, nullptr) << "a failed initialise leaves no handle behind";
    EXPECT_FALSE(t.closeHandle(nullptr));
    EXPECT_EQ(lastError(), err::InvalidHandle);
    Overlapped ov;
    EXPECT_FALSE(t.cancelIo(nullptr, &ov));
    EXPECT_EQ(lastError(), err::InvalidHandle);

    // The live handles were not disturbed by any of it.
    peer->sendIn(0, 0x81, Bytes{5});
    EXPECT_EQ(host->readOnce(0x81, 2000), (Bytes{5}));
}

} // namespace contract
