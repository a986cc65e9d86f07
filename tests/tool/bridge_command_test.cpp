// zorvik bridge as a user runs it, where no SocketCAN interface can be made: what it says when
// the interface is missing or unusable, or the system has no SocketCAN at all.
#include "tool_run.h"

#include <gtest/gtest.h>

namespace {

#if defined(__linux__)

TEST(BridgeCommand, NamesTheProblemWithTheInterfaceBeforeTouchingTheAdapter)
{
    const tooltest::Run none = tooltest::runTool({"--simulate", "bridge"});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.err, "zorvik: bridge takes exactly one interface, e.g. zorvik bridge vcan0\n");

    const tooltest::Run bad = tooltest::runTool({"--simulate", "bridge", "can/0"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "zorvik: 'can/0' is not an interface name (at most 15 characters, e.g. vcan0)\n");

    // With a kernel CAN stack the interface is missing; without one (as on CI) SocketCAN is.
    // Either way the adapter was not opened: no library line, no summary.
    const tooltest::Run missing = tooltest::runTool({"--simulate", "bridge", "zorvikmissing0"});
    EXPECT_EQ(missing.exitCode, 1);
    const bool noStack = missing.err.find("zorvik: this system has no SocketCAN raw sockets (") == 0 &&
                         missing.err.find("); load the kernel's CAN support with: modprobe can-raw\n") != std::string::npos;
    const bool noInterface = missing.err ==
        "zorvik: there is no interface zorvikmissing0 (a virtual one: ip link add dev zorvikmissing0 type vcan && "
        "ip link set zorvikmissing0 up)\n";
    EXPECT_TRUE(noStack || noInterface) << missing.err;
    EXPECT_EQ(missing.out, "");
}

#else

TEST(BridgeCommand, SaysItIsNotAvailableHere)
{
    const tooltest::Run r = tooltest::runTool({"--simulate", "bridge", "vcan0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "zorvik: bridge is not available on this system: it joins the adapter to a SocketCAN interface, "
                     "which only Linux has\n");
}

#endif

} // namespace
