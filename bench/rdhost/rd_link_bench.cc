// The remote desktop over the bare session link on one machine: vantrel-rd with its real
// captures (an Xvfb of the bench's own at 1024 x 768 with the moving test pattern drawn at 10
// frames a second, and a pulseaudio of its own with a tone played into a null sink) behind the
// fake daemon, whose door is a plain splice to rd.sock and whose lanes are a table in this
// process. The viewer side decodes as the lab test's viewer through two real daemons does
// (cmd/rd/watch_figures.h) and prints the same figures: rd.open to the first decoded picture and
// glass to glass (the pattern's frame drawn to its picture decoded), median and p99; the lab
// test lab.rd_e2e prints them through two daemons. The encoder's own time per picture
// (LatAvgMs of the watch's result) is the ceiling of the host's part.
//
// Usage: rd_link_bench [seconds, 10]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/proc/proc.h"
#include "cmd/rd/watch_figures.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/proxy/lanes.h"
#include "internal/rdhost/link_testing.h"
#include "internal/sessrpc/sessrpc.h"
#include "tests/fakedaemon/fixture.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using rdhost::link_testing::Ask;
using rdhost::link_testing::NextPush;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? atof(argv[1]) : 10;
  rdcap::x11testing::XServer x(1024, 768);
  if (x.display().empty()) {
    fprintf(stderr, "%s\n", x.why().c_str());
    return 1;
  }
  rdcap::pulsetesting::PulseServer pulse(
      {"module-null-sink sink_name=out rate=48000 channels=2 format=float32le"});
  if (!pulse.up()) {
    fprintf(stderr, "%s\n", pulse.why().c_str());
    return 1;
  }
  rdcap::x11testing::Pattern pattern(x.display(), {"--fps", "10"});
  if (!pattern.running() || !pattern.WaitFrames(2)) {
    fprintf(stderr, "the test pattern does not draw\n");
    return 1;
  }
  auto tone = pulse.Tone(1000, 0.1, secs + 30);

  auto lanes = proxy::NewLanes();
  fakedaemon::Options o;
  o.lanes = lanes;
  fakedaemon::Fixture daemon(fakedaemon::SampleSnapshot(), o);
  if (daemon.err) {
    fprintf(stderr, "fake daemon: %s\n", daemon.err.Message().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/rd-link-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  base::proc::DetachedOptions ho;
  ho.env = rdcap::pulsetesting::EnvFor(pulse.dir());
  ho.env->push_back("DISPLAY=" + x.display());
  auto host = base::proc::SpawnDetached({VANTREL_RD_PROGRAM, "--config=" + dir + "/user",
                                         "--daemon-socket=" + daemon.Path(),
                                         "--state-dir=" + dir + "/state"},
                                        ho);
  if (!host) {
    fprintf(stderr, "vantrel-rd: %s\n", host.error().Message().c_str());
    return 1;
  }
  for (int i = 0; i < 300 && ReadFile(dir + "/user/rd.log").find("register: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }

  rdprog::watchfigures::Figures fig(rdprog::watchfigures::MonoNs());
  const std::string token = proxy::NewLaneToken();
  auto unbind = lanes->BindOut(token, [&fig](std::span<const uint8_t> dg) {
    fig.Datagram(dg);
    return base::Error();
  });
  auto door = ipc::OpenDoor(base::Background(), daemon.Path(), "dev-laptop", "rd");
  if (!door) {
    fprintf(stderr, "door: %s\n", door.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<sessrpc::Client> c = sessrpc::NewClient(*door);
  const std::string wr = Ask(*c, "rd.watch", {R"({"lane":")" + token + R"(","kbps":8000})"});
  const std::string lr = Ask(*c, "rd.listen", {R"({"lane":")" + token + R"(","kbps":128})"});
  auto fmt = NextPush(*c, "rd.audio", 30s);
  if (wr != R"({"watching":true})" || lr != R"({"listening":true})" || !fmt) {
    fprintf(stderr, "watch %s, listen %s\n", wr.c_str(), lr.c_str());
    return 1;
  }
  auto fj = base::json::Parse(fmt->payload);
  const std::vector<uint8_t> asc = fj && (*fj)["asc"].is_string()
                                       ? rdprog::watchfigures::AscOf((*fj)["asc"].get<std::string>())
                                       : std::vector<uint8_t>{};
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(secs * 1000)));
  (void)Ask(*c, "rd.unlisten");
  auto watched = base::json::Parse(Ask(*c, "rd.stop"));
  (void)c->Close();
  unbind();
  std::map<uint32_t, int64_t> drawn;
  for (const auto& [k, d] : pattern.Frames()) drawn[k] = d.synced;
  printf("vantrel-rd over the bare session link (fake daemon, one machine), 1024 x 768, pattern at 10 fps, 8,000 kbit/s, %g s\n",
         secs);
  for (const std::string& line : fig.Report(drawn, asc)) printf("  %s\n", line.c_str());
  if (watched) printf("  encoder's own time per picture (ceiling of the host's part): %.1f ms\n",
                      (*watched)["LatAvgMs"].get<double>());
  (void)host->Kill(SIGTERM);
  (void)host->Wait();
  if (tone) {
    (void)tone->Kill(SIGTERM);
    (void)tone->Wait();
  }
  (void)system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
