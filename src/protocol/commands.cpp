// Host-to-adapter command encoders. Each one builds its packet in a single allocation of the
// exact size and truncates every value to the width of its field; none of them can fail.
#include "common/le_bytes.h"
#include "protocol/protocol.h"

#include <QTime>

#include <algorithm>

namespace protocol {

namespace {

// Packet of `size` zero bytes with the sync pair and the command code already in place.
QByteArray commandPacket(unsigned char code, int size)
{
    QByteArray packet(size, '\0');
    unsigned char* p = le::mutableBytesOf(packet);
    p[0] = kSync0;
    p[1] = kSync1;
    p[2] = code;
    return packet;
}

QByteArray twoParameterCommand(unsigned char code, unsigned int first, unsigned int second)
{
    QByteArray packet = commandPacket(code, 11);
    unsigned char* p = le::mutableBytesOf(packet);
    le::write32(p + 3, first);
    le::write32(p + 7, second);
    return packet;
}

} // namespace

QByteArray GetReadDeviceCmdAt(int hour, int minute, int second)
{
    // Whole seconds only: the adapter sets its clock from this and the sub-second part would be
    // stale by the time the command is written anyway.
    const qint64 seconds = qint64(hour) * 3600 + qint64(minute) * 60 + qint64(second);
    QByteArray packet = commandPacket(cmd::ReadDevice, 11);
    le::write64(le::mutableBytesOf(packet) + 3, static_cast<uint64_t>(seconds * 1000000));
    return packet;
}

QByteArray GetReadDeviceCmd()
{
    const QTime now = QTime::currentTime();
    return GetReadDeviceCmdAt(now.hour(), now.minute(), now.second());
}

QByteArray GetAutoCanBaud(int mode)
{
    QByteArray packet = commandPacket(cmd::AutoBaud, 4);
    le::mutableBytesOf(packet)[3] = static_cast<unsigned char>(mode);
    return packet;
}

QByteArray GetOpenCanCmd(const CanBaudConfig& config)
{
    QByteArray packet = commandPacket(cmd::OpenCan, 3 + kCanBaudConfigSize);
    unsigned char* p = le::mutableBytesOf(packet) + 3;
    p[0] = config.canFd;
    p[1] = config.channel;
    le::write32(p + 2, config.nominalBitrate);
    le::write16(p + 6, config.nominalPrescaler);
    p[8] = config.nominalTimeSeg1;
    p[9] = config.nominalTimeSeg2;
    p[10] = config.nominalSjw;
    le::write32(p + 11, config.dataBitrate);
    le::write16(p + 15, config.dataPrescaler);
    p[17] = config.dataTimeSeg1;
    p[18] = config.dataTimeSeg2;
    p[19] = config.dataSjw;
    return packet;
}

QByteArray GetSetTerminalResistorCmd(unsigned char channel, bool on)
{
    QByteArray packet = commandPacket(cmd::TerminalResistor, 5);
    unsigned char* p = le::mutableBytesOf(packet);
    p[3] = channel;
    p[4] = on ? 1 : 0;
    return packet;
}

QByteArray makeExtendedControlRequest(unsigned char command, const QByteArray& payload)
{
    QByteArray packet = commandPacket(command, 5 + int(payload.size()));
    unsigned char* p = le::mutableBytesOf(packet);
    le::write16(p + 3, static_cast<uint16_t>(payload.size()));
    if (!payload.isEmpty())
        std::copy(payload.cbegin(), payload.cend(), packet.begin() + 5);
    return packet;
}

QByteArray GetResetCmd()
{
    return commandPacket(cmd::Reset, 3);
}

QByteArray getIapVersionCmd()
{
    return commandPacket(cmd::IapVersion, 3);
}

QByteArray getIapStartCmd(unsigned int first, unsigned int second)
{
    return twoParameterCommand(cmd::IapStart, first, second);
}

QByteArray getIapDataCmd(unsigned int address, QByteArray block)
{
    QByteArray packet = commandPacket(cmd::IapData, 8 + int(block.size()));
    unsigned char* p = le::mutableBytesOf(packet);
    le::write32(p + 3, address);
    p[7] = static_cast<unsigned char>(block.size());
    if (!block.isEmpty())
        std::copy(block.cbegin(), block.cend(), packet.begin() + 8);
    return packet;
}

QByteArray getIapEndCmd(unsigned int first, unsigned int second)
{
    return twoParameterCommand(cmd::IapEnd, first, second);
}

} // namespace protocol
