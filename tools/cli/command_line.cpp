/*
 * Splits the words after the program name into a command, its option values and its positionals,
 * and builds the help texts from the same static tables that drive the parsing. parseCommandLine
 * reads global options up to the command word, looks the command up, then matches the remaining
 * words against that command's options and the global ones together. Values are stored as plain
 * text under the option's key; whether they are numbers, in range or fit together is not checked
 * here. A new table entry is thus parsed and listed in the help at once, but changes nothing until
 * a caller reads its key.
 */
#include "command_line.h"
#include "echo_text.h"

#include <cstring>

namespace zcli {

using Arg = OptionDef::Arg;

// The table is built on the first call and lives until the program ends, so the pointers that
// parsing keeps into it stay valid.
const std::vector<OptionDef>& globalOptions()
{
    // The fields are long name, short letter (0 for none), kind of value, the value's name and the
    // help text. A Required option needs a value name: the "needs a value" message and the help
    // append it without a null test. --simulate takes its value only after "=", so in "--simulate
    // dump" the word dump is still the command.
    static const std::vector<OptionDef> defs = {
        {"device", 0, Arg::Required, "PATH|INDEX", "adapter to use (default: the first one found)"},
        {"bitrate", 0, Arg::Required, "RATE", "nominal bit rate, e.g. 500000 or 500k (default 500k)"},
        {"data-bitrate", 0, Arg::Required, "RATE", "CAN FD data-phase bit rate (default 2M)"},
        {"fd", 0, Arg::None, nullptr, "open the channel in CAN FD mode"},
        {"timing", 0, Arg::Required, "P,S1,S2,SJW", "explicit nominal timing instead of the calculator"},
        {"data-timing", 0, Arg::Required, "P,S1,S2,SJW", "explicit data-phase timing"},
        {"clock", 0, Arg::Required, "HZ", "controller clock for the timing calculator (default 48000000)"},
        {"sample-point", 0, Arg::Required, "PCT", "calculator's nominal sample point in percent (default 87.5)"},
        {"data-sample-point", 0, Arg::Required, "PCT", "calculator's data-phase sample point (default 75 to 80)"},
        {"rx-queue", 0, Arg::Required, "N", "receive queue size in frames (default 131072, at most 262144)"},
        {"simulate", 0, Arg::Attached, "OPTIONS",
         "use the virtual adapter; plain --simulate gives echo and some traffic, =OPTIONS sets ZORVIK_SIMULATOR"},
        {"log-level", 0, Arg::Required, "LEVEL",
         "the library's log lines shown: warning (default), info, debug, or critical"},
        {"verbose", 0, Arg::None, nullptr, "the same as --log-level debug"},
        {"help", 'h', Arg::None, nullptr, "show help (of the tool or of a command)"},
        {"version", 0, Arg::None, nullptr, "show the tool's and the library's versions"},
    };
    return defs;
}

// Like the global table, this one is built once and never changes, so a CommandDef pointer from
// findCommand may be kept for the whole run.
const std::vector<CommandDef>& commands()
{
    // The help lists the commands in this order. The same letter may differ between commands: -t
    // is the time stamp mode in dump, ignore-timing in replay and the quiet time of a row in
    // monitor. A command's options can therefore be read only after its name is known. A command
    // without arguments has "" there, not null, because commandHelp measures the text with strlen.
    static const std::vector<CommandDef> defs = {
        {"list", "", "list the adapters found (opens none; info shows one's identity)", {}},
        {"info",
         "",
         "identity, mode, terminator, bus status and statistics",
         {{"wait", 'w', Arg::Required, "MS", "wait this long for the adapter's first bus report (default 1500)"}}},
        {"dump",
         "[can0][,FILTER]... | FILTER...",
         "print received frames until Ctrl-C (candump formats and filters: ID:MASK, ID~MASK, #ERRMASK, j)",
         {{"count", 'n', Arg::Required, "COUNT", "stop after COUNT frames"},
          {"time", 't', Arg::Required, "a|A|d|z", "time stamps: absolute, absolute with date, delta, from zero"},
          {"extra", 'x', Arg::None, nullptr, "show direction and the CAN FD flags (RX B E)"},
          {"ascii", 'a', Arg::None, nullptr, "add the data as ASCII"},
          {"colour", 'c', Arg::None, nullptr, "colour per identifier (-c -c the whole line, -c -c -c with time stamps)"},
          {"errors", 'e', Arg::None, nullptr,
           "show bus errors and state changes as error frames, explained (all of them unless #ERRMASK chooses)"},
          {"timeout", 'T', Arg::Required, "MS", "stop after MS without a frame"},
          {"log-lines", 'L', Arg::None, nullptr, "print candump log lines instead of the screen format"},
          {"log", 'l', Arg::Required, "FILE", "also write the frames to FILE as a candump log"},
          {"dbc", 0, Arg::Required, "FILE", "decode known frames with this CAN database (repeatable): their signals under each line"},
          {"dbc-only", 0, Arg::None, nullptr, "with --dbc: print only the decoded signals, MESSAGE.SIGNAL: value unit"}}},
        {"send",
         "FRAME... | --dbc FILE MESSAGE SIGNAL=VALUE...",
         "send frames (cansend syntax, or a database's message) and show each one's acknowledgement",
         {{"timeout", 0, Arg::Required, "MS", "acknowledgement time-out, 200 to 5000 (default 1000)"},
          {"retries", 0, Arg::Required, "N", "retransmissions when not acknowledged, 0 to 4 (default 0)"},
          {"listen", 0, Arg::Required, "MS", "afterwards, print the frames received within MS (e.g. the echo)"},
          {"dbc", 0, Arg::Required, "FILE", "send MESSAGE SIGNAL=VALUE... encoded with this CAN database (repeatable)"},
          {"period", 0, Arg::Required, "MS", "send again every MS until Ctrl-C or --count rounds"},
          {"count", 0, Arg::Required, "N", "with --period: this many rounds"}}},
        {"gen",
         "",
         "generate load (cangen-like) and summarise the results",
         {{"gap", 'g', Arg::Required, "MS", "gap between frames in ms, e.g. 0.5 (default 200; 0 sends as fast as possible)"},
          {"burst", 'c', Arg::Required, "COUNT", "frames sent together every gap (default 1)"},
          {"mix", 'm', Arg::None, nullptr, "mix standard, extended, remote and (with --fd) CAN FD frames with and without BRS"},
          {"print-frames", 'v', Arg::None, nullptr, "print each frame sent (-v -v candump lines, -v -v -v with ASCII)"},
          {"poll", 'p', Arg::Required, "MS", "when the queue is full, wait up to MS for room, then stop"},
          {"ignore-full", 'i', Arg::None, nullptr, "drop and count the frames that find the queue full"},
          {"no-loopback", 'x', Arg::None, nullptr, "accepted as cangen takes it: the adapter never returns its own frames"},
          {"esi", 'E', Arg::None, nullptr, "refused: the adapter cannot send the error state indicator"},
          {"id", 'I', Arg::Required, "ID|r|i", "identifier: fixed (hex), random or incrementing (default r)"},
          {"len", 'L', Arg::Required, "LEN|r|i", "data length: fixed, random or incrementing (default r)"},
          {"data", 'D', Arg::Required, "DATA|r|i", "data: fixed hex bytes, random or incrementing (default r)"},
          {"extended", 'e', Arg::None, nullptr, "extended (29-bit) identifiers"},
          {"fd-frames", 'f', Arg::None, nullptr, "CAN FD frames (needs --fd)"},
          {"brs", 'b', Arg::None, nullptr, "CAN FD frames with bit-rate switch (needs --fd)"},
          {"remote", 'R', Arg::None, nullptr, "remote frames"},
          {"count", 'n', Arg::Required, "COUNT", "stop after COUNT frames (default: until Ctrl-C)"}}},
        {"replay",
         "FILE|- [can0=LOGIF|stdout=LOGIF]...",
         "replay a candump log with its timing (canplayer); what cannot be sent is skipped and counted",
         {{"input", 'I', Arg::Required, "FILE", "the log (instead of FILE; - for standard input)"},
          {"ignore-timing", 't', Arg::None, nullptr, "send as fast as possible"},
          {"gap", 'g', Arg::Required, "MS", "at least MS between two frames (default 0)"},
          {"skip-gaps", 's', Arg::Required, "S", "leave out pauses in the log longer than S seconds"},
          {"loops", 'l', Arg::Required, "N|i", "play the log N times, or endlessly with i (default 1)"},
          {"print-frames", 'v', Arg::None, nullptr, "print each frame sent"},
          {"no-loopback", 'x', Arg::None, nullptr, "accepted as canplayer takes it: the adapter never returns its own frames"},
          {"strict", 0, Arg::None, nullptr, "exit 1 when frames had to be skipped"},
          {"capture", 0, Arg::Required, "FILE", "write the frames received meanwhile to FILE as a candump log"}}},
        {"monitor",
         "",
         "the bus live: one row per id, bus load, state and errors (cansniffer and canbusload)",
         {{"once", 0, Arg::None, nullptr, "print one snapshot after --duration and exit (for scripts)"},
          {"duration", 'd', Arg::Required, "MS", "how long --once watches the bus (default 2000)"},
          {"timeout", 't', Arg::Required, "MS", "rows quiet this long disappear (default 5000, 0 = never)"},
          {"interval", 'i', Arg::Required, "MS", "redraw interval (default 200)"},
          {"dbc", 0, Arg::Required, "FILE", "show the signals of the ids this CAN database knows (repeatable)"}}},
        {"dbc", "FILE...", "list the messages and signals of CAN databases (DBC)", {}},
        {"decode",
         "[LOG|-]",
         "decode a candump log (-l/-L format; - or none: standard input) into signals with --dbc",
         {{"dbc", 0, Arg::Required, "FILE", "the CAN database (repeatable; required)"},
          {"format", 0, Arg::Required, "text|csv|json", "text (default), CSV (a row per frame) or JSON (an object per line)"},
          {"signal", 0, Arg::Required, "MSG.SIG", "only this signal (repeatable; CSV: a column each)"}}},
        {"bridge",
         "IFACE",
         "connect the adapter to a SocketCAN interface such as vcan0, both ways (Linux)",
         {}},
        {"web",
         "",
         "the bus in a browser: trace, per-id table, bus load and errors, signals, send (a local web server)",
         {{"port", 0, Arg::Required, "N", "TCP port to listen on (default 0: any free port)"},
          {"listen", 0, Arg::Required, "ADDRESS", "listen on ADDRESS instead of 127.0.0.1 and ::1 (the token still applies)"},
          {"open", 0, Arg::None, nullptr, "open the address in the default browser"},
          {"log", 0, Arg::Required, "FILE", "show a candump log at its recorded pace instead of the bus (no adapter)"},
          {"dbc", 0, Arg::Required, "FILE", "decode and plot signals and send messages with this CAN database (repeatable)"}}},
        {"scan",
         "",
         "run the adapter's bit-rate scan",
         {{"fd", 0, Arg::None, nullptr, "run the CAN FD scan (nominal and data phase)"},
          {"apply", 0, Arg::None, nullptr, "apply the CAN FD result to the session"},
          {"timeout", 0, Arg::Required, "MS", "give up after MS without a result (default 10000)"}}},
        {"filter", "get | set off | set RULE...", "read or write the hardware acceptance filter (RULE: FIRST:SECOND)", {}},
        {"termination", "on|off", "switch the 120 ohm bus terminator", {}},
        {"flash",
         "IMAGE",
         "update the adapter's firmware from IMAGE",
         {{"address", 0, Arg::Required, "ADDR", "target address of the image (required), e.g. 0x08004000"},
          {"timeout", 0, Arg::Required, "MS", "time-out of each step (default 1000)"},
          {"no-reset", 0, Arg::None, nullptr, "do not reset the adapter at the end"}}},
    };
    return defs;
}

// Returns a pointer into the static table, or null for an unknown name. The name must match
// exactly: case counts and abbreviations are not accepted.
const CommandDef* findCommand(const std::string& name)
{
    // Comparing a std::string with the table's char pointer compares the text, not the addresses.
    for (const CommandDef& c : commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

namespace {

// The key under which an option's values are stored. The long name is preferred, so "-n 5" and
// "--count 5" of dump both land under "count" and callers need to ask for one key only. The letter
// becomes the key only for an option without a long name.
std::string keyOf(const OptionDef& d)
{
    return d.longName ? std::string(d.longName) : std::string(1, d.shortName);
}

// Command options first: where a command reuses a global name (scan --fd), its meaning applies.
const OptionDef* findLong(const std::string& name, const std::vector<const std::vector<OptionDef>*>& tables)
{
    // The first match wins, so the order in which the caller lists the tables decides which
    // definition applies. Options without a long name are passed over, since comparing with a null
    // pointer would be undefined.
    for (const auto* table : tables)
        for (const OptionDef& d : *table)
            if (d.longName && name == d.longName)
                return &d;
    return nullptr;
}

// The same search by letter, with the same precedence of the earlier table. Case counts: in dump,
// -l writes a log file while -L selects the log line format.
const OptionDef* findShort(char c, const std::vector<const std::vector<OptionDef>*>& tables)
{
    for (const auto* table : tables)
        for (const OptionDef& d : *table)
            if (d.shortName == c)
                return &d;
    return nullptr;
}

// Parses one option at argv[i]; advances i past any value it takes.
bool parseOption(const std::vector<std::string>& argv, size_t& i,
                 const std::vector<const std::vector<OptionDef>*>& tables, ParsedArgs& out, std::string& error)
{
    // This reference stays on the option's own word even after i has moved on to its value. The
    // callers pass only words that isOption accepted, so there is at least one character after the
    // dash.
    const std::string& arg = argv[i];
    if (arg.compare(0, 2, "--") == 0) {
        std::string name = arg.substr(2);
        std::string value;
        bool attached = false;
        // Only the first "=" separates name and value, so "--log=a=b.log" gives the name "log" and
        // the value "a=b.log". "--log=" counts as having a value, an empty one.
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            attached = true;
        }
        const OptionDef* d = findLong(name, tables);
        if (!d) {
            error = "unknown option --" + echoed(name);
            return false;
        }
        // A flag with a value, such as "--verbose=1", is refused rather than having the value
        // silently dropped.
        if (d->arg == Arg::None) {
            if (attached) {
                error = "--" + name + " takes no value";
                return false;
            }
        } else if (d->arg == Arg::Required && !attached) {
            // An Attached option given without "=" skips this branch and keeps the empty value; it
            // must not take the next word, which may be the command.
            if (i + 1 >= argv.size()) {
                error = "--" + name + " needs a value (" + d->valueName + ")";
                return false;
            }
            // The next word is taken whatever it looks like, so a value may begin with a dash:
            // "--input -" names standard input. Moving i here keeps the caller's loop from reading
            // the value again as an option or positional.
            value = argv[++i];
        }
        // Values are appended, not replaced. Repeatable options such as --dbc keep all their
        // values in the order given, while ParsedArgs::last reads the newest one.
        out.values[keyOf(*d)].push_back(value);
        return true;
    }
    // Short options, possibly clustered.
    for (size_t k = 1; k < arg.size(); ++k) {
        // Letters are looked up one at a time from left to right. On an unknown letter the flags
        // before it in the cluster are already stored, so out is not to be used after a failure.
        const OptionDef* d = findShort(arg[k], tables);
        if (!d) {
            error = "unknown option -" + echoed(std::string(1, arg[k]));
            return false;
        }
        // Each occurrence of a flag adds one empty string, so the number of entries tells how
        // often it was given: "-c -c" and "-cc" both leave two under "colour" for dump.
        if (d->arg == Arg::None) {
            out.values[keyOf(*d)].push_back("");
            continue;
        }
        std::string value;
        // The first letter that takes a value ends the cluster, and the rest of the word is that
        // value. In dump, "-xn5" sets extra and gives count the value "5", while "-nx" gives count
        // the value "x". An "=" is not stripped here: "-n=5" yields "=5".
        if (k + 1 < arg.size()) {
            value = arg.substr(k + 1);
        } else if (i + 1 < argv.size()) {
            // With nothing left in the word, the next one is the value, again even if it begins
            // with a dash.
            value = argv[++i];
        } else {
            error = std::string("-") + arg[k] + " needs a value (" + d->valueName + ")";
            return false;
        }
        out.values[keyOf(*d)].push_back(value);
        return true;
    }
    // Reached when the word held nothing but flags.
    return true;
}

// A single "-" is not an option, so it can stand for standard input among the positionals. A word
// such as "-5" does count as one and fails as an unknown letter unless it follows an option that
// takes a value or comes after "--".
bool isOption(const std::string& arg)
{
    return arg.size() > 1 && arg[0] == '-';
}

} // namespace

// Returns true with an empty command when only global options, or nothing at all, were given; it
// is up to the caller to handle that. On false, error is set and out may be partly filled.
bool parseCommandLine(const std::vector<std::string>& argv, CommandLine& out, std::string& error)
{
    // Clears what an earlier parse left, since option values are only ever appended.
    out = CommandLine{};
    // Before the command word only global options are known, so "--count 5 dump" fails with an
    // unknown option while "dump --count 5" works.
    const std::vector<const std::vector<OptionDef>*> globalOnly = {&globalOptions()};
    size_t i = 0;
    for (; i < argv.size(); ++i) {
        // A "--" here ends only the global options in front of the command. The next word is then
        // taken as the command even if it begins with a dash, and options after the command are
        // still recognised.
        if (argv[i] == "--") {
            ++i;
            break;
        }
        if (!isOption(argv[i]))
            break;
        if (!parseOption(argv, i, globalOnly, out.args, error))
            return false;
    }
    // No word is left for a command; out.command stays empty and this is not an error.
    if (i >= argv.size())
        return true;
    out.command = argv[i++];
    const CommandDef* command = findCommand(out.command);
    if (!command) {
        error = "unknown command '" + echoed(out.command) + "' (see zorvik --help)";
        return false;
    }
    // The command's own table comes first so that it wins in findLong and findShort. Both pointers
    // refer to static tables, so they outlive the loop.
    const std::vector<const std::vector<OptionDef>*> tables = {&command->options, &globalOptions()};
    bool optionsEnded = false;
    for (; i < argv.size(); ++i) {
        // Only the first "--" is dropped; a second one is a positional like any other word after
        // it.
        if (!optionsEnded && argv[i] == "--") {
            optionsEnded = true;
            continue;
        }
        // Options and positionals may be mixed: "dump 123:7FF -n 5" gives one positional and the
        // count 5.
        if (!optionsEnded && isOption(argv[i])) {
            if (!parseOption(argv, i, tables, out.args, error))
                return false;
            continue;
        }
        // Positionals keep their order, which matters for commands such as send, where the words
        // after MESSAGE belong to it.
        out.args.positionals.push_back(argv[i]);
    }
    return true;
}

namespace {
// Writes one entry per option, with the help text starting at column 32 where the left part leaves
// room. Used for the global options and for those of a command, so both lists line up.
void appendOptions(std::string& out, const std::vector<OptionDef>& defs)
{
    for (const OptionDef& d : defs) {
        // Without a short letter, four blanks take the place of "-x, ", so the long names start in
        // the same column either way.
        std::string left = "  ";
        if (d.shortName)
            left += std::string("-") + d.shortName + (d.longName ? ", " : "");
        else
            left += "    ";
        // The value's name is shown as it must be typed: after a blank for Required, as "[=NAME]"
        // for Attached.
        if (d.longName) {
            left += std::string("--") + d.longName;
            if (d.arg == Arg::Required)
                left += std::string(" ") + d.valueName;
            else if (d.arg == Arg::Attached)
                left += std::string("[=") + d.valueName + "]";
        } else if (d.arg == Arg::Required) {
            left += std::string(" ") + d.valueName;
        }
        // At least two blanks must separate the columns. "--data-timing P,S1,S2,SJW" makes a left
        // part of 31 characters, and 31 + 2 exceeds 32, so it is not padded but followed by two
        // blanks, and its help starts one column late.
        if (left.size() + 2 <= 32)
            left.resize(32, ' ');
        else
            left += "  ";
        out += left + d.help + "\n";
    }
}
} // namespace

std::string toolHelp()
{
    std::string out = "usage: zorvik [GLOBAL OPTIONS] COMMAND [OPTIONS] [ARGUMENTS]\n\ncommands:\n";
    for (const CommandDef& c : commands()) {
        std::string left = std::string("  ") + c.name;
        // Pads the name to 16 columns. resize would also cut a longer text, so a command name may
        // have at most 14 characters, or 13 to keep a blank before the summary; "termination" has
        // 11.
        left.resize(16, ' ');
        out += left + c.summary + "\n";
    }
    out += "\nglobal options:\n";
    appendOptions(out, globalOptions());
    out += "\n'zorvik COMMAND --help' shows the options of a command.\n";
    return out;
}

// Takes the CommandDef itself, so the caller resolves the name with findCommand and deals with
// null first.
std::string commandHelp(const CommandDef& command)
{
    std::string out = std::string("usage: zorvik ") + command.name;
    // "[OPTIONS]" and the options section appear only for a command with options of its own; list,
    // for example, shows neither.
    if (!command.options.empty())
        out += " [OPTIONS]";
    if (std::strlen(command.arguments) > 0)
        out += std::string(" ") + command.arguments;
    out += std::string("\n\n") + command.summary + "\n";
    if (!command.options.empty()) {
        out += "\noptions:\n";
        appendOptions(out, command.options);
    }
    out += "\nglobal options (see zorvik --help) are accepted too.\n";
    return out;
}

} // namespace zcli
