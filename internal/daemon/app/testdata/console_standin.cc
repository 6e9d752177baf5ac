// A stand-in for this executable started in the console session: writes who it runs as, what it
// was given and what it holds open to "report-<pid>" beside itself (whole, by rename), then ends
// at once, or waits to be ended when a file "hang" lies beside it.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  std::string dir = self;
  dir.resize(dir.rfind('/'));
  std::string out = "uid " + std::to_string(getuid()) + "\ngid " + std::to_string(getgid()) + "\n";
  for (int i = 1; i < argc; ++i) out += std::string("arg ") + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e) out += std::string("env ") + *e + "\n";
  if (DIR* fds = opendir("/proc/self/fd")) {
    const int own = dirfd(fds);
    while (const dirent* d = readdir(fds)) {
      if (d->d_name[0] == '.' || std::stoi(d->d_name) == own) continue;
      out += std::string("fd ") + d->d_name + "\n";
    }
    closedir(fds);
  }
  const std::string path = dir + "/report-" + std::to_string(getpid());
  FILE* f = std::fopen((path + ".tmp").c_str(), "w");
  if (f == nullptr) return 3;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  std::rename((path + ".tmp").c_str(), path.c_str());
  if (access((dir + "/hang").c_str(), F_OK) == 0) {
    for (;;) pause();
  }
  return 0;
}
