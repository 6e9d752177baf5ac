// The vantrel program as a person starts it, against the development control server run as its
// own program on loopback:
// - process start to the log line "registered as device" with a stored session, beside the
//   start of the same executable that only prints its help and ends (the cost of loading it);
// - the daemon's resident memory after a minute idle, beside the idle resident memory of the
//   file server (vantrel-files) started at the same time and registered with that daemon;
// - a daemon started without a token, from POST /login on its login door to the first GET
//   /status that the full control socket answers, beside the two requests that sign-in sends the
//   server (POST /v1/login, then POST /v1/devices) made with curl against the same server.
// The house goal is an idle daemon under 30 MB.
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
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/daemon/bench_processes.h"
#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/proc/proc.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/state/state.h"

extern char** environ;

using namespace vantrel;
using Clock = std::chrono::steady_clock;
using benchdaemon::Started;

namespace {

constexpr int kStarts = 20;
constexpr int kSignIns = 10;
constexpr auto kIdle = std::chrono::seconds(60);
constexpr double kGoalMB = 30;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The q-quantile of ms (sorted in place).
double At(std::vector<double>& ms, double q) {
  std::sort(ms.begin(), ms.end());
  return ms[static_cast<size_t>(q * (ms.size() - 1))];
}

std::string Summary(std::vector<double> ms) {
  auto at = [&](double q) { return At(ms, q); };
  char buf[120];
  std::snprintf(buf, sizeof buf, "median %.1f ms, p90 %.1f ms (%zu runs)", at(0.5), at(0.9),
                ms.size());
  return buf;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "daemon_process_bench: %s\n", what.c_str());
  return 1;
}

// One curl request; its HTTP status (0 when nothing answered).
int Curl(std::vector<std::string> args) {
  base::proc::Options o;
  o.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  return out.err ? 0 : std::atoi(out.stdout_data.c_str());
}

// GET /status on a control socket, as a local program asks it: the answer's head and body, or
// "" when nothing answered (the door gone, the full socket not yet there).
std::string StatusOn(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /status HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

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
  const std::string url = benchdaemon::StartControl(server, VANTREL_CONTROL_BIN, tmp + "/control");
  if (url.empty()) return Fail("vantrel-control did not start");
  std::optional<std::string> token =
      benchdaemon::SignUp(url, "bench@example.com", "correct horse battery");
  if (!token) return Fail("sign-up failed");
  const std::string dir = tmp + "/state";
  state::State st;
  st.token = *token;
  if (base::Error err = state::Save(dir, st)) return Fail(err.Message());
  // The files door is kept for local_user: the user the bench runs as.
  std::ofstream(dir + "/settings.json")
      << R"({"local_user": ")" << getpwuid(geteuid())->pw_name << R"("})";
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

  // Sign-in on the login door: each run a machine of its own (a state folder without a token),
  // timed from the door's POST /login to the full socket's first answer.
  std::vector<double> door_ms, rest_ms;
  for (int i = 0; i < kSignIns; ++i) {
    const std::string fresh = base::Sprintf("%s/fresh-%d", tmp, i);
    const std::string socket = fresh + "/run/daemon.sock";
    Started d({VANTREL_BIN, "--config", fresh, "--name", base::Sprintf("door-%d", i)}, env);
    if (!d.ok() || !d.WaitFor("no stored token; waiting for a login")) {
      return Fail("the daemon without a token did not wait for a login");
    }
    const auto door_deadline = Clock::now() + std::chrono::seconds(30);
    while (StatusOn(socket).find("\"auth\":\"out\"") == std::string::npos) {
      if (Clock::now() > door_deadline) return Fail("the login door never answered");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto t0 = Clock::now();
    // The door answers before the wait behind it has begun; a login in that instant is told
    // that nothing waits for one (500), and is sent again.
    int login = 0;
    for (int tries = 0; tries < 100 && (login == 0 || login == 500); ++tries) {
      login = Curl({"--unix-socket", socket, "-X", "POST", "-H", "Content-Type: application/json",
                    "-d", R"({"email":"bench@example.com","password":"correct horse battery"})",
                    "http://d/login"});
    }
    if (login != 204) {
      std::ifstream log(fresh + "/vantrel.log");
      return Fail(base::Sprintf("POST /login on the door answered %d; the daemon's log:\n%s", login,
                                std::string(std::istreambuf_iterator<char>(log), {})));
    }
    for (;;) {
      const std::string answer = StatusOn(socket);
      if (answer.starts_with("HTTP/1.1 200") &&
          answer.find("\"auth\":\"out\"") == std::string::npos) {
        break;
      }
      if (Clock::now() - t0 > std::chrono::seconds(30)) return Fail("the full socket never came");
    }
    door_ms.push_back(Millis(Clock::now() - t0));
    if (d.Stop() != 0) return Fail("the signed-in daemon did not stop cleanly on SIGTERM");

    // The same two requests made by curl: sign in, then register a device of its own.
    const auto r0 = Clock::now();
    const std::string credentials =
        R"({"email":"bench@example.com","password":"correct horse battery"})";
    base::proc::Options o;
    o.argv = {"curl", "-s", "--max-time", "30", "-H", "Content-Type: application/json",
              "-d", credentials, url + "/v1/login"};
    base::proc::Outcome signed_in = base::proc::Run(base::Background(), o);
    const size_t at = signed_in.stdout_data.find("\"token\":\"");
    if (signed_in.err || at == std::string::npos) return Fail("POST /v1/login with curl failed");
    const std::string bearer =
        signed_in.stdout_data.substr(at + 9, signed_in.stdout_data.find('"', at + 9) - (at + 9));
    char fingerprint[65];
    std::snprintf(fingerprint, sizeof fingerprint, "%062d%02d", 0, i);
    const int reg =
        Curl({"-H", "Authorization: Bearer " + bearer, "-H", "Content-Type: application/json", "-d",
              base::Sprintf(R"({"device_type":"LINUX","name":"curl-%d","fingerprint":"%s",)"
                            R"("capabilities":["NARROW","WHY"],"version":"2.4.5"})",
                            i, fingerprint),
              url + "/v1/devices"});
    if (reg != 200 && reg != 201) return Fail(base::Sprintf("POST /v1/devices answered %d", reg));
    rest_ms.push_back(Millis(Clock::now() - r0));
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
  std::printf("sign-in on the login door, POST /login to the full socket's first GET /status: %s\n",
              Summary(door_ms).c_str());
  std::printf("  reference, POST /v1/login and POST /v1/devices with curl, same server: %s\n",
              Summary(rest_ms).c_str());
  std::printf(
      "note: an idle daemon holds %.1f MB, %s the house goal of %.0f MB "
      "(vantrel-files: %.1f MB)\n",
      *daemon_mb, *daemon_mb < kGoalMB ? "under" : "OVER", kGoalMB, *files_mb);
  std::printf(
      "note: signing in on the door and reaching the full socket takes %.1f ms at the median, "
      "against %.1f ms for the two requests made with curl\n",
      At(door_ms, 0.5), At(rest_ms, 0.5));
  return 0;
}
