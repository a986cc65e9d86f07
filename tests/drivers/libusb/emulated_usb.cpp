// The USB side of the emulated adapters: usbdevfs requests in, the virtual adapter's driver
// table out. See emulated_usb.h.
#include "emulated_usb.h"

#include <umockdev.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace emu {

namespace {

using namespace drivers;

// Used for the device node, the sysfs record and location(). Device spells the same number out as
// usb1/1- in its sysfs path, so the two change together.
constexpr int kBus = 1;

// The adapter's standard descriptors, as sysfs shows them ("descriptors": device then config).
std::vector<uint8_t> deviceDescriptor()
{
    // plug() repeats the vendor, product and release as text, and control() answers the string
    // indexes named here, so these places have to agree.
    return {18, 1, 0x00, 0x02, 0x00, 0x00, 0x00, 64, 0xaa, 0x0c, 0x50, 0x12, 0x00, 0x01, 1, 2, 3, 1};
}

std::vector<uint8_t> configDescriptor(const virtual_adapter::Config& c)
{
    // An explicit packet size wins over the speed's default. The endpoint descriptors store it low
    // byte first: 512 becomes 0x00, 0x02.
    const uint16_t packet = c.maxPacketSize ? c.maxPacketSize : (c.highSpeed ? 512 : 64);
    std::vector<uint8_t> endpoints;
    auto endpoint = [&](uint8_t address) {
        endpoints.insert(endpoints.end(), {7, 5, address, 0x02, uint8_t(packet & 0xFF), uint8_t(packet >> 8), 0});
    };
    if (c.hasDataIn)
        endpoint(0x81);
    if (c.hasDataOut)
        endpoint(0x01);
    if (c.hasCommandOut)
        endpoint(0x02);
    if (c.legacyIn)
        endpoint(0x82);
    // An endpoint descriptor takes 7 bytes, the configuration and interface headers 9 each. With
    // 0x81, 0x01 and 0x02 present, endpoints holds 21 bytes, so count is 3 and total 39; the
    // legacy pipe makes it 4 and 46.
    const uint8_t count = uint8_t(endpoints.size() / 7);
    const uint16_t total = uint16_t(9 + 9 + endpoints.size());
    std::vector<uint8_t> d = {9, 2, uint8_t(total & 0xFF), uint8_t(total >> 8), 1, 1, 0, 0x80, 0xFA,
                              9, 4, 0, 0, count, 0xFF, 0x00, 0x00, 0};
    d.insert(d.end(), endpoints.begin(), endpoints.end());
    return d;
}

std::string serialText(uint64_t serial)
{
    // The mask keeps 48 bits, so the text is 12 digits and fits the array: 0x5a0000000001 gives
    // "5A0000000001". The sysfs serial and string descriptor 3 both come from here, so they agree.
    char text[16];
    std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(serial & 0xFFFFFFFFFFFFull));
    return text;
}

std::vector<uint8_t> stringDescriptor(const std::string& text)
{
    // The length sits in one byte, which limits the text to 126 characters (2 + 252 = 254). Each
    // character becomes a 16-bit unit with a zero high byte, so the text has to be ASCII.
    std::vector<uint8_t> d = {uint8_t(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

std::string hexOf(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// The errno a usbfs URB would end with for what the model's driver reported.
int errnoFor(uint32_t error)
{
    // Returns positive values; callers negate them for an URB's status. The codes grouped under
    // ENODEV are also what disconnection() recognises, so moving one out of the group changes how
    // submit() reports it.
    switch (error) {
    case err::Success: return 0;
    case err::DeviceNotConnected:
    case err::NoSuchDevice:
    case err::InvalidHandle:
    case err::BadCommand: return ENODEV;
    case err::OperationAborted: return ENOENT;
    case err::SemTimeout: return ETIME;
    case err::GenFailure: return EPIPE;
    case err::InvalidParameter: return EINVAL;
    default: return EPROTO;
    }
}

bool disconnection(uint32_t error)
{
    return errnoFor(error) == ENODEV;
}

void fillPty(int fd)
{
    // The pty stands in for usbfs readiness: libusb polls the node for POLLOUT to learn that an
    // URB can be reaped. A full pty is not writable, which means nothing to reap. The loop ends
    // when write() fails on the full buffer, so the descriptor has to be non-blocking.
    static const char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
}

void drainPty(int fd)
{
    // The opposite of fillPty(): reading the master end empty makes room on the slave side, so the
    // client's poll() reports the node writable and the client comes to reap. This too relies on a
    // non-blocking descriptor to end.
    char block[4096];
    while (::read(fd, block, sizeof block) > 0) {
    }
}

// One URB the client submitted and has not reaped yet.
struct Flight {
    UMockdevIoctlClient* client = nullptr; // referenced
    UMockdevIoctlData* urb = nullptr;      // the client's struct usbdevfs_urb, referenced
    UMockdevIoctlData* buffer = nullptr;   // its buffer, referenced (none for zero length)
    // The record's address identifies the transfer to the model's table. Flights therefore stay
    // where they were allocated, and only their unique_ptr moves between the containers.
    Overlapped ov;
    bool in = false;
    bool control = false;
    std::vector<uint8_t> data; // IN bytes the model delivered
    // Zero or a negative errno, the form usbdevfs_urb uses for its status field.
    int status = 0;
    int actual = 0;

    ~Flight()
    {
        if (buffer)
            g_object_unref(buffer);
        if (urb)
            g_object_unref(urb);
        if (client)
            g_object_unref(client);
    }
};

} // namespace

// One plugged-in presence of an adapter: a device node, its sysfs entry and the usbdevfs side.
class Device {
public:
    Device(const virtual_adapter::Config& config, std::shared_ptr<virtual_adapter::VirtualAdapter> model, int port, int devnum,
           std::atomic<uint64_t>& submitted)
        : config_(config), model_(std::move(model)), port_(port), devnum_(devnum), submitted_(submitted)
    {
        char node[64];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBus, devnum_);
        devnode_ = node;
        sysPath_ = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port_);
        event_ = createEvent();
        handler_ = umockdev_ioctl_base_new();
        // The handler gets a plain pointer to this object, so the Device has to outlive the
        // requests umockdev may still dispatch. That is why Bus retires unplugged devices and the
        // destructor disconnects the handler before it frees anything.
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Device::onIoctlThunk), this);
        // Started last, because the loop waits on event_ straight away.
        pump_ = std::thread([this] { pumpLoop(); });
    }

    ~Device()
    {
        {
            // The lock is dropped again before the join: the pump needs it to see stopping_.
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        // Wakes the pump at once instead of leaving it to its 10 ms time-out.
        setEvent(event_);
        pump_.join();
        // umockdev may still dispatch a request of a client that has not closed its node.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // m_ is free between the polls, so onIoctl() can go on answering clients while they close
        // their nodes. The deadline keeps a client that holds its node open from blocking the
        // teardown for good.
        while (std::chrono::steady_clock::now() < deadline && anyClientConnected())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        g_signal_handlers_disconnect_by_data(handler_, this);
        g_object_unref(handler_);
        std::lock_guard<std::mutex> lock(m_);
        flying_.clear();
        reapable_.clear();
        for (auto& parked : parked_) {
            g_object_unref(parked.second);
            g_object_unref(parked.first);
        }
        parked_.clear();
        if (owner_)
            g_object_unref(owner_);
        for (UMockdevIoctlClient* c : clients_)
            g_object_unref(c);
        closeEvent(event_);
    }

    // Node, ioctl handler, then the sysfs entry (whose "add" uevent libusb's monitor sees).
    bool plug(UMockdevTestbed* testbed, const std::string& root)
    {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return false;
        // Raw mode keeps the terminal layer from altering or echoing the filler bytes, and
        // O_NONBLOCK is what ends the loops in fillPty() and drainPty().
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        ::fcntl(slave_, F_SETFL, ::fcntl(slave_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        // A program started from here must not hold the pty open: unplugging would not hang it up.
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        // The node starts out full, since there is nothing to reap yet.
        fillPty(slave_);

        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed, devnode_.c_str(), handler_, &error)) {
            std::fprintf(stderr, "emulated adapter: cannot attach %s: %s\n", devnode_.c_str(),
                         error ? error->message : "?");
            g_clear_error(&error);
            return false;
        }
        // The three characters after the prefix name the bus directory: "001" for
        // /dev/bus/usb/001/002.
        const std::string dir = root + "/dev/bus/usb/" + devnode_.substr(std::strlen("/dev/bus/usb/"), 3);
        g_mkdir_with_parents(dir.c_str(), 0755);
        nodeFile_ = root + devnode_;
        ::unlink(nodeFile_.c_str());
        // A client opening the device node under the testbed's root lands on the pty's slave end
        // through this link.
        if (::symlink(name, nodeFile_.c_str()) != 0)
            return false;

        const uint16_t speed = config_.highSpeed ? 480 : 12;
        // This is umockdev's record format: P is the device path without /sys (hence substr(4)), E
        // a uevent property, A a text attribute and H a binary attribute in hexadecimal.
        std::string record = "P: " + sysPath_.substr(4) + "\n";
        record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
        record += "E: DEVNAME=" + devnode_ + "\n";
        record += "E: BUSNUM=00" + std::to_string(kBus) + "\n";
        char devnum[8];
        std::snprintf(devnum, sizeof devnum, "%03d", devnum_);
        record += std::string("E: DEVNUM=") + devnum + "\n";
        record += "E: PRODUCT=caa/1250/100\n";
        // The escaped \n belongs to the attribute's value, as sysfs files end with a newline; the
        // real one after it ends the line of the record.
        record += "A: busnum=" + std::to_string(kBus) + "\\n\n";
        record += "A: devnum=" + std::to_string(devnum_) + "\\n\n";
        record += "A: speed=" + std::to_string(speed) + "\\n\n";
        record += "A: bConfigurationValue=1\\n\nA: idVendor=0caa\\n\nA: idProduct=1250\\n\n";
        record += "A: serial=" + serialText(model_->serial()) + "\\n\n";
        std::vector<uint8_t> descriptors = deviceDescriptor();
        const std::vector<uint8_t> config = configDescriptor(config_);
        descriptors.insert(descriptors.end(), config.begin(), config.end());
        // The sysfs file and the replies in control() are built by the same two functions, so a
        // client sees the same descriptors either way.
        record += "H: descriptors=" + hexOf(descriptors) + "\n";
        if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
            std::fprintf(stderr, "emulated adapter: cannot add %s: %s\n", sysPath_.c_str(), error ? error->message : "?");
            g_clear_error(&error);
            return false;
        }
        return true;
    }

    // The device leaves: its URBs end, its node hangs up (POLLERR in the client), its sysfs entry
    // goes after the "remove" uevent (`announce`; at the end, nobody may be listening any more).
    void unplug(UMockdevTestbed* testbed, bool announce)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            // From here on onIoctl() answers each request with ENODEV before it looks at the claim
            // or the queues.
            unplugged_ = true;
            flying_.clear();
            reapable_.clear();
            for (auto& parked : parked_) {
                // A client blocked in REAPURB is waiting for this answer; without it its ioctl
                // would not return.
                umockdev_ioctl_client_complete(parked.first, -1, ENODEV);
                g_object_unref(parked.second);
                g_object_unref(parked.first);
            }
            parked_.clear();
            releaseModel();
        }
        if (announce)
            umockdev_testbed_uevent(testbed, sysPath_.c_str(), "remove");
        if (master_ >= 0)
            ::close(master_);
        if (slave_ >= 0)
            ::close(slave_);
        master_ = slave_ = -1;
        umockdev_testbed_remove_device(testbed, sysPath_.c_str());
        // The handler stays attached: a client may still call on its open node until it closes
        // it, and a replug comes under a new device address.
        ::unlink(nodeFile_.c_str());
    }

private:
    static gboolean onIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        return static_cast<Device*>(self)->onIoctl(client);
    }

    void noteClient(UMockdevIoctlClient* client)
    {
        // One reference is taken per client, however many requests it sends. Holding it until the
        // destructor also means that a later client cannot get the same address, so comparing
        // pointers is enough to tell clients apart.
        for (UMockdevIoctlClient* c : clients_)
            if (c == client)
                return;
        clients_.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    }

    bool anyClientConnected()
    {
        // Takes m_ itself, so it must not be called with the lock held.
        std::lock_guard<std::mutex> lock(m_);
        for (UMockdevIoctlClient* c : clients_)
            if (umockdev_ioctl_client_get_connected(c))
                return true;
        return false;
    }

    // umockdev's worker thread, one request at a time.
    gboolean onIoctl(UMockdevIoctlClient* client)
    {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // Held for the whole request, so the pump and unplug() see the claim and the queues only
        // between requests. The functions called below rely on it and do not lock again.
        std::lock_guard<std::mutex> lock(m_);
        noteClient(client);
        if (unplugged_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            *reinterpret_cast<guint32*>(caps->data) =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
            g_object_unref(caps);
            // No refill while an URB waits to be reaped: a full pty would hide it from the
            // client's poll().
            if (!anyReapable())
                fillPty(slave_); // the client's open of the node flushed it
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        }
        // Both requests come to the same thing here, because there is no kernel driver to detach
        // first.
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
            completeErrno(client, claim(client));
            break;
        case USBDEVFS_RELEASEINTERFACE:
            // A release by a client that does not hold the interface succeeds and changes nothing.
            // For the owner, releaseModel() ends the URBs in flight but leaves them queued, so
            // they can still be reaped.
            if (owner_ == client) {
                releaseModel();
                g_object_unref(owner_);
                owner_ = nullptr;
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* ep = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            const uint8_t pipe = uint8_t(*reinterpret_cast<unsigned int*>(ep->data));
            g_object_unref(ep);
            int e = 0;
            // Only the owner's request reaches the model; for another client, or without a claim,
            // it succeeds without effect.
            if (owner_ == client && iface_ && !virtual_adapter::driver().table.resetPipe(iface_, pipe))
                e = errnoFor(lastError());
            completeErrno(client, e);
            break;
        }
        // These are acknowledged only: the claim, the URBs in flight and the model stay as they
        // are.
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            umockdev_ioctl_client_complete(client, -1, ENODATA); // no kernel driver is bound
            break;
        case USBDEVFS_SUBMITURB:
            completeErrno(client, submit(client, arg));
            break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            // reap() answers the client itself or parks the request, so there is no result to pass
            // to completeErrno() here.
            reap(client, arg, request == USBDEVFS_REAPURBNDELAY);
            break;
        case USBDEVFS_DISCARDURB:
            completeErrno(client, discard(client, arg));
            break;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            break;
        }
        // TRUE tells umockdev that the request is dealt with, also when the client got an error or
        // its reap is still parked.
        return TRUE;
    }

    static void completeErrno(UMockdevIoctlClient* client, int e)
    {
        // Takes a positive errno, or 0 for success; the client's ioctl() then returns -1 with that
        // errno, or 0.
        umockdev_ioctl_client_complete(client, e ? -1 : 0, e);
    }

    int claim(UMockdevIoctlClient* client)
    {
        // Claiming twice is harmless. Another client gets EBUSY only while the owner is still
        // connected; the claim of one that has gone is taken over here, without waiting for the
        // pump to notice.
        if (owner_ == client && iface_)
            return 0;
        if (owner_ && owner_ != client && umockdev_ioctl_client_get_connected(owner_))
            return EBUSY;
        releaseModel();
        if (owner_) {
            g_object_unref(owner_);
            owner_ = nullptr;
        }
        const Driver& d = virtual_adapter::driver();
        if (!d.openPath(model_->path(), &file_)) {
            file_ = nullptr;
            return ENODEV;
        }
        if (!d.table.initialize(file_, &iface_)) {
            d.table.closeHandle(file_);
            // Cleared so that the next releaseModel() does not close the same handle twice.
            file_ = nullptr;
            iface_ = nullptr;
            return ENODEV;
        }
        owner_ = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        return 0;
    }

    // What the client held of the model ends (its interface freed, its file closed).
    void releaseModel()
    {
        // The caller holds m_ and deals with owner_ itself: this function ends only the model's
        // side. It does nothing when no claim is open, so claim() can call it unconditionally.
        const Driver& d = virtual_adapter::driver();
        if (iface_) {
            d.table.freeInterface(iface_);
            // URBs still in flight end the way discarded ones do, with -ENOENT and no bytes, and
            // move to their client's queue. The drain below then makes the client's poll() report
            // them.
            for (auto& f : flying_) {
                f->status = -ENOENT;
                f->actual = 0;
                reapable_[f->client].push_back(std::move(f));
            }
            flying_.clear();
            if (anyReapable())
                drainPty(master_);
        }
        if (file_)
            d.table.closeHandle(file_);
        iface_ = nullptr;
        file_ = nullptr;
    }

    int submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        // The errno returned from here on is that of the SUBMITURB call itself. Once an URB is
        // accepted the call returns 0, and a failed transfer shows up later in the status of the
        // reaped URB.
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!urbData)
            return EFAULT;
        auto f = std::make_unique<Flight>();
        f->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        f->urb = urbData;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        if (urb->buffer_length > 0) {
            // Follows the buffer pointer inside the client's URB structure and fetches
            // buffer_length bytes from the client's memory. A zero-length URB has no buffer, which
            // the write below passes on as a null pointer with length 0.
            f->buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length),
                                                    nullptr);
            if (!f->buffer)
                return EFAULT;
        }
        // Counted before the checks below, so control URBs and refused ones are included.
        ++submitted_;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
            return control(std::move(f));
        if (urb->type != USBDEVFS_URB_TYPE_BULK)
            return EINVAL;
        if (owner_ != client || !iface_)
            return EINVAL;
        const Driver& d = virtual_adapter::driver();
        f->in = (urb->endpoint & 0x80) != 0;
        // The device's transfers share one event, so a wake-up does not say which of them ended;
        // the pump asks about each.
        f->ov.event = event_;
        uint32_t n = 0;
        bool ok;
        if (f->in) {
            // IN bytes go into the flight's own storage; deliver() copies what arrived into the
            // client's buffer at reap time.
            f->data.assign(size_t(urb->buffer_length), 0);
            ok = d.table.readPipe(iface_, urb->endpoint, f->data.data(), uint32_t(f->data.size()), &n, &f->ov);
        } else {
            ok = d.table.writePipe(iface_, urb->endpoint, f->buffer ? f->buffer->data : nullptr,
                                   uint32_t(urb->buffer_length), &n, &f->ov);
        }
        // Fetched before setEvent() runs, since it has to be the error of the transfer call.
        const uint32_t e = ok ? 0 : lastError();
        // The model resets a record's event when it takes it; the event is every flight's.
        setEvent(event_);
        if (!ok && e == err::IoPending) {
            flying_.push_back(std::move(f));
            return 0;
        }
        // A vanished adapter fails the submission, and no URB is left to reap. Other errors become
        // the URB's status: for GenFailure the submission succeeds and the URB is reaped with
        // -EPIPE.
        if (!ok && disconnection(e))
            return ENODEV;
        if (ok) {
            // Done at once: collect the record so the model forgets it.
            uint32_t collected = 0;
            (f->in ? d.table.getOverlappedResultRead : d.table.getOverlappedResultWrite)(iface_, &f->ov, &collected,
                                                                                       false);
        }
        f->status = ok ? 0 : -errnoFor(e);
        f->actual = ok ? int(n) : 0;
        makeReapable(std::move(f));
        return 0;
    }

    // Control requests the kernel would pass to the device: descriptors and the standard ones.
    int control(std::unique_ptr<Flight> f)
    {
        f->control = true;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(f->urb->data);
        // The first 8 bytes of a control URB's buffer are the setup packet; the data stage follows
        // them. No claim is needed for these requests.
        if (!f->buffer || urb->buffer_length < 8)
            return EINVAL;
        const uint8_t* setup = f->buffer->data;
        const uint8_t type = setup[0], request = setup[1];
        // Setup fields are little-endian. For a descriptor request the high byte of value is the
        // kind and the low byte the index: 0x0303 asks for string 3, the serial number.
        const uint16_t value = uint16_t(setup[2] | setup[3] << 8);
        const uint16_t length = uint16_t(setup[6] | setup[7] << 8);
        std::vector<uint8_t> reply;
        bool stall = false;
        if (type == 0x80 && request == 6) {
            const uint8_t kind = uint8_t(value >> 8), index = uint8_t(value & 0xFF);
            if (kind == 1) {
                reply = deviceDescriptor();
            } else if (kind == 2 && index == 0) {
                reply = configDescriptor(config_);
            } else if (kind == 3) {
                switch (index) {
                case 0: reply = {4, 3, 0x09, 0x04}; break;
                case 1: reply = stringDescriptor("zorvik"); break;
                case 2: reply = stringDescriptor("zorvik USB-CAN FD adapter (emulated)"); break;
                case 3: reply = stringDescriptor(serialText(model_->serial())); break;
                default: stall = true; break;
                }
            } else {
                stall = true;
            }
        } else if (type == 0x80 && request == 8) {
            // The active configuration, the same value as bConfigurationValue in plug().
            reply = {1};
        } else if (type == 0x80 && request == 0) {
            // Other requests that expect data stall. One in the OUT direction ends up with an
            // empty reply and status 0, so it is accepted without effect.
            reply = {0, 0};
        } else if ((type & 0x80) != 0) {
            stall = true;
        }
        // The reply is cut to what the client asked for and to the space behind the setup packet.
        // Reading 9 bytes of a 39-byte configuration with a 17-byte buffer gives room for 9,
        // enough for the header with the total length.
        const size_t room = std::min<size_t>(length, size_t(urb->buffer_length) - 8);
        if (reply.size() > room)
            reply.resize(room);
        if (!reply.empty())
            std::memcpy(f->buffer->data + 8, reply.data(), reply.size());
        // A stall is a result of the transfer, so the submission still succeeds and the URB
        // carries -EPIPE. The actual length leaves out the 8 setup bytes.
        f->status = stall ? -EPIPE : 0;
        f->actual = stall ? 0 : int(reply.size());
        makeReapable(std::move(f));
        return 0;
    }

    bool anyReapable() const
    {
        // Looks at the queues of all clients, because they share the one pty and with it the
        // readiness state. A drained queue stays in the map, so an entry alone does not mean that
        // something is waiting.
        for (auto& entry : reapable_)
            if (!entry.second.empty())
                return true;
        return false;
    }

    // A finished URB: handed to a client blocked in REAPURB, else queued and signalled.
    void makeReapable(std::unique_ptr<Flight> f)
    {
        // Saved first, since the flight is moved away on the next line.
        UMockdevIoctlClient* client = f->client;
        reapable_[client].push_back(std::move(f));
        for (auto it = parked_.begin(); it != parked_.end(); ++it)
            if (it->first == client) {
                auto parked = *it;
                // Taken off the list before it is answered, so the request cannot be completed a
                // second time; its two references are dropped after the delivery.
                parked_.erase(it);
                deliver(parked.first, parked.second);
                g_object_unref(parked.second);
                g_object_unref(parked.first);
                break;
            }
        // If a parked reap has just taken the only finished URB, the pty stays full and the
        // client's poll() goes on sleeping.
        if (anyReapable())
            drainPty(master_);
    }

    // Completes a reap of the client's oldest finished URB.
    void deliver(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        // The client's queue must not be empty: reap() checks that, and makeReapable() has just
        // added to it.
        auto& queue = reapable_[client];
        std::unique_ptr<Flight> f = std::move(queue.front());
        queue.pop_front();
        auto* urb = reinterpret_cast<usbdevfs_urb*>(f->urb->data);
        urb->status = f->status;
        urb->actual_length = f->actual;
        // Copies only the bytes that arrived; the rest of the client's buffer stays as it was.
        if (f->in && f->buffer && f->actual > 0)
            std::memcpy(f->buffer->data, f->data.data(), size_t(f->actual));
        // The argument of a reap points to a pointer in the client's memory, which receives the
        // address of the finished URB as the client knows it.
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        umockdev_ioctl_data_set_ptr(slot, 0, f->urb);
        // Completing the request sends the changed memory back to the client, so the status, the
        // length, the data and the pointer are all written before it.
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(slot);
    }

    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool noDelay)
    {
        auto it = reapable_.find(client);
        if (it != reapable_.end() && !it->second.empty()) {
            deliver(client, arg);
        } else if (noDelay) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
        } else {
            // The request is answered after onIoctl() has returned, from makeReapable() or
            // unplug(), so both objects need a reference of their own until then.
            parked_.emplace_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)),
                                 static_cast<UMockdevIoctlData*>(g_object_ref(arg)));
        }
        if (!anyReapable())
            fillPty(slave_); // nothing left: the client's poll() sleeps again
    }

    int discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        if (arg->data_len < int(sizeof(void*)))
            return EINVAL;
        void* address = nullptr;
        // DISCARDURB passes the URB's address as the argument itself, with nothing to resolve: the
        // value is compared with the address each flight's URB has in the client.
        std::memcpy(&address, arg->data, sizeof address);
        for (auto it = flying_.begin(); it != flying_.end(); ++it) {
            Flight& f = **it;
            // The client is compared too, because two processes may well use the same address for
            // different URBs.
            if (f.client != client || f.urb->client_addr != gulong(address))
                continue;
            const Driver& d = virtual_adapter::driver();
            d.table.cancelIo(file_, &f.ov);
            uint32_t n = 0;
            // Waits for the transfer to end, so the record is finished before the flight moves on.
            // If the transfer completed before the cancel took hold, the URB keeps its success and
            // its bytes.
            const bool ok = (f.in ? d.table.getOverlappedResultRead : d.table.getOverlappedResultWrite)(iface_, &f.ov,
                                                                                                      &n, true);
            f.status = ok ? 0 : -errnoFor(lastError());
            f.actual = ok ? int(n) : 0;
            // A discarded URB ends with -ENOENT even if the adapter vanished meanwhile.
            if (!ok && f.status == -ENODEV)
                f.status = -ENOENT;
            std::unique_ptr<Flight> done = std::move(*it);
            flying_.erase(it);
            makeReapable(std::move(done));
            return 0;
        }
        return EINVAL; // already finished: the client reaps it
    }

    // Collects what the model finished; frees the model for a client that went away without
    // releasing its claim.
    void pumpLoop()
    {
        const Driver& d = virtual_adapter::driver();
        for (;;) {
            // The time-out is needed as well as the event: a client that goes away does not signal
            // it, so the check of the owner below runs at least about every 10 ms.
            waitForEvent(event_, 10);
            // Reset before the scan: a transfer that ends while the list is being walked sets the
            // event again, and the next round collects it. Resetting afterwards could lose that
            // signal.
            resetEvent(event_);
            std::lock_guard<std::mutex> lock(m_);
            if (stopping_)
                return;
            for (auto it = flying_.begin(); it != flying_.end();) {
                Flight& f = **it;
                uint32_t n = 0;
                const bool ok = (f.in ? d.table.getOverlappedResultRead : d.table.getOverlappedResultWrite)(
                    iface_, &f.ov, &n, false);
                const uint32_t e = ok ? 0 : lastError();
                // Still running: the query does not wait, so one slow transfer does not hold up
                // the others.
                if (!ok && e == err::IoIncomplete) {
                    ++it;
                    continue;
                }
                f.status = ok ? 0 : -errnoFor(e);
                f.actual = ok ? int(n) : 0;
                std::unique_ptr<Flight> done = std::move(*it);
                // Taken out of the list before it is made reapable, which keeps a flight in one
                // container at a time. makeReapable() does not touch flying_, so the iterator
                // stays valid.
                it = flying_.erase(it);
                makeReapable(std::move(done));
            }
            if (owner_ && !umockdev_ioctl_client_get_connected(owner_)) {
                // This queues the owner's URBs in flight as reapable, so the queue is erased only
                // afterwards. The client is gone and will not reap them.
                releaseModel();
                reapable_.erase(owner_);
                g_object_unref(owner_);
                owner_ = nullptr;
            }
        }
    }

    const virtual_adapter::Config config_;
    const std::shared_ptr<virtual_adapter::VirtualAdapter> model_;
    const int port_;
    const int devnum_;
    // Belongs to the Bus, so the count runs on over replugs and resets.
    std::atomic<uint64_t>& submitted_;
    // devnode_ is the node's path as a client sees it; nodeFile_ is where it lies under the
    // testbed's root.
    std::string devnode_, sysPath_, nodeFile_;
    // The two ends of the pty: filling goes through slave_, draining through master_. Both are -1
    // while unplugged, and a fill or drain then ends at its first call.
    int master_ = -1, slave_ = -1;
    EventHandle event_ = nullptr; // signalled by the model when any flight's transfer ends
    UMockdevIoctlBase* handler_ = nullptr;

    // Guards everything below. Taken by umockdev's worker thread (requests), the pump thread and
    // unplug; nothing is taken after it but the model's own locks (its driver table).
    std::mutex m_;
    bool stopping_ = false;
    bool unplugged_ = false;
    std::vector<UMockdevIoctlClient*> clients_; // every client seen, referenced
    UMockdevIoctlClient* owner_ = nullptr;     // the client holding the interface, referenced
    DeviceHandle file_ = nullptr;              // the model's handles while claimed
    InterfaceHandle iface_ = nullptr;
    std::vector<std::unique_ptr<Flight>> flying_;
    // Finished URBs by client, oldest first, which is the order in which they are reaped.
    std::map<UMockdevIoctlClient*, std::deque<std::unique_ptr<Flight>>> reapable_;
    std::vector<std::pair<UMockdevIoctlClient*, UMockdevIoctlData*>> parked_; // blocking reaps

    std::thread pump_;
};

class Bus {
public:
    explicit Bus(const virtual_adapter::Config& config)
    {
        // A client that made the pty its controlling terminal would get SIGHUP on unplug.
        std::signal(SIGHUP, SIG_IGN);
        testbed_ = umockdev_testbed_new();
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        root_ = root;
        g_free(root);
        reset(config);
        // Started once the first adapters are in place, as the watcher compares the devices with
        // the models from its first round on.
        watcher_ = std::thread([this] { watch(); });
    }

    void reset(const virtual_adapter::Config& config)
    {
        // The lock is held throughout, so the watcher cannot see the old devices beside the new
        // models. The old presences leave first and are retired; each keeps its own reference to
        // its old model.
        std::lock_guard<std::mutex> lock(m_);
        for (size_t i = 0; i < devices_.size(); ++i)
            unplugLocked(int(i));
        config_ = config;
        virtual_adapter::install(config_);
        models_.clear();
        for (int i = 0; i < config_.adapters; ++i)
            models_.push_back(virtual_adapter::adapter(i));
        devices_.clear();
        devices_.resize(size_t(config_.adapters));
        // Device numbers carry on from the earlier adapters, so the new ones appear under new
        // nodes.
        for (int i = 0; i < config_.adapters; ++i)
            plugLocked(i);
    }

    ~Bus()
    {
        {
            // Set under the lock, so the watcher cannot miss it between its check and its wait.
            // The join comes after the lock is released, because the watcher needs it to finish
            // its round.
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        stop_.notify_all();
        watcher_.join();
        {
            std::lock_guard<std::mutex> lock(m_);
            for (size_t i = 0; i < devices_.size(); ++i)
                unplugLocked(int(i), false);
        }
        // Destroys the devices, each waiting up to 2 seconds for its clients to close their nodes.
        // This happens with the watcher stopped and the testbed still alive.
        retired_.clear();
        g_object_unref(testbed_);
        virtual_adapter::uninstall();
    }

    int count() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return config_.adapters;
    }
    std::shared_ptr<virtual_adapter::VirtualAdapter> model(int index) const
    {
        std::lock_guard<std::mutex> lock(m_);
        // Gives null for an index out of range. unplug(), replug() and plugged() do not check
        // theirs, so the caller has to pass a valid one.
        return index >= 0 && index < int(models_.size()) ? models_[size_t(index)] : nullptr;
    }

    void unplug(int index)
    {
        std::lock_guard<std::mutex> lock(m_);
        // The model has to vanish as well: if only the device were unplugged, the watcher would
        // find the model present and plug it in again within milliseconds.
        models_[size_t(index)]->vanish(err::DeviceNotConnected);
        unplugLocked(index);
    }

    void replug(int index)
    {
        std::lock_guard<std::mutex> lock(m_);
        models_[size_t(index)]->reappear();
        // The watcher would plug it in too, but here it is done before replug() returns. The check
        // avoids a second presence for an adapter that is still plugged in.
        if (!devices_[size_t(index)])
            plugLocked(index);
    }

    bool plugged(int index) const
    {
        std::lock_guard<std::mutex> lock(m_);
        return devices_[size_t(index)] != nullptr;
    }

    // Atomic because each device counts under its own lock and urbsSubmitted() reads without one.
    std::atomic<uint64_t> submitted{0};
    std::string root_;

private:
    void plugLocked(int index)
    {
        // The port follows the index, so an adapter keeps its sysfs path over a replug, while the
        // device number is new each time. With two adapters at 2 and 3, replugging either one
        // gives it 4.
        auto device = std::make_unique<Device>(config_, models_[size_t(index)], index + 1, nextDevnum_++, submitted);
        if (!device->plug(testbed_, root_)) {
            std::fprintf(stderr, "emulated adapter %d could not be plugged in\n", index);
            // The adapter's slot stays empty, so plugged() reports false.
            retired_.push_back(std::move(device));
            return;
        }
        devices_[size_t(index)] = std::move(device);
    }

    void unplugLocked(int index, bool announce = true)
    {
        std::unique_ptr<Device>& device = devices_[size_t(index)];
        if (!device)
            return;
        device->unplug(testbed_, announce);
        retired_.push_back(std::move(device)); // umockdev may still call it for an open node
    }

    // The model may go and come back on its own (unplug_after_ms, replug_after_ms, a reset).
    void watch()
    {
        std::unique_lock<std::mutex> lock(m_);
        while (!stopping_) {
            // Releases m_ while it waits, which is when the other calls get their turn. Waking
            // early does no harm, as a round only compares the present state.
            stop_.wait_for(lock, std::chrono::milliseconds(5));
            if (stopping_)
                break;
            for (int i = 0; i < int(models_.size()); ++i) {
                const bool present = models_[size_t(i)]->present();
                // Acts only on a difference: a device whose model has gone is unplugged, a present
                // model without a device is plugged in. Where unplug() or replug() already did the
                // work, the two agree and nothing happens.
                if (devices_[size_t(i)] && !present)
                    unplugLocked(i);
                else if (!devices_[size_t(i)] && present)
                    plugLocked(i);
            }
        }
    }

    UMockdevTestbed* testbed_ = nullptr;

    // Guards the configuration, the models, the devices and the testbed's contents; taken before
    // a device's own lock.
    mutable std::mutex m_;
    virtual_adapter::Config config_;
    std::vector<std::shared_ptr<virtual_adapter::VirtualAdapter>> models_;
    std::condition_variable stop_;
    bool stopping_ = false;
    int nextDevnum_ = 2; // 1 is the root hub's
    // One slot per adapter, null while it is unplugged.
    std::vector<std::unique_ptr<Device>> devices_; // the plugged-in presence of each adapter
    // Presences that ended, kept until the Bus goes, also across reset().
    std::vector<std::unique_ptr<Device>> retired_;
    std::thread watcher_;
};

EmulatedUsb::EmulatedUsb(const virtual_adapter::Config& config) : bus_(new Bus(config)) {}
EmulatedUsb::~EmulatedUsb() = default;

void EmulatedUsb::reset(const virtual_adapter::Config& config)
{
    bus_->reset(config);
}

int EmulatedUsb::count() const
{
    return bus_->count();
}

std::shared_ptr<virtual_adapter::VirtualAdapter> EmulatedUsb::model(int index) const
{
    return bus_->model(index);
}

std::string EmulatedUsb::location(int index) const
{
    // Uses the same port number as plugLocked(): index 0 is "bus1-port1", which is 1-1 in sysfs.
    return "bus" + std::to_string(kBus) + "-port" + std::to_string(index + 1);
}

std::u16string EmulatedUsb::path(int index) const
{
    // The instance part is the location, not the serial number, so the path stays the same over a
    // replug and tells adapters with equal serials apart. It is computed from the index alone,
    // whether or not the adapter is plugged in.
    const std::string text = "\\\\?\\usb#vid_0caa&pid_1250#" + location(index) + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    // Widens character by character, which is right because the text is plain ASCII.
    return std::u16string(text.begin(), text.end());
}

void EmulatedUsb::unplug(int index)
{
    bus_->unplug(index);
}

void EmulatedUsb::replug(int index)
{
    bus_->replug(index);
}

bool EmulatedUsb::plugged(int index) const
{
    return bus_->plugged(index);
}

uint64_t EmulatedUsb::urbsSubmitted() const
{
    return bus_->submitted.load();
}

std::string EmulatedUsb::root() const
{
    return bus_->root_;
}

} // namespace emu
