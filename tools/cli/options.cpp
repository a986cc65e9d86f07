#include "options.h"

#include "bit_timing.h"
#include "frame_text.h"
#include "numbers.h"

#include <cstdio>
#include <cstring>

namespace zcli {

namespace {

bool unsignedOption(const ParsedArgs& args, const std::string& key, const char* display, uint64_t min, uint64_t max,
                    uint64_t& value, std::string& error)
{
    if (!args.has(key))
        return true;
    uint64_t v = 0;
    if (!parseUnsigned(args.last(key), v, max) || v < min) {
        error = std::string(display) + " takes a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    value = v;
    return true;
}

bool noPositionals(const ParsedArgs& args, const char* command, std::string& error)
{
    if (args.positionals.empty())
        return true;
    error = std::string(command) + " takes no argument '" + args.positionals.front() + "'";
    return false;
}

bool exactlyOne(const ParsedArgs& args, const char* command, const char* what, std::string& out, std::string& error)
{
    if (args.positionals.size() != 1) {
        error = std::string(command) + " takes exactly one " + what;
        return false;
    }
    out = args.positionals.front();
    return true;
}

} // namespace

bool parseGlobalOptions(const ParsedArgs& args, GlobalOptions& out, std::string& error)
{
    out = GlobalOptions{};
    out.help = args.has("help");
    out.version = args.has("version");
    if (args.has("device")) {
        out.device = args.last("device");
        if (out.device.empty()) {
            error = "--device needs a device path or an index";
            return false;
        }
    }
    if (args.has("simulate")) {
        out.simulate = true;
        out.simulatorValue = args.last("simulate").empty() ? kLivelySimulator : args.last("simulate");
    }
    uint64_t clock = kDefaultClockHz;
    if (!unsignedOption(args, "clock", "--clock", 1, 0xFFFFFFFFu, clock, error))
        return false;
    uint32_t bitrate = 500000;
    uint32_t dataBitrate = 2000000;
    if (args.has("bitrate") && !parseBitrate(args.last("bitrate"), bitrate)) {
        error = "--bitrate takes a rate such as 500000, 500k or 1M";
        return false;
    }
    if (args.has("data-bitrate") && !parseBitrate(args.last("data-bitrate"), dataBitrate)) {
        error = "--data-bitrate takes a rate such as 2000000 or 2M";
        return false;
    }
    uint64_t rxQueue = 0;
    if (!unsignedOption(args, "rx-queue", "--rx-queue", 1, 262144, rxQueue, error))
        return false;

    zcli::SamplePointTarget nominalTarget = kNominalTarget;
    zcli::SamplePointTarget dataTarget = kDataTarget;
    double percent = 0;
    if (args.has("sample-point")) {
        if (!parsePercent(args.last("sample-point"), 50, 95, percent)) {
            error = "--sample-point takes a percentage from 50 to 95, e.g. 87.5";
            return false;
        }
        nominalTarget = {percent, percent};
    }
    if (args.has("data-sample-point")) {
        if (!parsePercent(args.last("data-sample-point"), 50, 95, percent)) {
            error = "--data-sample-point takes a percentage from 50 to 95, e.g. 75";
            return false;
        }
        dataTarget = {percent, percent};
    }

    ZORVIK_Config& c = out.config;
    std::memset(&c, 0, sizeof c);
    c.structSize = sizeof(ZORVIK_Config);
    c.channel = 0;
    c.mode = args.has("fd") ? ZORVIK_MODE_FD : ZORVIK_MODE_CLASSIC;
    c.rxQueueCapacity = static_cast<uint32_t>(rxQueue);
    const uint32_t clockHz = static_cast<uint32_t>(clock);
    std::string why;
    if (args.has("timing")) {
        if (!parseExplicitTiming(args.last("timing"), args.has("bitrate") ? bitrate : 0, clockHz, c.nominalTiming, why)) {
            error = "--timing: " + why;
            return false;
        }
    } else if (!calculateTiming(bitrate, clockHz, nominalTarget, c.nominalTiming, why)) {
        error = "--bitrate: " + why;
        return false;
    }
    // The data phase is only worked out for CAN FD sessions, so that a classic session never fails
    // over a data rate it does not use.
    if (c.mode == ZORVIK_MODE_FD) {
        if (args.has("data-timing")) {
            if (!parseExplicitTiming(args.last("data-timing"), args.has("data-bitrate") ? dataBitrate : 0, clockHz,
                                     c.dataTiming, why)) {
                error = "--data-timing: " + why;
                return false;
            }
        } else if (!calculateTiming(dataBitrate, clockHz, dataTarget, c.dataTiming, why)) {
            error = "--data-bitrate: " + why;
            return false;
        }
    } else if (args.has("data-timing") || args.has("data-bitrate")) {
        error = "--data-bitrate and --data-timing need --fd";
        return false;
    }
    return true;
}

bool parseInfoOptions(const ParsedArgs& args, InfoOptions& out, std::string& error)
{
    out = InfoOptions{};
    uint64_t wait = out.waitMs;
    if (!unsignedOption(args, "wait", "--wait", 0, 600000, wait, error))
        return false;
    out.waitMs = static_cast<uint32_t>(wait);
    return noPositionals(args, "info", error);
}

bool parseDumpOptions(const ParsedArgs& args, DumpOptions& out, std::string& error)
{
    out = DumpOptions{};
    if (!unsignedOption(args, "count", "-n", 1, UINT64_MAX, out.count, error))
        return false;
    if (args.has("time") && !parseTimeMode(args.last("time"), out.time)) {
        error = "-t takes a (absolute), A (absolute with date), d (delta) or z (from zero)";
        return false;
    }
    out.logLines = args.has("log-lines");
    if (args.has("log")) {
        out.logFile = args.last("log");
        if (out.logFile.empty()) {
            error = "-l needs a file name";
            return false;
        }
    }
    return noPositionals(args, "dump", error);
}

bool parseSendOptions(const ParsedArgs& args, bool fdSession, SendOptions& out, std::string& error)
{
    out = SendOptions{};
    uint64_t timeout = static_cast<uint64_t>(out.timeoutMs);
    if (!unsignedOption(args, "timeout", "--timeout", 200, 5000, timeout, error))
        return false;
    out.timeoutMs = static_cast<int32_t>(timeout);
    uint64_t retries = 0;
    if (!unsignedOption(args, "retries", "--retries", 0, 4, retries, error))
        return false;
    out.retries = static_cast<uint32_t>(retries);
    uint64_t listen = 0;
    if (!unsignedOption(args, "listen", "--listen", 1, 600000, listen, error))
        return false;
    out.listenMs = static_cast<uint32_t>(listen);
    if (args.positionals.empty()) {
        error = "send needs at least one frame, e.g. 123#DEADBEEF";
        return false;
    }
    for (const std::string& text : args.positionals) {
        ZORVIK_Frame frame;
        std::string why;
        if (!parseFrame(text, frame, why)) {
            error = "bad frame '" + text + "': " + why;
            return false;
        }
        why = frameRejection(frame, fdSession);
        if (!why.empty()) {
            error = "cannot send '" + text + "': " + why;
            return false;
        }
        out.frames.push_back(frame);
    }
    return true;
}

bool parseGenOptions(const ParsedArgs& args, bool fdSession, GenOptions& out, std::string& error)
{
    out = GenOptions{};
    uint64_t gap = out.gapMs;
    if (!unsignedOption(args, "gap", "-g", 0, 3600000, gap, error))
        return false;
    out.gapMs = static_cast<uint32_t>(gap);
    if (!unsignedOption(args, "count", "-n", 1, UINT64_MAX, out.count, error))
        return false;
    GeneratorConfig& g = out.generator;
    g.extended = args.has("extended");
    g.fd = args.has("fd-frames");
    g.brs = args.has("brs");
    g.remote = args.has("remote");
    if (args.has("id") && !parseGenId(args.last("id"), g, error))
        return false;
    if (args.has("len") && !parseGenLength(args.last("len"), g, error))
        return false;
    if (args.has("data") && !parseGenData(args.last("data"), g, error))
        return false;
    if (!checkGeneratorConfig(g, error))
        return false;
    if (g.fd && !fdSession) {
        error = "CAN FD frames (-f, -b) need a CAN FD session: add --fd";
        return false;
    }
    if (fdSession && !g.fd && !g.remote) {
        error = "a CAN FD session sends data frames in CAN FD format only: add -f (or -b)";
        return false;
    }
    return noPositionals(args, "gen", error);
}

bool parseReplayOptions(const ParsedArgs& args, ReplayOptions& out, std::string& error)
{
    out = ReplayOptions{};
    out.ignoreTiming = args.has("ignore-timing");
    if (args.has("loops")) {
        if (args.last("loops") == "i") {
            out.loops = 0;
        } else if (!unsignedOption(args, "loops", "-l", 1, UINT64_MAX, out.loops, error)) {
            error = "-l takes a number of loops (at least 1) or i for endless";
            return false;
        }
    }
    if (args.has("capture"))
        out.captureFile = args.last("capture");
    return exactlyOne(args, "replay", "log file", out.file, error);
}

bool parseScanOptions(const ParsedArgs& args, ScanOptions& out, std::string& error)
{
    out = ScanOptions{};
    out.fd = args.has("fd");
    out.apply = args.has("apply");
    if (out.apply && !out.fd) {
        error = "--apply applies a CAN FD scan result: add --fd";
        return false;
    }
    uint64_t timeout = out.timeoutMs;
    if (!unsignedOption(args, "timeout", "--timeout", 1, 600000, timeout, error))
        return false;
    out.timeoutMs = static_cast<uint32_t>(timeout);
    return noPositionals(args, "scan", error);
}

bool parseFilterRule(const std::string& text, ZORVIK_FilterRule& rule, std::string& error)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
        error = "a rule is FIRST:SECOND in hex, e.g. 123:7FF or 12345678:1FFFFFFF";
        return false;
    }
    const std::string first = text.substr(0, colon);
    const std::string second = text.substr(colon + 1);
    const bool extended = first.size() > 3;
    const uint64_t limit = extended ? 0x1FFFFFFF : 0x7FF;
    uint64_t a = 0;
    uint64_t b = 0;
    if (first.size() > 8 || !parseHex(first, a, UINT64_MAX) || !parseHex(second, b, UINT64_MAX)) {
        error = "a rule is FIRST:SECOND in hex, e.g. 123:7FF or 12345678:1FFFFFFF";
        return false;
    }
    if (a > limit || b > limit) {
        error = extended ? "extended rule values are at most 1FFFFFFF"
                         : "standard rule values are at most 7FF (write 4 to 8 digits for an extended rule)";
        return false;
    }
    rule.idType = extended ? 1 : 0;
    rule.first = static_cast<uint32_t>(a);
    rule.second = static_cast<uint32_t>(b);
    return true;
}

std::string formatFilterRule(const ZORVIK_FilterRule& rule)
{
    char buf[40];
    if (rule.idType == 1)
        std::snprintf(buf, sizeof buf, "%08X:%08X (extended)", rule.first, rule.second);
    else
        std::snprintf(buf, sizeof buf, "%03X:%03X (standard)", rule.first, rule.second);
    return buf;
}

bool parseFilterOptions(const ParsedArgs& args, FilterOptions& out, std::string& error)
{
    out = FilterOptions{};
    const auto& p = args.positionals;
    if (p.size() == 1 && p[0] == "get")
        return true;
    if (p.empty() || p[0] != "set" || p.size() < 2) {
        error = "filter takes 'get', 'set off' or 'set RULE...' (up to 8 rules FIRST:SECOND)";
        return false;
    }
    out.set = true;
    if (p.size() == 2 && p[1] == "off")
        return true;
    if (p.size() - 1 > 8) {
        error = "the hardware filter holds at most 8 rules";
        return false;
    }
    out.filter.enabled = 1;
    for (size_t i = 1; i < p.size(); ++i) {
        std::string why;
        if (!parseFilterRule(p[i], out.filter.rules[out.filter.count], why)) {
            error = "bad rule '" + p[i] + "': " + why;
            return false;
        }
        ++out.filter.count;
    }
    return true;
}

bool parseTerminationOptions(const ParsedArgs& args, TerminationOptions& out, std::string& error)
{
    out = TerminationOptions{};
    std::string value;
    if (!exactlyOne(args, "termination", "argument, on or off", value, error))
        return false;
    if (value == "on" || value == "1")
        out.enable = true;
    else if (value == "off" || value == "0")
        out.enable = false;
    else {
        error = "termination takes on or off";
        return false;
    }
    return true;
}

bool parseFlashOptions(const ParsedArgs& args, FlashOptions& out, std::string& error)
{
    out = FlashOptions{};
    if (!exactlyOne(args, "flash", "image file", out.image, error))
        return false;
    if (!args.has("address")) {
        error = "flash needs --address ADDR, the image's target address (e.g. 0x08004000)";
        return false;
    }
    uint64_t address = 0;
    if (!parseUnsigned(args.last("address"), address, 0xFFFFFFFFu)) {
        error = "--address takes a 32-bit address, e.g. 0x08004000";
        return false;
    }
    out.address = static_cast<uint32_t>(address);
    uint64_t timeout = static_cast<uint64_t>(out.timeoutMs);
    if (!unsignedOption(args, "timeout", "--timeout", 1, 600000, timeout, error))
        return false;
    out.timeoutMs = static_cast<int32_t>(timeout);
    out.reset = !args.has("no-reset");
    return true;
}

} // namespace zcli
