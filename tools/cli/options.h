// Typed options of the tool and of each command, converted and checked from the parsed
// command line before anything touches the adapter.
#pragma once

#include "command_line.h"
#include "dump_format.h"
#include "generators.h"

#include <zorvik.h>

#include <cstdint>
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
    bool help = false;
    bool version = false;
};

bool parseGlobalOptions(const ParsedArgs& args, GlobalOptions& out, std::string& error);

struct InfoOptions {
    uint32_t waitMs = 1500;
};
struct DumpOptions {
    uint64_t count = 0; // 0: until interrupted
    TimeMode time = TimeMode::None;
    bool logLines = false;
    std::string logFile;
};
struct SendOptions {
    std::vector<ZORVIK_Frame> frames;
    int32_t timeoutMs = 1000;
    uint32_t retries = 0;
    uint32_t listenMs = 0;
};
struct GenOptions {
    uint32_t gapMs = 200;
    uint64_t count = 0; // 0: until interrupted
    GeneratorConfig generator;
};
struct ReplayOptions {
    std::string file;
    bool ignoreTiming = false;
    uint64_t loops = 1; // 0: endlessly
    std::string captureFile;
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
