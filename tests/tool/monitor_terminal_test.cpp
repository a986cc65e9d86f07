// zorvik monitor on a terminal: a pseudo-terminal of 80 x 24 stands for the user's, the test
// reads what the tool draws and types into it.
#if defined(__linux__)

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The tool on a pseudo-terminal of its own.
class Terminal {
public:
    // forkpty returns in both processes: the child gets the slave side as its standard streams and
    // becomes the tool, the parent keeps the master side. If the fork fails pid_ stays negative,
    // which started() reports.
    explicit Terminal(const std::vector<std::string>& args)
    {
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 24;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            // Changes the child's environment only, so a value set for the test run does not reach
            // the tool.
            unsetenv("ZORVIK_SIMULATOR");
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(ZORVIK_TOOL_PATH));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZORVIK_TOOL_PATH, argv.data());
            // Reached only when execv failed. _exit leaves out the exit handlers and buffered
            // output copied from the test process; wait() then returns 127.
            _exit(127);
        }
    }
    ~Terminal()
    {
        // A child already reaped by wait() must not be signalled, as its pid may belong to another
        // process by now. Otherwise waitpid after the kill keeps a zombie from staying behind.
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    bool started() const { return pid_ > 0 && master_ >= 0; }

    // Reads until `text` has appeared or ms have passed; true when it appeared.
    bool readUntil(const std::string& text, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        // Searches everything received since the start, so text drawn before this call counts as
        // well.
        while (screen.find(text) == std::string::npos && Clock::now() < end)
            readSome(20);
        return screen.find(text) != std::string::npos;
    }
    // The negation uses the result of write, since a plain cast to void does not quiet the warning
    // in GCC.
    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

    // Waits for the tool to end, reading what it still writes; its exit code, or -1.
    int wait(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        while (Clock::now() < end) {
            // Reading goes on while waiting: a tool blocked on a full terminal buffer would never
            // get to its exit.
            readSome(20);
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                ended_ = true;
                // Output written just before the exit may still be queued; these reads fetch up to
                // 20 KB of it.
                for (int i = 0; i < 5; ++i)
                    readSome(10);
                // An end by signal gives -1 like a time-out, but ended_ is set only here.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }

    std::string screen; // everything the tool wrote

private:
    void readSome(int ms)
    {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return;
        char buffer[4096];
        // Once the tool has gone, Linux fails this read with EIO; n is then -1 and nothing is
        // appended.
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0)
            screen.append(buffer, static_cast<size_t>(n));
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
};

// The sequences that enter and leave the terminal's alternate screen.
constexpr const char* kEnter = "\x1b[?1049h";
constexpr const char* kLeave = "\x1b[?1049l";

TEST(MonitorTerminal, DrawsTheBusAndEndsOnQ)
{
    Terminal t({"--simulate=traffic_profile=mixed", "--fd", "monitor", "--interval", "100"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.readUntil("1CEBFF00 EFB", 10000)) << t.screen;
    EXPECT_EQ(t.screen.find(kEnter), 0u) << "the alternate screen first";
    EXPECT_TRUE(t.readUntil("q quits  12 ids  overflow 0", 5000)) << t.screen;
    EXPECT_NE(t.screen.find("zorvik monitor  500 kbit/s, data 2 Mbit/s  load "), std::string::npos);
    EXPECT_NE(t.screen.find("\x1b[1;31m"), std::string::npos) << "changed bytes are marked";
    const auto typed = Clock::now();
    t.type("q");
    EXPECT_EQ(t.wait(5000), 0) << t.screen;
    EXPECT_LT(Clock::now() - typed, std::chrono::seconds(2)) << "q is taken at once, without Enter";
    const size_t leave = t.screen.rfind(kLeave);
    ASSERT_NE(leave, std::string::npos) << "the terminal is given back";
    // The show-cursor sequence is 6 bytes long, so starting 6 before the leave sequence accepts it
    // directly before or anywhere after.
    EXPECT_NE(t.screen.find("\x1b[?25h", leave - 6), std::string::npos) << "with its cursor";
}

TEST(MonitorTerminal, ALostAdapterIsReportedAfterTheScreenIsGivenBack)
{
    Terminal t({"--simulate=traffic_profile=mixed,unplug_after_ms=800", "monitor"});
    ASSERT_TRUE(t.started());
    EXPECT_EQ(t.wait(15000), 1) << t.screen;
    const size_t leave = t.screen.rfind(kLeave);
    // The first occurrence must lie behind the last leave sequence; a message drawn on the
    // alternate screen would vanish with it.
    const size_t message = t.screen.find("zorvik: ZORVIK_");
    ASSERT_NE(leave, std::string::npos) << t.screen;
    ASSERT_NE(message, std::string::npos) << t.screen;
    EXPECT_GT(message, leave) << t.screen;
    EXPECT_NE(t.screen.find("ERR_NOT_CONNECTED", message), std::string::npos) << t.screen.substr(message);
}

} // namespace

#else

#include <gtest/gtest.h>

// Gives builds for other platforms a test that shows as skipped, where the program would otherwise
// hold none.
TEST(MonitorTerminal, NeedsAPseudoTerminal)
{
    GTEST_SKIP() << "drives the tool through a POSIX pseudo-terminal; the Windows console code is built, not driven";
}

#endif
