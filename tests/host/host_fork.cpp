// A host that forks while a session is open. The child has a copy of the library's memory but
// none of its threads, so it must not wait on them: every call in the child returns at once,
// -5 wherever the session, the adapter or the device layer would be needed. Meanwhile a second
// thread of the parent is blocked in a waiting call; the fork does not wait for it, and the
// parent's session is untouched. A second child ends with exit(), as an ordinary program (or
// an interpreter) does: the library's exit-time cleanup must leave the parent's threads and
// handles alone and let it end at once.
//
// With --usb the adapter is the one the program finds over USB (run it under
// zorvik-emulated-adapter) instead of the virtual adapter.
#include "host_common.h"

#ifdef _WIN32

int main()
{
    std::printf("skipped: Windows has no fork(); a new process there loads the library afresh\n");
    return 77;
}

#else

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t parentPid = 0;

} // namespace

// The leak checker's question at exit (when built with it). A child's copy of the memory that
// only the parent's threads referenced, from their stacks, has no owner left in the child: the
// check would report it there as leaked.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return parentPid != 0 && getpid() != parentPid;
}

namespace {

// The child may not touch anything a missing thread could hold, stdio's locks included.
void say(const std::string& text)
{
    const std::string line = text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

int childChecks(ZORVIK_Handle handle)
{
    // The child's own watchdog: threads do not survive fork(), so the alarm's default action
    // ends a child that hangs, and the parent sees SIGALRM.
    alarm(10);
    int failures = 0;
    auto expect = [&failures](const char* call, int32_t actual, int32_t expected) {
        if (actual != expected) {
            say(std::string("FAILED in child: ") + call + " returned " + std::to_string(actual) + ", expected " +
                std::to_string(expected));
            ++failures;
        }
    };
    const int32_t nc = ZORVIK_ERR_NOT_CONNECTED;
    const ZORVIK_Config config = host::classicConfig();
    ZORVIK_Frame frame{};
    frame.id = 0x7A;
    frame.length = 1;
    ZORVIK_Frame frames[4]{};
    ZORVIK_DetailedFrame detailed[4]{};
    ZORVIK_TxResult result{};
    ZORVIK_TxResult results[4]{};
    ZORVIK_Statistics stats{};
    ZORVIK_DeviceInfo info{};
    ZORVIK_BusStatus bus{};
    ZORVIK_HardwareFilter filter{};
    ZORVIK_BaudScanResult scans[4]{};
    ZORVIK_FdScanResult fdScan{};
    ZORVIK_Device devices[2]{};
    uint32_t trackIds[1] = {0};
    uint32_t count = 99;
    uint32_t value = 99;
    ZORVIK_Handle other = 99;

    expect("ZORVIK_GetApiVersion", static_cast<int32_t>(ZORVIK_GetApiVersion()), static_cast<int32_t>(ZORVIK_API_VERSION));
    // Argument errors still come first: they need nothing from the parent.
    expect("ZORVIK_GetStatistics(null)", ZORVIK_GetStatistics(handle, nullptr), ZORVIK_ERR_INVALID_ARG);
    stats.rxFrames = 5;
    expect("ZORVIK_GetStatistics", ZORVIK_GetStatistics(handle, &stats), nc);
    if (stats.rxFrames != 0) {
        say("FAILED in child: ZORVIK_GetStatistics left its output uncleared");
        ++failures;
    }
    expect("ZORVIK_GetDeviceInfo", ZORVIK_GetDeviceInfo(handle, &info), nc);
    expect("ZORVIK_GetBusStatus", ZORVIK_GetBusStatus(handle, &bus), nc);
    expect("ZORVIK_SendFrame", ZORVIK_SendFrame(handle, &frame, 1000, 0, &result), nc);
    expect("ZORVIK_SendBatch", ZORVIK_SendBatch(handle, &frame, 1, trackIds, &value), nc);
    expect("ZORVIK_SendBatchContinuingOnTimeout", ZORVIK_SendBatchContinuingOnTimeout(handle, &frame, 1, trackIds, &value), nc);
    expect("ZORVIK_ReadTxResults(-1)", ZORVIK_ReadTxResults(handle, results, 4, &count, -1), nc);
    expect("ZORVIK_CancelTx", ZORVIK_CancelTx(handle), nc);
    expect("ZORVIK_AbortTx", ZORVIK_AbortTx(handle), nc);
    expect("ZORVIK_GetLastTxError", ZORVIK_GetLastTxError(handle, &value), nc);
    expect("ZORVIK_ReceiveBatch(-1)", ZORVIK_ReceiveBatch(handle, frames, 4, &count, -1), nc);
    if (count != 0) {
        say("FAILED in child: ZORVIK_ReceiveBatch left its count uncleared");
        ++failures;
    }
    expect("ZORVIK_ReceiveDetailed(-1)", ZORVIK_ReceiveDetailed(handle, detailed, 4, &count, -1), nc);
    expect("ZORVIK_SetTermination", ZORVIK_SetTermination(handle, 1), nc);
    expect("ZORVIK_SetHardwareFilter", ZORVIK_SetHardwareFilter(handle, 0, &filter, 1000), nc);
    expect("ZORVIK_GetHardwareFilter", ZORVIK_GetHardwareFilter(handle, 0, &filter, 1000), nc);
    expect("ZORVIK_StartBaudScan", ZORVIK_StartBaudScan(handle), nc);
    expect("ZORVIK_ReadBaudScan(-1)", ZORVIK_ReadBaudScan(handle, scans, 4, &count, -1), nc);
    expect("ZORVIK_StartFdBaudScan", ZORVIK_StartFdBaudScan(handle, 0, &value, 1000), nc);
    expect("ZORVIK_ReadFdBaudScan(-1)", ZORVIK_ReadFdBaudScan(handle, 1, &fdScan, -1), nc);
    expect("ZORVIK_CancelFdBaudScan", ZORVIK_CancelFdBaudScan(handle, 1, 1000), nc);
    expect("ZORVIK_ApplyFdBaudScanResult", ZORVIK_ApplyFdBaudScanResult(handle, 1, 1000), nc);
    expect("ZORVIK_Iap", ZORVIK_Iap(handle, ZORVIK_IAP_READ_VERSION, 0, 0, nullptr, 0, &value, 1000), nc);
    expect("ZORVIK_Disconnect", ZORVIK_Disconnect(handle), nc);
    expect("ZORVIK_Enumerate", ZORVIK_Enumerate(devices, 2, &count), nc);
    expect("ZORVIK_Open", ZORVIK_Open(nullptr, &config, &other), nc);
    if (other != 0) {
        say("FAILED in child: ZORVIK_Open left its handle uncleared");
        ++failures;
    }
    expect("ZORVIK_Close", ZORVIK_Close(handle), nc);
    // A handle the parent never had is no different: the child has no table to look it up in.
    expect("ZORVIK_Close(other handle)", ZORVIK_Close(handle + 1), nc);
    expect("ZORVIK_GetStatistics after ZORVIK_Close", ZORVIK_GetStatistics(handle, &stats), nc);
    return failures == 0 ? 0 : 1;
}

// Waits up to `seconds` for the child; a child still running then is killed and reported.
bool childPassed(pid_t child, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0)
            return host::check(false, "waitpid failed");
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return host::check(false, "the child still ran after " + std::to_string(seconds) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFSIGNALED(status))
        return host::check(false, std::string("the child ended by signal ") + std::to_string(WTERMSIG(status)) +
                                      (WTERMSIG(status) == SIGALRM ? " (its watchdog: a call hung)" : ""));
    return host::check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                       "the child exited with status " + std::to_string(WEXITSTATUS(status)));
}

// What a child that inherited the open session does before a normal exit: it closes what it
// thinks is its session, as an interpreter's exit handlers do, and leaves with exit().
[[noreturn]] void childExits(ZORVIK_Handle handle)
{
    alarm(10);
    const int32_t rc = ZORVIK_Close(handle);
    std::exit(rc == ZORVIK_ERR_NOT_CONNECTED ? 0 : 1);
}

} // namespace

int main(int argc, char** argv)
{
    parentPid = getpid();
    host::recordQtMessages();
    if (!(argc > 1 && std::strcmp(argv[1], "--usb") == 0))
        host::useVirtualAdapter();
    host::Watchdog dog(30);

    const ZORVIK_Handle handle = host::open(dog, "session");
    host::sendAndReceive(dog, handle, 0x601, "before the fork");

    // Blocked without a time limit until the session closes.
    std::thread waiter([handle] {
        ZORVIK_BaudScanResult scans[4];
        uint32_t count = 0;
        host::checkCode(ZORVIK_ReadBaudScan(handle, scans, 4, &count, -1), ZORVIK_ERR_NOT_CONNECTED,
                        "the parent's waiting ZORVIK_ReadBaudScan");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    dog.step("fork() and the child's calls");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // _exit(): this child's checks say nothing of the exit-time cleanup (the next child's do).
        _exit(childChecks(handle));
    }
    host::check(child > 0, "fork() succeeded");
    if (child > 0)
        childPassed(child, 20);

    host::sendAndReceive(dog, handle, 0x602, "the parent after the fork");

    dog.step("fork() and the child's exit()");
    std::fflush(nullptr);
    const pid_t exiting = fork();
    if (exiting == 0)
        childExits(handle);
    host::check(exiting > 0, "fork() succeeded");
    if (exiting > 0)
        childPassed(exiting, 20);
    host::sendAndReceive(dog, handle, 0x604, "the parent after the child's exit()");

    host::close(dog, handle, "session");
    dog.step("joining the parent's waiting thread");
    waiter.join();
    host::session(dog, 0x603, "the parent's next session");
    host::checkQuietSince(0, "the program");
    return host::finish("host_fork");
}

#endif
