// The settings screen of the device terminal UI: one frame of it (the main screen drawn, muted,
// and the settings box over it) with 64 devices and 10 accounts at 200x60, beside the main
// screen's frame alone and beside muting a drawn screen alone, in the same run.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "internal/tui/doors/doors_testing.h"
#include "internal/vpntui/app.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::vpntui {
namespace {

ipc::Snapshot Account() {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.devices.resize(1);
  for (int i = 1; i < 64; ++i) {
    screen::Device d;
    d.device_id = base::Sprintf("dev-%d", i);
    d.name = base::Sprintf("device-%02d", i);
    d.online = i % 3 != 0;
    d.status = i % 3 == 1 ? "p2p" : "";
    d.status_label = d.online ? "direct" : "";
    s.model.devices.push_back(d);
  }
  for (int i = 1; i < 10; ++i) {
    s.model.accounts.push_back(
        {base::Sprintf("account-%d@example.com", i), base::Sprintf("laptop-%d", i)});
  }
  s.diag_record = true;
  s.offers_sessions = false;
  s.model.update = screen::Update{"2.0", "1.0", "", "", true, false};
  return s;
}

struct Drawn {
  doors::doors_testing::Recorder rec;
  std::unique_ptr<App> a;
  std::unique_ptr<display::Screen> s;
  explicit Drawn(ScreenKind scr) {
    rec.Answer("Fetch", Account());
    a = App::New(rec);
    a->Refresh(base::Background());
    s = display::Screen::NewMemory(200, 60);
    (void)s->Init();
    a->treeCur = "device-01";
    a->scr = scr;
    a->Draw(*s);
  }
};

void BM_SettingsFrame64Devices10Accounts(benchmark::State& state) {
  Drawn d(scrSettings);
  for (auto _ : state) {
    d.a->Draw(*d.s);
    benchmark::DoNotOptimize(d.s->GetContent(100, 30));
  }
}
BENCHMARK(BM_SettingsFrame64Devices10Accounts)->Unit(benchmark::kMicrosecond);

void BM_MainFrameAlone(benchmark::State& state) {
  Drawn d(scrMain);
  for (auto _ : state) {
    d.a->Draw(*d.s);
    benchmark::DoNotOptimize(d.s->GetContent(100, 30));
  }
}
BENCHMARK(BM_MainFrameAlone)->Unit(benchmark::kMicrosecond);

void BM_MuteAlone(benchmark::State& state) {
  Drawn d(scrMain);
  for (auto _ : state) {
    d.a->mute(*d.s);
    benchmark::DoNotOptimize(d.s->GetContent(100, 30));
  }
}
BENCHMARK(BM_MuteAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::vpntui
