// The status model as GET /status builds it: 64 devices, each with a full history of connection
// attempts in the activity view, joined into a model and written as JSON. Beside it, as
// references, the parts it cannot avoid: the copy of the view's history that every snapshot
// takes, and writing an already-built model.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/packet.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/screen/joiner.h"

namespace vantrel::screen {
namespace {

constexpr int kDevices = 64;

// As every executable does at start: freed buffers stay in the process, so writing a megabyte
// of JSON does not map and unmap it each time.
const bool kTuned = [] {
  base::TuneAllocator();
  return true;
}();

class AllOpen final : public Conns {
 public:
  ConnReading ConnState(std::string_view) const override { return {RegistryState::Open, true}; }
};

// A view holding `attempts` attempts per peer of `lines` lines each (at least 3), the newest
// connected and the others failed. The view keeps 10 attempts, the activity_attempts default.
std::shared_ptr<view::View> FullView(base::VirtualClock& clock, int attempts, int lines) {
  auto v = view::View::New(10, clock);
  static const char* const kMiddle[] = {"directory.lookup", "peer.resolved", "offer.sent",
                                        "ice.state", "channel.open"};
  for (int a = 0; a < attempts; ++a) {
    for (int p = 0; p < kDevices; ++p) {
      event::Event e;
      e.peer_id = "dev-" + std::to_string(p);
      e.device = "device-" + std::to_string(p);
      e.kind = "attempt.started";
      e.detail = "asked by the proxy";
      v->Record(e);
      for (int l = 0; l < lines - 3; ++l) {
        e.kind = kMiddle[l % 5];
        e.detail = "checking 4 candidate pairs";
        v->Record(e);
        clock.Advance(std::chrono::milliseconds(37));
      }
      e.kind = "ice.path.hole_punch";
      e.local_addr = "192.168.1.10:41641";
      e.remote_addr = "203.0.113.7:52011";
      v->Record(e);
      e.kind = a + 1 == attempts ? "fingerprint.matched" : "punch.failed";
      e.err = a + 1 == attempts ? base::Error() : base::NewError("no pair succeeded");
      v->Record(e);
    }
  }
  return v;
}

std::shared_ptr<Joiner> JoinerOver(std::shared_ptr<view::View> v) {
  auto devices = std::make_shared<std::vector<client::Device>>();
  for (int p = 0; p < kDevices; ++p) {
    client::Device d;
    d.device_id = "dev-" + std::to_string(p);
    d.name = "device-" + std::to_string(p);
    d.device_type = "LINUX";
    d.fingerprint = "sha-256 3A:7F:00:12:9C:44:AB:CD:EF:01:23:45:67:89:AB:CD";
    d.online = p % 3 != 0;
    d.version = "1.4.0";
    d.capabilities = {"SESS", "FILES"};
    devices->push_back(std::move(d));
  }
  auto j = std::make_shared<Joiner>();
  j->self_id = [] { return std::string("dev-0"); };
  j->dir = [devices](const base::Context&)
      -> base::Result<std::shared_ptr<const std::vector<client::Device>>> { return devices; };
  j->conns = std::make_shared<AllOpen>();
  j->view = std::move(v);
  j->lang = [] { return std::string("en"); };
  j->AttachConnector([](std::string_view) { return peerstate::State::Open; },
                     [](std::string_view) { return false; });
  return j;
}

void Report(benchmark::State& state, size_t bytes, size_t lines) {
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["lines"] = static_cast<double>(lines);
}

size_t Lines(const Model& m) {
  size_t n = 0;
  for (const Device& d : m.devices) {
    for (const Attempt& a : d.attempts) n += a.lines.size();
  }
  return n;
}

// Attempts kept per device and lines per attempt: one short attempt each; the full ten attempts
// kept, short (started, path, verdict) and of a typical length; and ten long ones.
void Histories(benchmark::internal::Benchmark* b) {
  b->ArgNames({"attempts", "lines"});
  for (auto [attempts, lines] : {std::pair{1, 3}, {10, 3}, {10, 12}, {10, 40}}) {
    b->Args({attempts, lines});
  }
}

// The figure: a snapshot built and written, as one GET /status answers it.
void BM_SnapshotAndMarshal(benchmark::State& state) {
  base::VirtualClock clock;
  auto j = JoinerOver(
      FullView(clock, static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  size_t bytes = 0;
  size_t lines = 0;
  for (auto _ : state) {
    base::Result<Model> m = j->Snapshot(base::Background());
    base::Result<std::string> text = Marshal(*m);
    bytes = text->size();
    lines = Lines(*m);
    benchmark::DoNotOptimize(text);
  }
  Report(state, bytes, lines);
}
BENCHMARK(BM_SnapshotAndMarshal)->Apply(Histories)->Unit(benchmark::kMicrosecond);

// Reference: the deep copy of the view that each snapshot takes under the view's lock.
void BM_ViewCopy(benchmark::State& state) {
  base::VirtualClock clock;
  auto v = FullView(clock, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(v->Peers());
}
BENCHMARK(BM_ViewCopy)->Apply(Histories)->Unit(benchmark::kMicrosecond);

// Reference: writing a model that is already built.
void BM_MarshalOnly(benchmark::State& state) {
  base::VirtualClock clock;
  auto j = JoinerOver(
      FullView(clock, static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  const Model m = *j->Snapshot(base::Background());
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(m));
}
BENCHMARK(BM_MarshalOnly)->Apply(Histories)->Unit(benchmark::kMicrosecond);

// The command line's text of the same snapshot.
void BM_StatusText(benchmark::State& state) {
  base::VirtualClock clock;
  auto j = JoinerOver(FullView(clock, 10, 12));
  ipc::Snapshot s;
  s.model = *j->Snapshot(base::Background());
  s.language = "en";
  const base::Time now = clock.Now();
  for (auto _ : state) benchmark::DoNotOptimize(ipc::Render(now, s));
}
BENCHMARK(BM_StatusText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::screen
