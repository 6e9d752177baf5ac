// The device terminal UI's costs.
//
// Drawing: the main screen of 64 devices, two of them unfolded with their places, at 200x60:
// Draw (layout, tree, band, status line, key bar) and Show (the changes sent, none after the
// first frame). Beside it, the reference: the terminal UI kit writing the same cells bare (each
// cell's text and style copied from a drawn frame) and showing them.
//
// Key to screen: Down on the tree of `vantrel vpn` on a pseudo-terminal against the fake daemon,
// from the key typed to the status line naming the next device in the harness's emulator.
// Beside it, the reference: tuidemo echoing a typed key in its strip, in the same harness.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "internal/tui/doors/doors_testing.h"
#include "internal/vpntui/app.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace vantrel::vpntui {
namespace {

ipc::Snapshot Devices64() {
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
  return s;
}

struct Drawn {
  doors::doors_testing::Recorder rec;
  std::unique_ptr<App> a;
  std::unique_ptr<display::Screen> s;
  Drawn() {
    rec.Answer("Fetch", Devices64());
    a = App::New(rec);
    a->Refresh(base::Background());
    auto places = std::make_shared<localfs::Places>();
    for (const char* n : {"Downloads", "Documents", "Pictures", "Desktop"}) {
      places->folders.push_back({n, std::string("/home/me/") + n, "", 0, 0});
    }
    for (const char* dev : {"laptop", "device-01"}) {
      a->unfolded[dev] = true;
      a->places[dev] = places;
    }
    s = display::Screen::NewMemory(200, 60);
    (void)s->Init();
    a->treeCur = "device-01";
  }
};

void BM_MainScreen64DrawShow(benchmark::State& state) {
  Drawn d;
  for (auto _ : state) {
    d.a->Draw(*d.s);
    d.s->Show();
    benchmark::DoNotOptimize(d.s->TakeOutput());
  }
}
BENCHMARK(BM_MainScreen64DrawShow)->Unit(benchmark::kMicrosecond);

void BM_KitSameCellsBare(benchmark::State& state) {
  Drawn d;
  d.a->Draw(*d.s);
  std::vector<std::tuple<int, int, display::Content>> cells;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 200; ++x) {
      display::Content c = d.s->GetContent(x, y);
      if (c.width != 0) cells.emplace_back(x, y, std::move(c));
    }
  }
  for (auto _ : state) {
    d.s->Clear();
    for (const auto& [x, y, c] : cells) d.s->SetContent(x, y, c.text, c.style);
    d.s->Show();
    benchmark::DoNotOptimize(d.s->TakeOutput());
  }
}
BENCHMARK(BM_KitSameCellsBare)->Unit(benchmark::kMicrosecond);

// One key and the wait for the screen to show its effect, alternating between two keys.
void KeyLatency(benchmark::State& state, termharness::Term& t, char32_t k1, const char* seen1,
                char32_t k2, const char* seen2) {
  bool first = true;
  for (auto _ : state) {
    const char32_t k = first ? k1 : k2;
    const std::string want = first ? seen1 : seen2;
    t.Key(k);
    if (!t.WaitUntil([&](const std::string& s) { return s.find(want) != std::string::npos; },
                     termharness::Millis(5000))) {
      state.SkipWithError(("never showed: " + want).c_str());
      return;
    }
    first = !first;
  }
}

void BM_PtyVpnDownToScreen(benchmark::State& state) {
  fakedaemon::Fixture f(fakedaemon::SampleSnapshot());
  if (!f.daemon) {
    state.SkipWithError(f.err.Message().c_str());
    return;
  }
  // The pane opens on an empty home; this device's places are folded in so that Down goes from
  // this device to the next one.
  const std::string home = f.dir + "/home";
  std::filesystem::create_directories(home);
  auto t = termharness::Term::Start({.program = VANTREL_BIN,
                                     .args = {"vpn", "--config", f.dir},
                                     .cols = 80,
                                     .rows = 24,
                                     .env = {"HOME=" + home},
                                     .dir = {}});
  if (!t || !(*t)->WaitFor("laptop  this device  ·") || !(*t)->WaitFor("file(s)")) {
    state.SkipWithError("vantrel vpn did not start");
    return;
  }
  (*t)->Key(vt::kKeyEnter);
  if (!(*t)->WaitFor("▸ laptop")) {
    state.SkipWithError("this device did not fold");
    return;
  }
  KeyLatency(state, **t, vt::kKeyDown, "◉ nas  direct", vt::kKeyUp, "laptop  this device  ·");
}
BENCHMARK(BM_PtyVpnDownToScreen)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

void BM_PtyTuidemoEchoReference(benchmark::State& state) {
  auto t = termharness::Term::Start(
      {.program = TUIDEMO, .args = {}, .cols = 80, .rows = 24, .env = {}, .dir = {}});
  if (!t ||
      !(*t)->WaitUntil([](const std::string& s) { return s.find("F10") != std::string::npos; })) {
    state.SkipWithError("tuidemo did not start");
    return;
  }
  KeyLatency(state, **t, U'a', "Last key: a", U'b', "Last key: b");
}
BENCHMARK(BM_PtyTuidemoEchoReference)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(400);

}  // namespace
}  // namespace vantrel::vpntui
