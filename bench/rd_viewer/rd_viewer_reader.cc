// rd_viewer_reader: one reader of a far screen for rd_viewer_bench, run in the viewing lab host.
//   page  the app window's way: the bridge's rd.open, its receive task, every event written as
//         the window's script (eventJS) into the window's script queue, drained by a thread that
//         stands in for the window's loop
//   bare  the test client's way: a lane in from the daemon, the door "rd/<token>", rd.watch with
//         the same options, the lane's datagrams through the frame gate, nothing else
// After the first frame and a second to settle it counts for SECS seconds and prints one line:
//   reader MODE frames=N fps=F frame_Bps=B page_Bps=P lane_Bps=L cpu_s=C cpu_s_per_min=M
//          cpu_s_per_gb=G missing=K undecodable=U
// frame_Bps counts the frames' own bytes, page_Bps the scripts handed to the page (page mode),
// lane_Bps the lane's datagrams (bare mode); cpu is this process's user and system time over the
// counted seconds, per minute and per gigabyte of frame bytes; missing counts the frame numbers
// the host sent that never reached the reader's end (gaps in the sequence), undecodable the frames
// that came whole but could not be decoded (the gate holds them back until a keyframe).
//
//   rd_viewer_reader page RUN_DIR DEVICE SECS [KBPS]
//   rd_viewer_reader bare DAEMON_SOCKET DEVICE SECS [KBPS]
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/task.h"
#include "cmd/rd/lab_lines.h"
#include "internal/daemon/ipc/door.h"
#include "internal/gui/rd.h"
#include "internal/gui/rpc.h"
#include "internal/gui/sesslink.h"
#include "internal/rdhost/link_testing.h"
#include "internal/rdwire/rdwire.h"
#include "tests/gui/lab_probe.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What both readers count, written by one task and read by the main one.
struct Counts {
  std::atomic<int64_t> frames{0}, frame_bytes{0}, page_bytes{0}, lane_bytes{0}, undecodable{0};
  std::atomic<int64_t> first_seq{-1}, last_seq{-1};

  void Frame(uint32_t seq, size_t bytes) {
    int64_t want = -1;
    first_seq.compare_exchange_strong(want, seq);
    last_seq.store(seq);
    frame_bytes.fetch_add(int64_t(bytes));
    frames.fetch_add(1);
  }
};

struct Snapshot {
  Clock::time_point at;
  double cpu;
  int64_t frames, frame_bytes, page_bytes, lane_bytes;
};

Snapshot Take(const Counts& c) {
  return {Clock::now(), CpuSeconds(), c.frames.load(), c.frame_bytes.load(), c.page_bytes.load(),
          c.lane_bytes.load()};
}

// Waits for the first frame, lets the stream settle for a second, then counts for secs.
bool Measure(const std::string& mode, const Counts& c, double secs) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (c.frames.load() == 0) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Snapshot a = Take(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(secs * 1000)));
  const Snapshot b = Take(c);
  const double t = std::chrono::duration<double>(b.at - a.at).count();
  const double cpu = b.cpu - a.cpu;
  const double gb = double(b.frame_bytes - a.frame_bytes) / 1e9;
  // Frames the host numbered over the whole run against those that arrived.
  const int64_t sent = c.last_seq.load() - c.first_seq.load() + 1;
  std::printf(
      "reader %s frames=%lld fps=%.1f frame_Bps=%.0f page_Bps=%.0f lane_Bps=%.0f cpu_s=%.3f "
      "cpu_s_per_min=%.2f cpu_s_per_gb=%.1f missing=%lld undecodable=%lld\n",
      mode.c_str(), (long long)(b.frames - a.frames), double(b.frames - a.frames) / t,
      double(b.frame_bytes - a.frame_bytes) / t, double(b.page_bytes - a.page_bytes) / t,
      double(b.lane_bytes - a.lane_bytes) / t, cpu, cpu / t * 60, gb > 0 ? cpu / gb : 0.0,
      (long long)(sent - c.frames.load()), (long long)c.undecodable.load());
  std::fflush(stdout);
  return true;
}

// The page's side of an rdFrame script: its frame number and the Base64 text's decoded length.
bool FrameScript(std::string_view script, uint32_t* seq, size_t* bytes) {
  static constexpr std::string_view kHead = R"(window.__vlEvent&&window.__vlEvent("rdFrame",)";
  if (script.substr(0, kHead.size()) != kHead) return false;
  const size_t s = script.find(R"("seq":)");
  const size_t d = script.find(R"("data":")");
  if (s == std::string_view::npos || d == std::string_view::npos) return false;
  *seq = uint32_t(std::strtoul(script.data() + s + 6, nullptr, 10));
  const size_t from = d + 8, to = script.find('"', from);
  if (to == std::string_view::npos) return false;
  size_t n = to - from;
  size_t pad = 0;
  while (pad < 2 && n > pad && script[to - 1 - pad] == '=') ++pad;
  *bytes = n / 4 * 3 - pad;
  return true;
}

int Page(const std::string& run_dir, const std::string& dev, double secs, int64_t kbps) {
  gui::probe::DaemonAt daemon(run_dir);
  Counts c;
  // The window: its script queue and a loop that runs what is queued whenever it is told to.
  // Shared with the push function, which the window registry keeps past this function.
  struct Window {
    gui::rpcQueue q;
    std::mutex mu;
    std::condition_variable cv;
    bool posted = false, quit = false;  // guarded by mu
  };
  auto w = std::make_shared<Window>();
  std::thread loop([w, &c] {
    for (;;) {
      {
        std::unique_lock lk(w->mu);
        w->cv.wait(lk, [&] { return w->posted || w->quit; });
        if (!w->posted && w->quit) return;
        w->posted = false;
      }
      for (const std::string& script : w->q.drain()) {
        c.page_bytes.fetch_add(int64_t(script.size()));
        uint32_t seq = 0;
        size_t bytes = 0;
        if (FrameScript(script, &seq, &bytes)) c.Frame(seq, bytes);
      }
    }
  });
  auto done = std::make_shared<base::Signal>();
  constexpr uint64_t kWin = 0x4200002;
  gui::registerWindowForTesting(
      kWin,
      [w](const std::string& name, const std::string& payload, const std::string& d) {
        w->q.push(gui::eventJS(name, payload, d));
        std::lock_guard lk(w->mu);
        w->posted = true;
        w->cv.notify_one();
      },
      done);
  gui::rpcWin win;
  win.Handle = kWin;
  win.Done = done;
  auto call = [&](std::string_view method, std::vector<std::string> params) -> std::string {
    for (auto& [n, h] : gui::rdMethods()) {
      if (n == method) {
        gui::rpcAnswer a = h(win, params);
        return a ? *a : "error: " + a.error().Message();
      }
    }
    return "no such method";
  };
  const std::string open =
      call("rd.open", {base::json::Quote(dev), R"({"kbps":)" + std::to_string(kbps) + "}"});
  if (open != R"({"watching":true})") rdprog::lablines::Fail("rd.open " + open);
  const bool ok = Measure("page", c, secs);
  done->Raise();
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (gui::rdViewsForTesting() > 0 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lk(w->mu);
    w->quit = true;
    w->cv.notify_one();
  }
  loop.join();
  if (!ok) rdprog::lablines::Fail("no frame reached the page");
  return 0;
}

int Bare(const std::string& sock, const std::string& dev, double secs, int64_t kbps) {
  Counts c;
  rdprog::lablines::RdLink link = rdprog::lablines::OpenRd(sock, dev);
  base::TaskHandle reader = base::Go("lane reader", [&c, conn = link.lane.conn] {
    std::vector<uint8_t> buf(ipc::kMaxLaneFrame);
    rdwire::Gate gate;
    while (auto dg = ipc::ReadLaneFrame(*conn, buf)) {
      c.lane_bytes.fetch_add(int64_t(dg->size()));
      if (rdwire::IsAudio(*dg)) continue;
      rdwire::Gate::Result r = gate.Add(*dg);
      if (!r.frame) continue;
      if (!r.ok) {
        c.undecodable.fetch_add(1);
        continue;
      }
      c.Frame(r.frame->Seq, r.frame->Data.size());
    }
  });
  base::json::Writer w;
  w.BeginObject()
      .String("lane", link.lane.token)
      .Int("fps", 0)
      .Int("kbps", kbps)
      .Int("bw", 0)
      .Int("bh", 0)
      .EndObject();
  const std::string watch = rdhost::link_testing::Ask(*link.client, "rd.watch", {w.Finish().value_or("{}")});
  if (watch != R"({"watching":true})") rdprog::lablines::Fail("rd.watch " + watch);
  const bool ok = Measure("bare", c, secs);
  (void)rdhost::link_testing::Ask(*link.client, "rd.stop");
  (void)link.client->Close();
  (void)link.lane.conn->Close();
  reader.Join();
  if (!ok) rdprog::lablines::Fail("no frame reached the reader");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: rd_viewer_reader page|bare RUN_DIR|DAEMON_SOCKET DEVICE SECS [KBPS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const double secs = std::atof(argv[4]);
  const int64_t kbps = argc > 5 ? std::atoll(argv[5]) : 8000;
  if (mode == "page") return Page(argv[2], argv[3], secs, kbps);
  if (mode == "bare") return Bare(argv[2], argv[3], secs, kbps);
  std::fprintf(stderr, "rd_viewer_reader: the mode is page or bare\n");
  return 2;
}
