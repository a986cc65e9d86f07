#include "options.h"

#include <hostcan/timing.h>
#include <hostcan/frame_text.h>
#include <hostcan/numbers.h>
#include "hostcan_names.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace zcli {

namespace {

// An absent option is a success that leaves value untouched, so callers load the default into it
// first. That default is not checked against min and max, which lets 0 stand for "not given" where
// the range starts at 1. Hexadecimal with a 0x prefix is accepted too.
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

// Names just the first surplus argument in the message. Commands call it last, so a bad option
// value is reported before a stray argument.
bool noPositionals(const ParsedArgs& args, const char* command, std::string& error)
{
    if (args.positionals.empty())
        return true;
    error = std::string(command) + " takes no argument '" + args.positionals.front() + "'";
    return false;
}

// Writes out only on success; none and several arguments get the same message.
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
        error = "--bitrate takes a rate such as 500000, 500k, 83.333k or 1M";
        return false;
    }
    if (args.has("data-bitrate") && !parseBitrate(args.last("data-bitrate"), dataBitrate)) {
        error = "--data-bitrate takes a rate such as 2000000, 2M or 5M";
        return false;
    }
    // The arbitration phase of classic CAN and of CAN FD alike runs at most 1 Mbit/s.
    if (bitrate > 1000000 && !args.has("timing")) {
        error = std::string("--bitrate ") + args.last("bitrate") +
                ": the nominal bit rate is at most 1 Mbit/s (classic CAN, and the arbitration phase of CAN FD)" +
                (args.has("fd") ? "; the data phase goes faster with --data-bitrate"
                                : "; for CAN FD use --fd with --data-bitrate " + args.last("bitrate"));
        return false;
    }
    uint64_t rxQueue = 0;
    if (!unsignedOption(args, "rx-queue", "--rx-queue", 1, 262144, rxQueue, error))
        return false;

    SamplePointTarget nominalTarget = kNominalTarget;
    SamplePointTarget dataTarget = kDataTarget;
    double percent = 0;
    if (args.has("sample-point")) {
        if (!parsePercent(args.last("sample-point"), 50, 95, percent)) {
            error = "--sample-point takes a percentage from 50 to 95 or a fraction, e.g. 87.5 or 0.875";
            return false;
        }
        nominalTarget = {percent, percent};
    }
    if (args.has("data-sample-point")) {
        if (!parsePercent(args.last("data-sample-point"), 50, 95, percent)) {
            error = "--data-sample-point takes a percentage from 50 to 95 or a fraction, e.g. 75 or 0.75";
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
    out.clockHz = clockHz;
    const TimingLimits limits = limitsWithClock(clockHz);
    const Phase nominal = c.mode == ZORVIK_MODE_FD ? Phase::Nominal : Phase::Classic;
    std::string why;
    auto noteDeviation = [&](const char* option, uint32_t requested, const ZORVIK_BitTiming& t) {
        if (std::fabs(rateDeviationPercent(t, clockHz, requested)) > 1e-12)
            out.notes.push_back(std::string(option) + " " + describeNearTiming(requested, t, clockHz));
    };
    if (args.has("timing")) {
        if (!parseExplicitTiming(limits, nominal, args.last("timing"), args.has("bitrate") ? bitrate : 0,
                                 c.nominalTiming, why)) {
            error = "--timing: " + why;
            return false;
        }
    } else if (!calculateTiming(limits, nominal, bitrate, nominalTarget, kToolTolerance, c.nominalTiming, why)) {
        error = "--bitrate: " + why;
        return false;
    } else {
        noteDeviation("--bitrate", bitrate, c.nominalTiming);
    }
    // The data phase is only worked out for CAN FD sessions, so that a classic session never fails
    // over a data rate it does not use.
    if (c.mode == ZORVIK_MODE_FD) {
        if (args.has("data-timing")) {
            if (!parseExplicitTiming(limits, Phase::Data, args.last("data-timing"),
                                     args.has("data-bitrate") ? dataBitrate : 0, c.dataTiming, why)) {
                error = "--data-timing: " + why;
                return false;
            }
        } else if (!calculateTiming(limits, Phase::Data, dataBitrate, dataTarget, kToolTolerance, c.dataTiming, why)) {
            error = "--data-bitrate: " + why;
            return false;
        } else {
            noteDeviation("--data-bitrate", dataBitrate, c.dataTiming);
        }
    } else if (args.has("data-timing") || args.has("data-bitrate")) {
        error = "--data-bitrate and --data-timing need --fd";
        return false;
    }
    return true;
}

// An explicit --log-level wins over --verbose. Each choice spells out all three levels, so the
// result does not depend on what Qt enables by default; "critical" switches off the three below
// it. An unknown name leaves rules unchanged.
bool logLevelRules(const ParsedArgs& args, std::string& rules, std::string& error)
{
    std::string level = args.has("verbose") ? "debug" : "warning";
    if (args.has("log-level"))
        level = args.last("log-level");
    if (level == "debug")
        rules = "zorvik.*.debug=true;zorvik.*.info=true;zorvik.*.warning=true";
    else if (level == "info")
        rules = "zorvik.*.debug=false;zorvik.*.info=true;zorvik.*.warning=true";
    else if (level == "warning")
        rules = "zorvik.*.debug=false;zorvik.*.info=false;zorvik.*.warning=true";
    else if (level == "critical")
        rules = "zorvik.*.debug=false;zorvik.*.info=false;zorvik.*.warning=false";
    else {
        error = "--log-level takes debug, info, warning or critical";
        return false;
    }
    return true;
}

bool parseInfoOptions(const ParsedArgs& args, InfoOptions& out, std::string& error)
{
    out = InfoOptions{};
    // Starts from the struct's default, so without --wait the same 1500 is written back.
    uint64_t wait = out.waitMs;
    if (!unsignedOption(args, "wait", "--wait", 0, 600000, wait, error))
        return false;
    out.waitMs = static_cast<uint32_t>(wait);
    return noPositionals(args, "info", error);
}

bool parseDumpOptions(const ParsedArgs& args, DumpOptions& out, std::string& error)
{
    out = DumpOptions{};
    // Writes straight into out.count, whose default 0 means no limit. An explicit -n 0 is refused
    // rather than taken as endless.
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
    uint64_t quiet = 0;
    if (!unsignedOption(args, "timeout", "-T", 1, 0xFFFFFFFFu, quiet, error))
        return false;
    out.quietTimeoutMs = static_cast<uint32_t>(quiet);
    out.screen.ascii = args.has("ascii");
    out.screen.extra = args.has("extra");
    // The number of stored values is how often the option was given, so repeating it raises the
    // level. The has() test comes first because at() throws for a missing key.
    out.screen.colour = args.has("colour") ? static_cast<int>(args.values.at("colour").size()) : 0;
    out.screen.errorText = args.has("errors");
    // All filter arguments have to be read before the error mask is settled below, since any of
    // them may carry a mask of its own.
    for (const std::string& argument : args.positionals)
        if (!parseFilterArgument(argument, {interfaceName(0)}, out.filters, error))
            return false;
    // candump shows error frames only with an error mask (#FFFFFFFF); -e alone asks for all of
    // them here, since it has nothing to explain otherwise.
    if (out.screen.errorText && !out.filters.errorMaskGiven)
        out.filters.errorMask = kCanEffMask;
    return true;
}

// Converts every frame before the command can send one, so a typing error in the last frame is
// found while the first is still unsent. Each text passes two checks: parseFrame for the notation,
// then frameRejection for whether this session can send it.
bool parseSendOptions(const ParsedArgs& args, bool fdSession, SendOptions& out, std::string& error)
{
    out = SendOptions{};
    // The default timeout is loaded first and is itself inside the range. Other commands use the
    // same "timeout" key with different limits, so each parser states its own.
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
        std::string note;
        if (!parseFrame(text, frame, why, &note)) {
            error = "bad frame '" + text + "': " + why;
            return false;
        }
        // A note does not stop the frame; it is collected with the text it belongs to so that the
        // user can be told.
        if (!note.empty())
            out.notes.push_back("'" + text + "': " + note);
        // An empty string means the frame can be sent; anything else is the reason it cannot.
        why = frameRejection(frame, fdSession);
        if (!why.empty()) {
            error = "cannot send '" + text + "': " + why;
            return false;
        }
        out.frames.push_back(frame);
    }
    return true;
}

// Reads pacing and queue options first, then the generator settings, and checks those as a whole
// only once every one has been read. The checks against the session mode come last.
bool parseGenOptions(const ParsedArgs& args, bool fdSession, GenOptions& out, std::string& error)
{
    out = GenOptions{};
    if (args.has("gap") && !parseDecimal(args.last("gap"), 0, 3600000, 3, out.gapMs)) {
        error = "-g takes a gap in milliseconds from 0 to 3600000, e.g. 10 or 0.5";
        return false;
    }
    if (!unsignedOption(args, "count", "-n", 1, UINT64_MAX, out.count, error))
        return false;
    uint64_t burst = out.burst;
    if (!unsignedOption(args, "burst", "-c", 1, 65536, burst, error))
        return false;
    out.burst = static_cast<uint32_t>(burst);
    uint64_t poll = 0;
    if (!unsignedOption(args, "poll", "-p", 1, 600000, poll, error))
        return false;
    // Without -p the default of -1 must survive, because it means waiting without limit; copying
    // poll unconditionally would turn it into 0.
    if (args.has("poll"))
        out.pollMs = static_cast<int32_t>(poll);
    out.dropWhenFull = args.has("ignore-full");
    // The two options ask for opposite behaviour on a full queue, so neither is silently
    // preferred.
    if (out.dropWhenFull && args.has("poll")) {
        error = "-i drops frames that find the queue full and -p waits for room: give one of them";
        return false;
    }
    out.verbose = args.has("print-frames") ? static_cast<int>(args.values.at("print-frames").size()) : 0;
    if (args.has("esi")) {
        error = "-E: the adapter cannot send the error state indicator (a controller sets it itself while it is "
                "error passive)";
        return false;
    }
    GeneratorConfig& g = out.generator;
    // The flags go in before the id, length and data are parsed, because those functions receive
    // the same struct and can take the flags into account.
    g.extended = args.has("extended");
    g.fd = args.has("fd-frames");
    g.brs = args.has("brs");
    g.remote = args.has("remote");
    g.mix = args.has("mix");
    // Follows the session rather than an option of its own, so that mixed traffic is told whether
    // CAN FD is available.
    g.mixFd = fdSession;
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
    // A CAN FD session needs at least one of fd, remote or mix; plain classic data frames are
    // refused here instead of failing once sending has begun.
    if (fdSession && !g.fd && !g.remote && !g.mix) {
        error = "a CAN FD session sends data frames in CAN FD format only: add -f (or -b)";
        return false;
    }
    return noPositionals(args, "gen", error);
}

// Assignments replace the default mapping entirely instead of adding to it. With can0=can1, frames
// logged on can1 go to can0, while frames logged on can0 return an empty string and are not sent.
// With no assignments, the adapter's own interface maps to itself and the others to nothing.
std::string ReplayOptions::targetOf(const std::string& logInterface) const
{
    if (assignments.empty())
        return logInterface == interfaceName(0) ? logInterface : std::string();
    const auto it = assignments.find(logInterface);
    return it == assignments.end() ? std::string() : it->second;
}

// Positional arguments are of two kinds, told apart by an equals sign: interface assignments and
// the log file. Both may appear in any order, and the number of files is checked after all have
// been sorted.
bool parseReplayOptions(const ParsedArgs& args, ReplayOptions& out, std::string& error)
{
    out = ReplayOptions{};
    out.ignoreTiming = args.has("ignore-timing");
    out.verbose = args.has("print-frames");
    out.strict = args.has("strict");
    if (args.has("loops")) {
        // The letter i is stored as 0, the value for endless. A typed 0 is refused by the range,
        // and the message from unsignedOption is replaced by one that mentions i.
        if (args.last("loops") == "i") {
            out.loops = 0;
        } else if (!unsignedOption(args, "loops", "-l", 1, UINT64_MAX, out.loops, error)) {
            error = "-l takes a number of loops (at least 1) or i for endless";
            return false;
        }
    }
    if (args.has("capture"))
        out.captureFile = args.last("capture");
    if (args.has("gap") && !parseDecimal(args.last("gap"), 0, 3600000, 3, out.gapMs)) {
        error = "-g takes a gap in milliseconds, e.g. 1 or 0.5";
        return false;
    }
    // Zero parses but is then refused, because in the struct it means that no pause is left out.
    if (args.has("skip-gaps") && (!parseDecimal(args.last("skip-gaps"), 0, 1000000, 3, out.skipGapsS) ||
                                  out.skipGapsS <= 0)) {
        error = "-s takes seconds above 0, e.g. 2 or 0.5";
        return false;
    }
    std::vector<std::string> files;
    // The file from -I joins the same list as the positional ones, so giving both counts as two
    // logs and is rejected.
    if (args.has("input"))
        files.push_back(args.last("input"));
    for (const std::string& p : args.positionals) {
        // Any argument with an equals sign is read as an assignment, so a log whose name contains
        // one has to be given with -I. The split is at the first sign: "can0=a=b" has the source
        // "a=b".
        const size_t eq = p.find('=');
        if (eq == std::string::npos) {
            files.push_back(p);
            continue;
        }
        const std::string target = p.substr(0, eq);
        const std::string source = p.substr(eq + 1);
        if (source.empty() || target.empty()) {
            error = "an interface assignment is WRITE=LOG, e.g. can0=can1 (send the frames of can1 on can0)";
            return false;
        }
        if (target != interfaceName(0) && target != "stdout") {
            error = "no interface '" + target + "' to send on: the adapter's channel is " + interfaceName(0) +
                    " (stdout=" + source + " prints the lines instead)";
            return false;
        }
        // Keyed by the log interface, so one source has a single target, while several sources may
        // share can0 or stdout.
        if (out.assignments.count(source)) {
            error = "the frames of " + source + " are assigned twice";
            return false;
        }
        out.assignments[source] = target;
    }
    if (files.size() != 1) {
        error = files.empty() ? "replay takes a log: FILE, -I FILE, or - for standard input"
                              : "replay takes exactly one log (FILE, -I FILE or -)";
        return false;
    }
    out.file = files.front();
    // Standard input cannot be rewound, so both a count above 1 and endless looping (0) are
    // refused.
    if (out.file == "-" && out.loops != 1) {
        error = "-l needs a log file: standard input can be read once only";
        return false;
    }
    return true;
}

bool parseScanOptions(const ParsedArgs& args, ScanOptions& out, std::string& error)
{
    out = ScanOptions{};
    out.fd = args.has("fd");
    out.apply = args.has("apply");
    // Checked right after the flags, so this message takes precedence over a bad timeout.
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

// The length of FIRST, not its value, selects the kind of rule: "123" is standard, "00000123" is
// extended with the same number. SECOND is then held to the limit of that kind, whatever its own
// length. The rule is written only when both halves are valid.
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
    // Parses without a tight maximum so that a number that is too large gets its own message
    // below. "7FF:800" is well-formed hex and fails only at the limit check, since 800 is above
    // 7FF.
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

// Pads to 8 digits for extended and 3 for standard, so the kind survives if the printed pair is
// typed in again: extended 123 prints as 00000123. The longest result is 28 characters, well
// within the buffer.
std::string formatFilterRule(const ZORVIK_FilterRule& rule)
{
    char buf[40];
    if (rule.idType == 1)
        std::snprintf(buf, sizeof buf, "%08X:%08X (extended)", rule.first, rule.second);
    else
        std::snprintf(buf, sizeof buf, "%03X:%03X (standard)", rule.first, rule.second);
    return buf;
}

// "get" leaves set false. "set off" sets it but keeps the filter disabled with no rules, and a
// list of rules enables it. The word off counts only when it stands alone; next to a rule it is
// parsed as one and fails.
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
    // Has to come before the loop, which uses the running count as an index into rules without
    // checking it again.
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
        // Moves on only after a rule has parsed, so count is at once the number of valid rules and
        // the next free slot.
        ++out.filter.count;
    }
    return true;
}

// Exactly one word is required, so running the command without an argument is an error and not a
// request to switch off.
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
    // The address has no default to fall back on: the struct's 0 would otherwise pass as a real
    // target, so leaving the option out is an error.
    if (!args.has("address")) {
        error = "flash needs --address ADDR, the image's target address (e.g. 0x08004000)";
        return false;
    }
    uint64_t address = 0;
    // Hexadecimal needs the 0x prefix here. Without it "08004000" is read as decimal 8004000, a
    // different address.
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
