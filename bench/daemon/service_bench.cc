// The daemon as a service, with real processes on loopback:
// - SIGTERM to exit of a signed-in idle daemon run under a notify socket (as systemd runs it),
//   beside SIGTERM to exit of vantrel-files registered with it, in the same run;
// - a change of the console's session (a seat file in logind's form, watched through inotify) to
//   the stand-in host running in the new session, beside starting the same program directly.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/logger.h"
#include "base/proc/proc.h"
#include "internal/daemon/app/console.h"
#include "internal/daemon/app/rd_host.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/state/state.h"

extern char** environ;

using namespace vantrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kStops = 10;
constexpr int kChanges = 20;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string Summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return base::Sprintf("median %.1f ms, p90 %.1f ms (%d runs)", ms[ms.size() / 2],
                       ms[(ms.size() - 1) * 9 / 10], static_cast<int>(ms.size()));
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "service_bench: %s\n", what.c_str());
  return 1;
}

// A started program with standard error on a pipe that is read until a line holds a text.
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
  // SIGTERM to exit: the time, and the exit status.
  std::pair<double, int> Stop() {
    // Standard error is no longer read; a copy to it must not hold the stop up.
    close(err_);
    err_ = -1;
    const auto t0 = Clock::now();
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    const double ms = Millis(Clock::now() - t0);
    pid_ = -1;
    return {ms, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string buf_;
};

// The first report file of a stand-in host in `dir` that is not in `seen`.
bool NewReport(const std::string& dir, std::vector<std::string>& seen) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (!name.starts_with("host-") || name.ends_with(".tmp")) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    return true;
  }
  return false;
}

bool WaitReport(const std::string& dir, std::vector<std::string>& seen) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!NewReport(dir, seen)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace

int main() {
  for (const char* bin : {VANTREL_BIN, VANTREL_FILES_BIN, VANTREL_CONTROL_BIN, RD_STANDIN_BIN}) {
    if (access(bin, X_OK) != 0) {
      std::printf("skipped: %s is not built\n", bin);
      return 0;
    }
  }
  char tmpl[] = "/tmp/service_bench_XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{tmp};

  // --- SIGTERM to exit --------------------------------------------------------------------------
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
  std::ofstream(dir + "/settings.json")
      << R"({"local_user": ")" << getpwuid(geteuid())->pw_name << R"("})";
  // The service manager's end of the notify socket; what arrives is not read.
  const std::string notify = tmp + "/notify";
  const int notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  notify.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (bind(notify_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("cannot bind the notify socket");
  }
  const std::vector<std::string> env = {"VANTREL_SERVER_URL=" + url,
                                        "VANTREL_STUN_URL=stun:127.0.0.1:3478",
                                        "NOTIFY_SOCKET=" + notify};
  std::vector<double> daemon_ms, files_ms;
  for (int i = 0; i <= kStops; ++i) {
    Started d({VANTREL_BIN, "--config", dir, "--name", "bench"}, env);
    if (!d.ok() || !d.WaitFor("signaling: connected")) return Fail("the daemon did not sign in");
    Started files({VANTREL_FILES_BIN, "--config", dir}, env);
    if (!files.ok() || !files.WaitFor("register: told the daemon")) {
      return Fail("vantrel-files did not register with the daemon");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // idle
    const auto [f_ms, f_status] = files.Stop();
    const auto [d_ms, d_status] = d.Stop();
    if (d_status != 0) return Fail("the daemon did not stop cleanly on SIGTERM");
    if (i == 0) continue;  // the first run made the identity
    daemon_ms.push_back(d_ms);
    files_ms.push_back(f_ms);
    char drain[4096];
    while (recv(notify_fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
  close(notify_fd);

  // --- A change of the console's session --------------------------------------------------------
  const std::string bin = tmp + "/bin", reports = tmp + "/reports", seat = tmp + "/seat0";
  fs::create_directories(bin);
  fs::create_directories(reports);
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(reports, fs::perms::all);
  std::ofstream(bin + "/vantrel") << "";
  fs::copy_file(RD_STANDIN_BIN, bin + "/vantrel-rd");
  // As root the host runs as nobody, as it would for a person at the screen; else as ourselves.
  const uid_t uid = geteuid() == 0 ? 65534 : geteuid();
  auto setSeat = [&](const std::string& session) {
    std::ofstream(seat + ".new") << "ACTIVE=" << session << "\nACTIVE_UID=" << uid << "\n";
    fs::rename(seat + ".new", seat);
  };
  setSeat("");
  app::UseSeatFile(seat);
  std::function<void()> unwatch = app::WatchConsole();
  std::function<void()> stop = app::summonDoorServers(
      {tmp + "/daemon.sock", reports, "", base::Logger(), bin + "/vantrel"});
  std::vector<std::string> seen;
  std::vector<double> change_ms, direct_ms;
  for (int i = 0; i < kChanges; ++i) {
    const auto t0 = Clock::now();
    setSeat(base::Sprintf("c%d", i + 1));
    if (!WaitReport(reports, seen)) return Fail("the host did not start after a seat change");
    change_ms.push_back(Millis(Clock::now() - t0));
  }
  stop();
  unwatch();
  app::killRD(bin + "/vantrel-rd");
  app::UseSeatFile("");
  for (int i = 0; i < kChanges; ++i) {
    const auto t0 = Clock::now();
    base::proc::DetachedOptions o;
    if (geteuid() == 0) o.user = uid;
    auto started = base::proc::SpawnDetached(
        {bin + "/vantrel-rd", "--daemon-socket=" + tmp + "/daemon.sock", "--state-dir=" + reports},
        o);
    if (!started) return Fail("the host did not start: " + started.error().Message());
    if (!WaitReport(reports, seen)) return Fail("the directly started host did not report");
    direct_ms.push_back(Millis(Clock::now() - t0));
    (void)started->Kill(SIGKILL);
    (void)started->Wait();
  }

  std::printf("SIGTERM to exit, signed-in idle daemon under a notify socket: %s\n",
              Summary(daemon_ms).c_str());
  std::printf("  reference, vantrel-files registered with it, same run: %s\n",
              Summary(files_ms).c_str());
  std::printf("seat change to the stand-in host running in the new session: %s\n",
              Summary(change_ms).c_str());
  std::printf("  reference, the same program started directly as the same user: %s\n",
              Summary(direct_ms).c_str());
  std::printf(
      "note: the daemon stops in %.1f ms (vantrel-files %.1f ms); a seat change brings the host "
      "up in %.1f ms, %.1f ms more than starting it directly (the old host ended first)\n",
      Median(daemon_ms), Median(files_ms), Median(change_ms),
      Median(change_ms) - Median(direct_ms));
  return 0;
}
