// The libusb driver's registry: device and interface handles to their records, the overlapped
// requests an interface tracks until they are collected, and freeing an interface.
#include "drivers/libusb/libusb_state.h"

#include <algorithm>

namespace drivers::libusb {

std::shared_ptr<Device> deviceOf(State& s, DeviceHandle handle, uint32_t& error)
{
    auto it = s.devices.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.devices.end() || it->second->closing) {
        error = err::InvalidHandle;
        return nullptr;
    }
    if (it->second->gone) {
        error = err::DeviceNotConnected;
        return nullptr;
    }
    return it->second;
}

// The interface, or nullptr with `error`: InvalidHandle for an unknown handle,
// DeviceNotConnected once the adapter went.
std::shared_ptr<Interface> interfaceOf(State& s, InterfaceHandle handle, uint32_t& error)
{
    auto it = s.interfaces.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.interfaces.end()) {
        error = err::InvalidHandle;
        return nullptr;
    }
    if (it->second->device->gone) {
        error = err::DeviceNotConnected;
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<Request> findShared(Interface& i, const Overlapped* ov)
{
    for (auto& r : i.tracked)
        if (r->ov == ov)
            return r;
    return nullptr;
}

Request* findTracked(Interface& i, const Overlapped* ov)
{
    return findShared(i, ov).get();
}

void release(Interface& i, Request* r)
{
    i.tracked.erase(std::remove_if(i.tracked.begin(), i.tracked.end(),
                                   [r](const std::shared_ptr<Request>& q) { return q.get() == r; }),
                    i.tracked.end());
}

// A record may be submitted again once its earlier transfer ended and nobody waits on it.
bool reusable(Interface& i, const Overlapped* ov)
{
    Request* old = findTracked(i, ov);
    if (!old)
        return true;
    if (!old->done || old->waiters)
        return false;
    release(i, old);
    return true;
}

Request* newRequest(Interface& i, Overlapped* ov, uint8_t pipe)
{
    i.tracked.push_back(std::make_shared<Request>());
    Request* r = i.tracked.back().get();
    r->ov = ov;
    r->pipe = pipe;
    ov->internal = err::IoPending;
    ov->internalHigh = 0;
    if (ov->event)
        resetEvent(ov->event);
    return r;
}

// Waits, the lock released meanwhile, until the request is done.
void waitDone(State& s, annotated::UniqueLock<std::mutex>& lock, Request* r)
{
    s.changed.wait(lock.native(), [r] { return r->done; });
}

// Frees the interface's state: every request ends as OperationAborted, the transfers are
// cancelled and waited for (bounded), the handle is dead.
void freeLocked(State& s, annotated::UniqueLock<std::mutex>& lock, const std::shared_ptr<Interface>& i)
{
    s.interfaces.erase(i->handle);
    i->freed = true;
    endInterface(s, *i, err::OperationAborted);
    if (i->device->iface == i)
        i->device->iface.reset();
    s.changed.wait_until(lock.native(), Clock::now() + kDrainLimit, [&i] { return urbsInFlight(*i) == 0; });
    i->tracked.clear();
}
} // namespace drivers::libusb
