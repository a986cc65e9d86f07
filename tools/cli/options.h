// Typed options of the tool and of each command, converted and checked from the parsed
// command line before anything touches the adapter.
#pragma once

#include <hostcan/can_filter.h>
#include "hostcan_names.h"
#include "command_line.h"
#include "dump_format.h"
#include "generators.h"

#include <zorvik.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zcli {

// What plain --simulate gives: a peer that echoes what we send and some traffic to look at.
constexpr const char* kLivelySimulator = "echo=1,traffic=200";

struct GlobalOptions {
    std::string device; // empty: first adapter; all digits: an index into the list
    bool simulate = false;
    std::string simulatorValue; // what ZORVIK_SIMULATOR is set to when simulate is true
    ZORVIK_Config config{};     // ready for ZORVIK_Open
    uint32_t clockHz = 0;       // the clock the timings were worked out for
    // Remarks for stderr: a rate the clock reaches only nearly, with its deviation.
    std::vector<std::string> notes;
    bool help = false;
    bool version = false;
};

bool parseGlobalOptions(const ParsedArgs& args, GlobalOptions& out, std::string& error);

// The QT_LOGGING_RULES for --log-level (warning when not given; --verbose is debug).
bool logLevelRules(const ParsedArgs& args, std::string& rules, std::string& error);

struct InfoOptions {
    uint32_t waitMs = 1500;
};
struct DumpOptions {
    uint64_t count = 0; // 0: until interrupted
    TimeMode time = TimeMode::None;
    bool logLines = false;
    std::string logFile;
    ScreenOptions screen;
    uint32_t quietTimeoutMs = 0; // -T: end after this long without a frame; 0: never
    CanFilters filters;
    // Error frames are made from the adapter's bus reports only when some are wanted.
    bool wantsErrorFrames() const { return (filters.errorMask & kCanEffMask) != 0; }
};
struct SendOptions {
    std::vector<ZORVIK_Frame> frames;
    std::vector<std::string> notes; // what is sent differently from the text, as cansend does it too
    int32_t timeoutMs = 1000;
    uint32_t retries = 0;
    uint32_t listenMs = 0;
};
struct GenOptions {
    double gapMs = 200;   // between bursts; fractions as cangen takes them
    uint64_t count = 0;   // 0: until interrupted
    uint32_t burst = 1;   // -c: frames sent together every gap
    int verbose = 0;      // -v given this many times: 1 cansend notation, 2 candump lines, 3 with ASCII
    int32_t pollMs = -1;  // -p: how long to wait for room when the queue is full; -1 without limit
    bool dropWhenFull = false; // -i: frames that find the queue full are dropped and counted
    GeneratorConfig generator;
};
struct ReplayOptions {
    std::string file; // "-": standard input
    bool ignoreTiming = false;
    uint64_t loops = 1; // 0: endlessly
    std::string captureFile;
    double gapMs = 0;       // -g: at least this long between two frames
    double skipGapsS = 0;   // -s: a pause in the log longer than this is left out; 0: none is
    bool verbose = false;   // -v: print each frame sent, as canplayer does
    bool strict = false;    // exit 1 when frames had to be skipped
    // canplayer's interface assignments, log interface -> "can0" or "stdout"; empty: every frame
    // goes to the interface it was recorded on, and only can0 is here.
    std::map<std::string, std::string> assignments;
    // Where the frames of a log interface go: "can0", "stdout", or "" (not here).
    std::string targetOf(const std::string& logInterface) const;
};
struct ScanOptions {
    bool fd = false;
    bool apply = false;
    uint32_t timeoutMs = 10000;
};
struct FilterOptions {
    bool set = false;
    ZORVIK_HardwareFilter filter{};
};
struct TerminationOptions {
    bool enable = false;
};
struct FlashOptions {
    std::string image;
    uint32_t address = 0;
    int32_t timeoutMs = 1000;
    bool reset = true;
};

bool parseInfoOptions(const ParsedArgs& args, InfoOptions& out, std::string& error);
bool parseDumpOptions(const ParsedArgs& args, DumpOptions& out, std::string& error);
// fdSession: whether the session opens in CAN FD mode, so frames are checked against its rules.
bool parseSendOptions(const ParsedArgs& args, bool fdSession, SendOptions& out, std::string& error);
bool parseGenOptions(const ParsedArgs& args, bool fdSession, GenOptions& out, std::string& error);
bool parseReplayOptions(const ParsedArgs& args, ReplayOptions& out, std::string& error);
bool parseScanOptions(const ParsedArgs& args, ScanOptions& out, std::string& error);
bool parseFilterOptions(const ParsedArgs& args, FilterOptions& out, std::string& error);
bool parseTerminationOptions(const ParsedArgs& args, TerminationOptions& out, std::string& error);
bool parseFlashOptions(const ParsedArgs& args, FlashOptions& out, std::string& error);

// "FIRST:SECOND" rules; 3 or fewer hex digits in FIRST make a standard rule, 4 to 8 an extended one.
bool parseFilterRule(const std::string& text, ZORVIK_FilterRule& rule, std::string& error);
std::string formatFilterRule(const ZORVIK_FilterRule& rule);

} // namespace zcli
