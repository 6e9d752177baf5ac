// vantrel-installer: installs or upgrades vantrel (the setup program carries it and runs it from
// the folder it unpacked it into, beside the programs to install). Its copy in the install
// folder, named "uninstall", removes vantrel again.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "installer/installer.h"

namespace {

std::string selfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  namespace inst = vantrel::installer;
  inst::Options o;
  o.args.assign(argv + 1, argv + argc);
  o.self = selfPath();
  o.source = vantrel::base::filepath::Dir(o.self);
  // Tests install below a folder of their own; nothing else sets it.
  if (const char* root = std::getenv("VANTREL_TEST_MACHINE_ROOT")) o.root = root;
  struct utsname u {};
  if (uname(&u) == 0) {
    o.machine = u.machine;
    o.release = u.release;
  }
  o.out = [](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  o.box = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  if (geteuid() != 0) {
    std::fprintf(stderr, "The installer must run as root (through sudo or pkexec).\n");
    return inst::kExitStopped;
  }
  const bool uninstall = vantrel::base::filepath::Base(o.self) == inst::kUninstaller;
  return uninstall ? inst::Uninstall(o) : inst::Install(o);
}
