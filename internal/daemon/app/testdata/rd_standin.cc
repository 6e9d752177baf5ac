// A stand-in for a program the daemon starts in the console session, in tests: writes who it
// runs as, what it was given and what it holds open (whole, by rename). As the remote-desktop
// host (given --state-dir=) it writes "<state-dir>/host-<pid>" and waits to be ended; as this
// executable started for the update window or the front end it writes "report-<pid>" beside
// itself and ends, or waits to be ended when a file "hang" lies beside it.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string dir;
  std::string out = "uid " + std::to_string(getuid()) + "\ngid " + std::to_string(getgid()) +
                    "\ngroups";
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i) out += " " + std::to_string(groups[i]);
  out += "\n";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--state-dir=", 0) == 0) dir = arg.substr(12);
    out += "arg " + arg + "\n";
  }
  for (char** e = environ; *e != nullptr; ++e) out += std::string("env ") + *e + "\n";
  if (DIR* fds = opendir("/proc/self/fd")) {
    const int own = dirfd(fds);
    while (const dirent* d = readdir(fds)) {
      if (d->d_name[0] == '.' || std::stoi(d->d_name) == own) continue;
      out += std::string("fd ") + d->d_name + "\n";
    }
    closedir(fds);
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) out += std::string("cwd ") + cwd + "\n";
  const bool host = !dir.empty();
  std::string path;
  if (host) {
    path = dir + "/host-" + std::to_string(getpid());
  } else {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 2;
    dir.assign(self, static_cast<size_t>(len));
    dir.resize(dir.rfind('/'));
    path = dir + "/report-" + std::to_string(getpid());
  }
  FILE* f = std::fopen((path + ".tmp").c_str(), "w");
  if (f == nullptr) return 3;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  std::rename((path + ".tmp").c_str(), path.c_str());
  if (!host && access((dir + "/hang").c_str(), F_OK) != 0) return 0;
  for (;;) pause();
}
