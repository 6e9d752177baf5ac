#include "internal/tui/doors/doors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/net/conn.h"
#include "base/eventually_test.h"
#include "base/task.h"
#include "internal/daemon/ipc/client.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/tui/doors/doors_testing.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::doors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context& bg() {
  static const base::Context ctx = base::Background();
  return ctx;
}

// Every operation of Socket, and what the daemon receives of it.
TEST(DoorsSocket, EveryOperationSendsItsRouteAndBody) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  Socket d(f.Path());
  struct Case {
    std::string op;
    std::function<base::Error()> call;
    std::string method, route, body;
  };
  auto ok = [](const auto& r) { return r ? base::Error() : r.error(); };
  const std::vector<Case> cases = {
      {"AddAccount", [&] { return d.AddAccount(bg(), "a@x.io", "pw-1", "den"); }, "POST",
       "/accounts", R"({"email":"a@x.io","password":"pw-1","name":"den"})"},
      {"AddAccount without a name", [&] { return d.AddAccount(bg(), "a@x.io", "pw-1", ""); },
       "POST", "/accounts", R"({"email":"a@x.io","password":"pw-1"})"},
      {"AnswerJoin", [&] { return d.AnswerJoin(bg(), "req-7", true); }, "POST", "/orgs/requests",
       R"({"request_id":"req-7","approve":true})"},
      {"ChangePassword", [&] { return d.ChangePassword(bg(), "old-pw", "new-pw-9", false); },
       "POST", "/orgs/me/password",
       R"({"current_password":"old-pw","password":"new-pw-9","end_sessions":false})"},
      {"CloseTunnel", [&] { return d.CloseTunnel(bg(), "nas"); }, "POST", "/tunnel",
       R"({"device":"nas","on":false})"},
      {"CreateJoinLink", [&] { return ok(d.CreateJoinLink(bg(), "Acme", "member")); }, "POST",
       "/orgs/links", R"({"name":"Acme","role":"member"})"},
      {"Delete", [&] { return d.Delete(bg(), "phone"); }, "DELETE", "/devices",
       R"({"device":"phone"})"},
      {"ForgetAccount", [&] { return d.ForgetAccount(bg(), "b@x.io"); }, "DELETE", "/accounts",
       R"({"email":"b@x.io"})"},
      {"JoinLinks", [&] { return ok(d.JoinLinks(bg())); }, "GET", "/orgs/links", "null"},
      {"JoinOrg", [&] { return ok(d.JoinOrg(bg(), "https://c.example/j/abc")); }, "POST",
       "/orgs/join", R"({"link":"https://c.example/j/abc"})"},
      {"JoinRequests", [&] { return ok(d.JoinRequests(bg())); }, "GET", "/orgs/requests",
       "null"},
      {"Login", [&] { return d.Login(bg(), "a@x.io", "pw-1", "den"); }, "POST", "/login",
       R"({"email":"a@x.io","password":"pw-1","name":"den"})"},
      {"LoginGoogle", [&] { return ok(d.LoginGoogle(bg(), "den")); }, "POST", "/login/google",
       R"({"email":"","password":"","name":"den"})"},
      {"LoginGoogle without a name", [&] { return ok(d.LoginGoogle(bg(), "")); }, "POST",
       "/login/google", R"({"email":"","password":""})"},
      {"PeekJoin", [&] { return ok(d.PeekJoin(bg(), "abc")); }, "POST", "/orgs/peek",
       R"({"link":"abc"})"},
      {"Rename", [&] { return d.Rename(bg(), "nas", "vault"); }, "PATCH", "/devices",
       R"({"device":"nas","name":"vault"})"},
      {"RevokeJoinLink", [&] { return d.RevokeJoinLink(bg(), "link-3"); }, "DELETE",
       "/orgs/links", R"({"link_id":"link-3"})"},
      {"SetDiagRecord", [&] { return d.SetDiagRecord(bg(), true); }, "POST", "/diag-record",
       R"({"on":true})"},
      {"SetEngineOn", [&] { return d.SetEngineOn(bg(), false); }, "POST", "/engine",
       R"({"on":false})"},
      {"SetExit", [&] { return d.SetExit(bg(), "vault"); }, "POST", "/exit",
       R"({"device":"vault","detach":true})"},
      {"SetExit off", [&] { return d.SetExit(bg(), ""); }, "POST", "/exit",
       R"({"device":"","detach":true})"},
      {"SetKillSwitch", [&] { return d.SetKillSwitch(bg(), true); }, "POST", "/kill-switch",
       R"({"on":true})"},
      {"SetLanguage", [&] { return d.SetLanguage(bg(), "ko"); }, "POST", "/language",
       R"({"code":"ko"})"},
      {"SetMyTag", [&] { return d.SetMyTag(bg(), "kim"); }, "PATCH", "/orgs/me",
       R"({"tag":"kim"})"},
      {"SetOfferExit", [&] { return d.SetOfferExit(bg(), true); }, "POST", "/offer-exit",
       R"({"on":true})"},
      {"SetOfferFiles", [&] { return d.SetOfferFiles(bg(), false); }, "POST", "/offer-files",
       R"({"on":false})"},
      {"SetOfferSessions", [&] { return d.SetOfferSessions(bg(), true); }, "POST",
       "/offer-sessions", R"({"on":true})"},
      {"StartTunnel", [&] { return d.StartTunnel(bg(), "nas"); }, "POST", "/tunnel",
       R"({"device":"nas","on":true,"detach":true})"},
      {"StartUpdate", [&] { return ok(d.StartUpdate(bg(), "full")); }, "POST", "/update",
       R"({"flavor":"full"})"},
      {"UpdateOrg", [&] { return d.UpdateOrg(bg(), "Acme", "acme"); }, "PATCH", "/orgs/current",
       R"({"name":"Acme","tag":"acme"})"},
      {"UseAccount", [&] { return d.UseAccount(bg(), "b@x.io"); }, "POST", "/accounts/use",
       R"({"email":"b@x.io"})"},
      {"UseOrg", [&] { return d.UseOrg(bg(), "acc-9"); }, "POST", "/orgs/use",
       R"({"account_id":"acc-9"})"},
      {"WhereWeGo", [&] { return ok(d.WhereWeGo(bg())); }, "GET", "/whereami", "null"},
  };
  // An update must be on offer for POST /update to be answered.
  f.Script(R"({"routes": {"POST /update": {"answer": {"version": "2.5.0"}}}})");
  for (const Case& c : cases) {
    const size_t before = f.daemon->Calls().size();
    base::Error err = c.call();
    EXPECT_FALSE(err) << c.op << ": " << err.Message();
    auto calls = f.daemon->Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.op;
    EXPECT_EQ(calls.back(), (fakedaemon::Call{c.method, c.route, c.body})) << c.op;
  }
  // Fetch reads GET /status, which is served, not recorded.
  auto snap = d.Fetch(bg());
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_EQ(snap->model.devices.size(), 2u);
  EXPECT_EQ(snap->model.devices[1].name, "vault");
  EXPECT_TRUE(snap->kill_switch);
  EXPECT_EQ(snap->language, "ko");
  EXPECT_EQ(f.daemon->Calls().size(), cases.size());
}

TEST(DoorsSocket, AnswersAreTheDaemonsRecords) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {
    "POST /orgs/peek": {"answer": {"account_id": "acme", "name": "Acme"}},
    "POST /orgs/join": {"answer": {"account_id": "acme"}},
    "GET /orgs/requests": {"answer": [{"request_id": "r1", "email": "x@y.z", "role": "admin",
                                       "requested_at": "2024-03-07T14:05:00Z"}]},
    "GET /orgs/links": {"answer": [{"link_id": "l1", "role": "member",
                                    "expires_at": "2024-03-08T14:05:00Z"}]},
    "POST /orgs/links": {"answer": {"link_id": "l2", "code": "c0de", "link": "https://c/j/c0de",
                                    "role": "admin", "expires_at": "2024-03-08T14:05:00Z"}},
    "POST /login/google": {"answer": {"url": "https://accounts.example/o", "flow": 42}},
    "POST /update": {"answer": {"version": "2.5.0"}},
    "GET /whereami": {"answer": {"direct": "203.0.113.9", "exit_device": "nas", "exit_on": true}}
  }})");
  Socket d(f.Path());
  auto peek = d.PeekJoin(bg(), "c0de");
  ASSERT_TRUE(peek) << peek.error().Message();
  EXPECT_EQ(*peek, (client::JoinTarget{"acme", "Acme"}));
  auto join = d.JoinOrg(bg(), "c0de");
  ASSERT_TRUE(join);
  EXPECT_EQ(*join, (client::JoinTarget{"acme", ""}));
  auto reqs = d.JoinRequests(bg());
  ASSERT_TRUE(reqs) << reqs.error().Message();
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_EQ((*reqs)[0].email, "x@y.z");
  EXPECT_EQ((*reqs)[0].role, "admin");
  ASSERT_TRUE((*reqs)[0].requested_at);
  auto links = d.JoinLinks(bg());
  ASSERT_TRUE(links) << links.error().Message();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].link_id, "l1");
  auto made = d.CreateJoinLink(bg(), "Acme", "admin");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->link, "https://c/j/c0de");
  EXPECT_EQ(made->code, "c0de");
  auto google = d.LoginGoogle(bg(), "");
  ASSERT_TRUE(google);
  EXPECT_EQ(*google, (ipc::GoogleStart{"https://accounts.example/o", "", 42}));
  auto version = d.StartUpdate(bg(), "full");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "2.5.0");
  auto where = d.WhereWeGo(bg());
  ASSERT_TRUE(where);
  EXPECT_EQ(where->direct, "203.0.113.9");
  EXPECT_TRUE(where->exit_on);
  auto snap = d.Fetch(bg());
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, fakedaemon::SampleSnapshot());
}

// The daemon's refusals come back as the kinds the callers test for.
TEST(DoorsSocket, RefusalsComeBackAsTheirKinds) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  Socket d(f.Path());
  struct Case {
    int status;
    base::Error kind;
  };
  const std::vector<Case> kinds = {{401, ipc::ErrBadCredentials},
                                   {409, ipc::ErrNameTaken},
                                   {410, ipc::ErrNoSuchAccount},
                                   {422, ipc::ErrCurrentAccount},
                                   {501, ipc::ErrGoogleOff},
                                   {404, ipc::ErrOutdatedDaemon}};
  for (const Case& c : kinds) {
    f.Script(base::Sprintf(R"({"routes": {"/accounts/use": {"status": %d, "text": "said %d"}}})",
                           c.status, c.status));
    base::Error err = d.UseAccount(bg(), "b@x.io");
    EXPECT_TRUE(base::Is(err, c.kind)) << c.status << ": " << err.Message();
    if (c.status != 404) {
      EXPECT_EQ(err.Message(), base::Sprintf("said %d", c.status));
    }
  }

  // Any other status carries the daemon's text, or the status line without one.
  f.Script(R"({"routes": {"POST /kill-switch": {"status": 500, "text": "engine is off"},
                          "POST /engine": {"status": 503}}})");
  EXPECT_EQ(d.SetKillSwitch(bg(), true).Message(), "engine is off");
  EXPECT_EQ(d.SetEngineOn(bg(), true).Message(), "daemon said 503 Service Unavailable");

  // A control-server refusal passed on: an OrgRefusal from an organisation call, but only the
  // 422 kind from a call that is not one.
  f.Script(R"({"routes": {"/orgs/join": {"org": {"status": 404, "error": "no such link"}},
                          "/orgs/me/password": {"org": {"status": 403, "error": "wrong"}},
                          "/accounts/use": {"org": {"status": 409, "error": "taken"}}}})");
  base::Error err = d.JoinOrg(bg(), "dead").error();
  const auto* refusal = base::As<ipc::OrgRefusal>(err);
  ASSERT_NE(refusal, nullptr) << err.Message();
  EXPECT_EQ(refusal->Status, 404);
  EXPECT_EQ(err.Message(), "no such link");
  err = d.ChangePassword(bg(), "old", "newer-pw", true);
  ASSERT_NE(base::As<ipc::OrgRefusal>(err), nullptr) << err.Message();
  EXPECT_EQ(base::As<ipc::OrgRefusal>(err)->Status, 403);
  err = d.UseAccount(bg(), "b@x.io");
  EXPECT_EQ(base::As<ipc::OrgRefusal>(err), nullptr);
  EXPECT_TRUE(base::Is(err, ipc::ErrCurrentAccount));

  // No daemon at all.
  (void)f.daemon->Stop();
  EXPECT_TRUE(base::Is(d.SetKillSwitch(bg(), true), ipc::ErrNotRunning));
  EXPECT_TRUE(base::Is(d.Fetch(bg()).error(), ipc::ErrNotRunning));
}

// Whatever goes wrong on the way, the error text never holds a password that was sent.
TEST(DoorsSocket, PasswordsStayOutOfErrors) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  // Something that takes the connection and hangs up without an answer.
  const std::string path = f.dir + "/hangup.sock";
  auto ln = base::net::Listen("unix", path);
  ASSERT_TRUE(ln);
  base::TaskHandle t = base::Go("hang up", [l = *ln] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      std::string got;
      char buf[256];
      (void)(*c)->Read(buf, sizeof buf);
      (void)(*c)->Close();
    }
  });
  const std::string pw = "Secret-Pass-123";
  for (const std::string& p : {path, f.Path()}) {
    if (p == f.Path()) {
      f.Script(R"({"routes": {"/login": {"status": 400}, "/accounts": {"status": 500},
                              "/orgs/me/password": {"status": 502}}})");
    }
    Socket d(p);
    for (const base::Error& err :
         {d.Login(bg(), "a@x.io", pw, "den"), d.AddAccount(bg(), "a@x.io", pw, ""),
          d.ChangePassword(bg(), pw, pw + "-new", false)}) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), Not(HasSubstr(pw))) << p;
    }
  }
  (void)(*ln)->Close();
  t.Join();
}

TEST(DoorsLogIn, FirstSignInOrAFurtherAccount) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  Socket d(f.Path());
  ASSERT_FALSE(LogIn(bg(), d, true, "a@x.io", "pw-1", "den"));
  ASSERT_FALSE(LogIn(bg(), d, false, "b@x.io", "pw-2", "den"));
  // Refused: nothing follows.
  f.Script(R"({"routes": {"POST /accounts": {"status": 401, "text": "no"}}})");
  base::Error err = LogIn(bg(), d, false, "c@x.io", "pw-3", "den");
  EXPECT_TRUE(base::Is(err, ipc::ErrBadCredentials));
  EXPECT_THAT(f.daemon->Calls(),
              ElementsAre(fakedaemon::Call{"POST", "/login",
                                           R"({"email":"a@x.io","password":"pw-1","name":"den"})"},
                          fakedaemon::Call{"POST", "/accounts",
                                           R"({"email":"b@x.io","password":"pw-2"})"},
                          fakedaemon::Call{"POST", "/accounts/use", R"({"email":"b@x.io"})"},
                          fakedaemon::Call{"POST", "/accounts",
                                           R"({"email":"c@x.io","password":"pw-3"})"}));

  // The same on the recording fake, with a failing UseAccount ending the call.
  doors_testing::Recorder r;
  r.Fail("UseAccount", ipc::ErrNoSuchAccount);
  EXPECT_TRUE(base::Is(LogIn(bg(), r, false, "b@x.io", "pw-2", "den"), ipc::ErrNoSuchAccount));
  r.Fail("AddAccount", ipc::ErrNameTaken);
  EXPECT_TRUE(base::Is(LogIn(bg(), r, false, "c@x.io", "pw-3", "den"), ipc::ErrNameTaken));
  EXPECT_THAT(r.Calls(), ElementsAre("AddAccount(b@x.io,pw-2,)", "UseAccount(b@x.io)",
                                     "AddAccount(c@x.io,pw-3,)"));
}

screen::Update offer(std::string state, bool can_install, bool keeps = false) {
  screen::Update u;
  u.version = "2.5.0";
  u.current = "2.4.5";
  u.state = std::move(state);
  u.can_install = can_install;
  u.keeps_sessions = keeps;
  return u;
}

TEST(DoorsUpdate, AskWordsTwoToFourLines) {
  struct Case {
    std::string name;
    std::string lang;
    bool keeps;
    bool exit;
    std::vector<std::string> users;
    std::string question;
    std::vector<std::string> notes;
  };
  const std::string offer_line = "update 2.5.0 is out — this machine runs 2.4.5";
  const std::string drops =
      "while it installs, this machine's connections drop for a few seconds and its sessions end";
  const std::string keeps =
      "while it installs, this machine's connections drop for a few seconds — its sessions stay "
      "open";
  const std::string exit_drops =
      "this machine is an exit: the devices leaving through it lose their connection for those "
      "seconds too";
  const std::vector<Case> cases = {
      {"keeps sessions, no exit", "en", true, false, {}, "Update vantrel to 2.5.0?",
       {offer_line, keeps}},
      {"an exit nobody uses", "en", false, true, {}, "Update vantrel to 2.5.0?",
       {offer_line, drops, exit_drops}},
      {"an exit two use", "en", false, true, {"phone", "tablet"}, "Update vantrel to 2.5.0?",
       {offer_line, drops, exit_drops, "Using this exit now: phone, tablet"}},
      {"a language without the texts", "xx", false, false, {}, "Update vantrel to 2.5.0?",
       {offer_line, drops}},
      {"the empty language", "", true, false, {}, "Update vantrel to 2.5.0?",
       {offer_line, keeps}},
  };
  for (const Case& c : cases) {
    ipc::Snapshot s;
    s.model.update = offer("", true, c.keeps);
    s.offers_exit = c.exit;
    if (!c.users.empty()) s.offer_users["exit"] = c.users;
    s.offer_users["files"] = {"laptop"};
    UpdateQuestion q = UpdateAsk(c.lang, s);
    EXPECT_EQ(q.question, c.question) << c.name;
    EXPECT_EQ(q.notes, c.notes) << c.name;
  }
  // Korean has its own question.
  ipc::Snapshot s;
  s.model.update = offer("", true);
  EXPECT_EQ(UpdateAsk("ko", s).question, "vantrel 을 2.5.0 으로 업데이트할까요?");
}

TEST(DoorsUpdate, PressableAndLine) {
  struct Case {
    std::optional<screen::Update> u;
    bool pressable;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},           {offer("", true), true},
      {offer("failed", true), true},   {offer("downloading", true), false},
      {offer("installing", true), false}, {offer("", false), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdatePressable(c.u), c.pressable) << (c.u ? c.u->state : "absent");
  }
  EXPECT_EQ(UpdateLine("en", offer("", true)), "update 2.5.0 is out (this machine runs 2.4.5)");
  EXPECT_EQ(UpdateLine("en", offer("installing", true)), "2.5.0 installing…");
}

// The recording fake as the page tests use it: answers, failures and a call held in flight.
TEST(DoorsRecorder, AnswersFailsAndHolds) {
  doors_testing::Recorder r;
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  r.Answer("Fetch", s);
  r.Answer("StartUpdate", std::string("2.5.0"));
  auto got = r.Fetch(bg());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s);
  EXPECT_EQ(*r.StartUpdate(bg(), "full"), "2.5.0");
  EXPECT_EQ(r.PeekJoin(bg(), "abc")->account_id, "");
  r.Answer("PeekJoin", std::string("not a target"));
  EXPECT_FALSE(r.PeekJoin(bg(), "abc"));

  r.Hold("SetKillSwitch");
  base::Error held_err = base::NewError("unset");
  base::TaskHandle t = base::Go("held", [&] { held_err = r.SetKillSwitch(bg(), true); });
  ASSERT_TRUE(base::testwait::Eventually([&] { return r.Waiting("SetKillSwitch") == 1; }));
  r.Fail("SetKillSwitch", ipc::ErrNotRunning);
  r.Release("SetKillSwitch");
  t.Join();
  EXPECT_TRUE(base::Is(held_err, ipc::ErrNotRunning));

  // A held call whose context ends gives up with the context's error.
  r.Hold("SetExit");
  auto [ctx, cancel] = base::WithCancel(bg());
  base::TaskHandle t2 = base::Go("held", [&, ctx = ctx] { held_err = r.SetExit(ctx, "nas"); });
  ASSERT_TRUE(base::testwait::Eventually([&] { return r.Waiting("SetExit") == 1; }));
  cancel();
  t2.Join();
  EXPECT_TRUE(base::Is(held_err, base::kCanceled));

  EXPECT_THAT(r.CallsBut("Fetch"),
              ElementsAre("StartUpdate(full)", "PeekJoin(abc)", "PeekJoin(abc)",
                          "SetKillSwitch(true)", "SetExit(nas)"));
}

}  // namespace
}  // namespace vantrel::doors
