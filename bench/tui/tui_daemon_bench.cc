// What one daemon call of the terminal UIs costs through doors::Socket, against the fake daemon
// (the real control socket and routes): SetKillSwitch and Fetch of a model of 64 devices with
// ten attempts of twelve lines each, each on a connection of its own as Socket makes them.
// Beside them, the reference: GET /status of the same model on one kept-alive connection, its
// bytes read and not decoded: the socket, the HTTP exchange and the fake daemon's own work,
// without a connection set up per call and without reading the snapshot.
#include <benchmark/benchmark.h>

#include "base/http/client.h"
#include "bench/status_fixture.h"
#include "internal/tui/doors/doors.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::doors {
namespace {

struct Served {
  base::VirtualClock clock;
  std::unique_ptr<fakedaemon::Fixture> f;
  Served() {
    ipc::Snapshot s;
    s.language = "en";
    auto model = screen::statusbench::JoinerOver(screen::statusbench::FullView(clock, 10, 12))
                     ->Snapshot(base::Background());
    if (model) s.model = std::move(*model);
    f = std::make_unique<fakedaemon::Fixture>(s);
  }
};

Served& Shared() {
  static Served* s = new Served();
  return *s;
}

void BM_SocketSetKillSwitch(benchmark::State& state) {
  Served& s = Shared();
  if (!s.f->daemon) {
    state.SkipWithError(s.f->err.Message().c_str());
    return;
  }
  Socket d(s.f->Path());
  bool on = false;
  for (auto _ : state) {
    on = !on;
    if (base::Error err = d.SetKillSwitch(base::Background(), on)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_SocketSetKillSwitch)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SocketFetch64(benchmark::State& state) {
  Served& s = Shared();
  if (!s.f->daemon) {
    state.SkipWithError(s.f->err.Message().c_str());
    return;
  }
  Socket d(s.f->Path());
  size_t devices = 0;
  for (auto _ : state) {
    auto snap = d.Fetch(base::Background());
    if (!snap) {
      state.SkipWithError(snap.error().Message().c_str());
      return;
    }
    devices = snap->model.devices.size();
  }
  state.counters["devices"] = static_cast<double>(devices);
}
BENCHMARK(BM_SocketFetch64)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KeptAliveGetStatus64(benchmark::State& state) {
  Served& s = Shared();
  if (!s.f->daemon) {
    state.SkipWithError(s.f->err.Message().c_str());
    return;
  }
  // One connection, kept between requests, and the answer's bytes read without decoding them.
  base::http::ClientOptions opts;
  opts.transport.max_idle_per_host = 1;
  opts.transport.dial = [path = s.f->Path()](const base::Context& ctx, std::string_view,
                                             std::string_view) {
    return base::net::Dial(ctx, "unix", path);
  };
  base::http::Client c(opts);
  auto url = base::http::URL::Parse("http://unix/status");
  size_t bytes = 0;
  for (auto _ : state) {
    base::http::Request req;
    req.url = *url;
    req.ctx = base::Background();
    auto resp = c.Do(std::move(req));
    if (!resp) {
      state.SkipWithError(resp.error().Message().c_str());
      return;
    }
    auto body = base::http::ReadBody(*resp);
    if (!body) {
      state.SkipWithError(body.error().Message().c_str());
      return;
    }
    bytes = body->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_KeptAliveGetStatus64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::doors
