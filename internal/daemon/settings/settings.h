// The person's choices for this device, kept in settings.json in the state directory, and the
// generated settings.help.txt that explains every key beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "internal/daemon/backoff/backoff.h"

namespace vantrel::settings {

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kHelpFileName = "settings.help.txt";

// What Load makes of the file: every key resolved to the value in force.
struct Settings {
  base::Duration signaling_retry_max{};
  base::Duration peer_retry_max{};
  int activity_attempts = 0;
  double retry_jitter = 0;
  int proxy_port = 0;
  std::string language;
  std::string exit_device;
  std::string exit_device_id;
  bool exit_on = false;
  bool exit_suspended = false;
  bool offer_exit = false;
  bool offer_remote_desktop = false;
  bool offer_sessions = false;
  bool offer_files = false;
  bool kill_switch = false;
  std::string local_user;
  bool engine_on = false;
  bool diag_record = false;

  // The back-off policies in use: the named policies' starts with this file's caps and spread.
  backoff::Policy Signaling() const {
    return {backoff::Signaling.start, signaling_retry_max, retry_jitter};
  }
  backoff::Policy PeerRetry() const {
    return {backoff::PeerRetry.start, peer_retry_max, retry_jitter};
  }
};

// One remark about the file: a value that was clamped, dropped or read from an old key.
struct Note {
  std::string field;
  std::string given;
  std::string why;
  std::string used;

  // "setting proxy_port: 80 is outside the allowed range, using 1024 port"
  std::string String() const;
};

struct Loaded {
  Settings settings;
  std::vector<Note> notes;
};

// Reads settings.json in dir. A missing file gives every default. Errors: "read settings: %w"
// and "parse <path>: %w" (a wrong JSON type and an empty file included). Out-of-range numbers
// and rejected words never fail: they become notes and the nearest bound or the default is used.
// Takes no lock: the file is only ever replaced whole.
base::Result<Loaded> Load(const std::string& dir);

// Sets one word key to value under the settings file's lock, keeping every other member as it
// stands, unknown keys and numbers included; an empty value removes the key. Members whose
// names match the key without regard to case are the same setting to Load, so they are
// replaced (or removed) with it; writing local_user also drops the old key session_user, which
// would otherwise answer for it again once it is removed. Errors: "create config directory: %w",
// the lock's own error, "no setting named %q" (numeric keys included), "setting %s: %s is not a
// value this build accepts", "read settings: %w", "parse <path>: %w", "encode settings: %w" and the
// atomic write's. A file that does not parse is never rewritten.
base::Error Write(const std::string& dir, std::string_view key, std::string_view value);

// Replaces settings.help.txt in dir with Help(), without a lock.
base::Error WriteHelp(const std::string& dir);

// The text of settings.help.txt.
std::string Help();

// The example settings file inside the help text, every default spelled out, two spaces in and
// without a final line feed.
std::string Example();

// A number as the help text and the notes print it: "900", "3128", "0.2".
std::string Number(double v);

// A paragraph wrapped at 72 bytes with lines indented by two spaces, without a final line feed.
std::string Wrap(std::string_view paragraph);

// True for a portable POSIX user name: [A-Za-z_][A-Za-z0-9_.-]*, an optional trailing "$", at
// most 32 bytes. local_user reaches the service manager and a path, so nothing else passes.
bool ValidUserName(std::string_view name);

}  // namespace vantrel::settings
