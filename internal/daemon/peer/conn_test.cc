#include "internal/daemon/peer/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/peer/machine_test.h"
#include "internal/daemon/peer/peer_testutil.h"
#include "rtc/webrtc/sctp_transport.h"

namespace vantrel::peer {
namespace {

using base::testwait::Eventually;
using Recorded = testutil::Events;
using testutil::testIdentity;

Config baseConfig(Recorded* rec, std::string peer = "peer-b") {
  Config c;
  c.Identity = testIdentity();
  c.ExpectedFingerprint = "sha-256 00";
  c.PeerID = std::move(peer);
  c.SelfID = "self";
  c.Send = [](const protocol::Envelope&) { return base::Error(); };
  if (rec) c.Events = rec->emit();
  return c;
}

// Sets or clears environment variables for one scope.
class Env {
 public:
  void set(const char* name, const char* value) {
    names_.push_back(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (const auto* n : names_) ::unsetenv(n);
  }

 private:
  std::vector<const char*> names_;
};

TEST(ConnNew, RefusesWithoutExpectedFingerprint) {
  Recorded rec;
  auto cfg = baseConfig(&rec);
  cfg.ExpectedFingerprint.clear();
  auto c = Conn::New(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "no expected fingerprint for the peer; refusing to connect unverified");
  EXPECT_TRUE(rec.all().empty());  // refused before anything was set up

  cfg = baseConfig(&rec);
  cfg.Identity.certificate = "not DER";
  auto bad = Conn::New(cfg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse own certificate: "))
      << bad.error().Message();
}

// A new connection presents the certificate the identity holds parsed, as made and as loaded
// again; one that does not hold the identity's DER (edited by hand), or none at all, has the DER
// parsed instead, and a malformed DER is refused.
TEST(OwnCertificate, TheIdentitysParsedCertificateWhileItIsTheSame) {
  auto dir = std::filesystem::temp_directory_path() /
             ("peer-own-certificate-test-" + std::to_string(::getpid()));
  auto made = identity::LoadOrCreate(dir.string());
  auto loaded = identity::LoadOrCreate(dir.string());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(made->certificate, loaded->certificate);
  auto der = [](const webrtc::X509Certificate& c) {
    int n = i2d_X509(c.get(), nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(c.get(), &p);
    return out;
  };

  for (const identity::Identity* id : {&*made, &*loaded}) {
    ASSERT_NE(id->parsed, nullptr);
    auto c = ownCertificate(*id);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->get(), id->parsed.get()) << "parsed again";
    EXPECT_EQ(der(*c), id->certificate);
  }

  identity::Identity edited = *made;
  edited.certificate = testIdentity().certificate;
  ASSERT_NE(edited.certificate, made->certificate);
  auto other = ownCertificate(edited);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(other->get(), made->parsed.get());
  EXPECT_EQ(der(*other), edited.certificate);

  identity::Identity by_hand;
  by_hand.certificate = made->certificate;
  auto parsed = ownCertificate(by_hand);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(der(*parsed), made->certificate);
  for (std::string bad : {std::string("not DER"),
                          made->certificate.substr(0, made->certificate.size() - 1)}) {
    edited.certificate = bad;
    EXPECT_FALSE(ownCertificate(edited));
  }
}

TEST(ConnSettings, SCTPEnvironmentTable) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::function<void(const webrtc::SettingEngine&)> check;
  };
  const auto bufIs = [](uint32_t v) {
    return [v](const webrtc::SettingEngine& se) { EXPECT_EQ(se.sctp.maxReceiveBufferSize, v); };
  };
  const auto lossTolerant = [](bool v) {
    return [v](const webrtc::SettingEngine& se) { EXPECT_EQ(se.sctp.lossTolerant, v); };
  };
  const auto hol = [](bool v) {
    return [v](const webrtc::SettingEngine& se) { EXPECT_EQ(se.sctp.holDuplicate, v); };
  };
  const auto cc = [](std::string v) {
    return [v](const webrtc::SettingEngine& se) { EXPECT_EQ(se.sctp.congestionControl, v); };
  };
  const Case cases[] = {
      {"VANTREL_SCTP_RECV_BUF", nullptr, bufIs(4194304)},
      {"VANTREL_SCTP_RECV_BUF", "0", bufIs(4194304)},
      {"VANTREL_SCTP_RECV_BUF", "lots", bufIs(4194304)},
      {"VANTREL_SCTP_RECV_BUF", "4294967296", bufIs(4194304)},
      {"VANTREL_SCTP_RECV_BUF", "-5", bufIs(4194304)},
      {"VANTREL_SCTP_RECV_BUF", "+5", bufIs(4194304)},
      {"VANTREL_SCTP_RECV_BUF", "4294967295", bufIs(4294967295u)},
      {"VANTREL_SCTP_RECV_BUF", "65536", bufIs(65536)},
      {"VANTREL_SCTP_LOSS_TOLERANT", nullptr, lossTolerant(true)},
      {"VANTREL_SCTP_LOSS_TOLERANT", "false", lossTolerant(true)},
      {"VANTREL_SCTP_LOSS_TOLERANT", "", lossTolerant(true)},
      {"VANTREL_SCTP_LOSS_TOLERANT", "0", lossTolerant(false)},
      {"VANTREL_SCTP_HOL_DUP", nullptr, hol(false)},
      {"VANTREL_SCTP_HOL_DUP", "true", hol(false)},
      {"VANTREL_SCTP_HOL_DUP", "1", hol(true)},
      {"VANTREL_SCTP_CC", nullptr, cc("bbr")},
      {"VANTREL_SCTP_CC", "", cc("bbr")},
      {"VANTREL_SCTP_CC", "Reno ", cc("Reno ")},
      {"VANTREL_SCTP_MIN_CWND", "0",
       [](const webrtc::SettingEngine& se) { EXPECT_EQ(se.sctp.minCwnd, 0u); }},
      {"VANTREL_SCTP_MIN_CWND", "12000",
       [](const webrtc::SettingEngine& se) { EXPECT_EQ(se.sctp.minCwnd, 12000u); }},
      {"VANTREL_SCTP_CA_STEP", "x",
       [](const webrtc::SettingEngine& se) { EXPECT_EQ(se.sctp.cwndCAStep, 0u); }},
      {"VANTREL_SCTP_CA_STEP", "1400",
       [](const webrtc::SettingEngine& se) { EXPECT_EQ(se.sctp.cwndCAStep, 1400u); }},
      {"VANTREL_SCTP_RTO_MIN_MS", "0",
       [](const webrtc::SettingEngine& se) { EXPECT_EQ(se.sctp.rtoMin, base::Duration{}); }},
      {"VANTREL_SCTP_RTO_MIN_MS", "150",
       [](const webrtc::SettingEngine& se) {
         EXPECT_EQ(se.sctp.rtoMin, std::chrono::milliseconds(150));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
    Env env;
    env.set(c.name, c.value);
    webrtc::SettingEngine se;
    applySCTPEnvironment(se);
    c.check(se);
  }
}

TEST(ConnSettings, RelayWait) {
  EXPECT_EQ(relayWaitFor(-std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(relayWaitFor(base::Duration{}), std::chrono::seconds(4));
  EXPECT_EQ(relayWaitFor(std::chrono::seconds(3)), std::chrono::seconds(3));
}

TEST(ConnSettings, SuitesInOrder) {
  EXPECT_EQ(
      std::vector<uint16_t>(dtlsCipherSuites.begin(), dtlsCipherSuites.end()),
      (std::vector<uint16_t>{0xCCA9, 0xCCA8, 0xC02B, 0xC02F, 0xC00A, 0xC014, 0xC02C, 0xC030}));
}

TEST(ConnNew, RenominationEventsAndSettingEvents) {
  for (bool automatic : {false, true}) {
    Recorded rec;
    auto cfg = baseConfig(&rec);
    cfg.Renominate = automatic;
    auto c = Conn::New(cfg);
    ASSERT_TRUE(c) << c.error().Message();
    const std::vector<std::string> want = automatic
                                              ? std::vector<std::string>{"automatic", "manual"}
                                              : std::vector<std::string>{"manual"};
    EXPECT_EQ(rec.details("ice.renomination_on"), want);
    for (const auto& e : rec.all()) EXPECT_EQ(e.peer_id, "peer-b");
    testutil::closeAndWait(**c);
  }
  // The two calls leave renomination on and automatic renomination off either way.
  for (bool automatic : {false, true}) {
    webrtc::SettingEngine se;
    if (automatic) { ASSERT_FALSE(se.SetICERenomination()); }
    ASSERT_FALSE(se.SetICERenomination({webrtc::WithManualRenomination()}));
    EXPECT_TRUE(se.renomination.enabled);
    EXPECT_FALSE(se.renomination.automatic);
  }

  Recorded rec;
  auto cfg = baseConfig(&rec);
  cfg.ForceRelay = true;
  cfg.DropPrivateRemoteCandidates = true;
  cfg.ExcludeInterfaces = {"wg*", "tun*"};
  auto c = Conn::New(cfg);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(rec.details("ice.excluded"), std::vector<std::string>{"wg*, tun*"});
  EXPECT_EQ(rec.details("ice.private_dropped"), std::vector<std::string>{""});
  EXPECT_EQ(rec.details("ice.force_relay"), std::vector<std::string>{""});
  EXPECT_TRUE(rec.details("ice.interfaces_in_use").empty());
  testutil::closeAndWait(**c);
}

TEST(ConnNew, InterfacesInUseEvents) {
  auto have = interfacesNow();
  ASSERT_TRUE(have);
  {
    Recorded rec;
    auto cfg = baseConfig(&rec);
    cfg.InterfacesInUse = [] { return std::vector<std::string>{"nope0", "nope\"1"}; };
    auto c = Conn::New(cfg);
    ASSERT_TRUE(c);
    EXPECT_EQ(rec.details("ice.interfaces_in_use"),
              std::vector<std::string>{base::Sprintf(
                  "narrowing nothing — told 2 name(s) \"nope0,nope\\\"1\", this machine lists %d "
                  "interface(s) (<nil>)",
                  have->size())});
    testutil::closeAndWait(**c);
  }
  {
    Recorded rec;
    auto cfg = baseConfig(&rec);
    const std::string real = (*have)[0].name;
    cfg.InterfacesInUse = [real] { return std::vector<std::string>{"nope0", real}; };
    auto c = Conn::New(cfg);
    ASSERT_TRUE(c);
    EXPECT_EQ(rec.details("ice.interfaces_in_use"), std::vector<std::string>{real});
    testutil::closeAndWait(**c);
  }
}

TEST(InterfacesToUse, Table) {
  const std::vector<stdnet::Interface> machine = [] {
    std::vector<stdnet::Interface> v(2);
    v[0].name = "eth0";
    v[1].name = "wlan0";
    return v;
  }();
  using R = base::Result<std::vector<stdnet::Interface>>;
  const R ok(machine);
  const R failed(base::Fail(base::NewError("no netlink")));
  using V = std::vector<std::string>;
  EXPECT_EQ(InterfacesToUse({}, ok), V{});
  EXPECT_EQ(InterfacesToUse({}, failed), V{});
  EXPECT_EQ(InterfacesToUse({"x", "ppp0"}, failed), (V{"x", "ppp0"}));
  EXPECT_EQ(InterfacesToUse({"wlan0", "ETH0", "eth0", "nope"}, ok), (V{"wlan0", "eth0"}));
}

// The interface filter New installs: exclusion patterns first, then the narrowing to the
// interfaces in use, read anew for every name.
TEST(InterfaceFilter, Table) {
  const auto eth = machine(
      {ifc(1, "lo", true), ifc(2, "eth0", true), ifc(3, "eth1", true), ifc(4, "wg0", true)});
  stdnet::Platform unreadable;
  unreadable.interfaces = [] {
    return base::Result<std::vector<stdnet::PlatformInterface>>(
        base::Fail(base::NewError("no netlink")));
  };
  using Names = std::vector<std::string>;
  const auto told = [](Names n) { return [n] { return n; }; };
  struct Case {
    const char* what;
    Names patterns;
    std::function<Names()> inUse;
    const stdnet::Platform* platform;
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"excluded", {"wg*", "tun*"}, nullptr, &eth, "WG0", false},
      {"not excluded", {"wg*", "tun*"}, nullptr, &eth, "eth0", true},
      {"excluded although in use", {"wg*"}, told({"wg0", "eth0"}), &eth, "wg0", false},
      {"in use", {"wg*"}, told({"wg0", "eth0"}), &eth, "eth0", true},
      {"not in use", {"wg*"}, told({"wg0", "eth0"}), &eth, "eth1", false},
      {"narrowed by exact name", {}, told({"eth0"}), &eth, "ETH0", false},
      {"told only names the machine lacks", {}, told({"ppp0"}), &eth, "eth1", true},
      {"told nothing", {}, told({}), &eth, "eth1", true},
      {"unreadable machine: told names trusted", {}, told({"ppp0"}), &unreadable, "ppp0", true},
      {"unreadable machine: others refused", {}, told({"ppp0"}), &unreadable, "eth0", false},
      {"excluded on an unreadable machine", {"ppp*"}, told({"ppp0"}), &unreadable, "ppp0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keepInterface(c.name, c.patterns, c.inUse, *c.platform), c.want) << c.what;
    auto filter = interfaceFilter(c.patterns, c.inUse, *c.platform);
    ASSERT_TRUE(filter) << c.what;
    EXPECT_EQ(filter(c.name), c.want) << c.what;
  }
  EXPECT_FALSE(interfaceFilter({}, nullptr, eth));

  // The interfaces in use are asked again for every name: the filter follows the routes.
  auto now = std::make_shared<Names>(Names{"eth0"});
  auto follow = interfaceFilter(
      {}, [now] { return *now; }, eth);
  EXPECT_TRUE(follow("eth0"));
  EXPECT_FALSE(follow("eth1"));
  *now = {"eth1"};
  EXPECT_FALSE(follow("eth0"));
  EXPECT_TRUE(follow("eth1"));
}

// With DropPrivateRemoteCandidates, private and loopback addresses are refused before the
// filter behind (the loop guard) is asked; link-local and public ones are its to decide.
TEST(RemoteFilter, PrivateRefusedFirst) {
  struct Case {
    const char* ip;
    bool refused;
  };
  const Case cases[] = {
      {"192.168.1.5", true},  {"127.0.0.1", true},    {"10.1.2.3", true},
      {"172.16.0.1", true},   {"172.31.255.1", true}, {"fc00::1", true},
      {"fd12::1", true},      {"::1", true},          {"::ffff:192.168.1.5", true},
      {"169.254.1.1", false}, {"fe80::1", false},     {"172.32.0.1", false},
      {"203.0.113.9", false}, {"2001:db8::9", false},
  };
  for (bool behind : {true, false}) {
    for (const auto& c : cases) {
      int asked = 0;
      auto filter = refusePrivate([&](std::span<const uint8_t>) {
        ++asked;
        return behind;
      });
      auto ip = base::net::IP::Parse(c.ip);
      ASSERT_TRUE(ip) << c.ip;
      const std::vector<uint8_t> raw = ip->Is4() ? [&] {
        const auto b = ip->As4();
        return std::vector<uint8_t>(b.begin(), b.end());
      }() : std::vector<uint8_t>(ip->Bytes16().begin(), ip->Bytes16().end());
      EXPECT_EQ(filter(raw), c.refused ? false : behind) << c.ip;
      EXPECT_EQ(asked, c.refused ? 0 : 1) << c.ip;
    }
  }
  // The real loop guard behind it is not asked about a private address, so it never tells of it.
  Recorded rec;
  auto loop = std::make_shared<loopGuard>(rec.emit(), "peer-b");
  auto filter = refusePrivate([loop](std::span<const uint8_t> raw) { return loop->keep(raw); });
  EXPECT_FALSE(filter(base::net::IP::Parse("127.0.0.1")->As4()));
  EXPECT_TRUE(rec.all().empty());
}

TEST(ConnClose, IdempotentAndTornDownAfterTeardown) {
  Recorded rec;
  auto c = Conn::New(baseConfig(&rec));
  ASSERT_TRUE(c);
  auto conn = *c;
  EXPECT_FALSE(conn->Closed().Raised());
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(conn->Closed().Raised());
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(conn->TornDown().WaitFor(base::testwait::kPatience));
  EXPECT_EQ(conn->States().pc, webrtc::PeerConnectionState::kClosed);
  EXPECT_FALSE(conn->EverConnected());
  EXPECT_FALSE(conn->RouteIsDead());
  EXPECT_FALSE(conn->Reconnecting());
  EXPECT_EQ(conn->DataChannel(), nullptr);
}

// An owner follows the close through hooks rather than a task waiting on the signal: each runs
// once, whether given before the close or after it, and none before it.
TEST(ConnClose, HooksRunOnceAtTheClose) {
  Recorded rec;
  auto c = Conn::New(baseConfig(&rec));
  ASSERT_TRUE(c);
  auto conn = *c;
  std::atomic<int> before{0}, after{0};
  for (int i = 0; i < 2; ++i) conn->OnClosed([&] { ++before; });
  EXPECT_EQ(before, 0);
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Close());
  ASSERT_TRUE(Eventually([&] { return before == 2; }));
  conn->OnClosed([&] { ++after; });
  ASSERT_TRUE(Eventually([&] { return after == 1; }));
  EXPECT_TRUE(conn->TornDown().WaitFor(base::testwait::kPatience));
  EXPECT_EQ(before, 2);
  EXPECT_EQ(after, 1);
}

// The owner's callbacks may die with TornDown: a call under way holds the teardown back, and
// nothing reaches them afterwards, from the connection's tasks or from anything else.
TEST(ConnClose, NoCallbackOutlivesTheTeardown) {
  Recorded rec;
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  auto release = std::make_shared<base::Signal>();
  auto inSend = std::make_shared<base::Signal>();
  auto cfg = baseConfig(&rec);
  cfg.Send = [&](const protocol::Envelope& e) {
    {
      std::lock_guard lock(mu);
      calls.push_back("send " + e.payload);
    }
    if (e.payload == "slow") {
      inSend->Raise();
      EXPECT_TRUE(release->WaitFor(base::testwait::kPatience));
    }
    return base::Error();
  };
  cfg.OnRemoteDiscovered = [&](const base::net::IP& ip) {
    std::lock_guard lock(mu);
    calls.push_back("discovered " + ip.String());
  };
  auto c = Conn::New(cfg);
  ASSERT_TRUE(c);
  auto conn = *c;

  std::thread sender([conn] { conn->sendCandidate({.kind = "candidate", .payload = "slow"}); });
  ASSERT_TRUE(inSend->WaitFor(base::testwait::kPatience));
  (void)conn->Close();
  // The peer connection has closed, but a call into the owner is still under way.
  ASSERT_TRUE(
      Eventually([&] { return conn->States().pc == webrtc::PeerConnectionState::kClosed; }));
  EXPECT_FALSE(conn->TornDown().WaitFor(std::chrono::milliseconds(50)));
  release->Raise();
  sender.join();
  ASSERT_TRUE(conn->TornDown().WaitFor(base::testwait::kPatience));

  const size_t events = rec.all().size();
  conn->sendCandidate({.kind = "candidate", .payload = "late"});
  conn->heardFrom(base::net::IP::Parse("203.0.113.9")->As4());
  conn->logSelectedPair();
  (void)conn->RestartICE();
  ASSERT_TRUE(Eventually([] {
    return std::ranges::none_of(base::LiveTasks(),
                                [](const auto& t) { return t.name == "peer discovered"; });
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, std::vector<std::string>{"send slow"});
  EXPECT_EQ(rec.all().size(), events);
}

TEST(ConnState, FailureBeforeAndAfterFirstConnect) {
  using T = webrtc::ICETransportState;
  {
    auto c = Conn::New(baseConfig(nullptr));
    ASSERT_TRUE(c);
    (*c)->PeerConnection()->onICETransportStateForTest(T::kChecking);
    EXPECT_FALSE((*c)->Closed().Raised());
    (*c)->PeerConnection()->onICETransportStateForTest(T::kFailed);
    EXPECT_TRUE((*c)->Closed().Raised());  // never connected: the connection is over
    EXPECT_FALSE((*c)->RouteIsDead());
    testutil::closeAndWait(**c);
  }
  std::mutex mu;
  std::vector<std::string> told;
  auto cfg = baseConfig(nullptr);
  cfg.OnRouteDead = [&](const std::string& id) {
    std::lock_guard lock(mu);
    told.push_back("dead " + id);
  };
  cfg.OnRouteAlive = [&](const std::string& id) {
    std::lock_guard lock(mu);
    told.push_back("alive " + id);
  };
  auto c = Conn::New(cfg);
  ASSERT_TRUE(c);
  auto& conn = **c;
  auto pc = conn.PeerConnection();
  pc->onICETransportStateForTest(T::kConnected);
  EXPECT_TRUE(conn.EverConnected());
  EXPECT_EQ(conn.States().ice, webrtc::ICEConnectionState::kConnected);
  pc->onICETransportStateForTest(T::kFailed);
  // Up before: the connection stays for the repair, the route is dead.
  EXPECT_FALSE(conn.Closed().Raised());
  EXPECT_TRUE(conn.RouteIsDead());
  EXPECT_FALSE(conn.Reconnecting());  // failed, so not reconnecting yet
  EXPECT_FALSE(conn.RouteIsUsable());
  pc->onICETransportStateForTest(T::kChecking);
  EXPECT_TRUE(conn.Reconnecting());
  EXPECT_FALSE(conn.RouteIsDead());
  pc->onICETransportStateForTest(T::kConnected);
  EXPECT_FALSE(conn.Reconnecting());
  EXPECT_TRUE(conn.RouteIsUsable());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(told, (std::vector<std::string>{"dead peer-b", "alive peer-b"}));
  }
  pc->onICETransportStateForTest(T::kClosed);
  EXPECT_TRUE(conn.Closed().Raised());
  (void)conn.Close();
  EXPECT_TRUE(conn.TornDown().WaitFor(base::testwait::kPatience));
}

TEST(ConnAddresses, AnnouncedAndMet) {
  std::mutex mu;
  std::vector<std::string> reflexive, discovered;
  auto cfg = baseConfig(nullptr);
  cfg.OnRemoteReflexive = [&](const base::net::IP& ip) {
    std::lock_guard lock(mu);
    reflexive.push_back(ip.String());
  };
  cfg.OnRemoteDiscovered = [&](const base::net::IP& ip) {
    std::lock_guard lock(mu);
    discovered.push_back(ip.String());
  };
  auto c = Conn::New(cfg);
  ASSERT_TRUE(c);
  auto& conn = **c;
  const std::string srflx =
      "candidate:2 1 udp 1694498815 198.51.100.4 40000 typ srflx raddr 10.0.0.2 rport 5000";
  conn.announceReflexive(srflx);
  conn.announceReflexive(srflx);
  conn.announceReflexive("candidate:1 1 udp 2130706431 203.0.113.77 5000 typ host");
  conn.announceReflexive(
      "candidate:3 1 udp 1694498815 100.64.1.1 40000 typ srflx raddr 10.0.0.2 rport 5000");
  conn.announceReflexive("garbage");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reflexive, (std::vector<std::string>{"198.51.100.4", "198.51.100.4", "100.64.1.1"}));
  }
  auto listed = conn.Reflexives();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].String(), "198.51.100.4");

  // Met by ICE: only public IPv4, each once, IPv4-mapped taken as IPv4.
  for (const char* ip : {"100.72.0.5", "198.18.4.4", "10.0.0.8", "2001:db8::5"}) {
    auto a = *base::net::IP::Parse(ip);
    if (a.Is4()) {
      conn.heardFrom(a.As4());
    } else {
      conn.heardFrom(a.Bytes16());
    }
  }
  const auto mapped = base::net::IP::Parse("::ffff:203.0.113.9")->Bytes16();
  conn.heardFrom(mapped);
  conn.heardFrom(mapped);
  conn.heardFrom(std::array<uint8_t, 3>{1, 2, 3});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !discovered.empty();
  }));
  std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(discovered, std::vector<std::string>{"203.0.113.9"});
  }

  // The same ICE generation keeps the set; a restart empties it before reading its candidates.
  const std::string gen1 = "v=0\r\na=ice-ufrag:aaaa\r\na=ice-pwd:pppppppppppppppppppppp\r\n";
  conn.takeRemoteGeneration(gen1);  // the first description differs from none
  EXPECT_TRUE(conn.Reflexives().empty());
  conn.announceReflexive(srflx);
  conn.takeRemoteGeneration(gen1 + "a=candidate:9 1 udp 1 192.0.2.1 9 typ host\r\n");
  EXPECT_EQ(conn.Reflexives().size(), 1u);
  conn.takeRemoteGeneration(
      "v=0\r\na=ice-ufrag:bbbb\r\na=ice-pwd:qqqqqqqqqqqqqqqqqqqqqq\r\n"
      "a=candidate:4 1 udp 1694498815 192.0.2.200 4000 typ srflx raddr 0.0.0.0 rport 0\r\n");
  listed = conn.Reflexives();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].String(), "192.0.2.200");
  testutil::closeAndWait(conn);
}

// Shows each side the other's candidate lines, as the exchange does before handing them to ICE.
void showCandidates(Conn& to, const std::string& sdp) {
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string_view line = base::text::TrimSpace(std::string_view(sdp).substr(start, end - start));
    if (line.starts_with("a=candidate:")) to.loop().saw(line.substr(2));
    start = end + 1;
  }
}

base::Error negotiate(Conn& a, Conn& b, bool showFirst) {
  auto& pa = *a.PeerConnection();
  auto& pb = *b.PeerConnection();
  auto offer = pa.CreateOffer();
  if (!offer) return offer.error();
  if (auto err = pa.SetLocalDescription(*offer)) return err;
  if (!Eventually([&] { return pa.ICEGatheringState() == webrtc::ICEGatheringState::kComplete; }))
    return base::NewError("offerer gathering");
  auto lo = *pa.LocalDescription();
  if (showFirst) showCandidates(b, lo.SDP);
  if (auto err = pb.SetRemoteDescription({lo.Type, lo.SDP, nullptr})) return err;
  auto answer = pb.CreateAnswer();
  if (!answer) return answer.error();
  if (auto err = pb.SetLocalDescription(*answer)) return err;
  if (!Eventually([&] { return pb.ICEGatheringState() == webrtc::ICEGatheringState::kComplete; }))
    return base::NewError("answerer gathering");
  auto la = *pb.LocalDescription();
  if (showFirst) showCandidates(a, la.SDP);
  return pa.SetRemoteDescription({la.Type, la.SDP, nullptr});
}

TEST(ConnPair, LoopGuardDecidesWhetherTwoConnsOnOneHostConnect) {
  if (!testutil::hostHasOtherIPv4()) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  for (bool show : {true, false}) {
    SCOPED_TRACE(show ? "candidates shown to the guard" : "candidates not shown");
    Recorded ra, rb;
    auto cfgA = baseConfig(&ra, "dev-b");
    auto cfgB = baseConfig(&rb, "dev-a");
    cfgA.RelayWait = -std::chrono::seconds(1);
    cfgB.RelayWait = -std::chrono::seconds(1);
    auto a = Conn::New(cfgA);
    auto b = Conn::New(cfgB);
    ASSERT_TRUE(a && b);
    auto dcA = (*a)->PeerConnection()->CreateDataChannel("vantrel");
    ASSERT_TRUE(dcA);
    base::Signal openA;
    (*dcA)->OnOpen([&] { openA.Raise(); });
    ASSERT_FALSE(negotiate(**a, **b, show));
    if (show) {
      ASSERT_TRUE(openA.WaitFor(base::testwait::kPatience));
      auto got = (*b)->Answer()->Recv();
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->Label(), "vantrel");
      EXPECT_EQ((*b)->DataChannel(), *got);
      ASSERT_TRUE(
          Eventually([&] { return (*got)->ReadyState() == webrtc::DataChannelState::kOpen; }));
      auto ra1 = (*dcA)->Detach();
      auto rb1 = (*got)->Detach();
      ASSERT_TRUE(ra1 && rb1);
      const std::string msg = "through the tunnel";
      ASSERT_TRUE(
          (*ra1)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
      std::array<uint8_t, 64> buf{};
      auto n = (*rb1)->Read(buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), msg);
      EXPECT_TRUE(Eventually([&] { return (*a)->EverConnected() && (*b)->EverConnected(); }));
      EXPECT_TRUE(Eventually([&] { return (*a)->RouteIsUsable(); }));
      // No signalled address was refused (checks may still come from an unsignalled link-local
      // source, which is refused and told).
      for (auto* r : {&ra, &rb}) {
        for (const auto& told : r->details("ice.loop.refused")) {
          EXPECT_FALSE(base::net::IP::Parse(told)->Is4()) << told;
        }
      }
    } else {
      // Each side refuses the other's host address, which is this machine's own, once.
      EXPECT_TRUE(Eventually([&] {
        return ra.details("ice.loop.refused").size() >= 1 &&
               rb.details("ice.loop.refused").size() >= 1;
      }));
      EXPECT_FALSE(openA.WaitFor(std::chrono::milliseconds(300)));
      for (auto* r : {&ra, &rb}) {
        auto told = r->details("ice.loop.refused");
        std::sort(told.begin(), told.end());
        EXPECT_EQ(std::unique(told.begin(), told.end()), told.end());  // each address once
      }
    }
    testutil::closeAndWait(**a);
    testutil::closeAndWait(**b);
    EXPECT_TRUE((*a)->TornDown().WaitFor(base::testwait::kPatience));
    EXPECT_TRUE((*b)->TornDown().WaitFor(base::testwait::kPatience));
  }
}

// A connection closed the moment it connects (a verification run whose round trip is over
// before the path report is) still tells which path it took: the close waits for that report.
TEST(ConnPair, ClosedAsItConnectsStillNamesItsPath) {
  if (!testutil::hostHasOtherIPv4()) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  Recorded ra, rb;
  auto cfgA = baseConfig(&ra, "dev-b");
  auto cfgB = baseConfig(&rb, "dev-a");
  cfgA.RelayWait = -std::chrono::seconds(1);
  cfgB.RelayWait = -std::chrono::seconds(1);
  auto closing = std::make_shared<std::weak_ptr<Conn>>();
  cfgA.Events = [record = ra.emit(), closing](const event::Event& e) {
    record(e);
    if (e.kind != "ice.state" || e.detail != "connected") return;
    if (auto c = closing->lock()) (void)c->Close();
  };
  auto a = Conn::New(cfgA);
  auto b = Conn::New(cfgB);
  ASSERT_TRUE(a && b);
  *closing = *a;
  ASSERT_TRUE((*a)->PeerConnection()->CreateDataChannel("vantrel"));
  ASSERT_FALSE(negotiate(**a, **b, true));
  ASSERT_TRUE((*a)->TornDown().WaitFor(base::testwait::kPatience));
  EXPECT_EQ(ra.count("ice.path"), 1U);
  size_t verdicts = 0;
  for (const auto& e : ra.all()) verdicts += e.kind.starts_with("ice.path.") ? 1 : 0;
  EXPECT_EQ(verdicts, 1U);
  testutil::closeAndWait(**b);
}

// Once both ends of a pair that opened its primary channel are closed and let go, nothing of
// them is left: not the connections, their peer connections, their SCTP transports, nor the
// primary channels, whether the dialler kept the channel Offer gave it or dropped it before the
// primary channel opened (a dial that gave up), and with the answering side's opened channel
// never taken out.
TEST(ConnPair, ClosedPairLeavesNothingBehind) {
  if (!testutil::hostHasOtherIPv4()) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "the dialler keeps the opened channel" : "the dialler let go of it");
    std::vector<std::pair<std::string, std::weak_ptr<const void>>> left;
    // The answering side's hooks run once its primary channel waits in Answer(); the dialler's
    // never do.
    std::atomic<int> answered{0}, dialler_answered{0}, late{0};
    std::atomic<size_t> waiting_then{0};
    {
      testutil::Pump ab, ba;
      auto cfgA = testutil::config(nullptr, nullptr, nullptr, "dev-b");
      auto cfgB = testutil::config(nullptr, nullptr, nullptr, "dev-a");
      cfgA.Send = ab.send();
      cfgB.Send = ba.send();
      auto a = Conn::New(cfgA);
      auto b = Conn::New(cfgB);
      ASSERT_TRUE(a && b);
      (*b)->OnAnswer([&answered, &waiting_then, ch = (*b)->Answer()] {
        waiting_then = ch->Len();
        ++answered;
      });
      (*a)->OnAnswer([&dialler_answered] { ++dialler_answered; });
      auto opened = (*a)->Offer("vantrel");
      ASSERT_TRUE(opened);
      // The offer waits in the pump until it starts, so the channel cannot open before this.
      if (!keep) opened->reset();
      ab.to(*b);
      ba.to(*a);
      ASSERT_TRUE(Eventually([&] { return (*b)->Answer()->Len() == 1; }));
      ASSERT_TRUE(Eventually([&] { return answered.load() == 1; }));
      EXPECT_EQ(waiting_then.load(), 1U);
      (*b)->OnAnswer([&late] { ++late; });  // opened already: at once
      EXPECT_EQ(late.load(), 1);
      if (keep) {
        ASSERT_TRUE(Eventually([&] { return (*opened)->Len() == 1; }));
      } else {
        ASSERT_TRUE(Eventually(
            [&] { return (*a)->DataChannel()->ReadyState() == webrtc::DataChannelState::kOpen; }));
      }
      for (auto [side, c] : {std::pair{"dialler", *a}, std::pair{"answerer", *b}}) {
        const std::string s = side;
        left.emplace_back(s + " connection", c);
        left.emplace_back(s + " peer connection", c->PeerConnection());
        left.emplace_back(s + " SCTP transport", c->PeerConnection()->SCTP());
        left.emplace_back(s + " primary channel", c->DataChannel());
      }
      testutil::closeAndWait(**a);
      testutil::closeAndWait(**b);
    }
    // The teardown's last tasks may still be letting go.
    Eventually(
        [&] { return std::ranges::all_of(left, [](auto& l) { return l.second.expired(); }); });
    for (const auto& [what, w] : left) EXPECT_TRUE(w.expired()) << what << " outlived its owners";
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(dialler_answered.load(), 0);
  }
}

// Run by the lab inside a network namespace of interfaces named like overlays
// (tests/lab/peer_exclusion_test.sh).
TEST(LabExclusion, OverlaysAndGathering) {
  if (std::getenv("PEER_LAB_EXCLUSION") == nullptr) GTEST_SKIP() << "run by the lab";
  EXPECT_EQ(OverlaysPresent("vantrel0"),
            (std::vector<std::string>{"tailscale0", "WG0", "zt3", "nebula1", "tun5"}));
  EXPECT_EQ(interfaceHolding("10.67.0.1"), "eth7");

  const auto gathered = [](std::vector<std::string> exclude) {
    Recorded rec;
    auto cfg = baseConfig(&rec);
    cfg.ExcludeInterfaces = std::move(exclude);
    auto c = Conn::New(cfg);
    EXPECT_TRUE(c);
    if (!c) return std::string();
    auto pc = (*c)->PeerConnection();
    EXPECT_TRUE(pc->CreateDataChannel("vantrel"));
    auto offer = pc->CreateOffer();
    EXPECT_TRUE(offer);
    EXPECT_FALSE(pc->SetLocalDescription(*offer));
    EXPECT_TRUE(Eventually(
        [&] { return pc->ICEGatheringState() == webrtc::ICEGatheringState::kComplete; }));
    std::string sdp = pc->LocalDescription()->SDP;
    testutil::closeAndWait(**c);
    return sdp;
  };
  const std::string all = gathered({"pub*"});
  for (const char* ip : {"10.61.0.1", "10.62.0.1", "10.67.0.1", "10.68.0.1"}) {
    EXPECT_NE(all.find(std::string(" ") + ip + " "), std::string::npos) << ip << "\n" << all;
  }
  auto exclusions = Exclusions({}, "vantrel0");
  exclusions.push_back("pub*");
  const std::string kept = gathered(exclusions);
  EXPECT_NE(kept.find(" 10.67.0.1 "), std::string::npos) << kept;
  for (const char* ip : {"10.61.0.1", "10.62.0.1", "10.63.0.1", "10.64.0.1", "10.65.0.1",
                         "10.66.0.1", "10.68.0.1"}) {
    EXPECT_EQ(kept.find(std::string(" ") + ip + " "), std::string::npos) << ip << "\n" << kept;
  }
}

// The port of the host candidate at ip in a description, or 0.
int candidatePort(const std::string& sdp, const std::string& ip) {
  size_t at = sdp.find(" " + ip + " ");
  if (at == std::string::npos) return 0;
  return std::atoi(sdp.c_str() + at + ip.size() + 2);
}

// Run by the lab: a binding request without USERNAME and MESSAGE-INTEGRITY, from an address of
// this machine that the peer never signalled, to a connected candidate's port. Had it reached the
// remote-address filter, the loop guard would have told "ice.loop.refused" for it.
TEST(LabExclusion, UncredentialedCheckNeverReachesTheFilter) {
  if (std::getenv("PEER_LAB_EXCLUSION") == nullptr) GTEST_SKIP() << "run by the lab";
  Recorded ra, rb;
  auto cfgA = baseConfig(&ra, "dev-b");
  auto cfgB = baseConfig(&rb, "dev-a");
  for (auto* c : {&cfgA, &cfgB}) {
    c->ExcludeInterfaces = {"pub*"};
    c->RelayWait = -std::chrono::seconds(1);
  }
  std::mutex mu;
  std::vector<std::string> discovered;
  cfgA.OnRemoteDiscovered = [&](const base::net::IP& ip) {
    std::lock_guard lock(mu);
    discovered.push_back(ip.String());
  };
  auto a = Conn::New(cfgA);
  auto b = Conn::New(cfgB);
  ASSERT_TRUE(a && b);
  auto dcA = (*a)->PeerConnection()->CreateDataChannel("vantrel");
  ASSERT_TRUE(dcA);
  base::Signal open;
  (*dcA)->OnOpen([&] { open.Raise(); });
  ASSERT_FALSE(negotiate(**a, **b, true));
  ASSERT_TRUE(open.WaitFor(base::testwait::kPatience));
  const int port = candidatePort((*a)->PeerConnection()->LocalDescription()->SDP, "10.67.0.1");
  ASSERT_GT(port, 0);

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "203.0.113.5", &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "10.67.0.1", &to.sin_addr);
  // Binding request, no attributes: type 0x0001, length 0, the magic cookie, a transaction id.
  const uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                               3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof request));
  }
  // What the channel carries after the requests shows they were read past.
  auto ra1 = (*dcA)->Detach();
  ASSERT_TRUE(ra1);
  const std::string msg = "after the stray checks";
  ASSERT_TRUE((*ra1)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  auto got = (*b)->Answer()->Recv();
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE(Eventually([&] { return (*got)->ReadyState() == webrtc::DataChannelState::kOpen; }));
  auto rb1 = (*got)->Detach();
  ASSERT_TRUE(rb1);
  std::array<uint8_t, 64> buf{};
  auto n = (*rb1)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), msg);
  ::close(fd);
  for (const auto& told : ra.details("ice.loop.refused")) EXPECT_NE(told, "203.0.113.5");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(discovered.empty());
  }
  testutil::closeAndWait(**a);
  testutil::closeAndWait(**b);
  EXPECT_TRUE((*a)->TornDown().WaitFor(base::testwait::kPatience));
  EXPECT_TRUE((*b)->TornDown().WaitFor(base::testwait::kPatience));
}

}  // namespace
}  // namespace vantrel::peer
