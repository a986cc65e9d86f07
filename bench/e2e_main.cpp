// End-to-end benchmark over the virtual adapter. Each figure is measured in a process of its own
// (bench_e2e <figure>), so that one figure's threads, caches and heap never colour another:
//   rx       receive rate through ZORVIK_ReceiveBatch with the peer sending as fast as it can
//   tx       acknowledged transmit rate through ZORVIK_SendBatch + ZORVIK_ReadTxResults
//   latency  ZORVIK_SendFrame confirmation time, p50/p99/max
//   idle     CPU of an open session that has nothing to do
//   rss      peak resident memory of an open session at the default queue sizes
//   ceiling  what the virtual adapter produces and consumes with no library above it
//   rxlatency  adapter-to-application time of received frames, p50/p99 (traffic from --sim)
//   turn     one request/response turn: a frame sent, its echo received, p50/p99
//   lone     CPU per frame of one frame per ZORVIK_SendBatch call at --rate frames/s
// Options: --seconds S (rate and CPU figures), --samples N (latency, turn), --sim KEYS (more
// adapter keys, e.g. nack_every=100, traffic_profile=mixed), --rate R (lone).
// Prints one "key=value ..." line on stdout; notes for the reader go to stderr.
#include "e2e_modes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s rx|tx|latency|idle|rss|ceiling|rxlatency|turn|lone [--seconds S] [--samples N] [--sim KEYS] [--rate R]\n", argv[0]);
        return 2;
    }
    e2e::Options options;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            options.seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--samples"))
            options.samples = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--sim"))
            options.sim = argv[i + 1];
        else if (!std::strcmp(argv[i], "--rate"))
            options.rate = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (options.seconds <= 0 || options.samples <= 0 || options.rate <= 0) {
        std::fprintf(stderr, "--seconds, --samples and --rate must be positive\n");
        return 2;
    }
    const std::string figure = argv[1];
    if (figure == "rx")
        return e2e::runReceive(options);
    if (figure == "tx")
        return e2e::runTransmit(options);
    if (figure == "latency")
        return e2e::runLatency(options);
    if (figure == "idle")
        return e2e::runIdle(options);
    if (figure == "rss")
        return e2e::runMemory(options);
    if (figure == "rxlatency")
        return e2e::runRxLatency(options);
    if (figure == "turn")
        return e2e::runTurn(options);
    if (figure == "lone")
        return e2e::runLoneFrames(options);
    if (figure == "ceiling")
        return e2e::runCeiling(options);
    std::fprintf(stderr, "unknown figure %s\n", figure.c_str());
    return 2;
}
