// Fuzzes the command line as the program reads it before and after the command table: the
// state-directory lookup that runs before any parsing, the daemon's flag set, and a command's
// flag set read with positionals in between. The input is the argument vector, one argument per
// NUL-separated piece. Nothing may crash, and what is left over must come from the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/daemon/commands.h"
#include "cmd/daemon/flags.h"

using namespace vantrel;

namespace {

// `part` in order within `whole`.
bool Subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t at = 0;
  for (const std::string& p : part) {
    while (at < whole.size() && whole[at] != p) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

bool Suffix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return part.size() <= whole.size() &&
         std::equal(part.begin(), part.end(), whole.end() - static_cast<long>(part.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() <= 512; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }

  const std::string dir = daemoncmd::configDirArg(args);
  if (!dir.empty()) {
    bool found = false;
    for (size_t i = 0; i < args.size() && !found; ++i) {
      const std::string& a = args[i];
      const bool named = a.starts_with("-config") || a.starts_with("--config");
      found = (named && a.ends_with("=" + dir)) ||
              (i > 0 && args[i - 1].ends_with("config") && a == dir);
    }
    if (!found) std::abort();
  }

  flag::FlagSet fs("vantrel", flag::ErrorHandling::kContinueOnError);
  fs.SetOutput([](std::string_view) {});
  daemoncmd::DaemonFlags f;
  daemoncmd::defineDaemonFlags(fs, &f, "fuzz-host");
  if (!fs.Parse(args) && !Suffix(fs.Args(), args)) std::abort();

  daemoncmd::CommandFlags cf = daemoncmd::flagsFor("offer-sessions");
  cf.fs->SetOutput([](std::string_view) {});
  base::Result<std::vector<std::string>> positional = daemoncmd::parseFlags(*cf.fs, args);
  if (positional && !Subsequence(*positional, args)) std::abort();
  return 0;
}
