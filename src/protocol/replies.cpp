// Size rules of the adapter's replies and the device-information decoder.
#include "protocol/protocol.h"

namespace protocol {

int controlResponseSize(unsigned char code)
{
    switch (code) {
    case cmd::ReadDevice:
        return 18;
    case cmd::AutoBaud:
        return 12;
    case cmd::OpenCan:
        return 10;
    case cmd::ResistorStatus:
        return 10;
    case cmd::CanDiagnostic:
        return 13;
    case cmd::IapVersion:
        return 7;
    case cmd::IapStart:
    case cmd::IapData:
    case cmd::IapEnd:
        return 4;
    default:
        // 0x15 has no reply of its own: the adapter answers the resistor switch with 0x20.
        return -1;
    }
}

bool hasExtendedControlHeader(unsigned char code)
{
    return code == cmd::Filter || code == cmd::FdScan;
}

int extendedControlResponseSize(unsigned char code, unsigned short payloadLength)
{
    if (code == cmd::Filter && payloadLength > 7) {
        // An 8-byte filter header followed by up to eight 9-byte rules.
        if (payloadLength > 80 || (payloadLength - 8) % 9 != 0)
            return -1;
        return payloadLength + 9;
    }
    if (code == cmd::FdScan && payloadLength == 28)
        return 37;
    return -1;
}

QString ParseDeviceInfo(const void* reply, int size)
{
    if (reply == nullptr || size <= 9)
        return QString();
    const auto* p = static_cast<const unsigned char*>(reply);
    if (p[0] != cmd::ReadDevice)
        return QString();
    static const char kHex[] = "0123456789abcdef";
    QString serial;
    serial.reserve(12);
    for (int i = 1; i <= 6; ++i) {
        serial.append(QLatin1Char(kHex[p[i] >> 4]));
        serial.append(QLatin1Char(kHex[p[i] & 0x0F]));
    }
    const QString version = QStringLiteral("V%1.%2.%3").arg(p[7]).arg(p[8]).arg(p[9]);
    return QStringLiteral("%1-%2").arg(serial, version);
}

} // namespace protocol
