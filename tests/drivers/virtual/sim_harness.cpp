#include "sim_harness.h"

namespace simtest {

using namespace drivers;

Bytes cmdReadDevice()
{
    Bytes b = {0x5A, 0xA5, 0x12};
    uint64_t t = 49530000000ull;
    for (int i = 0; i < 8; ++i)
        b.push_back(uint8_t(t >> (8 * i)));
    return b;
}

Bytes cmdOpenCan(bool fd, uint32_t nominal, uint16_t pre, uint8_t seg1, uint8_t seg2, uint8_t sjw, uint32_t data,
                 uint16_t dpre, uint8_t dseg1, uint8_t dseg2, uint8_t dsjw)
{
    Bytes b = {0x5A, 0xA5, 0x14, uint8_t(fd ? 1 : 0), 0};
    add32(b, nominal);
    add16(b, pre);
    b.push_back(seg1);
    b.push_back(seg2);
    b.push_back(sjw);
    add32(b, data);
    add16(b, dpre);
    b.push_back(dseg1);
    b.push_back(dseg2);
    b.push_back(dsjw);
    return b;
}

Bytes cmdOpenCan500k()
{
    return cmdOpenCan(false, 500000, 6, 11, 4, 1);
}

Bytes cmdExtended(uint8_t code, const Bytes& payload)
{
    Bytes b = {0x5A, 0xA5, code};
    add16(b, uint16_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Byte 3 is the frame count, bytes 4-5 the base, bytes 6-7 the length of the records, which start
// at byte 8. A record is 8 bytes plus its data, so one frame with 1 data byte gives length 9 and a
// 17-byte batch. Nothing is validated, so tests can build frames whose DLC and data disagree.
Bytes batch(uint16_t base, const std::vector<TxFrame>& frames)
{
    Bytes records;
    for (const TxFrame& f : frames) {
        add32(records, f.id);
        records.push_back(f.flags);
        records.push_back(f.dlc);
        records.push_back(uint8_t(f.data.size()));
        records.push_back(0);
        records.insert(records.end(), f.data.begin(), f.data.end());
    }
    Bytes b = {0x5A, 0xA5, 0x32, uint8_t(frames.size())};
    add16(b, base);
    add16(b, uint16_t(records.size()));
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

TxFrame classic(uint32_t id, uint8_t length)
{
    TxFrame f{id, 0, length, {}};
    for (uint8_t i = 0; i < length; ++i)
        f.data.push_back(uint8_t(i + 1));
    return f;
}

std::vector<Packet> cutPackets(Bytes& buffer, size_t* skipped)
{
    std::vector<Packet> out;
    size_t i = 0;
    while (i + 3 <= buffer.size()) {
        if (buffer[i] != 0x5A || buffer[i + 1] != 0xA5) {
            ++i;
            if (skipped)
                ++*skipped;
            continue;
        }
        const uint8_t code = buffer[i + 2];
        size_t size = 0;
        switch (code) {
        case 0x12: size = 18; break;
        case 0x13: size = 12; break;
        case 0x14:
        case 0x20: size = 10; break;
        case 0x21: size = 13; break;
        case 0xF0: size = 7; break;
        case 0xF1:
        case 0xF2:
        case 0xF3: size = 4; break;
        case 0x16:
        case 0x18:
        case 0x28:
        case 0x31:
            // The size is 9 header bytes plus the length at bytes 3-4: three 5-byte
            // acknowledgement entries give length 15 and size 24. A plain break would leave only
            // the switch and carry on with size 0, so the goto is needed to keep the tail for
            // later.
            if (i + 5 > buffer.size())
                goto done;
            size = 9u + le16(buffer, i + 3);
            break;
        default:
            // Only one byte is given up, so a packet head starting right behind an unknown code is
            // still found.
            ++i;
            if (skipped)
                ++*skipped;
            continue;
        }
        if (i + size > buffer.size())
            break;
        out.push_back(Packet{code, Bytes(buffer.begin() + std::ptrdiff_t(i), buffer.begin() + std::ptrdiff_t(i + size))});
        i += size;
    }
done:
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(i));
    return out;
}

std::vector<RxRecord> canRecords(const Packet& p)
{
    std::vector<RxRecord> out;
    static const uint8_t fdLen[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    size_t at = 9;
    while (at + 8 <= p.bytes.size()) {
        RxRecord r;
        r.id = le32(p.bytes, at);
        r.offset = le16(p.bytes, at + 4);
        r.flags = p.bytes[at + 6];
        r.dlc = p.bytes[at + 7];
        // A remote frame has no data whatever its DLC. DLC 10 means 16 bytes with the FD flag set
        // and 8 without it.
        size_t n = (r.flags & 0x02) ? 0 : ((r.flags & 0x04) ? fdLen[r.dlc & 15] : std::min<uint8_t>(r.dlc, 8));
        r.data.assign(p.bytes.begin() + std::ptrdiff_t(at + 8), p.bytes.begin() + std::ptrdiff_t(at + 8 + n));
        out.push_back(r);
        at += 8 + n;
    }
    return out;
}

std::vector<Packet> Host::readUntil(uint8_t pipe, const std::function<bool(const std::vector<Packet>&)>& done,
                                    uint32_t timeoutMs)
{
    // Parked packets come first, which keeps arrival order. The list must be empty afterwards,
    // because expect() appends the leftovers to it again.
    std::vector<Packet> packets = std::move(pipe == 0x82 ? unread82 : unread81);
    (pipe == 0x82 ? unread82 : unread81).clear();
    Bytes& pending = pipe == 0x82 ? pending82 : pending81;
    auto more = cutPackets(pending, &skipped);
    packets.insert(packets.end(), more.begin(), more.end());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(packets)) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        // The cast rounds down, so 0.4 ms left would become 0; adding 1 keeps the wait above zero.
        // Reads are cut into slices of at most 50 ms.
        uint32_t left = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
        uint32_t error = 0;
        Bytes got = readOnce(pipe, std::min<uint32_t>(left, 50), 512, &error);
        if (error && error != err::OperationAborted)
            break;
        pending.insert(pending.end(), got.begin(), got.end());
        more = cutPackets(pending, &skipped);
        packets.insert(packets.end(), more.begin(), more.end());
    }
    return packets;
}

// Only the first match is taken out; later packets with the same code are parked too. On a timeout
// everything read is parked and out stays untouched.
bool Host::expect(uint8_t pipe, uint8_t code, Packet& out, uint32_t timeoutMs)
{
    auto has = [code](const std::vector<Packet>& ps) {
        for (auto& p : ps)
            if (p.code == code)
                return true;
        return false;
    };
    auto packets = readUntil(pipe, has, timeoutMs);
    bool found = false;
    auto& unread = pipe == 0x82 ? unread82 : unread81;
    for (auto& p : packets) {
        if (!found && p.code == code) {
            out = p;
            found = true;
        } else {
            unread.push_back(p);
        }
    }
    return found;
}

// A parked packet that already has replyCode satisfies the wait at once, ahead of the answer to
// this command.
bool Host::exchange(const Bytes& command, uint8_t replyCode, Packet& reply, uint8_t pipe, uint32_t timeoutMs)
{
    if (writeOverlapped(0x02, command) != 0)
        return false;
    return expect(pipe, replyCode, reply, timeoutMs);
}

bool Host::openCan()
{
    Packet reply;
    return exchange(cmdOpenCan500k(), 0x14, reply) && reply.bytes.size() == 10 && reply.bytes[9] == 1;
}

virtual_adapter::Config fastConfig()
{
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    c.realtime = false;
    c.ackDelayUs = 0;
    return c;
}

} // namespace simtest
