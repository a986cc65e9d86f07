// The libusb driver's discovery: adapters by vendor and product id, their paths after the USB
// topology, opening one (with a hint where udev gives no permission) and reading its interface.
#include "drivers/libusb/libusb_state.h"

#include "drivers/libusb/libusb_errors.h"

#include <algorithm>
#include <cstdio>

namespace drivers::libusb {

namespace {

// Turns a device's place on the bus into a text location, wraps that in a Windows-style path, and
// finds the device again from the path. listPaths() hands out such paths; openPath() enumerates
// afresh, rebuilds each adapter's path and compares, so no device pointer is kept between the two
// calls. An opened adapter is described, its interface claimed, and then registered in the shared
// state under the lock s.m, where one location can have only one entry that is not gone.
std::string locationOf(libusb_device* dev)
{
    std::string text = "bus" + std::to_string(libusb_get_bus_number(dev));
    // USB allows at most seven ports in a chain, so eight entries suffice. Bus 1, port 2, then
    // port 4 gives "bus1-port2.4".
    uint8_t ports[8] = {};
    const int n = libusb_get_port_numbers(dev, ports, int(sizeof ports));
    // With no port chain the device address stands in; unlike a port it changes when the adapter
    // is plugged in again, so such a path does not survive that.
    if (n <= 0)
        return text + "-addr" + std::to_string(libusb_get_device_address(dev));
    text += "-port";
    for (int k = 0; k < n; ++k) {
        if (k)
            text += '.';
        text += std::to_string(ports[k]);
    }
    return text;
}

std::u16string pathFor(const std::string& location)
{
    const std::string text = "\\\\?\\usb#vid_0caa&pid_1250#" + location + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    // Widening char by char is correct only because the text is pure ASCII.
    return std::u16string(text.begin(), text.end());
}

std::u16string lower(std::u16string text)
{
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return text;
}

bool isAdapter(libusb_device* dev)
{
    libusb_device_descriptor desc{};
    return libusb_get_device_descriptor(dev, &desc) == 0 && desc.idVendor == kVendorId && desc.idProduct == kProductId;
}

} // namespace

uint32_t listPaths(const Guid& guid, std::vector<std::u16string>* paths)
{
    if (paths)
        paths->clear();
    // Another interface class is not an error; it just has no devices here.
    if (!(guid == kUsbDeviceInterfaceGuid))
        return 0;
    libusb_context* ctx = context();
    if (!ctx)
        return 0; // no USB on this machine: no adapters, not an error
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0)
        return errorFor(int(n));
    std::vector<std::string> found;
    for (ssize_t k = 0; k < n; ++k)
        if (isAdapter(list[k]))
            found.push_back(locationOf(list[k]));
    // The 1 also drops the list's reference on each device, so only the location strings may be
    // used from here on.
    libusb_free_device_list(list, 1);
    // A stable order whatever the order of enumeration.
    std::sort(found.begin(), found.end());
    // The order is by text, not by number: "bus10-port1" comes before "bus2-port1".
    if (paths)
        for (const std::string& location : found)
            paths->push_back(pathFor(location));
    return 0;
}

namespace {

void hintPermissions(State& s, const std::string& location, libusb_device* dev)
{
    {
        annotated::Locker lock(s.m);
        // insert() reports false for a location already in the set, which keeps repeated open
        // attempts from printing the hint again. The lock ends before the printing, so no output
        // is done under it.
        if (!s.permissionHinted.insert(location).second)
            return;
    }
    std::fprintf(stderr,
                 "zorvik: no permission to open the adapter at %s (/dev/bus/usb/%03u/%03u); install "
                 "udev/60-zorvik.rules as /etc/udev/rules.d/60-zorvik.rules, then run "
                 "'udevadm control --reload-rules && udevadm trigger' and plug the adapter in again\n",
                 location.c_str(), unsigned(libusb_get_bus_number(dev)), unsigned(libusb_get_device_address(dev)));
}

void describe(Device& d)
{
    const libusb_speed speed = libusb_speed(libusb_get_device_speed(d.dev));
    // libusb's speed values ascend, so anything above high also reports as high, while low and
    // unknown report as full.
    d.speed = speed >= LIBUSB_SPEED_HIGH ? kSpeedHigh : kSpeedFull;
    libusb_config_descriptor* config = nullptr;
    // An unconfigured device has no active configuration; its first one is read instead.
    if (libusb_get_active_config_descriptor(d.dev, &config) != 0 || !config) {
        if (libusb_get_config_descriptor(d.dev, 0, &config) != 0)
            config = nullptr;
    }
    if (!config || config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
        if (config)
            libusb_free_config_descriptor(config);
        // The descriptor fields and interface number keep their defaults and pipes stays empty;
        // openPath() still goes on to the claim.
        return;
    }
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    d.interfaceNumber = alt.bInterfaceNumber;
    d.descriptor.length = alt.bLength;
    d.descriptor.descriptorType = alt.bDescriptorType;
    d.descriptor.interfaceNumber = alt.bInterfaceNumber;
    d.descriptor.alternateSetting = alt.bAlternateSetting;
    d.descriptor.numEndpoints = alt.bNumEndpoints;
    d.descriptor.interfaceClass = alt.bInterfaceClass;
    d.descriptor.interfaceSubClass = alt.bInterfaceSubClass;
    d.descriptor.interfaceProtocol = alt.bInterfaceProtocol;
    d.descriptor.interfaceString = alt.iInterface;
    for (int k = 0; k < alt.bNumEndpoints; ++k) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[k];
        PipeInformation info;
        // The low two bits of the attributes are the transfer type, for example 2 for bulk.
        info.pipeType = ep.bmAttributes & 0x3;
        info.pipeId = ep.bEndpointAddress;
        // Bits 0 to 10 are the packet size; the bits above count extra transactions per
        // microframe. 0x1400 gives 0x400, which is 1024 bytes.
        info.maximumPacketSize = uint16_t(ep.wMaxPacketSize & 0x7FF);
        info.interval = ep.bInterval;
        d.pipes.push_back(info);
    }
    // alt and ep point into config, so it can be freed only after everything has been copied.
    libusb_free_config_descriptor(config);
}

} // namespace

bool openPath(const std::u16string& path, DeviceHandle* out)
{
    if (!out)
        return fail(err::InvalidParameter);
    *out = nullptr;
    State& s = state();
    libusb_context* ctx = context();
    if (!ctx)
        return fail(err::FileNotFound);
    const std::u16string wanted = lower(path);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0)
        return fail(errorFor(int(n)));
    libusb_device* dev = nullptr;
    std::string location;
    for (ssize_t k = 0; k < n && !dev; ++k)
        if (isAdapter(list[k]) && lower(pathFor(locationOf(list[k]))) == wanted) {
            // Takes a reference of its own, because freeing the list below drops the list's. Each
            // failure path from here on must give it back.
            dev = libusb_ref_device(list[k]);
            location = locationOf(dev);
        }
    libusb_free_device_list(list, 1);
    if (!dev)
        return fail(err::FileNotFound);

    {
        annotated::Locker lock(s.m);
        // Entries marked gone are skipped, so an adapter plugged back into the same port can be
        // opened while its old handle is still registered.
        for (auto& entry : s.devices)
            if (entry.second->location == location && !entry.second->gone) {
                libusb_unref_device(dev);
                return fail(err::SharingViolation);
            }
    }

    libusb_device_handle* usb = nullptr;
    int rc = libusb_open(dev, &usb);
    if (rc != 0) {
        if (rc == LIBUSB_ERROR_ACCESS)
            hintPermissions(s, location, dev);
        libusb_unref_device(dev);
        // The adapter may leave between enumeration and open; that is reported like a path that
        // was never there.
        return fail(rc == LIBUSB_ERROR_NO_DEVICE ? err::FileNotFound : errorFor(rc));
    }
    auto d = std::make_shared<Device>();
    d->dev = dev;
    d->usb = usb;
    d->location = location;
    // Must come before the claim, which needs the interface number read here.
    describe(*d);
    rc = libusb_claim_interface(usb, d->interfaceNumber);
    if (rc != 0) {
        if (rc == LIBUSB_ERROR_ACCESS)
            hintPermissions(s, location, dev);
        libusb_close(usb);
        libusb_unref_device(dev);
        return fail(rc == LIBUSB_ERROR_NO_DEVICE ? err::FileNotFound : errorFor(rc));
    }

    {
        // The lock was not held during the open and the claim, so the location is checked again;
        // check and insertion now share one lock, and only one thread can win.
        annotated::Locker lock(s.m);
        bool taken = false;
        for (auto& entry : s.devices)
            taken = taken || (entry.second->location == location && !entry.second->gone);
        if (!taken) {
            // The handle is a number, not a pointer. The set low bit keeps it from ever being
            // null: id 1 gives 5, id 2 gives 9.
            d->handle = uintptr_t(s.nextId++) << 2 | 1;
            s.devices[d->handle] = d;
            *out = reinterpret_cast<DeviceHandle>(d->handle);
            return true;
        }
    }
    // Another thread of this process opened it meanwhile.
    libusb_release_interface(usb, d->interfaceNumber);
    // Undone in reverse order: interface, handle, then the device reference. *out is still null
    // here.
    libusb_close(usb);
    libusb_unref_device(dev);
    return fail(err::SharingViolation);
}
} // namespace drivers::libusb
