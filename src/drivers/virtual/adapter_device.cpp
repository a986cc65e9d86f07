// The device side of a virtual adapter: commands on OUT 0x02, transmit batches on OUT 0x01 and
// everything the adapter sends back.
#include "adapter_impl.h"
#include "wire.h"

#include <algorithm>

namespace drivers::virtual_adapter {

using namespace wire;

namespace {

constexpr uint64_t kResetDelayUs = 20000; // the adapter finishes taking the reset command first

// Used for both the nominal and the data phase. The jump width may exceed neither seg2 nor 4: with
// seg2 = 3 the most accepted is 3, with seg2 = 8 it is 4.
bool validTiming(uint32_t bitrate, uint16_t prescaler, uint8_t seg1, uint8_t seg2, uint8_t sjw)
{
    return bitrate > 0 && prescaler >= 1 && prescaler <= 1024 && seg1 >= 1 && seg1 <= 16 && seg2 >= 1 && seg2 <= 8
        && sjw <= std::min<uint8_t>(seg2, 4);
}

// Size of the host command that starts at p (n bytes available), or 0 when it is unknown or
// incomplete.
size_t commandSize(const uint8_t* p, size_t n)
{
    // Reads p[2] unchecked, so the caller must have made sure of three bytes.
    switch (p[2]) {
    case 0x12: return 11;
    case 0x13: return 4;
    case 0x14: return 23;
    case 0x15: return 5;
    case 0x16:
    // Five header bytes hold the sync, the code and a 16-bit payload length; a length field of 4
    // gives a 9-byte command. Until the length field itself is there, the size is unknown.
    case 0x18: return n >= 5 ? 5u + get16(p + 3) : 0;
    case 0xA0:
    case 0xF0: return 3;
    case 0xF1:
    case 0xF3: return 11;
    // The count of data bytes sits at offset 7, after the sync, the code and a 32-bit address.
    case 0xF2: return n >= 8 ? 8u + p[7] : 0;
    default: return 0;
    }
}

// Makes a reply unacceptable to a correct host while keeping its size: a wrong length field
// where the reply has one, a broken sync where it has not.
void malform(uint8_t code, std::vector<uint8_t>& packet)
{
    if (packet.size() < 3)
        return;
    if (code >= 0xF0 || packet.size() < 9) {
        packet[1] = 0xA6;
        return;
    }
    // Only the length field changes: a reply that carried 9 now claims 10, with no byte added.
    uint16_t length = get16(packet.data() + 3);
    put16(packet.data() + 3, uint16_t(length + 1));
}

} // namespace

void AdapterImpl::emit(uint8_t pipe, const uint8_t* data, size_t n)
{
    // With nobody to read them the bytes are only counted, never queued, so a later open does not
    // find them.
    if (!ifaceLive_ || !present_ || !hasPipe(pipe)) {
        counters_.inBytesWithoutHost += n;
        return;
    }
    InStream& s = *stream(pipe);
    ++packetsEmitted_;
    // With garbageEvery = 3 the junk goes in ahead of the 3rd, 6th, 9th packet and so on. Packets
    // dropped above do not advance this count.
    if (config_.garbageEvery && packetsEmitted_ % config_.garbageEvery == 0) {
        static const uint8_t garbage[] = {0xDE, 0xAD, 0xBE, 0xEF};
        s.bytes.insert(s.bytes.end(), garbage, garbage + sizeof garbage);
        ++counters_.garbageInserted;
    }
    s.bytes.insert(s.bytes.end(), data, data + n);
    serve(s);
}

void AdapterImpl::replyOn(uint8_t pipe, uint8_t code, std::vector<uint8_t> packet)
{
    // Damage comes before holding, so a held reply is stored already malformed and clearing the
    // flag later does not repair it.
    if (malformed_[code] || config_.malformedReply == code) {
        malform(code, packet);
        ++counters_.malformedReplies;
    }
    if (hold_[code]) {
        held_.emplace_back(pipe, std::move(packet));
        return;
    }
    ++counters_.commandsAnswered;
    emit(pipe, packet);
}

void AdapterImpl::handleCommands(const uint8_t* data, size_t n)
{
    size_t i = 0;
    while (i < n) {
        // One write may carry several commands back to back. The first one that can't be sized
        // ends the loop, because without its size the start of the next is unknown; the commands
        // before it have already taken effect.
        const uint8_t* p = data + i;
        const size_t left = n - i;
        if (left < 3 || p[0] != kSync0 || p[1] != kSync1) {
            ++counters_.badCommands;
            return;
        }
        const size_t size = commandSize(p, left);
        if (size == 0 || size > left) {
            ++counters_.badCommands;
            return;
        }
        handleCommand(p, size);
        i += size;
    }
}

void AdapterImpl::handleCommand(const uint8_t* cmd, size_t n)
{
    const uint8_t code = cmd[2];
    // An ignored command is not carried out at all: it changes no device state besides the
    // counter.
    if (noReply_[code] || config_.noReply == code) {
        ++counters_.commandsIgnored;
        return;
    }
    const uint64_t now = nowUs();
    const uint32_t clock = deviceClock(now);
    switch (code) {
    case 0x12: {
        std::vector<uint8_t> payload(9);
        // The low 48 bits of the serial go out most significant byte first, with shifts of 40, 32,
        // 24, 16, 8 and 0.
        for (int i = 0; i < 6; ++i)
            payload[size_t(i)] = uint8_t(serial_ >> (40 - 8 * i));
        payload[6] = config_.firmware[0];
        payload[7] = config_.firmware[1];
        payload[8] = config_.firmware[2];
        replyOn(replyPipe(), code, framed(0x12, clock, payload));
        break;
    }
    case 0x13: {
        std::vector<uint8_t> payload(3);
        put16(payload.data(), uint16_t(config_.busBitrate / 1000));
        payload[2] = 0;
        replyOn(replyPipe(), code, framed(0x13, clock, payload));
        break;
    }
    case 0x14:
        commandOpenCan(cmd);
        break;
    case 0x15:
        terminator_ = cmd[4] != 0;
        // The reply carries code 0x20 and stays on 0x81 whatever replyPipe() says, yet the
        // malformed and hold faults still go by the command's code, 0x15.
        replyOn(0x81, code, framed(0x20, clock, {uint8_t(terminator_ ? 1 : 0)}));
        break;
    case 0x16:
        commandFilter(cmd + 5, n - 5);
        break;
    case 0x18:
        commandFdScan(cmd + 5, n - 5);
        break;
    // No reply is sent. The reset is only scheduled here, and the worker is woken so that it can
    // take the new time into account.
    case 0xA0:
        ++firmware_.resets;
        resetAtUs_ = now + kResetDelayUs;
        kickWorker();
        break;
    // Only 0xF0 to 0xF3 get here, since commandSize gives 0 for unknown codes and handleCommands
    // stops on that.
    default:
        commandIap(cmd, n);
        break;
    }
}

void AdapterImpl::commandOpenCan(const uint8_t* cmd)
{
    const uint8_t* c = cmd + 3;
    CanState s;
    s.fd = c[0] == 1;
    s.channel = c[1];
    s.nominalBitrate = get32(c + 2);
    s.nominalPrescaler = get16(c + 6);
    s.nominalTimeSeg1 = c[8];
    s.nominalTimeSeg2 = c[9];
    s.nominalSjw = c[10];
    s.dataBitrate = get32(c + 11);
    s.dataPrescaler = get16(c + 15);
    s.dataTimeSeg1 = c[17];
    s.dataTimeSeg2 = c[18];
    s.dataSjw = c[19];
    // The whole state is replaced below, so the running count has to be carried over.
    s.openCommands = can_.openCommands + 1;
    s.open = c[0] <= 1 && c[1] == 0
        && validTiming(s.nominalBitrate, s.nominalPrescaler, s.nominalTimeSeg1, s.nominalTimeSeg2, s.nominalSjw)
        && (!s.fd || validTiming(s.dataBitrate, s.dataPrescaler, s.dataTimeSeg1, s.dataTimeSeg2, s.dataSjw));
    // A refused open is stored too: it leaves the channel closed even if it was open before.
    can_ = s;
    const uint64_t now = nowUs();
    if (s.open) {
        busFreeUs_ = now;
        nextDiagUs_ = config_.diagIntervalMs ? now + uint64_t(config_.diagIntervalMs) * 1000 : 0;
        // Generated traffic counts from this moment; the mixed profile restarts its schedules when
        // it sees this value change.
        trafficStartUs_ = now;
        trafficCount_ = 0;
        kickWorker();
    } else {
        nextDiagUs_ = 0;
    }
    replyOn(replyPipe(), 0x14, framed(0x14, deviceClock(now), {uint8_t(s.open ? 1 : 0)}));
}

void AdapterImpl::commandFilter(const uint8_t* p, size_t n)
{
    if (n < 4) {
        ++counters_.badCommands;
        return;
    }
    const uint8_t sub = p[2];
    const uint8_t arg = p[3];
    uint8_t status = 0;
    bool withRules = false;
    if (arg != 0) {
        status = 1;
    } else if (sub == 0) {
        status = n == 4 ? 0 : 1;
        withRules = status == 0;
    } else if (sub == 1) {
        const uint8_t enabled = n >= 6 ? p[4] : 0;
        const uint8_t count = n >= 6 ? p[5] : 0;
        // Each rule takes 9 bytes, so two rules need exactly 24. Enabling without rules and
        // disabling with rules are both refused. More than 8 rules gives status 1, before the
        // configured slot limit can give 3.
        if (n < 6 || n != 6 + 9u * count || enabled > 1 || (enabled == 0) != (count == 0) || count > 8)
            status = 1;
        else if (count > config_.filterSlots)
            status = 3;
        std::vector<FilterRule> rules;
        // The length check above guarantees 9 bytes for each rule read here. The first bad rule
        // ends the loop through status.
        for (uint8_t i = 0; status == 0 && i < count; ++i) {
            const uint8_t* r = p + 6 + 9 * i;
            FilterRule rule{r[0], get32(r + 1), get32(r + 5)};
            // 29-bit identifiers for idType 1, 11-bit ones otherwise.
            const uint32_t limit = rule.idType == 1 ? 0x1FFFFFFFu : 0x7FFu;
            if (rule.idType > 1 || rule.first > limit || rule.second > limit)
                status = 2;
            rules.push_back(rule);
        }
        // Rules are collected aside and taken over only when all have passed, so a refused command
        // leaves the previous filter in force.
        if (status == 0) {
            filter_.enabled = enabled == 1;
            filter_.rules = rules;
        }
    } else {
        status = 1;
    }
    std::vector<uint8_t> out(8);
    out[0] = p[0];
    out[1] = p[1];
    out[2] = sub;
    out[3] = arg;
    out[4] = status;
    // These describe the filter after the command, which on a refusal is still the old one.
    out[5] = filter_.enabled ? 1 : 0;
    out[6] = uint8_t(filter_.rules.size());
    out[7] = uint8_t(config_.filterSlots);
    if (withRules) {
        for (const FilterRule& r : filter_.rules) {
            uint8_t b[9];
            b[0] = r.idType;
            put32(b + 1, r.first);
            put32(b + 5, r.second);
            out.insert(out.end(), b, b + 9);
        }
    }
    replyOn(replyPipe(), 0x16, framed(0x16, deviceClock(nowUs()), out));
}

void AdapterImpl::commandFdScan(const uint8_t* p, size_t n)
{
    if (n < 6) {
        ++counters_.badCommands;
        return;
    }
    const uint16_t seq = get16(p);
    const uint8_t sub = p[2];
    const uint8_t arg = p[3];
    const uint16_t op = get16(p + 4);
    uint8_t status = 0;
    uint16_t replyOp = 0;
    const uint64_t now = nowUs();
    if (arg != 0 || n != 6) {
        status = 1;
    } else if (sub == 0) {
        if (op != 0)
            status = 1;
        else if (scan_.active)
            status = 3;
        else {
            scan_ = FdScan();
            scan_.active = true;
            // The request's sequence number becomes the scan's id, and a later cancel must name it
            // in op.
            scan_.id = seq;
            scan_.nextUs = now + uint64_t(config_.fdScanStepMs) * 1000;
            replyOp = seq;
            kickWorker();
        }
    } else if (sub == 1) {
        if (scan_.active && !scan_.cancelled && op == scan_.id) {
            // The scan stays active and is made due at once, leaving its end to the worker. Until
            // then a new start gets status 3 and a second cancel status 4.
            scan_.cancelled = true;
            scan_.nextUs = now;
            replyOp = op;
            kickWorker();
        } else {
            status = 4;
            replyOp = op;
        }
    } else {
        status = 1;
    }
    std::vector<uint8_t> out(28, 0);
    put16(out.data(), seq);
    out[2] = sub;
    out[3] = arg;
    out[4] = 0; // kind: reply to a request
    out[5] = status;
    put16(out.data() + 6, replyOp);
    replyOn(replyPipe(), 0x18, framed(0x18, deviceClock(now), out));
}

void AdapterImpl::commandIap(const uint8_t* cmd, size_t n)
{
    const uint8_t code = cmd[2];
    uint8_t status = 0;
    FirmwareState& f = firmware_;
    if (code == 0xF0) {
        std::vector<uint8_t> out = {kSync0, kSync1, 0xF0, 0, 0, 0, 0};
        put32(out.data() + 3, config_.iapVersion);
        replyOn(replyPipe(), code, std::move(out));
        return;
    }
    if (code == 0xF1) {
        const uint32_t start = get32(cmd + 3);
        const uint32_t size = get32(cmd + 7);
        // Added in 64 bits so that the sum can't wrap: 0xFFFFFF00 + 0x200 gives 0x100000100, which
        // the range check can still compare correctly.
        const uint64_t end = uint64_t(start) + size;
        const bool inFlash = size > 0 && start >= config_.iapFlashBase
            && end <= uint64_t(config_.iapFlashBase) + config_.iapFlashSize;
        if (inFlash) {
            f.started = true;
            f.startAddress = start;
            f.imageSize = size;
            f.bytesReceived = 0;
            f.ended = false;
            f.addressChecksPassed = true;
            // An accepted start begins a new image and forgets the earlier blocks, whereas a
            // refused one leaves a transfer in progress where it was.
            f.blocks.clear();
        } else {
            status = 1;
            f.addressChecksPassed = false;
        }
    } else if (code == 0xF2) {
        FirmwareBlock block;
        block.address = get32(cmd + 3);
        const uint8_t length = cmd[7];
        block.bytes.assign(cmd + 8, cmd + n);
        // Blocks must arrive in order without gaps: with start 0x1000 and 32 bytes received, only
        // address 0x1020 is accepted. A refused block does not move the position, so the same
        // address can be sent again.
        if (!f.started || f.ended)
            status = 2;
        else if (length == 0 || length > 32 || block.address != f.startAddress + f.bytesReceived
                 || uint64_t(f.bytesReceived) + length > f.imageSize)
            status = 3;
        block.accepted = status == 0;
        if (block.accepted)
            f.bytesReceived += length;
        else
            f.addressChecksPassed = false;
        // Refused blocks are recorded as well, told apart by their accepted flag.
        f.blocks.push_back(std::move(block));
    } else {
        const uint32_t start = get32(cmd + 3);
        const uint32_t size = get32(cmd + 7);
        // The end command must repeat the start address and size, and the whole image must have
        // arrived. It succeeds once per start.
        if (f.started && !f.ended && start == f.startAddress && size == f.imageSize && f.bytesReceived == f.imageSize) {
            f.ended = true;
        } else {
            status = 4;
            f.addressChecksPassed = false;
        }
    }
    replyOn(replyPipe(), code, {kSync0, kSync1, code, status});
}

void AdapterImpl::resetDeviceState()
{
    // Only the open flag is cleared; the last timings and the count of open commands remain, as do
    // the filter, the terminator and the firmware state.
    can_.open = false;
    scan_ = FdScan();
    acks_.clear();
    bus_.clear();
    busFreeUs_ = 0;
    nextDiagUs_ = 0;
    trafficCount_ = 0;
    // With the held numbers forgotten, the next frame under any sequence number counts as new, not
    // as a retransmission.
    heldSeq_.reset();
    dropSeq_.reset();
    held_.clear();
}

} // namespace drivers::virtual_adapter
