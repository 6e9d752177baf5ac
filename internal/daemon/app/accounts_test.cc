// Saved accounts and organisations: a daemon object against the development control server in
// this process (and, for the answers it cannot be made to give, a loopback server answering one
// status), on a virtual clock of its own for the held login and the switch's settle window.
#include "internal/daemon/app/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/eventually_test.h"
#include "internal/daemon/app/curl_test.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/autoconn/autoconn.h"
#include "internal/daemon/settings/settings.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/daemon/state/state.h"
#include "tools/controlserver/testenv.h"

namespace vantrel::app {

struct AccountsTestAccess {
  static std::shared_ptr<Daemon> Make(const std::string& url, const std::string& dir,
                                      base::Clock& clock, std::shared_ptr<base::LogSink> sink,
                                      const std::string& fingerprint) {
    auto d = std::make_shared<Daemon>(Daemon::Key());
    d->Dir = dir;
    d->clock_ = &clock;
    d->logger_ = base::Logger("daemon", std::move(sink));
    d->API = std::make_shared<client::Client>(url);
    d->API->token = self::TokenOf(d->who_);
    d->API->self = self::DeviceIDOf(d->who_);
    d->identity_.fingerprint = fingerprint;
    d->device_type_ = "LINUX";
    d->name_ = "host";
    d->accounts_ = std::make_shared<accountLogins>(clock);
    d->Directory = directory::Cache::New(
        [api = d->API](const base::Context& c) { return api->ListDevices(c); },
        self::DeviceIDOf(d->who_));
    return d;
  }
  static void Who(Daemon& d, std::string id, std::string token, std::string email) {
    d.who_->Set(self::Identity{std::move(id), std::move(token), std::move(email)});
  }
  static std::string Token(Daemon& d) { return d.who_->Token(); }
  static std::string Email(Daemon& d) { return d.who_->Email(); }
  // The engine's state and its signaling hooks, counted.
  static void Engine(Daemon& d, bool on, std::shared_ptr<std::atomic<int>> starts,
                     std::shared_ptr<std::atomic<int>> stops) {
    {
      std::lock_guard lk(d.proxy_mu_);
      d.engine_off_ = !on;
    }
    d.start_session_ = [starts] { ++*starts; };
    d.stop_session_ = [stops] { ++*stops; };
  }
  static void Exit(Daemon& d, std::string device, bool on, bool suspended) {
    std::lock_guard lk(d.proxy_mu_);
    d.exit_device_ = std::move(device);
    d.exit_on_ = on;
    d.exit_suspended_ = suspended;
  }
  static std::pair<std::string, bool> ExitNow(Daemon& d) {
    std::lock_guard lk(d.proxy_mu_);
    return {d.exit_device_, d.exit_on_};
  }
  static bool Reachable(Daemon& d) {
    return d.cloudReachable([] { return false; });
  }
  static base::Error Follow(Daemon& d, const std::string& token) {
    return d.followDevice(base::Background(), token);
  }
  static void Refresh(Daemon& d) { d.RefreshOrgs(base::Background()); }
  static void Live(Daemon& d, const base::Context& life) { d.liveUntil(life); }
  // The signaling session's "seats_changed" notice, through the hooks the daemon's start gives it.
  static void SeatsChanged(Daemon& d, const base::Context& life) {
    d.Session = signaling::Session::New(d.API, self::DeviceIDOf(d.who_), d.Events);
    d.hookOrgSession(life);
    d.Session->OnSeatsChanged();
  }
  // An exit switch standing in for the exit routing's: it takes the switch's lock and then the
  // exit state's, in the daemon's lock order, and answers at once.
  static void FakeExitSwitch(Daemon& d, std::shared_ptr<std::atomic<int>> moves) {
    std::weak_ptr<Daemon> weak = d.weak_from_this();
    d.exit_switch_ = [weak, moves](const base::Context&, const std::string& device,
                                   const std::string&) {
      auto outcome = base::MakeChan<base::Error>(1);
      if (auto self = weak.lock()) {
        std::lock_guard order(self->switch_mu_);
        ++self->switch_seq_;
        std::lock_guard lk(self->proxy_mu_);
        self->exit_device_ = device;
        self->exit_on_ = !device.empty();
      }
      ++*moves;
      (void)outcome->TrySend(base::Error());
      return outcome;
    };
  }
  static base::Error SwitchExit(Daemon& d, const std::string& device) {
    std::optional<base::Error> got = d.switchExit(base::Background(), device, "a test")->Recv();
    return got ? *got : base::NewError("no outcome");
  }
  // The signaling session came back: the daemon's reconnect steps, dead routes repaired.
  static void Reconnect(Daemon& d, const std::shared_ptr<autoconn::Connector>& c) {
    d.onReconnect(base::Background(), c);
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using A = AccountsTestAccess;
using base::testwait::Eventually;
using controlserver::testing::Env;
using controlserver::testing::Identity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantrel-accounts-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Drops the daemon and waits until its detached tasks (the organisations refreshes) have let
// go of it too, so that nothing of it outlives the clock, log and server the test gave it.
void waitGone(std::shared_ptr<Daemon>& d) {
  std::weak_ptr<Daemon> weak = d;
  d.reset();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

int countLines(const base::MemorySink& sink, std::string_view part) {
  int n = 0;
  for (const auto& l : sink.Lines()) n += l.message.find(part) != std::string::npos;
  return n;
}

// --- The held login and the Google flows ---------------------------------------------------------

TEST(AccountLogins, HeldLoginIsOfferedToItsCallerForTenMinutes) {
  base::VirtualClock clock;
  accountLogins l(clock);
  l.hold("b@example.com", "tok", false, 1000);
  struct Case {
    const char* what;
    std::string email;
    std::optional<uid_t> caller;
    std::string want;
  } cases[] = {
      {"same caller, e-mail in other case and with spaces", "  B@Example.COM ", 1000, "tok"},
      {"another local user", "b@example.com", 1001, ""},
      {"a caller the socket could not tell", "b@example.com", std::nullopt, ""},
      {"another e-mail", "c@example.com", 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(l.take(c.email, c.caller), c.want);
  }
  // A password login is never taken as a Google one.
  EXPECT_EQ(l.takeGoogle(1000).second, "");
  clock.Advance(600s);
  EXPECT_EQ(l.take("b@example.com", 1000), "tok");
  clock.Advance(1ms);
  EXPECT_EQ(l.take("b@example.com", 1000), "");

  l.hold("g@example.com", "gtok", true, std::nullopt);
  EXPECT_EQ(l.takeGoogle(std::nullopt), std::make_pair(std::string("g@example.com"),
                                                       std::string("gtok")));
  l.dropIf("other@example.com");
  EXPECT_EQ(l.takeGoogle(std::nullopt).second, "gtok");
  l.dropIf(" G@EXAMPLE.COM");
  EXPECT_EQ(l.takeGoogle(std::nullopt).second, "");
}

TEST(AccountLogins, NewFlowCancelsTheOlderAndOnlyTheNewestEnds) {
  accountLogins l;
  int first_cancelled = 0;
  uint64_t one = l.startFlow([&] { ++first_cancelled; });
  EXPECT_EQ(first_cancelled, 0);
  uint64_t two = l.startFlow([] {});
  EXPECT_EQ(first_cancelled, 1);
  EXPECT_FALSE(l.ended(one, "google_failed", ""));
  EXPECT_EQ(l.googleEnd(), std::nullopt);
  EXPECT_TRUE(l.ended(two, "ok", "b@example.com"));
  EXPECT_EQ(l.googleEnd(), (screen::GoogleEnd{two, "ok", "b@example.com"}));
}

TEST(AccountLogins, GoogleWords) {
  EXPECT_EQ(googleWord({}), "ok");
  EXPECT_EQ(googleWord(base::Errorf("finish: %w", ErrCurrentAccount)), "current");
  EXPECT_EQ(googleWord(base::MakeError<client::StatusError>("POST", "/v1/devices", 409, "")),
            "name_taken");
  EXPECT_EQ(googleWord(base::kCanceled), "google_failed");
}

// --- Against the development control server --------------------------------------------------------

// A control server with people a, b and c, and a daemon signed in as a on device "host-a".
struct World {
  explicit World(std::string google_email = "")
      : env([google_email](controlserver::ServerConfig& c) {
          c.signup_open = true;
          c.google_email = google_email;
        }),
        sink(std::make_shared<base::MemorySink>()) {
    token_a = env.NewAccount("a@example.com");
    token_b = env.NewAccount("b@example.com");
    token_c = env.NewAccount("c@example.com");
    d = A::Make(env.url(), dir.path, clock, sink, id.fingerprint());
    dev_a = env.Register(token_a, "host-a", id);
    A::Who(*d, dev_a, token_a, "a@example.com");
    EXPECT_FALSE(state::Save(dir.path, state::State{token_a, dev_a, "a@example.com"}));
    A::Engine(*d, false, starts, stops);
  }
  ~World() { waitGone(d); }
  // The names of the devices of an account.
  std::vector<std::string> Names(const std::string& token) {
    auto a = env.Call("GET", "/v1/devices", token);
    std::vector<std::string> out;
    for (const auto& dv : a.json["devices"]) out.push_back(dv.value("name", ""));
    return out;
  }

  Env env;
  TempDir dir;
  base::VirtualClock clock;
  std::shared_ptr<base::MemorySink> sink;
  Identity id, other;
  std::string token_a, token_b, token_c, dev_a;
  std::shared_ptr<Daemon> d;
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
};

TEST(Accounts, AddingChecksItsInputAndTheAccountInUse) {
  World w;
  auto ctx = base::Background();
  EXPECT_EQ(w.d->AddAccount(ctx, "  ", "pw", "n").Message(), "an email is required");
  EXPECT_TRUE(base::Is(w.d->AddAccount(ctx, " A@EXAMPLE.com", "password1", ""),
                       ErrCurrentAccount));
  EXPECT_EQ(w.d->AddAccount(ctx, "b@example.com", "", "n").Message(),
            "a password is required");
  EXPECT_THAT(w.d->AddAccount(ctx, "b@example.com", "wrong", "n").Message(),
              HasSubstr("login failed: "));
  EXPECT_TRUE(w.d->SavedAccounts().empty());
}

TEST(Accounts, TakenNameHoldsTheLoginForTheSameCallerOnly) {
  World w;
  auto ctx = base::Background();
  ASSERT_FALSE(w.env.Register(w.token_b, "laptop", w.other).empty());
  base::Error err = w.d->AddAccount(ctx, "b@example.com", "password1", "laptop", 1000);
  ASSERT_TRUE(client::IsNameTaken(err)) << err.Message();

  // Another member of the group cannot finish it without the password.
  EXPECT_EQ(w.d->AddAccount(ctx, "b@example.com", "", "desk", 1001).Message(),
            "a password is required");
  // The one who started it can, with another name and no password: no login at the server.
  ASSERT_FALSE(w.d->AddAccount(ctx, " B@Example.com ", "", "desk", 1000));
  // Kept under the e-mail as written, trimmed.
  EXPECT_THAT(w.d->SavedAccounts(), ElementsAre(screen::Account{"B@Example.com", "desk"}));
  EXPECT_THAT(w.Names(w.token_b), ::testing::UnorderedElementsAre("laptop", "desk"));
  EXPECT_EQ(countLines(*w.sink, "kept beside the account in use"), 1);
  // The login was used up.
  EXPECT_EQ(w.d->AddAccount(ctx, "b@example.com", "", "desk2", 1000).Message(),
            "a password is required");

  // Past ten minutes the held login needs the password again.
  ASSERT_FALSE(w.env.Register(w.token_c, "laptop", w.other).empty());
  ASSERT_TRUE(
      client::IsNameTaken(w.d->AddAccount(ctx, "c@example.com", "password1", "laptop", 1000)));
  w.clock.Advance(601s);
  EXPECT_EQ(w.d->AddAccount(ctx, "c@example.com", "", "desk", 1000).Message(),
            "a password is required");
}

TEST(Accounts, SwitchWithTheEngineOffStopsAndStartsNothing) {
  World w;
  auto ctx = base::Background();
  ASSERT_FALSE(w.d->AddAccount(ctx, "b@example.com", "password1", "desk"));
  // A suspended exit is put aside as on.
  A::Exit(*w.d, "box", false, true);

  ASSERT_FALSE(w.d->SwitchAccount(ctx, "  B@EXAMPLE.COM "));
  EXPECT_EQ(*w.starts, 0);
  EXPECT_EQ(*w.stops, 0);
  EXPECT_FALSE(A::Reachable(*w.d));
  EXPECT_EQ(A::Email(*w.d), "b@example.com");
  auto loaded = state::Load(w.dir.path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state.token, A::Token(*w.d));
  EXPECT_EQ(loaded->state.email, "b@example.com");
  auto saved = state::Accounts(w.dir.path);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].email, "a@example.com");
  EXPECT_EQ((*saved)[0].device_name, "host-a");
  EXPECT_EQ((*saved)[0].exit, (state::Exit{"box", true}));
  // b had no exit: none is adopted.
  EXPECT_EQ(A::ExitNow(*w.d), std::make_pair(std::string(), false));
  EXPECT_EQ(countLines(*w.sink, "switched to b@example.com as device"), 1);

  EXPECT_TRUE(base::Is(w.d->SwitchAccount(ctx, "b@example.com"), ErrCurrentAccount));
  EXPECT_TRUE(base::Is(w.d->SwitchAccount(ctx, "nobody@example.com"), state::ErrNoAccount));
}

TEST(Accounts, SwitchWithTheEngineOnRestartsSignalingAndAdoptsTheExit) {
  World w;
  auto ctx = base::Background();
  std::vector<event::Event> events;
  std::mutex mu;
  w.d->Events = [&](const event::Event& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  };
  ASSERT_FALSE(w.d->AddAccount(ctx, "b@example.com", "password1", "desk"));
  A::Exit(*w.d, "box", true, false);
  ASSERT_FALSE(w.d->SwitchAccount(ctx, "b@example.com"));  // engine off: a's exit put aside
  A::Engine(*w.d, true, w.starts, w.stops);

  ASSERT_FALSE(w.d->SwitchAccount(ctx, "a@example.com"));
  EXPECT_EQ(*w.stops, 1);
  EXPECT_EQ(*w.starts, 1);
  EXPECT_EQ(A::ExitNow(*w.d), std::make_pair(std::string("box"), true));
  auto set = settings::Load(w.dir.path);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->settings.exit_device, "box");
  EXPECT_TRUE(set->settings.exit_on);
  // The screens keep the server reachable for two seconds while signaling comes back.
  EXPECT_TRUE(A::Reachable(*w.d));
  w.clock.Advance(1999ms);
  EXPECT_TRUE(A::Reachable(*w.d));
  w.clock.Advance(1ms);
  EXPECT_FALSE(A::Reachable(*w.d));

  // Away from an account whose exit was on, to one without: the exit is switched off.
  {
    std::lock_guard lk(mu);
    events.clear();
  }
  ASSERT_FALSE(w.d->SwitchAccount(ctx, "b@example.com"));
  std::lock_guard lk(mu);
  auto off = std::find_if(events.begin(), events.end(),
                          [](const event::Event& e) { return e.kind == "exit.switched_off"; });
  ASSERT_NE(off, events.end());
  EXPECT_EQ(off->device, "box");
  EXPECT_EQ(off->detail, "because the account was switched");
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const event::Event& e) { return e.kind == "exit.switched_off"; }),
            1);
}

TEST(Accounts, ForgetTakesTheDeviceOutOfThatAccount) {
  World w;
  auto ctx = base::Background();
  ASSERT_FALSE(w.d->AddAccount(ctx, "b@example.com", "password1", "desk"));
  EXPECT_THAT(w.Names(w.token_b), ElementsAre("desk"));
  EXPECT_TRUE(base::Is(w.d->ForgetAccount(ctx, "a@example.com"), ErrCurrentAccount));
  EXPECT_TRUE(base::Is(w.d->ForgetAccount(ctx, "c@example.com"), state::ErrNoAccount));
  ASSERT_FALSE(w.d->ForgetAccount(ctx, " b@EXAMPLE.com"));
  EXPECT_TRUE(w.Names(w.token_b).empty());
  EXPECT_TRUE(w.d->SavedAccounts().empty());
}

TEST(Accounts, NoAccountsFolderListsNothingAndSwitchesNowhere) {
  World w;
  ASSERT_FALSE(fs::exists(fs::path(w.dir.path) / "accounts"));
  EXPECT_TRUE(w.d->SavedAccounts().empty());
  EXPECT_TRUE(base::Is(w.d->SwitchAccount(base::Background(), "b@example.com"),
                       state::ErrNoAccount));
}

// The Google sign-in through the development server's stand-in, followed in curl as a browser
// would: it ends "ok" and keeps the account, or "current" for the account in use and keeps
// nothing.
TEST(Accounts, GoogleSignInEndsWithItsWord) {
  struct Case {
    const char* google_email;
    std::string word;
    size_t kept;
  } cases[] = {{"b@example.com", "ok", 1}, {"a@example.com", "current", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    World w(c.google_email);
    auto start = w.d->AddAccountGoogle(base::Background(), "gdesk");
    ASSERT_TRUE(start) << start.error().Message();
    EXPECT_EQ(start->flow, 1u);
    ASSERT_FALSE(start->url.empty());
    (void)app::testing::Curl(start->url, {"-L"});
    ASSERT_TRUE(Eventually([&] { return w.d->googleEnd().has_value(); }));
    screen::GoogleEnd want{1, c.word, c.word == "ok" ? c.google_email : ""};
    EXPECT_EQ(w.d->googleEnd(), want);
    EXPECT_EQ(w.d->SavedAccounts().size(), c.kept);
  }
}

TEST(Accounts, SecondGoogleSignInCancelsTheFirst) {
  World w("b@example.com");
  auto first = w.d->AddAccountGoogle(base::Background(), "one");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = w.d->AddAccountGoogle(base::Background(), "two");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->flow, 2u);
  // The first flow's page is gone; its end never reaches the screens.
  ASSERT_TRUE(Eventually([&] { return app::testing::Curl(first->url).status == 0; }));
  EXPECT_EQ(w.d->googleEnd(), std::nullopt);
  (void)app::testing::Curl(second->url, {"-L"});
  ASSERT_TRUE(Eventually([&] { return w.d->googleEnd().has_value(); }));
  EXPECT_EQ(w.d->googleEnd(), (screen::GoogleEnd{2, "ok", "b@example.com"}));
  EXPECT_THAT(w.d->SavedAccounts(), ElementsAre(screen::Account{"b@example.com", "two"}));
}

// A Google sign-in refused for its device name holds its login, as a password one does, for the
// user who started it: another user's next sign-in starts afresh and keeps nothing.
TEST(Accounts, GoogleLoginHeldForTheSameCallerOnly) {
  World w("b@example.com");
  ASSERT_FALSE(w.env.Register(w.token_b, "gdesk", w.other).empty());
  auto first = w.d->AddAccountGoogle(base::Background(), "gdesk", 1000);
  ASSERT_TRUE(first) << first.error().Message();
  (void)app::testing::Curl(first->url, {"-L"});
  ASSERT_TRUE(Eventually([&] { return w.d->googleEnd().has_value(); }));
  EXPECT_EQ(w.d->googleEnd(), (screen::GoogleEnd{1, "name_taken", ""}));

  auto other = w.d->AddAccountGoogle(base::Background(), "desk", 1001);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->flow, 2u);
  EXPECT_FALSE(other->url.empty());
  EXPECT_EQ(other->email, "");
  EXPECT_TRUE(w.d->SavedAccounts().empty());

  auto same = w.d->AddAccountGoogle(base::Background(), "desk", 1000);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->url, "");
  EXPECT_EQ(same->email, "b@example.com");
  EXPECT_THAT(w.d->SavedAccounts(), ElementsAre(screen::Account{"b@example.com", "desk"}));
  EXPECT_THAT(w.Names(w.token_b), ::testing::UnorderedElementsAre("gdesk", "desk"));
}

// A loopback server answering each "METHOD path" from a table (default 500).
class StatusServer {
 public:
  StatusServer() {
    server_ = base::http::Server::New([this](base::http::ResponseWriter& w,
                                             base::http::Request& r) {
      std::pair<int, std::string> a{500, "{\"error\":\"broken\"}"};
      {
        std::lock_guard lk(mu_);
        auto it = answers_.find(r.method + " " + r.url.path);
        if (it != answers_.end()) a = it->second;
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(a.first);
      (void)w.Write(a.second);
    });
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    url_ = "http://" + (*l)->LocalAddr().text;
    serve_ = base::Go("status server", [s = server_, l = *l] { (void)s->Serve(l); });
  }
  ~StatusServer() {
    (void)server_->Close();
    serve_.Join();
  }
  void Set(const std::string& key, int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_[key] = {status, std::move(body)};
  }
  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<base::http::Server> server_;
  base::TaskHandle serve_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::string url_;
};

TEST(Accounts, ForgetRefusedByTheServer) {
  struct Case {
    const char* what;
    int status;
    bool forgotten;
    int stays_line;
  } cases[] = {
      {"500 forgets nothing", 500, false, 0},
      {"401 forgets here and says the device may stay", 401, true, 1},
      {"404 forgets silently", 404, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusServer srv;
    srv.Set("DELETE /v1/devices/dev-b", c.status, "{\"error\":\"no\"}");
    TempDir dir;
    base::VirtualClock clock;
    auto sink = std::make_shared<base::MemorySink>();
    auto d = A::Make(srv.url(), dir.path, clock, sink, "fp");
    A::Who(*d, "dev-a", "tok-a", "a@example.com");
    state::State b;
    b.token = "tok-b";
    b.device_id = "dev-b";
    b.email = "b@example.com";
    b.device_name = "desk";
    ASSERT_FALSE(state::Stash(dir.path, b));
    base::Error err = d->ForgetAccount(base::Background(), "b@example.com");
    if (c.forgotten) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(d->SavedAccounts().empty());
    } else {
      EXPECT_THAT(err.Message(),
                  HasSubstr("could not take this machine out of b@example.com (nothing was "
                            "forgotten): "));
      EXPECT_THAT(d->SavedAccounts(), ElementsAre(screen::Account{"b@example.com", "desk"}));
    }
    EXPECT_EQ(countLines(*sink, "no longer accepts this machine's token"), c.stays_line);
  }
}

// --- Organisations ---------------------------------------------------------------------------------

TEST(Orgs, JoinByCodeOrLinkAndSeeRequestsOnlyAsAdmin) {
  World w;
  auto ctx = base::Background();
  auto link = w.d->CreateJoinLink(ctx, "Team", "member");
  ASSERT_TRUE(link) << link.error().Message();

  // b's daemon, on a device of its own.
  TempDir dir_b;
  Identity id_b;
  auto b = A::Make(w.env.url(), dir_b.path, w.clock, w.sink, id_b.fingerprint());
  std::string dev_b = w.env.Register(w.token_b, "host-b", id_b);
  A::Who(*b, dev_b, w.token_b, "b@example.com");
  ASSERT_FALSE(state::Save(dir_b.path, state::State{w.token_b, dev_b, "b@example.com"}));

  for (const std::string& pasted :
       {link->code, "  " + link->link + " ", link->link + "?from=mail#top"}) {
    SCOPED_TRACE(pasted);
    auto peek = b->PeekJoin(ctx, pasted);
    ASSERT_TRUE(peek) << peek.error().Message();
    EXPECT_EQ(peek->name, "Team");
  }
  auto joined = b->JoinOrg(ctx, link->link + "?from=mail");
  ASSERT_TRUE(joined) << joined.error().Message();
  std::string team = joined->account_id;

  // The admin sees the request; the one who asked sees it pending.
  A::Refresh(*w.d);
  auto orgs_a = w.d->Orgs();
  ASSERT_TRUE(orgs_a);
  EXPECT_EQ(orgs_a->requests, 1);
  A::Refresh(*b);
  auto orgs_b = b->Orgs();
  ASSERT_TRUE(orgs_b);
  EXPECT_EQ(orgs_b->requests, 0);
  ASSERT_EQ(orgs_b->pending.size(), 1u);
  EXPECT_EQ(orgs_b->pending[0].account_id, team);

  auto reqs = w.d->JoinRequests(ctx);
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  ASSERT_FALSE(w.d->AnswerJoin(ctx, (*reqs)[0].request_id, true));

  // b moves this device into the organisation; the new token is stored.
  EXPECT_EQ(b->SwitchOrg(ctx, "").Message(), "which organisation");
  std::string before = A::Token(*b);
  ASSERT_FALSE(b->SwitchOrg(ctx, team));
  EXPECT_NE(A::Token(*b), before);
  auto loaded = state::Load(dir_b.path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state.token, A::Token(*b));
  EXPECT_EQ(countLines(*w.sink, "entered organisation " + team), 1);

  // c asks to join too: a (admin) counts it, b (a member there now) does not.
  TempDir dir_c;
  auto c = A::Make(w.env.url(), dir_c.path, w.clock, w.sink, "fp-c");
  A::Who(*c, "", w.token_c, "c@example.com");
  auto link2 = w.d->CreateJoinLink(ctx, "", "member");
  ASSERT_TRUE(link2);
  ASSERT_TRUE(c->JoinOrg(ctx, link2->code));
  EXPECT_EQ(c->SwitchOrg(ctx, team).Message(), "this device is not registered yet");
  A::Refresh(*w.d);
  EXPECT_EQ(w.d->Orgs()->requests, 1);
  A::Refresh(*b);
  ASSERT_TRUE(b->Orgs());
  EXPECT_EQ(b->Orgs()->current, team);
  EXPECT_EQ(b->Orgs()->requests, 0);

  // The console hand-over names this daemon's own server.
  auto console = b->ConsoleToken(ctx);
  ASSERT_TRUE(console) << console.error().Message();
  EXPECT_EQ(console->url, w.env.url() + "/console/");
  EXPECT_EQ(console->email, "b@example.com");
  waitGone(b);
  waitGone(c);
}

TEST(Orgs, TwoMovedNoticesWithOneStaleTokenMoveOnce) {
  World w;
  std::string stale = A::Token(*w.d);
  std::vector<base::TaskHandle> tasks;
  std::atomic<int> failed{0};
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(base::Go("moved", [&] {
      if (A::Follow(*w.d, stale)) ++failed;
    }));
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(failed, 0);
  EXPECT_NE(A::Token(*w.d), stale);
  EXPECT_EQ(countLines(*w.sink, "this device sits in another organisation than its token"), 1);
  EXPECT_EQ(countLines(*w.sink, "entered organisation"), 1);
}

// Account switches, seat moves, device follows, refreshes, exit switches and reconnect repairs
// running at once: serialised where they must be, and (under the thread sanitizer) without a
// lock taken out of order.
TEST(Orgs, SwitchesMovesAndRefreshesRunTogether) {
  World w;
  auto ctx = base::Background();
  ASSERT_FALSE(w.d->AddAccount(ctx, "b@example.com", "password1", "desk"));
  A::Engine(*w.d, true, w.starts, w.stops);
  auto moves = std::make_shared<std::atomic<int>>(0);
  A::FakeExitSwitch(*w.d, moves);
  w.d->Conns = registry::Registry::New([] { return std::string("id-self"); }, w.clock);
  auto connector = autoconn::Connector::New(w.clock);
  connector->Conns = w.d->Conns;
  connector->Dir = w.d->Directory;
  A::Refresh(*w.d);
  ASSERT_TRUE(w.d->Orgs());
  const std::string home = w.d->Orgs()->current;
  std::vector<base::TaskHandle> tasks;
  tasks.push_back(base::Go("switches", [&] {
    for (int i = 0; i < 3; ++i) {
      (void)w.d->SwitchAccount(ctx, "b@example.com");
      (void)w.d->SwitchAccount(ctx, "a@example.com");
    }
  }));
  tasks.push_back(base::Go("moves", [&] {
    for (int i = 0; i < 6; ++i) (void)w.d->SwitchOrg(ctx, home);
  }));
  tasks.push_back(base::Go("follows", [&] {
    for (int i = 0; i < 6; ++i) (void)A::Follow(*w.d, A::Token(*w.d));
  }));
  tasks.push_back(base::Go("refreshes", [&] {
    for (int i = 0; i < 6; ++i) {
      A::Refresh(*w.d);
      (void)A::Reachable(*w.d);
      (void)w.d->SavedAccounts();
    }
  }));
  tasks.push_back(base::Go("exit switches", [&] {
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(A::SwitchExit(*w.d, i % 2 ? "" : "box"));
  }));
  tasks.push_back(base::Go("reconnects", [&] {
    for (int i = 0; i < 6; ++i) A::Reconnect(*w.d, connector);
  }));
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(*moves, 6);
  EXPECT_EQ(A::Email(*w.d), "a@example.com");
  EXPECT_EQ(*w.starts, 6);
  EXPECT_EQ(*w.stops, 6);
  auto loaded = state::Load(w.dir.path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state.token, A::Token(*w.d));
}

// A refresh started after a request, or by the session's notice, ends with the daemon: it does
// not hang on in its call to the control server (keeping every later refresh waiting) once the
// daemon has stopped.
TEST(Orgs, RefreshesEndWithTheDaemon) {
  for (const bool by_session : {false, true}) {
    SCOPED_TRACE(by_session ? "the session's notice" : "a request");
    auto held = std::make_shared<base::Signal>();
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto server = base::http::Server::New(
        [held, asked](base::http::ResponseWriter& w, base::http::Request& r) {
          w.header().Set("Content-Type", "application/json");
          if (r.method == "GET" && r.url.path == "/v1/seats") {
            // The first refresh waits here until the test lets it go.
            if (++*asked == 1) held->Wait();
            (void)w.Write(R"({"seats":[],"current":"acc-1","pending":[],"tag":""})");
            return;
          }
          w.WriteHeader(204);
        });
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    base::TaskHandle serving =
        base::Go("seats server", [server, l = *l] { (void)server->Serve(l); });
    TempDir dir;
    base::VirtualClock clock;
    auto sink = std::make_shared<base::MemorySink>();
    auto d = A::Make("http://" + (*l)->LocalAddr().text, dir.path, clock, sink, "fp");
    A::Who(*d, "dev-a", "tok-a", "a@example.com");
    auto [life, end] = base::WithCancel(base::Background());
    A::Live(*d, life);
    if (by_session) {
      A::SeatsChanged(*d, life);
    } else {
      ASSERT_FALSE(d->SetMyTag(base::Background(), "me"));
    }
    ASSERT_TRUE(Eventually([&] { return *asked == 1; }));
    end();
    // The held refresh lets go of its turn: the next one runs at once.
    base::TaskHandle next = base::Go("refresh", [d] { A::Refresh(*d); });
    EXPECT_TRUE(next.JoinFor(std::chrono::seconds(10)));
    EXPECT_EQ(countLines(*sink, "organisations: "), 0);
    held->Raise();
    next.Join();
    (void)server->Close();
    serving.Join();
  }
}

TEST(Orgs, RefreshEmptiesOnNotFoundAndKeepsOnFailure) {
  StatusServer srv;
  TempDir dir;
  base::VirtualClock clock;
  auto sink = std::make_shared<base::MemorySink>();
  auto d = A::Make(srv.url(), dir.path, clock, sink, "fp");
  A::Who(*d, "dev-a", "tok-a", "a@example.com");
  srv.Set("GET /v1/seats", 200,
          R"({"seats":[{"account_id":"acc-1","member_id":"m","role":"member","kind":"org",)"
          R"("name":"Team"}],"current":"acc-1","pending":[],"tag":"me"})");
  A::Refresh(*d);
  ASSERT_TRUE(d->Orgs());
  EXPECT_EQ(d->Orgs()->seats.size(), 1u);
  EXPECT_EQ(d->Orgs()->tag, "me");
  srv.Set("GET /v1/seats", 500, "{\"error\":\"down\"}");
  A::Refresh(*d);
  ASSERT_TRUE(d->Orgs());
  EXPECT_EQ(countLines(*sink, "organisations: "), 1);
  srv.Set("GET /v1/seats", 404, "{\"error\":\"no organisations\"}");
  A::Refresh(*d);
  EXPECT_FALSE(d->Orgs());
}

}  // namespace
}  // namespace vantrel::app
