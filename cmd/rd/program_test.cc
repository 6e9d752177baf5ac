// The remote desktop host as a process on an Xvfb of the test's own, registered with the fake
// daemon, whose door streams and lanes the test uses as a viewer on another device would: every
// method and its refusals against the host over the scripted captures, the clipboard against
// xclip, input against xdotool, who may connect, and how the program starts and stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "internal/cliptext/xclip_testing.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/proxy/lanes.h"
#include "internal/rdcap/pulse/pulse_testing.h"
#include "internal/rdhost/link_testing.h"
#include "internal/rdinput/xvfb_testing.h"
#include "internal/rdwire/rdwire.h"
#include "internal/sessrpc/sessrpc.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::rdprog {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using rdhost::link_testing::Ask;
using ::testing::HasSubstr;
using ::testing::StartsWith;

rdinput::rdinput_testing::Xvfb* g_server = nullptr;

class XEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
  }
};
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A lane bound in the fake daemon's table under a token of its own: what the host sends a viewer.
class LaneViewer {
 public:
  LaneViewer(proxy::Lanes& lanes) {
    unbind_ = lanes.BindOut(token, [this](std::span<const uint8_t> dg) {
      std::lock_guard lk(mu_);
      got_.emplace_back(dg.begin(), dg.end());
      return base::Error();
    });
  }
  ~LaneViewer() { unbind_(); }
  std::vector<std::vector<uint8_t>> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::string token = proxy::NewLaneToken();

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> got_;
  std::function<void()> unbind_;
};

class RdProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_server == nullptr) g_server = new rdinput::rdinput_testing::Xvfb();
    if (g_server->display().empty()) GTEST_SKIP() << g_server->why();
    display_ = g_server->display();
    setenv("DISPLAY", display_.c_str(), 1);
    char tmpl[] = "/tmp/rdprog-XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = dir_ + "/user";
    fakedaemon::Options o;
    o.lanes = lanes_;
    daemon_ = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
    ASSERT_FALSE(daemon_->err) << daemon_->err.Message();
  }
  void TearDown() override {
    for (auto& c : clients_) (void)c->Close();
    clients_.clear();
    for (auto& p : procs_) {
      (void)p.Kill(SIGKILL);
      (void)p.Wait();
    }
    for (auto& p : copies_) {
      (void)p.Kill(SIGTERM);
      (void)p.Wait();
    }
    daemon_.reset();
    if (!dir_.empty()) (void)system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string Log() const { return ReadFile(config_ + "/rd.log"); }
  std::string Sock() const { return config_ + "/rd.sock"; }

  // Starts a host with the usual flags and waits until it has registered; its index in procs_.
  size_t StartHost(const std::string& program = VANTREL_RD_SCRIPTED, bool registers = true) {
    std::vector<std::string> argv = {program, "--config=" + config_,
                                     "--daemon-socket=" + daemon_->Path(),
                                     "--state-dir=" + dir_ + "/state"};
    auto p = base::proc::SpawnDetached(argv);
    EXPECT_TRUE(p.has_value());
    procs_.push_back(std::move(*p));
    if (!registers) return procs_.size() - 1;
    EXPECT_TRUE(Eventually([&] { return Log().find("register: ") != std::string::npos; }))
        << Log();
    return procs_.size() - 1;
  }

  // A viewer's door stream to the host through the fake daemon, with the session link on it.
  sessrpc::Client& Door() {
    auto conn = ipc::OpenDoor(base::Background(), daemon_->Path(), "dev-laptop", "rd");
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    clients_.push_back(sessrpc::NewClient(*conn));
    return *clients_.back();
  }

  static std::optional<sessrpc::Push> NextPush(sessrpc::Client& c, std::string_view name,
                                               base::Duration patience = base::testwait::kPatience) {
    return rdhost::link_testing::NextPush(c, name, patience);
  }

  // One request from another program of this user: socat on the socket, its answer line.
  std::string LocalAsk(const std::string& line, std::vector<std::string> as = {}) {
    base::proc::Options o;
    o.argv = std::move(as);
    for (const char* a : {"socat", "-t", "5", "-", ""}) o.argv.emplace_back(a);
    o.argv.back() = "UNIX-CONNECT:" + Sock();
    o.stdin_data = line + "\n";
    o.timeout = 20s;
    return base::proc::Run(base::Background(), o).stdout_data;
  }

  int WaitExit(size_t i) {
    auto st = procs_[i].WaitFor(20s);
    if (!st || !*st) return -1;
    return (*st)->code;
  }

  std::string display_, dir_, config_;
  std::shared_ptr<proxy::Lanes> lanes_ = proxy::NewLanes();
  std::unique_ptr<fakedaemon::Fixture> daemon_;
  std::vector<base::proc::Detached> procs_;
  std::vector<base::proc::Detached> copies_;
  std::vector<std::unique_ptr<sessrpc::Client>> clients_;
};

TEST_F(RdProgram, StrayArgumentsAndBadFlagsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"watch"},
       "unexpected argument \"watch\": a door server takes flags only (--hello asks the running "
       "one who it is)"},
      {{"--config=" + config_, "extra"}, "unexpected argument \"extra\""},
      {{"--no-such-flag"}, "no-such-flag"},
  };
  for (const Case& c : cases) {
    base::proc::Options o;
    o.argv = {VANTREL_RD_PROGRAM};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.timeout = 20s;
    base::proc::Outcome out = base::proc::Run(base::Background(), o);
    EXPECT_EQ(out.status.code, 2) << c.args[0];
    EXPECT_THAT(out.stderr_data, HasSubstr(c.said));
  }
  // Nothing happened before: no log, no socket.
  struct stat st {};
  EXPECT_NE(stat(config_.c_str(), &st), 0);
}

TEST_F(RdProgram, ASecondHostLeavesWithThreeAndTheFirstServesOn) {
  // A socket left by a host that died is replaced.
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, Sock().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // the file stays, with nothing listening
  }
  StartHost(VANTREL_RD_PROGRAM);
  EXPECT_THAT(Log(), HasSubstr("remote desktop server up - pid="));
  EXPECT_THAT(Log(), HasSubstr("register: told the daemon - door=rd user="));
  struct stat st {};
  ASSERT_EQ(stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const size_t second = StartHost(VANTREL_RD_PROGRAM, false);
  EXPECT_EQ(WaitExit(second), 3);
  EXPECT_THAT(Log(), HasSubstr("another remote desktop server is already listening on " + Sock() +
                               " - leaving"));
  EXPECT_THAT(Ask(Door(), "link.hello"), HasSubstr(R"("version":"2.4.5")"));
}

TEST_F(RdProgram, AFolderOpenToOthersIsRefused) {
  ASSERT_EQ(mkdir(config_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(config_.c_str(), 0755), 0);
  const size_t i = StartHost(VANTREL_RD_PROGRAM, false);
  EXPECT_EQ(WaitExit(i), 1);
  EXPECT_THAT(Log(), HasSubstr("could not open the socket: could not make the directory for"));
  EXPECT_THAT(Log(), HasSubstr("must belong to this user and be closed to others"));
}

TEST_F(RdProgram, AnotherUserIsRefusedBeforeAnythingIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  if (!base::proc::LookPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  StartHost(VANTREL_RD_PROGRAM);
  // Another user that can reach the socket all the same (it may pass any folder's permissions).
  const std::string answer = LocalAsk(R"({"id":1,"method":"link.hello"})",
                                      {"setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--inh-caps=+dac_override",
                                       "--ambient-caps=+dac_override"});
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(Eventually([&] {
    return Log().find("remote desktop: refused a connection - uid 65534 (pid ") !=
           std::string::npos;
  })) << Log();
  // This user's own programs are served.
  EXPECT_THAT(LocalAsk(R"({"id":1,"method":"link.hello"})"), HasSubstr(R"("version":"2.4.5")"));
}

// The program captures the X screen it runs on: a watch's first frame is an H.264 keyframe
// whose sequence parameters lead it, and a probe encodes. It hears what its user's sound server
// plays: a tone played into the default sink comes back from the listen's units on the lane;
// the server going away ends a listen with the capture's text.
TEST_F(RdProgram, WatchesTheXScreenAndHearsTheSoundServer) {
  rdcap::pulsetesting::PulseServer pulse(
      {"module-null-sink sink_name=out rate=48000 channels=2 format=float32le"});
  if (!pulse.up()) GTEST_SKIP() << pulse.why();
  setenv("PULSE_SERVER", pulse.address().c_str(), 1);
  const size_t i = StartHost(VANTREL_RD_PROGRAM);
  unsetenv("PULSE_SERVER");
  auto& c = Door();
  LaneViewer v(*lanes_);
  ASSERT_EQ(Ask(c, "rd.watch", {R"({"lane":")" + v.token + R"(","bw":320,"bh":180})"}),
            R"({"watching":true})");
  std::optional<rdwire::Frame> first;
  ASSERT_TRUE(Eventually([&] {
    rdwire::Assembler as;
    for (const auto& dg : v.Got()) {
      if (auto f = as.Add(dg)) {
        first = std::move(*f);
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(first->Key);
  ASSERT_GE(first->Data.size(), 5u);
  // Annex B: a start code, then the sequence parameter set (NAL type 7) first of all.
  const std::vector<uint8_t> start{0, 0, 0, 1};
  EXPECT_TRUE(std::equal(start.begin(), start.end(), first->Data.begin()));
  EXPECT_EQ(first->Data[4] & 0x1f, 7);
  auto stopped = base::json::Parse(Ask(c, "rd.stop"));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_GE((*stopped)["Encoded"].get<int>(), 1);
  EXPECT_GE((*stopped)["FramesSent"].get<int>(), 1);
  auto probe = base::json::Parse(Ask(c, "rd.probe", {R"({"secs":1})"}));
  ASSERT_TRUE(probe.has_value());
  EXPECT_GE((*probe)["Encoded"].get<int>(), 1);

  ASSERT_EQ(Ask(c, "rd.listen", {R"({"lane":")" + v.token + R"(","kbps":160})"}),
            R"({"listening":true})");
  auto fmt = NextPush(c, "rd.audio");
  ASSERT_TRUE(fmt.has_value());
  EXPECT_EQ(fmt->payload, R"({"rate":48000,"ch":2,"asc":"EZA=","kbps":160})");
  auto sox = pulse.Tone(1000, 0.1, 1.5);
  ASSERT_TRUE(sox.has_value());
  ASSERT_TRUE(sox->Wait().has_value());
  std::this_thread::sleep_for(300ms);
  auto heard = base::json::Parse(Ask(c, "rd.unlisten"));
  ASSERT_TRUE(heard.has_value());
  EXPECT_GT((*heard)["Sent"].get<int>(), 40);
  EXPECT_TRUE((*heard)["Err"].is_null()) << heard->dump();
  rdcap::pulsetesting::AacDecoder dec({0x11, 0x90});
  std::vector<float> samples;
  uint32_t want = 1;
  for (const auto& dg : v.Got()) {
    uint32_t seq = 0;
    std::span<const uint8_t> unit;
    if (!rdwire::ParseAudio(dg, &seq, &unit)) continue;
    EXPECT_EQ(seq, want++);
    auto got = dec.Decode({unit.begin(), unit.end()});
    samples.insert(samples.end(), got.begin(), got.end());
  }
  const auto tone = rdcap::pulsetesting::Measure(rdcap::pulsetesting::Steady(samples, 48000), 48000);
  EXPECT_NEAR(tone.hz, 1000, 20);
  EXPECT_NEAR(tone.amplitude, 0.1, 0.01);

  // The server going away ends a listen with the capture's text; a listen after it fails to
  // connect. The server is stopped once the listen's first unit has come: the format is told
  // before the capture's stream is started, and a server gone before the start is answered ends
  // the listen with that step's text (pa_stream_cork) instead.
  auto units = [&] {
    size_t n = 0;
    for (const auto& dg : v.Got()) n += rdwire::IsAudio(dg) ? 1 : 0;
    return n;
  };
  const size_t heard_before = units();
  ASSERT_EQ(Ask(c, "rd.listen", {R"({"lane":")" + v.token + "\"}"}), R"({"listening":true})");
  ASSERT_TRUE(NextPush(c, "rd.audio").has_value());
  ASSERT_TRUE(Eventually([&] { return units() > heard_before; }));
  pulse.Stop();
  auto done = NextPush(c, "rd.audiodone");
  ASSERT_TRUE(done.has_value());
  EXPECT_THAT(done->payload,
              HasSubstr(R"("Err":"rdcap: the sound server link failed: Connection terminated")"));
  ASSERT_EQ(Ask(c, "rd.listen", {R"({"lane":")" + v.token + "\"}"}), R"({"listening":true})");
  done = NextPush(c, "rd.audiodone");
  ASSERT_TRUE(done.has_value());
  EXPECT_THAT(done->payload, HasSubstr(R"("Err":"rdcap: pa_context_connect failed: )"));
  // A signal stops it with 0.
  ASSERT_FALSE(procs_[i].Kill(SIGTERM));
  EXPECT_EQ(WaitExit(i), 0);
  EXPECT_THAT(Log(), HasSubstr("stopping - a signal arrived"));
}

TEST_F(RdProgram, EveryMethodThroughTheDaemonsDoor) {
  const size_t i = StartHost();
  auto& c = Door();
  LaneViewer v(*lanes_);
  const std::string lane = R"({"lane":")" + v.token + "\"";
  EXPECT_THAT(Ask(c, "link.hello"), HasSubstr(R"("version":"2.4.5")"));
  EXPECT_EQ(Ask(c, "rd.nope"), R"(error: unknown method "rd.nope")");
  EXPECT_EQ(Ask(c, "rd.watch"), R"(error: rd.watch: "" is not a lane token)");
  EXPECT_THAT(Ask(c, "rd.watch", {"7"}), StartsWith("error: rd.watch: bad params: "));
  EXPECT_EQ(Ask(c, "rd.stop"), "error: rd.stop: nothing is being watched");
  EXPECT_EQ(Ask(c, "rd.view", {R"({"x":1})"}), "error: rd.view: nothing is being watched");
  EXPECT_EQ(Ask(c, "rd.keyframe"), "error: rd.keyframe: nothing is being watched");
  EXPECT_EQ(Ask(c, "rd.unlisten"), "error: rd.unlisten: nothing is being listened to");
  EXPECT_EQ(Ask(c, "rd.listen"), R"(error: rd.listen: "" is not a lane token)");
  EXPECT_THAT(Ask(c, "rd.listen", {"[]"}), StartsWith("error: rd.listen: bad params: "));
  EXPECT_THAT(Ask(c, "rd.probe", {R"({"secs":[]})"}), StartsWith("error: rd.probe: bad params: "));

  // A probe of one second, then the watch.
  auto probe = base::json::Parse(Ask(c, "rd.probe", {R"({"secs":1})"}));
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ((*probe)["Width"], 1280);
  EXPECT_GT((*probe)["Encoded"].get<int>(), 10);
  ASSERT_EQ(Ask(c, "rd.watch", {lane + R"(,"bw":640,"bh":360,"stamps":true})"}),
            R"({"watching":true})");
  EXPECT_EQ(Ask(c, "rd.watch", {lane + "}"}), "error: rd.watch: this connection is already watching");
  auto size = NextPush(c, "rd.size");
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->payload, R"({"w":1280,"h":720,"ow":640,"oh":360})");
  EXPECT_TRUE(NextPush(c, "rd.stamp").has_value());
  EXPECT_EQ(Ask(c, "rd.view", {R"({"x":0,"y":0,"s":65536,"g":200})"}), "null");
  EXPECT_EQ(Ask(c, "rd.view", {R"({"g":"x"})"}), "error: rd.view: bad params");
  EXPECT_EQ(Ask(c, "rd.keyframe"), R"({"asked":true})");
  // Frames arrive whole on the lane, as the scripted capture made them.
  rdwire::Assembler as;
  std::vector<rdwire::Frame> frames;
  ASSERT_TRUE(Eventually([&] {
    frames.clear();
    rdwire::Assembler fresh;
    for (const auto& dg : v.Got()) {
      if (auto f = fresh.Add(dg)) frames.push_back(std::move(*f));
    }
    return frames.size() >= 5 && frames.back().View == 72;
  }));
  for (const rdwire::Frame& f : frames) {
    ASSERT_EQ(f.Data.size(), 3000u);
    const uint32_t n = f.Seq - 1;
    for (size_t b = 0; b < f.Data.size(); b += 499) {
      ASSERT_EQ(f.Data[b], uint8_t(b * 7 + n * 13 + (b >> 9))) << f.Seq << " " << b;
    }
  }
  auto result = base::json::Parse(Ask(c, "rd.stop"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["KeyAsked"], 1);
  EXPECT_GE((*result)["FramesSent"].get<int>(), 5);

  // Sound on the same lane.
  ASSERT_EQ(Ask(c, "rd.listen", {lane + R"(,"kbps":128})"}), R"({"listening":true})");
  EXPECT_EQ(Ask(c, "rd.listen", {lane + "}"}),
            "error: rd.listen: this connection is already listening");
  auto fmt = NextPush(c, "rd.audio");
  ASSERT_TRUE(fmt.has_value());
  EXPECT_EQ(fmt->payload, R"({"rate":48000,"ch":2,"asc":"EZA=","kbps":128})");
  ASSERT_TRUE(Eventually([&] {
    int units = 0;
    for (const auto& dg : v.Got()) units += rdwire::IsAudio(dg);
    return units >= 3;
  }));
  EXPECT_THAT(Ask(c, "rd.unlisten"), HasSubstr(R"("Sent":)"));

  auto clock = base::json::Parse(Ask(c, "rd.clock"));
  ASSERT_TRUE(clock.has_value());
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>((*clock)["ns"].get<int64_t>()), static_cast<double>(now), 5e9);

  // The pointer moves on this display.
  EXPECT_EQ(Ask(c, "rd.input", {R"({"ev":[{"t":"m","x":32768,"y":16384}]})"}), "null");
  EXPECT_EQ(Ask(c, "rd.input", {"[1]"}), "error: rd.input: bad params");
  base::proc::Options where;
  where.argv = {"xdotool", "getmouselocation"};
  where.timeout = 20s;
  const std::string at = base::proc::Run(base::Background(), where).stdout_data;
  EXPECT_THAT(at, StartsWith("x:512 y:192 ")) << at;

  // Another device's viewer may not stop the host; this user's own program may.
  EXPECT_EQ(Ask(c, "rd.quit"), "error: rd.quit: not from another device");
  EXPECT_EQ(LocalAsk(R"({"id":9,"method":"rd.quit"})"), "{\"id\":9,\"result\":\"bye\"}\n");
  EXPECT_EQ(WaitExit(i), 0);
  EXPECT_THAT(Log(), HasSubstr("stopping - the tray asked (rd.quit)"));
  EXPECT_THAT(Log(), HasSubstr("a client detached - "));
}

TEST_F(RdProgram, ClipboardTextBetweenTheDisplayAndAViewer) {
  if (!cliptext::cliptext_testing::HaveXclip()) GTEST_SKIP() << "xclip is not installed";
  StartHost();
  ASSERT_TRUE(Eventually([&] { return Log().find("clip: watching the clipboard") != std::string::npos; }));
  auto& watching = Door();
  auto& idle = Door();
  LaneViewer v(*lanes_);
  ASSERT_EQ(Ask(watching, "rd.watch", {R"({"lane":")" + v.token + "\"}"}), R"({"watching":true})");

  // A copy on the host's display reaches the watching viewer once.
  auto copy = cliptext::cliptext_testing::Copy(display_, "copied on the host");
  ASSERT_TRUE(copy.has_value());
  copies_.push_back(std::move(*copy));
  auto p = NextPush(watching, "rd.clip");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->payload, R"({"text":"copied on the host"})");
  EXPECT_FALSE(NextPush(watching, "rd.clip", 500ms).has_value());
  EXPECT_FALSE(NextPush(idle, "rd.clip", 100ms).has_value());

  // A viewer's text is what the display's programs paste, and does not come back as a push.
  EXPECT_EQ(Ask(idle, "rd.clip", {R"({"text":"from the viewer ✓"})"}), "null");
  EXPECT_EQ(cliptext::cliptext_testing::Paste(display_), "from the viewer ✓");
  EXPECT_FALSE(NextPush(watching, "rd.clip", 500ms).has_value());
  EXPECT_THAT(Log(), HasSubstr("clip: from the viewer (19 bytes) err=<nil> held=false"));

  // 2 MiB is over the cap both ways.
  const std::string big(2 << 20, 'b');
  EXPECT_EQ(Ask(idle, "rd.clip", {R"({"text":")" + big + "\"}"}), "error: rd.clip: over the cap");
  copy = cliptext::cliptext_testing::Copy(display_, big);
  ASSERT_TRUE(copy.has_value());
  copies_.push_back(std::move(*copy));
  ASSERT_TRUE(Eventually([&] {
    return Log().find("clip: local copy of 2097152 bytes is over the 1048576 cap - not sent") !=
           std::string::npos;
  })) << Log();
  EXPECT_FALSE(NextPush(watching, "rd.clip", 200ms).has_value());

  // A message past the link's 8 MiB ends that connection, and only that one.
  auto& hog = Door();
  ASSERT_THAT(Ask(hog, "link.hello"), HasSubstr("pid"));
  const std::string huge(9 << 20, 'h');
  // The host closes the connection while the message is still being written.
  EXPECT_THAT(Ask(hog, "rd.clip", {R"({"text":")" + huge + "\"}"}), StartsWith("error: "));
  EXPECT_TRUE(Eventually([&] {
    return Log().find("a client detached - a message on the session link is longer than 8 MiB") !=
           std::string::npos;
  })) << Log();
  EXPECT_THAT(Ask(watching, "link.hello"), HasSubstr("pid"));
}

TEST_F(RdProgram, HeldKeysAreLiftedWhenTheViewerLeaves) {
  StartHost();
  auto& c = Door();
  EXPECT_EQ(Ask(c, "rd.input", {R"({"ev":[{"t":"k","c":"ShiftLeft","d":true}]})"}), "null");
  (void)c.Close();
  EXPECT_TRUE(Eventually([&] {
    return Log().find("input: released 1 held keys/buttons as the client left (err=<nil>)") !=
           std::string::npos;
  })) << Log();
}

TEST_F(RdProgram, ADaemonThatDoesNotAnswerIsLoggedAndTheHostServes) {
  daemon_->Script(R"({"routes":{"POST /session-server":{"delay":"6s"}}})");
  const auto started = std::chrono::steady_clock::now();
  StartHost(VANTREL_RD_PROGRAM);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_THAT(Log(), HasSubstr("register: the daemon did not take it - "));
  EXPECT_THAT(LocalAsk(R"({"id":1,"method":"link.hello"})"), HasSubstr(R"("version":"2.4.5")"));
}

}  // namespace
}  // namespace vantrel::rdprog
