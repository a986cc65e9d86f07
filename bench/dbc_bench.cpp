// The DBC reader and signal decoding of the host-side CAN library, on one core.
//
// Load: ../shared/dbc/hyundai_2015_ccan.dbc, and a file of ten times its messages and signals
// (its BO_ blocks repeated under other ids), whose time main() prints as a ratio to the first.
// Decode: frames of every message of the file with random payloads, little-endian signals from
// hyundai_2015_ccan.dbc and big-endian ones from ESR.dbc, beside a memcpy of the same frames.
// main() prints "key=value" lines that bench/run collects.
#include <hostcan/dbc.h>
#include <hostcan/dbc_codec.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace hostcan::dbc;

// Reads the file in binary, so line endings reach the parser as they are on disk. A file that
// can't be opened ends the whole process with status 2, and main() then prints no summary lines.
std::string readFile(const std::string& name)
{
    const std::string path = std::string(ZORVIK_DBC_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s (set ZORVIK_DBC_DIR)\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file with its BO_ blocks (and their SG_ lines) `times` times; copy k > 0 gets extended ids
// k << 16 | id and names with a suffix, so that every message stays distinct.
std::string repeated(const std::string& text, int times)
{
    // getline drops the newline of each line, and every later append puts one back. With CRLF
    // files the carriage return stays at the end of the line.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string head, body, tail;
    size_t i = 0;
    // The head is everything before the first BO_ line. Head and tail go into the result once, so
    // messages and signals grow by `times`, but the byte count doesn't.
    for (; i < lines.size() && lines[i].rfind("BO_ ", 0) != 0; ++i)
        head += lines[i] + "\n";
    std::vector<std::string> blockLines;
    // Blank lines count as part of the block because they separate messages. The first line of
    // another kind ends it, and everything from there on becomes the tail.
    for (; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.rfind("BO_ ", 0) == 0 || l.rfind(" SG_ ", 0) == 0 || l.find_first_not_of(" \t\r") == std::string::npos)
            blockLines.push_back(l);
        else
            break;
    }
    for (; i < lines.size(); ++i)
        tail += lines[i] + "\n";
    std::string out = head;
    for (int k = 0; k < times; ++k) {
        for (const std::string& l : blockLines) {
            // Copy 0 goes out unchanged, so the lines of the tail still find the ids they refer
            // to. SG_ and blank lines are the same in every copy.
            if (k > 0 && l.rfind("BO_ ", 0) == 0) {
                const size_t idEnd = l.find(' ', 4);
                const uint32_t id = uint32_t(std::stoul(l.substr(4, idEnd - 4)));
                const size_t nameEnd = l.find(':', idEnd);
                // Bit 31 marks an extended id in a DBC file. For k = 2, "BO_ 1265 CLU1: 4 CLU"
                // becomes "BO_ 2147615985 CLU1_2: 4 CLU", as 0x80000000 + 0x20000 + 1265 =
                // 2147615985. The ids stay distinct as long as the original ones fit in 16 bits,
                // which 11-bit ids do.
                out += "BO_ " + std::to_string(0x80000000u | (uint32_t(k) << 16) | id) + " " +
                       l.substr(idEnd + 1, nameEnd - idEnd - 1) + "_" + std::to_string(k) + l.substr(nameEnd) + "\n";
            } else {
                out += l + "\n";
            }
        }
    }
    return out + tail;
}

size_t signalCount(const Database& db)
{
    size_t n = 0;
    for (const Message& m : db.messages)
        n += m.signals.size();
    return n;
}

// Times parse() alone: the text is already in memory, and the signals are counted after the loop
// from what the last pass left in db.
void loadBench(benchmark::State& state, const std::string& text)
{
    Database db;
    for (auto _ : state) {
        const LoadResult r = parse(text, db);
        if (!r.ok) {
            // The loop has to be left after SkipWithError, and returning here also keeps the
            // counters unset.
            state.SkipWithError(r.error.text.c_str());
            return;
        }
        benchmark::DoNotOptimize(db.messages.data());
    }
    state.counters["signals"] = double(signalCount(db));
    state.counters["bytes"] = double(text.size());
}

void BM_DbcLoad(benchmark::State& state)
{
    // Static because the library may call this function several times while it settles on an
    // iteration count; the file is read once, outside the timed loop.
    static const std::string text = readFile("hyundai_2015_ccan.dbc");
    loadBench(state, text);
}
BENCHMARK(BM_DbcLoad)->Unit(benchmark::kMillisecond);

void BM_DbcLoadTenfold(benchmark::State& state)
{
    static const std::string text = repeated(readFile("hyundai_2015_ccan.dbc"), 10);
    loadBench(state, text);
}
BENCHMARK(BM_DbcLoadTenfold)->Unit(benchmark::kMillisecond);

// One frame ready for decode(). The payload is held inline, so walking the frames follows no
// pointers; `length` must not exceed 64.
struct Frame {
    uint32_t id;
    bool extended;
    int length;
    uint8_t data[64];
};

// The frames carry ids taken from this very db, so the two belong together.
struct Mix {
    Database db;
    std::vector<Frame> frames;
};

// Every message of the file that has signals, 64 random payloads each, shuffled.
const Mix& mixOf(const char* file)
{
    // Kept for the whole run, so the little-endian decode and the memcpy benchmark share one mix.
    // Map nodes don't move, so a returned reference stays valid when another file is added.
    static std::map<std::string, Mix> mixes;
    Mix& mix = mixes[file];
    if (!mix.frames.empty())
        return mix;
    const LoadResult r = parse(readFile(file), mix.db);
    if (!r.ok) {
        std::fprintf(stderr, "%s does not load: %s\n", file, r.error.text.c_str());
        std::exit(2);
    }
    // A fixed seed gives the same payloads in every run, which keeps results comparable.
    std::mt19937 rng(7);
    for (const Message& m : mix.db.messages) {
        // A message without signals would raise the frame rate without any decoding work.
        if (m.signals.empty())
            continue;
        for (int k = 0; k < 64; ++k) {
            Frame f{m.id, m.extended, m.length, {}};
            for (int i = 0; i < m.length; ++i)
                f.data[i] = uint8_t(rng());
            mix.frames.push_back(f);
        }
    }
    // Without the shuffle, 64 frames of the same message would follow each other, and caches and
    // branch prediction would flatter the decoder.
    std::shuffle(mix.frames.begin(), mix.frames.end(), rng);
    return mix;
}

void decodeBench(benchmark::State& state, const char* file)
{
    // Parsing and building the mix happen here, before the timed loop.
    const Mix& mix = mixOf(file);
    Decoded out;
    uint64_t signals = 0, frames = 0;
    for (auto _ : state) {
        for (const Frame& f : mix.frames) {
            decode(mix.db, f.id, f.extended, f.data, f.length, out);
            // Counts the signals found in `out` after each call, not those the message defines.
            signals += out.signals.size();
            benchmark::DoNotOptimize(out.signals.data());
        }
        frames += mix.frames.size();
    }
    state.counters["signals_per_s"] = benchmark::Counter(double(signals), benchmark::Counter::kIsRate);
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_DbcDecodeLittleEndian(benchmark::State& state) { decodeBench(state, "hyundai_2015_ccan.dbc"); }
BENCHMARK(BM_DbcDecodeLittleEndian);
void BM_DbcDecodeBigEndian(benchmark::State& state) { decodeBench(state, "ESR.dbc"); }
BENCHMARK(BM_DbcDecodeBigEndian);

// The floor: the same frames' bytes copied out one frame at a time.
void BM_DbcMemcpyFrames(benchmark::State& state)
{
    const Mix& mix = mixOf("hyundai_2015_ccan.dbc");
    uint8_t sink[64];
    uint64_t frames = 0;
    for (auto _ : state) {
        for (const Frame& f : mix.frames) {
            std::memcpy(sink, f.data, size_t(f.length));
            benchmark::DoNotOptimize(sink);
            // Makes the compiler treat the copy as observed, so it can't drop the memcpy.
            benchmark::ClobberMemory();
        }
        frames += mix.frames.size();
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbcMemcpyFrames);

// Prints to the console as usual and keeps each benchmark's time and counters by name for the
// summary in main().
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;
    std::map<std::string, std::map<std::string, double>> counters;
    std::map<std::string, double> msPerIteration;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            // The adjusted time is per iteration in the benchmark's own unit and is brought to
            // milliseconds here. The load benchmarks report milliseconds (factor 1); the others
            // use the default nanoseconds, so 250000 becomes 0.25.
            msPerIteration[name] = run.GetAdjustedRealTime() *
                                   (run.time_unit == benchmark::kMillisecond ? 1.0
                                    : run.time_unit == benchmark::kMicrosecond ? 1e-3
                                                                                : 1e-6);
            // Rate counters arrive already divided by the elapsed time, so the value is per
            // second.
            for (const auto& [key, c] : run.counters)
                counters[name][key] = c.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CollectingReporter reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                       : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Uses count() because operator[] would insert a zero entry for a benchmark that a filter left
    // out. Both maps are filled together, so this check covers the counters too.
    auto has = [&](const char* name) { return reporter.msPerIteration.count(name) != 0; };
    if (has("BM_DbcLoad")) {
        std::printf("dbc_load_ms=%.3f\n", reporter.msPerIteration["BM_DbcLoad"]);
        std::printf("dbc_load_signals=%.0f\n", reporter.counters["BM_DbcLoad"]["signals"]);
    }
    // With ten times the signals, a ratio near 10 means load time grows linearly; a much higher
    // one points to a step that grows faster than the file.
    if (has("BM_DbcLoad") && has("BM_DbcLoadTenfold")) {
        std::printf("dbc_load_tenfold_signals=%.0f\n", reporter.counters["BM_DbcLoadTenfold"]["signals"]);
        std::printf("dbc_load_tenfold_to_single_ratio=%.2f\n",
                    reporter.msPerIteration["BM_DbcLoadTenfold"] / reporter.msPerIteration["BM_DbcLoad"]);
    }
    if (has("BM_DbcDecodeLittleEndian"))
        std::printf("dbc_decode_le_signals_per_s=%.0f\n", reporter.counters["BM_DbcDecodeLittleEndian"]["signals_per_s"]);
    if (has("BM_DbcDecodeBigEndian"))
        std::printf("dbc_decode_be_signals_per_s=%.0f\n", reporter.counters["BM_DbcDecodeBigEndian"]["signals_per_s"]);
    if (has("BM_DbcDecodeLittleEndian"))
        std::printf("dbc_decode_le_frames_per_s=%.0f\n", reporter.counters["BM_DbcDecodeLittleEndian"]["frames_per_s"]);
    if (has("BM_DbcMemcpyFrames")) {
        std::printf("dbc_memcpy_frames_per_s=%.0f\n", reporter.counters["BM_DbcMemcpyFrames"]["frames_per_s"]);
        if (has("BM_DbcDecodeLittleEndian"))
            std::printf("dbc_decode_le_to_memcpy_frames_ratio=%.4f\n",
                        reporter.counters["BM_DbcDecodeLittleEndian"]["frames_per_s"] /
                            reporter.counters["BM_DbcMemcpyFrames"]["frames_per_s"]);
    }
    // A filter that leaves out BM_DbcLoad gives status 1, even if other benchmarks ran and printed
    // their lines.
    return has("BM_DbcLoad") ? 0 : 1;
}
