// Throughput of the wire codecs on one core: transmit batch packing, the IN 0x81 receive path
// (reassembly, stream cutting and CAN batch decoding through usbdevice::processDataResponse, fed
// in 512-byte reads as a high-speed adapter delivers them) and acknowledgement decoding.
//
// The memcpy benchmark copies the very bytes of the receive stream with the same 512-byte
// granularity, so the two rates can be compared; main() prints that ratio after the run together
// with the decode rate in frames per second, as "key=value" lines that bench/run collects.
// BM_RxStreamDecodeOwnPayloads shows what a separate allocation per frame payload would add.
#include "usbdevice/usbdevice.h"
#include "protocol/protocol.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

using usbdev::usbdevice;

namespace {

constexpr int kReadSize = 512;             // one high-speed bulk packet per IN 0x81 read
constexpr size_t kStreamBytes = 2u << 20;  // long enough to leave the caches' first levels
constexpr int kFlushFrames = 1000;         // the receive loop hands frames on at this count

void put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A stream of 0x28 batches as the adapter sends them, built byte by byte. Each batch fits one
// high-speed packet; its records carry `dataBytes` each (classic: DLC = length; FD: 64 bytes,
// DLC 15). Returns the number of frames in the stream.
uint64_t buildRxStream(std::vector<uint8_t>& out, size_t targetBytes, int dataBytes, bool fd)
{
    const int recordSize = 8 + dataBytes;
    const int perBatch = (kReadSize - 9) / recordSize;
    const uint8_t dlc = fd ? uint8_t(15) : uint8_t(dataBytes);
    const uint8_t flags = fd ? uint8_t(0x04 | 0x08) : uint8_t(0);
    uint64_t frames = 0;
    uint32_t clock = 1000;
    uint32_t counter = 0;
    out.clear();
    while (out.size() < targetBytes) {
        out.push_back(0x5A);
        out.push_back(0xA5);
        out.push_back(0x28);
        put16(out, uint16_t(perBatch * recordSize));
        put32(out, clock);
        for (int r = 0; r < perBatch; ++r) {
            put32(out, 0x100 + (counter % 0x700));
            put16(out, uint16_t(r * 20));
            out.push_back(flags);
            out.push_back(dlc);
            for (int i = 0; i < dataBytes; ++i)
                out.push_back(uint8_t(counter >> (8 * (i % 4))));
            ++counter;
        }
        frames += uint64_t(perBatch);
        clock += 1000;
    }
    return frames;
}

const std::vector<uint8_t>& classicStream(uint64_t* frames)
{
    static uint64_t count = 0;
    static const std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> s;
        count = buildRxStream(s, kStreamBytes, 8, false);
        return s;
    }();
    *frames = count;
    return stream;
}

const std::vector<uint8_t>& fdStream(uint64_t* frames)
{
    static uint64_t count = 0;
    static const std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> s;
        count = buildRxStream(s, kStreamBytes, 64, true);
        return s;
    }();
    *frames = count;
    return stream;
}

const std::vector<uint8_t>& streamFor(int kind, uint64_t* frames)
{
    return kind == 0 ? classicStream(frames) : fdStream(frames);
}

QList<protocol::CanFrame> txFrames(int count, int length, bool fd)
{
    QList<protocol::CanFrame> frames;
    for (int i = 0; i < count; ++i) {
        protocol::CanFrame f;
        f.id = 0x100 + quint32(i);
        f.fd = fd;
        f.bitrateSwitch = fd;
        f.length = quint8(length);
        f.data = QByteArray(length, char(0x55 + i));
        frames.append(f);
    }
    return frames;
}

void packBatch(benchmark::State& state, int count, int length, bool fd)
{
    const QList<protocol::CanFrame> frames = txFrames(count, length, fd);
    unsigned short seq = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        QByteArray packet = protocol::packTxBatch(frames, seq);
        benchmark::DoNotOptimize(packet.constData());
        bytes += packet.size();
        seq = static_cast<unsigned short>(seq + count);
    }
    if (bytes == 0)
        state.SkipWithError("packTxBatch refused the batch");
    state.SetBytesProcessed(bytes);
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()) * count, benchmark::Counter::kIsRate);
}

void BM_PackTxBatch_Classic10(benchmark::State& state) { packBatch(state, 10, 8, false); }
void BM_PackTxBatch_Fd5x64(benchmark::State& state) { packBatch(state, 5, 64, true); }

// One pass feeds the whole stream through processDataResponse in 512-byte reads and hands the
// frames on every 1000, as the IN 0x81 loop does. With ownPayloads every decoded payload is then
// given an allocation of its own, as a decoder that copies each frame's bytes into a fresh
// QByteArray does (the shared per-batch block is let go): the difference between the two is the
// price of one malloc and free per frame.
void runRxStreamDecode(benchmark::State& state, bool ownPayloads)
{
    uint64_t streamFrames = 0;
    const std::vector<uint8_t>& stream = streamFor(int(state.range(0)), &streamFrames);
    usbdevice* dev = usbdevice::instance();
    QByteArray fragment;
    fragment.reserve(16384);
    QList<protocol::CanFrame> held;
    held.reserve(2000);
    uint64_t decoded = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kReadSize) {
            const size_t n = std::min<size_t>(kReadSize, stream.size() - at);
            const qsizetype first = held.size();
            decoded += uint64_t(dev->processDataResponse(stream.data() + at, static_cast<unsigned long>(n), fragment, held));
            for (qsizetype i = first; ownPayloads && i < held.size(); ++i) {
                QByteArray& data = held[i].data;
                if (!data.isEmpty())
                    data = QByteArray(data.constData(), data.size());
            }
            if (held.size() >= kFlushFrames) {
                benchmark::DoNotOptimize(held.constData());
                held.clear();
                held.reserve(2000);
            }
        }
    }
    const uint64_t expected = streamFrames * uint64_t(state.iterations());
    if (decoded != expected) {
        state.SkipWithError("decoded frame count differs from the stream's");
        return;
    }
    state.SetBytesProcessed(int64_t(stream.size()) * int64_t(state.iterations()));
    state.counters["frames_per_s"] = benchmark::Counter(double(decoded), benchmark::Counter::kIsRate);
}

void BM_RxStreamDecode(benchmark::State& state) { runRxStreamDecode(state, false); }
void BM_RxStreamDecodeOwnPayloads(benchmark::State& state) { runRxStreamDecode(state, true); }

// The same bytes, the same 512-byte pieces, copied into a buffer of the stream's size.
void BM_MemcpySameStream(benchmark::State& state)
{
    uint64_t streamFrames = 0;
    const std::vector<uint8_t>& stream = streamFor(int(state.range(0)), &streamFrames);
    std::vector<uint8_t> target(stream.size());
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kReadSize) {
            const size_t n = std::min<size_t>(kReadSize, stream.size() - at);
            std::memcpy(target.data() + at, stream.data() + at, n);
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(stream.size()) * int64_t(state.iterations()));
    state.counters["frames_per_s"] =
        benchmark::Counter(double(streamFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Reference point, not the library: the leanest decoder of the same stream this program can
// offer (fixed 80-byte records into a preallocated array, the same 512-byte reads and carry-over
// of incomplete packets, no checks beyond the sizes). It shows how far the memcpy rate is
// reachable at all for a decoder that writes a record per frame.
struct LeanFrame {
    uint64_t timestampUs;
    uint32_t id;
    uint8_t flags, length, channel, reserved;
    uint8_t data[64];
};

void BM_RxStreamLeanReference(benchmark::State& state)
{
    uint64_t streamFrames = 0;
    const std::vector<uint8_t>& stream = streamFor(int(state.range(0)), &streamFrames);
    static const uint8_t fdLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    std::vector<LeanFrame> out(4096);
    std::vector<uint8_t> carry(16384);
    size_t carried = 0;
    uint64_t decoded = 0;
    for (auto _ : state) {
        size_t used = 0;
        for (size_t at = 0; at < stream.size(); at += kReadSize) {
            const size_t n = std::min<size_t>(kReadSize, stream.size() - at);
            std::memcpy(carry.data() + carried, stream.data() + at, n);
            carried += n;
            size_t i = 0;
            while (i + 9 <= carried) {
                const uint8_t* p = carry.data() + i;
                const size_t size = 9u + size_t(p[3] | (p[4] << 8));
                if (i + size > carried)
                    break;
                const uint32_t base = uint32_t(p[5]) | uint32_t(p[6]) << 8 | uint32_t(p[7]) << 16 | uint32_t(p[8]) << 24;
                for (size_t r = 9; r + 8 <= size;) {
                    if (used == out.size())
                        used = 0;
                    LeanFrame& f = out[used++];
                    std::memcpy(&f.id, p + r, 4);
                    f.timestampUs = base + uint32_t(p[r + 4] | (p[r + 5] << 8));
                    f.flags = p[r + 6];
                    const uint8_t len = (f.flags & 0x04) ? fdLength[p[r + 7] & 15] : std::min<uint8_t>(p[r + 7], 8);
                    f.length = len;
                    std::memcpy(f.data, p + r + 8, len);
                    r += 8 + len;
                    ++decoded;
                }
                i += size;
            }
            std::memmove(carry.data(), carry.data() + i, carried - i);
            carried -= i;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(stream.size()) * int64_t(state.iterations()));
    state.counters["frames_per_s"] = benchmark::Counter(double(decoded), benchmark::Counter::kIsRate);
}

QByteArray ackPacket(int entries)
{
    std::vector<uint8_t> b = {0x5A, 0xA5, 0x31};
    put16(b, uint16_t(entries * 5));
    put32(b, 123456);
    for (int i = 0; i < entries; ++i) {
        put16(b, uint16_t(0x1000 + i));
        b.push_back(0);
        put16(b, uint16_t(100 * i));
    }
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

void BM_DecodeTxAckBatch10(benchmark::State& state)
{
    const QByteArray packet = ackPacket(10);
    int64_t entries = 0;
    for (auto _ : state) {
        protocol::ZorvikTxAckBatch batch;
        if (!protocol::decodeTxAckBatch(packet, batch)) {
            state.SkipWithError("decodeTxAckBatch refused the packet");
            return;
        }
        benchmark::DoNotOptimize(batch.entries.constData());
        entries += batch.entries.size();
    }
    state.SetBytesProcessed(int64_t(packet.size()) * int64_t(state.iterations()));
    state.counters["acks_per_s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PackTxBatch_Classic10);
BENCHMARK(BM_PackTxBatch_Fd5x64);
BENCHMARK(BM_RxStreamDecode)->ArgName("fd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RxStreamDecodeOwnPayloads)->ArgName("fd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RxStreamLeanReference)->ArgName("fd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySameStream)->ArgName("fd")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeTxAckBatch10);

// Keeps the console output and remembers each run's rates for the summary lines.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(OutputOptions options) : ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            Rates& r = rates[run.benchmark_name()];
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end())
                r.bytesPerSecond = bytes->second.value;
            const auto frames = run.counters.find("frames_per_s");
            if (frames != run.counters.end())
                r.framesPerSecond = frames->second.value;
        }
    }
    struct Rates {
        double bytesPerSecond = 0;
        double framesPerSecond = 0;
    };
    std::map<std::string, Rates> rates;
};

} // namespace

int main(int argc, char** argv)
{
    // Logging stays quiet: the benchmark measures the codecs, not the message handler.
    QLoggingCategory::setFilterRules(QStringLiteral("zorvik.*=false"));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colour only on a terminal, so that the summary lines start their line when piped.
    CollectingReporter reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                       : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto find = [&](const char* name) -> const CollectingReporter::Rates* {
        const auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? nullptr : &it->second;
    };
    const auto* decode = find("BM_RxStreamDecode/fd:0");
    const auto* copy = find("BM_MemcpySameStream/fd:0");
    const auto* decodeFd = find("BM_RxStreamDecode/fd:1");
    const auto* copyFd = find("BM_MemcpySameStream/fd:1");
    if (decode)
        std::printf("rx_decode_frames_per_s=%.0f\n", decode->framesPerSecond);
    if (decode && copy && copy->bytesPerSecond > 0)
        std::printf("parse_to_memcpy_ratio=%.4f\n", decode->bytesPerSecond / copy->bytesPerSecond);
    if (decodeFd)
        std::printf("rx_decode_fd64_frames_per_s=%.0f\n", decodeFd->framesPerSecond);
    if (decodeFd && copyFd && copyFd->bytesPerSecond > 0)
        std::printf("parse_to_memcpy_ratio_fd64=%.4f\n", decodeFd->bytesPerSecond / copyFd->bytesPerSecond);
    const auto* lean = find("BM_RxStreamLeanReference/fd:0");
    if (lean && copy && copy->bytesPerSecond > 0)
        std::printf("lean_reference_to_memcpy_ratio=%.4f\n", lean->bytesPerSecond / copy->bytesPerSecond);
    if (lean && decode && decode->framesPerSecond > 0)
        std::printf("lean_reference_to_decode_ratio=%.2f\n", lean->framesPerSecond / decode->framesPerSecond);
    const auto* own = find("BM_RxStreamDecodeOwnPayloads/fd:0");
    if (own)
        std::printf("rx_decode_own_payloads_frames_per_s=%.0f\n", own->framesPerSecond);
    return decode && copy ? 0 : 1;
}
