// rd_lab_watch: the lab test's viewer of a host with its real captures. On the viewing device it
// opens an inbound lane from its daemon and the door "rd/<token>" to the far device, watches and
// listens for SECS seconds, decodes the frames (H.264) and the sound units (AAC) with libavcodec,
// and prints what the shell test checks and the figures (watch_figures.h). It exits 1 at the
// first step that fails.
//
//   rd_lab_watch DAEMON_SOCKET DEVICE_ID PATTERN_LOG SECS
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/task.h"
#include "cmd/rd/lab_lines.h"
#include "cmd/rd/watch_figures.h"
#include "internal/daemon/ipc/door.h"
#include "internal/rdhost/link_testing.h"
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
  if (argc != 5) {
    std::fprintf(stderr, "usage: rd_lab_watch DAEMON_SOCKET DEVICE_ID PATTERN_LOG SECS\n");
    return 2;
  }
  const std::string sock = argv[1], device = argv[2], pattern_log = argv[3];
  const double secs = std::atof(argv[4]);
  rdprog::watchfigures::Figures fig(rdprog::watchfigures::MonoNs());
  rdprog::lablines::RdLink link = rdprog::lablines::OpenRd(sock, device);
  ipc::LaneIn* lane = &link.lane;
  sessrpc::Client* c = link.client.get();
  // The lane is read as fast as it comes, whatever decoding costs: a gap left by datagrams the
  // daemon dropped would hold back every later frame (no keyframe is asked for here), and the
  // sound units would wait behind pictures still to be decoded when the lane is closed. Sound
  // units are kept as they come; whole frames are decoded behind the reader, all of them
  // before the report.
  rdprog::watchfigures::DecodeBehind<std::vector<uint8_t>> decoding(
      [&fig](std::vector<uint8_t>& frame) { fig.Frame(frame); });
  base::TaskHandle reader = base::Go("lane reader", [&fig, &decoding, conn = lane->conn] {
    std::vector<uint8_t> buf(ipc::kMaxLaneFrame);
    while (auto dg = ipc::ReadLaneFrame(*conn, buf)) {
      std::optional<std::vector<uint8_t>> frame = fig.Gather(*dg);
      if (frame) decoding.Add(std::move(*frame));
    }
  });

  const std::string wr = Ask(*c, "rd.watch", {R"({"lane":")" + lane->token + R"(","kbps":8000})"});
  if (wr != R"({"watching":true})") Fail("watch " + wr);
  const std::string lr = Ask(*c, "rd.listen", {R"({"lane":")" + lane->token + R"(","kbps":128})"});
  if (lr != R"({"listening":true})") Fail("listen " + lr);
  auto fmt = NextPush(*c, "rd.audio", 30s);
  if (!fmt) Fail("no rd.audio");
  Say("format " + fmt->payload);
  auto fj = base::json::Parse(fmt->payload);
  const std::vector<uint8_t> asc = fj && (*fj)["asc"].is_string()
                                       ? rdprog::watchfigures::AscOf((*fj)["asc"].get<std::string>())
                                       : std::vector<uint8_t>{};
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(secs * 1000)));
  Say("listened " + Ask(*c, "rd.unlisten"));
  Say("watched " + Ask(*c, "rd.stop"));
  (void)c->Close();
  (void)lane->conn->Close();
  reader.Join();
  decoding.Finish();
  if (fig.pictures() == 0) Fail("no picture decoded");
  for (const std::string& line : fig.Report(rdprog::watchfigures::ReadPatternLog(pattern_log), asc)) Say(line);
  return 0;
}
