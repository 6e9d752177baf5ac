// The pieces of sign-in at start and of the signaling session's lifecycle on fakes: the login
// gate's submissions and Google offers, the door's status, the sign-in outcome's proofs (which
// held proof a submission may reuse), firstOf, the Google result page, the run task's
// generations and what the daemon does when a run ends.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/googleback/googleback.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {
namespace {

using base::testwait::Eventually;

base::Error NameTaken() {
  return base::Error(std::make_shared<client::StatusError>("POST", "/v1/devices", 409,
                                                           R"({"error":"that name is taken"})"));
}

// --- The gate ------------------------------------------------------------------------------------

// A wait on the gate, on a task of its own, with a login function that records its calls.
struct GateWait {
  std::shared_ptr<loginGate> gate = std::make_shared<loginGate>();
  std::mutex mu;
  std::vector<std::string> calls;  // "email/password/name"
  base::Error next;                // what the login answers
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  base::Error result = base::NewError("still waiting");
  base::TaskHandle task;

  void Start() {
    task = base::Go("await", [this] {
      result = gate->await(ctx.first, [this](const base::Context&, std::string_view email,
                                             std::string_view password, std::string_view name) {
        std::lock_guard lk(mu);
        calls.push_back(std::string(email) + "/" + std::string(password) + "/" + std::string(name));
        return next;
      });
    });
    // Waiting: a submission reaches the login function rather than ErrNotAwaitingLogin.
    ASSERT_TRUE(Eventually([&] {
      return !base::Is(gate->submit(base::Background(), "", "", ""), ipc::ErrNotAwaitingLogin);
    }));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

TEST(LoginGate, SubmissionsAnswerByKind) {
  GateWait w;
  // Before any wait: nobody to hand a login to.
  EXPECT_TRUE(
      base::Is(w.gate->submit(base::Background(), "a@b.c", "pw", ""), ipc::ErrNotAwaitingLogin));
  w.Start();

  struct Case {
    std::string name;
    std::string email, password;
    base::Error answer;
    base::Error want_kind;
    std::string want_text;
    bool reaches_login;
  };
  const Case cases[] = {
      {"empty password",
       "a@b.c",
       "",
       {},
       ipc::ErrBadCredentials,
       "email or password was not accepted: email and password are required",
       false},
      {"empty email",
       "",
       "pw",
       {},
       ipc::ErrBadCredentials,
       "email or password was not accepted: email and password are required",
       false},
      {"refused", "a@b.c", "wrong", base::Errorf("login failed: %w", client::ErrUnauthorized),
       ipc::ErrBadCredentials, "email or password was not accepted: login failed: unauthorized",
       true},
      {"name taken", "a@b.c", "pw", NameTaken(), ipc::ErrNameTaken,
       "another device in that account has this name: POST /v1/devices: server said 409: "
       "{\"error\":\"that name is taken\"}",
       true},
      {"unreachable", "a@b.c", "pw", base::NewError("dial: connection refused"), base::Error(),
       "dial: connection refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = w.Calls().size();
    w.next = c.answer;
    base::Error err = w.gate->submit(base::Background(), c.email, c.password, "desk");
    ASSERT_TRUE(err);
    if (c.want_kind) { EXPECT_TRUE(base::Is(err, c.want_kind)) << err.Message(); }
    EXPECT_EQ(err.Message(), c.want_text);
    EXPECT_EQ(w.Calls().size(), before + (c.reaches_login ? 1 : 0));
    // A failed submission leaves the wait running.
    EXPECT_FALSE(w.task.Finished());
  }

  w.next = {};
  EXPECT_FALSE(w.gate->submit(base::Background(), "a@b.c", "right", "desk"));
  w.task.Join();
  EXPECT_FALSE(w.result) << w.result.Message();
  EXPECT_EQ(w.Calls().back(), "a@b.c/right/desk");
  // After the wait: too late.
  EXPECT_TRUE(base::Is(w.gate->submit(base::Background(), "a@b.c", "right", "desk"),
                       ipc::ErrNotAwaitingLogin));
  w.ctx.second();
}

TEST(LoginGate, TheContextEndsTheWaitAndWithdrawsTheLogin) {
  GateWait w;
  w.Start();
  w.ctx.second();
  w.task.Join();
  EXPECT_TRUE(base::Is(w.result, base::kCanceled)) << w.result.Message();
  EXPECT_TRUE(
      base::Is(w.gate->submit(base::Background(), "a@b.c", "pw", ""), ipc::ErrNotAwaitingLogin));
  EXPECT_TRUE(w.Calls().empty());
}

// A login offered is taken from that moment, before anything waits on it (the door answers as
// soon as it is served); it is taken back by its own withdrawal only, not by an older offer's.
TEST(LoginGate, AnOfferIsTakenAtOnceAndWithdrawnByItsOwner) {
  loginGate gate;
  int calls = 0;
  auto counting = [&calls](const base::Context&, std::string_view, std::string_view,
                           std::string_view) -> base::Error {
    ++calls;
    return {};
  };
  loginGate::LoginOffer first = gate.offerLogin(counting);
  EXPECT_FALSE(gate.submit(base::Background(), "a@b.c", "pw", ""));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(first.done->Raised());

  loginGate::LoginOffer second = gate.offerLogin(counting);
  first.withdraw();  // the older offer's withdrawal leaves the newer one
  EXPECT_FALSE(gate.submit(base::Background(), "a@b.c", "pw", ""));
  EXPECT_EQ(calls, 2);
  second.withdraw();
  EXPECT_TRUE(
      base::Is(gate.submit(base::Background(), "a@b.c", "pw", ""), ipc::ErrNotAwaitingLogin));
  EXPECT_EQ(calls, 2);
}

TEST(LoginGate, GoogleIsStartedOnlyWhileOffered) {
  loginGate gate;
  EXPECT_TRUE(
      base::Is(gate.startGoogle(base::Background(), "x").error(), ipc::ErrNotAwaitingLogin));
  std::string asked;
  auto withdraw = gate.offerGoogle(
      [&](const base::Context&, std::string_view name) -> base::Result<std::string> {
        asked = name;
        return std::string("http://127.0.0.1:1/go/abc");
      });
  auto url = gate.startGoogle(base::Background(), "laptop");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:1/go/abc");
  EXPECT_EQ(asked, "laptop");
  withdraw();
  EXPECT_TRUE(
      base::Is(gate.startGoogle(base::Background(), "x").error(), ipc::ErrNotAwaitingLogin));
}

TEST(AwaitingLogin, TheDoorsStatus) {
  LoginHint hint;
  hint.suggested = "desk";
  hint.self.device_id = "";
  hint.self.name = "desk";
  hint.self.device_type = "LINUX";
  hint.web = screen::Web{"https://ctl/signup/", "https://ctl/reset/"};
  awaitingLogin fresh(hint, nullptr);
  auto m = fresh.Snapshot(base::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->auth, "out");
  EXPECT_EQ(m->lang, "en");
  EXPECT_FALSE(m->registered);
  EXPECT_EQ(m->suggested_name, "desk");
  ASSERT_EQ(m->devices.size(), 1u);
  EXPECT_EQ(m->devices[0].name, "desk");
  EXPECT_TRUE(m->devices[0].self);
  EXPECT_EQ(m->web, hint.web);

  // A machine registered before: no name to suggest; the live language.
  hint.registered = true;
  hint.self.device_id = "dev-1";
  awaitingLogin known(hint, [] { return std::string("ko"); });
  m = known.Snapshot(base::Background());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->registered);
  EXPECT_EQ(m->suggested_name, "");
  EXPECT_EQ(m->lang, "ko");
  EXPECT_EQ(m->devices[0].device_id, "dev-1");

  ipc::Subscription feed = idleFeed();
  EXPECT_EQ(feed.wakes, nullptr);
  feed.cancel();
}

// --- The outcome ---------------------------------------------------------------------------------

// Proofs and registrations as fakes: each proof gives a fresh token; registration answers what
// the test sets.
struct Fakes {
  std::mutex mu;
  int proofs = 0;
  std::vector<std::string> registered;  // "token/device"
  base::Error reg_answer;
  std::shared_ptr<signInOutcome> outcome;

  Fakes() {
    auto o = signInOutcome::New("configured",
                                [this](const base::Context&, const state::State& st,
                                       std::string_view device) -> base::Result<Registered> {
                                  std::lock_guard lk(mu);
                                  registered.push_back(st.token + "/" + std::string(device));
                                  if (reg_answer) return base::Fail(reg_answer);
                                  return Registered{"dev-" + st.token, true};
                                });
    EXPECT_TRUE(o);
    outcome = *o;
  }
  // A proof that succeeds for `good` passwords only.
  signInOutcome::Prove Prover(std::string_view email, std::string_view password,
                              std::string_view good = "") {
    return [this, email = std::string(email), ok = good.empty() || password == good](
               const base::Context&, std::string_view) -> base::Result<state::State> {
      std::lock_guard lk(mu);
      ++proofs;
      if (!ok) return base::Fail(base::Errorf("login failed: %w", client::ErrUnauthorized));
      state::State st;
      st.token = "t" + std::to_string(proofs);
      st.email = email;
      return st;
    };
  }
  base::Error Password(std::string_view email, std::string_view password, std::string_view name,
                       std::string_view good = "") {
    return outcome->withPassword(base::Background(), email, password, name,
                                 Prover(email, password, good));
  }
  int Proofs() {
    std::lock_guard lk(mu);
    return proofs;
  }
  std::string LastRegistered() {
    std::lock_guard lk(mu);
    return registered.empty() ? "" : registered.back();
  }
};

TEST(SignInOutcome, AHeldProofServesOnlyTheSameCredentials) {
  Fakes f;
  // Proven, but the name is taken: the proof is held.
  f.reg_answer = NameTaken();
  EXPECT_TRUE(client::IsNameTaken(f.Password("ann@example.com", "pw-ann", "desk")));
  EXPECT_EQ(f.Proofs(), 1);
  EXPECT_EQ(f.LastRegistered(), "t1/desk");

  struct Step {
    std::string name;
    std::string email, password, device;
    std::string good;  // the password the server takes; empty: any
    bool reg_ok;
    int want_proofs;
    std::string want_registered;
    bool want_ok;
  };
  const Step steps[] = {
      // The same person again, the address typed otherwise: no second proof.
      {"same credentials, address in another case and padded", "  ANN@example.com ", "pw-ann",
       "other", "", false, 1, "t1/other", false},
      // Someone else reaching the socket cannot ride on the held proof.
      {"same address, another password", "ann@example.com", "guess", "mine", "pw-ann", false, 2,
       "t1/other", false},
      {"another address, same password", "eve@example.com", "pw-ann", "mine", "nope", false, 3,
       "t1/other", false},
      // A fresh success replaces the held proof...
      {"another account proven", "bob@example.com", "pw-bob", "bobs", "", false, 4, "t4/bobs",
       false},
      // ...so the first person's credentials prove afresh now.
      {"the first credentials again", "ann@example.com", "pw-ann", "desk2", "", false, 5,
       "t5/desk2", false},
      {"registered at last, under the configured name", "ann@example.com", "pw-ann", "", "", true,
       5, "t5/configured", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    f.reg_answer = s.reg_ok ? base::Error() : NameTaken();
    base::Error err = f.Password(s.email, s.password, s.device, s.good);
    EXPECT_EQ(!err, s.want_ok) << err.Message();
    EXPECT_EQ(f.Proofs(), s.want_proofs);
    EXPECT_EQ(f.LastRegistered(), s.want_registered);
  }

  auto taken = f.outcome->take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->state.token, "t5");
  EXPECT_EQ(taken->state.email, "ann@example.com");
  EXPECT_EQ(taken->reg.device_id, "dev-t5");
  // The wait is over: later sign-ins change nothing.
  EXPECT_TRUE(base::Is(f.Password("ann@example.com", "pw-ann", ""), ipc::ErrNotAwaitingLogin));
  EXPECT_EQ(f.Proofs(), 5);
}

TEST(SignInOutcome, GoogleAlwaysProvesWithItsOwnCode) {
  Fakes f;
  f.reg_answer = NameTaken();
  EXPECT_TRUE(f.outcome->withGoogle(base::Background(), "g", f.Prover("gail@example.com", "")));
  EXPECT_EQ(f.Proofs(), 1);
  // A password submission does not reuse a proof Google made, whatever it carries.
  EXPECT_TRUE(f.Password("gail@example.com", "anything", "p"));
  EXPECT_EQ(f.Proofs(), 2);
  // Nor does Google reuse a password's proof.
  f.reg_answer = {};
  EXPECT_FALSE(f.outcome->withGoogle(base::Background(), "", f.Prover("gail@example.com", "")));
  EXPECT_EQ(f.Proofs(), 3);
  EXPECT_EQ(f.LastRegistered(), "t3/configured");
  // Nothing finished yet is nothing taken.
  Fakes none;
  EXPECT_FALSE(none.outcome->take());
}

TEST(SignInOutcome, TwoSignInsAtOnceRunOneAfterTheOther) {
  Fakes f;
  base::Signal release, proving;
  std::atomic<int> inside{0}, most{0};
  auto slow = [&](const base::Context& c, std::string_view d) -> base::Result<state::State> {
    most = std::max(most.load(), ++inside);
    proving.Raise();
    release.Wait();
    auto st = f.Prover("ann@example.com", "pw")(c, d);
    --inside;
    return st;
  };
  base::Error first_err = base::NewError("not run"), second_err = base::NewError("not run");
  base::TaskHandle first = base::Go("first", [&] {
    first_err = f.outcome->withPassword(base::Background(), "ann@example.com", "pw", "a", slow);
  });
  proving.Wait();
  base::TaskHandle second = base::Go("second", [&] {
    second_err = f.outcome->withPassword(base::Background(), "ann@example.com", "pw", "b", slow);
  });
  release.Raise();
  first.Join();
  second.Join();
  EXPECT_FALSE(first_err) << first_err.Message();
  EXPECT_FALSE(second_err) << second_err.Message();
  EXPECT_EQ(most.load(), 1);
  // The second used the first one's proof and registered under its own name.
  EXPECT_EQ(f.Proofs(), 1);
  EXPECT_EQ(f.LastRegistered(), "t1/b");
}

// --- firstOf and the result page -----------------------------------------------------------------

TEST(FirstOf, TakesTheFirstAndWaitsForTheRest) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the first fails" : "the first succeeds");
    std::atomic<int> ended{0};
    base::Signal go;
    auto blocked = [&](const base::Context& c) -> base::Error {
      base::Select({base::OnDone(c)});
      // Slow to leave: firstOf must still wait for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ended;
      return base::NewError("late");
    };
    auto first = [&](const base::Context&) -> base::Error {
      go.Wait();
      ++ended;
      return fails ? base::NewError("first") : base::Error();
    };
    base::Error got = base::NewError("not returned");
    base::TaskHandle t = base::Go("firstOf", [&] {
      got = firstOf(base::Background(), {blocked, first, blocked});
    });
    go.Raise();
    t.Join();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(got ? got.Message() : "", fails ? "first" : "");
  }
  // The outer context ending ends them all with its error.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error err = firstOf(ctx, {[](const base::Context& c) {
                              base::Select({base::OnDone(c)});
                              return c.Err();
                            }});
  EXPECT_TRUE(base::Is(err, base::kCanceled));
}

TEST(GooglePage, SentencesByResult) {
  struct Case {
    std::string name;
    base::Error result;
    std::string en, ko;
  };
  const Case cases[] = {
      {"the account in use", base::Errorf("%w", ipc::ErrCurrentAccount),
       "That Google account is the one Vantrel is using now.",
       "그 Google 계정은 Vantrel 에서 지금 쓰고 있는 계정입니다."},
      {"name taken", base::Errorf("register: %w", NameTaken()),
       "You are signed in, but another device already uses this name. Change the name in Vantrel "
       "and try again.",
       "로그인은 되었지만 이 기기 이름을 이미 다른 기기가 쓰고 있습니다. Vantrel 에서 이름을 바꿔 "
       "다시 "
       "해 주세요."},
      {"success", base::Error(), googleback::DefaultPage({}, false),
       googleback::DefaultPage({}, true)},
      {"cancelled", googleback::ErrDenied, googleback::DefaultPage(googleback::ErrDenied, false),
       googleback::DefaultPage(googleback::ErrDenied, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(googlePage(c.result, false), c.en);
    EXPECT_EQ(googlePage(c.result, true), c.ko);
  }
}

// --- The signaling run ---------------------------------------------------------------------------

// What a run's end did, in order.
struct Effects {
  std::mutex mu;
  std::vector<std::string> seen;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  sessionEffects fx;
  explicit Effects(bool ui) {
    fx.token_dead = std::make_shared<std::atomic<bool>>(false);
    if (ui) {
      fx.wake_ui = [this] {
        Note(std::string("wake, token ") + (fx.token_dead->load() ? "dead" : "live") + ", logged " +
             std::to_string(sink->Lines().size()));
      };
    }
    fx.log = base::Logger("daemon", sink);
    fx.fatal = [this](base::Error err) {
      Note("fatal " + err.Message() + ", logged " + std::to_string(sink->Lines().size()));
    };
  }
  void Note(std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(l.message);
    return out;
  }
};

TEST(SessionEnded, WhatEachEndDoes) {
  struct Case {
    std::string name;
    base::Error err;
    bool ui;
    std::vector<std::string> log;
    std::vector<std::string> effects;
    bool dead;
  };
  const std::string replaced =
      "another daemon connected with this device's identity; not reconnecting. Two daemons "
      "sharing one --config directory is the usual cause — give each its own directory so each "
      "registers as its own device";
  const Case cases[] = {
      {"stopped", base::Error(), true, {}, {}, false},
      {"evicted",
       signaling::ErrEvicted,
       true,
       {"this device was removed from the directory; not reconnecting. Start it again to rejoin "
        "the account as a new device"},
       {},
       false},
      {"replaced", signaling::ErrReplaced, true, {replaced}, {}, false},
      {"refused token",
       client::ErrUnauthorized,
       true,
       {"the stored token was rejected; stopping. Start again to log in"},
       {"wake, token dead, logged 0", "fatal login required, logged 1"},
       true},
      {"refused token without the web API",
       base::Errorf("dial: %w", client::ErrUnauthorized),
       false,
       {"the stored token was rejected; stopping. Start again to log in"},
       {"fatal login required, logged 1"},
       true},
      {"other", base::NewError("boom"), true, {"signaling stopped: boom"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Effects e(c.ui);
    sessionEnded(e.fx, c.err);
    EXPECT_EQ(e.Log(), c.log);
    EXPECT_EQ(e.seen, c.effects);
    EXPECT_EQ(e.fx.token_dead->load(), c.dead);
  }
}

// A run that stays until its context ends, then waits for leave before it returns.
struct Runs {
  std::mutex mu;
  int started = 0;
  std::vector<base::Context> ctxs;
  std::vector<std::string> ended;
  base::Signal leave;
  std::shared_ptr<sessionRunner> runner;

  explicit Runs(base::Context life) {
    runner = sessionRunner::New(
        life,
        [this](const base::Context& c) {
          {
            std::lock_guard lk(mu);
            ++started;
            ctxs.push_back(c);
          }
          base::Select({base::OnDone(c)});
          leave.Wait();
          return base::Error();
        },
        [this](const base::Error& err) {
          std::lock_guard lk(mu);
          ended.push_back(err ? err.Message() : "ok");
        });
  }
  int Started() {
    std::lock_guard lk(mu);
    return started;
  }
  base::Context Ctx(size_t i) {
    std::lock_guard lk(mu);
    return ctxs.at(i);
  }
  size_t Ended() {
    std::lock_guard lk(mu);
    return ended.size();
  }
};

TEST(SessionRunner, OneRunAtATime) {
  Runs r(base::Background());
  r.runner->start();
  r.runner->start();
  ASSERT_TRUE(Eventually([&] { return r.Started() == 1; }));
  EXPECT_TRUE(r.runner->running());

  // Stop then start at once: the old run ends after the new one began and must not mark it
  // stopped.
  r.runner->stop();
  EXPECT_FALSE(r.runner->running());
  r.runner->start();
  ASSERT_TRUE(Eventually([&] { return r.Started() == 2; }));
  EXPECT_TRUE(r.Ctx(0).Err());
  r.leave.Raise();
  ASSERT_TRUE(Eventually([&] { return r.Ended() == 1; }));
  EXPECT_TRUE(r.runner->running());
  EXPECT_FALSE(r.Ctx(1).Err());
  r.runner->start();
  EXPECT_EQ(r.Started(), 2);

  r.runner->stop();
  r.runner->join();
  EXPECT_EQ(r.Ended(), 2u);
  EXPECT_FALSE(r.runner->running());
}

TEST(SessionRunner, ARunThatEndsByItselfIsStoppedAndTheLifeEndsRuns) {
  auto [life, end_life] = base::WithCancel(base::Background());
  std::atomic<int> runs{0};
  base::Error last;
  std::mutex mu;
  auto runner = sessionRunner::New(
      life,
      [&](const base::Context& c) -> base::Error {
        if (++runs == 1) return signaling::ErrEvicted;
        base::Select({base::OnDone(c)});
        return {};
      },
      [&](const base::Error& err) {
        std::lock_guard lk(mu);
        last = err;
      });
  runner->start();
  ASSERT_TRUE(Eventually([&] { return !runner->running(); }));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(base::Is(last, signaling::ErrEvicted));
  }
  // Something starts it again (engine on, a new daemon run); the daemon's life ends it.
  runner->start();
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  end_life();
  runner->join();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace vantrel::app
