// setup-pack: the build step that makes the setup file, the setup program with the installer
// and the files it installs appended as its payload.
//   setup-pack --out FILE STUB INSTALLER [FILE ...]
// Each file keeps its base name in the payload; the installer is named "installer".
#include <cstdio>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "cmd/setup/payload.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || args[0] != "--out") {
    std::fprintf(stderr, "usage: setup-pack --out FILE STUB INSTALLER [FILE ...]\n");
    return 2;
  }
  std::vector<vantrel::setup::PackFile> files = {
      {std::string(vantrel::setup::kInstallerName), args[3]}};
  for (size_t i = 4; i < args.size(); ++i) {
    files.push_back({vantrel::base::filepath::Base(args[i]), args[i]});
  }
  if (vantrel::base::Error err = vantrel::setup::Pack(args[2], files, args[1])) {
    std::fprintf(stderr, "setup-pack: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
