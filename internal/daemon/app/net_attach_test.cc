// The network attach on the virtual clock: the TUN attach over stand-in system calls and a device
// over a socket pair, its rebuild floor and kick queue; the network repair's bursts, moves and
// settling; the fingerprint; the DNS carry probe's lines; the way-out interface cache; and the
// where-we-go report signed out, without a proxy, and through an exit to a real control server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/eventually_test.h"
#include "base/net/socket.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/l3/stack.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/tun/tun.h"
#include "tools/controlserver/testenv.h"

namespace vantrel::app {

struct TunTestAccess {
  static std::shared_ptr<Daemon> Make() { return std::make_shared<Daemon>(Daemon::Key()); }
  static std::shared_ptr<Daemon> Make(base::Clock& clock) {
    auto d = Make();
    d->clock_ = &clock;
    return d;
  }
  static void Plumbing(Daemon& d, std::shared_ptr<tunPlumbing> p) { d.tun_plumbing_ = std::move(p); }
  static void Serve(Daemon& d, const base::Context& ctx) {
    d.serveTun(ctx, [](std::string_view) -> proxy::OpenFunc { return nullptr; }, nullptr);
  }
  static void Forget(Daemon& d) { d.forgetResolver(); }
  static tunKick& Kick(Daemon& d) { return *d.tun_kick_; }
  static void WaitReport(Daemon& d, const tun::Retry& r) { d.reportTunWait(r); }
};

struct NetTestAccess {
  static std::string TermOf(Daemon& d, std::optional<base::net::IP> a, bool diverted, bool ok) {
    return d.wayOutTermOf(a, diverted, ok);
  }
  static void WayOutInterface(Daemon& d, std::function<std::optional<std::string>()> f) {
    d.way_out_interface_ = std::move(f);
  }
  static void Narrow(Daemon& d, bool on) { d.narrow_ice_ = on; }
  static std::vector<std::string> InUse(Daemon& d) { return d.interfacesInUse(); }
  static void Resume(Daemon& d, std::shared_ptr<base::Chan<std::string>> ch) {
    d.resume_window_ = [ch](const base::Context&) { return ch; };
  }
  static void WatchResume(Daemon& d, const base::Context& ctx) { d.watchResume(ctx); }
  static void Suspend(Daemon& d, base::Error err) {
    d.suspend_window_ =
        [err](const base::Context&) -> base::Result<std::shared_ptr<base::Chan<outside::Notice>>> {
      return base::Fail(err);
    };
  }
  static void WatchSuspend(Daemon& d, const base::Context& ctx) { d.watchSuspend(ctx); }
  static base::Error Pin(Daemon& d, std::function<base::Result<std::string>(const std::string&)> way) {
    d.pin_way_ = std::move(way);
    d.pin_resolver_ = [](const std::string& tun) {
      outside::ResolverOptions o;
      o.tun = tun;
      o.servers_outside = [] { return std::vector<base::net::IP>{}; };
      return std::make_shared<outside::StubResolver>(o);
    };
    return d.pinOwnLookups();
  }
  static bool Pinned(Daemon& d) { return static_cast<bool>(d.own_lookup_); }
  static void Unpin() { base::net::internal::SetResolver(nullptr); }
  static void Exit(Daemon& d, const std::string& device, bool on) {
    std::lock_guard lk(d.proxy_mu_);
    d.exit_device_ = device;
    d.exit_on_ = on;
  }
  static void ServeProxy(Daemon& d, const base::Context& ctx, proxy::Opener open) {
    d.serveProxy(ctx, std::move(open));
  }
  // The local proxy's address as a bound proxy leaves it.
  static void ProxyAt(Daemon& d, const std::string& address) {
    std::lock_guard lk(d.proxy_mu_);
    d.proxy_addr_ = address;
  }
};

namespace {

using namespace std::chrono_literals;
using base::net::IP;
using base::testwait::Eventually;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

IP A(std::string_view s) { return *IP::Parse(s); }

// Every event a daemon emits, kept.
struct eventLog {
  std::mutex mu;
  std::vector<event::Event> all;
  event::Emit sink() {
    return [this](const event::Event& e) {
      std::lock_guard lk(mu);
      all.push_back(e);
      return true;
    };
  }
  std::vector<std::string> kinds() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : all) out.push_back(e.kind);
    return out;
  }
  std::optional<event::Event> last(std::string_view kind) {
    std::lock_guard lk(mu);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->kind == kind) return *it;
    }
    return std::nullopt;
  }
};

// Stand-in system calls that record what they were asked, over devices on socket pairs, with a
// stack "start" that hands out a death signal of the test's.
struct fakePlumbing {
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, base::Error> failing;  // by call name
  std::vector<std::shared_ptr<tun::Device>> devices;
  std::vector<int> far_ends;
  std::vector<std::shared_ptr<base::Signal>> deaths;
  std::vector<std::string> suffixes;

  ~fakePlumbing() {
    for (int fd : far_ends) ::close(fd);
  }
  void note(const std::string& c) {
    std::lock_guard lk(mu);
    calls.push_back(c);
  }
  base::Error fails(const std::string& name) {
    std::lock_guard lk(mu);
    auto it = failing.find(name);
    return it == failing.end() ? base::Error() : it->second;
  }
  size_t made() {
    std::lock_guard lk(mu);
    return devices.size();
  }
  std::shared_ptr<tun::Device> device(size_t i) {
    std::lock_guard lk(mu);
    return devices.at(i);
  }
  std::shared_ptr<base::Signal> death(size_t i) {
    std::lock_guard lk(mu);
    return deaths.at(i);
  }
  std::shared_ptr<tunPlumbing> make() {
    auto p = std::make_shared<tunPlumbing>();
    p->create = [this](const std::string& name) -> base::Result<std::shared_ptr<tun::Device>> {
      note("create " + name);
      if (base::Error err = fails("create")) return base::Fail(err);
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return base::Fail(base::NewError("socketpair"));
      }
      auto dev = tun::internal::FromFd(sv[0], name);
      std::lock_guard lk(mu);
      far_ends.push_back(sv[1]);
      if (dev) devices.push_back(*dev);
      return dev;
    };
    p->address = [this](const base::Context&, const std::string& name,
                        const base::net::Prefix& pfx) {
      note("address " + name + " " + pfx.String());
      return fails("address");
    };
    p->route = [this](const base::Context&, const std::string& name, const base::net::Prefix& pfx) {
      note("route " + name + " " + pfx.String());
      return fails("route");
    };
    p->resolver = [this](const base::Context&, const std::string& name, const std::string& domain,
                         const IP& server) {
      note("resolver " + name + " " + domain + " " + server.String());
      return fails("resolver");
    };
    p->forget_resolver = [this](const base::Context&, const std::string& name,
                                const std::string& domain) {
      note("forget " + name + " " + domain);
      return fails("forget");
    };
    p->start = [this](const base::Context&, const std::shared_ptr<l3::Stack>& st,
                      const std::shared_ptr<tun::Device>&) -> base::Result<const base::Signal*> {
      note("start");
      if (base::Error err = fails("start")) return base::Fail(err);
      auto sig = std::make_shared<base::Signal>();
      std::lock_guard lk(mu);
      deaths.push_back(sig);
      suffixes.push_back(st->suffix);
      return sig.get();
    };
    p->mtu = [](const std::string&) { return uint32_t{1400}; };
    return p;
  }
};

bool closed(const std::shared_ptr<tun::Device>& dev) {
  uint8_t b[20] = {0x45};
  auto w = dev->Write(std::span<const uint8_t>(b, sizeof b));
  return !w && base::Is(w.error(), tun::ErrClosed);
}

class TunAttachTest : public testing::Test {
 protected:
  void SetUp() override {
    d = TunTestAccess::Make(clock);
    d->Tun = "vt9";
    d->Events = log.sink();
    TunTestAccess::Plumbing(*d, fake.make());
  }
  // The stack watches end with the context; they wait on the fake's signals until they have
  // closed their devices.
  void TearDown() override {
    cancel();
    for (size_t i = 0; i < fake.made(); ++i) {
      EXPECT_TRUE(Eventually([&] { return closed(fake.device(i)); }));
    }
  }

  base::VirtualClock clock;
  eventLog log;
  fakePlumbing fake;
  std::shared_ptr<Daemon> d;
  base::Context ctx_;
  base::CancelFunc cancel = [] {};
  base::Context ctx() {
    auto [c, cc] = base::WithCancel(base::Background());
    ctx_ = c;
    cancel = cc;
    return c;
  }
};

TEST_F(TunAttachTest, AttachesWithAddressRouteAndSplitNames) {
  TunTestAccess::Serve(*d, ctx());
  EXPECT_THAT(fake.calls, ElementsAre("create vt9", "address vt9 198.18.0.1/15",
                                      "route vt9 198.18.0.0/15",
                                      "resolver vt9 vantrel.internal 198.18.0.2", "start"));
  EXPECT_THAT(log.kinds(), ElementsAre("dns.split", "tun.attached"));
  EXPECT_EQ(log.last("dns.split")->detail, "vantrel.internal");
  EXPECT_EQ(log.last("tun.attached")->detail, "vt9 (MTU 1400)");
  EXPECT_THAT(fake.suffixes, ElementsAre("vantrel.internal"));

  // At shutdown the rule is taken back.
  TunTestAccess::Forget(*d);
  EXPECT_EQ(fake.calls.back(), "forget vt9 vantrel.internal");
}

TEST_F(TunAttachTest, FailuresWhileMakingEndTheAttachOnce) {
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
    bool device_made;
  };
  const std::vector<Case> cases = {
      {"create", {"create vt9"}, false},
      {"address", {"create vt9", "address vt9 198.18.0.1/15"}, true},
      {"route", {"create vt9", "address vt9 198.18.0.1/15", "route vt9 198.18.0.0/15"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    fakePlumbing f;
    f.failing[c.failing] = base::NewError("no such luck");
    eventLog l;
    auto dd = TunTestAccess::Make(clock);
    dd->Tun = "vt9";
    dd->Events = l.sink();
    TunTestAccess::Plumbing(*dd, f.make());
    TunTestAccess::Serve(*dd, base::Background());
    EXPECT_EQ(f.calls, c.calls);
    ASSERT_THAT(l.kinds(), ElementsAre("tun.stopped"));
    EXPECT_EQ(l.last("tun.stopped")->detail, "vt9");
    EXPECT_THAT(l.last("tun.stopped")->err.Message(), HasSubstr("no such luck"));
    ASSERT_EQ(f.made(), c.device_made ? 1u : 0u);
    if (c.device_made) { EXPECT_TRUE(closed(f.device(0))) << "the new device was left open"; }
  }
}

TEST_F(TunAttachTest, WithoutTheSplitRuleTheStackStillRunsWithNoSuffix) {
  fake.failing["resolver"] = base::NewError("resolved is not running");
  TunTestAccess::Serve(*d, ctx());
  EXPECT_THAT(log.kinds(), ElementsAre("dns.split_unavailable", "tun.attached"));
  EXPECT_THAT(fake.suffixes, ElementsAre(""));
}

TEST_F(TunAttachTest, AStackThatFailsToStartClosesTheDevice) {
  fake.failing["start"] = base::NewError("driver refused");
  TunTestAccess::Serve(*d, ctx());
  EXPECT_THAT(log.kinds(), ElementsAre("dns.split", "tun.stopped"));
  EXPECT_TRUE(closed(fake.device(0)));
}

TEST_F(TunAttachTest, ADeadStackIsRebuiltOnlyAfterThirtySeconds) {
  TunTestAccess::Serve(*d, ctx());
  ASSERT_EQ(fake.made(), 1u);
  // Lived 29.9 s: taken down and not built again.
  clock.Advance(29900ms);
  fake.death(0)->Raise();
  ASSERT_TRUE(Eventually([&] { return log.last("tun.stopped").has_value(); }));
  EXPECT_THAT(log.kinds(), ElementsAre("dns.split", "tun.attached", "tun.died", "tun.stopped"));
  EXPECT_EQ(log.last("tun.died")->err.Message(), "the tunnel interface stopped carrying traffic");
  EXPECT_EQ(log.last("tun.stopped")->err.Message(),
            "it died 29.9s after being built, which is too soon to build again");
  EXPECT_TRUE(Eventually([&] { return closed(fake.device(0)); }));
  EXPECT_EQ(fake.made(), 1u);
}

TEST_F(TunAttachTest, AStackThatLivedThirtySecondsIsBuiltAgain) {
  TunTestAccess::Serve(*d, ctx());
  clock.Advance(30s);
  fake.death(0)->Raise();
  ASSERT_TRUE(Eventually([&] { return fake.made() == 2; }));
  ASSERT_TRUE(Eventually([&] { return log.kinds().size() == 5; }));
  EXPECT_THAT(log.kinds(),
              ElementsAre("dns.split", "tun.attached", "tun.died", "dns.split", "tun.attached"));
  EXPECT_TRUE(closed(fake.device(0)));
  EXPECT_FALSE(closed(fake.device(1)));
}

TEST_F(TunAttachTest, AnEndedContextClosesTheDeviceQuietly) {
  TunTestAccess::Serve(*d, ctx());
  cancel();
  ASSERT_TRUE(Eventually([&] { return closed(fake.device(0)); }));
  clock.Advance(1min);
  fake.death(0)->Raise();
  EXPECT_THAT(log.kinds(), ElementsAre("dns.split", "tun.attached"));
  EXPECT_EQ(fake.made(), 1u);
}

TEST_F(TunAttachTest, WithoutATunNothingHappens) {
  d->Tun.clear();
  TunTestAccess::Serve(*d, ctx());
  TunTestAccess::Forget(*d);
  EXPECT_THAT(fake.calls, IsEmpty());
  EXPECT_THAT(log.kinds(), IsEmpty());
}

TEST_F(TunAttachTest, KicksFoldAndWaitsAreReported) {
  tunKick& k = TunTestAccess::Kick(*d);
  k.send("net");
  k.send("resume");
  auto ch = k.ch();
  std::optional<std::string> got = ch->TryRecv();
  EXPECT_EQ(got, "net");
  EXPECT_FALSE(ch->TryRecv().has_value());

  tun::Retry r;
  r.attempt = 3;
  r.trigger = "resume";
  r.since = 61400ms;
  r.outcome = "refused";
  r.err = base::NewError("poll failed");
  TunTestAccess::WaitReport(*d, r);
  EXPECT_EQ(log.last("tun.waiting")->detail, "vt9 · #3 · resume · +1m1s · refused");
}

// ---- Network change ------------------------------------------------------------------------------

TEST(SameNetworkTest, Cases) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"eth0=10.0.0.2 via 10.0.0.2", "eth0=10.0.0.2 via 10.0.0.2", true},
      {"eth0=10.0.0.2 via 10.0.0.2", "eth0=10.0.0.2 via (could not ask)", true},
      {"eth0=10.0.0.2 via (could not ask)", "eth0=10.0.0.2 via 10.0.0.2", true},
      {"eth0=10.0.0.2 via 10.0.0.2", "eth0=10.0.0.2 via 10.0.0.3", false},
      {"eth0=10.0.0.2 via 10.0.0.2", "eth0=10.0.0.2 via 10.0.0.2 (another VPN)", false},
      {"eth0=10.0.0.2 via (could not ask)", "eth0=10.0.0.9 via (could not ask)", false},
      {"eth0=10.0.0.2", "eth0=10.0.0.2 via 10.0.0.2", false},
      {"", " via (could not ask)", true},
  };
  for (const Case& c : cases) EXPECT_EQ(sameNetwork(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(WayOutTermTest, LearntOnceThenCouldNotAsk) {
  auto d = TunTestAccess::Make();
  // Through the TUN itself before anything was learnt: an empty term.
  EXPECT_EQ(NetTestAccess::TermOf(*d, A("198.18.0.1"), false, true), "");
  EXPECT_EQ(NetTestAccess::TermOf(*d, A("10.0.0.2"), true, true), " via 10.0.0.2 (another VPN)");
  EXPECT_EQ(NetTestAccess::TermOf(*d, A("198.18.0.1"), false, true), " via (could not ask)");
  EXPECT_EQ(NetTestAccess::TermOf(*d, std::nullopt, false, false), " via (could not ask)");
}

stdnet::Interface iface(int index, std::string name, uint32_t flags, std::vector<std::string> ips) {
  stdnet::Interface i;
  i.index = index;
  i.name = std::move(name);
  i.flags = flags;
  for (const std::string& s : ips) i.addrs.push_back({A(s), 24});
  return i;
}

TEST(LocalAddressesTest, CountsWhatIsUpAndLeavesOutTheTunAndLinkLocal) {
  const uint32_t up = stdnet::kFlagUp;
  const std::vector<stdnet::Interface> ifaces = {
      iface(1, "lo", up | stdnet::kFlagLoopback, {"127.0.0.1"}),
      iface(2, "wlan0", up, {"192.168.1.20", "169.254.3.4", "fe80::1"}),
      iface(3, "eth0", up, {"10.0.0.5"}),
      iface(4, "vt9", up, {"198.18.0.1"}),
      iface(5, "docker0", up, {"172.17.0.1", "198.18.0.1"}),
      iface(6, "eth1", 0, {"10.9.9.9"}),
  };
  auto none = [](const stdnet::PlatformInterface&) { return std::pair{false, true}; };
  // Nothing known to be physical and nothing in use: every up interface counts but the TUN and
  // the excluded; never 198.18.0.1 or a link-local address.
  EXPECT_EQ(localAddressesFrom(ifaces, "vt9", {"docker*"}, none, {}),
            "eth0=10.0.0.5 wlan0=192.168.1.20");
  EXPECT_EQ(localAddressesFrom(ifaces, "vt9", {}, none, {}),
            "docker0=172.17.0.1 eth0=10.0.0.5 wlan0=192.168.1.20");
  // Nothing physical, one in use: that one alone.
  EXPECT_EQ(localAddressesFrom(ifaces, "vt9", {}, none, {"wlan0", "gone0"}), "wlan0=192.168.1.20");
  // Physical ones known: those and the unknown ones.
  auto phys = [](const stdnet::PlatformInterface& i) {
    if (i.name == "eth0") return std::pair{true, true};
    if (i.name == "wlan0") return std::pair{false, false};
    return std::pair{false, true};
  };
  EXPECT_EQ(localAddressesFrom(ifaces, "vt9", {}, phys, {}), "eth0=10.0.0.5 wlan0=192.168.1.20");
}

TEST(LocalAddressesTest, PhysicalIsADeviceLinkInSysfs) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("sysnet-" + std::to_string(::getpid()));
  fs::create_directories(root / "eth0" / "device");
  fs::create_directories(root / "veth1");
  stdnet::PlatformInterface i;
  i.name = "eth0";
  EXPECT_EQ(physicalInterfaceIn(root.string(), i), (std::pair{true, true}));
  i.name = "veth1";
  EXPECT_EQ(physicalInterfaceIn(root.string(), i), (std::pair{false, true}));
  i.name = "gone";
  EXPECT_EQ(physicalInterfaceIn(root.string(), i), (std::pair{false, false}));
  fs::remove_all(root);
}

// The repair over a scripted fingerprint, on the virtual clock.
class NetRepairTest : public testing::Test {
 protected:
  void SetUp() override {
    r.changes = [this] { return sub; };
    r.addrs = [this]() -> std::pair<std::string, base::Error> {
      std::lock_guard lk(mu);
      ++asked;
      return {fp, {}};
    };
    r.rewire = [] { return 2; };
    r.reopen = [this](const base::Context&) { ++reopened; };
    r.settled = [this] { return ++settles; };
    r.events = log.sink();
    r.clock = &clock;
    r.on_more = [this](int n) { more = n; };
  }
  void TearDown() override {
    cancel();
    if (task.joinable()) task.join();
  }
  void start() {
    task = std::thread([this] { r.run(ctx); });
    ASSERT_TRUE(Eventually([&] { return asked.load() == 1; }));
  }
  void setFP(std::string s) {
    std::lock_guard lk(mu);
    fp = std::move(s);
  }
  void notify() { (void)sub->TrySend(outside::Notice{}); }
  // Waits until the repair has armed `n` timers (its burst's two, or the settle timer).
  void timers(size_t n) { ASSERT_TRUE(clock.WaitForTimers(n, 5s)); }

  base::VirtualClock clock;
  eventLog log;
  netRepair r;
  std::shared_ptr<base::Chan<outside::Notice>> sub = base::MakeChan<outside::Notice>(1);
  std::mutex mu;
  std::string fp;
  std::atomic<int> asked{0}, reopened{0}, settles{0}, more{1};
  base::Context ctx = base::Background();
  base::CancelFunc cancel = [] {};
  std::thread task;
};

TEST_F(NetRepairTest, OneNotificationEndsItsBurstAfterAQuarterSecond) {
  auto [c, cc] = base::WithCancel(base::Background());
  ctx = c;
  cancel = cc;
  start();
  setFP("eth0=10.0.0.5 via 10.0.0.5");
  notify();
  timers(2);
  clock.Advance(249ms);
  EXPECT_EQ(asked.load(), 1);
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return log.last("network.changed").has_value(); }));
  EXPECT_EQ(log.last("network.changed")->detail,
            "(none) → eth0=10.0.0.5 via 10.0.0.5; 2 connection(s) waiting for signaling; 1 "
            "notification(s)");
  EXPECT_EQ(reopened.load(), 1);
}

TEST_F(NetRepairTest, AStreamOfNotificationsIsCutIntoBurstsOfThreeSeconds) {
  auto [c, cc] = base::WithCancel(base::Background());
  ctx = c;
  cancel = cc;
  r.settled = nullptr;  // no settle timer ever
  start();
  setFP("eth0=10.0.0.5");
  notify();
  timers(2);
  // Every 100 ms: the burst never goes quiet, so the 3 s ceiling ends it with 30 notices.
  for (int i = 2; i <= 30; ++i) {
    clock.Advance(100ms);
    EXPECT_EQ(asked.load(), 1) << "the burst ended early, at notice " << i;
    notify();
    ASSERT_TRUE(Eventually([&] { return more.load() == i; }));
  }
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return log.last("network.changed").has_value(); }));
  EXPECT_THAT(log.last("network.changed")->detail, HasSubstr("; 30 notification(s)"));
}

TEST_F(NetRepairTest, SettledFifteenSecondsAfterTheLastMove) {
  auto [c, cc] = base::WithCancel(base::Background());
  ctx = c;
  cancel = cc;
  start();
  setFP("eth0=10.0.0.5 via 10.0.0.5");
  notify();
  timers(2);
  clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return log.kinds().size() == 1; }));
  timers(1);
  // A second move 10 s later puts the settling back to 15 s after it.
  clock.Advance(10s);
  setFP("wlan0=192.168.1.20 via 192.168.1.20");
  notify();
  timers(3);
  clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return log.kinds().size() == 2; }));
  EXPECT_EQ(log.last("network.changed")->detail,
            "eth0=10.0.0.5 via 10.0.0.5 → wlan0=192.168.1.20 via 192.168.1.20; 2 connection(s) "
            "waiting for signaling; 1 notification(s)");
  timers(1);
  clock.Advance(14999ms);
  EXPECT_FALSE(log.last("network.settled").has_value());
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return log.last("network.settled").has_value(); }));
  EXPECT_EQ(log.last("network.settled")->detail, "1");
}

TEST_F(NetRepairTest, TheSameNetworkNudgesSignalingOnlyWhenItIsDown) {
  auto [c, cc] = base::WithCancel(base::Background());
  ctx = c;
  cancel = cc;
  setFP("eth0=10.0.0.5 via (could not ask)");
  std::atomic<bool> down{false};
  r.nudge = [&] { return down.load(); };
  start();
  setFP("eth0=10.0.0.5 via 10.0.0.5");
  notify();
  timers(2);
  clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return asked.load() == 2; }));
  // Signaling connected: nothing. The fingerprint with the address is kept.
  down = true;
  setFP("eth0=10.0.0.5 via (could not ask)");
  notify();
  timers(2);
  clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return log.kinds().size() == 1; }));
  EXPECT_THAT(log.kinds(), ElementsAre("network.nudged_signaling"));
  EXPECT_EQ(log.last("network.nudged_signaling")->detail, "1");
  // The kept fingerprint is the one with the address: another address is a move.
  setFP("eth0=10.0.0.5 via 10.0.0.6");
  notify();
  timers(2);
  clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return log.last("network.changed").has_value(); }));
  EXPECT_THAT(log.last("network.changed")->detail,
              HasSubstr("eth0=10.0.0.5 via 10.0.0.5 → eth0=10.0.0.5 via 10.0.0.6"));
}

// The daemon's end and a timer coming due at the same moment: the wait sees both ready and picks
// one at random, and whichever it sees first, nothing settles or reopens once the context has
// ended. Each way is tried a number of times.
TEST(NetRepairEndTest, NothingSettlesOrReopensOnceTheContextHasEnded) {
  for (const bool in_burst : {false, true}) {
    SCOPED_TRACE(in_burst ? "the end comes as a burst goes quiet"
                          : "the end comes as the settle timer fires");
    for (int round = 0; round < 16; ++round) {
      base::VirtualClock clock;
      eventLog log;
      auto sub = base::MakeChan<outside::Notice>(1);
      std::mutex mu;
      std::string fp = "eth0=10.0.0.5 via 10.0.0.1";
      auto [ctx, cancel] = base::WithCancel(base::Background());
      std::atomic<bool> ended{false};
      std::atomic<int> late{0}, asked{0};
      // Ends the context, then brings the timer's moment: both are ready for the next wait.
      auto end = [&, cancel = cancel](base::Duration due) {
        cancel();
        ended = true;
        clock.Advance(due);
      };
      netRepair r;
      r.changes = [sub] { return sub; };
      r.addrs = [&]() -> std::pair<std::string, base::Error> {
        std::lock_guard lk(mu);
        ++asked;
        return {fp, {}};
      };
      r.rewire = [] { return 0; };
      r.reopen = [&](const base::Context&) { late += ended ? 1 : 0; };
      r.settled = [&] {
        late += ended ? 1 : 0;
        return 0;
      };
      r.nudge = [&] {
        if (!in_burst) end(kNetQuiet);
        return false;
      };
      r.on_more = [&](int) {
        if (in_burst) end(kBurstQuiet);
      };
      r.events = log.sink();
      r.clock = &clock;
      std::thread task([&, ctx = ctx] { r.run(ctx); });
      struct Joined {
        std::thread& t;
        base::CancelFunc cancel;
        ~Joined() {
          cancel();
          if (t.joinable()) t.join();
        }
      } joined{task, cancel};
      ASSERT_TRUE(Eventually([&] { return asked.load() == 1; }));
      // A move: reopened, and the settle timer armed.
      {
        std::lock_guard lk(mu);
        fp = "wlan0=192.168.1.20 via 192.168.1.1";
      }
      sub->Send(outside::Notice{});
      ASSERT_TRUE(clock.WaitForTimers(2, 5s));
      clock.Advance(kBurstQuiet);
      ASSERT_TRUE(Eventually([&] { return log.last("network.changed").has_value(); }));
      ASSERT_TRUE(clock.WaitForTimers(1, 5s));
      if (in_burst) {
        // Another move whose burst hears a second notice, at which the daemon ends.
        {
          std::lock_guard lk(mu);
          fp = "eth1=10.1.0.5 via 10.1.0.1";
        }
        sub->Send(outside::Notice{});
        ASSERT_TRUE(clock.WaitForTimers(3, 5s));
        sub->Send(outside::Notice{});
      } else {
        // The same network again: its nudge is where the daemon ends.
        sub->Send(outside::Notice{});
        ASSERT_TRUE(clock.WaitForTimers(3, 5s));
        clock.Advance(kBurstQuiet);
      }
      task.join();
      EXPECT_TRUE(ended);
      EXPECT_EQ(late.load(), 0) << "round " << round;
      if (late.load() != 0) break;
    }
  }
}

TEST(NetWatchTest, ResumesAreReportedAndKickTheTun) {
  auto d = TunTestAccess::Make();
  eventLog log;
  d->Events = log.sink();
  auto ch = base::MakeChan<std::string>(1);
  NetTestAccess::Resume(*d, ch);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, ctx = ctx] { NetTestAccess::WatchResume(*d, ctx); });
  ch->Send(std::string(outside::kAutomatic));
  ASSERT_TRUE(Eventually([&] { return log.last("machine.resumed").has_value(); }));
  EXPECT_EQ(log.last("machine.resumed")->detail, "automatic");
  // The kick follows the event, from the watcher's thread.
  std::optional<std::string> kicked;
  ASSERT_TRUE(Eventually([&] { return (kicked = TunTestAccess::Kick(*d).ch()->TryRecv()).has_value(); }));
  EXPECT_EQ(*kicked, "resume");
  cancel();
  t.join();

  // A suspend watcher that fails is a suspend watch's failure; an unsupported one says nothing.
  NetTestAccess::Suspend(*d, base::NewError("no bus"));
  NetTestAccess::WatchSuspend(*d, base::Background());
  EXPECT_EQ(log.last("suspend.watch_failed")->err.Message(), "no bus");
  EXPECT_FALSE(log.last("network.watch_failed").has_value());
  NetTestAccess::Suspend(*d, outside::ErrUnsupported);
  const size_t before = log.kinds().size();
  NetTestAccess::WatchSuspend(*d, base::Background());
  EXPECT_EQ(log.kinds().size(), before);
}

// ---- The DNS carry probe -------------------------------------------------------------------------

TEST(DNSProbeTest, TroubleIsWrittenAtOnceThenAtMostOnceASecond) {
  base::VirtualClock clock;
  dnsProbe p(clock);
  std::vector<std::string> lines;
  p.setOut([&](const std::string& l) { lines.push_back(l); });
  auto no_exit = [] { return std::string(); };

  // Not carried, by the exit and good lookups: never a line.
  p.verdict("example.com", 0, no_exit);
  p.verdict("example.org", 2, no_exit);
  p.upstream("example.com", {A("93.184.216.34")}, 20ms, {}, {}, "");
  p.flush();
  EXPECT_THAT(lines, IsEmpty());

  p.verdict("nas.example", 1, no_exit);
  p.flush();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "dns probe: in 0s — carry: 1 not-carried · 1 by-device · 1 by-exit | upstream: 1 ok · "
            "0 empty · 0 failed · last: placeholder-suspect name=\"nas.example\" "
            "verdict=CarriedByDevice exit=off");
  clock.Advance(200ms);
  p.verdict("nas", 1, no_exit);  // no dot: no sample
  p.flush();
  EXPECT_EQ(lines.size(), 1u);
  clock.Advance(800ms);
  p.upstream("gone.example", {}, 1500ms, {}, {}, "");
  p.flush();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "dns probe: in 1s — carry: 0 not-carried · 1 by-device · 0 by-exit | upstream: 0 ok · "
            "1 empty · 0 failed · last: upstream-empty name=\"gone.example\" after 1.5s asking "
            "[]: answered with no v4 address · socket ");
  clock.Advance(1500ms);
  p.verdict("example.com", 0, no_exit);
  p.flush();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "dns probe: answering again — in 1.5s — carry: 1 not-carried · 0 by-device · 0 "
            "by-exit | upstream: 0 ok · 0 empty · 0 failed");
  clock.Advance(5s);
  p.verdict("example.com", 0, no_exit);
  p.flush();
  EXPECT_EQ(lines.size(), 3u) << "quiet until the next trouble";
}

TEST(DNSProbeTest, FailedLookupsAndAnExitInUse) {
  base::VirtualClock clock;
  dnsProbe p(clock);
  p.verdict("nas.example", 1, [] { return std::string("nas"); });
  std::string l = p.line(clock.Now());
  EXPECT_THAT(l, HasSubstr("1 by-device"));
  EXPECT_THAT(l, testing::Not(HasSubstr("last:")));
  clock.Advance(1s);
  p.upstream("x.example", {}, 3ms, base::NewError("i/o timeout"), {}, "");
  EXPECT_THAT(p.line(clock.Now()),
              HasSubstr("1 failed · last: upstream-failed name=\"x.example\" after 3ms asking []: "
                        "i/o timeout · socket "));
}

// ---- Own lookups and the interfaces in use -------------------------------------------------------

TEST(OwnLookupsTest, InterfacesInUseAreLookedUpOnceASecond) {
  base::VirtualClock clock;
  auto d = TunTestAccess::Make(clock);
  std::atomic<int> lookups{0};
  NetTestAccess::WayOutInterface(*d, [&]() -> std::optional<std::string> {
    ++lookups;
    return "eth0";
  });
  EXPECT_THAT(NetTestAccess::InUse(*d), ElementsAre("eth0"));
  clock.Advance(300ms);
  EXPECT_THAT(NetTestAccess::InUse(*d), ElementsAre("eth0"));
  EXPECT_EQ(lookups.load(), 1);
  clock.Advance(700ms);
  (void)NetTestAccess::InUse(*d);
  EXPECT_EQ(lookups.load(), 2);
  NetTestAccess::Narrow(*d, false);
  EXPECT_THAT(NetTestAccess::InUse(*d), IsEmpty());
  EXPECT_EQ(lookups.load(), 2);
}

// A way out through loopback (the STUN server on this machine) narrows nothing: ICE gathers no
// candidates there, so narrowing to it would leave every connection without one.
TEST(OwnLookupsTest, AWayOutThroughLoopbackNarrowsNothing) {
  base::VirtualClock clock;
  auto d = TunTestAccess::Make(clock);
  NetTestAccess::WayOutInterface(*d, [] { return std::optional<std::string>("lo"); });
  EXPECT_THAT(NetTestAccess::InUse(*d), IsEmpty());
}

TEST(OwnLookupsTest, PinnedLazilyOnAMachineWithoutAWayOut) {
  base::VirtualClock clock;
  {
    auto d = TunTestAccess::Make(clock);
    // Without a TUN nothing is pinned.
    EXPECT_FALSE(NetTestAccess::Pin(*d, [](const std::string&) -> base::Result<std::string> {
      return base::Fail(outside::ErrNoDefaultRoute);
    }));
    EXPECT_FALSE(NetTestAccess::Pinned(*d));
  }
  {
    auto d = TunTestAccess::Make(clock);
    d->Tun = "vt9";
    // Offline at start: the start goes on, and the lookups go through the outside resolver.
    EXPECT_FALSE(NetTestAccess::Pin(*d, [](const std::string&) -> base::Result<std::string> {
      return base::Fail(outside::ErrNoDefaultRoute);
    }));
    EXPECT_TRUE(NetTestAccess::Pinned(*d));
    NetTestAccess::Unpin();
  }
  {
    auto d = TunTestAccess::Make(clock);
    d->Tun = "vt9";
    // Another failure of the way out ends the start.
    EXPECT_TRUE(NetTestAccess::Pin(*d, [](const std::string&) -> base::Result<std::string> {
      return base::Fail(base::NewError("netlink refused"));
    }));
    // An interface that is not there fails its check.
    EXPECT_TRUE(NetTestAccess::Pin(*d, [](const std::string&) -> base::Result<std::string> {
      return std::string("nosuch0");
    }));
    EXPECT_FALSE(NetTestAccess::Pinned(*d));
  }
}

// The where-we-go report against the development control server on a loopback port, whose
// whoami answers with the address it saw the request come from. The exit is a tunnel twin whose
// far side dials from 127.0.0.2, so an answer through the exit is told apart from a direct one.
class WhereWeGoTest : public testing::Test {
 protected:
  void SetUp() override {
    d = TunTestAccess::Make();
    d->Directory = directory::Cache::New(
        [](const base::Context&) -> base::Result<directory::DeviceList> {
          directory::Device nas;
          nas.device_id = "dev-nas";
          nas.name = "nas";
          nas.online = true;
          return directory::DeviceList{nas};
        },
        [] { return std::string("dev-self"); });
    proxytest::TwinTunnelsOptions o;
    o.b_local.dial = [](const base::Context&, std::string_view address) {
      return controlserver::testing::DialFrom("127.0.0.2", std::string(address));
    };
    twin = std::make_unique<proxytest::TwinTunnels>(std::move(o));
  }
  void TearDown() override { cancel(); }

  // Binds the local proxy; every stream it opens is counted and goes over the twin.
  void BindProxy() {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    NetTestAccess::ServeProxy(
        *d, ctx, proxy::WithStatus([this](std::string_view device) -> proxy::OpenFunc {
          return [this, device = std::string(device)](const base::Context& c,
                                                      const proxy::Target& target) {
            {
              std::lock_guard lk(mu);
              opened.push_back(device + " " + target.host + ":" + std::to_string(target.port));
            }
            return twin->a->Open(c, target);
          };
        }));
    ASSERT_FALSE(d->ProxyAddress().empty());
  }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu);
    return opened;
  }

  controlserver::testing::Env env;
  std::shared_ptr<Daemon> d;
  std::unique_ptr<proxytest::TwinTunnels> twin;
  base::Context ctx;
  base::CancelFunc cancel = [] {};
  std::mutex mu;
  std::vector<std::string> opened;
};

// A report's fields in one line, so that a case reads as one expectation.
std::string Fields(const localapi::AddressReport& r) {
  return base::Sprintf("direct=%q direct_error=%q exit=%q exit_error=%q device=%q on=%v", r.direct,
                       r.direct_error, r.exit, r.exit_error, r.exit_device, r.exit_on);
}

TEST_F(WhereWeGoTest, SignedOutAsksNothing) {
  NetTestAccess::Exit(*d, "nas", true);
  BindProxy();
  localapi::AddressReport r = d->CheckAddresses(base::Background());
  EXPECT_EQ(Fields(r), R"(direct="" direct_error="not logged in" exit="" )"
                       R"(exit_error="not logged in" device="nas" on=true)");
  EXPECT_THAT(Opened(), IsEmpty());
}

TEST_F(WhereWeGoTest, WithTheProxyUnboundOnlyTheDirectQuestionIsAsked) {
  d->API = std::make_shared<client::Client>(env.url());
  NetTestAccess::Exit(*d, "nas", true);
  localapi::AddressReport r = d->CheckAddresses(base::Background());
  EXPECT_EQ(Fields(r), R"(direct="127.0.0.1" direct_error="" exit="" )"
                       R"(exit_error="nothing is listening for applications on this machine" )"
                       R"(device="nas" on=true)");
}

TEST_F(WhereWeGoTest, ThroughTheExitTheServerSeesTheExitsAddress) {
  d->API = std::make_shared<client::Client>(env.url());
  NetTestAccess::Exit(*d, "nas", true);
  BindProxy();
  localapi::AddressReport r = d->CheckAddresses(base::Background());
  EXPECT_EQ(Fields(r), R"(direct="127.0.0.1" direct_error="" exit="127.0.0.2" exit_error="" )"
                       R"(device="nas" on=true)");
  EXPECT_THAT(Opened(), ElementsAre("nas " + env.host()));
  // A second report asks again: the client keeps no connection through the proxy.
  r = d->CheckAddresses(base::Background());
  EXPECT_EQ(r.exit, "127.0.0.2");
  EXPECT_EQ(Opened().size(), 2u);
}

// With no exit chosen the local proxy dials any name that is no device straight from this
// machine, so the proxied question comes back with the direct address and no tunnel is used.
TEST_F(WhereWeGoTest, WithNoExitTheProxiedQuestionLeavesDirectly) {
  d->API = std::make_shared<client::Client>(env.url());
  BindProxy();
  localapi::AddressReport r = d->CheckAddresses(base::Background());
  EXPECT_EQ(Fields(r), R"(direct="127.0.0.1" direct_error="" exit="127.0.0.1" exit_error="" )"
                       R"(device="" on=false)");
  EXPECT_THAT(Opened(), IsEmpty());
}

// A proxy that takes the CONNECT and never answers: the proxied question ends at its 10 s limit
// on the daemon's clock, and the report still comes back with the direct address.
TEST_F(WhereWeGoTest, AProxyThatNeverAnswersEndsAtTheLimit) {
  base::VirtualClock clock;
  auto slow = TunTestAccess::Make(clock);
  slow->API = std::make_shared<client::Client>(env.url());
  NetTestAccess::Exit(*slow, "nas", true);
  auto listener = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  std::promise<std::shared_ptr<base::net::Conn>> accepted;
  std::thread acceptor([&] {
    auto c = (*listener)->Accept();
    accepted.set_value(c ? *c : nullptr);
  });
  NetTestAccess::ProxyAt(*slow, (*listener)->LocalAddr().String());
  auto report =
      std::async(std::launch::async, [&] { return slow->CheckAddresses(base::Background()); });
  // The direct question is over once the proxy is dialled.
  std::shared_ptr<base::net::Conn> held = accepted.get_future().get();
  acceptor.join();
  ASSERT_TRUE(held);
  clock.Advance(9s);
  EXPECT_EQ(report.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(report.wait_for(60s), std::future_status::ready) << "the report outlived its limit";
  localapi::AddressReport r = report.get();
  EXPECT_EQ(r.direct, "127.0.0.1");
  EXPECT_EQ(r.exit, "");
  // The limit may end the dial inside the HTTP client or the wait for the proxy's answer; either
  // way the proxied question fails and the report is not held.
  EXPECT_NE(r.exit_error, "");
  (void)held->Close();
  (void)(*listener)->Close();
}

}  // namespace
}  // namespace vantrel::app
