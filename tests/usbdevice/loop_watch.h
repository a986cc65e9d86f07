// A driver table in front of another that watches the device's two receive loops: the waits
// they return from and run out, per loop, and staged moments of a stop. Used by the receive-loop
// tests on the virtual adapter and over emulated USB.
#pragma once

#include "usbdevice/usbdevice.h"
#include "drivers/driver_table.h"
#include "support/eventually.h"

#include <QThread>

#include <atomic>
#include <memory>

namespace rxtest {

// The reads and waits of both receive loops, seen through a driver table in front of the
// virtual adapter's: how many waits returned and how many ran out their time, per loop (a count,
// not a time). A wait without a limit is given a long one, so that a loop nobody wakes fails
// the count instead of hanging the test. Moments of a stop can be staged: a read held back until
// the stop has cleared the run flag, or a wait that ends with data and returns only after it.
struct LoopWatch {
    enum Loop { k81 = 0, k82 = 1, kOther = 2 };
    static constexpr uint32_t kLongWaitMs = 10000;

    usbdev::usbdevice* dev = nullptr;
    std::atomic<int> returned[3] = {};
    std::atomic<int> timedOut[3] = {};
    std::atomic<bool> pending81{false};
    std::atomic<bool> pending82{false};
    std::atomic<bool> holdNextRead81{false};
    std::atomic<bool> readHeld81{false};
    std::atomic<bool> holdNextWake81{false};
    std::atomic<bool> wakeHeld81{false};
    // The next wait of that loop that data ends says it failed instead (the read has completed
    // with the data all the same).
    std::atomic<bool> failNextWake81{false};
    std::atomic<bool> failNextWake82{false};

    Loop current() const
    {
        QThread* t = QThread::currentThread();
        if (t == dev)
            return k81;
        return t && t->objectName() == QLatin1String("usb-in-0x82") ? k82 : kOther;
    }
    bool stopped() const { return !dev->linkState().RX81Running; }
    void waitUntilStopped() const
    {
        testsupport::eventually([&] { return stopped(); }, int(kLongWaitMs));
    }

    // A new watch of `dev`'s loops in front of `inner`, installed on the closed device; null
    // when the device refused the table (it was open).
    static std::shared_ptr<LoopWatch> watch(usbdev::usbdevice* dev, drivers::DriverTable inner)
    {
        auto self = std::make_shared<LoopWatch>();
        self->dev = dev;
        return dev->setDriverTableOverride(table(self, std::move(inner))) ? self : nullptr;
    }

    // The table in front of `t`; it keeps the watch alive for as long as any loop may use it.
    static drivers::DriverTable table(const std::shared_ptr<LoopWatch>& self, drivers::DriverTable t)
    {
        auto read = t.readPipe;
        t.readPipe = [self, read](drivers::InterfaceHandle i, uint8_t p, uint8_t* buffer, uint32_t length,
                                  uint32_t* n, drivers::Overlapped* o) {
            return self->readPipe(read, i, p, buffer, length, n, o);
        };
        auto wait = t.waitRead;
        t.waitRead = [self, wait](drivers::EventHandle event, uint32_t ms) {
            return self->waitRead(wait, event, ms);
        };
        return t;
    }

    template <typename Read>
    bool readPipe(const Read& read, drivers::InterfaceHandle i, uint8_t p, uint8_t* buffer, uint32_t length,
                  uint32_t* n, drivers::Overlapped* o)
    {
        // Asked before the read: on Windows asking for the current thread clears the last-error
        // code the loop reads after a read that did not complete.
        const Loop loop = current();
        if (loop == k81 && holdNextRead81.exchange(false)) {
            readHeld81 = true;
            waitUntilStopped();
        }
        const bool done = read(i, p, buffer, length, n, o);
        if (!done && drivers::lastError() == drivers::err::IoPending) {
            if (loop == k81)
                pending81 = true;
            else if (loop == k82)
                pending82 = true;
        }
        return done;
    }

    template <typename Wait>
    uint32_t waitRead(const Wait& wait, drivers::EventHandle event, uint32_t ms)
    {
        const Loop loop = current();
        const uint32_t result = wait(event, ms == drivers::kInfinite ? kLongWaitMs : ms);
        const uint32_t error = drivers::lastError();
        if (loop == k81 && result == drivers::kWaitObject0 && holdNextWake81.exchange(false)) {
            wakeHeld81 = true;
            waitUntilStopped();
        }
        ++returned[loop];
        if (result == drivers::kWaitTimeout)
            ++timedOut[loop];
        std::atomic<bool>& failWake = loop == k81 ? failNextWake81 : failNextWake82;
        if (loop != kOther && result == drivers::kWaitObject0 && failWake.exchange(false)) {
            drivers::setLastError(drivers::err::InvalidHandle);
            return drivers::kWaitFailed;
        }
        drivers::setLastError(error);
        return result;
    }
};

} // namespace rxtest
