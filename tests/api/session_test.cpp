// Enumeration, open and close, handles and the life of a session, from the shared library.
#include "api_helpers.h"

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using namespace apitest;

namespace {

#if defined(__linux__)
// nice (field 19) and scheduling policy (field 41) of each thread of this process named `name`.
std::vector<std::pair<int, int>> threadsNamed(const std::string& name)
{
    std::vector<std::pair<int, int>> found;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return found;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name)
            continue;
        std::ifstream statFile(dir + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2)); // from field 3 on
        std::vector<std::string> f;
        for (std::string v; fields >> v;)
            f.push_back(v);
        if (f.size() >= 39)
            found.emplace_back(std::stoi(f[19 - 3]), std::stoi(f[41 - 3]));
    }
    closedir(tasks);
    return found;
}

TEST(ApiOpen, ReceiveLoopAndTransmitWorkerRunAboveOrdinaryThreads)
{
    // What this process may do decides what they get: real-time priority where it was granted,
    // else a lower nice value where the process may lower it.
    rlimit rt{};
    getrlimit(RLIMIT_RTPRIO, &rt);
    bool mayLowerNice = false;
    std::thread([&] {
        const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
        mayLowerNice = setpriority(PRIO_PROCESS, tid, -1) == 0;
    }).join();
    if (rt.rlim_cur == 0 && !mayLowerNice)
        GTEST_SKIP() << "this process may neither use real-time priority nor lower a nice value";

    SimSession s("diag_interval_ms=0");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Frame f = dataFrame(0x123, 2);
    ZORVIK_TxResult r{};
    ASSERT_EQ(ZORVIK_SendFrame(s.handle, &f, 1000, 0, &r), ZORVIK_OK); // the worker has run
    for (const char* name : {"usbdevice", "Thread (pooled)"}) {
        SCOPED_TRACE(name);
        const auto threads = threadsNamed(name);
        ASSERT_FALSE(threads.empty());
        for (const auto& [nice, policy] : threads) {
            if (rt.rlim_cur > 0)
                EXPECT_EQ(policy, 1) << "SCHED_FIFO";
            else
                EXPECT_LT(nice, 0);
        }
    }
}
#endif

// Drives the library's C functions against a simulated adapter, from listing adapters through
// open, use and disconnect to close. Simulator options are set first, by useSimulator or through
// SimSession, and the calls that follow see the adapters those options describe. Sessions are
// known only by a numeric handle, so many checks look at what a call writes to the handle or count
// on failure as well as at its return code. Two cases expect handle 1, which holds only in a
// process where no earlier open has succeeded. The last cases close a session while other threads
// are inside its calls.
TEST(ApiEnumerate, CountsThenFillsWhatFits)
{
    useSimulator("adapters=2");
    // Starting at 99 shows that the 2 was written by the call and was not left over.
    uint32_t n = 99;
    ASSERT_EQ(ZORVIK_Enumerate(nullptr, 0, &n), ZORVIK_OK);
    EXPECT_EQ(n, 2u);

    ZORVIK_Device list[2];
    // The 0xA5 fill makes bytes the library never wrote distinguishable from bytes it set to zero.
    std::memset(list, 0xA5, sizeof list);
    n = 0;
    // With room for one of two adapters the call reports ZORVIK_PARTIAL, and n is the total found
    // (2), not the number written (1).
    EXPECT_EQ(ZORVIK_Enumerate(list, 1, &n), ZORVIK_PARTIAL);
    EXPECT_EQ(n, 2u);
    const std::string path(list[0].path);
    std::string lower = path;
    // The path's letter case is not part of the contract, so the checks use a lower-case copy. The
    // cast to unsigned char matters because tolower is undefined for negative char values.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("vid_0caa&pid_1250"), std::string::npos) << path;
    EXPECT_EQ(lower.rfind("\\\\?\\usb#", 0), 0u) << path;
    EXPECT_EQ(list[0].vendorId, 0x0CAA);
    EXPECT_EQ(list[0].productId, 0x1250);
    // The rest of the path field is zero, and the entry that did not fit is untouched.
    for (std::size_t i = path.size(); i < sizeof list[0].path; ++i)
        ASSERT_EQ(list[0].path[i], 0) << "byte " << i;
    // Without the cast a signed char 0xA5 would compare as -91 and not as 165.
    EXPECT_EQ(static_cast<unsigned char>(list[1].path[0]), 0xA5);

    EXPECT_EQ(ZORVIK_Enumerate(list, 2, &n), ZORVIK_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_STRNE(list[0].path, list[1].path);
}

TEST(ApiEnumerate, NoAdapterMeansZeroAndOpenFindsNothing)
{
    useSimulator("adapters=0");
    uint32_t n = 99;
    EXPECT_EQ(ZORVIK_Enumerate(nullptr, 0, &n), ZORVIK_OK);
    EXPECT_EQ(n, 0u);
    const ZORVIK_Config config = classicConfig();
    // A non-zero start value proves that a failed open writes 0 to the handle.
    ZORVIK_Handle h = 5;
    EXPECT_EQ(ZORVIK_Open(nullptr, &config, &h), ZORVIK_ERR_NO_DEVICE);
    EXPECT_EQ(h, 0u);
    // With no adapter present, a well-formed path gives the same code as a null one. When some
    // other adapter is present, a path that matches nothing gives ZORVIK_ERR_IO instead, as
    // PathOfAnAbsentAdapterFailsToOpen checks.
    EXPECT_EQ(ZORVIK_Open("\\\\?\\usb#vid_0caa&pid_1250#5a0000000001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", &config, &h),
              ZORVIK_ERR_NO_DEVICE);
}

TEST(ApiOpen, EnumeratedPathSelectsThatAdapterInAnyCase)
{
    useSimulator("adapters=2");
    ZORVIK_Device list[2]{};
    uint32_t n = 0;
    ASSERT_EQ(ZORVIK_Enumerate(list, 2, &n), ZORVIK_OK);
    ASSERT_EQ(n, 2u);

    const ZORVIK_Config config = classicConfig();
    for (int i = 0; i < 2; ++i) {
        std::string path = list[i].path;
        // The first round opens the path exactly as listed, the second an upper-case copy, so a
        // match that depends on case would fail only for i == 1.
        if (i == 1)
            for (char& c : path)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ZORVIK_Handle h = 0;
        ASSERT_EQ(ZORVIK_Open(path.c_str(), &config, &h), ZORVIK_OK) << path;
        ZORVIK_DeviceInfo info{};
        EXPECT_EQ(ZORVIK_GetDeviceInfo(h, &info), ZORVIK_OK);
        EXPECT_NE(info.identity[0], 0);
        // Each round must close its session, since a second open while one is live returns
        // ZORVIK_ERR_BUSY.
        EXPECT_EQ(ZORVIK_Close(h), ZORVIK_OK);
    }
}

TEST(ApiOpen, PathOfAnAbsentAdapterFailsToOpen)
{
    useSimulator("adapters=1");
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle h = 0;
    EXPECT_EQ(ZORVIK_Open("\\\\?\\usb#vid_0caa&pid_1250#5a00000000ff#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", &config, &h),
              ZORVIK_ERR_IO);
    EXPECT_EQ(h, 0u);
    // The failed open left nothing behind: the next one succeeds and gets the first handle.
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &h), ZORVIK_OK);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(ZORVIK_Close(h), ZORVIK_OK);
}

TEST(ApiOpen, SecondOpenIsBusyAndLeavesTheFirstAlone)
{
    SimSession s("echo=1");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle second = 77;
    EXPECT_EQ(ZORVIK_Open(nullptr, &config, &second), ZORVIK_ERR_BUSY);
    EXPECT_EQ(second, 0u);
    // The refused open must not disturb the running session, so its connection is checked after
    // the refusal.
    EXPECT_EQ(statistics(s.handle).connected, 1u);
    // Enumeration takes no session lock and still lists the open adapter.
    uint32_t n = 0;
    EXPECT_EQ(ZORVIK_Enumerate(nullptr, 0, &n), ZORVIK_OK);
    EXPECT_EQ(n, 1u);
}

TEST(ApiOpen, AdapterThatDoesNotConfirmTheOpenGivesIoError)
{
    useSimulator("no_reply=0x14");
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle h = 3;
    EXPECT_EQ(ZORVIK_Open(nullptr, &config, &h), ZORVIK_ERR_IO);
    EXPECT_EQ(h, 0u);
    // Handle 1 is what the first successful open would return; finding it invalid shows that the
    // failed open registered nothing.
    EXPECT_EQ(ZORVIK_Close(1), ZORVIK_ERR_INVALID_HANDLE);
    // No session was left behind and the handle counter did not move.
    useSimulator("echo=1");
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &h), ZORVIK_OK);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(ZORVIK_Close(h), ZORVIK_OK);
}

// Every export that takes a handle, called with `h`; each must say -2.
std::vector<int32_t> callEveryHandleExport(ZORVIK_Handle h)
{
    // The arguments are real, non-null buffers because a null one can be rejected before the
    // handle is looked at: ZORVIK_GetStatistics with a dead handle and a null pointer gives
    // ZORVIK_ERR_INVALID_ARG.
    ZORVIK_Frame frame = dataFrame(0x100, 1);
    ZORVIK_TxResult result{};
    uint32_t ids[1]{};
    uint32_t n = 0;
    ZORVIK_TxResult results[1]{};
    ZORVIK_Frame frames[1]{};
    ZORVIK_DetailedFrame detailed[1]{};
    ZORVIK_DeviceInfo info{};
    ZORVIK_BusStatus bus{};
    ZORVIK_Statistics stats{};
    ZORVIK_HardwareFilter filter{};
    ZORVIK_BaudScanResult baud[1]{};
    ZORVIK_FdScanResult fd{};
    uint32_t version = 0;
    // A braced list is evaluated from left to right, so the position of a result names its call: a
    // failure at "export #2" is ZORVIK_SendFrame.
    return {
        ZORVIK_Close(h),
        ZORVIK_Disconnect(h),
        ZORVIK_SendFrame(h, &frame, 1000, 0, &result),
        ZORVIK_SendBatch(h, &frame, 1, ids, &n),
        ZORVIK_SendBatchContinuingOnTimeout(h, &frame, 1, ids, &n),
        ZORVIK_ReadTxResults(h, results, 1, &n, 0),
        ZORVIK_CancelTx(h),
        ZORVIK_AbortTx(h),
        ZORVIK_GetLastTxError(h, &n),
        ZORVIK_ReceiveBatch(h, frames, 1, &n, 0),
        ZORVIK_ReceiveDetailed(h, detailed, 1, &n, 0),
        ZORVIK_GetDeviceInfo(h, &info),
        ZORVIK_GetBusStatus(h, &bus),
        ZORVIK_GetStatistics(h, &stats),
        ZORVIK_SetTermination(h, 1),
        ZORVIK_SetHardwareFilter(h, 0, &filter, 100),
        ZORVIK_GetHardwareFilter(h, 0, &filter, 100),
        ZORVIK_StartBaudScan(h),
        ZORVIK_ReadBaudScan(h, baud, 1, &n, 0),
        ZORVIK_StartFdBaudScan(h, 0, &n, 100),
        ZORVIK_ReadFdBaudScan(h, 1, &fd, 0),
        ZORVIK_CancelFdBaudScan(h, 1, 100),
        ZORVIK_ApplyFdBaudScanResult(h, 1, 100),
        ZORVIK_Iap(h, 0, 0, 0, nullptr, 0, &version, 100),
    };
}

TEST(ApiHandles, ClosedHandleIsDeadEverywhereAndTheCounterGoesOn)
{
    useSimulator("echo=1");
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle first = 0;
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &first), ZORVIK_OK);
    EXPECT_NE(first, 0u);
    ASSERT_EQ(ZORVIK_Close(first), ZORVIK_OK);

    const std::vector<int32_t> codes = callEveryHandleExport(first);
    for (std::size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(codes[i], ZORVIK_ERR_INVALID_HANDLE) << "export #" << i;

    ZORVIK_Handle second = 0;
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &second), ZORVIK_OK);
    // Handle numbers are not reused after a close, so a stale handle cannot reach the session
    // opened next.
    EXPECT_EQ(second, first + 1);
    // The old handle stays invalid while the new session is open.
    EXPECT_EQ(ZORVIK_GetStatistics(first, nullptr), ZORVIK_ERR_INVALID_ARG);
    ZORVIK_Statistics stats{};
    EXPECT_EQ(ZORVIK_GetStatistics(first, &stats), ZORVIK_ERR_INVALID_HANDLE);
    EXPECT_EQ(ZORVIK_Close(second), ZORVIK_OK);
}

TEST(ApiHandles, DisconnectKeepsTheSessionAndQueuedFrames)
{
    SimSession s("echo=1");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ZORVIK_Frame out[3] = {dataFrame(0x10, 1), dataFrame(0x11, 2), dataFrame(0x12, 3)};
    uint32_t ids[3]{};
    uint32_t accepted = 0;
    ASSERT_EQ(ZORVIK_SendBatch(s.handle, out, 3, ids, &accepted), ZORVIK_OK);
    // All three echoes must be queued before the disconnect, or the count read afterwards would
    // depend on timing.
    ASSERT_TRUE(eventually([&] { return statistics(s.handle).rxQueued == 3; }));

    EXPECT_EQ(ZORVIK_Disconnect(s.handle), ZORVIK_OK);
    // A repeated disconnect succeeds and changes nothing.
    EXPECT_EQ(ZORVIK_Disconnect(s.handle), ZORVIK_OK);
    EXPECT_EQ(statistics(s.handle).connected, 0u);

    ZORVIK_Frame in[8]{};
    uint32_t n = 0;
    // Three queued frames satisfy a read with room for eight; even with the infinite time-out it
    // does not wait for the buffer to fill.
    ASSERT_EQ(ZORVIK_ReceiveBatch(s.handle, in, 8, &n, -1), ZORVIK_OK);
    EXPECT_EQ(n, 3u);
    // Empty and not connected: -5 at once, also with an infinite time-out.
    EXPECT_EQ(ZORVIK_ReceiveBatch(s.handle, in, 8, &n, -1), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(n, 0u);
    ZORVIK_TxResult results[4]{};
    // Results of the three sent frames also outlive the connection, one for each frame.
    EXPECT_EQ(ZORVIK_ReadTxResults(s.handle, results, 4, &n, 0), ZORVIK_OK);
    EXPECT_EQ(n, 3u);

    const ZORVIK_Frame f = dataFrame(0x20, 1);
    // Sending and reading device information need a live connection, while the statistics and the
    // last transmit error can still be read from the disconnected session.
    EXPECT_EQ(ZORVIK_SendBatch(s.handle, &f, 1, ids, &accepted), ZORVIK_ERR_NOT_CONNECTED);
    ZORVIK_DeviceInfo info{};
    EXPECT_EQ(ZORVIK_GetDeviceInfo(s.handle, &info), ZORVIK_ERR_NOT_CONNECTED);
    uint32_t error = 5;
    EXPECT_EQ(ZORVIK_GetLastTxError(s.handle, &error), ZORVIK_OK);
    EXPECT_EQ(error, 0u);
}

TEST(ApiClose, WakesBlockedReceiverAndSenderPromptly)
{
    // Acknowledgements never come, so the sender waits on its result until the close.
    SimSession s("drop_ack_every=1");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Handle h = s.handle;

    // 99 is none of the codes accepted below, so a thread that never stored its result would fail
    // the test.
    std::atomic<int32_t> receiveRc{99};
    std::atomic<int32_t> sendRc{99};
    // The sender's call fills this plain struct, and the test reads it only after joining that
    // thread, so it needs no lock.
    ZORVIK_TxResult result{};
    std::thread receiver([&] {
        ZORVIK_Frame frames[4];
        uint32_t n = 0;
        receiveRc = ZORVIK_ReceiveBatch(h, frames, 4, &n, -1);
    });
    std::thread sender([&] {
        const ZORVIK_Frame f = dataFrame(0x321, 8);
        sendRc = ZORVIK_SendFrame(h, &f, 5000, 4, &result);
    });
    // One submitted frame proves that the sender is under way but says nothing about the receiver,
    // so the short sleep gives the receiver time to block as well.
    ASSERT_TRUE(eventually([&] { return statistics(h).txSubmitted == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto start = std::chrono::steady_clock::now();
    s.close();
    // The receiver waits without limit, so if the close did not wake it this join would hang.
    receiver.join();
    sender.join();
    // Taken after both joins, the time covers the return of both threads and not just the close.
    // The sender alone could take 5000 ms for each of 1 + 4 attempts, or 25 s.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(4)); // far below the sender's 25 s of retries

    EXPECT_EQ(receiveRc.load(), ZORVIK_ERR_NOT_CONNECTED);
    // The close settles the frame before the connection ends; either the settled (never
    // acknowledged) result is in the record, or the wait ended with -5.
    if (sendRc.load() == ZORVIK_OK)
        EXPECT_TRUE(result.status == ZORVIK_TX_CANCELLED || result.status == ZORVIK_TX_NOT_ACKNOWLEDGED)
            << result.status;
    else
        EXPECT_EQ(sendRc.load(), ZORVIK_ERR_NOT_CONNECTED);

    // Next open gets the next handle.
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle next = 0;
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &next), ZORVIK_OK);
    EXPECT_EQ(next, h + 1);
    EXPECT_EQ(ZORVIK_Close(next), ZORVIK_OK);
}

TEST(ApiClose, ManyThreadsCallingExportsWhileOneCloses)
{
    SimSession s("echo=1,traffic=2000");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Handle h = s.handle;
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The loop variable t is captured by value because it changes while the threads run. The
        // things captured by reference outlive the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            ZORVIK_Frame frames[16];
            ZORVIK_TxResult results[16];
            uint32_t ids[16];
            uint32_t n = 0;
            while (!stop) {
                int32_t rc = 0;
                // Each thread repeats one kind of call, chosen by its number, with buffers of its
                // own; thread 5 takes the default branch and sends single frames. What the threads
                // share is the session itself.
                switch (t) {
                case 0:
                    rc = ZORVIK_ReceiveBatch(h, frames, 16, &n, 20);
                    break;
                case 1: {
                    ZORVIK_Frame batch[4] = {dataFrame(1, 1), dataFrame(2, 2), dataFrame(3, 3), dataFrame(4, 4)};
                    rc = ZORVIK_SendBatch(h, batch, 4, ids, &n);
                    break;
                }
                case 2:
                    rc = ZORVIK_ReadTxResults(h, results, 16, &n, 20);
                    break;
                case 3: {
                    ZORVIK_Statistics st;
                    rc = ZORVIK_GetStatistics(h, &st);
                    break;
                }
                case 4: {
                    ZORVIK_DeviceInfo info;
                    rc = ZORVIK_GetDeviceInfo(h, &info);
                    break;
                }
                default: {
                    const ZORVIK_Frame f = dataFrame(0x55, 2);
                    ZORVIK_TxResult r;
                    rc = ZORVIK_SendFrame(h, &f, 500, 0, &r);
                    break;
                }
                }
                // Anything but these would be a fault: success, qualified completions, and the
                // codes of a session going away.
                if (rc != 0 && rc != 1 && rc != 2 && rc != -2 && rc != -5)
                    ++unexpected;
                // A closed handle never becomes valid again, so the thread can stop here. After -5
                // it keeps calling, because the close may still be in progress.
                if (rc == -2)
                    break;
            }
        });
    }
    // The calls overlap freely for 300 ms before the close; the 50 ms after it let threads that
    // are still looping meet the dead handle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
