// Command-line flags, read the way every vantrel executable reads them: "-name" or "--name", a
// value after "=" or as the next argument, switches that take a value only after "=", parsing
// that stops at the first argument that is not a flag (or after "--"), and "-h", "-help" or
// "--help" asking for the usage listing. A set either returns its errors to the caller or ends
// the process itself (status 2 after its message and usage, status 0 after the usage on help).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::flag {

// The error of a help flag that the set does not define itself.
VANTREL_SENTINEL(ErrHelp, "flag: help requested");

// Where a set writes its messages and its usage. It never fails.
using Output = std::function<void(std::string_view)>;
// Writes the whole text to the descriptor, ignoring every failure.
Output FdOutput(int fd);

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // Parse ends the process: 0 on help, 2 on any other error
};

enum class Kind { kString, kBool, kInt };

// One defined flag, as the usage listing shows it.
struct Flag {
  std::string name;
  std::string usage;
  Kind kind = Kind::kString;
  std::string def_value;  // the default as text: "" for strings, "false", "0"
};

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag and gives the place of its value (owned by the set, or the caller's for
  // the Var forms). A name may be defined once.
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  int* Int(std::string_view name, int value, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  void IntVar(int* p, std::string_view name, int value, std::string_view usage);

  // Reads flags from the front of args (no program name) until the first argument that is not
  // a flag, "-" alone, or "--" (which is consumed). Errors, each also written to the output
  // followed by the usage:
  //   "bad flag syntax: %s", "flag provided but not defined: -%s", "flag needs an argument: -%s",
  //   "invalid boolean value %q for -%s: parse error", "invalid value %q for flag -%s: %s"
  // and ErrHelp after the usage alone. May be called again on other arguments.
  base::Error Parse(const std::vector<std::string>& args);
  // What is left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }
  const std::string& Name() const { return name_; }
  ErrorHandling Handling() const { return handling_; }
  // The flags in the order they were defined.
  std::vector<const Flag*> Flags() const;
  // The flag of that name, or null.
  const Flag* Lookup(std::string_view name) const;
  // Whether the last Parse calls set the flag (from the command line, not by default).
  bool Set(std::string_view name) const;

  // Standard error unless changed.
  void SetOutput(Output out) { out_ = std::move(out); }
  void Write(std::string_view text) const;
  // Called on every parse error and on help. Unset: "Usage of NAME:" (or "Usage:" for a set
  // without a name) and the listing.
  std::function<void()> Usage;
  // The listing of every flag in definition order, two lines each:
  //   "  --name string" / "    \thelp text (default \"x\")"
  // (a one-letter switch keeps its help on its own line after a tab); the default is shown
  // when it is not the zero value.
  std::string Defaults() const;
  void PrintDefaults() const { Write(Defaults()); }

 private:
  struct Entry {
    Flag flag;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    int* integer = nullptr;
  };
  Entry& Define(std::string_view name, Kind kind, std::string def, std::string_view usage);
  base::Error ParseOne(const std::vector<std::string>& args, size_t* at, bool* more);
  base::Error Fail(std::string message);
  void CallUsage();

  std::string name_;
  ErrorHandling handling_;
  Output out_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::map<std::string, Entry*, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  // Values the set owns for String, Bool and Int.
  std::vector<std::unique_ptr<std::string>> own_strings_;
  std::vector<std::unique_ptr<bool>> own_bools_;
  std::vector<std::unique_ptr<int>> own_ints_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace vantrel::flag
