// rd_lab_viewer: a remote desktop viewer for the lab test, on the viewing device: an inbound lane
// from its daemon, the door "rd/<token>" to the far device, and the methods on it. It prints one
// line per step (the shell test reads them) and exits 1 at the first step that fails.
//
//   rd_lab_viewer DAEMON_SOCKET DEVICE_ID CLIP_TEXT
//
// Steps: hello; watch; ten whole frames through the frame gate, their bytes checked against what
// the scripted capture makes; "watching", then the first rd.clip push (the test copies on the
// far display meanwhile); a pointer move to (16384, 49152); rd.clip with CLIP_TEXT; a listen
// until three sound units arrived; stop; and rd.quit, which the host must refuse.
#include <cstdio>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "cmd/rd/lab_lines.h"
#include "internal/daemon/ipc/door.h"
#include "internal/rdhost/link_testing.h"
#include "internal/rdwire/rdwire.h"
#include "internal/sessrpc/sessrpc.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using rdhost::link_testing::Ask;
using rdhost::link_testing::NextPush;
using rdprog::lablines::Fail;
using rdprog::lablines::Say;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rd_lab_viewer DAEMON_SOCKET DEVICE_ID CLIP_TEXT\n");
    return 2;
  }
  const std::string sock = argv[1], device = argv[2], clip = argv[3];
  rdprog::lablines::RdLink link = rdprog::lablines::OpenRd(sock, device);
  ipc::LaneIn* lane = &link.lane;
  sessrpc::Client* c = link.client.get();
  Say("hello " + Ask(*c, "link.hello"));

  // Pieces and sound units from the lane, sorted on a task of its own.
  std::mutex mu;
  std::vector<rdwire::Frame> frames;
  int units = 0, bad = 0;
  base::TaskHandle reader = base::Go("lane reader", [&, conn = lane->conn] {
    rdwire::Gate gate;
    std::vector<uint8_t> buf(ipc::kMaxLaneFrame);
    for (;;) {
      auto dg = ipc::ReadLaneFrame(*conn, buf);
      if (!dg) return;
      std::lock_guard lk(mu);
      if (rdwire::IsAudio(*dg)) {
        ++units;
        continue;
      }
      rdwire::Gate::Result r = gate.Add(*dg);
      if (r.frame && r.ok) {
        const rdwire::Frame& f = *r.frame;
        const uint32_t n = f.Seq - 1;
        for (size_t b = 0; b < f.Data.size(); ++b) {
          if (f.Data[b] != uint8_t(b * 7 + n * 13 + (b >> 9))) {
            ++bad;
            break;
          }
        }
        frames.push_back(f);
      }
    }
  });
  auto count = [&](auto get, int want) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu);
        if (get() >= want) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  const std::string w = Ask(*c, "rd.watch", {R"({"lane":")" + lane->token + "\"}"});
  if (w != R"({"watching":true})") Fail("watch " + w);
  auto size = NextPush(*c, "rd.size", 30s);
  Say("size " + (size ? size->payload : std::string("none")));
  if (!count([&] { return static_cast<int>(frames.size()); }, 10)) Fail("fewer than ten frames");
  {
    std::lock_guard lk(mu);
    if (bad != 0) Fail(base::Sprintf("%d frames not as made", bad));
    Say(base::Sprintf("frames %d first_key=%v", frames.size(), frames.front().Key));
  }

  Say("watching");
  auto pushed = NextPush(*c, "rd.clip", 60s);
  if (!pushed) Fail("no rd.clip push");
  Say("clip " + pushed->payload);

  const std::string moved = Ask(*c, "rd.input", {R"({"ev":[{"t":"m","x":16384,"y":49152}]})"});
  if (moved != "null") Fail("input " + moved);
  Say("moved");
  base::json::Writer msg;
  msg.BeginObject().String("text", clip).EndObject();
  const std::string put = Ask(*c, "rd.clip", {*msg.Finish()});
  if (put != "null") Fail("clip " + put);
  Say("clipped");

  const std::string l = Ask(*c, "rd.listen", {R"({"lane":")" + lane->token + "\"}"});
  if (l != R"({"listening":true})") Fail("listen " + l);
  if (!count([&] { return units; }, 3)) Fail("fewer than three sound units");
  Say(base::Sprintf("audio %d", units));
  (void)Ask(*c, "rd.unlisten");
  const std::string stopped = Ask(*c, "rd.stop");
  auto doc = base::json::Parse(stopped);
  if (!doc || !doc->contains("FramesSent")) Fail("stop " + stopped);
  Say(base::Sprintf("stopped sent=%d", (*doc)["FramesSent"].get<int64_t>()));
  Say("quit " + Ask(*c, "rd.quit"));
  (void)c->Close();
  (void)lane->conn->Close();
  reader.Join();
  return 0;
}
