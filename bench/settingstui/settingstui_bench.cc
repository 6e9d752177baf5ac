// What one frame of the settings UI's main page costs with 64 devices at 100x70: Draw and Show
// after a cursor step, with the bytes Show sends for it; beside it, the reference: the same
// frame drawn and sent whole with Sync, as after a resize.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "internal/settingstui/app.h"
#include "internal/tui/doors/doors_testing.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::settingstui {
namespace {

constexpr int kW = 100, kH = 70, kDevices = 64;

struct Page {
  doors::doors_testing::Recorder d;
  std::unique_ptr<App> a;
  std::unique_ptr<display::Screen> scr = display::Screen::NewMemory(kW, kH);

  Page() {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    const base::Time now = base::RealClock().Now();
    static const char* const kStatus[] = {"p2p", "lan", "relay", "connecting", "failed"};
    for (int i = static_cast<int>(s.model.devices.size()); i < kDevices; ++i) {
      screen::Device dv;
      dv.device_id = base::Sprintf("dev-%d", i);
      dv.name = base::Sprintf("device-%02d", i);
      dv.device_type = "LINUX";
      dv.online = i % 4 != 0;
      if (dv.online) {
        dv.status = kStatus[i % 5];
        dv.since = now - std::chrono::minutes(i * 7);
      }
      s.model.devices.push_back(dv);
    }
    d.Answer("Fetch", s);
    (void)scr->Init();
    a = App::New(d);
    a->Refresh(base::Background());
    a->stack[0].cur = "dev:nas";
    a->Draw(*scr);
    scr->Show();
    (void)scr->TakeOutput();
  }
};

display::KeyEvent Step(bool down) {
  return display::KeyEvent{down ? display::kKeyDown : display::kKeyUp, 0, display::kModNone, {}};
}

void BM_MainPageCursorStep(benchmark::State& state) {
  Page p;
  size_t bytes = 0;
  bool down = true;
  for (auto _ : state) {
    p.a->Key(Step(down));
    down = !down;
    p.a->Draw(*p.scr);
    p.scr->Show();
    bytes = p.scr->TakeOutput().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MainPageCursorStep)->Unit(benchmark::kMicrosecond);

// The reference: every cell sent.
void BM_MainPageFullSync(benchmark::State& state) {
  Page p;
  size_t bytes = 0;
  for (auto _ : state) {
    p.a->Draw(*p.scr);
    p.scr->Sync();
    bytes = p.scr->TakeOutput().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MainPageFullSync)->Unit(benchmark::kMicrosecond);

// Draw alone, without sending: the page's own share of a frame.
void BM_MainPageDrawOnly(benchmark::State& state) {
  Page p;
  for (auto _ : state) p.a->Draw(*p.scr);
}
BENCHMARK(BM_MainPageDrawOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::settingstui
