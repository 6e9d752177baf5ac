// Fuzzes settings.json as this device reads it back (a person may have edited it by hand): the
// first byte picks a key and a value to write, the rest is the file. Load must give values in
// their allowed ranges, or fail as a parse error; a refused write leaves the file untouched; and
// writing one key leaves every other setting reading as it did.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "internal/daemon/settings/settings.h"
#include "tests/fuzz/scratch_dir.h"

using namespace vantrel;

namespace {

const std::string& Dir() {
  static const std::string dir = fuzz::MakeScratchDir("settings-fuzz");
  return dir;
}

std::string Path() { return Dir() + "/" + std::string(settings::kFileName); }

void Put(std::string_view text) {
  std::ofstream f(Path(), std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string Get() {
  std::ifstream f(Path(), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every setting as "name=value", by the name of the key it comes from.
std::vector<std::pair<std::string, std::string>> Fields(const settings::Settings& s) {
  auto b = [](bool v) { return std::string(v ? "yes" : "no"); };
  return {
      {"signaling_retry_max_seconds", base::FormatDuration(s.signaling_retry_max)},
      {"peer_retry_max_seconds", base::FormatDuration(s.peer_retry_max)},
      {"activity_attempts", std::to_string(s.activity_attempts)},
      {"retry_jitter", settings::Number(s.retry_jitter)},
      {"proxy_port", std::to_string(s.proxy_port)},
      {"language", s.language},
      {"exit_device", s.exit_device},
      {"exit_device_id", s.exit_device_id},
      {"exit_on", b(s.exit_on)},
      {"exit_suspended", b(s.exit_suspended)},
      {"offer_exit", b(s.offer_exit)},
      {"offer_remote_desktop", b(s.offer_remote_desktop)},
      {"offer_sessions", b(s.offer_sessions)},
      {"offer_files", b(s.offer_files)},
      {"kill_switch", b(s.kill_switch)},
      {"local_user", s.local_user},
      {"engine_on", b(s.engine_on)},
      {"diag_record", b(s.diag_record)},
  };
}

void CheckRanges(const settings::Settings& s) {
  using std::chrono::seconds;
  if (s.signaling_retry_max < seconds(5) || s.signaling_retry_max > seconds(600)) std::abort();
  if (s.peer_retry_max < seconds(60) || s.peer_retry_max > seconds(86400)) std::abort();
  if (s.activity_attempts < 1 || s.activity_attempts > 200) std::abort();
  if (s.proxy_port < 1024 || s.proxy_port > 65535) std::abort();
  if (!(s.retry_jitter >= 0 && s.retry_jitter <= 0.5)) std::abort();
  if (!s.local_user.empty() && !settings::ValidUserName(s.local_user)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kKeys[] = {
      "language",       "exit_device",         "exit_device_id", "exit_on",
      "exit_suspended", "engine_on",           "offer_exit",     "offer_files",
      "kill_switch",    "local_user",          "offer_sessions", "proxy_port",
      "diag_record",    "offer_remote_desktop"};
  static constexpr std::string_view kValues[] = {"",   "yes",   "no",  " ko ",
                                                 "en", "alice", "x y", "laptop"};
  const std::string_view key = kKeys[(data[0] & 15) % std::size(kKeys)];
  const std::string_view value = kValues[data[0] >> 5];
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  Put(file);

  auto before = settings::Load(Dir());
  if (before) {
    CheckRanges(before->settings);
    for (const settings::Note& n : before->notes) (void)n.String();
  }
  base::Error err = settings::Write(Dir(), key, value);
  if (!before) {
    // A refused write leaves the file as it is. (A file that is a JSON object with a member of
    // the wrong kind is still written, keeping that member, as the rewrite reads any object.)
    if (err && Get() != file) std::abort();
    return 0;
  }
  if (err) return 0;  // an unknown key or a refused value
  auto after = settings::Load(Dir());
  if (!after) std::abort();
  CheckRanges(after->settings);

  // What the written key decides may change; nothing else may.
  std::set<std::string_view> touched = {key};
  if (key == "exit_device" || key == "exit_on") touched.insert({"exit_on", "exit_suspended"});
  const auto was = Fields(before->settings);
  const auto now = Fields(after->settings);
  for (size_t i = 0; i < was.size(); ++i) {
    if (!touched.contains(was[i].first) && was[i] != now[i]) std::abort();
  }
  return 0;
}
