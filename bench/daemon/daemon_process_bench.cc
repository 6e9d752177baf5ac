// The vantrel program as a person starts it, against the development control server run as its
// own program on loopback:
// - process start to the log line "registered as device" with a stored session, beside the
//   start of the same executable that only prints its help and ends (the cost of loading it);
// - the daemon's resident memory after a minute idle, beside the idle resident memory of the
//   file server (vantrel-files) started at the same time and registered with that daemon.
// The house goal is an idle daemon under 30 MB.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/state/state.h"

extern char** environ;

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStarts = 20;
constexpr auto kIdle = std::chrono::seconds(60);
constexpr double kGoalMB = 30;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  char buf[120];
  std::snprintf(buf, sizeof buf, "median %.1f ms, p90 %.1f ms (%zu runs)", at(0.5), at(0.9),
                ms.size());
  return buf;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "daemon_process_bench: %s\n", what.c_str());
  return 1;
}

// A started program with standard error on a pipe we read line by line.
class Started {
 public:
  Started(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    err_ = err[0];
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads standard error until a line holds `what` (true), or it ends or 30 s pass.
  bool WaitFor(const std::string& what) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(what) != std::string::npos) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(err_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Ends it with SIGTERM; its exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string buf_;
};

// VmRSS of a process in MB.
std::optional<double> RssMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return std::nullopt;
}

}  // namespace

int main() {
  for (const char* bin : {VANTREL_BIN, VANTREL_FILES_BIN, VANTREL_CONTROL_BIN}) {
    if (access(bin, X_OK) != 0) {
      std::printf("skipped: %s is not built\n", bin);
      return 0;
    }
  }
  char tmpl[] = "/tmp/daemon_process_bench_XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{tmp};

  base::http::testing::Peer server;
  if (!server.Start({VANTREL_CONTROL_BIN, "--data", tmp + "/control", "--listen", "127.0.0.1:0",
                     "--signup", "--password-cost", "1000", "--log-level", "warn"})) {
    return Fail("vantrel-control did not start");
  }
  std::string url;
  while (auto line = server.ReadLine(std::chrono::seconds(30))) {
    if (line->starts_with("listening on ")) {
      url = line->substr(13);
      break;
    }
  }
  if (url.empty()) return Fail("vantrel-control did not say where it listens");
  {
    base::http::Client http;
    base::http::Request req;
    req.method = "POST";
    req.url = *base::http::URL::Parse(url + "/v1/signup");
    req.body = R"({"email":"bench@example.com","password":"correct horse battery"})";
    req.header.Set("Content-Type", "application/json");
    auto resp = http.Do(std::move(req));
    if (!resp || resp->status != 201) return Fail("sign-up failed");
  }
  client::Client api(url);
  auto token = api.Login(base::Background(), "bench@example.com", "correct horse battery", "b");
  if (!token) return Fail("login: " + token.error().Message());
  const std::string dir = tmp + "/state";
  state::State st;
  st.token = *token;
  if (base::Error err = state::Save(dir, st)) return Fail(err.Message());
  const std::vector<std::string> env = {"VANTREL_SERVER_URL=" + url,
                                        "VANTREL_STUN_URL=stun:127.0.0.1:3478"};
  const std::vector<std::string> daemon = {VANTREL_BIN, "--config", dir, "--name", "bench"};

  // The first start makes the identity and registers the device; the timed ones find it by its
  // fingerprint, as every later start does.
  std::vector<double> start_ms, help_ms;
  for (int i = 0; i <= kStarts; ++i) {
    const auto t0 = Clock::now();
    Started d(daemon, env);
    if (!d.ok()) return Fail("vantrel did not start");
    if (!d.WaitFor("registered as device ")) return Fail("no \"registered as device\" line");
    if (i > 0) start_ms.push_back(Millis(Clock::now() - t0));
    if (d.Stop() != 0) return Fail("vantrel did not stop cleanly on SIGTERM");
  }
  for (int i = 0; i < kStarts; ++i) {
    const auto t0 = Clock::now();
    Started h({VANTREL_BIN, "help"}, env);
    if (!h.ok() || h.Wait() != 0) return Fail("vantrel help failed");
    help_ms.push_back(Millis(Clock::now() - t0));
  }

  // A minute idle: the daemon, and the file server registered with it.
  Started d(daemon, env);
  if (!d.ok() || !d.WaitFor("registered as device ")) return Fail("the idle daemon did not start");
  Started files({VANTREL_FILES_BIN, "--config", dir}, env);
  if (!files.ok() || !files.WaitFor("register: told the daemon")) {
    return Fail("vantrel-files did not register with the daemon");
  }
  std::this_thread::sleep_for(kIdle);
  const std::optional<double> daemon_mb = RssMB(d.pid());
  const std::optional<double> files_mb = RssMB(files.pid());
  if (!daemon_mb || !files_mb) return Fail("could not read the resident memory");
  (void)files.Stop();
  if (d.Stop() != 0) return Fail("the idle daemon did not stop cleanly on SIGTERM");

  std::printf("process start to \"registered as device\" (stored session): %s\n",
              Summary(start_ms).c_str());
  std::printf("  reference, the same executable printing its help and ending: %s\n",
              Summary(help_ms).c_str());
  std::printf("resident memory after %lld s idle: daemon %.1f MB\n",
              static_cast<long long>(kIdle.count()), *daemon_mb);
  std::printf("  reference, vantrel-files idle in the same run: %.1f MB\n", *files_mb);
  std::printf(
      "note: an idle daemon holds %.1f MB, %s the house goal of %.0f MB "
      "(vantrel-files: %.1f MB)\n",
      *daemon_mb, *daemon_mb < kGoalMB ? "under" : "OVER", kGoalMB, *files_mb);
  return 0;
}
