// Command encoders, reply size rules and the device-information text.
#include "hex.h"

#include "protocol/protocol.h"

#include <QTime>
#include <gtest/gtest.h>

using namespace protocol;

namespace {

// Pins down the byte layout of the commands and the rules for reading replies, mostly as tables of
// input and expected value. Encoded commands start with 5A A5 and a command code, and their
// multi-byte numbers go low byte first. For replies, the size functions give the total packet size
// or -1 when the code or length allows none. The last tests cover the device text and the
// conversion between dlc and length. The tests share no state and can run in any order.
struct EncodedCase {
    const char* name;
    QByteArray actual;
    QByteArray expected;
};

TEST(ProtocolCommands, EncodersProduceTheWireBytes)
{
    // canFd, channel and the data-phase fields are left at their defaults, which the expected
    // bytes show as zeros. The bit has 1 + 11 + 4 = 16 quanta, and 500000 is 0x0007A120, sent as
    // 20 A1 07 00.
    CanBaudConfig classic500;
    classic500.nominalBitrate = 500000;
    classic500.nominalPrescaler = 6;
    classic500.nominalTimeSeg1 = 11;
    classic500.nominalTimeSeg2 = 4;
    classic500.nominalSjw = 1;

    // The bytes are nearly all different, so swapped fields or a wrong byte order change the
    // result. The values need not form a usable bit timing.
    CanBaudConfig fd;
    fd.canFd = 1;
    fd.channel = 2;
    fd.nominalBitrate = 0x01020304;
    fd.nominalPrescaler = 0x0506;
    fd.nominalTimeSeg1 = 7;
    fd.nominalTimeSeg2 = 8;
    fd.nominalSjw = 9;
    fd.dataBitrate = 0x0A0B0C0D;
    fd.dataPrescaler = 0x0E0F;
    fd.dataTimeSeg1 = 0x10;
    fd.dataTimeSeg2 = 0x11;
    fd.dataSjw = 0x12;

    QByteArray block32;
    for (int i = 0; i < 32; ++i)
        block32.append(char(0xC0 + i));

    // The time of day is sent as microseconds since midnight in 8 bytes. 13:45:30 is 49530 s, or
    // 49530000000 = 0x0B8837D280, which no longer fits in 32 bits.
    const EncodedCase cases[] = {
        {"read device 13:45:30", GetReadDeviceCmdAt(13, 45, 30), hex("5AA512" "80D237880B000000")},
        {"read device midnight", GetReadDeviceCmdAt(0, 0, 0), hex("5AA512" "0000000000000000")},
        {"read device 23:59:59", GetReadDeviceCmdAt(23, 59, 59), hex("5AA512" "C01DC81D14000000")},
        {"auto baud 0", GetAutoCanBaud(0), hex("5AA51300")},
        {"auto baud low byte", GetAutoCanBaud(0x1234), hex("5AA51334")},
        {"open classic 500k", GetOpenCanCmd(classic500),
         hex("5AA514" "0000" "20A10700" "0600" "0B0401" "000000000000000000")},
        {"open fd", GetOpenCanCmd(fd),
         hex("5AA514" "0102" "04030201" "0605" "070809" "0D0C0B0A" "0F0E" "101112")},
        {"resistor on", GetSetTerminalResistorCmd(0, true), hex("5AA5150001")},
        {"resistor off ch 3", GetSetTerminalResistorCmd(3, false), hex("5AA5150300")},
        {"extended 0x16", makeExtendedControlRequest(0x16, hex("010203")), hex("5AA5160300010203")},
        {"extended empty", makeExtendedControlRequest(0x18, QByteArray()), hex("5AA5180000")},
        {"reset", GetResetCmd(), hex("5AA5A0")},
        {"iap version", getIapVersionCmd(), hex("5AA5F0")},
        {"iap start", getIapStartCmd(0x11223344, 0xAABBCCDD), hex("5AA5F1" "44332211" "DDCCBBAA")},
        {"iap end", getIapEndCmd(1, 0xFFFFFFFF), hex("5AA5F3" "01000000" "FFFFFFFF")},
        {"iap data 32", getIapDataCmd(0x08004000, block32), hex("5AA5F2" "00400008" "20") + block32},
        {"iap data 1", getIapDataCmd(0, hex("EE")), hex("5AA5F2" "00000000" "01" "EE")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual.toHex(' '), c.expected.toHex(' ')) << c.name;
}

TEST(ProtocolCommands, ExtendedRequestCarriesLargePayloadsWhole)
{
    // 300 is 0x012C, so the length needs both of its bytes, 2C 01. With the 5 header bytes the
    // packet has 305.
    QByteArray payload(300, '\x7E');
    const QByteArray packet = makeExtendedControlRequest(0x16, payload);
    ASSERT_EQ(packet.size(), 305);
    EXPECT_EQ(packet.left(5), hex("5AA5162C01"));
    EXPECT_EQ(packet.mid(5), payload);
}

TEST(ProtocolCommands, ReadDeviceUsesTheLocalTimeOfDay)
{
    const QTime before = QTime::currentTime();
    const QByteArray packet = GetReadDeviceCmd();
    const QTime after = QTime::currentTime();
    // A second boundary may pass between the reads; the command matches one of the two.
    const QByteArray a = GetReadDeviceCmdAt(before.hour(), before.minute(), before.second());
    // Each command is rebuilt from its own clock reading, so a change from 23:59:59 to midnight in
    // between is covered too.
    const QByteArray b = GetReadDeviceCmdAt(after.hour(), after.minute(), after.second());
    EXPECT_TRUE(packet == a || packet == b) << packet.toHex(' ').constData();
}

TEST(ProtocolReplies, FixedReplySizes)
{
    // -1 means that the code alone does not settle the size. 0x16 and 0x18 are among these because
    // their size depends on the length field, tested further down.
    const std::pair<unsigned char, int> cases[] = {
        {0x12, 18}, {0x13, 12}, {0x14, 10}, {0x20, 10}, {0x21, 13}, {0xF0, 7}, {0xF1, 4}, {0xF2, 4},
        {0xF3, 4}, {0x15, -1}, {0x16, -1}, {0x18, -1}, {0x28, -1}, {0x31, -1}, {0x32, -1},
        {0xA0, -1}, {0x00, -1}, {0xFF, -1},
    };
    for (const auto& [code, size] : cases)
        EXPECT_EQ(controlResponseSize(code), size) << "code " << int(code);
}

TEST(ProtocolReplies, ExtendedHeaderOnlyForFilterAndScan)
{
    for (int code = 0; code < 256; ++code)
        EXPECT_EQ(hasExtendedControlHeader(static_cast<unsigned char>(code)), code == 0x16 || code == 0x18) << code;
}

TEST(ProtocolReplies, ExtendedReplySizes)
{
    struct Case {
        unsigned char code;
        unsigned short length;
        int size;
    };
    // An accepted size is the length plus 9. The lengths accepted for 0x16 fit 8 + 9k with k from
    // 0 to 8: 8, 17, 71 and 80 pass, while 18 is off the step and 89 would need k = 9. For 0x18
    // only 28 passes, and codes without the extended header give -1 at any length tried.
    const Case cases[] = {
        {0x16, 8, 17},  {0x16, 17, 26}, {0x16, 80, 89}, {0x16, 18, -1}, {0x16, 89, -1},
        {0x16, 7, -1},  {0x16, 0, -1},  {0x16, 81, -1}, {0x16, 71, 80}, {0x16, 0xFFFF, -1},
        {0x18, 28, 37}, {0x18, 29, -1}, {0x18, 27, -1}, {0x18, 0, -1},  {0x12, 9, -1},
        {0x28, 16, -1}, {0x31, 5, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extendedControlResponseSize(c.code, c.length), c.size)
            << "code " << int(c.code) << " length " << c.length;
}

TEST(ProtocolReplies, DeviceInformationText)
{
    struct Case {
        const char* name;
        QByteArray reply;
        int size; // -1: the whole reply
        QString text;
    };
    // After the code byte come six bytes printed as lower-case hex with their leading zeros, then
    // three printed in decimal without padding, so 00 0A 64 becomes V0.10.100. At least 10 bytes
    // are needed, and the count passed in decides, even if the buffer holds more.
    const Case cases[] = {
        {"typical", hex("12 0123456789AB 010203"), -1, "0123456789ab-V1.2.3"},
        {"count of 9", hex("12 0123456789AB 010203"), 9, ""},
        {"zero padded", hex("12 000A0B0C0D0E 000A64"), -1, "000a0b0c0d0e-V0.10.100"},
        {"max values", hex("12 FFFFFFFFFFFF FFFFFF"), -1, "ffffffffffff-V255.255.255"},
        {"extra bytes ignored", hex("12 010101010101 010101 EEEE"), -1, "010101010101-V1.1.1"},
        {"wrong code", hex("14 0123456789AB 010203"), -1, ""},
        {"empty", QByteArray(), -1, ""},
    };
    for (const auto& c : cases) {
        const int size = c.size < 0 ? int(c.reply.size()) : c.size;
        EXPECT_EQ(ParseDeviceInfo(c.reply.constData(), size), c.text) << c.name;
    }
    EXPECT_TRUE(ParseDeviceInfo(nullptr, 10).isEmpty());
}

TEST(ProtocolDlc, CodesAndLengths)
{
    const int fdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (unsigned code = 0; code < 16; ++code) {
        EXPECT_EQ(dlcToLength(code, true), fdLengths[code]) << code;
        // Classic codes 9 to 15 are valid but mean 8 bytes, so they cannot be recovered from the
        // length.
        EXPECT_EQ(dlcToLength(code, false), code > 8 ? 8 : int(code)) << code;
        EXPECT_EQ(lengthToDlc(unsigned(fdLengths[code]), true), int(code)) << code;
    }
    EXPECT_EQ(dlcToLength(16, true), -1);
    EXPECT_EQ(dlcToLength(0xFF, false), -1);
    for (unsigned length : {9u, 12u, 64u})
        EXPECT_EQ(lengthToDlc(length, false), -1) << length;
    // Lengths between two FD steps are refused rather than rounded up: 13 does not become 16.
    for (unsigned length : {9u, 13u, 33u, 63u, 65u, 255u})
        EXPECT_EQ(lengthToDlc(length, true), -1) << length;
}

} // namespace
