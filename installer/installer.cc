#include "installer/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "installer/bus.h"
#include "installer/machine.h"
#include "installer/unit_template.h"
#include "internal/config/config.h"
#include "internal/updatesteps/updatesteps.h"

namespace vantrel::installer {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kDisplayName = "Vantrel";
// The edition letter: the daemon picks its update file by it.
constexpr std::string_view kFlavor = "v";
constexpr std::string_view kGroup = "vantrel";
constexpr std::string_view kTrayArg = "tray";
// The oldest kernel we run on: every folder the daemon confines itself to is opened with
// openat2, which came with 5.6.
constexpr int kMinMajor = 5, kMinMinor = 6;
constexpr int kStopPolls = 90;
constexpr int kStartPolls = 90;
// The library the app window needs and the package that brings it.
constexpr std::string_view kWebViewLib = "libwebkit2gtk-4.1.so.0";
constexpr std::string_view kWebViewPackage = "libwebkit2gtk-4.1-0";
// Where the dynamic linker finds it on the distributions we build for.
constexpr const char* kLibDirs[] = {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib",
                                    "/usr/local/lib"};

// A stop of the sequence: the text it ends with.
struct Stop {
  std::string text;
};

std::string unitName() { return config::ServiceName("daemon") + ".service"; }

// The whole run's state: where things go and what was written.
class Run {
 public:
  explicit Run(const Options& o) : o_(o), clock_(o.clock ? *o.clock : base::RealClock()) {}

  std::string At(std::string_view path) const { return o_.root + std::string(path); }
  void Out(const std::string& line) const {
    if (o_.out) o_.out(line);
  }
  std::string Env(const std::string& name) const {
    if (o_.getenv) return o_.getenv(name);
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  }

  const Options& o_;
  base::Clock& clock_;
  Args args_;
  std::string folder_;             // the install folder
  std::string old_folder_;         // the earlier install's, from its record
  std::string state_, run_, etc_;  // machine folders, below the root
  std::shared_ptr<SystemBus> bus_;
  std::optional<Account> user_;     // the desktop account
  std::optional<gid_t> group_;      // of the group vantrel
  std::vector<std::string> files_;  // what the install record lists
  bool was_running_ = false;        // the service ran when we came
  bool old_kept_ = false;           // a stop left the old programs as they were
};

// --- Start and arguments -------------------------------------------------------------------

std::optional<std::pair<int, int>> kernelVersion(std::string_view release) {
  int major = 0, minor = 0;
  if (std::sscanf(std::string(release).c_str(), "%d.%d", &major, &minor) != 2) return std::nullopt;
  return std::make_pair(major, minor);
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& Programs() {
  static const std::vector<std::string> kPrograms = {
      config::BinaryName("daemon"),   "vlcom",
      config::BinaryName("files"),    config::BinaryName("gui"),
      config::BinaryName("sess"),     config::BinaryName("rd"),
      config::BinaryName("question"), config::BinaryName("update-window")};
  return kPrograms;
}

Args ParseArgs(const std::vector<std::string>& args) {
  Args a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("/D=")) {
      // The folder runs to the end of the line, blanks and all.
      a.dir = arg.substr(3);
      for (size_t j = i + 1; j < args.size(); ++j) a.dir += " " + args[j];
      break;
    }
    if (arg == "/S") a.silent = true;
    if (base::text::EqualFold(arg, "/FRONT")) a.front = true;
    if (arg == "--purge") a.purge = true;
  }
  return a;
}

int StartCheck(const Options& o, bool silent) {
  auto box = [&](const std::string& text) {
    if (!silent && o.box) o.box(text);
  };
  const std::string title = std::string(kDisplayName) + " " + std::string(config::kVersion);
  if (o.machine != "x86_64") {
    box(title + " is 64-bit only, and this is a " + o.machine + " machine.\n\n" +
        "Nothing was installed. There is no build for it to fetch — this one cannot run here.");
    return kExitStopped;
  }
  const std::optional<std::pair<int, int>> v = kernelVersion(o.release);
  if (!v || *v < std::make_pair(kMinMajor, kMinMinor)) {
    box(
        base::Sprintf("%s needs Linux %d.%d or later.\n\nThis machine reports %s.\n\n"
                      "Nothing was installed. Update the system and run this again.",
                      title, kMinMajor, kMinMinor, o.release));
    return silent ? kExitTooOld : kExitStopped;
  }
  return 0;
}

namespace {

// Quotes a path for a unit file's command line: in double quotes when it holds a blank, with
// backslash, quote and dollar escaped, and "%" doubled (systemd's specifiers).
std::string unitQuote(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out.find(' ') == std::string::npos ? out : "\"" + out + "\"";
}

// Quotes a path for a desktop entry's Exec key: in double quotes, with the characters the
// format reserves inside them escaped by a backslash, and "%" doubled.
std::string execQuote(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string UnitText(const std::string& folder) {
  std::string unit(kUnitTemplate);
  const std::string from =
      "ExecStart=" + std::string(config::kBinDir) + "/" + config::BinaryName("daemon") + " ";
  const size_t at = unit.find(from);
  if (at != std::string::npos) {
    unit.replace(at, from.size(),
                 "ExecStart=" + unitQuote(folder + "/" + config::BinaryName("daemon")) + " ");
  }
  return unit;
}

std::string AppEntry(const std::string& folder) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(kDisplayName) +
         "\nComment=Devices, files and remote desktops of your account\nExec=" +
         execQuote(folder + "/" + config::BinaryName("daemon")) +
         " open\nTerminal=false\nCategories=Network;\n";
}

std::string TrayEntry(const std::string& folder) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(kDisplayName) + "\nComment=The " +
         std::string(kDisplayName) +
         " tray icon\nExec=" + execQuote(folder + "/" + config::BinaryName("daemon")) + " " +
         std::string(kTrayArg) + "\nTerminal=false\nNoDisplay=true\n";
}

namespace {

// --- The step file -------------------------------------------------------------------------

// The run folder: root's, group vantrel may read and search it, nobody may write in it but
// root, so no one else can put a socket or a step file of their own there.
// Before the run has made sure of the group, the group as it stands: a stop that early must not
// take the running daemon's folder away from the group.
std::optional<gid_t> runGroup(const Run& r) {
  if (r.group_) return r.group_;
  if (std::optional<Group> g = GroupByName(r.o_.root, std::string(kGroup))) return g->gid;
  return std::nullopt;
}

base::Result<base::Fd> openRunFolder(const Run& r) {
  const std::optional<gid_t> gid = runGroup(r);
  if (!gid) return OpenFolder(r.At(r.run_), 0750, Owner{0, 0, 0750});
  return OpenFolder(r.At(r.run_), 0750, Owner{0, *gid, 0750});
}

// Appends a step line; a step file that cannot be written is skipped.
void step(const Run& r, std::string_view word, std::string_view detail = {}) {
  base::Result<base::Fd> dir = openRunFolder(r);
  if (!dir) return;
  const std::string name(updatesteps::kFileName);
  auto open_steps = [&] {
    return base::Fd(openat(dir->get(), name.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0640));
  };
  base::Fd fd = open_steps();
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Whatever stands there instead (a link, a FIFO) was left by someone before the folder was
    // root's alone: it goes, and the step file is made anew.
    fd.Reset();
    if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
        unlinkat(dir->get(), name.c_str(), 0) != 0) {
      return;
    }
    fd = open_steps();
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  }
  // The windows run as the desktop user, who reads it as a member of the group.
  if (const std::optional<gid_t> gid = runGroup(r)) (void)fchown(fd.get(), 0, *gid);
  (void)fchmod(fd.get(), 0640);
  std::string line(word);
  if (!detail.empty()) {
    std::string flat(detail);
    for (char& c : flat) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += " " + flat;
  }
  line += "\r\n";
  (void)!write(fd.get(), line.data(), line.size());
}

// --- Commands ------------------------------------------------------------------------------

// Runs a program from its arguments and waits; the failure line when it did not succeed.
std::optional<std::string> command(std::vector<std::string> argv) {
  base::proc::Options po;
  po.argv = std::move(argv);
  po.timeout = std::chrono::seconds(60);
  po.combine_output = true;
  const base::proc::Outcome out = base::proc::Run(base::Background(), po);
  if (out.Ok()) return std::nullopt;
  return base::Sprintf("  failed (%v): %s", out.err,
                       std::string(base::text::TrimSpace(out.stdout_data)));
}

// --- Stopping everything ---------------------------------------------------------------------

void waitStopped(Run& r) {
  for (int i = 0; i < kStopPolls; ++i) {
    base::Result<std::string> state = r.bus_->ActiveState(unitName());
    if (!state) return;  // no such unit, or no manager to ask
    if (*state == "inactive" || *state == "failed") return;
    (void)r.clock_.Sleep(base::Background(), std::chrono::seconds(1));
  }
  r.Out("  still stopping after 90 seconds; going on without it");
}

// Our programs running from the install folder, or from the earlier install's when that was
// another.
std::vector<pid_t> ours(const Run& r, const std::string& name) {
  std::vector<pid_t> pids = ProcessesOf(r.folder_, name);
  if (!r.old_folder_.empty() && r.old_folder_ != r.folder_) {
    for (pid_t pid : ProcessesOf(r.old_folder_, name)) pids.push_back(pid);
  }
  return pids;
}

void endAll(const Run& r, const std::string& name) {
  const Ended ended = EndProcesses(ours(r, name));
  if (ended.count > 0) r.Out("  stopped " + name);
  if (ended.err) r.Out(base::Sprintf("  ending %s: %v", name, ended.err));
}

void stopEverything(Run& r, bool keep_sessions) {
  r.Out("Stopping any running service");
  if (r.bus_) {
    (void)r.bus_->Stop(unitName());
    waitStopped(r);
  }
  endAll(r, config::BinaryName("daemon"));
  endAll(r, config::BinaryName("gui"));
  const std::string sess = config::BinaryName("sess");
  if (keep_sessions) {
    // A running session server keeps its file: the new one is renamed over the name, and the
    // old server hands its sessions to the new build when the tray next starts.
    if (!ours(r, sess).empty()) {
      r.Out("  session server is running - left running; it hands its sessions to the new one");
    }
  } else {
    endAll(r, sess);
  }
  endAll(r, config::BinaryName("rd"));
  endAll(r, config::BinaryName("files"));
}

// --- The desktop account ---------------------------------------------------------------------

std::optional<Stop> findAccount(Run& r) {
  r.Out("Asking logind who is at the desktop");
  std::optional<uid_t> seat = r.bus_ ? r.bus_->SeatUser() : std::nullopt;
  std::optional<Account> desk;
  if (seat && *seat != 0) {
    desk = UserById(r.o_.root, *seat);
    if (!desk) r.Out(base::Sprintf("  the desktop's user %d has no account entry", *seat));
  } else {
    r.Out("  nobody is signed in at the desktop");
  }
  std::optional<Account> invoker;
  if (const std::string sudo = r.Env("SUDO_USER"); !sudo.empty() && sudo != "root") {
    invoker = UserByName(r.o_.root, sudo);
  }
  if (desk && invoker && desk->uid != invoker->uid) {
    r.Out("  " + desk->name + " is at the desktop and " + invoker->name +
          " ran this; the desktop's account gets Vantrel");
  }
  if (!desk) desk = invoker;
  if (!desk) {
    return Stop{
        "Could not determine who is installing this (nobody at the desktop, and not run "
        "through sudo). Run this from the desktop of the account that will use Vantrel."};
  }
  r.Out("  " + desk->name + " (" + desk->home + ")");
  r.user_ = desk;
  return std::nullopt;
}

// --- The machine folders -------------------------------------------------------------------

std::optional<Stop> makeGroup(Run& r) {
  const std::string group(kGroup);
  if (std::optional<Group> g = GroupByName(r.o_.root, group)) {
    r.group_ = g->gid;
    return std::nullopt;
  }
  r.Out("Creating the group " + group);
  std::vector<std::string> argv = {"groupadd"};
  if (!r.o_.root.empty()) argv.insert(argv.end(), {"--prefix", r.o_.root});
  argv.insert(argv.end(), {"--system", group});
  if (std::optional<std::string> failed = command(argv)) r.Out(*failed);
  std::optional<Group> g = GroupByName(r.o_.root, group);
  if (!g)
    return Stop{"Creating the group " + group +
                " — failed. Nothing was started; see the details above."};
  r.group_ = g->gid;
  return std::nullopt;
}

std::optional<Stop> lockDownState(Run& r) {
  const std::string state = r.At(r.state_);
  r.Out("Locking down " + state);
  base::Result<base::Fd> dir = OpenFolder(state, 0700, Owner{0, 0, 0700});
  std::optional<std::string> why;
  if (!dir) {
    why = dir.error().Message();
  } else if (base::Result<Owner> now = OwnerOf(dir->get());
             !now || now->uid != 0 || now->gid != 0 || now->mode != 0700) {
    why = now ? base::Sprintf("it is %d:%d %04o", now->uid, now->gid, now->mode)
              : now.error().Message();
  }
  if (why) {
    r.Out("  failed: " + *why);
    return Stop{"Locking down " + state + " — failed. Nothing was started; see the details above."};
  }
  return std::nullopt;
}

constexpr const char* kIdentityFiles[] = {"session.json", "settings.json", "device-cert.pem",
                                          "device-key.pem"};

// The identity a per-user daemon of an older version kept in the desktop account's state
// folder moves into the machine's. The files are the user's: each is taken only when it is a
// plain file of theirs (no link to something of root's), copied to a file of root's, and then
// removed from the old place.
std::optional<Stop> moveIdentity(Run& r) {
  const std::string old_folder =
      r.At(r.user_->home) + "/.local/state/" + std::string(config::kProduct);
  base::Result<base::Fd> old_dir = OpenUserFolder(old_folder);
  if (!old_dir || faccessat(old_dir->get(), "session.json", F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  base::Result<base::Fd> state = OpenExistingFolder(r.At(r.state_));
  if (!state)
    return Stop{"Could not move the existing identity out of " + old_folder +
                ". Nothing was started."};
  if (faccessat(state->get(), "session.json", F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    r.Out("Old identity found, but this machine already has one — leaving both alone");
    return std::nullopt;
  }
  r.Out("Moving this machine's identity from " + old_folder);
  for (const char* name : kIdentityFiles) {
    if (faccessat(old_dir->get(), name, F_OK, AT_SYMLINK_NOFOLLOW) != 0) continue;
    base::Result<base::Fd> src = OpenPlainAt(old_dir->get(), name, r.user_->uid);
    if (!src) {
      r.Out(base::Sprintf("  %s: %v", name, src.error()));
      continue;
    }
    if (base::Error err = CopyFileAt(state->get(), name, src->get(), Owner{0, 0, 0600})) {
      r.Out(base::Sprintf("  %v", err));
      continue;
    }
    (void)unlinkat(old_dir->get(), name, 0);
  }
  if (faccessat(state->get(), "session.json", F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    return Stop{"Could not move the existing identity out of " + old_folder +
                ". Nothing was started."};
  }
  return std::nullopt;
}

std::optional<Stop> grantRunFolder(Run& r) {
  const std::string run = r.At(r.run_);
  const std::string& user = r.user_->name;
  const std::string stop_text = "Granting " + user +
                                " access to the socket directory — failed. Nothing was started; "
                                "see the details above.";
  r.Out("Granting " + user + " access to the socket directory");
  base::Result<base::Fd> dir = openRunFolder(r);
  if (!dir) {
    r.Out("  failed: " + dir.error().Message());
    return Stop{stop_text};
  }
  std::optional<Group> g = GroupByName(r.o_.root, std::string(kGroup));
  const bool member =
      g && (r.user_->gid == g->gid ||
            std::find(g->members.begin(), g->members.end(), user) != g->members.end());
  if (!member) {
    std::vector<std::string> argv = {"usermod"};
    if (!r.o_.root.empty()) argv.insert(argv.end(), {"--prefix", r.o_.root});
    argv.insert(argv.end(), {"--append", "--groups", std::string(kGroup), user});
    if (std::optional<std::string> failed = command(argv)) {
      r.Out(*failed);
      return Stop{stop_text};
    }
    r.Out("  " + user + " joins the group " + std::string(kGroup) +
          " (programs started from now on have it; the session gets it at the next sign-in)");
  }

  r.Out("Reading the socket directory's access back");
  base::Result<Owner> now = OwnerOf(dir->get());
  g = GroupByName(r.o_.root, std::string(kGroup));
  const bool in_group =
      g && (r.user_->gid == g->gid ||
            std::find(g->members.begin(), g->members.end(), user) != g->members.end());
  if (!now || !g) {
    r.Out("  could not read it back");
    return Stop{"Could not read the socket directory's access back. Nothing was started."};
  }
  if (now->uid != 0 || now->gid != g->gid || now->mode != 0750 || !in_group) {
    r.Out("  " + user + " is not in it:");
    std::string members;
    for (const std::string& m : g->members) members += (members.empty() ? "" : ",") + m;
    r.Out(base::Sprintf("%s %d:%d %04o, group %s: %s", run, now->uid, now->gid, now->mode, kGroup,
                        members));
    return Stop{"The socket directory does not grant " + user +
                ". The tray would never reach the daemon, so nothing was started."};
  }
  r.Out("  " + user + " is there");
  return std::nullopt;
}

// The folder the file server offers: the desktop account's download folder.
std::string chooseShare(Run& r) {
  const std::string& home = r.user_->home;
  std::string share = home + "/Downloads";
  base::Result<base::Fd> config = OpenUserFolder(r.At(home) + "/.config");
  base::Result<std::string> dirs =
      config ? ReadPlainAt(config->get(), "user-dirs.dirs", 1 << 16, r.user_->uid)
             : base::Fail(config.error());
  const std::optional<std::string> named = dirs ? DownloadDir(*dirs, home) : std::nullopt;
  if (!named) {
    r.Out("  the account does not name its download folder; offering " + share);
  } else if (named->empty()) {
    r.Out("  the download folder is named with a variable we must not expand; offering " + share);
  } else {
    share = *named;
    r.Out("  offering " + share);
  }
  return share;
}

std::optional<Stop> writeEnvFile(Run& r, const std::string& share) {
  const std::string path = r.At(r.etc_) + "/vantrel.env";
  base::Result<base::Fd> dir = OpenFolder(r.At(r.etc_), 0755);
  if (dir && faccessat(dir->get(), "vantrel.env", F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    r.Out("Keeping the existing " + path);
    return std::nullopt;
  }
  r.Out("Writing " + path);
  const std::string host(VANTREL_PUBLIC_SERVER_HOST);
  std::string text =
      "VANTREL_SERVER_URL=https://" + host + "\nVANTREL_STUN_URL=stun:" + host + ":3478\n";
  if (!share.empty()) text += std::string(kShareKey) + "=" + share + "\n";
  base::Error err =
      dir ? WriteFileAt(dir->get(), "vantrel.env", text, Owner{0, 0, 0644}) : dir.error();
  if (err) {
    r.Out(base::Sprintf("  %v", err));
    return Stop{"Could not write " + path + ". Nothing was started."};
  }
  return std::nullopt;
}

void mergeShare(Run& r, const std::string& share) {
  const std::string path = r.At(r.etc_) + "/vantrel.env";
  struct stat st {};
  if (stat(r.At(share).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    r.Out(share + " already there");
  } else {
    r.Out("Creating " + share);
    // As its owner: the folder is the account's, and where it leads is the account's choice.
    base::proc::DetachedOptions d;
    d.user = r.user_->uid;
    base::Result<base::proc::Detached> mk =
        base::proc::SpawnDetached({"mkdir", "-p", "--", r.At(share)}, d);
    base::Result<base::proc::ExitStatus> status = mk ? mk->Wait() : base::Fail(mk.error());
    if (!status || !status->Success()) {
      r.Out("  could not create it: " + (status ? status->String() : status.error().Message()));
    }
  }
  base::Result<base::Fd> dir = OpenExistingFolder(r.At(r.etc_));
  base::Result<std::string> text =
      dir ? ReadPlainAt(dir->get(), "vantrel.env") : base::Fail(dir.error());
  if (!text) {
    r.Out("  could not read " + path);
    return;
  }
  const Merged m = MergeShareHome(*text, r.user_->home, share);
  if (m.outcome == Merged::kChosen) {
    r.Out("  " + path + " names a folder somebody chose; left alone");
    return;
  }
  base::Result<Owner> mode = [&]() -> base::Result<Owner> {
    base::Result<base::Fd> f = OpenPlainAt(dir->get(), "vantrel.env");
    if (!f) return base::Fail(f.error());
    return OwnerOf(f->get());
  }();
  if (base::Error err =
          WriteFileAt(dir->get(), "vantrel.env", m.text, mode ? *mode : Owner{0, 0, 0644})) {
    r.Out("  could not replace " + path + "; left as it was");
    return;
  }
  if (m.outcome == Merged::kMoved) {
    r.Out("  moved " + std::string(kShareKey) + " from " + r.user_->home + " to " + share);
  } else {
    r.Out("  added " + std::string(kShareKey) + "=" + share);
  }
}

// Writes a small file of ours unless it already holds exactly that; listed in the record.
base::Error placeFile(Run& r, const std::string& folder, const std::string& name,
                      const std::string& text) {
  r.files_.push_back(r.At(folder) + "/" + name);
  base::Result<base::Fd> dir = OpenFolder(r.At(folder), 0755);
  if (!dir) return dir.error();
  if (base::Result<std::string> now = ReadPlainAt(dir->get(), name); now && *now == text) {
    return {};
  }
  return WriteFileAt(dir->get(), name, text, Owner{0, 0, 0644});
}

std::optional<Stop> registerService(Run& r) {
  const std::string folder = "/etc/systemd/system";
  const std::string unit = unitName();
  const bool exists = access(r.At(folder + "/" + unit).c_str(), F_OK) == 0;
  const std::string doing = exists ? "Updating the service" : "Creating the service";
  r.Out(doing);
  const std::string stop_text = doing + " — failed. Nothing was started; see the details above.";
  if (base::Error err = placeFile(r, folder, unit, UnitText(r.folder_))) {
    r.Out(base::Sprintf("  failed: %v", err));
    return Stop{stop_text};
  }
  base::Error err =
      r.bus_ ? r.bus_->Reload() : base::NewError("no service manager on the system bus");
  if (!err) err = r.bus_->Enable(unit);
  if (err) {
    r.Out(base::Sprintf("  failed: %v", err));
    return Stop{stop_text};
  }
  r.Out("Reading the restart settings back");
  base::Result<base::Fd> dir = OpenExistingFolder(r.At(folder));
  base::Result<std::string> text = dir ? ReadPlainAt(dir->get(), unit) : base::Fail(dir.error());
  base::Result<std::string> state = r.bus_->UnitFileState(unit);
  if (text && text->find("\nRestart=on-failure\n") != std::string::npos && state &&
      *state == "enabled") {
    r.Out("  restart on failure is stored, and the service starts at boot");
  } else {
    r.Out("  WARNING: the service is not set to restart on failure and start at boot.");
    r.Out("  Run: systemctl enable " + unit + " and check " + r.At(folder + "/" + unit));
  }
  return std::nullopt;
}

std::optional<Stop> prepareMachine(Run& r) {
  if (std::optional<Stop> s = lockDownState(r)) return s;
  if (std::optional<Stop> s = moveIdentity(r)) return s;
  if (std::optional<Stop> s = grantRunFolder(r)) return s;
  const std::string share = chooseShare(r);
  if (std::optional<Stop> s = writeEnvFile(r, share)) return s;
  mergeShare(r, share);
  if (std::optional<Stop> s = registerService(r)) return s;
  const std::string autostart = "/etc/xdg/autostart";
  r.Out("Adding the tray to " + r.At(autostart));
  if (base::Error err =
          placeFile(r, autostart, config::BinaryName("tray") + ".desktop", TrayEntry(r.folder_))) {
    r.Out(base::Sprintf("  could not: %v", err));
  }
  return std::nullopt;
}

// --- Programs ------------------------------------------------------------------------------

// Before anything is stopped: the setup carries every program as a plain file.
std::optional<Stop> checkSource(Run& r) {
  base::Result<base::Fd> src = OpenExistingFolder(r.o_.source);
  if (!src) {
    return Stop{
        base::Sprintf("Could not open the setup's files: %v. Nothing was changed.", src.error())};
  }
  for (const std::string& name : Programs()) {
    if (!OpenPlainAt(src->get(), name)) {
      return Stop{"This setup does not carry " + name + ". Nothing was changed."};
    }
  }
  return std::nullopt;
}

// Every program is written beside its old copy first, and only when all are written are they
// renamed into place together: a failed write leaves the old programs whole (never half of one
// version and half of the other), and a running program keeps the file it started from.
std::optional<Stop> putPrograms(Run& r) {
  r.Out("Putting the programs into " + r.folder_);
  base::Result<base::Fd> src = OpenExistingFolder(r.o_.source);
  base::Result<base::Fd> dir =
      src ? OpenFolder(r.folder_, 0755, Owner{0, 0, 0755}) : base::Fail(src.error());
  if (!dir) {
    r.Out(base::Sprintf("  %v", dir.error()));
    return Stop{"Could not create " + r.folder_ + ". Nothing was started."};
  }
  std::vector<std::pair<std::string, std::string>> staged;  // name, new file
  auto drop = [&] {
    for (const auto& [name, temp] : staged) (void)unlinkat(dir->get(), temp.c_str(), 0);
  };
  for (const std::string& name : Programs()) {
    base::Result<base::Fd> from = OpenPlainAt(src->get(), name);
    base::Result<std::string> temp =
        from ? StageCopyAt(dir->get(), name, from->get(), Owner{0, 0, 0755})
             : base::Fail(from.error());
    if (!temp) {
      r.Out(base::Sprintf("  could not write %s: %v", name, temp.error()));
      drop();
      r.old_kept_ = true;
      return Stop{"Putting the programs into " + r.folder_ +
                  " — failed; the old ones are left as they were. See the details above."};
    }
    staged.emplace_back(name, *temp);
  }
  for (const auto& [name, temp] : staged) {
    r.files_.push_back(r.folder_ + "/" + name);
    if (base::Error err = CommitAt(dir->get(), temp, name)) r.Out(base::Sprintf("  %v", err));
  }
  return std::nullopt;
}

// The install record, which the setup program, the daemon's update and the uninstaller read.
// Files already listed by an earlier install stay listed while they are there, so that an
// install into another folder still lets the uninstaller find the old programs.
std::optional<Stop> writeRecord(Run& r) {
  const std::string path = r.At(r.state_) + "/install.json";
  base::Result<base::Fd> dir = OpenExistingFolder(r.At(r.state_));
  std::vector<std::string> files = r.files_;
  std::set<std::string> seen(files.begin(), files.end());
  if (dir) {
    if (base::Result<std::string> old = ReadPlainAt(dir->get(), "install.json")) {
      if (base::Result<base::json::Json> v = base::json::Parse(*old);
          v && v->is_object() && v->contains("Files") && (*v)["Files"].is_array()) {
        for (const auto& f : (*v)["Files"]) {
          if (!f.is_string()) continue;
          const std::string name = f.get<std::string>();
          struct stat st {};
          if (!seen.contains(name) && lstat(name.c_str(), &st) == 0) {
            files.push_back(name);
            seen.insert(name);
          }
        }
      }
    }
  }
  base::json::OrderedJson rec;
  rec["DisplayName"] = kDisplayName;
  rec["DisplayVersion"] = config::kVersion;
  rec["InstallLocation"] = r.folder_;
  rec["UninstallString"] = r.folder_ + "/" + std::string(kUninstaller);
  rec["Flavor"] = kFlavor;
  rec["Files"] = files;
  base::Result<std::string> text = base::json::MarshalIndent(rec, "", "  ");
  base::Error err = !dir ? dir.error()
                    : !text
                        ? text.error()
                        : WriteFileAt(dir->get(), "install.json", *text + "\n", Owner{0, 0, 0600});
  if (err) {
    r.Out(base::Sprintf("  %v", err));
    return Stop{"Could not write " + path + ". Nothing was started."};
  }
  return std::nullopt;
}

std::optional<Stop> writeUninstaller(Run& r) {
  base::Result<base::Fd> dir = OpenExistingFolder(r.folder_);
  base::Result<base::Fd> self = [&]() -> base::Result<base::Fd> {
    base::Fd fd(open(r.o_.self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::Fail(base::NewPathError("open", r.o_.self, errno));
    return fd;
  }();
  const std::string name(kUninstaller);
  r.files_.push_back(r.folder_ + "/" + name);
  base::Error err = !dir    ? dir.error()
                    : !self ? self.error()
                            : CopyFileAt(dir->get(), name, self->get(), Owner{0, 0, 0755});
  if (err) r.Out(base::Sprintf("  skipped %s: %v", name, err));
  return std::nullopt;
}

void checkWebView(Run& r) {
  for (const char* lib_dir : kLibDirs) {
    if (access(r.At(std::string(lib_dir) + "/" + std::string(kWebViewLib)).c_str(), F_OK) == 0) {
      r.Out("WebKitGTK 4.1 is present");
      return;
    }
  }
  r.Out("WebKitGTK 4.1 is missing — the app window will not open until it is installed");
  r.Out("  install the package " + std::string(kWebViewPackage) + " (apt-get install " +
        std::string(kWebViewPackage) + "); the VPN and the tray work without it");
}

std::optional<Stop> startService(Run& r) {
  r.Out("Starting the service");
  const std::string stop_text =
      "Starting the service — failed. Nothing was started; see the details above.";
  if (base::Error err = r.bus_->Start(unitName())) {
    r.Out(base::Sprintf("  failed: %v", err));
    return Stop{stop_text};
  }
  // A notify service is "activating" until it says it is ready.
  for (int i = 0; i < kStartPolls; ++i) {
    base::Result<std::string> state = r.bus_->ActiveState(unitName());
    if (!state) {
      r.Out(base::Sprintf("  failed: %v", state.error()));
      return Stop{stop_text};
    }
    if (*state == "active") return std::nullopt;
    if (*state != "activating" && *state != "reloading") {
      r.Out("  failed (the service is " + *state + "; journalctl -u " + unitName() + " says why)");
      return Stop{stop_text};
    }
    (void)r.clock_.Sleep(base::Background(), std::chrono::seconds(1));
  }
  r.Out("  still starting after 90 seconds");
  return Stop{stop_text};
}

void startTray(Run& r) {
  r.Out("Starting the tray");
  base::proc::DetachedOptions d;
  d.user = r.user_->uid;
  std::vector<std::string> env;
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG", "LC_ALL", "LC_MESSAGES"}) {
    if (std::string v = r.Env(name); !v.empty()) env.push_back(std::string(name) + "=" + v);
  }
  const std::string runtime = base::Sprintf("/run/user/%d", r.user_->uid);
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  d.env = env;
  base::Result<base::proc::Detached> tray = base::proc::SpawnDetached(
      {r.folder_ + "/" + config::BinaryName("daemon"), std::string(kTrayArg)}, d);
  if (!tray) r.Out(base::Sprintf("  could not: %v", tray.error()));
}

// The install folder: "/D=", else the earlier install's, else the default.
std::optional<Stop> chooseFolder(Run& r) {
  if (base::Result<std::string> old = base::ReadFile(r.At(r.state_) + "/install.json", 1 << 20)) {
    if (base::Result<base::json::Json> v = base::json::Parse(*old); v && v->is_object()) {
      (void)base::json::Get(*v, "InstallLocation", &r.old_folder_);
    }
  }
  std::string folder = r.args_.dir.empty() ? r.old_folder_ : r.args_.dir;
  if (folder.empty()) folder = r.At(config::kBinDir);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!fp::IsAbs(folder) || hasControl(folder)) {
    return Stop{"The install folder must be a full path without control characters: " + folder};
  }
  if (fp::Clean(folder) == "/") return Stop{"The install folder cannot be the root folder."};
  r.folder_ = fp::Clean(folder);
  return std::nullopt;
}

void setPlaces(Run& r) {
  r.state_ = "/var/lib/" + std::string(config::kProduct);
  r.run_ = "/run/" + std::string(config::kProduct);
  r.etc_ = "/etc/" + std::string(config::kProduct);
}

std::optional<Stop> sequence(Run& r) {
  // 1. The machine folders, and the group that may reach the daemon.
  setPlaces(r);
  if (std::optional<Stop> s = chooseFolder(r)) return s;
  base::Result<std::shared_ptr<SystemBus>> bus = SystemBus::Open();
  if (bus) {
    r.bus_ = *bus;
  } else {
    r.Out(base::Sprintf("  %v", bus.error()));
  }
  // 2. Who the desktop belongs to.
  if (std::optional<Stop> s = findAccount(r)) return s;
  if (std::optional<Stop> s = makeGroup(r)) return s;
  if (std::optional<Stop> s = checkSource(r)) return s;
  if (r.bus_) {
    base::Result<std::string> state = r.bus_->ActiveState(unitName());
    r.was_running_ = state && (*state == "active" || *state == "activating");
  }
  // 3-6.
  step(r, "close");
  stopEverything(r, true);
  step(r, "install");
  // 7.
  if (std::optional<Stop> s = putPrograms(r)) return s;
  // 8.
  if (std::optional<Stop> s = prepareMachine(r)) return s;
  // 9.
  r.Out("Adding Vantrel to the applications menu");
  if (base::Error err = placeFile(r, "/usr/share/applications",
                                  config::BinaryName("daemon") + ".desktop", AppEntry(r.folder_))) {
    r.Out(base::Sprintf("  could not: %v", err));
  }
  // 10.
  if (std::optional<Stop> s = writeUninstaller(r)) return s;
  if (std::optional<Stop> s = writeRecord(r)) return s;
  // 12.
  checkWebView(r);
  // 13-15.
  step(r, "start");
  if (!r.bus_)
    return Stop{"Starting the service — failed. Nothing was started; see the details above."};
  if (std::optional<Stop> s = startService(r)) return s;
  if (r.args_.front || !r.args_.silent) startTray(r);
  step(r, "done");
  r.Out("");
  r.Out("Vantrel is installed and running.");
  r.Out("Sign in from the tray icon — it appears in the notification area.");
  return std::nullopt;
}

}  // namespace

int Install(const Options& o) {
  Run r(o);
  r.args_ = ParseArgs(o.args);
  if (int code = StartCheck(o, r.args_.silent)) return code;
  if (std::optional<Stop> s = sequence(r)) {
    r.Out(s->text);
    // Nothing of the old install was replaced: it goes on as it was.
    if (r.old_kept_ && r.was_running_ && r.bus_) {
      r.Out("Starting the old service again");
      if (base::Error err = r.bus_->Start(unitName())) r.Out(base::Sprintf("  failed: %v", err));
    }
    if (!r.args_.silent && o.box) o.box(s->text);
    step(r, "failed", s->text);
    return kExitStopped;
  }
  return kExitInstalled;
}

// --- Removal -------------------------------------------------------------------------------

int Uninstall(const Options& o) {
  Run r(o);
  r.args_ = ParseArgs(o.args);
  setPlaces(r);
  const std::string state = r.At(r.state_);
  std::vector<std::string> files;
  if (base::Result<std::string> text = base::ReadFile(state + "/install.json", 1 << 20)) {
    if (base::Result<base::json::Json> v = base::json::Parse(*text); v && v->is_object()) {
      (void)base::json::Get(*v, "InstallLocation", &r.folder_);
      if (v->contains("Files") && (*v)["Files"].is_array()) {
        for (const auto& f : (*v)["Files"]) {
          if (f.is_string()) files.push_back(f.get<std::string>());
        }
      }
    }
  }
  if (r.folder_.empty()) {
    r.Out("No install record in " + state + "; nothing is listed to remove");
  }
  if (base::Result<std::shared_ptr<SystemBus>> bus = SystemBus::Open()) r.bus_ = *bus;
  if (!r.folder_.empty()) stopEverything(r, false);

  r.Out("Removing the service");
  if (r.bus_) (void)r.bus_->Disable(unitName());

  // Exactly the files the record lists (as they lie on disk): a file of someone else's in the
  // same folder stays.
  for (const std::string& at : files) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (unlink(at.c_str()) != 0)
      r.Out(base::Sprintf("  could not remove %s: %v", at, base::Errno(errno)));
  }
  if (r.bus_) (void)r.bus_->Reload();
  if (!r.folder_.empty()) {
    if (rmdir(r.folder_.c_str()) == 0) {
      // /opt/vantrel/bin's parent is ours as well when it is left empty.
      const std::string parent = fp::Dir(r.folder_);
      if (fp::Base(parent) == config::kProduct) (void)rmdir(parent.c_str());
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
      r.Out(r.folder_ + " holds files that are not ours, so it was left");
    }
  }
  (void)unlink((state + "/install.json").c_str());

  if (r.args_.purge) {
    r.Out("Removing " + state);
    for (const std::string& dir : {state, r.At(r.run_)}) {
      base::proc::Options po;
      po.argv = {"rm", "-rf", "--one-file-system", "--", dir};
      po.timeout = std::chrono::seconds(60);
      if (base::proc::Outcome out = base::proc::Run(base::Background(), po); !out.Ok()) {
        r.Out(base::Sprintf("  could not remove %s: %v", dir, out.err));
      }
    }
    const std::string etc = r.At(r.etc_);
    (void)unlink((etc + "/vantrel.env").c_str());
    (void)rmdir(etc.c_str());
  } else {
    r.Out("Keeping " + state + " and " + r.At(r.etc_) +
          "/vantrel.env (sign-in, identity, settings); --purge removes them too");
  }
  r.Out("");
  r.Out("Vantrel is off this machine.");
  r.Out("It may still be listed on your account — remove it there if you are done with it.");
  return 0;
}

}  // namespace vantrel::installer
