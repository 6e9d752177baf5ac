// The stack on a real TUN opening through the tunnel twin and the device-name router, as the
// daemon will: "nas" is the far device, whose serving side dials this machine's loopback (an
// HTTP server, UDP echoes). dig, curl, socat and the kernel's TCP are the programs; tshark
// watches the TUN. Runs under `unshare -n`.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/l3/l3test/openers.h"
#include "internal/daemon/l3/stack.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/tun/tun.h"
#include "tests/lab/commands.h"

namespace vantrel::l3 {
namespace {

using namespace std::chrono_literals;

using lab::Ip;
using lab::RunCmd;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A UDP echo on 127.0.0.1:port that answers each datagram with "<port>:" and the datagram.
class UDPEcho {
 public:
  explicit UDPEcho(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    task_ = base::Go("udp echo", [this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::string out = std::to_string(port_) + ":" + std::string(buf, static_cast<size_t>(n));
        (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UDPEcho() {
    stop_ = true;
    task_.Join();
    ::close(fd_);
  }

 private:
  const uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  base::TaskHandle task_;
};

// A program started in the background, killed (SIGINT first) when the test is done with it.
struct Background {
  std::string pid;
  explicit Background(const std::string& command) {
    auto out = RunCmd({"bash", "-c", command + " & echo $!"});
    EXPECT_TRUE(out.Ok()) << out.stdout_data;
    pid = Trim(out.stdout_data);
  }
  void Stop() {
    if (pid.empty()) return;
    (void)RunCmd({"bash", "-c", "kill -INT " + pid + "; for i in $(seq 100); do kill -0 " + pid +
                                    " 2>/dev/null || exit 0; sleep 0.05; done; kill -9 " + pid});
    pid.clear();
  }
  ~Background() { Stop(); }
};

bool WaitFor(const std::function<bool()>& cond, base::Duration limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How a kernel TCP connect to host:port ends: "connected", "refused" (a reset) or the error.
std::string Connect(const std::string& host, int port) {
  auto out = RunCmd({"python3", "-c",
                     "import socket,sys\n"
                     "try:\n"
                     "  socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)\n"
                     "  print('connected')\n"
                     "except ConnectionRefusedError:\n"
                     "  print('refused')\n"
                     "except Exception as e:\n"
                     "  print(e)\n",
                     host, std::to_string(port)});
  return Trim(out.stdout_data);
}

struct TwinLab {
  std::string dir;
  std::atomic<int> dial_delay_ms{0};
  std::mutex mu;
  std::vector<double> dialled;  // when the far side's dials returned (epoch seconds)
  std::vector<event::Event> events;
  std::unique_ptr<proxytest::TwinTunnels> twin;
  std::shared_ptr<proxy::Tunnel> udp_tunnel;  // whose carrier new UDP flows take; under mu
  std::shared_ptr<tun::Device> dev;
  std::shared_ptr<Stack> st = Stack::Make();
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());

  TwinLab() {
    char tmpl[] = "/tmp/l3twinXXXXXX";
    dir = ::mkdtemp(tmpl);
    Ip({"link", "set", "lo", "up"});
    proxytest::TwinTunnelsOptions o;
    // The far device's dials wait as long as the test says: its status byte waits with them.
    o.b_local.dial = [this](const base::Context& c, std::string_view address)
        -> base::Result<std::shared_ptr<base::net::Conn>> {
      std::this_thread::sleep_for(std::chrono::milliseconds(dial_delay_ms.load()));
      auto conn = base::net::Dial(c, "tcp", std::string(address));
      std::lock_guard lk(mu);
      dialled.push_back(EpochNow());
      return conn;
    };
    twin = std::make_unique<proxytest::TwinTunnels>(std::move(o));
    auto d = tun::Create("vantrel0");
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return;
    dev = *d;
    Ip({"addr", "add", "198.18.0.1/15", "dev", "vantrel0"});
    Ip({"-6", "addr", "add", "fd00:198::1/64", "dev", "vantrel0", "nodad"});
    st->names = NewNames();
    st->suffix = "vantrel.internal";
    st->carry = [](const base::Context&, const std::string& name) {
      return name == "nas" ? CarriedByDevice : NotCarried;
    };
    st->events = [this](const event::Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
    const proxy::Router router = l3test::OneDeviceRouter("nas", "peer-b");
    st->open = l3test::OpenVia(router, twin->a);
    udp_tunnel = twin->a;
    st->open_udp = [this, router](const base::Context& c, const proxy::Target& t) {
      std::shared_ptr<proxy::Tunnel> tunnel;
      {
        std::lock_guard lk(mu);
        tunnel = udp_tunnel;
      }
      return l3test::OpenUDPVia(router, tunnel)(c, t);
    };
    EXPECT_FALSE(st->Start(ctx.first, dev));
  }
  ~TwinLab() {
    ctx.second();
    twin.reset();
    st->Wait();
    if (dev) (void)dev->Close();
    (void)RunCmd({"rm", "-rf", dir});
  }
  std::vector<event::Event> Of(const std::string& kind) {
    std::lock_guard lk(mu);
    std::vector<event::Event> out;
    for (auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::string Placeholder(const std::string& name) {
    auto out = RunCmd({"dig", "+short", "+time=3", "+tries=1", "@198.18.0.2", name});
    EXPECT_TRUE(out.Ok()) << out.stdout_data;
    return Trim(out.stdout_data);
  }
};

// One TCP segment of tshark's capture.
struct Segment {
  double at = 0;
  std::string src, dst;
  int sport = 0, dport = 0;
  bool syn = false, ack = false, rst = false;
};

std::vector<Segment> Segments(const std::string& text) {
  std::vector<Segment> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Segment s;
    std::string syn, ack, rst;
    if (!(f >> s.at >> s.src >> s.dst >> s.sport >> s.dport >> syn >> ack >> rst)) continue;
    auto on = [](const std::string& v) { return v == "1" || v == "True"; };
    s.syn = on(syn);
    s.ack = on(ack);
    s.rst = on(rst);
    out.push_back(s);
  }
  return out;
}

TEST(L3TwinLab, DigThenCurlByNameFetchesThePageFromTheFarDevice) {
  TwinLab lab;
  ASSERT_TRUE(lab.dev);
  RunCmd({"bash", "-c", "printf 'the page of nas\\n' >" + lab.dir + "/index.html"});
  Background http("python3 -m http.server --bind 127.0.0.1 8080 --directory " + lab.dir +
                  " >" + lab.dir + "/http.log 2>&1");
  ASSERT_TRUE(WaitFor([] { return RunCmd({"bash", "-c", "ss -Hltn 'sport = :8080' | grep -q ."}).Ok(); }));
  const std::string ip = lab.Placeholder("nas.vantrel.internal");
  ASSERT_TRUE(ip.starts_with("198.1")) << ip;
  auto page = RunCmd({"curl", "-sS", "--max-time", "20", "--resolve",
                      "nas.vantrel.internal:8080:" + ip, "http://nas.vantrel.internal:8080/"});
  ASSERT_TRUE(page.Ok()) << page.stdout_data;
  EXPECT_EQ(page.stdout_data, "the page of nas\n");
  EXPECT_TRUE(lab.Of("tun.route_failed").empty());
}

TEST(L3TwinLab, TheHandshakeAndTheResetWaitForTheFarDevicesAnswer) {
  TwinLab lab;
  ASSERT_TRUE(lab.dev);
  Background http("python3 -m http.server --bind 127.0.0.1 8080 --directory " + lab.dir +
                  " >" + lab.dir + "/http.log 2>&1");
  ASSERT_TRUE(WaitFor([] { return RunCmd({"bash", "-c", "ss -Hltn 'sport = :8080' | grep -q ."}).Ok(); }));
  const std::string ip = lab.Placeholder("nas.vantrel.internal");
  ASSERT_TRUE(ip.starts_with("198.1")) << ip;
  const std::string cap = lab.dir + "/tcp.txt";
  Background tshark("tshark -i vantrel0 -l -n -f tcp -T fields -e frame.time_epoch -e ip.src "
                    "-e ip.dst -e tcp.srcport -e tcp.dstport -e tcp.flags.syn -e tcp.flags.ack "
                    "-e tcp.flags.reset >" + cap + " 2>" + lab.dir + "/tshark.err");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(lab.dir + "/tshark.err").find("Capturing on") != std::string::npos; }))
      << ReadFile(lab.dir + "/tshark.err");
  std::this_thread::sleep_for(500ms);  // tshark says so a little before it sees packets
  lab.dial_delay_ms = 1500;
  // Port 8080 is reached; nothing listens on 8081, so the far device refuses it.
  double started[2];
  started[0] = EpochNow();
  auto ok = RunCmd({"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "http://" + ip + ":8080/"});
  EXPECT_TRUE(ok.Ok()) << ok.stdout_data;
  started[1] = EpochNow();
  EXPECT_EQ(Connect(ip, 8081), "refused");
  std::this_thread::sleep_for(500ms);
  tshark.Stop();
  std::vector<double> dialled;
  {
    std::lock_guard lk(lab.mu);
    dialled = lab.dialled;
  }
  ASSERT_EQ(dialled.size(), 2u);
  const auto segs = Segments(ReadFile(cap));
  double syn[2] = {0, 0}, answer[2] = {0, 0};
  for (const Segment& s : segs) {
    for (int i = 0; i < 2; i++) {
      const int port = 8080 + i;
      if (s.dst == ip && s.dport == port && s.syn && !s.ack && syn[i] == 0) syn[i] = s.at;
      const bool wanted = i == 0 ? (s.syn && s.ack) : s.rst;
      if (s.src == ip && s.sport == port && wanted && answer[i] == 0) answer[i] = s.at;
    }
  }
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "SYN-ACK" : "RST");
    ASSERT_GT(syn[i], 0) << ReadFile(cap);
    ASSERT_GT(answer[i], 0) << ReadFile(cap);
    // Nothing answers the program before the far device has: its dial, then its status byte.
    EXPECT_GE(answer[i], dialled[i] - 0.002);
    EXPECT_GE(answer[i] - started[i], 1.4);
  }
  // A refusal by the device is no failure of ours.
  EXPECT_TRUE(lab.Of("tun.route_failed").empty());
}

TEST(L3TwinLab, AnIPv6SYNIsResetWithoutAWord) {
  TwinLab lab;
  ASSERT_TRUE(lab.dev);
  EXPECT_EQ(Connect("fd00:198::9", 80), "refused");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(lab.Of("tun.route_failed").empty());
  std::lock_guard lk(lab.mu);
  EXPECT_TRUE(lab.events.empty());
}

TEST(L3TwinLab, OneSenderToTwoTargetsOfADeviceIsOneFlowAnsweredFromEachAddress) {
  TwinLab lab;
  ASSERT_TRUE(lab.dev);
  UDPEcho echo1(7001), echo2(7002);
  const std::string ip = lab.Placeholder("nas.vantrel.internal");
  ASSERT_TRUE(ip.starts_with("198.1")) << ip;
  // socat's socket is connected to the target: a reply from any other address never reaches it.
  for (int port : {7001, 7002}) {
    auto out = RunCmd({"bash", "-c", "echo hello | socat -t 1 - UDP4:" + ip + ":" +
                                         std::to_string(port) + ",sourceport=5000,reuseaddr"});
    ASSERT_TRUE(out.Ok()) << out.stdout_data;
    EXPECT_EQ(out.stdout_data, std::to_string(port) + ":hello\n");
  }
  auto flows = lab.st->Flows()->Flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].source.Port(), 5000);
  EXPECT_EQ(flows[0].device, "nas");
  EXPECT_EQ(flows[0].sockets, 2u) << "a socket per target";
}

// A broken carrier retires every flow on it; the sender's next datagram opens a new flow, here
// over the tunnel that replaced the broken one.
TEST(L3TwinLab, ABrokenCarrierRetiresItsFlowsAndTheNextDatagramOpensANewOne) {
  TwinLab lab;
  ASSERT_TRUE(lab.dev);
  UDPEcho echo(7001);
  proxytest::TwinTunnels second{proxytest::TwinTunnelsOptions{}};
  const std::string ip = lab.Placeholder("nas.vantrel.internal");
  ASSERT_TRUE(ip.starts_with("198.1")) << ip;
  auto send = [&] {
    auto out = RunCmd({"bash", "-c", "echo hello | socat -t 1 - UDP4:" + ip +
                                         ":7001,sourceport=5000,reuseaddr"});
    EXPECT_TRUE(out.Ok()) << out.stdout_data;
    return out.stdout_data;
  };
  EXPECT_EQ(send(), "7001:hello\n");
  auto flows = lab.st->Flows()->Flows();
  ASSERT_EQ(flows.size(), 1u);
  const uint32_t first = flows[0].id;
  auto carrier = lab.twin->a->UDP(lab.ctx.first);
  ASSERT_TRUE(carrier);
  (void)(*carrier)->Close();
  EXPECT_TRUE(WaitFor([&] { return lab.st->Flows()->Flows().empty(); }));
  {
    std::lock_guard lk(lab.mu);
    lab.udp_tunnel = second.a;
  }
  EXPECT_EQ(send(), "7001:hello\n");
  flows = lab.st->Flows()->Flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_NE(flows[0].id, first);
  EXPECT_EQ(flows[0].sockets, 1u);
}

}  // namespace
}  // namespace vantrel::l3
