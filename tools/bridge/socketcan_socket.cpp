/*
 * Opens a raw CAN socket and binds it to a named interface, checking on the way what would keep
 * the bridge from working. The name is checked first, then the interface is looked up, its state
 * and MTU are queried and the options are set. Binding comes last, so the options already hold
 * when the first frame is delivered. A failed step closes the descriptor and leaves a message for
 * the user.
 */
#include "socketcan_socket.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zbridge {

namespace {

// Pass -1 for s while no socket is open. Callers build the text from errno before this runs, so
// close() cannot change the reason.
int failWith(int s, std::string& error, const std::string& why)
{
    if (s >= 0)
        ::close(s);
    error = why;
    return -1;
}

} // namespace

int openCanSocket(const std::string& name, bool fdSession, std::string& error)
{
    // IFNAMSIZ counts the terminating zero, so 15 characters fit; the copy into ifr_name below
    // depends on this limit.
    if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos)
        return failWith(-1, error, "'" + name + "' is not an interface name (at most " + std::to_string(IFNAMSIZ - 1) +
                                       " characters, e.g. vcan0)");
    const int s = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0) {
        const int e = errno;
        if (e == EAFNOSUPPORT || e == EPROTONOSUPPORT)
            return failWith(-1, error, "this system has no SocketCAN raw sockets (" + std::string(std::strerror(e)) +
                                           "); load the kernel's CAN support with: modprobe can-raw");
        return failWith(-1, error, std::string("cannot open a CAN socket: ") + std::strerror(e));
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    if (::ioctl(s, SIOCGIFINDEX, &request) != 0) {
        const int e = errno;
        return failWith(s, error,
                        e == ENODEV ? "there is no interface " + name + " (a virtual one: ip link add dev " + name +
                                          " type vcan && ip link set " + name + " up)"
                                    : "cannot find the interface " + name + ": " + std::strerror(e));
    }
    // Saved now because the index shares a union with the flags and the MTU, which the next
    // queries write over it.
    const int index = request.ifr_ifindex;
    // Only an interface known to be down is refused; if the query itself fails, the later steps
    // decide.
    if (::ioctl(s, SIOCGIFFLAGS, &request) == 0 && !(request.ifr_flags & IFF_UP))
        return failWith(s, error, name + " is down (ip link set " + name + " up)");
    const int off = 0;
    if (::setsockopt(s, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &off, sizeof off) != 0)
        return failWith(s, error, std::string("cannot configure the CAN socket: ") + std::strerror(errno));
    if (fdSession) {
        // A classic interface reports an MTU of 16 and is refused here. An MTU that cannot be read
        // is no reason to give up.
        if (::ioctl(s, SIOCGIFMTU, &request) == 0 && request.ifr_mtu != static_cast<int>(CANFD_MTU))
            return failWith(s, error, name + " does not take CAN FD frames (MTU " + std::to_string(request.ifr_mtu) +
                                          "); the session is CAN FD (for a virtual interface: ip link set " + name +
                                          " mtu 72)");
        const int on = 1;
        if (::setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0)
            return failWith(s, error, std::string("the kernel does not pass CAN FD frames to raw sockets: ") +
                                          std::strerror(errno));
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = index;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int e = errno;
        return failWith(s, error, "cannot bind to " + name + ": " + std::strerror(e) +
                                      (e == ENODEV ? " (is it a CAN interface?)" : ""));
    }
    // The descriptor now belongs to the caller, who has to close it.
    return s;
}

} // namespace zbridge
