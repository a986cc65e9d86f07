// Command-line grammar of the tool: global options anywhere, a command, its own options and
// arguments. Long options take "--name value" or "--name=value"; short ones "-n 5", "-n5", and
// flags cluster ("-ef"). "--" ends the options.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zcli {

struct OptionDef {
    enum class Arg { None, Required, Attached }; // Attached: only as --name=value, else absent
    const char* longName; // without dashes; may be null for a short-only option
    char shortName;       // 0 when none
    Arg arg;
    const char* valueName;
    const char* help;
};

struct ParsedArgs {
    std::map<std::string, std::vector<std::string>> values; // key: long name, or the short letter
    std::vector<std::string> positionals;

    bool has(const std::string& key) const { return values.count(key) != 0; }
    // The last value given (options given twice: the last wins, as usual).
    const std::string& last(const std::string& key) const { return values.at(key).back(); }
};

struct CommandDef {
    const char* name;
    const char* arguments; // usage after the name, e.g. "FRAME..."
    const char* summary;
    std::vector<OptionDef> options;
};

const std::vector<OptionDef>& globalOptions();
const std::vector<CommandDef>& commands();
const CommandDef* findCommand(const std::string& name);

struct CommandLine {
    std::string command; // empty when none was given
    ParsedArgs args;     // global and command options together, and the command's positionals
};

// Splits the arguments (without the program name). On failure error says what is wrong.
bool parseCommandLine(const std::vector<std::string>& argv, CommandLine& out, std::string& error);

std::string toolHelp();
std::string commandHelp(const CommandDef& command);

} // namespace zcli
