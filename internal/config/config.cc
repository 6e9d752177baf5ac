#include "internal/config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "internal/config/build_stamp.h"

namespace vantrel::config {
namespace {

// Never destroyed, nor its lock: tasks may still look a path up while the process exits.
std::mutex& MachineRootMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::string& MachineRoot() {
  static auto* root = new std::string();
  return *root;
}

// A machine path such as "/var/lib", moved under the test root when one is set.
std::string MachinePath(std::string_view path) {
  std::lock_guard lock(MachineRootMu());
  return MachineRoot() + std::string(path);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

base::Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home);
  }
  // $HOME is unset for some service starts; the password database still knows the account.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  const uid_t uid = getuid();
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return base::Fail(base::Errorf("$HOME is not defined and user %d has no home directory",
                                 static_cast<int64_t>(uid)));
}

}  // namespace

std::string BinaryName(std::string_view component) {
  std::string name(kProduct);
  if (component != "daemon") {
    name += '-';
    name += component;
  }
  return name;
}

std::string ServiceName(std::string_view component) { return BinaryName(component); }

std::string LogPrefix(std::string_view component) { return BinaryName(component) + ": "; }

base::Result<std::string> StateDir(std::string_view override_dir) {
  if (!override_dir.empty()) return std::string(override_dir);
  return Join(MachinePath("/var/lib"), kProduct);
}

base::Result<std::string> UserDir(std::string_view override_dir) {
  if (!override_dir.empty()) return std::string(override_dir);
  // A relative XDG_STATE_HOME is invalid by the XDG rules and is ignored.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return Join(xdg, kProduct);
  }
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  return Join(Join(*home, ".local/state"), kProduct);
}

base::Result<std::string> RuntimeDir() { return Join(MachinePath("/run"), kProduct); }

base::Result<std::string> RunDir(std::string_view config_dir) {
  if (!config_dir.empty()) return Join(config_dir, "run");
  return RuntimeDir();
}

base::Result<std::string> SocketPath(std::string_view config_dir) {
  auto dir = SocketDir(config_dir);
  if (!dir) return base::Fail(dir.error());
  std::string path = Join(*dir, "daemon.sock");
  // sun_path holds 108 bytes with the terminating NUL.
  constexpr size_t kMaxSocketPath = 107;
  if (path.size() > kMaxSocketPath) {
    return base::Fail(base::Errorf("control socket path %q is %d bytes long; at most %d fit",
                                   path, path.size(), kMaxSocketPath));
  }
  return path;
}

void SetMachineRootForTesting(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::lock_guard lock(MachineRootMu());
  MachineRoot() = std::move(root);
}

EnvFileLocation EnvFile() {
  std::string name(kProduct);
  name += ".env";
  return {Join(Join(MachinePath("/etc"), kProduct), name), true};
}

BuildInfo CurrentBuildInfo() {
  BuildInfo info;
  info.revision = kBuildRevision;
  info.modified = kBuildModified;
#if defined(__clang__)
  info.toolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
  info.toolchain = "g++ " __VERSION__;
#else
  info.toolchain = "unknown compiler";
#endif
  info.platform = std::string(kOS) + "/" + std::string(kArch);
  return info;
}

std::string DescribeBuild(const BuildInfo& info) {
  std::string out(kProduct);
  out += ' ';
  out += kVersion;
  out += " (";
  if (!info.revision.empty()) {
    out += info.revision.substr(0, 7);
    if (info.modified) out += "-dirty";
    out += ", ";
  }
  out += info.toolchain;
  out += ", ";
  out += info.platform;
  out += ')';
  return out;
}

std::string Build() { return DescribeBuild(CurrentBuildInfo()); }

}  // namespace vantrel::config
