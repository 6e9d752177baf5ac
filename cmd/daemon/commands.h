// The vantrel executable's commands as rows of one table: the table drives the dispatch of a
// command, the help listing and the short descriptions; each command's own flag set carries its
// long description and the --config flag.
//
// A command lands by giving its row a handler in commands() (or hiddenCommands()) and reading
// its arguments with flagsFor(name) and parseFlags.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flag/flag.h"

namespace vantrel::daemoncmd {

// The program name every message and usage line gives.
inline constexpr std::string_view kProgram = "vantrel";

// A command's work: the arguments after the command's name.
using Handler =
    std::function<base::Error(const base::Context& ctx, const std::vector<std::string>& args)>;

struct command {
  std::string name;   // matched exactly, letter case included
  std::string args;   // the synopsis shown in help; may be empty
  std::string blurb;  // the one line of help
  Handler run;        // absent for rows that only document
};

// The 20 rows of the help listing, in order, fresh on each call.
std::vector<command> commands();
// The rows help never lists, tried after the table: tray, open, update-window.
std::vector<command> hiddenCommands();

struct Dispatched {
  bool handled = false;
  base::Error err;  // the handler's error
};
// Runs the command the arguments (without the program name) name: help for "help", "--help" or
// "-h"; otherwise the first row of the table, then of the hidden rows, whose name is the first
// argument and which has a handler. Anything else is not handled: the daemon role follows.
Dispatched dispatch(const std::vector<std::string>& args);
// The same over the given rows, with help written to `help_out`.
Dispatched dispatchIn(const std::vector<command>& table, const std::vector<command>& hidden,
                      const std::vector<std::string>& args, const flag::Output& help_out);

// The command list.
void printHelp(const flag::Output& w);

// A command's own flag set: named after the command, returning its parse errors, with the
// --config flag and a usage that gives the synopsis and the long description before the listing.
struct CommandFlags {
  std::unique_ptr<flag::FlagSet> fs;
  std::string* config = nullptr;  // the --config value, owned by fs
  // The command's own switches from its row of commandUsages() (--off, --yes), owned by fs.
  std::map<std::string, bool*, std::less<>> switches;
};
CommandFlags commandFlags(std::string_view name, std::string_view synopsis,
                          std::string_view description);

// What a command's usage says, and the switches its flag set has beside --config.
struct CommandUsage {
  std::string name;
  std::string synopsis;
  std::string description;
  std::vector<std::pair<std::string, std::string>> switches;  // name, help text
};
// The usages of the commands that read their flags with a set of their own.
const std::vector<CommandUsage>& commandUsages();
// commandFlags for the command's row of commandUsages(), with its switches defined; a name without
// a row gets a set with --config alone and no description.
CommandFlags flagsFor(std::string_view name);

// Parses flags and positional arguments in any order: each time parsing stops, the next argument
// is taken as positional and parsing resumes after it. "--" ends one round, so only the argument
// right after it is positional whatever its form. Gives the positional arguments in order.
base::Result<std::vector<std::string>> parseFlags(flag::FlagSet& fs,
                                                  const std::vector<std::string>& args);

}  // namespace vantrel::daemoncmd
