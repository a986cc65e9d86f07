// Adapters at the USB level, without hardware: a umockdev testbed with one USB device 0caa:1250
// per adapter, whose usbdevfs requests (claim, bulk URBs, reaps, discards, clear halt, descriptor
// requests) are answered by the virtual adapter's device model. libusb, and so the libusb driver
// above it, sees real device nodes and talks the real kernel interface to them; what reaches the
// model are the same writes and reads the virtual adapter's own driver would pass it, so the
// same protocol, faults and checks apply.
//
// In-process: the test program is linked with umockdev's preload library (see CMakeLists.txt),
// which sends the program's sysfs, /dev and ioctl calls into the testbed. Another program sees
// the adapters when it runs with LD_PRELOAD=libumockdev-preload.so.0 and the UMOCKDEV_DIR this
// object sets (scripts/with-emulated-adapter does that).
//
// Each device node is a pty: with nothing to reap the model keeps its write side full, so
// libusb's event thread sleeps in poll() instead of spinning, and a completed URB makes it
// writable (POLLOUT, as usbfs signals). Unplugging hangs the pty up, which libusb sees as the
// device's POLLERR. The model itself may also go away and come back (unplug_after_ms,
// replug_after_ms, the reset command): the bus follows it.
//
// The model's adapters are installed with drivers::virtual_adapter::install, so in a program that also uses the
// library's own driver choice, pick the driver explicitly (drivers::overrideDriver) or keep the
// library in its own shared object.
#pragma once

#include "drivers/virtual/virtual_adapter.h"

#include <memory>
#include <string>

namespace emu {

class Bus;

class EmulatedUsb {
public:
    // Creates the testbed and plugs in config.adapters adapters on bus 1, adapter i at port i+1.
    explicit EmulatedUsb(const drivers::virtual_adapter::Config& config);
    // Unplugs every adapter and removes the testbed.
    ~EmulatedUsb();
    EmulatedUsb(const EmulatedUsb&) = delete;
    EmulatedUsb& operator=(const EmulatedUsb&) = delete;

    // Unplugs every adapter and plugs in config.adapters new ones (a new model for each); the
    // testbed, and so a libusb context made on it, stays.
    void reset(const drivers::virtual_adapter::Config& config);

    int count() const;
    // The device model of adapter `index` (stimuli and observation: virtual_adapter.h).
    std::shared_ptr<drivers::virtual_adapter::VirtualAdapter> model(int index) const;
    // "bus1-port<index+1>": the instance part of the adapter's device path.
    std::string location(int index) const;
    std::u16string path(int index) const;

    // Unplugs adapter `index` (the model vanishes with DeviceNotConnected and the device leaves the bus) and
    // plugs it in again at the same port (a new device address; the model starts afresh).
    void unplug(int index);
    void replug(int index);
    bool plugged(int index) const;

    // URBs the model has taken from libusb so far (all adapters), for tests that want to see
    // traffic pass at the USB level.
    uint64_t urbsSubmitted() const;

    // The testbed's root directory (UMOCKDEV_DIR).
    std::string root() const;

private:
    std::unique_ptr<Bus> bus_;
};

} // namespace emu
