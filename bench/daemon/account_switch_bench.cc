// An account switch in a running daemon beside a stop and start of the same daemon, against the
// development control server run as its own program on loopback, in the same run:
// - the switch between two saved accounts through the control socket (POST /accounts/use), as
//   the daemon's own line "switched to ... in <time>" reports it, and the request's round trip;
// - SIGTERM to the same daemon and its start again to the log line "registered as device", the
//   way to change accounts by restarting.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "bench/daemon/bench_processes.h"
#include "internal/daemon/state/state.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;
using benchdaemon::Started;

namespace {

constexpr int kRuns = 10;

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
  std::fprintf(stderr, "account_switch_bench: %s\n", what.c_str());
  return 1;
}

// A JSON request on the control socket; the answer's status code (0 when nothing answered).
int Post(const std::string& socket, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "POST " + path +
                            " HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(got.c_str() + 9);
}

}  // namespace

int main() {
  for (const char* bin : {VANTREL_BIN, VANTREL_CONTROL_BIN}) {
    if (access(bin, X_OK) != 0) {
      std::printf("skipped: %s is not built\n", bin);
      return 0;
    }
  }
  char tmpl[] = "/tmp/account_switch_bench_XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{tmp};

  base::http::testing::Peer server;
  const std::string url = benchdaemon::StartControl(server, VANTREL_CONTROL_BIN, tmp + "/control");
  if (url.empty()) return Fail("vantrel-control did not start");
  const std::string password = "correct horse battery";
  std::optional<std::string> token = benchdaemon::SignUp(url, "one@example.com", password);
  if (!token || !benchdaemon::SignUp(url, "two@example.com", password)) {
    return Fail("sign-up failed");
  }
  const std::string dir = tmp + "/state";
  state::State st;
  st.token = *token;
  if (base::Error err = state::Save(dir, st)) return Fail(err.Message());
  const std::string socket = dir + "/run/daemon.sock";
  const std::vector<std::string> env = {"VANTREL_SERVER_URL=" + url,
                                        "VANTREL_STUN_URL=stun:127.0.0.1:3478"};
  const std::vector<std::string> daemon = {VANTREL_BIN, "--config", dir, "--name", "bench"};

  auto d = std::make_unique<Started>(daemon, env);
  if (!d->ok() || !d->WaitFor("registered as device ")) return Fail("the daemon did not start");
  const int added = Post(socket, "/accounts",
                         R"({"email":"two@example.com","password":")" + password +
                             R"(","name":"bench"})");
  if (added != 204) return Fail("adding the second account answered " + std::to_string(added));

  // Switches back and forth, each timed by the daemon's own line and by its request.
  std::vector<double> logged_ms, request_ms;
  for (int i = 0; i < 2 * kRuns; ++i) {
    const std::string to = i % 2 == 0 ? "two@example.com" : "one@example.com";
    const auto t0 = Clock::now();
    const int status = Post(socket, "/accounts/use", R"({"email":")" + to + R"("})");
    request_ms.push_back(Millis(Clock::now() - t0));
    if (status != 204) return Fail("the switch to " + to + " answered " + std::to_string(status));
    std::optional<std::string> line = d->LineWith("switched to " + to);
    if (!line) return Fail("no \"switched to\" line for " + to);
    const size_t in = line->rfind(" in "), end = line->find(" (the daemon kept running)");
    if (in == std::string::npos || end == std::string::npos) return Fail("odd line: " + *line);
    auto took = base::ParseDuration(line->substr(in + 4, end - in - 4));
    if (!took) return Fail("odd time in: " + *line);
    logged_ms.push_back(Millis(*took));
    // Signaling comes back on the new token before the next switch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // The same daemon stopped and started again, to its registration.
  std::vector<double> restart_ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    if (d->Stop() != 0) return Fail("the daemon did not stop cleanly on SIGTERM");
    d = std::make_unique<Started>(daemon, env);
    if (!d->ok() || !d->WaitFor("registered as device ")) return Fail("the daemon did not start");
    restart_ms.push_back(Millis(Clock::now() - t0));
  }
  if (d->Stop() != 0) return Fail("the daemon did not stop cleanly on SIGTERM");

  std::printf("account switch, as its line \"switched to ... in\" says: %s\n",
              Summary(logged_ms).c_str());
  std::printf("account switch, POST /accounts/use round trip:         %s\n",
              Summary(request_ms).c_str());
  std::printf("reference: SIGTERM and start again to \"registered as device\": %s\n",
              Summary(restart_ms).c_str());
  return 0;
}
