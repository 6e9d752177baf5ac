// The stack on a real TUN, in a network namespace of the test's own (run under `unshare -n`):
// dig and the kernel's TCP are the programs, the placeholder range and one public address are
// routed into the TUN, and the opener's streams lead to an echo in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/daemon/l3/l3test/faulty.h"
#include "internal/daemon/l3/stack.h"
#include "internal/daemon/proxy/proxytest/memstream.h"
#include "internal/daemon/tun/tun.h"
#include "tests/lab/commands.h"

namespace vantrel::l3 {
namespace {

using namespace std::chrono_literals;

using lab::Ip;
using lab::RunCmd;

struct Lab {
  std::shared_ptr<tun::Device> dev;
  std::shared_ptr<Stack> st = Stack::Make();
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  std::mutex mu;
  std::vector<event::Event> events;
  std::vector<base::TaskHandle> echoes;
  // With `hold`, the far ends of the streams are kept and nothing answers on them: what a device
  // that said yes and waits for bytes looks like, without a task per stream.
  bool hold = false;
  std::vector<std::shared_ptr<proxy::Stream>> held;
  // With `hold`: the near ends' reads fail where the far end closed, as a broken tunnel's do.
  // Guarded by mu.
  bool breaking = false;

  explicit Lab(bool hold_streams = false) : hold(hold_streams) {
    auto d = tun::Create("vantrel0");
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return;
    dev = *d;
    Ip({"link", "set", "lo", "up"});
    Ip({"addr", "add", "198.18.0.1/15", "dev", "vantrel0"});
    Ip({"route", "add", "8.8.8.8/32", "dev", "vantrel0"});
    st->names = NewNames();
    st->suffix = "vantrel.internal";
    // Names under "example" stand for what the exit carries; with no exit to ask, each gets a
    // placeholder.
    st->carry = [](const base::Context&, const std::string& name) {
      if (name.ends_with(".example")) return CarriedByExit;
      return name == "nas" ? CarriedByDevice : NotCarried;
    };
    st->events = [this](const event::Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
    st->open = [this](const base::Context&, const proxy::Target& t)
        -> base::Result<std::shared_ptr<proxy::Stream>> {
      if (t.host != "nas") return base::Fail(proxy::ErrTunnelDead);
      auto [near, far] = proxytest::MemPair();
      std::lock_guard lk(mu);
      if (hold) {
        held.push_back(far);
        if (breaking) {
          return std::shared_ptr<proxy::Stream>(
              std::make_shared<l3test::FaultyStream>(near, l3test::FaultyStream::kBreaksAtEnd));
        }
        return std::shared_ptr<proxy::Stream>(near);
      }
      echoes.push_back(base::Go("echo", [far = far] {
        std::vector<uint8_t> buf(proxy::kMaxMessage);
        for (;;) {
          auto n = far->Read(buf);
          if (!n || !far->Write(std::span(buf).first(*n))) break;
        }
        (void)far->Close();
      }));
      return std::shared_ptr<proxy::Stream>(near);
    };
    EXPECT_FALSE(st->Start(ctx.first, dev));
  }
  ~Lab() {
    ctx.second();
    st->Wait();
    if (dev) (void)dev->Close();
    std::lock_guard lk(mu);
    for (auto& e : echoes) e.Join();
    for (auto& f : held) (void)f->Close();
  }
  std::vector<event::Event> Of(const std::string& kind) {
    std::lock_guard lk(mu);
    std::vector<event::Event> out;
    for (auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
};

std::string Dig(const std::string& server, const std::string& name) {
  auto out = RunCmd({"dig", "+short", "+time=3", "+tries=1", "@" + server, name});
  EXPECT_TRUE(out.Ok()) << out.stdout_data;
  std::string s = out.stdout_data;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(L3Lab, DigAndTheKernelsTCPReachTheDeviceThroughTheStack) {
  Lab lab;
  ASSERT_TRUE(lab.dev);
  const std::string ip = Dig("198.18.0.2", "nas.vantrel.internal");
  ASSERT_TRUE(ip.starts_with("198.1")) << ip;
  EXPECT_EQ(Dig("8.8.8.8", "nas.vantrel.internal"), ip) << "port 53 at any address is ours";

  auto c = base::net::Dial(lab.ctx.first, "tcp", ip + ":80");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_FALSE((*c)->Write(std::string_view("ping through the stack")));
  std::string got;
  std::vector<uint8_t> buf(256);
  ASSERT_FALSE((*c)->SetReadDeadline(base::RealClock().Now() + 10s));
  while (got.size() < 22) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, "ping through the stack");
  (void)(*c)->Close();

  // An address that no lease names is refused, and said once.
  auto refused = base::net::Dial(lab.ctx.first, "tcp", "198.18.0.9:443");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("refused"), std::string::npos)
      << refused.error().Message();
  for (int i = 0; i < 200 && lab.Of("tun.route_failed").empty(); i++) {
    std::this_thread::sleep_for(10ms);
  }
  auto failed = lab.Of("tun.route_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "198.18.0.9:443");
  EXPECT_EQ(lab.st->FromElsewhere(), 0u) << "this machine's own programs all got through";
}

// The kernel's socket reads an end only after every byte of a stream that ended, and a reset
// (ECONNRESET) when the stream broke under its bytes, whatever it had read by then.
TEST(L3Lab, TheKernelsSocketReadsAResetWhenTheStreamBrokeAndAnEndOnlyAfterEveryByte) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "the stream breaks" : "the stream ends");
    Lab lab(true);
    ASSERT_TRUE(lab.dev);
    {
      std::lock_guard lk(lab.mu);
      lab.breaking = broken;
    }
    const std::string ip = Dig("198.18.0.2", "nas.vantrel.internal");
    auto c = base::net::Dial(lab.ctx.first, "tcp", ip + ":80");
    ASSERT_TRUE(c) << c.error().Message();
    std::shared_ptr<proxy::Stream> far;
    for (int i = 0; i < 500 && !far; i++) {
      {
        std::lock_guard lk(lab.mu);
        if (!lab.held.empty()) far = lab.held[0];
      }
      if (!far) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(far);
    // More than the connection's send buffer and the socket's window hold at once.
    const auto body = l3test::SendBodyAndClose(*far, 2048);
    ASSERT_TRUE(body);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(64 * 1024);
    base::Error end;
    ASSERT_FALSE((*c)->SetReadDeadline(base::RealClock().Now() + 20s));
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    (void)(*c)->Close();
    if (broken) {
      EXPECT_EQ(base::ErrnoOf(end), ECONNRESET) << end.Message();
      EXPECT_LE(got.size(), body->size());
    } else {
      EXPECT_TRUE(base::Is(end, base::kEOF)) << end.Message();
      EXPECT_TRUE(got == *body) << got.size();
    }
  }
}

TEST(L3Lab, PacketsFromAnotherMachineRoutedThroughThisOneAreDropped) {
  Lab lab;
  ASSERT_TRUE(lab.dev);
  // The other machine: a network namespace of its own behind a veth pair, routing everything
  // through this one, which forwards.
  auto started = RunCmd({"bash", "-c", "unshare -n sleep 60 >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(started.Ok()) << started.stdout_data;
  std::string pid = started.stdout_data;
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  auto in_other = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", pid, "-n"});
    return RunCmd(argv);
  };
  // unshare has made the namespace once the namespace link differs from ours.
  for (int i = 0; i < 200; i++) {
    if (RunCmd({"bash", "-c", "[ \"$(readlink /proc/" + pid + "/ns/net)\" != \"$(readlink /proc/self/ns/net)\" ]"}).Ok()) break;
    std::this_thread::sleep_for(10ms);
  }
  Ip({"link", "add", "vh0", "type", "veth", "peer", "name", "vh1"});
  Ip({"link", "set", "vh1", "netns", pid});
  Ip({"addr", "add", "10.77.0.1/24", "dev", "vh0"});
  Ip({"link", "set", "vh0", "up"});
  ASSERT_TRUE(RunCmd({"sysctl", "-w", "net.ipv4.ip_forward=1"}).Ok());
  for (auto args : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "addr", "add", "10.77.0.2/24", "dev", "vh1"},
           {"ip", "link", "set", "vh1", "up"},
           {"ip", "route", "add", "default", "via", "10.77.0.1"}}) {
    auto out = in_other(args);
    ASSERT_TRUE(out.Ok()) << out.CommandLine() << ": " << out.stdout_data;
  }
  auto asked = in_other({"dig", "+short", "+time=2", "+tries=1", "@198.18.0.2", "nas.vantrel.internal"});
  EXPECT_FALSE(asked.Ok() && !asked.stdout_data.empty()) << "answered: " << asked.stdout_data;
  EXPECT_GE(lab.st->FromElsewhere(), 1u);
  // This machine's own programs still get answers.
  EXPECT_TRUE(Dig("198.18.0.2", "nas.vantrel.internal").starts_with("198.1"));
  (void)RunCmd({"kill", pid});
}

TEST(L3Lab, DeletingTheTUNKillsTheStack) {
  Lab lab;
  ASSERT_TRUE(lab.dev);
  const std::string ip = Dig("198.18.0.2", "nas.vantrel.internal");
  auto c = base::net::Dial(lab.ctx.first, "tcp", ip + ":80");
  ASSERT_TRUE(c) << c.error().Message();
  Ip({"link", "del", "vantrel0"});
  ASSERT_NE(lab.st->Dead(), nullptr);
  EXPECT_TRUE(lab.st->Dead()->WaitFor(10s));
  auto died = lab.Of("tun.died");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_TRUE(died[0].err.Message().starts_with("l3: ")) << died[0].err.Message();
  // The running connection's stream was closed with it.
  bool finished = false;
  for (int i = 0; i < 500 && !finished; i++) {
    {
      std::lock_guard lk(lab.mu);
      finished = lab.echoes.size() == 1 && lab.echoes[0].Finished();
    }
    if (!finished) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(finished);
  (void)(*c)->Close();
}

// A SYN flood from this machine's own address whose sender never answers (the kernel's resets
// to the stack's SYN-ACKs are dropped, as a flooder that sends from a raw socket can arrange):
// every SYN's open is answered yes, yet the half-open connections stay within their bound and
// give way to newer ones, and a program's connect during the flood completes.
TEST(L3Lab, ASynFloodStaysWithinTheHalfOpenBoundAndProgramsStillConnect) {
  Lab lab(true);
  ASSERT_TRUE(lab.dev);
  const std::string ip = Dig("198.18.0.2", "nas.vantrel.internal");
  ASSERT_TRUE(ip.starts_with("198.1")) << ip;
  for (auto args : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "synflood"},
           {"nft", "add", "chain", "inet", "synflood", "out",
            "{ type filter hook output priority 0; }"},
           {"nft", "add", "rule", "inet", "synflood", "out", "oifname", "vantrel0", "tcp", "flags",
            "&", "rst", "==", "rst", "drop"}}) {
    auto out = RunCmd(args);
    ASSERT_TRUE(out.Ok()) << out.CommandLine() << ": " << out.stdout_data;
  }
  // The SYNs go in rounds of fewer than the requests the stack keeps, each once the last has
  // been answered, so that every one gets its open and its SYN-ACK however slow the machine.
  constexpr int kRounds = 8, kRound = 400;
  auto d = lab.st->Driver();
  for (int round = 0; round < kRounds; round++) {
    auto out = RunCmd({"python3", VANTREL_SYNFLOOD, ip, "80", std::to_string(kRound), "--from",
                       "198.18.0.1", "--first", std::to_string(round * kRound)});
    ASSERT_TRUE(out.Ok()) << out.stdout_data;
    for (int i = 0; i < 3000; i++) {
      if (d->StackStats().tcp_requests >= static_cast<uint64_t>((round + 1) * kRound) &&
          d->Usage().stack.requests == 0) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (round == kRounds / 2) {
      // Half-way through, a program connects.
      auto c = base::net::Dial(lab.ctx.first, "tcp", ip + ":80");
      EXPECT_TRUE(c) << c.error().Message();
      if (c) (void)(*c)->Close();
    }
  }
  const netstack::Stats st = d->StackStats();
  EXPECT_GE(st.tcp_requests, static_cast<uint64_t>(kRounds * kRound));
  EXPECT_EQ(st.tcp_requests_dropped, 0u);
  EXPECT_GE(st.tcp_half_open_dropped, static_cast<uint64_t>(kRounds * kRound) - 1024);
  const netstack::DriverUsage u = d->Usage();
  EXPECT_LE(u.stack.half_open, netstack::Options{}.max_half_open);
  // What the owner still holds of a dropped one goes as the relay sees it end.
  bool settled = false;
  for (int i = 0; i < 500 && !settled; i++) {
    settled = d->Usage().stack.connections <= netstack::Options{}.max_half_open;
    if (!settled) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(settled) << d->Usage().stack.connections << " connections held";
  (void)RunCmd({"nft", "delete", "table", "inet", "synflood"});
}

// Every program of this machine asks the built-in server from the same address. One that asks
// new names as fast as it can, as another user, spends its own budget of new placeholders and
// is refused; a program of another user still gets its new names meanwhile.
TEST(L3Lab, ANewNameFloodOfOneUserLeavesAnotherUsersNewNamesAnswered) {
  Lab lab;
  ASSERT_TRUE(lab.dev);
  const std::string spent = ::testing::TempDir() + "/l3lab-spent";
  std::remove(spent.c_str());
  auto flood = base::Go("flood", [&] {
    auto out = RunCmd({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                       "-c", R"(
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.connect(("198.18.0.2", 53))
refused = 0
end = time.monotonic() + 4
i = 0
while time.monotonic() < end:
    i += 1
    q = struct.pack("!HHHHHH", i & 0xFFFF, 0x0100, 1, 0, 0, 0)
    for label in ("flood%d" % i, "example"):
        q += bytes([len(label)]) + label.encode()
    s.send(q + b"\0" + struct.pack("!HH", 1, 1))
    try:
        r = s.recv(4096)
    except socket.timeout:
        continue
    if r[3] & 15 == 5:
        refused += 1
        if refused == 1:
            open(sys.argv[1], "w").close()
print("asked %d refused %d" % (i, refused))
)",
                       spent},
                      30s);
    EXPECT_TRUE(out.Ok()) << out.stdout_data;
    std::cout << "flooder: " << out.stdout_data;
  });
  bool flooding = false;
  for (int i = 0; i < 1000 && !flooding; i++) {
    flooding = std::filesystem::exists(spent);
    if (!flooding) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(flooding) << "the flooder never ran out of its budget";
  int answered = 0;
  for (int i = 0; i < 5; i++) {
    if (Dig("198.18.0.2", "victim" + std::to_string(i) + ".example").starts_with("198.1")) {
      answered++;
    }
  }
  EXPECT_EQ(answered, 5) << "another user's new names were refused during the flood";
  flood.Join();
}

// The list of this machine's addresses follows the kernel's notices: an address added is known
// at once, and one removed is forgotten at the next look after the recheck interval.
TEST(L3Lab, ThisMachinesAddressesAreReadAgainWhenTheyChange) {
  Ip({"link", "set", "lo", "up"});
  base::VirtualClock vc;
  auto addrs = LocalAddrs::Open(vc);
  ASSERT_TRUE(addrs) << addrs.error().Message();
  const netstack::Addr a = netstack::Addr::V4(10, 44, 0, 1);
  EXPECT_FALSE((*addrs)->Has(a));
  Ip({"addr", "add", "10.44.0.1/32", "dev", "lo"});
  EXPECT_TRUE((*addrs)->Has(a)) << "an unknown source looks at the notices at once";
  Ip({"addr", "del", "10.44.0.1/32", "dev", "lo"});
  EXPECT_TRUE((*addrs)->Has(a)) << "a known one is trusted until the recheck interval";
  vc.Advance(kAddrRecheck);
  EXPECT_FALSE((*addrs)->Has(a));
  // Without a notice nothing is read again, yet the list stays right.
  vc.Advance(kAddrRecheck);
  EXPECT_FALSE((*addrs)->Has(a));
  EXPECT_TRUE((*addrs)->Has(netstack::Addr::V4(127, 0, 0, 1)));
}

}  // namespace
}  // namespace vantrel::l3
