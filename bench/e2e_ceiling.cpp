// The virtual adapter's own ceiling: its driver slots driven directly, the way usbdevice drives
// them (one overlapped read of one 512-byte packet at a time on IN 0x81, blocking writes on the
// OUT pipes), with only a minimal packet cutter above. The library's figures are read as a share
// of these.
#include "e2e_common.h"
#include "e2e_modes.h"

#include "drivers/virtual/virtual_adapter.h"

#include <cstring>
#include <vector>

namespace virtual_adapter = drivers::virtual_adapter;

namespace e2e {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first: 0x1234 becomes 34 12.
void add16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Low byte first as well: 500000 (0x0007A120) becomes 20 A1 07 00.
void add32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Reads p[0] and p[1], so the caller makes sure that both exist; cut() does so by asking for five
// bytes before it looks at p + 3.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// The host side of the slots, without any of the library.
struct Host {
    const drivers::Driver& d = virtual_adapter::driver();
    drivers::DeviceHandle dev = nullptr;
    drivers::InterfaceHandle iface = nullptr;
    // One record serves every read, so only one read may be outstanding at a time.
    drivers::Overlapped record;
    uint8_t buffer[512] = {};
    Bytes pending;     // IN bytes not yet cut
    // Both counters only grow; callers take a starting value and work with the difference.
    uint64_t canFrames = 0;
    uint64_t ackEntries = 0;

    // A failure halfway releases nothing here: the handles obtained so far stay in their fields
    // and the destructor closes those that are set.
    bool open()
    {
        std::vector<std::u16string> paths;
        if (d.listInterfacePaths(drivers::kUsbDeviceInterfaceGuid, &paths) != 0 || paths.empty())
            return false;
        if (!d.openPath(paths[0], &dev) || !d.table.initialize(dev, &iface))
            return false;
        record.event = drivers::createEvent();
        return record.event != nullptr;
    }
    ~Host()
    {
        // Reverse order of opening: the interface was made from the device handle, so it goes
        // first.
        if (iface)
            d.table.freeInterface(iface);
        if (dev)
            d.table.closeHandle(dev);
        if (record.event)
            drivers::closeEvent(record.event);
    }
    bool write(uint8_t pipe, const Bytes& bytes)
    {
        uint32_t n = 0;
        // A short write counts as a failure, as the rest of the packet is not sent afterwards.
        return d.table.writePipe(iface, pipe, bytes.data(), uint32_t(bytes.size()), &n, nullptr) && n == bytes.size();
    }
    // One read of one packet, waited for at most 20 ms. Returns the byte count (0 when nothing came).
    uint32_t readOnce()
    {
        // The record is used again for each read. An event still signalled from the previous one
        // would end the wait before the new data is there.
        drivers::resetEvent(record.event);
        record.internal = 0;
        record.internalHigh = 0;
        uint32_t n = 0;
        if (!d.table.readPipe(iface, 0x81, buffer, sizeof buffer, &n, &record)) {
            // IoPending is the ordinary case of a read that has started but not finished; any
            // other error counts as nothing read.
            if (drivers::lastError() != drivers::err::IoPending)
                return 0;
            if (d.table.waitRead(record.event, 20) != drivers::kWaitObject0) {
                d.table.cancelIo(dev, &record);
                // The final true waits until the cancelled read has really ended. Without it the
                // driver could still write to buffer and record while the next call uses them
                // again.
                d.table.getOverlappedResultRead(iface, &record, &n, true);
                return 0;
            }
        }
        // Reached both by a read that completed at once and by one whose event was signalled, so
        // there is nothing left to wait for.
        if (!d.table.getOverlappedResultRead(iface, &record, &n, false))
            return 0;
        cut(n);
        return n;
    }
    // Counts CAN records and acknowledgement entries; sizes of the other packets are enough to skip them.
    void cut(uint32_t n)
    {
        // Packets may straddle two reads, so new bytes join the uncut rest before the search
        // begins.
        pending.insert(pending.end(), buffer, buffer + n);
        size_t i = 0;
        // Five bytes cover the two marker bytes, the type and the 16-bit length that le16(p + 3)
        // reads.
        while (i + 5 <= pending.size()) {
            const uint8_t* p = pending.data() + i;
            if (p[0] != 0x5A || p[1] != 0xA5) {
                // Out of step with the stream: move on one byte at a time until the marker shows
                // up again.
                ++i;
                continue;
            }
            size_t size = 0;
            switch (p[2]) {
            case 0x12: size = 18; break;
            case 0x13: size = 12; break;
            case 0x14: case 0x20: size = 10; break;
            case 0x21: size = 13; break;
            // These types carry their length: a field of 50 makes a packet of 59 bytes.
            case 0x16: case 0x18: case 0x28: case 0x31: size = 9u + le16(p + 3); break;
            default: ++i; continue;
            }
            // The packet is not complete yet. This leaves the while loop with i at its start, so
            // the erase below keeps it for the next read.
            if (i + size > pending.size())
                break;
            // Five bytes per entry: a length of 50 counts as 10 entries, one full batch of
            // txBatch().
            if (p[2] == 0x31)
                ackEntries += le16(p + 3) / 5;
            if (p[2] == 0x28) {
                // Records follow the 9 leading bytes, each with 8 bytes of its own before the
                // data. A DLC of 13 means 32 data bytes and a step of 40 with flag 0x04, but 8
                // data bytes and a step of 16 without it; flag 0x02 means no data at all.
                size_t at = 9;
                while (at + 8 <= size) {
                    const uint8_t flags = p[at + 6], dlc = p[at + 7] & 15;
                    static const uint8_t fdLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
                    const size_t data = (flags & 0x02) ? 0 : ((flags & 0x04) ? fdLength[dlc] : (dlc > 8 ? 8 : dlc));
                    at += 8 + data;
                    ++canFrames;
                }
            }
            i += size;
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(i));
    }
    bool openCan()
    {
        Bytes readDevice = {0x5A, 0xA5, 0x12};
        for (int i = 0; i < 8; ++i)
            readDevice.push_back(0);
        Bytes openCan = {0x5A, 0xA5, 0x14, 0, 0};
        // The same bit timing values as in openSession(); change both together, or the library and
        // its ceiling run at different settings.
        add32(openCan, 500000);
        add16(openCan, 6);
        openCan.push_back(11);
        openCan.push_back(4);
        openCan.push_back(1);
        add32(openCan, 0);
        add16(openCan, 0);
        openCan.push_back(0);
        openCan.push_back(0);
        openCan.push_back(0);
        // The second command goes out only if the first was taken. Nothing is read here; whatever
        // the adapter answers passes through cut() in later reads.
        return write(0x02, readDevice) && write(0x02, openCan);
    }
};

// Ten records of 16 bytes behind an 8-byte header, 168 bytes in all. The count of 10 appears in
// the loop and in the header here, and again in runCeiling's wait, sequence step and rate, so all
// of them must change together.
Bytes txBatch(uint16_t base)
{
    Bytes records;
    for (int i = 0; i < 10; ++i) {
        add32(records, 0x123);
        records.push_back(0);    // flags
        records.push_back(8);    // DLC
        records.push_back(8);    // data length
        records.push_back(0);
        for (int k = 0; k < 8; ++k)
            records.push_back(uint8_t(base + i + k));
    }
    Bytes b = {0x5A, 0xA5, 0x32, 10};
    add16(b, base);
    add16(b, uint16_t(records.size()));
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

} // namespace

int runCeiling(const Options& options)
{
    virtual_adapter::Config config;
    config.realtime = false;
    config.traffic = 20000000;
    config.diagIntervalMs = 0;
    config.ackDelayUs = 0;
    double rxRate = 0, txRate = 0;
    {
        // The adapter has to be installed before Host::open() looks for its interface path.
        virtual_adapter::install(config);
        Host host;
        if (!host.open() || !host.openCan()) {
            note("ceiling: the virtual adapter did not open");
            return 1;
        }
        // Warm-up as in the library's figures; frames0 then takes the frames counted so far out of
        // the rate.
        const double warm = nowSeconds() + 0.5;
        while (nowSeconds() < warm)
            host.readOnce();
        const uint64_t frames0 = host.canFrames;
        const double cpu0 = processCpuSeconds();
        const double t0 = nowSeconds();
        while (nowSeconds() < t0 + options.seconds)
            host.readOnce();
        const double t1 = nowSeconds();
        rxRate = double(host.canFrames - frames0) / (t1 - t0);
        note("ceiling receive: %.0f frames/s read in 512-byte packets, %.3f us CPU per frame", rxRate,
             (processCpuSeconds() - cpu0) * 1e6 / double(host.canFrames - frames0));
        virtual_adapter::uninstall();
    }
    {
        // Transmit with the library's window: one 10-frame batch, then wait for its acknowledgements.
        config.traffic = 0;
        virtual_adapter::install(config);
        Host host;
        if (!host.open() || !host.openCan()) {
            note("ceiling: the virtual adapter did not open");
            return 1;
        }
        uint16_t seq = 1;
        const double t0 = nowSeconds();
        uint64_t batches = 0;
        while (nowSeconds() < t0 + options.seconds) {
            // ackEntries is a running total, so the target is too: at 30 entries the loop waits
            // for 40. No new batch leaves before that, which keeps at most 10 frames in flight.
            const uint64_t want = host.ackEntries + 10;
            if (!host.write(0x01, txBatch(seq))) {
                note("ceiling: a transmit batch was not taken");
                return 1;
            }
            // Wraps at 16 bits: the sequence runs 1, 11, ... 65531 and goes on with 5.
            seq = uint16_t(seq + 10);
            const double giveUp = nowSeconds() + 1.0;
            // A read that brings nothing is no error here; only the one-second limit ends the
            // wait.
            while (host.ackEntries < want && nowSeconds() < giveUp)
                host.readOnce();
            if (host.ackEntries < want) {
                note("ceiling: acknowledgements missing");
                return 1;
            }
            ++batches;
        }
        const double t1 = nowSeconds();
        // Only fully acknowledged batches count, and t1 is taken after the last of them: 3000
        // batches in 3 s give 10000 frames/s.
        txRate = double(batches * 10) / (t1 - t0);
        note("ceiling transmit: %.0f acknowledged frames/s with 10 frames in flight", txRate);
        virtual_adapter::uninstall();
    }
    Result r;
    r.add("virtual_adapter_rx_ceiling_frames_per_s", rxRate);
    r.add("virtual_adapter_tx_ceiling_frames_per_s", txRate);
    r.print();
    return 0;
}

} // namespace e2e
