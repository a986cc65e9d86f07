// bridge: the adapter on a SocketCAN interface (typically vcan0), both ways, so that candump,
// cansend, Wireshark and python-can's socketcan interface work on it unchanged. Linux only.
#include "commands.h"
#include "session.h"

#if defined(__linux__)
#include "bridge/can_bridge.h"
#include "cli/echo_text.h"
#include "bridge/socketcan_socket.h"

#include <cstdio>
#include <unistd.h>
#endif

namespace ztool {

#if defined(__linux__)

int runBridge(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    if (args.positionals.size() != 1)
        return complain("bridge takes exactly one interface, e.g. zorvik bridge vcan0", kExitUsage);
    const std::string name = args.positionals.front();
    const bool fd = global.config.mode == ZORVIK_MODE_FD;
    // The interface first: one that is missing or unsuitable costs no open of the adapter.
    std::string error;
    const int socket = zbridge::openCanSocket(name, fd, error);
    if (socket < 0)
        return complain(error);
    int exitCode = kExitOk;
    {
        Session session;
        if (int rc = session.open(global)) {
            ::close(socket);
            return rc;
        }
        zbridge::Bridge bridge(session.handle(), socket, session.fd());
        bridge.start();
        std::fprintf(stderr, "zorvik: bridging the adapter and %s (%s); Ctrl-C ends\n", zcli::echoed(name).c_str(),
                     session.fd() ? "CAN FD" : "classic CAN");
        while (!interrupted() && bridge.running())
            sleepUnlessInterrupted(100);
        bridge.stop();
        if (!bridge.running())
            exitCode = complain(bridge.failure());
        std::fprintf(stderr, "zorvik: %s\n", zbridge::summaryText(bridge.counts(), name).c_str());
        if (session.close() != ZORVIK_OK)
            exitCode = kExitFailure;
    }
    ::close(socket);
    return exitCode;
}

#else

int runBridge(const zcli::GlobalOptions&, const zcli::ParsedArgs&)
{
    return complain("bridge is not available on this system: it joins the adapter to a SocketCAN interface, "
                    "which only Linux has");
}

#endif

} // namespace ztool
