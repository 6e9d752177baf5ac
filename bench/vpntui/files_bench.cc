// The file panes' costs on a folder of 10,000 entries.
//
// Enter to the drawn pane: Enter on the folder's row, its listing read, sorted and drawn, with
// the background work run at once on the bench's task: from this machine (the local file
// operations in this process) and from another device (its file server, a real vantrel-files,
// through the fake daemon's door "files"). Beside them, the references: the local listing alone
// (localfs::List), and a bare "fs.list" call through the same door on a kept connection.
//
// Drawing: the two panes of that folder at 200x60. Beside it, the reference: the terminal UI kit
// writing the same cells bare (each cell's text and style copied from a drawn frame).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/ipc/door.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/localfs/localfs.h"
#include "internal/tui/doors/doors_testing.h"
#include "internal/vpntui/app.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::vpntui {
namespace {

namespace fs = std::filesystem;
constexpr int kEntries = 10000;

// A folder "big" of 10,000 files beside nothing else; a vantrel-files offering its parent; the
// fake daemon whose door "files" of "nas" leads there. Made once for every benchmark.
struct World {
  std::string root;
  std::string parent;
  std::string big;
  std::string cfg;
  base::TaskHandle server;
  std::unique_ptr<fakedaemon::Fixture> f;
  std::string err;

  World() {
    char tmpl[] = "/tmp/vpntui_files_bench_XXXXXX";
    root = mkdtemp(tmpl);
    parent = root + "/home";
    big = parent + "/big";
    cfg = root + "/cfg";
    fs::create_directories(big);
    fs::create_directories(cfg);
    fs::permissions(cfg, fs::perms::owner_all);
    for (int i = 0; i < kEntries; ++i) {
      std::ofstream(big + base::Sprintf("/file-%05d.%s", i, i % 3 == 0 ? "txt" : "bin"))
          << std::string(static_cast<size_t>(i % 97), 'x');
    }
    server = base::Go("vantrel-files", [this] {
      base::proc::Options o;
      o.argv = {VANTREL_FILES_PROGRAM, "--config", cfg, "--share-home", parent};
      o.timeout = std::chrono::seconds(3600);
      (void)base::proc::Run(base::Background(), o);
    });
    const std::string sock = cfg + "/files.sock";
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      if (auto c = base::net::Dial(base::Background(), "unix", sock)) {
        (void)(*c)->Close();
        up = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!up) {
      err = "vantrel-files did not come up";
      return;
    }
    fakedaemon::Options o;
    o.doors["dev-nas/files"] = sock;
    f = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
    if (f->err) err = f->err.Message();
  }
  ~World() {
    if (err.empty() || f) {
      (void)filesrpc::Call(
          base::Background(),
          [s = cfg + "/files.sock"](const base::Context& c) {
            return base::net::Dial(c, "unix", s);
          },
          "files.quit");
    }
    server.Join();
    f.reset();
    fs::remove_all(root);
  }
};

World& world() {
  static World w;
  return w;
}

// The UI on a memory screen with the file access of the UI over the fake daemon's socket; the
// focused pane on `name` at the parent folder, its cursor on "big".
struct UIOn {
  doors::doors_testing::Recorder rec;
  std::unique_ptr<App> a;
  std::unique_ptr<display::Screen> s;
  UIOn(const std::string& name, bool two) {
    rec.Answer("Fetch", fakedaemon::SampleSnapshot());
    a = App::New(rec);
    a->two = two;
    a->Refresh(base::Background());
    a->files = newSocketFiles(world().f->Path());
    s = display::Screen::NewMemory(200, 60);
    (void)s->Init();
    a->openPlace(name, world().parent);
    a->Draw(*s);
  }
  bool Enter() {
    a->fp->cur = 1;  // [..], big
    display::KeyEvent enter;
    enter.key = display::kKeyEnter;
    a->Key(enter);
    a->Draw(*s);
    s->Show();
    benchmark::DoNotOptimize(s->TakeOutput());
    return a->fp->list && a->fp->list->path == world().big &&
           static_cast<int>(a->fp->rows.size()) == kEntries;
  }
};

void EnterToPane(benchmark::State& state, const std::string& name) {
  if (!world().err.empty()) {
    state.SkipWithError(world().err.c_str());
    return;
  }
  UIOn ui(name, false);
  for (auto _ : state) {
    if (!ui.Enter()) {
      state.SkipWithError(("not listed: " + ui.a->fp->err).c_str());
      return;
    }
    state.PauseTiming();
    ui.a->openPlace(name, world().parent);
    state.ResumeTiming();
  }
}

void BM_EnterToPaneLocal(benchmark::State& state) { EnterToPane(state, "laptop"); }
BENCHMARK(BM_EnterToPaneLocal)->Unit(benchmark::kMillisecond);

void BM_EnterToPaneThroughFileServer(benchmark::State& state) { EnterToPane(state, "nas"); }
BENCHMARK(BM_EnterToPaneThroughFileServer)->Unit(benchmark::kMillisecond);

void BM_LocalListAloneReference(benchmark::State& state) {
  if (!world().err.empty()) {
    state.SkipWithError(world().err.c_str());
    return;
  }
  for (auto _ : state) {
    auto l = localfs::List(world().big, "");
    if (!l || static_cast<int>(l->entries.size()) != kEntries) {
      state.SkipWithError("not listed");
      return;
    }
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_LocalListAloneReference)->Unit(benchmark::kMillisecond);

void BM_BareFsListCallReference(benchmark::State& state) {
  if (!world().err.empty()) {
    state.SkipWithError(world().err.c_str());
    return;
  }
  filesrpc::Client c(
      [sock = world().f->Path()](
          const base::Context& ctx) -> base::Result<std::shared_ptr<base::net::Conn>> {
        auto conn = ipc::OpenDoor(ctx, sock, "dev-nas", "files");
        if (!conn) return base::Fail(conn.error());
        return std::shared_ptr<base::net::Conn>(*conn);
      });
  const std::vector<std::string> params = {base::json::Quote(world().big), "\"\""};
  for (auto _ : state) {
    auto got = c.Call(base::Background(), "fs.list", params);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_BareFsListCallReference)->Unit(benchmark::kMillisecond);

void BM_TwoPanesDraw(benchmark::State& state) {
  if (!world().err.empty()) {
    state.SkipWithError(world().err.c_str());
    return;
  }
  UIOn ui("laptop", true);
  ui.a->openPlace("laptop", world().big);
  ui.a->fp = &ui.a->panes[1];
  ui.a->openPlace("laptop", world().big);
  for (auto _ : state) {
    ui.a->Draw(*ui.s);
    ui.s->Show();
    benchmark::DoNotOptimize(ui.s->TakeOutput());
  }
}
BENCHMARK(BM_TwoPanesDraw)->Unit(benchmark::kMicrosecond);

void BM_KitSameCellsBareReference(benchmark::State& state) {
  if (!world().err.empty()) {
    state.SkipWithError(world().err.c_str());
    return;
  }
  UIOn ui("laptop", true);
  ui.a->openPlace("laptop", world().big);
  ui.a->Draw(*ui.s);
  std::vector<std::tuple<int, int, display::Content>> cells;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 200; ++x) {
      display::Content c = ui.s->GetContent(x, y);
      if (c.width != 0) cells.emplace_back(x, y, std::move(c));
    }
  }
  for (auto _ : state) {
    ui.s->Clear();
    for (const auto& [x, y, c] : cells) ui.s->SetContent(x, y, c.text, c.style);
    ui.s->Show();
    benchmark::DoNotOptimize(ui.s->TakeOutput());
  }
}
BENCHMARK(BM_KitSameCellsBareReference)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::vpntui
