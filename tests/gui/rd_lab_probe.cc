// The remote desktop views of the app window against a real vantrel-rd behind two real daemons,
// for the lab test: run in host a, with a's control socket folder where the app window looks for
// the daemon's. A window of the probe's own opens b's screen and sound through the bridge
// methods; the frames and units its page would get are decoded with libavcodec (pictures
// against b's test pattern, the tone). Then the lane is thinned, dropping every 25th datagram,
// and the keyframe requests that reach the host are timed; last the window closes and every
// view ends. The figure lines are those of rd_lab_watch, for the shell test to check. With a
// display of a's own in $DISPLAY, the clipboard's text goes both ways too.
//
//   gui_rd_lab_probe <a's run folder> <b's device id> <pattern log> <seconds>
//
// One line per check, "ok ..." or "FAIL ..."; the exit status is the number of failures.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/text.h"
#include "cmd/rd/watch_figures.h"
#include "internal/cliptext/xclip_testing.h"
#include "internal/daemon/ipc/door.h"
#include "internal/gui/rd.h"
#include "internal/gui/sesslink.h"
#include "tests/gui/lab_probe.h"

namespace vantrel::gui {
namespace {

using base::json::Json;
using probe::check;
using probe::Q;
using probe::text;
using probe::within;

// Copies one direction of a stream; on the way to the host, notes when a keyframe is asked.
void pump(std::shared_ptr<base::net::Conn> from, std::shared_ptr<base::net::Conn> to,
          std::function<void(std::string_view)> seen) {
  std::vector<uint8_t> buf(64 * 1024);
  while (auto n = from->Read(buf)) {
    if (*n == 0) break;
    const std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
    if (seen) seen(chunk);
    if (to->Write(chunk)) break;
  }
  (void)to->Close();
  (void)from->Close();
}

struct Thinning {
  std::atomic<bool> on{false};
  std::atomic<int> dropped{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> asks;  // guarded by mu
};

int run(const std::string& run_dir, const std::string& dev, const std::string& pattern_log,
        double secs) {
  probe::DaemonAt daemon(run_dir);
  auto thin = std::make_shared<Thinning>();
  // The daemon's dial with the lane and the door passed through the probe: lane datagrams can
  // be dropped, and the door's requests are watched for keyframe asks.
  setRdDialForTesting([thin](const base::Context& ctx, const std::string& d) -> base::Result<rdDialed> {
    base::Result<rdDialed> real = rdDialDaemon(ctx, d);
    if (!real) return real;
    auto lane = *base::net::SocketPair();
    auto door = *base::net::SocketPair();
    base::Go("probe lane", [thin, from = real->lane, to = lane.second] {
      std::vector<uint8_t> buf(ipc::kMaxLaneFrame);
      int n = 0;
      while (auto dg = ipc::ReadLaneFrame(*from, buf)) {
        if (thin->on.load() && !rdwire::IsAudio(*dg) && ++n % 25 == 0) {
          thin->dropped.fetch_add(1);
          continue;
        }
        if (ipc::WriteLaneFrame(*to, *dg)) break;
      }
      (void)to->Close();
      (void)from->Close();
    });
    base::Go("probe door up", [thin, from = door.second, to = real->door] {
      pump(from, to, [thin](std::string_view chunk) {
        for (size_t at = 0; (at = chunk.find("\"rd.keyframe\"", at)) != std::string_view::npos; ++at) {
          std::lock_guard lk(thin->mu);
          thin->asks.push_back(std::chrono::steady_clock::now());
        }
      });
    });
    base::Go("probe door down", [from = real->door, to = door.second] { pump(from, to, nullptr); });
    return rdDialed{lane.first, real->tok, door.first};
  });

  rdprog::watchfigures::Figures fig(rdprog::watchfigures::MonoNs());
  std::mutex mu;
  std::vector<uint8_t> asc;  // guarded by mu
  std::vector<std::string> states;  // guarded by mu
  std::atomic<int> frames{0}, units{0};
  auto done = std::make_shared<base::Signal>();
  // Set under mu once the window has closed: a receive task still ending after the view has gone
  // touches nothing of this frame, which goes when run returns.
  bool gone = false;
  // The pushes are taken as fast as the window gives them, whatever decoding costs. The window's
  // lane reader pushes each frame in turn, so a push that decoded the picture (under
  // ThreadSanitizer 150 to 350 ms, more on a loaded machine, against the host's 33 ms frames)
  // held the reader back: a's daemon dropped datagrams past the lane's queue, and on the thinned
  // lane the probe's pump, stalled behind the reader, read too few datagrams in the four seconds
  // for a dropped one to reach the window, so no keyframe was asked. The frames' pushes wait in
  // the backlog for the decoding task, which goes through every frame pushed until the thinned
  // lane's end before the figures are printed.
  rdprog::watchfigures::DecodeBehind<std::string> decoding([&fig](std::string& payload) {
    Json p = base::json::Parse(payload).value_or(nullptr);
    if (!p.is_object()) return;
    auto bytes = base::text::Base64Decode(p["data"].get<std::string>());
    if (bytes) fig.Frame(std::vector<uint8_t>(bytes->begin(), bytes->end()));
  });
  auto push = [&](const std::string& name, const std::string& payload, const std::string& d) {
    if (d != dev) return;
    std::lock_guard lk(mu);
    if (gone) return;
    if (name == "rdFrame") {
      frames.fetch_add(1);
      decoding.Add(payload);
      return;
    }
    Json p = base::json::Parse(payload).value_or(nullptr);
    if (name == "rdAudio" && p.is_object()) {
      auto bytes = base::text::Base64Decode(p["data"].get<std::string>());
      if (!bytes) return;
      units.fetch_add(1);
      fig.Unit(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    } else if (name == "rdAudioFmt" && p.is_object()) {
      asc = rdprog::watchfigures::AscOf(p.value("asc", ""));
    } else if (name == "rdState") {
      states.push_back(payload);
    }
  };
  constexpr uint64_t kWin = 0x4200001;
  registerWindowForTesting(kWin, push, done);
  rpcWin win;
  win.Handle = kWin;
  win.Done = done;
  auto call = [&](std::string_view method, std::vector<std::string> params) {
    for (auto& [n, h] : rdMethods()) {
      if (n == method) return h(win, params);
    }
    return rpcAnswer(base::Fail(base::NewError("no such method")));
  };

  check(text(call("rd.open", {Q(dev), R"({"kbps":8000})"})) == R"({"watching":true})", "rd.open");
  check(text(call("rd.listen", {Q(dev)})) == R"({"listening":true})", "rd.listen");
  check(within(std::chrono::seconds(30), [&] { return fig.pictures() > 0; }), "a first picture decodes");
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(secs * 1000)));
  {
    std::lock_guard lk(mu);
    check(!states.empty() && states[0] == R"({"state":"up"})", "rdState up",
          states.empty() ? "" : states[0]);
  }
  check(text(call("rd.view", {Q(dev), R"({"x":0,"y":0,"s":65536,"g":0})"})) == "null", "rd.view");

  // Thinned lane: frames after a loss are held back and keyframes asked at most every 400 ms.
  const int before = frames.load();
  thin->on = true;
  std::this_thread::sleep_for(std::chrono::seconds(4));
  thin->on = false;
  std::vector<std::chrono::steady_clock::time_point> asks;
  {
    std::lock_guard lk(thin->mu);
    asks = thin->asks;
  }
  double least = 1e9;
  std::string gaps;
  for (size_t i = 1; i < asks.size(); ++i) {
    const double gap = std::chrono::duration<double, std::milli>(asks[i] - asks[i - 1]).count();
    least = std::min(least, gap);
    gaps += (gaps.empty() ? "" : " ") + std::to_string(int(gap));
  }
  std::printf("keyframes dropped=%d asks=%zu least_gap_ms=%.0f frames_while_thin=%d\n",
              thin->dropped.load(), asks.size(), asks.size() > 1 ? least : 0.0,
              frames.load() - before);
  check(thin->dropped.load() > 0 && !asks.empty(), "a thinned lane asks for keyframes");
  // Timed where the requests pass the probe, after the window has started a task for each: under
  // ThreadSanitizer at load 60 to 75 that start was late by up to 40 ms (gaps of 357 then 429 ms,
  // less than two intervals between three requests), and at load 40 or less the least gap was
  // 402 to 440 ms. The rule's own edge, 399 against 400 ms, is held on the virtual clock in
  // gui_test; here a burst or a much shorter interval shows.
  check(asks.size() < 2 || least >= 300, "keyframe requests at most one per 400 ms",
        "gaps " + gaps + " ms");
  check(asks.size() <= 11, "no more than one request per 400 ms in 4 s", std::to_string(asks.size()));

  // The frames pushed from here on are only counted; those in the backlog are decoded while
  // the clipboard and the window's close go on, and the figures are printed at the end.
  const size_t behind = decoding.Stop();
  const auto decoding_ended = std::chrono::steady_clock::now();

  // The clipboard's text both ways, on a's own display: a copy here goes to b; then the shell
  // copies on b (told by the line "clip-wait") and that text lands here.
  if (const char* display = getenv("DISPLAY"); display != nullptr && *display != '\0') {
    auto copy = cliptext::cliptext_testing::Copy(display, "copied on a");
    check(copy.has_value(), "xclip copies on a");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("clip-wait\n");
    std::fflush(stdout);
    check(within(std::chrono::seconds(30),
                 [&] { return cliptext::cliptext_testing::Paste(display) == "text copied on b"; }),
          "b's copy lands on a's clipboard");
    // Long enough for an echo to have gone back, were there one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (copy) {
      (void)copy->Kill(SIGTERM);
      (void)copy->Wait();
    }
  }

  // The window closes: the view ends, the watch and the sound with it.
  done->Raise();
  check(within(std::chrono::seconds(10), [] { return rdViewsForTesting() == 0; }),
        "closing the window ends the view");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lk(mu);
    check(states.size() == 1, "no lost state after the window closed", states.back());
    gone = true;
  }
  setRdDialForTesting(nullptr);

  decoding.Finish();
  const std::chrono::duration<double, std::milli> drained =
      std::chrono::steady_clock::now() - decoding_ended;
  std::printf("decoded %zu frames behind after the thinned lane in %.0f ms\n", behind,
              drained.count());
  std::vector<uint8_t> a;
  {
    std::lock_guard lk(mu);
    a = asc;
  }
  for (const std::string& line : fig.Report(rdprog::watchfigures::ReadPatternLog(pattern_log), a)) {
    std::printf("%s\n", line.c_str());
  }
  std::printf("page frames=%d units=%d\n", frames.load(), units.load());
  return probe::failures;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: gui_rd_lab_probe RUN_DIR DEVICE PATTERN_LOG SECS\n");
    return 2;
  }
  return vantrel::gui::run(argv[1], argv[2], argv[3], std::atof(argv[4]));
}
