// The libusb driver's process context: the one libusb context, its event thread (which also
// expires reads with a pipe transfer time-out) and the hotplug monitor that sees an adapter leave.
#include "drivers/libusb/libusb_state.h"

#include <pthread.h>

namespace drivers::libusb {

State& state()
{
    static State* s = new State; // outlives every static destructor that might still call in
    return *s;
}

namespace {

int LIBUSB_CALL onDeviceLeft(libusb_context*, libusb_device* dev, libusb_hotplug_event, void*)
{
    State& s = state();
    annotated::Locker lock(s.m);
    for (auto& entry : s.devices)
        if (entry.second->dev == dev)
            markGone(s, *entry.second);
    return 0;
}

void expireReads(State& s)
{
    if (s.timedReads == 0)
        return;
    const auto now = Clock::now();
    for (auto& entry : s.interfaces)
        for (PipeState& p : entry.second->pipes)
            for (Request* r : std::deque<Request*>(p.reads))
                if (r->timed && r->deadline <= now) {
                    unqueueRead(p, r);
                    finish(s, r, err::SemTimeout, 0);
                }
}

void eventLoop(libusb_context* ctx)
{
    State& s = state();
    for (;;) {
        bool timed;
        {
            annotated::Locker lock(s.m);
            timed = s.timedReads > 0;
        }
        // Transfers, hotplug and a new timed read (libusb_interrupt_event_handler) end the wait
        // early; with no deadline to watch the period is only a safety net.
        timeval tv{timed ? 0 : 1, timed ? 10000 : 0};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        annotated::Locker lock(s.m);
        expireReads(s);
    }
}

// The process's context, made on first use; nullptr where there is no USB to reach (no usbfs),
} // namespace

libusb_context* context()
{
    State& s = state();
    annotated::Locker init(s.initMutex);
    {
        annotated::Locker lock(s.m);
        if (s.ctx)
            return s.ctx;
    }
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0 || !ctx)
        return nullptr;
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
                                         kVendorId, kProductId, LIBUSB_HOTPLUG_MATCH_ANY, onDeviceLeft,
                                         nullptr, nullptr);
    // Never joined: it serves the context for the life of the process.
    auto* events = new std::thread(eventLoop, ctx);
    // Named, so that its wake-ups can be told from the others' (/proc/<pid>/task/*/comm).
    pthread_setname_np(events->native_handle(), "libusb-events");
    annotated::Locker lock(s.m);
    s.ctx = ctx;
    s.events = events;
    return ctx;
}
} // namespace drivers::libusb
