// vantrel mcp as an assistant drives it, one request at a time over its pipes, against the fake
// daemon serving an account of 64 devices:
//   - the time from starting the program to the answer of initialize;
//   - the tools/call round trip of vantrel_devices (a status read over the control socket and
//     the 64-device text), beside a bare ping round trip on the same server, which is the cost
//     of the pipes, the line reader, the request task and the writer alone, and beside the
//     status read it makes (GET /status of the same fake daemon from this process).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/daemon/ipc/client.h"
#include "tests/fakedaemon/fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class Child {
 public:
  Child(const std::string& config, const std::string& state) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = {VANTREL_BIN, "mcp", "--config", config};
    std::vector<std::string> env = {"XDG_STATE_HOME=" + state};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close(in_);
    int status;
    waitpid(pid_, &status, 0);
    close(out_);
  }
  // Writes one request line and reads one answer line.
  std::string RoundTrip(const std::string& line) {
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string answer = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
std::vector<double> timed(int n, F f) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

}  // namespace

int main() {
  using namespace vantrel;
  ipc::Snapshot snap = fakedaemon::SampleSnapshot();
  snap.model.devices.resize(1);
  for (int i = 1; i < 64; ++i) {
    screen::Device d;
    d.device_id = base::Sprintf("dev-%02d", i);
    d.name = base::Sprintf("Device-%02d", 64 - i);
    d.online = i % 3 != 0;
    d.capabilities = {"SESS", "FILES"};
    d.status = i % 2 ? "p2p" : "";
    d.version = "2.4.5";
    snap.model.devices.push_back(d);
  }
  fakedaemon::Fixture fake(snap);
  if (fake.err) {
    std::fprintf(stderr, "fake daemon: %s\n", fake.err.Message().c_str());
    return 1;
  }
  const std::string state = fake.dir + "/state";
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

  auto start = timed(20, [&](int) {
    Child c(fake.dir, state);
    c.RoundTrip(init);
  });
  std::printf("start to the initialize answer: median %.0f µs over %zu starts\n", median(start),
              start.size());

  Child c(fake.dir, state);
  c.RoundTrip(init);
  auto ping = timed(2000, [&](int i) {
    c.RoundTrip(base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"ping"})", i + 1));
  });
  size_t bytes = 0;
  auto devices = timed(500, [&](int i) {
    bytes = c.RoundTrip(base::Sprintf(
                            R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"vantrel_devices","arguments":{}}})",
                            100000 + i))
                .size();
  });
  auto status = timed(500, [&](int) {
    if (!ipc::Fetch(base::Background(), fake.Path())) std::abort();
  });
  std::printf("ping round trip (reference): median %.1f µs over %zu\n", median(ping), ping.size());
  std::printf("vantrel_devices round trip, 64 devices (%zu-byte answer): median %.1f µs over %zu\n",
              bytes, median(devices), devices.size());
  std::printf("GET /status of the same 64 devices (reference): median %.1f µs over %zu\n",
              median(status), status.size());
  return 0;
}
