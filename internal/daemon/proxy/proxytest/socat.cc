#include "internal/daemon/proxy/proxytest/socat.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"

extern char** environ;

namespace vantrel::proxytest {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that its forked children end with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Errorf("starting socat: %s", std::strerror(rc)));
  return pid;
}

void Stop(pid_t pid) {
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A UDP port free on 127.0.0.1 a moment ago.
int FreeUDPPort() {
  auto pc = base::net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pc) return 0;
  const int port = (*pc)->LocalAddr().IPPort()->Port();
  (void)(*pc)->Close();
  return port;
}

}  // namespace

std::string Socat::Address() const { return base::Sprintf("127.0.0.1:%d", port_); }

Socat::~Socat() {
  Stop(pid_);
  std::remove(log_.c_str());
}

base::Result<std::unique_ptr<Socat>> Socat::Echo(const std::string& network) {
  auto program = base::proc::LookPath("socat");
  if (!program) return base::Fail(ErrNoSocat);
  const char* tmp = std::getenv("TMPDIR");
  // socat writes its notices to a file: a pipe nobody reads would stop it once full.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string log = base::Sprintf("%s/socat-%d-%d.log", tmp != nullptr ? tmp : "/tmp", getpid(),
                                    static_cast<int>(std::rand()));
    std::string address;
    int port = 0;
    if (network == "tcp") {
      address = "TCP4-LISTEN:0,bind=127.0.0.1,reuseaddr,fork";
    } else {
      port = FreeUDPPort();
      address = base::Sprintf("UDP4-RECVFROM:%d,bind=127.0.0.1,fork", port);
    }
    auto pid = Spawn(*program, {"socat", "-d", "-d", "-lf", log, address, "PIPE"});
    if (!pid) return base::Fail(pid.error());
    const std::regex ready(network == "tcp" ? R"(listening on AF=2 127\.0\.0\.1:(\d+))"
                                            : R"(receiving on AF=2 127\.0\.0\.1:(\d+))");
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string text = ReadFile(log);
      if (std::regex_search(text, m, ready)) {
        return std::unique_ptr<Socat>(new Socat(*pid, std::stoi(m[1].str()), log));
      }
      int status = 0;
      if (waitpid(*pid, &status, WNOHANG) == *pid) {
        exited = true;  // the port was taken meanwhile: try another
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) Stop(*pid);
    std::remove(log.c_str());
  }
  return base::Fail(base::Errorf("socat did not start a %s echo", network));
}

}  // namespace vantrel::proxytest
