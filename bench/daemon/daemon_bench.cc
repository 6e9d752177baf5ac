// The daemon core's two costs a person waits for, against the development control server run as
// its own program on loopback:
// - start-up with a stored token, from Wire's call to its "registered as device" line, beside
//   the REST request that start-up makes to the server (GET /v1/devices) made with the kit's
//   HTTP client on a fresh connection, as the daemon's new client does;
// - GET /status over the control socket for an account of 64 devices, through the real joiner,
//   directory cache and registry, beside the socket's fixed 204 route (POST /stop with a stop
//   that does nothing) on the same socket, which is the cost of the socket, the connection and
//   HTTP alone.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/packet.h"
#include "base/random.h"
#include "internal/config/config.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/ipc/client.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStarts = 30;
constexpr int kDevices = 64;
constexpr int kRequests = 2000;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string Summary(std::vector<double> us, const char* unit) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
  const double scale = std::string(unit) == "ms" ? 1000.0 : 1.0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "median %.2f %s, p90 %.2f %s (%zu runs)", at(0.5) / scale, unit,
                at(0.9) / scale, unit, us.size());
  return buf;
}

// Notes when the daemon logs the line that ends start-up.
class Stamp final : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override {
    if (r.message.starts_with("registered as device ")) {
      std::lock_guard lk(mu_);
      at_ = Clock::now();
    }
  }
  Clock::time_point At() {
    std::lock_guard lk(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  Clock::time_point at_{};
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "daemon_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  base::TuneAllocator();
  if (access(VANTREL_CONTROL_BIN, X_OK) != 0) {
    std::printf("skipped: vantrel-control is not built\n");
    return 0;
  }
  char tmpl[] = "/tmp/daemon_bench_XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      config::SetMachineRootForTesting("");
      std::filesystem::remove_all(dir);
    }
  } cleanup{tmp};
  const std::string root = tmp + "/root", cfg = tmp + "/cfg";
  std::filesystem::create_directories(root + "/etc/vantrel");
  std::filesystem::create_directories(cfg);
  config::SetMachineRootForTesting(root);

  base::http::testing::Peer server;
  if (!server.Start({VANTREL_CONTROL_BIN, "--data", tmp + "/data", "--listen", "127.0.0.1:0",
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
  std::ofstream(root + "/etc/vantrel/vantrel.env")
      << "VANTREL_SERVER_URL=" << url << "\nVANTREL_STUN_URL=stun:127.0.0.1:3478\n";

  base::http::Client http;
  {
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
  api.token = [t = *token] { return t; };
  state::State st;
  st.token = *token;
  if (base::Error err = state::Save(cfg, st)) return Fail(err.Message());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  app::Options opts;
  opts.ConfigDir = cfg;
  opts.Name = "bench";
  opts.Stop = [] {};

  // Start-up. The first start registers the device and learns the e-mail; the timed ones start
  // as every later start does, finding the device by its fingerprint.
  std::vector<double> wire_us, rest_us;
  for (int i = 0; i <= kStarts; ++i) {
    auto stamp = std::make_shared<Stamp>();
    const auto t0 = Clock::now();
    auto d = app::Wire(ctx, base::Logger("daemon", stamp), opts);
    if (!d) return Fail("Wire: " + d.error().Message());
    if (i > 0) wire_us.push_back(Micros(stamp->At() - t0));
    (*d)->Close();
  }
  const std::string self = state::Load(cfg)->state.device_id;
  for (int i = 0; i < kStarts; ++i) {
    base::http::Client fresh;
    base::http::Request req;
    req.url = *base::http::URL::Parse(url + "/v1/devices?for=" + self);
    req.header.Set("Authorization", "Bearer " + *token);
    const auto t0 = Clock::now();
    auto resp = fresh.Do(std::move(req));
    if (!resp || resp->status != 200) return Fail("GET /v1/devices failed");
    (void)base::http::ReadBody(*resp);
    rest_us.push_back(Micros(Clock::now() - t0));
  }

  // An account of 64 devices, and a daemon serving its status.
  for (int i = 1; i < kDevices; ++i) {
    auto id = api.RegisterDevice(base::Background(), "LINUX", "device-" + std::to_string(i),
                                 identity::Fingerprint(base::RandomHex(32)),
                                 {"FILES", "NARROW", "WHY"}, "2.4.5");
    if (!id) return Fail("register: " + id.error().Message());
  }
  auto d = app::Wire(ctx, base::Logger(), opts);
  if (!d) return Fail("Wire: " + d.error().Message());
  const std::string socket = (*d)->SocketPath();
  auto first = ipc::Fetch(base::Background(), socket);
  if (!first || first->model.devices.size() != kDevices) return Fail("GET /status did not list 64");
  std::vector<double> status_us, fixed_us;
  for (int i = 0; i < kRequests; ++i) {
    auto t0 = Clock::now();
    auto snap = ipc::Fetch(base::Background(), socket);
    if (!snap) return Fail("GET /status: " + snap.error().Message());
    status_us.push_back(Micros(Clock::now() - t0));
    t0 = Clock::now();
    if (base::Error err = ipc::command(base::Background(), socket, "POST", "/stop", std::nullopt)) {
      return Fail("POST /stop: " + err.Message());
    }
    fixed_us.push_back(Micros(Clock::now() - t0));
  }
  (*d)->Close();
  cancel();

  std::printf("start-up with a stored token, Wire to \"registered as device\": %s\n",
              Summary(wire_us, "ms").c_str());
  std::printf("  reference, GET /v1/devices with the kit's HTTP client, fresh connection: %s\n",
              Summary(rest_us, "ms").c_str());
  std::printf("GET /status over the control socket, %d devices, real joiner: %s\n", kDevices,
              Summary(status_us, "us").c_str());
  std::printf("  reference, POST /stop (fixed 204) on the same socket: %s\n",
              Summary(fixed_us, "us").c_str());
  return 0;
}
