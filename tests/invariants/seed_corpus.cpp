// The fuzz targets' seed inputs (see seed_corpus.h).
#include "seed_corpus.h"

namespace zorvik_fuzz {

// Builds the starting inputs for each fuzz target, as pairs of a name and raw bytes. seedCorpus
// picks a branch by target name, and a name it does not know gives an empty list. The sample
// records go into the mixed stream and into the batch seeds, and the device reply is used both
// inside the stream and, with its header cut off, alone. Well-formed packets are mixed with near
// misses, so accepting and rejecting paths are both reached from the start.
std::vector<RxRecord> sampleRecords()
{
    std::vector<RxRecord> r(5);
    r[0] = {0x123, 10, 0x00, 8, QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8)};
    r[1] = {0x1ABCDEF0, 250, 0x01, 3, QByteArray("\xAA\xBB\xCC", 3)};
    r[2] = {0x7FF, 500, 0x02, 5, QByteArray()};
    // In CAN FD length codes 13 means 32 bytes and 15 means 64, so the data sizes of this record
    // and the next agree with their fourth value.
    r[3] = {0x456, 750, 0x0C, 13, QByteArray(32, '\x5A')};
    r[4] = {0x10, 1000, 0x14, 15, QByteArray(64, '\xA5')};
    return r;
}

QByteArray sampleDeviceInfoReply()
{
    return framedReply(protocol::cmd::ReadDevice, 1234, QByteArray("\x01\x23\x45\x67\x89\xAB\x01\x02\x03", 9));
}

QByteArray sampleStream()
{
    QByteArray s;
    // The explicit length matters: without it QByteArray would stop at the leading zero byte and
    // add nothing.
    s += QByteArray("\x00\x11", 2);
    s += sampleDeviceInfoReply();
    s += framedReply(protocol::cmd::OpenCan, 5, QByteArray("\x01", 1));
    s += canBatch(0xFFFFFFF0u, sampleRecords());
    s += ackPacket(77, {{0x1234, 0, 1000}, {0x1235, 3, 1010}});
    // 0x77 is no known code, so the 5A is dropped as an unknown command and the A5 and 77 after it
    // as a sync mismatch.
    s += QByteArray("\x5A\xA5\x77", 3);
    s += framedReply(protocol::cmd::CanDiagnostic, 9, QByteArray("\x01\x02\x03\x04", 4));
    s += framedReply(protocol::cmd::Filter, 11, QByteArray(17, '\x01'));
    s += framedReply(protocol::cmd::FdScan, 12, QByteArray(28, '\x02'));
    s += framedReply(protocol::cmd::ResistorStatus, 13, QByteArray("\x01", 1));
    s += fixedReply(protocol::cmd::IapVersion, 7, '\x04');
    s += fixedReply(protocol::cmd::IapData, 4, '\x00');
    // A 0x31 header is judged only once nine bytes are there, so the check reads four bytes into
    // the next packet. Length 7 is no multiple of 5, yet only the 5A may be dropped for it, or the
    // packet behind would be lost.
    s += QByteArray("\x5A\xA5\x31\x07\x00", 5); // rejected header, rescanned
    s += framedReply(protocol::cmd::AutoBaud, 14, QByteArray("\xF4\x01\x00", 3));
    s += canBatch(5, sampleRecords()).left(10); // incomplete at the end
    return s;
}

Seeds seedCorpus(const std::string& target)
{
    Seeds seeds;
    if (target == "fuzz_stream_parser") {
        seeds.push_back({"mixed", sampleStream()});
        // The last 5A A5 has no code byte after it, so it must stay unconsumed.
        seeds.push_back({"garbage", QByteArray("\x01\x5A\x5A\xA5\xA5\x5A\x00\xFF\x5A\xA5", 10)});
        seeds.push_back({"length_pending", QByteArray("\x5A\xA5\x16\x08", 4)});
        // Host commands seen on the IN side: mostly unknown codes, and 0x12/0x14 whose fixed reply
        // sizes do not match the command sizes.
        protocol::CanBaudConfig config;
        config.nominalBitrate = 500000;
        seeds.push_back({"host_commands", protocol::GetReadDeviceCmdAt(13, 45, 30) + protocol::GetOpenCanCmd(config)
                                              + protocol::GetSetTerminalResistorCmd(0, true)
                                              + protocol::makeExtendedControlRequest(0x16, QByteArray(8, '\0'))
                                              + protocol::packTxBatch({dataFrame(0x123, 8)}, 1)
                                              + protocol::getIapDataCmd(0x08000000, QByteArray(32, '\x5A'))});
        seeds.push_back({"big_batch", canBatch(1, std::vector<RxRecord>(40, sampleRecords()[3]))});
    } else if (target == "fuzz_can_batch") {
        const auto records = sampleRecords();
        seeds.push_back({"mixed", canBatch(0xFFFFFFF0u, records)});
        for (size_t i = 0; i < records.size(); ++i)
            seeds.push_back({"single_" + std::to_string(i), canBatch(100, {records[i]})});
        // Bare records: the target also reads its input as the records of a batch.
        seeds.push_back({"records", canBatch(0, records).mid(9)});
    } else if (target == "fuzz_tx_ack") {
        seeds.push_back({"one", ackPacket(1, {{0x1234, 0, 1000}})});
        // The values sit at the 16-bit limits: 0xFFFF is followed by 0, and 0 by 65535.
        seeds.push_back({"two", ackPacket(0xFFFFFFFFu, {{0xFFFF, 0, 0}, {0x0000, 5, 65535}})});
        std::vector<AckEntry> many;
        for (int i = 0; i < 10; ++i)
            many.push_back({uint16_t(i), uint8_t(i % 2), uint16_t(i * 100)});
        seeds.push_back({"ten", ackPacket(42, many)});
    } else if (target == "fuzz_device_info") {
        QByteArray reply = sampleDeviceInfoReply();
        // This target takes the code byte and then the payload, hence the nine header bytes are
        // cut off. The next two seeds carry 8 and 11 payload bytes instead of 9.
        seeds.push_back({"reply", QByteArray(1, char(protocol::cmd::ReadDevice)) + reply.mid(9)});
        seeds.push_back({"short", QByteArray("\x12\x01\x02\x03\x04\x05\x06\x07\x08", 9)});
        seeds.push_back({"long", QByteArray("\x12\xFF\x00\x10\x0A\xBC\xDE\xFF\xFF\xFF\x00\x01", 12)});
    } else if (target == "fuzz_ext_reply_sizes") {
        // Triples of code and little-endian length: 17 and 80 fit 8 + 9n, while 18, 81 and 7 do
        // not.
        seeds.push_back({"filter", QByteArray("\x16\x11\x00\x16\x12\x00\x16\x50\x00\x16\x51\x00\x16\x07\x00", 15)});
        seeds.push_back({"scan", QByteArray("\x18\x1C\x00\x18\x1D\x00\x18\x1B\x00", 9)});
        seeds.push_back({"fixed", QByteArray("\x12\x09\x00\x21\x04\x00\xF0\x00\x00\xF3\x00\x00\x15\x01\x00", 15)});
    } else if (target == "fuzz_tx_pack") {
        using protocol::CanFrame;
        CanFrame remote = dataFrame(0x321, 0);
        remote.remote = true;
        remote.length = 4;
        remote.data.clear();
        CanFrame fd = dataFrame(0x1FFFFFFF, 20, true, true);
        fd.bitrateSwitch = true;
        CanFrame coded = dataFrame(0x100, 8);
        // The code no longer agrees with the 8 bytes the frame was built with.
        coded.dlc = 12;
        seeds.push_back({"classic", txPackInput(0x1234, {dataFrame(0x123, 8)})});
        seeds.push_back({"mixed", txPackInput(0xFFFF, {remote, fd, coded})});
        QList<CanFrame> ten;
        for (int i = 0; i < 10; ++i)
            ten.append(dataFrame(uint32_t(i), 8));
        seeds.push_back({"ten_classic", txPackInput(7, ten)});
        QList<CanFrame> five;
        for (int i = 0; i < 5; ++i)
            five.append(dataFrame(uint32_t(i), 64, true));
        seeds.push_back({"five_fd64", txPackInput(9, five)});
    }
    return seeds;
}

const std::vector<std::string>& fuzzTargets()
{
    // These names must equal the strings compared in seedCorpus, or a target gets no seeds.
    static const std::vector<std::string> targets{"fuzz_stream_parser", "fuzz_can_batch", "fuzz_tx_ack",
                                                  "fuzz_device_info", "fuzz_ext_reply_sizes", "fuzz_tx_pack"};
    return targets;
}

} // namespace zorvik_fuzz
