#include "internal/daemon/screen/joiner.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/local_zone_test.h"
#include "gtest/gtest.h"
#include "internal/daemon/screen/golden_test.h"

namespace vantrel::screen {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kSelf = "dev-self";

class FakeConns final : public Conns {
 public:
  ConnReading ConnState(std::string_view peer_id) const override {
    std::lock_guard lock(mu);
    auto it = entries.find(std::string(peer_id));
    if (it == entries.end()) return {};
    return {it->second, true};
  }
  mutable std::mutex mu;
  std::map<std::string, RegistryState> entries;
};

client::Device Dev(std::string id, std::string name, bool online) {
  client::Device d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.device_type = "LINUX";
  d.fingerprint = "sha-256 AB:CD";
  d.online = online;
  d.version = "1.4.0";
  return d;
}

class JoinerTest : public base::LocalZoneTest {
 public:
  void SetUp() override {
    LocalZoneTest::SetUp();
    SetZone("Asia/Seoul");
  }

  // A Joiner over this fixture's directory, registry and view, with the fixed sources a
  // signed-in daemon has.
  std::shared_ptr<Joiner> NewJoiner() {
    auto j = std::make_shared<Joiner>();
    j->self_id = [] { return std::string(kSelf); };
    j->dir = [this](const base::Context&)
        -> base::Result<std::shared_ptr<const std::vector<client::Device>>> {
      if (dir_error) return base::Fail(dir_error);
      return std::make_shared<const std::vector<client::Device>>(dir);
    };
    j->conns = conns;
    j->view = view;
    j->lang = [this] { return lang; };
    return j;
  }

  void Send(std::string kind, std::string peer, std::string detail = "", std::string local = "",
            std::string remote = "") {
    event::Event e;
    e.kind = std::move(kind);
    e.peer_id = std::move(peer);
    e.device = "dev";
    e.detail = std::move(detail);
    e.local_addr = std::move(local);
    e.remote_addr = std::move(remote);
    view->Record(e);
  }
  // An attempt that reaches the path and proves the peer.
  void Connect(const std::string& peer, std::string path_kind) {
    Send("attempt.started", peer, "dialling");
    clock.Advance(seconds(1));
    Send(std::move(path_kind), peer, "", "192.168.1.10:41641", "192.168.1.20:41641");
    clock.Advance(seconds(1));
    Send("fingerprint.matched", peer);
    conns->entries[peer] = RegistryState::Open;
  }

  Model Snap(const Joiner& j) {
    base::Result<Model> m = j.Snapshot(base::Background());
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? *m : Model{};
  }
  const Device& Row(const Model& m, std::string_view id) {
    for (const Device& d : m.devices) {
      if (d.device_id == id) return d;
    }
    ADD_FAILURE() << "no row " << id;
    static const Device none;
    return none;
  }

  base::VirtualClock clock;
  std::shared_ptr<view::View> view = view::View::New(10, clock);
  std::shared_ptr<FakeConns> conns = std::make_shared<FakeConns>();
  std::vector<client::Device> dir;
  base::Error dir_error;
  std::string lang = "en";
};

TEST_F(JoinerTest, ThisMachineAlone) {
  dir = {Dev(kSelf, "laptop", false)};
  Model m = Snap(*NewJoiner());
  ASSERT_EQ(m.devices.size(), 1u);
  const Device& d = m.devices[0];
  EXPECT_TRUE(d.self);
  EXPECT_EQ(d.status, "");
  EXPECT_EQ(d.status_label, "");
  EXPECT_EQ(d.short_label, "");
  EXPECT_EQ(d.files_url, "");
  EXPECT_FALSE(d.can_open);
  EXPECT_FALSE(d.can_close);
  EXPECT_EQ(m.self_id, kSelf);
  EXPECT_TRUE(m.registered);
  EXPECT_EQ(m.auth, "in");
}

// Each case sets up one peer and names the status and labels its row must show.
TEST_F(JoinerTest, StatusOfARow) {
  struct Case {
    const char* name;
    bool online;
    std::function<void(JoinerTest&, const std::string&)> setup;
    const char* status;
    const char* label;
    const char* short_label;
  };
  const std::vector<Case> cases = {
      {"nothing known, online", true, [](JoinerTest&, const std::string&) {}, "", "", ""},
      {"nothing known, offline", false, [](JoinerTest&, const std::string&) {}, "offline",
       "offline", "offline"},
      {"dialing", true,
       [](JoinerTest& t, const std::string& p) { t.conns->entries[p] = RegistryState::Dialing; },
       "connecting", "connecting", "connecting"},
      {"open without a path yet", true,
       [](JoinerTest& t, const std::string& p) {
         t.Send("attempt.started", p);
         t.conns->entries[p] = RegistryState::Open;
       },
       "connecting", "connecting", "connecting"},
      {"open on the LAN", true,
       [](JoinerTest& t, const std::string& p) { t.Connect(p, "ice.path.lan"); }, "lan",
       "direct (LAN)", "LAN"},
      {"open punched", true,
       [](JoinerTest& t, const std::string& p) { t.Connect(p, "ice.path.hole_punch"); }, "p2p",
       "direct (P2P)", "P2P"},
      {"open relayed", true,
       [](JoinerTest& t, const std::string& p) { t.Connect(p, "ice.path.relay"); }, "relay",
       "via relay", "RELAY"},
      {"open hairpinned", true,
       [](JoinerTest& t, const std::string& p) { t.Connect(p, "ice.path.hairpin"); }, "hairpin",
       "same router", "LAN"},
      {"open while the directory says offline", false,
       [](JoinerTest& t, const std::string& p) { t.Connect(p, "ice.path.lan"); }, "lan",
       "direct (LAN)", "LAN"},
      {"registry failed", true,
       [](JoinerTest& t, const std::string& p) { t.conns->entries[p] = RegistryState::Failed; },
       "failed", "failed", "failed"},
      {"another VPN, not in the registry", true,
       [](JoinerTest& t, const std::string& p) {
         t.Send("attempt.started", p);
         t.Send("punch.vpn_carries_traffic", p);
       },
       "vpn", "another VPN has the way out", "another VPN has the way out"},
      {"last attempt failed", true,
       [](JoinerTest& t, const std::string& p) {
         t.Send("attempt.started", p);
         t.Send("punch.failed", p);
       },
       "failed", "failed", "failed"},
      {"a problem while the newest attempt still runs", true,
       [](JoinerTest& t, const std::string& p) {
         t.Send("attempt.started", p);
         t.Send("punch.failed", p);
         t.Send("attempt.started", p);
       },
       "", "", ""},
      {"a failure but offline", false,
       [](JoinerTest& t, const std::string& p) {
         t.Send("attempt.started", p);
         t.Send("punch.failed", p);
       },
       "offline", "offline", "offline"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "peer-" + std::to_string(i);
    dir.push_back(Dev(id, id, c.online));
    c.setup(*this, id);
  }
  Model m = Snap(*NewJoiner());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Device& d = Row(m, "peer-" + std::to_string(i));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.status_label, c.label);
    EXPECT_EQ(d.short_label, c.short_label);
    EXPECT_EQ(d.files_url, "http://" + d.name + ".vantrel.internal:4321/");
    // Only connected rows carry the path's details.
    EXPECT_EQ(!d.since.IsZero(), Connected(d.status));
    EXPECT_EQ(!d.local_addr.empty(), Connected(d.status));
  }
}

TEST_F(JoinerTest, PathFlagsShowOnlyOnConnectedRows) {
  dir = {Dev("a", "a", true), Dev("b", "b", true)};
  for (const char* p : {"a", "b"}) {
    Connect(p, "ice.path.relay");
    Send("ice.state", p, "failed");
    Send("route.stuck_awaiting_answer", p);
  }
  conns->entries["b"] = RegistryState::Dialing;
  std::shared_ptr<Joiner> j = NewJoiner();
  j->AttachConnector([](std::string_view) { return peerstate::State::Repairing; },
                     [](std::string_view id) { return id == "b"; });
  Model m = Snap(*j);
  const Device& a = Row(m, "a");
  EXPECT_TRUE(a.path_dead);
  EXPECT_FALSE(a.path_quiet);
  EXPECT_TRUE(a.path_deadlocked);
  EXPECT_TRUE(a.path_repairing);
  EXPECT_FALSE(a.no_signaling);
  EXPECT_EQ(a.local_addr, "192.168.1.10:41641");
  EXPECT_EQ(a.remote_addr, "192.168.1.20:41641");
  EXPECT_EQ(a.since, base::VirtualClock::kDefaultStart + seconds(2));

  const Device& b = Row(m, "b");
  EXPECT_EQ(b.status, "connecting");
  EXPECT_FALSE(b.path_dead);
  EXPECT_FALSE(b.path_deadlocked);
  EXPECT_FALSE(b.path_repairing);
  EXPECT_TRUE(b.since.IsZero());
  EXPECT_TRUE(b.no_signaling);  // shown whatever the status

  Send("ice.state", "a", "disconnected");
  EXPECT_TRUE(Row(Snap(*j), "a").path_quiet);
}

TEST_F(JoinerTest, Buttons) {
  struct Case {
    std::optional<peerstate::State> state;  // none: the connector is not attached yet
    bool online;
    bool can_open;
    bool can_close;
  };
  using S = peerstate::State;
  const std::vector<Case> cases = {
      {std::nullopt, true, true, true},
      {std::nullopt, false, false, true},
      {S::Idle, true, true, false},
      {S::Idle, false, false, false},
      {S::Open, true, false, true},
      {S::Paced, true, true, true},  // closing moves a paced peer to idle without an action
      {S::Held, true, false, false},
      {S::RouteDead, true, true, true},
      {S::NoSignaling, true, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    dir = {Dev(kSelf, "me", true), Dev("p", "p", c.online)};
    std::shared_ptr<Joiner> j = NewJoiner();
    if (c.state) {
      const S s = *c.state;
      j->AttachConnector([s](std::string_view) { return s; }, nullptr);
    }
    Model m = Snap(*j);
    EXPECT_EQ(Row(m, "p").can_open, c.can_open);
    EXPECT_EQ(Row(m, "p").can_close, c.can_close);
    EXPECT_FALSE(Row(m, kSelf).can_open);
    EXPECT_FALSE(Row(m, kSelf).can_close);
  }
}

TEST_F(JoinerTest, Auth) {
  struct Case {
    std::optional<bool> token_live;
    std::optional<bool> cloud;
    const char* auth;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "in"},
      {true, true, "in"},
      {false, false, "out"},
      {false, std::nullopt, "out"},
      {true, false, "no_cloud"},
      {std::nullopt, false, "no_cloud"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Joiner> j = NewJoiner();
    if (c.token_live) j->token_live = [v = *c.token_live] { return v; };
    if (c.cloud) j->cloud_reachable = [v = *c.cloud] { return v; };
    EXPECT_EQ(Snap(*j).auth, c.auth);
  }
}

TEST_F(JoinerTest, ADirectoryFailureGivesNoModelAndAsksNothingElse) {
  dir_error = base::NewError("directory: 503 Service Unavailable");
  std::shared_ptr<Joiner> j = NewJoiner();
  bool asked = false;
  j->email = [&] {
    asked = true;
    return std::string("a@b.c");
  };
  j->update = [&]() -> std::optional<Update> {
    asked = true;
    return std::nullopt;
  };
  base::Result<Model> m = j->Snapshot(base::Background());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), dir_error));
  EXPECT_FALSE(asked);
}

TEST_F(JoinerTest, AbsentSourcesReadAsEmpty) {
  Joiner j;
  base::Result<Model> m = j.Snapshot(base::Background());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->auth, "in");
  EXPECT_TRUE(m->registered);
  EXPECT_TRUE(m->devices.empty());
  EXPECT_FALSE(m->orgs || m->update || m->google || m->web);
  EXPECT_EQ(*Marshal(*m), R"({"auth":"in","lang":"","registered":true,"self_id":"","devices":[]})");
}

TEST_F(JoinerTest, AttemptsNewestFirstInTheModelsLanguage) {
  dir = {Dev("p", "nas", true)};
  Send("attempt.started", "p", "dialling");
  clock.Advance(seconds(5));
  Send("punch.failed", "p");
  clock.Advance(minutes(1));
  Connect("p", "ice.path.hole_punch");
  Send("attempt.started", "p", "again");

  lang = "ko";
  Model m = Snap(*NewJoiner());
  const Device& d = Row(m, "p");
  ASSERT_EQ(d.attempts.size(), 3u);
  EXPECT_EQ(d.attempts[0]->outcome, "running");
  EXPECT_EQ(d.attempts[1]->outcome, "connected");
  EXPECT_EQ(d.attempts[1]->status, "p2p");
  EXPECT_EQ(d.attempts[1]->status_label, i18n::Text("ko", "status.p2p"));
  EXPECT_TRUE(d.attempts[1]->problem.empty());
  EXPECT_EQ(d.attempts[2]->outcome, "failed");
  EXPECT_EQ(d.attempts[2]->status, "");
  EXPECT_EQ(d.attempts[2]->started, base::VirtualClock::kDefaultStart);
  EXPECT_EQ(d.attempts[2]->ended, base::VirtualClock::kDefaultStart + seconds(5));
  EXPECT_NE(d.attempts[2]->problem, "");
  EXPECT_EQ(d.attempts[1]->lines.size(), 3u);
  EXPECT_EQ(d.attempts[1]->lines[1].kind, "ice.path.hole_punch");
  event::Message path{"ice.path.hole_punch", {"dev", "p", "", "", ""}};
  EXPECT_EQ(d.attempts[1]->lines[1].text, path.Render("ko"));
  EXPECT_NE(path.Render("ko"), path.Render("en"));
}

// An attempt that has ended is rendered and written once and then shared by every snapshot;
// what a model writes is still what writing it afresh gives, whatever the zone and language.
TEST_F(JoinerTest, FinishedAttemptsAreSharedAndWriteAsTheyWouldAfresh) {
  dir = {Dev("p", "nas", true)};
  Send("attempt.started", "p", "dialling");
  clock.Advance(seconds(5));
  Send("punch.failed", "p");
  Connect("p", "ice.path.hole_punch");
  Send("attempt.started", "p", "again");
  std::shared_ptr<Joiner> j = NewJoiner();
  const Model first = Snap(*j);
  Send("offer.sent", "p");
  const Model second = Snap(*j);

  const Device& a = Row(first, "p");
  const Device& b = Row(second, "p");
  ASSERT_EQ(a.attempts.size(), 3u);
  ASSERT_EQ(b.attempts.size(), 3u);
  EXPECT_EQ(&*a.attempts[1], &*b.attempts[1]);
  EXPECT_EQ(&*a.attempts[2], &*b.attempts[2]);
  EXPECT_FALSE(b.attempts[1].json().empty());
  // The running attempt shows each snapshot what it holds by then.
  EXPECT_EQ(a.attempts[0]->lines.size(), 1u);
  EXPECT_EQ(b.attempts[0]->lines.size(), 2u);

  auto afresh = [](Model m) {
    for (Device& d : m.devices) {
      for (SharedAttempt& x : d.attempts) x = SharedAttempt(Attempt(*x));
    }
    return *Marshal(m);
  };
  const std::string seoul = *Marshal(second);
  EXPECT_EQ(seoul, afresh(second));
  EXPECT_NE(seoul.find("+09:00"), std::string::npos);
  SetZone("UTC");
  const std::string utc = *Marshal(second);
  EXPECT_EQ(utc, afresh(second));
  EXPECT_EQ(utc.find("+09:00"), std::string::npos);

  lang = "ko";
  const Model ko = Snap(*j);
  const Device& k = Row(ko, "p");
  ASSERT_EQ(k.attempts.size(), 3u);
  EXPECT_NE(&*k.attempts[1], &*b.attempts[1]);
  EXPECT_EQ(k.attempts[1]->status_label, i18n::Text("ko", "status.p2p"));
  EXPECT_EQ(*Marshal(ko), afresh(ko));
  EXPECT_NE(*Marshal(ko), utc);
}

// The model of a signed-in daemon with one row of every kind, byte for byte.
TEST_F(JoinerTest, LoggedInGolden) {
  client::Device self = Dev(kSelf, "laptop", true);
  self.capabilities = {"SESS", "FILES"};
  client::Device nas = Dev("dev-nas", "nas", true);
  nas.capabilities = {"FILES", "EXIT"};
  nas.tag = "home";
  nas.last_seen = base::VirtualClock::kDefaultStart - hours(1);
  client::Device phone = Dev("dev-phone", "phone", true);
  phone.device_type = "ANDROID";
  client::Device printer = Dev("dev-printer", "printer <lab>", false);
  printer.last_seen =
      base::VirtualClock::kDefaultStart - hours(48) + std::chrono::milliseconds(250);
  client::Device vpn = Dev("dev-vpn", "work-pc", true);
  dir = {printer, phone, vpn, nas, self};

  Connect("dev-nas", "ice.path.lan");
  Send("attempt.started", "dev-phone", "dialling");
  clock.Advance(std::chrono::milliseconds(1500));
  Send("ice.path.relay", "dev-phone", "", "10.0.0.2:5000", "198.51.100.7:3478");
  Send("fingerprint.matched", "dev-phone");
  Send("ice.state", "dev-phone", "failed");
  conns->entries["dev-phone"] = RegistryState::Open;
  Send("attempt.started", "dev-vpn", "dialling");
  Send("punch.vpn_carries_traffic", "dev-vpn");

  std::shared_ptr<Joiner> j = NewJoiner();
  j->email = [] { return std::string("kim@example.com"); };
  j->web = WebFor("https://control.example.com/");
  j->accounts = [] {
    return std::vector<Account>{{"kim@example.com", "laptop"}, {"kim@work.example", ""}};
  };
  j->orgs = []() -> std::optional<Orgs> {
    Orgs o;
    o.current = "acct-work";
    o.seats = {{"acct-kim", "", "admin", "personal", ""},
               {"acct-work", "Work & Co", "member", "org", "eng"}};
    o.pending = {{"acct-lab", "Lab"}};
    o.requests = 2;
    o.tag = "kim";
    return o;
  };
  j->update = []() -> std::optional<Update> {
    return Update{"1.5.0", "1.4.0", "", "", true, false};
  };
  j->google = []() -> std::optional<GoogleEnd> {
    return GoogleEnd{18446744073709551615ull, "ok", "kim@example.com"};
  };
  j->AttachConnector(
      [](std::string_view id) {
        return id == "dev-nas" || id == "dev-phone" ? peerstate::State::Open
                                                    : peerstate::State::Idle;
      },
      [](std::string_view) { return false; });
  ExpectGoldenJSON("logged_in.json", *Marshal(Snap(*j)));
}

// Rows equal in the first keys fall to the lower-cased name, then the name; rows equal in all
// keep the directory's order.
TEST_F(JoinerTest, SortGolden) {
  dir = {Dev("1", "nas", true),    Dev("2", "Nas", true),   Dev("3", "beta", false),
         Dev("4", "Alpha", false), Dev("5", "zed", true),   Dev("6", "Nas", true),
         Dev("7", "relay", true),  Dev("8", "vpn", true),   Dev(kSelf, "zz-me", true),
         Dev("9", "apple", true),  Dev("10", "Zulu", true), Dev("11", "Äpfel", true)};
  Connect("7", "ice.path.relay");
  Connect("5", "ice.path.lan");
  Send("punch.vpn_carries_traffic", "8");
  std::string order;
  Model m = Snap(*NewJoiner());
  for (const Device& d : m.devices) {
    order += d.device_id + " " + d.name + " " + d.status + " " + (d.online ? "online" : "offline") +
             "\n";
  }
  ExpectGolden("sort.txt", order);
}

// Snapshots run on several tasks while the view records, the registry changes and the connector
// is attached.
TEST_F(JoinerTest, ConcurrentSnapshots) {
  for (int i = 0; i < 8; ++i) dir.push_back(Dev("p" + std::to_string(i), "n", true));
  std::shared_ptr<Joiner> j = NewJoiner();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        base::Result<Model> m = j->Snapshot(base::Background());
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->devices.size(), 8u);
        ASSERT_TRUE(Marshal(*m).has_value());
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const std::string p = "p" + std::to_string(round % 8);
    Send("attempt.started", p);
    Send("ice.path.lan", p);
    {
      std::lock_guard lock(conns->mu);
      conns->entries[p] = RegistryState::Open;
    }
    if (round == 100) {
      j->AttachConnector([](std::string_view) { return peerstate::State::Open; },
                         [](std::string_view) { return true; });
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(Snap(*j).devices[0].no_signaling);
}

}  // namespace
}  // namespace vantrel::screen
