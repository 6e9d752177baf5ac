#include "internal/daemon/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/daemon/i18n/i18n.h"

namespace vantrel::settings {
namespace {

using base::json::Json;

// The file as read: one optional member per key of both tables, and the old key session_user.
struct File {
  std::optional<double> signaling_retry_max_seconds;
  std::optional<double> peer_retry_max_seconds;
  std::optional<double> activity_attempts;
  std::optional<double> proxy_port;
  std::optional<double> retry_jitter;
  std::optional<std::string> language;
  std::optional<std::string> exit_device;
  std::optional<std::string> exit_device_id;
  std::optional<std::string> exit_on;
  std::optional<std::string> exit_suspended;
  std::optional<std::string> engine_on;
  std::optional<std::string> offer_exit;
  std::optional<std::string> offer_remote_desktop;
  std::optional<std::string> offer_sessions;
  std::optional<std::string> offer_files;
  std::optional<std::string> kill_switch;
  std::optional<std::string> diag_record;
  std::optional<std::string> local_user;
  std::optional<std::string> session_user;
};

struct FieldRow {
  std::string_view name;
  std::string_view unit;
  double def;
  double min;
  double max;
  std::string_view summary;
  std::string_view why;
  std::optional<double> File::*ptr;
};

struct WordRow {
  std::string_view name;
  std::string (*allowed)();  // the accepted values for the help file, or none
  std::string_view summary;
  std::string_view why;
  std::optional<std::string> File::*ptr;
  bool (*valid)(std::string_view);  // none accepts every value
};

std::string YesNoChoices() { return "yes, no"; }
bool ValidYesNo(std::string_view v) { return v == "yes" || v == "no"; }

std::string LanguageChoices() {
  std::string out;
  for (const i18n::Lang& lang : i18n::Languages()) {
    if (!out.empty()) out += ", ";
    out += lang;
  }
  return out;
}
bool ValidLanguage(std::string_view v) {
  const i18n::Lang code = i18n::Normalize(v);
  return !code.empty() && i18n::Supported(code);
}

bool ValidLocalUser(std::string_view v) { return ValidUserName(v); }

constexpr FieldRow kFields[] = {
    {"signaling_retry_max_seconds", "seconds", 30, 5, 600,
     "Longest wait between attempts to reconnect to the cloud server.",
     "When the cloud server restarts, every device loses it at the same moment and starts "
     "reconnecting. Too low a value has them all hammer a server that has only just come back "
     "up; too high a value leaves this device looking offline to the others for longer, and "
     "they refuse to dial a device that looks offline.",
     &File::signaling_retry_max_seconds},
    {"peer_retry_max_seconds", "seconds", 900, 60, 86400,
     "Longest window during which a connection to a peer is refused after a failed attempt.",
     "A network that cannot be punched through stays that way until something about it "
     "changes, and every attempt costs about 45 seconds. The window can be long because a "
     "change of network, or either end reconnecting to the cloud server, opens it again at "
     "once; this timer is only the fallback.",
     &File::peer_retry_max_seconds},
    {"activity_attempts", "attempts", 10, 1, 200,
     "How many past connection attempts are kept per device, for the diagnosis view.",
     "The kept history lives in memory: devices × attempts × lines. This bounds the record "
     "only; it never makes notifications any quieter.",
     &File::activity_attempts},
    {"proxy_port", "port", 3128, 1024, 65535,
     "Loopback port the proxy listens on. It comes up with the daemon, exit device or not.",
     "An escape hatch, not a tuning knob. When the port is taken the proxy simply does not come "
     "up; it never moves itself to a free port, because everything set up with the old port "
     "would silently point at nothing. Ports below 1024 are refused because they need "
     "privileges.",
     &File::proxy_port},
    {"retry_jitter", "fraction", 0.2, 0, 0.5,
     "Random variation applied to both waits above, as a fraction (0.2 = plus or minus 20%).",
     "Keeps devices that were dropped together from coming back in lockstep, and breaks a "
     "machine-like rhythm in the retries. Zero turns both off.",
     &File::retry_jitter},
};

constexpr WordRow kWords[] = {
    {"language", LanguageChoices, "Language for the screen. Leave it out for English.",
     "The log stays in English whatever is chosen here, so that its lines can be searched and "
     "compared across machines. The choice belongs to this device and is never sent to the "
     "server. An empty value means that no choice was made, which a screen may answer by "
     "offering a default; it is not the same as \"en\".",
     &File::language, ValidLanguage},
    {"exit_device", nullptr,
     "The device this machine's traffic leaves through. Leave it out to go out on this "
     "machine's own line.",
     "Names the device whose internet connection this machine uses. It is looked up by name for "
     "every request; when that device's name in the directory changes (renamed, or given a "
     "tag), the daemon finds it again by exit_device_id and writes the new name back here. It "
     "does not gate the local proxy, which listens from start-up.",
     &File::exit_device, nullptr},
    {"exit_device_id", nullptr,
     "The directory id of exit_device. Written by this daemon; leave it alone.",
     "The directory id that lets the daemon follow the exit device when it is renamed. The "
     "daemon writes it.",
     &File::exit_device_id, nullptr},
    {"exit_on", YesNoChoices,
     "Whether exit_device above is carrying this machine's traffic. Leave it out to follow "
     "exit_device.",
     "Choosing a device and using it are separate choices. Leaving this out means follow "
     "exit_device, which is what files from before this key meant.",
     &File::exit_on, ValidYesNo},
    {"exit_suspended", YesNoChoices,
     "Whether exit_device above is off only because this daemon could not carry through it. "
     "Leave it out for no.",
     "The third state, set by the daemon when it switched the exit off because the capture "
     "carried nothing. While it reads yes, the exit comes back as soon as the device is "
     "reachable again. It never brings the capture back at start-up by itself.",
     &File::exit_suspended, ValidYesNo},
    {"engine_on", YesNoChoices, "Whether the networking is running at all. Leave it out for yes.",
     "No stops the cloud session, the tunnels and the exit capture without stopping the daemon, "
     "which goes on serving the local page so that the way back on stays open.",
     &File::engine_on, ValidYesNo},
    {"offer_exit", YesNoChoices,
     "Whether to lend this machine's internet connection to the account's other devices. Leave "
     "it out for no.",
     "Advertises the capability \"EXIT\" to the directory; until then this machine shows up in "
     "nobody's list of exits. Takes effect at once.",
     &File::offer_exit, ValidYesNo},
    {"offer_remote_desktop", YesNoChoices,
     "Whether this machine's screen may be opened from the account's other devices, lock "
     "screen and UAC prompts included. Leave it out for no.",
     "Advertises the capability \"RD\". It is a statement of intent, not a report of attached "
     "screens. It lends the lock screen, the sign-in screen and elevation prompts too, which is "
     "administrator power. Takes effect at once.",
     &File::offer_remote_desktop, ValidYesNo},
    {"offer_sessions", YesNoChoices,
     "Whether a terminal session on this machine may be opened from the account's other "
     "devices. Leave it out for no.",
     "Lends a shell. Whether a session server is running is found out when someone tries. Takes "
     "effect at once.",
     &File::offer_sessions, ValidYesNo},
    {"offer_files", YesNoChoices,
     "Whether this machine's files may be opened from the account's other devices. Leave it "
     "out for yes — this one is on unless you turn it off.",
     "The only offer that is on when the key is absent, because the file page worked before the "
     "key existed. Turning it off hides this machine's files.",
     &File::offer_files, ValidYesNo},
    {"kill_switch", YesNoChoices,
     "Whether losing the exit connection blocks the internet rather than sending traffic out "
     "this machine's own line. Leave it out for yes.",
     "With yes, losing the exit keeps traffic waiting (the internet is blocked and the screens "
     "say so) until the exit comes back or you choose to go direct. With no, traffic goes out "
     "on this machine's own line and the exit is put back when the device is reachable. "
     "Choosing a different exit that fails moves nothing either way.",
     &File::kill_switch, ValidYesNo},
    {"diag_record", YesNoChoices,
     "Whether to keep a record of every connection to the account's other devices, for "
     "diagnosing the network. Leave it out for no.",
     "Keeps diag.jsonl beside this file (rolled over to a \".1\" file, about 10 MB in all) with "
     "each connection's addresses, chosen pair, timings, end and speeds, never where the "
     "traffic was going. It stays on this machine. Off by default because those addresses are "
     "yours; turning it off keeps what was already written.",
     &File::diag_record, ValidYesNo},
    {"local_user", nullptr,
     "Whose shell and whose files this machine opens to the account's other devices. Linux "
     "only; leave it out and neither is opened at all.",
     "Names the person whose shell and files are opened on a machine where nobody is logged on "
     "to ask. The daemon does not become that person; it has the service manager start the "
     "session server under that name. Leaving it out refuses both. The name is checked rather "
     "than trusted, because it reaches the service manager and a path: a user name of at most "
     "32 characters made of letters, digits, \"_\", \".\" and \"-\", not starting with a "
     "digit, \".\" or \"-\", and perhaps ending in \"$\".",
     &File::local_user, ValidLocalUser},
};

constexpr std::string_view kOldLocalUser = "session_user";
constexpr std::string_view kRejected = "is not a value this build accepts";

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

base::Error CreateDir(const std::string& dir) {
  if (base::Error err = base::MkdirAll(dir, 0700))
    return base::Errorf("create config directory: %w", err);
  return {};
}

// The file's bytes; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::ErrnoOf(data.error()) == ENOENT) return std::optional<std::string>();
    return base::Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// The text of the file parsed as a JSON object; JSON null counts as an empty one. Load reads it
// in document order, because where spellings of one key repeat, the last one in the file counts.
template <typename J>
base::Result<J> ParseObject(std::string_view text, std::string_view type_name) {
  base::Result<J> parsed;
  if constexpr (std::is_same_v<J, base::json::OrderedJson>) {
    parsed = base::json::ParseOrdered(text);
  } else {
    parsed = base::json::Parse(text);
  }
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->is_null()) return J::object();
  if (!parsed->is_object()) {
    return base::Fail(base::MakeError<base::json::UnmarshalTypeError>(base::json::KindName(*parsed),
                                                                      std::string(type_name), ""));
  }
  return std::move(*parsed);
}

base::Result<File> Decode(const base::json::OrderedJson& object) {
  File file;
  for (const FieldRow& row : kFields) {
    const auto* m = base::json::Member(object, row.name);
    if (m == nullptr || m->is_null()) continue;
    double v = 0;
    if (base::Error err = base::json::Get(object, row.name, &v)) return base::Fail(err);
    file.*row.ptr = v;
  }
  auto word = [&](std::string_view name, std::optional<std::string>& out) -> base::Error {
    const auto* m = base::json::Member(object, name);
    if (m == nullptr || m->is_null()) return {};
    std::string v;
    if (base::Error err = base::json::Get(object, name, &v)) return err;
    out = std::move(v);
    return {};
  };
  for (const WordRow& row : kWords) {
    if (base::Error err = word(row.name, file.*row.ptr)) return base::Fail(err);
  }
  if (base::Error err = word(kOldLocalUser, file.session_user)) return base::Fail(err);
  return file;
}

// A word after trimming and checking: empty when absent, empty or rejected.
std::string CheckWord(std::string_view key, const std::optional<std::string>& given,
                      bool (*valid)(std::string_view), std::vector<Note>& notes) {
  if (!given) return "";
  const std::string_view v = base::text::TrimSpace(*given);
  if (!v.empty() && valid != nullptr && !valid(v)) {
    notes.push_back(Note{std::string(key), base::Quote(v), std::string(kRejected), "the default"});
    return "";
  }
  return std::string(v);
}

// Go's map[string]any holds every number as a float64, so a rewritten file carries each number
// in the shortest form of its float64 value, however it was written before.
void NumbersToDouble(Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (Json& child : v) NumbersToDouble(child);
  }
}

// True when Load would take a member of this name as the setting key.
bool SameSetting(const std::string& name, std::string_view key) {
  if (name == key) return true;
  Json probe = Json::object();
  probe[name] = nullptr;
  return base::json::Member(probe, key) != nullptr;
}

// Where the file spells another setting more than one way, keeps only the spelling Load reads
// (the last in the file's order) and drops the ones it passes over: the rewrite sorts the
// members, which could put a passed-over spelling last and so change what that setting reads.
void DropUnreadSpellings(Json& object, const base::json::OrderedJson& in_order) {
  auto keep_read = [&](std::string_view key) {
    const base::json::OrderedJson* read = base::json::Member(in_order, key);
    if (read == nullptr) return;
    std::string kept;
    for (auto it = in_order.begin(); it != in_order.end(); ++it) {
      if (&it.value() == read) kept = it.key();
    }
    for (auto it = object.begin(); it != object.end();) {
      if (it.key() != kept && SameSetting(it.key(), key)) {
        it = object.erase(it);
      } else {
        ++it;
      }
    }
  };
  for (const FieldRow& row : kFields) keep_read(row.name);
  for (const WordRow& row : kWords) keep_read(row.name);
  keep_read(kOldLocalUser);
}

const WordRow* FindWord(std::string_view key) {
  for (const WordRow& row : kWords) {
    if (row.name == key) return &row;
  }
  return nullptr;
}

class Unlocker {
 public:
  explicit Unlocker(atomicfile::UnlockFunc f) : f_(std::move(f)) {}
  ~Unlocker() {
    if (f_) f_();
  }
  Unlocker(const Unlocker&) = delete;
  Unlocker& operator=(const Unlocker&) = delete;

 private:
  atomicfile::UnlockFunc f_;
};

}  // namespace

std::string Note::String() const {
  return base::Sprintf("setting %s: %s %s, using %s", field, given, why, used);
}

bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name.back() == '$') name.remove_suffix(1);
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

base::Result<Loaded> Load(const std::string& dir) {
  const std::string path = Join(dir, kFileName);
  auto data = ReadIfExists(path);
  if (!data) return base::Fail(base::Errorf("read settings: %w", data.error()));

  File file;
  if (data->has_value()) {
    auto object = ParseObject<base::json::OrderedJson>(**data, "settings.file");
    if (!object) return base::Fail(base::Errorf("parse %s: %w", path, object.error()));
    auto decoded = Decode(*object);
    if (!decoded) return base::Fail(base::Errorf("parse %s: %w", path, decoded.error()));
    file = std::move(*decoded);
  }

  Loaded out;
  std::vector<Note>& notes = out.notes;
  double numbers[std::size(kFields)];
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const FieldRow& row = kFields[i];
    const std::optional<double>& given = file.*row.ptr;
    if (!given) {
      numbers[i] = row.def;
      continue;
    }
    const double used = std::clamp(*given, row.min, row.max);
    if (used != *given) {
      notes.push_back(Note{std::string(row.name), Number(*given), "is outside the allowed range",
                           Number(used) + " " + std::string(row.unit)});
    }
    numbers[i] = used;
  }
  std::string words[std::size(kWords)];
  for (size_t i = 0; i < std::size(kWords); ++i) {
    words[i] = CheckWord(kWords[i].name, file.*kWords[i].ptr, kWords[i].valid, notes);
  }
  auto word = [&](std::string_view key) -> const std::string& {
    for (size_t i = 0; i < std::size(kWords); ++i) {
      if (kWords[i].name == key) return words[i];
    }
    std::abort();  // a key missing from the table is a programming fault
  };

  std::string local_user = word("local_user");
  if (local_user.empty()) {
    // The old key reaches the same service manager and path, so it passes the same check.
    const std::string old = CheckWord(kOldLocalUser, file.session_user, ValidLocalUser, notes);
    if (!old.empty()) {
      local_user = old;
      notes.push_back(Note{std::string(kOldLocalUser), base::Quote(old),
                           "is the old name of local_user, which now answers for files too",
                           "it — rename the key to local_user and this note goes away"});
    }
  }

  Settings& s = out.settings;
  s.signaling_retry_max = base::Duration(static_cast<int64_t>(numbers[0] * 1e9));
  s.peer_retry_max = base::Duration(static_cast<int64_t>(numbers[1] * 1e9));
  s.activity_attempts = static_cast<int>(numbers[2]);
  s.proxy_port = static_cast<int>(numbers[3]);
  s.retry_jitter = numbers[4];
  s.language = word("language");
  s.exit_device = word("exit_device");
  s.exit_device_id = word("exit_device_id");
  const std::string& exit_on = word("exit_on");
  s.exit_on = exit_on.empty() ? !s.exit_device.empty() : exit_on == "yes";
  s.exit_suspended = word("exit_suspended") == "yes" && !s.exit_on;
  s.offer_exit = word("offer_exit") == "yes";
  s.offer_remote_desktop = word("offer_remote_desktop") == "yes";
  s.offer_sessions = word("offer_sessions") == "yes";
  s.offer_files = word("offer_files") != "no";
  s.kill_switch = word("kill_switch") != "no";
  s.local_user = std::move(local_user);
  s.engine_on = word("engine_on") != "no";
  s.diag_record = word("diag_record") == "yes";
  return out;
}

base::Error Write(const std::string& dir, std::string_view key, std::string_view value) {
  if (base::Error err = CreateDir(dir)) return err;
  const std::string path = Join(dir, kFileName);
  auto unlock = atomicfile::Lock(path);
  if (!unlock) return unlock.error();
  Unlocker unlocker(std::move(*unlock));

  const WordRow* row = FindWord(key);
  if (row == nullptr) return base::Errorf("no setting named %q", key);
  const std::string_view v = base::text::TrimSpace(value);
  if (!v.empty() && row->valid != nullptr && !row->valid(v)) {
    return base::Errorf("setting %s: %s is not a value this build accepts", key, base::Quote(v));
  }

  if (base::Error err = CreateDir(dir)) return err;
  auto data = ReadIfExists(path);
  if (!data) return base::Errorf("read settings: %w", data.error());
  Json object = Json::object();
  base::json::OrderedJson in_order = base::json::OrderedJson::object();
  if (data->has_value()) {
    auto parsed = ParseObject<Json>(**data, "map[string]interface {}");
    if (!parsed) return base::Errorf("parse %s: %w", path, parsed.error());
    object = std::move(*parsed);
    // The same text in the file's order, to tell which spelling of a setting Load reads.
    auto ordered = ParseObject<base::json::OrderedJson>(**data, "map[string]interface {}");
    if (!ordered) return base::Errorf("parse %s: %w", path, ordered.error());
    in_order = std::move(*ordered);
  }

  // session_user is the old name of local_user: left behind, it would answer again for a
  // local_user that was just removed.
  const bool old_too = key == "local_user";
  for (auto it = object.begin(); it != object.end();) {
    if (SameSetting(it.key(), key) || (old_too && SameSetting(it.key(), kOldLocalUser))) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
  DropUnreadSpellings(object, in_order);
  if (!v.empty()) object[std::string(key)] = std::string(v);
  NumbersToDouble(object);

  auto encoded = base::json::MarshalIndent(object, "", "  ");
  if (!encoded) return base::Errorf("encode settings: %w", encoded.error());
  encoded->push_back('\n');
  return atomicfile::Write(path, *encoded, 0600);
}

base::Error WriteHelp(const std::string& dir) {
  if (base::Error err = CreateDir(dir)) return err;
  return atomicfile::Write(Join(dir, kHelpFileName), Help(), 0600);
}

std::string Number(double v) {
  if (std::isfinite(v) && v == std::trunc(v)) return base::FormatFloat(v, 'f', 0, 64);
  std::string s = base::FormatFloat(v, 'f', 6, 64);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string Wrap(std::string_view paragraph) {
  constexpr size_t kWidth = 72;
  constexpr std::string_view kIndent = "  ";
  std::vector<std::string> lines;
  std::string line(kIndent);
  size_t i = 0;
  while (i < paragraph.size()) {
    // Words are split at ASCII white space; the paragraphs are ours and hold no other kind.
    while (i < paragraph.size() && std::isspace(static_cast<unsigned char>(paragraph[i]))) ++i;
    const size_t start = i;
    while (i < paragraph.size() && !std::isspace(static_cast<unsigned char>(paragraph[i]))) ++i;
    if (start == i) break;
    const std::string_view word = paragraph.substr(start, i - start);
    if (line.size() > kIndent.size() && line.size() + 1 + word.size() > kWidth) {
      lines.push_back(std::move(line));
      line = std::string(kIndent);
    }
    if (line.size() > kIndent.size()) line += ' ';
    line += word;
  }
  if (line.size() > kIndent.size()) lines.push_back(std::move(line));
  std::string out;
  for (size_t j = 0; j < lines.size(); ++j) {
    if (j > 0) out += '\n';
    out += lines[j];
  }
  return out;
}

std::string Example() {
  std::vector<const FieldRow*> sorted;
  for (const FieldRow& row : kFields) sorted.push_back(&row);
  std::sort(sorted.begin(), sorted.end(),
            [](const FieldRow* a, const FieldRow* b) { return a->name < b->name; });
  std::string out = "  {\n";
  for (const FieldRow* row : sorted) {
    base::AppendSprintf(&out, "    \"%s\": %s,\n", row->name, Number(row->def));
  }
  for (size_t i = 0; i < std::size(kWords); ++i) {
    base::AppendSprintf(&out, "    \"%s\": \"\"%s\n", kWords[i].name,
                        i + 1 < std::size(kWords) ? "," : "");
  }
  out += "  }";
  return out;
}

std::string Help() {
  std::string out = "settings.json — what the values mean\n" + std::string(36, '=') + "\n\n";
  out +=
      "This file is generated on every start. Editing it has no effect;\n"
      "edit settings.json in the same directory, then restart the daemon.\n"
      "\n"
      "Every field is optional. A missing field takes its default. A value\n"
      "outside the allowed range is clamped to the nearest end, and the\n"
      "daemon says so in its start-up log rather than changing it silently.\n"
      "\n"
      "If the file does not parse at all, the daemon refuses to start. That\n"
      "is deliberate: running with values other than the ones the file shows\n"
      "would be worse than stopping.\n";
  auto head = [&](std::string_view name, std::string_view summary) {
    base::AppendSprintf(&out, "\n\n%s\n%s\n  %s\n\n", name, std::string(name.size(), '-'), summary);
  };
  for (const FieldRow& row : kFields) {
    head(row.name, row.summary);
    base::AppendSprintf(&out, "  default %s   allowed %s to %s   (%s)", Number(row.def),
                        Number(row.min), Number(row.max), row.unit);
    out += "\n\n" + Wrap(row.why);
  }
  for (const WordRow& row : kWords) {
    head(row.name, row.summary);
    out += "  default (none chosen)";
    if (row.allowed != nullptr) out += "   allowed " + row.allowed();
    out += "\n\n" + Wrap(row.why);
  }
  out += "\n\nA complete file with every default spelled out:\n\n" + Example() + "\n";
  return out;
}

}  // namespace vantrel::settings
