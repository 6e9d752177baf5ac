#include "cmd/setup/program.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/config/config.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/updatesteps/updatesteps.h"
#include "internal/updatewin/setup_window.h"

namespace vantrel::setup {

bool Silent(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "/S") return true;
  }
  return false;
}

int RunSilent(const std::string& setupFile, const std::vector<std::string>& args,
              std::string* err) {
  base::Result<Unpacked> u = Extract(setupFile, TempParent());
  if (!u) {
    *err = u.error().Message();
    return 1;
  }
  std::vector<std::string> argv = {u->installer()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::Result<base::proc::Detached> child = base::proc::SpawnDetached(argv);
  if (!child) {
    *err = base::Errorf("starting the installer: %w", child.error()).Message();
    return 1;
  }
  base::Result<base::proc::ExitStatus> status = child->Wait();
  if (!status) {
    *err = base::Errorf("waiting for the installer: %w", status.error()).Message();
    return 1;
  }
  if (status->code < 0) {
    *err = "the installer ended by " + status->String();
    return 1;
  }
  return status->code;
}

std::string InstallRecordPath() {
  base::Result<std::string> state = config::StateDir("");
  return base::filepath::Join({state ? *state : "/var/lib/vantrel", "install.json"});
}

Installed InstalledHere(const std::string& recordPath) {
  base::Result<std::string> text = base::ReadFile(recordPath, 1 << 16);
  if (!text) return {};
  base::Result<base::json::Json> v = base::json::Parse(*text);
  if (!v || !v->is_object()) return {};
  Installed in;
  (void)base::json::Get(*v, "DisplayVersion", &in.version);
  (void)base::json::Get(*v, "InstallLocation", &in.folder);
  if (in.folder.empty()) return {};
  return in;
}

std::string Language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') continue;
    return i18n::Normalize(v) == "ko" ? "ko" : "en";
  }
  return "en";
}

bool ServiceRunning() {
  base::proc::Options o;
  o.argv = {"systemctl", "is-active", config::ServiceName("daemon") + ".service"};
  o.timeout = std::chrono::seconds(10);
  const base::proc::Outcome out = base::proc::Run(base::Background(), o);
  const std::string_view state = base::text::TrimSpace(out.stdout_data);
  return state == "active" || state == "activating" || state == "reloading";
}

std::vector<std::string> ExecWords(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char ch = exec[i];
    if (quoted) {
      if (ch == '"') {
        quoted = false;
      } else if (ch == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else {
        word += ch;
      }
      continue;
    }
    if (ch == ' ' || ch == '\t') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (ch == '"') {
      quoted = true;
    } else if (ch == '%' && i + 1 < exec.size()) {
      if (exec[++i] == '%') word += '%';
    } else {
      word += ch;
    }
  }
  if (in_word) words.push_back(word);
  // A word that was only a field code is no argument.
  std::erase(words, std::string());
  return words;
}

namespace {

// The user who ran setup through sudo or pkexec, when we run as root.
std::optional<uid_t> invokingUser() {
  if (::geteuid() != 0) return std::nullopt;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(v, &end, 10);
    if (*end == '\0' && uid != 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

base::Error StartEntry(const std::string& desktopFile) {
  std::ifstream in(desktopFile);
  if (!in) return base::Errorf("open %s: %w", desktopFile, base::Errno(errno));
  std::vector<std::string> argv;
  bool entry = false;
  for (std::string line; std::getline(in, line);) {
    const std::string_view l = base::text::TrimSpace(line);
    if (l.starts_with("[")) entry = l == "[Desktop Entry]";
    if (entry && l.starts_with("Exec=")) argv = ExecWords(l.substr(5));
  }
  if (argv.empty()) return base::Errorf("%s has no Exec line", desktopFile);
  base::proc::DetachedOptions o;
  o.user = invokingUser();
  if (o.user) {
    // The desktop session's own variables, so the program reaches the person's screen and bus.
    std::vector<std::string> env;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "LANG", "LC_ALL", "LC_MESSAGES"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    o.env = env;
  }
  base::Result<base::proc::Detached> child = base::proc::SpawnDetached(argv, o);
  if (!child) return child.error();
  return {};
}

namespace {

// The desktop entries the installer leaves: the tray's autostart and the app's menu entry.
// /etc (moved with the machine's other folders in tests), from the env file's place.
std::string etcDir() { return base::filepath::Dir(base::filepath::Dir(config::EnvFile().path)); }
std::string trayEntry() {
  return base::filepath::Join({etcDir(), "xdg/autostart", config::BinaryName("tray") + ".desktop"});
}
std::string appEntry() {
  return "/usr/share/applications/" + config::BinaryName("daemon") + ".desktop";
}

}  // namespace

base::Error RunWindow(const std::string& setupFile) {
  const std::string lang = Language();
  const Installed installed = InstalledHere(InstallRecordPath());
  base::Result<std::string> run = config::RuntimeDir();
  if (!run) return run.error();
  // The installer unpacked by Install, removed once the window has closed.
  auto unpacked = std::make_shared<std::optional<Unpacked>>();
  std::vector<std::thread> waiters;

  updatewin::SetupOptions o;
  o.Title = kTitle;
  o.Version = std::string(config::kVersion);
  o.Installed = installed.version;
  // The programs' folder of a fresh install.
  o.Dir = !installed.folder.empty() ? installed.folder
                                    : "/opt/" + config::BinaryName("daemon") + "/bin";
  o.Words = updatewin::SetupWordsFor(lang, o.Title);
  o.Korean = lang == "ko";
  o.StepsPath = base::filepath::Join({*run, std::string(updatesteps::kFileName)});
  o.Start = [&, setupFile](const std::string& dir) -> base::Result<updatewin::ExitSlot> {
    base::Result<Unpacked> u = Extract(setupFile, TempParent());
    if (!u) return base::Fail(u.error());
    const std::string installer = u->installer();
    *unpacked = std::move(*u);
    base::Result<base::proc::Detached> child =
        base::proc::SpawnDetached({installer, "/S", "/FRONT", "/D=" + dir});
    if (!child) return base::Fail(child.error());
    auto slot = std::make_shared<base::Chan<int>>(1);
    waiters.emplace_back([slot, c = std::move(*child)]() mutable {
      base::Result<base::proc::ExitStatus> status = c.Wait();
      slot->TrySend(!status ? -1 : status->code == 0 ? 0 : status->code < 0 ? -1 : status->code);
    });
    return slot;
  };
  o.Failure = [lang](int code) { return updatewin::SetupFailure(lang, code); };
  o.Open = [] { return StartEntry(appEntry()); };
  o.Landed = [] {
    return std::make_pair(InstalledHere(InstallRecordPath()).version, ServiceRunning());
  };
  o.Tray = [] { return StartEntry(trayEntry()); };
  base::Error err = updatewin::RunSetup(std::move(o));
  // The installer keeps running when the window closes first; its folder goes once it ends.
  for (std::thread& t : waiters) t.join();
  unpacked->reset();
  return err;
}

}  // namespace vantrel::setup
