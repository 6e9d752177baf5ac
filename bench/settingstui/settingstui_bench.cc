// What one frame of the settings UI's main page costs with 64 devices at 100x70: Draw and Show
// after a cursor step, with the bytes Show sends for it; beside it, the reference: the same
// frame drawn and sent whole with Sync, as after a resize.
//
// The same for the manage-organisation page with 200 requests and 50 links.
//
// And an action's round trip: Enter on the kill switch of `vantrel config` on a pseudo-terminal
// until the screen shows the new value, beside the reference of the same change and a fetch of
// the status made bare on the same socket.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "internal/settingstui/app.h"
#include "internal/tui/doors/doors_testing.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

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

// Cursor steps up and down, each drawn and sent, with the bytes of the last frame.
void CursorSteps(benchmark::State& state, App& a, display::Screen& scr) {
  size_t bytes = 0;
  bool down = true;
  for (auto _ : state) {
    a.Key(Step(down));
    down = !down;
    a.Draw(scr);
    scr.Show();
    bytes = scr.TakeOutput().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_MainPageCursorStep(benchmark::State& state) {
  Page p;
  CursorSteps(state, *p.a, *p.scr);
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

// The manage-organisation page of an admin with 200 waiting requests and 50 join links, a cursor
// step and its frame, at the same size: to compare with the main page with 64 devices above.
struct ManagePage {
  doors::doors_testing::Recorder d;
  std::unique_ptr<App> a;
  std::unique_ptr<display::Screen> scr = display::Screen::NewMemory(kW, kH);

  ManagePage() {
    ipc::Snapshot s = fakedaemon::SampleSnapshot();
    screen::Orgs o;
    o.current = "acc-1";
    o.seats = {{"acc-1", "Acme", "admin", "", "acme"}};
    o.requests = 200;
    s.model.orgs = o;
    const base::Time now = base::RealClock().Now();
    std::vector<client::JoinRequest> reqs;
    for (int i = 0; i < 200; ++i) {
      reqs.push_back({base::Sprintf("r%d", i), base::Sprintf("person-%03d@example.com", i),
                      i % 7 == 0 ? "admin" : "member", now - std::chrono::minutes(i * 13)});
    }
    std::vector<client::JoinLink> links;
    for (int i = 0; i < 50; ++i) {
      links.push_back({base::Sprintf("l%d", i), base::Sprintf("c%d", i),
                       base::Sprintf("https://vantrel.example/j/c%d", i),
                       i % 5 == 0 ? "admin" : "member", now, now + std::chrono::hours(24)});
    }
    d.Answer("Fetch", s);
    d.Answer("JoinRequests", reqs);
    d.Answer("JoinLinks", links);
    (void)scr->Init();
    a = App::New(d);
    a->Refresh(base::Background());
    a->stack.push_back(settingstui::Page{scrAccounts, "orgmanage", ""});
    a->Key(display::KeyEvent{display::kKeyEnter, 0, display::kModNone, {}});
    a->Draw(*scr);
    scr->Show();
    (void)scr->TakeOutput();
  }
};

void BM_ManagePageCursorStep(benchmark::State& state) {
  ManagePage p;
  if (p.a->org.reqs.size() != 200 || p.a->org.links.size() != 50) {
    state.SkipWithError("the lists did not load");
    return;
  }
  CursorSteps(state, *p.a, *p.scr);
}
BENCHMARK(BM_ManagePageCursorStep)->Unit(benchmark::kMicrosecond);

// Enter on the kill switch until the row shows the daemon's new value, switching back and forth:
// the key through the terminal, the call, the refreshed status, the redraw and its way back.
void BM_PtyKillSwitchRoundTrip(benchmark::State& state) {
  fakedaemon::Fixture f(fakedaemon::SampleSnapshot());
  if (!f.daemon) {
    state.SkipWithError(f.err.Message().c_str());
    return;
  }
  auto t = termharness::Term::Start({.program = VANTREL_BIN,
                                     .args = {"config", "--config", f.dir},
                                     .cols = 80,
                                     .rows = 24,
                                     .env = {"TZ=UTC0", "LANG=C.UTF-8"},
                                     .dir = {}});
  if (!t || !(*t)->WaitFor("F10 Quit")) {
    state.SkipWithError("vantrel config did not start");
    return;
  }
  // Up twice from the account row is the settings row; the kill switch is two rows down there.
  for (char32_t k : {vt::kKeyUp, vt::kKeyUp, vt::kKeyEnter, vt::kKeyDown, vt::kKeyDown}) {
    (*t)->Key(k);
  }
  if (!(*t)->WaitFor("Blocks the internet")) {
    state.SkipWithError("the settings page did not open on the kill switch");
    return;
  }
  bool on = false;
  for (auto _ : state) {
    on = !on;
    const std::string want = std::string("Kill switch         [") + (on ? "On" : "Off") + "]";
    (*t)->Key(vt::kKeyEnter);
    if (!(*t)->WaitUntil([&](const std::string& s) { return s.find(want) != std::string::npos; },
                         termharness::Millis(5000))) {
      state.SkipWithError(("never showed: " + want).c_str());
      return;
    }
  }
}
BENCHMARK(BM_PtyKillSwitchRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(300);

// The reference: the same change and a fetch of the status, bare on the same socket.
void BM_SocketKillSwitchAndFetch(benchmark::State& state) {
  fakedaemon::Fixture f(fakedaemon::SampleSnapshot());
  if (!f.daemon) {
    state.SkipWithError(f.err.Message().c_str());
    return;
  }
  doors::Socket d(f.Path());
  bool on = false;
  for (auto _ : state) {
    on = !on;
    if (base::Error err = d.SetKillSwitch(base::Background(), on)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    auto got = d.Fetch(base::Background());
    if (!got || got->kill_switch != on) {
      state.SkipWithError("the status did not follow");
      return;
    }
  }
}
BENCHMARK(BM_SocketKillSwitchAndFetch)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(300);

}  // namespace
}  // namespace vantrel::settingstui
