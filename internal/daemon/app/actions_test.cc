// The control socket's actions and the settings setters on a daemon with a scripted directory, a
// settings folder of its own, a fake exit switch and, where the server's answer matters, a
// loopback stand-in for the control server's device route.
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually_test.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/app/actions.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/state/state.h"

namespace vantrel::app {

struct ActionsTestAccess {
  static std::shared_ptr<Daemon> Make() { return std::make_shared<Daemon>(Daemon::Key()); }
  static void Self(Daemon& d, const std::string& id) { d.who_->Set(self::Identity{id, "tok", ""}); }
  static void Lang(Daemon& d, const std::string& chosen) {
    d.lang_ = std::make_shared<LiveLang>(chosen);
  }
  static void Switch(Daemon& d, Daemon::ExitSwitch s) { d.exit_switch_ = std::move(s); }
  static void OpenTunnel(Daemon& d, std::function<base::Error(const std::string&)> open) {
    d.open_tunnel_ = [open](const base::Context&, const std::string& id) { return open(id); };
  }
  static void Uses(Daemon& d, std::shared_ptr<proxy::Uses> u) { d.uses_ = std::move(u); }
  static void Accounts(Daemon& d, Daemon::AccountOps ops) { d.account_ops_ = std::move(ops); }
  static void Exit(Daemon& d, const std::string& device, bool on, bool suspended, bool lost) {
    std::lock_guard lk(d.proxy_mu_);
    d.exit_device_ = device;
    d.exit_on_ = on;
    d.exit_suspended_ = suspended;
    d.exit_lost_ = lost;
  }
  static void Offers(Daemon& d, bool exit, bool rd, bool sess, bool files) {
    std::lock_guard lk(d.offer_mu_);
    d.offer_exit_ = exit;
    d.offer_rd_ = rd;
    d.offer_sessions_ = sess;
    d.offer_files_ = files;
  }
  static std::vector<std::string> Offered(Daemon& d) { return d.offers(); }
  static ipc::Subscription Watch(Daemon& d) { return d.Subscribe(); }
  static std::shared_ptr<localapi::Settings> SettingsOf(Daemon& d) {
    return d.settingsSurfaceFor();
  }
};

namespace {

namespace fs = std::filesystem;
using base::testwait::Eventually;
using testing::ElementsAre;
using testing::HasSubstr;

client::Device dev(std::string id, std::string name, bool online, std::vector<std::string> caps) {
  client::Device d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.online = online;
  d.capabilities = std::move(caps);
  return d;
}

// The fake exit switch: records each move and answers each with the outcome the test releases.
struct FakeSwitch {
  struct Move {
    std::string device, who;
    std::shared_ptr<base::Chan<base::Error>> outcome;
  };
  std::mutex mu;
  std::vector<Move> moves;
  base::Error answer_now;  // off moves are answered at once with this
  Daemon::ExitSwitch fn() {
    return [this](const base::Context&, const std::string& device, const std::string& who) {
      auto q = base::MakeChan<base::Error>(1);
      std::lock_guard lk(mu);
      moves.push_back({device, who, q});
      if (device.empty()) (void)q->TrySend(answer_now);
      return q;
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return moves.size();
  }
  Move last() {
    std::lock_guard lk(mu);
    return moves.back();
  }
};

class ActionsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("actions-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    d = ActionsTestAccess::Make();
    d->Dir = dir_.string();
    ActionsTestAccess::Self(*d, "dev-self");
    ActionsTestAccess::Lang(*d, "");
    d->Events = [this](const event::Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e.kind + (e.detail.empty() ? "" : " " + e.detail));
    };
    d->Directory = directory::Cache::New(
        [this](const base::Context&) -> base::Result<directory::DeviceList> {
          std::lock_guard lk(mu_);
          return list_;
        },
        [] { return std::string("dev-self"); });
    ActionsTestAccess::Switch(*d, sw.fn());
    actions = std::make_shared<actionSurface>(d);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void List(std::vector<client::Device> l) {
    std::lock_guard lk(mu_);
    list_ = std::move(l);
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::string SettingsText() const {
    std::ifstream in(dir_ / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::shared_ptr<Daemon> d;
  std::shared_ptr<actionSurface> actions;
  FakeSwitch sw;
  std::mutex mu_;
  std::vector<client::Device> list_ = {
      dev("dev-self", "Desk", true, {"NARROW"}), dev("dev-nas", "NAS", true, {"EXIT", "NARROW"}),
      dev("dev-pi", "pi", false, {"NARROW"}), dev("dev-lap", "Laptop", true, {"NARROW"})};
  std::vector<std::string> events_;
};

// ---- The exit action -----------------------------------------------------------------------------

TEST_F(ActionsTest, ExitChecksComeInOrderAndQuoteTheDirectorysName) {
  struct Case {
    std::string asked;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nowhere", "no device named \"nowhere\" on this account"},
      // This machine without the exit offer: the offer's sentence comes first.
      {"  desk ",
       "\"Desk\" is not offering itself as an exit; run 'vantrel offer-exit on' there first"},
      {"laptop",
       "\"Laptop\" is not offering itself as an exit; run 'vantrel offer-exit on' there first"},
  };
  for (const Case& c : cases) {
    base::Error err = actions->SetExit(base::Background(), c.asked);
    ASSERT_TRUE(err) << c.asked;
    EXPECT_EQ(err.Message(), c.want);
  }
  // This machine offering itself.
  List({dev("dev-self", "Desk", true, {"EXIT"}), dev("dev-nas", "NAS", true, {"EXIT"})});
  d->Directory->Invalidate();
  EXPECT_TRUE(Eventually([&] {
    base::Error err = actions->StartExit(base::Background(), "DESK");
    return err && err.Message() == "\"Desk\" is this machine; traffic cannot leave through itself";
  }));
  // Two devices of one name, letter case aside, refuse every by-name form.
  List({dev("dev-self", "Desk", true, {}), dev("a", "twin", true, {"EXIT"}),
        dev("b", "Twin", true, {"EXIT"})});
  d->Directory->Invalidate();
  EXPECT_TRUE(Eventually([&] {
    base::Error err = actions->Tunnel(base::Background(), "twin", true);
    return err && err.Message().find("more than one device named") != std::string::npos;
  }));
  for (base::Error err :
       {actions->SetExit(base::Background(), "TWIN"), actions->Delete(base::Background(), "twin"),
        actions->Rename(base::Background(), "twin", "x"),
        actions->DeleteByID(base::Background(), "a"),
        actions->TunnelByID(base::Background(), "b", false)}) {
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("more than one device named"));
  }
  EXPECT_EQ(sw.count(), 0u) << "nothing reached the switch";
}

TEST_F(ActionsTest, ACancelledExitMoveSaysItIsStillOpeningAndTheMoveGoesOn) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<base::Error> got;
  base::TaskHandle t = base::Go("set exit", [&, ctx = ctx] { got.set_value(actions->SetExit(ctx, " nas ")); });
  ASSERT_TRUE(Eventually([&] { return sw.count() == 1; }));
  FakeSwitch::Move move = sw.last();
  EXPECT_EQ(move.device, "NAS");
  EXPECT_EQ(move.who, "a command (exit-to)");
  cancel();
  base::Error err = got.get_future().get();
  t.Join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "still opening a tunnel to NAS; the exit moves when it opens: " +
                               base::kCanceled.Message());
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  // The switch finishes later; its single outcome waits in the queue for nobody.
  EXPECT_TRUE(move.outcome->TrySend(base::Error()));

  // A waiting move returns the switch's outcome unchanged.
  base::Error refused = base::Errorf("no tunnel");
  std::promise<base::Error> second;
  base::TaskHandle t2 = base::Go("set exit", [&] {
    second.set_value(actions->SetExit(base::Background(), "NAS"));
  });
  ASSERT_TRUE(Eventually([&] { return sw.count() == 2; }));
  (void)sw.last().outcome->TrySend(refused);
  EXPECT_EQ(second.get_future().get(), refused);
  t2.Join();

  // A screen's move returns at once; the switch is told who asked.
  EXPECT_FALSE(actions->StartExit(base::Background(), "nas"));
  EXPECT_EQ(sw.last().who, "a screen (tray, vantrel vpn, phone)");
}

TEST_F(ActionsTest, ExitOffWaitsForTheSwitchEvenWhenTheRequestEnds) {
  sw.answer_now = base::Errorf("routes stuck");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  for (const std::string blank : {"", "   "}) {
    base::Error err = actions->SetExit(ctx, blank);
    EXPECT_EQ(err, sw.answer_now);
    EXPECT_EQ(sw.last().device, "");
  }
  EXPECT_EQ(actions->StartExit(ctx, ""), sw.answer_now);
  // The settings surface's off waits too; a move returns before its tunnel opens.
  std::shared_ptr<localapi::Settings> settings = ActionsTestAccess::SettingsOf(*d);
  EXPECT_EQ(settings->SetExitDevice(""), sw.answer_now);
  EXPECT_EQ(sw.last().who, "the app or the local page");
  EXPECT_FALSE(settings->SetExitDevice("NAS"));
  EXPECT_EQ(sw.last().device, "NAS");
  EXPECT_FALSE(sw.last().outcome->TryRecv().has_value()) << "returned before the outcome";
  // The daemon's own switch, before the serve loop gave it a tunnel opener, says so.
  ActionsTestAccess::Switch(*d, nullptr);
  base::Error err = actions->SetExit(base::Background(), "nas");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("this daemon has not finished starting"));
}

// ---- Tunnels, rename and delete ------------------------------------------------------------------

TEST_F(ActionsTest, TunnelsRefuseOfflineAndSelfBeforeAnyDialAndTheDetachedFormReportsLater) {
  std::atomic<int> dials{0};
  ActionsTestAccess::OpenTunnel(*d, [&](const std::string& id) {
    ++dials;
    return id == "dev-lap" ? base::Errorf("no route to Laptop") : base::Error();
  });
  base::Error err = actions->Tunnel(base::Background(), "PI", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "\"pi\" is offline; nothing can be dialled until it is running and reaching the "
            "directory");
  err = actions->StartTunnel(base::Background(), "desk");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "\"Desk\" is this machine");
  EXPECT_EQ(dials.load(), 0);

  EXPECT_FALSE(actions->Tunnel(base::Background(), "nas", true));
  EXPECT_EQ(dials.load(), 1);
  EXPECT_TRUE(Eventually([&] {
    auto ev = Events();
    return std::any_of(ev.begin(), ev.end(),
                       [](const std::string& e) { return e.starts_with("tunnel.opened"); });
  }));
  // At once, even though the dial fails; the failure shows only as the event.
  EXPECT_FALSE(actions->StartTunnel(base::Background(), "laptop"));
  EXPECT_TRUE(Eventually([&] {
    auto ev = Events();
    return std::any_of(ev.begin(), ev.end(),
                       [](const std::string& e) { return e.starts_with("tunnel.open_failed"); });
  }));
  EXPECT_EQ(dials.load(), 2);
  // By id, not detached.
  err = actions->TunnelByID(base::Background(), " dev-lap ", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no route to Laptop");
  err = actions->TunnelByID(base::Background(), "dev-gone", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the directory no longer lists device dev-gone");
}

// A loopback stand-in for the control server's device routes: answers every request with the
// status and body given, recording what it was asked.
class CloudStandIn {
 public:
  CloudStandIn(int status, std::string body) {
    auto ln = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln);
    url_ = "http://" + (*ln)->LocalAddr().String();
    server_ = base::http::Server::New([this, status, body](base::http::ResponseWriter& w,
                                                           base::http::Request& r) {
      std::string body_in;
      if (r.body_reader) (void)base::ReadAll(*r.body_reader, &body_in, 1 << 16);
      {
        std::lock_guard lk(mu_);
        asked_.push_back(r.method + " " + r.url.path + " " + body_in);
        if (on_request_) on_request_();
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    });
    serving_ = base::Go("stand-in", [s = server_, l = *ln] { (void)s->Serve(l); });
  }
  ~CloudStandIn() {
    (void)server_->Close();
    serving_.Join();
  }
  std::shared_ptr<client::Client> Client() const {
    auto c = std::make_shared<client::Client>(url_);
    c->token = [] { return std::string("tok"); };
    return c;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  void OnRequest(std::function<void()> f) {
    std::lock_guard lk(mu_);
    on_request_ = std::move(f);
  }

 private:
  std::string url_;
  std::shared_ptr<base::http::Server> server_;
  base::TaskHandle serving_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::function<void()> on_request_;
};

TEST_F(ActionsTest, RenameAndDeleteGiveTheServersSentenceAndNeverDeleteThisMachine) {
  CloudStandIn cloud(409, R"({"error":"another device in this account is already named NAS"})");
  d->API = cloud.Client();
  base::Error err = actions->Delete(base::Background(), "Desk");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "\"Desk\" is this machine; it cannot remove its own directory entry");
  err = actions->DeleteByID(base::Background(), "dev-self");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("cannot remove its own directory entry"));
  EXPECT_TRUE(cloud.Asked().empty());

  // Renaming this machine is allowed; the server's refusal reaches the person as its sentence.
  err = actions->Rename(base::Background(), "desk", "  NAS ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "another device in this account is already named NAS");
  EXPECT_EQ(base::As<client::StatusError>(err), nullptr);
  err = actions->Delete(base::Background(), "laptop");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "another device in this account is already named NAS");
  EXPECT_THAT(cloud.Asked(),
              ElementsAre("PATCH /v1/devices/dev-self {\"name\":\"NAS\"}",
                          "DELETE /v1/devices/dev-lap "));
  err = actions->Rename(base::Background(), "ghost", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no device named \"ghost\" on this account");
}

// ---- Account errors ------------------------------------------------------------------------------

TEST_F(ActionsTest, AccountErrorsCarryTheSocketsKindFirstAndTheCauseAfter) {
  auto status = [](int code, std::string body) {
    return base::Error(std::make_shared<client::StatusError>("POST", "/v1/login", code, body));
  };
  const base::Error unauthorised = base::Errorf("login failed: %w", client::ErrUnauthorized);
  struct Case {
    AccountCall call;
    base::Error err;
    base::Error kind;  // none: unchanged
  };
  const std::vector<Case> cases = {
      {AccountCall::add, unauthorised, ipc::ErrBadCredentials},
      {AccountCall::add, status(409, "taken"), ipc::ErrNameTaken},
      {AccountCall::add, ErrCurrentAccount, ipc::ErrCurrentAccount},
      {AccountCall::add, status(500, "down"), {}},
      {AccountCall::google, status(409, "taken"), ipc::ErrNameTaken},
      {AccountCall::google, unauthorised, {}},
      {AccountCall::use, ErrCurrentAccount, ipc::ErrCurrentAccount},
      {AccountCall::use, base::Errorf("switch: %w", state::ErrNoAccount), ipc::ErrNoSuchAccount},
      {AccountCall::forget, state::ErrNoAccount, ipc::ErrNoSuchAccount},
      {AccountCall::forget, status(409, "taken"), {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    base::Error got = accountError(c.call, c.err);
    if (!c.kind) {
      EXPECT_EQ(got, c.err) << i;
      continue;
    }
    EXPECT_TRUE(base::Is(got, c.kind)) << i;
    EXPECT_EQ(got.Message(), c.kind.Message() + ": " + c.err.Message()) << i;
  }
  EXPECT_EQ(accountError(AccountCall::add, unauthorised).Message(),
            "email or password was not accepted: login failed: unauthorized");

  // Through the surface, with the accounts' operations stood in for.
  Daemon::AccountOps ops;
  ops.use = [](const base::Context&, const std::string&) { return ErrCurrentAccount; };
  ActionsTestAccess::Accounts(*d, ops);
  base::Error err = actions->UseAccount(base::Background(), "me@example.com");
  EXPECT_TRUE(base::Is(err, ipc::ErrCurrentAccount));
  EXPECT_EQ(err.Message(), "that account is the one in use: that account is the one in use");
  EXPECT_TRUE(actions->ForgetAccount(base::Background(), "x"));  // not available here
}

// ---- Settings and offers -------------------------------------------------------------------------

TEST_F(ActionsTest, OffersSwitchedOffEndTheirOpenUsesBeforeTheServerIsTold) {
  CloudStandIn cloud(204, "");
  d->API = cloud.Client();
  auto uses = proxy::NewUses();
  ActionsTestAccess::Uses(*d, uses);
  ActionsTestAccess::Offers(*d, true, true, true, true);
  std::mutex m;
  std::vector<std::string> ended;
  for (const std::string kind : {"exit", "files", "sess", "rd"}) {
    (void)uses->Begin(kind, "peer", [&, kind] {
      std::lock_guard lk(m);
      // What the server had been told when this use ended.
      ended.push_back(kind + " after " + std::to_string(cloud.Asked().size()));
    });
  }
  EXPECT_FALSE(d->SetOfferExit(base::Background(), false));
  EXPECT_FALSE(d->SetOfferFiles(base::Background(), false));
  EXPECT_FALSE(d->SetOfferSessions(base::Background(), false));
  EXPECT_FALSE(d->SetOfferRemoteDesktop(base::Background(), false));
  EXPECT_THAT(ended, ElementsAre("exit after 0", "files after 1", "sess after 2", "rd after 3"));
  // Switching on ends nothing.
  EXPECT_FALSE(d->SetOfferRemoteDesktop(base::Background(), true));
  EXPECT_EQ(ended.size(), 4u);
  EXPECT_THAT(
      cloud.Asked(),
      ElementsAre("PATCH /v1/devices/dev-self {\"capabilities\":[\"RD\",\"SESS\",\"FILES\",\"NARROW\",\"WHY\"]}",
                  "PATCH /v1/devices/dev-self {\"capabilities\":[\"RD\",\"SESS\",\"NARROW\",\"WHY\"]}",
                  "PATCH /v1/devices/dev-self {\"capabilities\":[\"RD\",\"NARROW\",\"WHY\"]}",
                  "PATCH /v1/devices/dev-self {\"capabilities\":[\"NARROW\",\"WHY\"]}",
                  "PATCH /v1/devices/dev-self {\"capabilities\":[\"RD\",\"NARROW\",\"WHY\"]}"));
  ActionsTestAccess::Offers(*d, false, false, false, false);
  EXPECT_THAT(ActionsTestAccess::Offered(*d), ElementsAre("NARROW", "WHY"));
}

TEST_F(ActionsTest, ARefusedCapabilityUpdateSaysSavedButNotToldWithFileAndScreensChanged) {
  CloudStandIn cloud(500, R"({"error":"database is read-only"})");
  d->API = cloud.Client();
  ipc::Subscription sub = ActionsTestAccess::Watch(*d);
  base::Error err = d->SetOfferFiles(base::Background(), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "the setting was saved, but the directory could not be told: database is read-only");
  EXPECT_TRUE(d->OfferFiles());
  EXPECT_THAT(SettingsText(), HasSubstr("\"offer_files\": \"yes\""));
  EXPECT_TRUE(sub.wakes->TryRecv().has_value());
  sub.cancel();
  // A word the writer refuses changes nothing and tells nobody.
  const size_t asked = cloud.Asked().size();
  err = d->SetLanguage("xx");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("is not a value this build accepts"));
  EXPECT_EQ(d->View().language, "");
  EXPECT_EQ(cloud.Asked().size(), asked);
}

TEST_F(ActionsTest, LanguageIsStoredAsGivenAndRendersTheCatalogueLanguage) {
  struct Case {
    std::string code, lang;
  };
  for (const Case& c : std::vector<Case>{{"ko", "ko"}, {"en-GB", "en"}, {"ko_KR.UTF-8", "ko"}, {"", "en"}}) {
    ASSERT_FALSE(d->SetLanguage(c.code)) << c.code;
    EXPECT_EQ(d->View().language, c.code);
    auto loaded = settings::Load(d->Dir);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->settings.language, c.code);
    EXPECT_EQ(d->Text("language.name"), i18n::Name(c.lang)) << c.code;
  }
  EXPECT_EQ(d->Text("no.such.key"), "no.such.key");
  // The view lists English first, each language under its own name.
  const auto langs = d->View().languages;
  ASSERT_FALSE(langs.empty());
  EXPECT_EQ(langs[0].code, "en");
  EXPECT_TRUE(std::any_of(langs.begin(), langs.end(), [](const localapi::LanguageChoice& l) {
    return l.code == "ko" && l.name == i18n::Name("ko");
  }));
}

TEST_F(ActionsTest, TheViewAndTheExitReportReadTheExitAndTheEngineTogether) {
  ActionsTestAccess::Exit(*d, "NAS", true, true, false);
  localapi::SettingsState v = d->View();
  EXPECT_TRUE(v.exit_on);
  EXPECT_TRUE(v.exit_suspended);
  EXPECT_TRUE(v.exit_lost) << "a suspended exit shows as lost";
  EXPECT_FALSE(d->exitChoice().Lost);
  EXPECT_EQ(v.proxy_address, "");

  ActionsTestAccess::Exit(*d, "NAS", true, false, true);
  EXPECT_TRUE(d->exitChoice().Lost);
  // With the engine off nothing is in effect, and the engine switch does nothing twice.
  ASSERT_FALSE(d->SetEngineOn(base::Background(), false));
  ASSERT_FALSE(d->SetEngineOn(base::Background(), false));
  ipc::ExitReport r = d->exitChoice();
  EXPECT_FALSE(r.On);
  EXPECT_FALSE(r.Lost);
  EXPECT_EQ(r.Device, "NAS");
  EXPECT_FALSE(d->View().engine_on);
  ASSERT_FALSE(d->SetEngineOn(base::Background(), true));
  ASSERT_FALSE(d->SetEngineOn(base::Background(), true));
  EXPECT_TRUE(d->View().engine_on);
  EXPECT_THAT(Events(), ElementsAre("engine.stopped", "engine.started"));
  EXPECT_THAT(SettingsText(), HasSubstr("\"engine_on\": \"yes\""));
}

}  // namespace
}  // namespace vantrel::app
