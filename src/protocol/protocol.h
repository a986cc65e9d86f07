// Wire format of the adapter: packet framing, command encoders, reply size rules and decoders,
// transmit batches and acknowledgements, the IN stream parser and the CAN batch decoder.
// Pure functions on byte arrays: no state, no I/O, no event machinery; callable from any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace protocol {

// Sync bytes that start every packet in either direction.
constexpr unsigned char kSync0 = 0x5A;
constexpr unsigned char kSync1 = 0xA5;

// Command codes.
namespace cmd {
constexpr unsigned char ReadDevice = 0x12;
constexpr unsigned char AutoBaud = 0x13;
constexpr unsigned char OpenCan = 0x14;
constexpr unsigned char TerminalResistor = 0x15;
constexpr unsigned char Filter = 0x16;
constexpr unsigned char FdScan = 0x18;
constexpr unsigned char ResistorStatus = 0x20;
constexpr unsigned char CanDiagnostic = 0x21;
constexpr unsigned char CanBatch = 0x28;
constexpr unsigned char TxAck = 0x31;
constexpr unsigned char TxBatch = 0x32;
constexpr unsigned char Reset = 0xA0;
constexpr unsigned char IapVersion = 0xF0;
constexpr unsigned char IapStart = 0xF1;
constexpr unsigned char IapData = 0xF2;
constexpr unsigned char IapEnd = 0xF3;
} // namespace cmd

// Limits shared by the encoders, decoders and the transmit path.
constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;
constexpr int kMaxBatchFrames = 10;
constexpr int kMaxBatchPayload = 376;
constexpr int kMaxBatchBytes = 384;

// One CAN or CAN FD frame as it travels between the layers.
struct CanFrame {
    quint64 timestampUs = 0;
    quint32 id = 0;
    quint32 seq = 0;
    quint32 trackId = 0;
    qint32 channel = 0;
    qint32 direction = -1;
    quint8 txErrors = 0;
    quint8 rxErrors = 0;
    quint8 busState = 0;
    quint8 lastErrorCode = 0;
    quint8 txFlag = 0;
    quint8 length = 0;
    quint8 dlc = 0xFF;
    bool extended = false;
    bool fd = false;
    bool bitrateSwitch = false;
    bool errorStateIndicator = false;
    bool remote = false;
    bool errorFlag = false;
    quint8 detailFlag = 1;
    QByteArray data;
};

// Body of the open-CAN command, 20 bytes on the wire (encoded field by field, never cast).
struct CanBaudConfig {
    quint8 canFd = 0;
    quint8 channel = 0;
    quint32 nominalBitrate = 0;
    quint16 nominalPrescaler = 0;
    quint8 nominalTimeSeg1 = 0;
    quint8 nominalTimeSeg2 = 0;
    quint8 nominalSjw = 0;
    quint32 dataBitrate = 0;
    quint16 dataPrescaler = 0;
    quint8 dataTimeSeg1 = 0;
    quint8 dataTimeSeg2 = 0;
    quint8 dataSjw = 0;
};
constexpr int kCanBaudConfigSize = 20;

// A CAN FD frame's data length for each DLC code (codes up to 8 are the length itself).
inline constexpr unsigned char kFdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// Data length of a DLC code: classic codes above 8 mean 8 bytes, FD codes 9..15 mean 12..64;
// -1 for codes above 15.
int dlcToLength(unsigned dlc, bool fd);
// DLC code of a data length, or -1 when no code has that length (classic: above 8).
int lengthToDlc(unsigned length, bool fd);

// Host-to-adapter commands.
QByteArray GetReadDeviceCmd();
QByteArray GetReadDeviceCmdAt(int hour, int minute, int second); // the same command for a given time of day
QByteArray GetAutoCanBaud(int mode);
QByteArray GetOpenCanCmd(const CanBaudConfig& config);
QByteArray GetSetTerminalResistorCmd(unsigned char channel, bool on);
QByteArray makeExtendedControlRequest(unsigned char command, const QByteArray& payload);
QByteArray GetResetCmd();
QByteArray getIapVersionCmd();
QByteArray getIapStartCmd(unsigned int first, unsigned int second);
QByteArray getIapDataCmd(unsigned int address, QByteArray block);
QByteArray getIapEndCmd(unsigned int first, unsigned int second);

// Reply size rules: exact packet size, or -1.
int controlResponseSize(unsigned char code);
bool hasExtendedControlHeader(unsigned char code);
int extendedControlResponseSize(unsigned char code, unsigned short payloadLength);

// Device information text "<12 hex digits>-V<major>.<minor>.<patch>" from the short 0x12 reply, or empty.
QString ParseDeviceInfo(const void* reply, int size);

// Transmit batch (0x32). Empty when the frame count or any frame is unfit.
bool isFrameFitForTx(const CanFrame& frame);
QByteArray packTxBatch(const QList<CanFrame>& frames, unsigned short baseSeq);

#pragma pack(push, 1)
struct ZorvikTxAckPayload {
    quint16 seq;
    quint8 status;
    quint16 timeOffsetUs;
};
#pragma pack(pop)

struct ZorvikTxAckBatch {
    quint16 sync = 0;
    quint8 command = 0;
    quint16 payloadLength = 0;
    quint32 baseTimeUs = 0;
    QList<ZorvikTxAckPayload> entries;
};

int txAckPacketSize(unsigned short payloadLength);
bool decodeTxAckBatch(const QByteArray& packet, ZorvikTxAckBatch& batch);

// IN stream parsing.
struct ParsedPacket {
    quint8 command = 0;
    QByteArray packet;
};

enum class DiscardReason : int {
    SyncMismatch = 0,
    UnknownCommand = 1,
    InvalidAckLength = 2,
    InvalidCanLength = 3,
    InvalidCanDiagnosticLength = 4,
    InvalidControlLength = 5,
};
const char* discardReasonText(DiscardReason reason);

struct DiscardedSpan {
    qint32 offset = 0;
    qint32 length = 0;
    DiscardReason reason = DiscardReason::SyncMismatch;
};

// A packet cut out of the caller's buffer without copying it: its bytes are
// data[offset, offset + size) of the buffer that was parsed.
struct PacketSpan {
    quint8 command = 0;
    qint32 offset = 0;
    qint32 size = 0;
};

// Cuts the whole packets at the start of data[0, size): `consumed` is the count of bytes decided
// (packets and discarded bytes); the rest is an incomplete packet to parse again with more bytes.
// `discards`, when given, is emptied and receives the dropped bytes, adjacent ones of the same
// reason merged.
QList<ParsedPacket> parseRawUsbStream(const unsigned char* data, int size, int& consumed,
                                      QList<DiscardedSpan>* discards);
// The same cut, reported as spans of `data` into `packets`, which is emptied first but keeps its
// capacity: a list reused from read to read stops allocating once it has held the largest read.
void parseRawUsbStream(const unsigned char* data, int size, int& consumed, QList<PacketSpan>& packets,
                       QList<DiscardedSpan>* discards);

// Appends the frames of one whole 0x28 packet to `frames`, or returns false and leaves `frames`
// as it was. The payloads of one batch share a single allocation (each still a QByteArray of its
// own, null-terminated, copied on the first write), so a batch costs one allocation, not one per
// frame.
bool buildCanFramesFromBatch(const QByteArray& packet, QList<CanFrame>& frames);
bool buildCanFramesFromBatch(const unsigned char* packet, int size, QList<CanFrame>& frames);

} // namespace protocol
