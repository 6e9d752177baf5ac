// GET /status over the control socket for a model of 64 devices with ten attempts of twelve lines
// each, as `vantrel status` and the tray ask it (a new connection per call, the answer decoded).
// Beside it, on the same socket and the same way: a route that answers a fixed 204 (POST /stop
// with a stop that does nothing), which is the cost of the socket, the connection and HTTP alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "bench/status_fixture.h"
#include "internal/daemon/ipc/client.h"
#include "internal/daemon/ipc/server.h"

namespace vantrel::ipc {
namespace {

class JoinerSnap final : public Snapshotter {
 public:
  explicit JoinerSnap(std::shared_ptr<screen::Joiner> j) : j_(std::move(j)) {}
  base::Result<screen::Model> Snapshot(const base::Context& ctx) override {
    return j_->Snapshot(ctx);
  }

 private:
  std::shared_ptr<screen::Joiner> j_;
};

struct Socket {
  std::string dir;
  std::string path;
  StopFunc stop;
  base::VirtualClock clock;
  Socket() {
    char tmpl[] = "/tmp/ipc_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    path = Path(dir);
    Options o;
    o.snap = std::make_shared<JoinerSnap>(
        screen::statusbench::JoinerOver(screen::statusbench::FullView(clock, 10, 12)));
    o.lang = [] { return std::string("en"); };
    o.stop = [] {};
    stop = *Serve(path, std::move(o));
  }
  ~Socket() {
    (void)stop();
    std::filesystem::remove_all(dir);
  }
};

Socket& Shared() {
  static Socket* s = new Socket();
  return *s;
}

void BM_GetStatus64(benchmark::State& state) {
  Socket& s = Shared();
  size_t devices = 0;
  for (auto _ : state) {
    auto snap = Fetch(base::Background(), s.path);
    if (!snap) {
      state.SkipWithError(snap.error().Message().c_str());
      return;
    }
    devices = snap->model.devices.size();
  }
  state.counters["devices"] = static_cast<double>(devices);
}
BENCHMARK(BM_GetStatus64)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Fixed204(benchmark::State& state) {
  Socket& s = Shared();
  for (auto _ : state) {
    if (base::Error err = command(base::Background(), s.path, "POST", "/stop", std::nullopt)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_Fixed204)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::ipc

namespace vantrel::ipc {
namespace {

// Reference: the same requests written and read by hand on a fresh connection, without the
// HTTP client: the socket and the server alone.
std::string RawExchange(const std::string& path, std::string_view request) {
  auto conn = base::net::Dial(base::Background(), "unix", path);
  if (!conn) return "";
  (void)(*conn)->Write(request);
  std::string got;
  (void)base::ReadAll(**conn, &got);
  (void)(*conn)->Close();
  return got;
}

void BM_RawGetStatus64(benchmark::State& state) {
  Socket& s = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = RawExchange(s.path, "GET /status HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n\r\n").size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RawGetStatus64)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawFixed204(benchmark::State& state) {
  Socket& s = Shared();
  for (auto _ : state) {
    benchmark::DoNotOptimize(RawExchange(
        s.path, "POST /stop HTTP/1.1\r\nHost: unix\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  }
}
BENCHMARK(BM_RawFixed204)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::ipc

namespace vantrel::ipc {
namespace {

// Reference: the client's decoding of the same answer alone, no socket.
void BM_DecodeStatus64(benchmark::State& state) {
  Socket& s = Shared();
  auto snap = Fetch(base::Background(), s.path);
  if (!snap) {
    state.SkipWithError(snap.error().Message().c_str());
    return;
  }
  const std::string body = *Marshal(*snap);
  for (auto _ : state) benchmark::DoNotOptimize(ParseSnapshot(body));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeStatus64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::ipc
