// The figures of the end-to-end benchmark, one per process run (see e2e_main.cpp).
#pragma once

namespace e2e {

struct Options {
    double seconds = 3.0; // measuring time of the rate and CPU figures
    int samples = 3000;   // SendFrame calls of the latency figure
    const char* sim = ""; // adapter keys added to the figure's own (e.g. nack_every=100)
    double rate = 1000;   // frames/s of the lone-frame figure
};

// Through the public C interface of the shared library over the virtual adapter.
int runReceive(const Options& options);
int runTransmit(const Options& options);
int runLatency(const Options& options);
int runIdle(const Options& options);
int runMemory(const Options& options);
// Time to answer (e2e_turns.cpp): adapter-to-application latency, one request/response turn, the
// CPU of one frame per call at a steady rate.
int runRxLatency(const Options& options);
int runTurn(const Options& options);
int runLoneFrames(const Options& options);

// The virtual adapter alone, driven through its driver slots as usbdevice drives them.
int runCeiling(const Options& options);

} // namespace e2e
