// The manage-organisation page of the device terminal UI: one frame of it (the main screen drawn,
// muted, and the page's box over it) with 200 join requests and 50 join links at 200x60, beside a
// bare frame holding the same rows drawn over the same muted screen; and the key-to-screen time
// of typing into the login screen's e-mail field on a pseudo-terminal, beside a small program
// that echoes its last key, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/format.h"
#include "internal/tui/doors/doors_testing.h"
#include "internal/vpntui/app.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace vantrel::vpntui {
namespace {

const base::Time kNow = base::FromUnixMilli(1'800'000'000'000);

struct Page {
  doors::doors_testing::Recorder rec;
  std::unique_ptr<App> a;
  std::unique_ptr<display::Screen> s;
  Page() {
    ipc::Snapshot snap = fakedaemon::SampleSnapshot();
    screen::Orgs o;
    o.current = "acct-1";
    o.seats = {{"acct-1", "Studio", "admin", "org", "st"}};
    o.requests = 200;
    o.tag = "kim";
    snap.model.orgs = o;
    std::vector<client::JoinRequest> reqs;
    for (int i = 0; i < 200; ++i) {
      reqs.push_back({base::Sprintf("r%d", i), base::Sprintf("person-%03d@example.com", i),
                      i % 5 == 0 ? "admin" : "member", kNow - std::chrono::minutes(7 * i)});
    }
    std::vector<client::JoinLink> links;
    for (int i = 0; i < 50; ++i) {
      links.push_back({base::Sprintf("l%d", i), base::Sprintf("code%d", i),
                       base::Sprintf("https://ctl.example/join/code%d", i), "member",
                       kNow, kNow + std::chrono::hours(i + 1)});
    }
    rec.Answer("Fetch", snap);
    rec.Answer("JoinRequests", reqs);
    rec.Answer("JoinLinks", links);
    a = App::New(rec);
    a->now = [] { return kNow; };
    a->Refresh(base::Background());
    s = display::Screen::NewMemory(200, 60);
    (void)s->Init();
    a->Draw(*s);  // lays the key bar out
    a->orgSetEnter("orgmanage");
    a->Draw(*s);
  }
};

void BM_OrgPageFrame200Requests50Links(benchmark::State& state) {
  Page p;
  for (auto _ : state) {
    p.a->Draw(*p.s);
    benchmark::DoNotOptimize(p.s->GetContent(100, 30));
  }
}
BENCHMARK(BM_OrgPageFrame200Requests50Links)->Unit(benchmark::kMicrosecond);

// The same rows as plain text in a frame built once, drawn over the main screen drawn and muted.
void BM_BareFrameSameRowsOverMutedScreen(benchmark::State& state) {
  Page p;
  tui::Frame f;
  f.Over = true;
  f.Min = 40;
  f.Title = "Manage organisation — Studio";
  f.Area = tui::Area{p.a->bar.x, 0, p.a->bar.w, p.a->bar.y - 1};
  for (const std::string& r : p.a->orgPageRows()) f.Line(r);
  for (auto _ : state) {
    p.a->drawMain(*p.s);
    p.a->mute(*p.s);
    f.Draw(*p.s, p.a->st);
    benchmark::DoNotOptimize(p.s->GetContent(100, 30));
  }
}
BENCHMARK(BM_BareFrameSameRowsOverMutedScreen)->Unit(benchmark::kMicrosecond);

// One key, then the wait until the screen shows want.
bool KeyShows(termharness::Term& t, char32_t k, const std::string& want) {
  t.Key(k);
  return t.WaitUntil([&](const std::string& s) { return s.find(want) != std::string::npos; },
                     termharness::Millis(5000));
}

// Typing a character into the e-mail field and taking it back, one key per iteration.
void BM_PtyLoginEmailKeyToScreen(benchmark::State& state) {
  ipc::Snapshot snap = fakedaemon::SampleSnapshot();
  snap.model.auth = "out";
  snap.model.email.clear();
  fakedaemon::Fixture f(snap);
  if (!f.daemon) {
    state.SkipWithError(f.err.Message().c_str());
    return;
  }
  auto t = termharness::Term::Start({.program = VANTREL_BIN,
                                     .args = {"vpn", "--config", f.dir},
                                     .cols = 100,
                                     .rows = 30,
                                     .env = {},
                                     .dir = {}});
  if (!t || !(*t)->WaitFor("laptop") || !KeyShows(**t, vt::kKeyF1 + 8, "Settings") ||
      !KeyShows(**t, vt::kKeyEnter, "Email        ▏")) {
    state.SkipWithError("the login screen did not open");
    return;
  }
  bool typing = true;
  for (auto _ : state) {
    if (!(typing ? KeyShows(**t, U'a', "Email        a▏")
                 : KeyShows(**t, vt::kKeyBackspace, "Email        ▏"))) {
      state.SkipWithError("the field did not follow");
      return;
    }
    typing = !typing;
  }
}
BENCHMARK(BM_PtyLoginEmailKeyToScreen)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

void BM_PtyTuidemoEchoReference(benchmark::State& state) {
  auto t = termharness::Term::Start(
      {.program = TUIDEMO, .args = {}, .cols = 80, .rows = 24, .env = {}, .dir = {}});
  if (!t ||
      !(*t)->WaitUntil([](const std::string& s) { return s.find("F10") != std::string::npos; })) {
    state.SkipWithError("tuidemo did not start");
    return;
  }
  bool first = true;
  for (auto _ : state) {
    if (!KeyShows(**t, first ? U'a' : U'b', first ? "Last key: a" : "Last key: b")) {
      state.SkipWithError("tuidemo did not echo");
      return;
    }
    first = !first;
  }
}
BENCHMARK(BM_PtyTuidemoEchoReference)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

}  // namespace
}  // namespace vantrel::vpntui
