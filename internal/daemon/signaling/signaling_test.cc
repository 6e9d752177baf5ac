#include "internal/daemon/signaling/signaling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/client/fake_signal_server.h"
#include "internal/daemon/signaling/events_testing.h"

namespace vantrel::signaling {
namespace {

using base::Error;
using client::testing::FakeSignalServer;
using protocol::Envelope;
using testing::Events;

Envelope Env(std::string kind, std::string from = "", std::string about = "") {
  Envelope e;
  e.kind = std::move(kind);
  e.from = std::move(from);
  e.about = std::move(about);
  return e;
}

// A session of a fake server on a virtual clock, with a back-off without spread (1 s doubling to
// 30 s) so that every wait is known. The REST client keeps the real clock: the only timers on the
// virtual one are the session's own, so a test knows what it waits for when it counts them.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    api_ = std::make_shared<client::Client>(server_.URL());
    api_->token = [this] {
      std::lock_guard lk(token_mu_);
      return token_;
    };
    s_ = Session::New(
        api_, [] { return std::string("dev-self"); }, events_.Sink(), clock_);
    s_->Policy = backoff::Policy{std::chrono::seconds(1), std::chrono::seconds(30), 0};
  }
  ~SessionTest() override { (void)StopRun(); }

  void StartRun() {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    run_ = base::Go("signaling run", [this, ctx = ctx_] { run_err_ = s_->Run(ctx); });
  }
  Error StopRun() {
    if (cancel_) cancel_();
    if (run_.id() != 0) run_.Join();
    run_ = {};
    return run_err_;
  }
  // Waits for Run to return on its own.
  Error RunResult() {
    EXPECT_TRUE(run_.JoinFor(std::chrono::seconds(10)));
    return run_err_;
  }
  // Starts Run and waits until the n-th socket is up.
  void Connect(size_t n = 1) {
    StartRun();
    Up(n);
  }
  // Waits until the n-th socket is up and set: the event comes just before the socket is.
  void Up(size_t n) {
    ASSERT_TRUE(events_.Wait("signaling.connected", n));
    ASSERT_TRUE(server_.WaitReady(n));
    for (int i = 0; i < 2000 && !s_->Connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(s_->Connected());
  }
  // Waits until the run task sits in its back-off wait (the n-th "signaling.disconnected") and
  // has armed `timers` timers in all.
  void WaitBackoff(size_t n, size_t timers = 1) {
    ASSERT_TRUE(events_.Wait("signaling.disconnected", n));
    ASSERT_TRUE(clock_.WaitForTimers(timers, std::chrono::seconds(10)));
  }

  base::VirtualClock clock_;
  FakeSignalServer server_;
  std::mutex token_mu_;
  std::string token_ = "tok";
  std::shared_ptr<client::Client> api_;
  Events events_;
  std::shared_ptr<Session> s_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskHandle run_;
  Error run_err_;
};

// --- Routing to conversations and calls ----------------------------------------------------------

TEST_F(SessionTest, EnvelopesFromUnknownPeersRaiseCalls) {
  // Every kind that is delivered to a conversation raises a call when the sender has none.
  for (const char* kind : {"offer", "answer", "candidate", "error"}) {
    Envelope e = Env(kind, std::string("peer-") + kind);
    s_->dispatch(e, nullptr);
    auto call = s_->Accept(base::Background());
    ASSERT_TRUE(call) << kind;
    EXPECT_EQ(call->First, e);
    EXPECT_FALSE(call->Supersedes);
    EXPECT_EQ(call->Sub->peer_id(), e.from);
    // The conversation is in the table: a second one for the peer is refused.
    auto again = s_->Subscribe(e.from);
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), ErrConversationClaimed));
    EXPECT_EQ(again.error().Message(),
              "a conversation with this peer is already in progress: " + e.from);
  }
}

TEST_F(SessionTest, OffersToExistingConversations) {
  // Dialling (neither settled nor answering): an offer from the peer joins the conversation.
  auto dialling = s_->Subscribe("peer-a");
  ASSERT_TRUE(dialling);
  s_->dispatch(Env("offer", "peer-a"), nullptr);
  EXPECT_EQ((*dialling)->C()->Len(), 1u);

  // Settled: a restart offer joins it; an ordinary offer supersedes it.
  (*dialling)->Settle();
  EXPECT_TRUE((*dialling)->Settled());
  Envelope restart = Env("offer", "peer-a");
  restart.payload = R"({"type":"offer","sdp":"v=0","restart":true})";
  s_->dispatch(restart, nullptr);
  EXPECT_EQ((*dialling)->C()->Len(), 2u);

  Envelope fresh = Env("offer", "peer-a");
  fresh.payload = R"({"type":"offer","sdp":"v=1"})";
  s_->dispatch(fresh, nullptr);
  auto call = s_->Accept(base::Background());
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->Supersedes);
  EXPECT_TRUE(call->SupersededOpen);
  EXPECT_EQ(call->First, fresh);
  EXPECT_TRUE((*dialling)->Superseded());
  EXPECT_TRUE((*dialling)->C()->Closed());
  // What was queued before stays readable.
  EXPECT_EQ((*dialling)->C()->Len(), 2u);

  // An answering conversation is superseded by a newer offer too.
  s_->dispatch(Env("offer", "peer-a"), nullptr);
  auto newer = s_->Accept(base::Background());
  ASSERT_TRUE(newer);
  EXPECT_TRUE(newer->Supersedes);
  EXPECT_FALSE(newer->SupersededOpen);
  EXPECT_TRUE(call->Sub->Superseded());

  // Releasing a conversation that a newer one replaced leaves the newer one in place.
  call->Sub->Release();
  s_->dispatch(Env("candidate", "peer-a"), nullptr);
  EXPECT_EQ(newer->Sub->C()->Len(), 1u);
  newer->Sub->Release();
  EXPECT_TRUE(newer->Sub->C()->Closed());
  EXPECT_TRUE(s_->Subscribe("peer-a"));
}

TEST_F(SessionTest, QueuesAreBoundedAndNeverWait) {
  auto sub = s_->Subscribe("peer-a");
  ASSERT_TRUE(sub);
  for (size_t i = 0; i < subBuffer + 1; ++i) s_->dispatch(Env("candidate", "peer-a"), nullptr);
  EXPECT_EQ((*sub)->C()->Len(), subBuffer);
  auto dropped = events_.Of("signaling.envelope_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].peer_id, "peer-a");
  EXPECT_EQ(dropped[0].detail, "candidate");

  // Eight calls wait; the ninth is dropped and leaves no conversation behind.
  for (size_t i = 0; i < pendingCalls; ++i) {
    s_->dispatch(Env("offer", "caller-" + std::to_string(i)), nullptr);
  }
  s_->dispatch(Env("offer", "caller-9"), nullptr);
  auto calls = events_.Of("signaling.call_dropped");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].peer_id, "caller-9");
  EXPECT_EQ(calls[0].detail, "8");
  EXPECT_TRUE(s_->Subscribe("caller-9"));
  EXPECT_FALSE(s_->Subscribe("caller-0"));
}

TEST_F(SessionTest, RoutingWithoutSender) {
  auto a = s_->Subscribe("peer-a");
  auto b = s_->Subscribe("peer-b");
  ASSERT_TRUE(a && b);
  // About a peer: that conversation, or an unclaimed notice.
  s_->dispatch(Env("error", "", "peer-a"), nullptr);
  s_->dispatch(Env("error", "", "peer-z"), nullptr);
  EXPECT_EQ((*a)->C()->Len(), 1u);
  EXPECT_EQ((*b)->C()->Len(), 0u);
  auto unclaimed = events_.Of("signaling.envelope_unclaimed");
  ASSERT_EQ(unclaimed.size(), 1u);
  EXPECT_EQ(unclaimed[0].peer_id, "peer-z");
  EXPECT_EQ(unclaimed[0].detail, "error");
  // Neither: every conversation.
  s_->dispatch(Env("error"), nullptr);
  EXPECT_EQ((*a)->C()->Len(), 2u);
  EXPECT_EQ((*b)->C()->Len(), 1u);
  // A refusal goes to the sender's conversation, and raises no call without one.
  s_->dispatch(Env("call_refused", "peer-b"), nullptr);
  s_->dispatch(Env("call_refused", "peer-y"), nullptr);
  EXPECT_EQ((*b)->C()->Len(), 2u);
  unclaimed = events_.Of("signaling.envelope_unclaimed");
  ASSERT_EQ(unclaimed.size(), 2u);
  EXPECT_EQ(unclaimed[1].peer_id, "peer-y");
  EXPECT_EQ(unclaimed[1].detail, "call_refused");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(1));
  EXPECT_FALSE(s_->Accept(ctx));
  cancel();
}

TEST_F(SessionTest, EndConversations) {
  auto a = s_->Subscribe("peer-a");
  ASSERT_TRUE(a);
  s_->dispatch(Env("offer", "caller"), nullptr);
  s_->EndConversations();
  EXPECT_TRUE((*a)->Superseded());
  EXPECT_TRUE((*a)->C()->Closed());
  // The queued call is taken away and its conversation closed.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(1));
  auto call = s_->Accept(ctx);
  cancel();
  EXPECT_FALSE(call);
  EXPECT_TRUE(s_->Subscribe("peer-a"));
  EXPECT_TRUE(s_->Subscribe("caller"));
}

TEST_F(SessionTest, NoticesAndCallbacks) {
  std::vector<std::string> calls;
  std::string release;
  s_->OnDialRequested = [&](const std::string& p) { calls.push_back("dial " + p); };
  s_->OnRepairHeld = [&](const std::string& p) { calls.push_back("held " + p); };
  s_->OnTunnelDropped = [&](const std::string& p) { calls.push_back("dropped " + p); };
  s_->OnDirectoryChanged = [&] { calls.push_back("directory"); };
  s_->OnSeatsChanged = [&] { calls.push_back("seats"); };
  s_->OnJoinRequested = [&] { calls.push_back("join"); };
  s_->OnRelease = [&](std::string_view payload) { release = payload; };

  s_->dispatch(Env("dial_request", "peer-a"), nullptr);
  s_->dispatch(Env("dial_request"), nullptr);  // no sender: ignored
  s_->dispatch(Env("repair_hold", "", "peer-b"), nullptr);
  s_->dispatch(Env("repair_hold"), nullptr);  // nobody named: ignored
  s_->dispatch(Env("tunnel_dropped", "", "peer-c"), nullptr);
  s_->dispatch(Env("tunnel_dropped"), nullptr);
  s_->dispatch(Env("directory_changed"), nullptr);
  s_->dispatch(Env("seats_changed"), nullptr);
  s_->dispatch(Env("join_requested"), nullptr);
  s_->dispatch(Env("ready"), nullptr);
  s_->dispatch(Env("hello"), nullptr);
  s_->dispatch(Env("something_new"), nullptr);
  Envelope rel = Env("release");
  rel.payload = R"({"manifest":"{}","sig":"{}"})";
  s_->dispatch(rel, nullptr);

  EXPECT_EQ(calls, (std::vector<std::string>{"dial peer-a", "held peer-b", "dropped peer-c",
                                             "directory", "seats", "join"}));
  EXPECT_EQ(release, rel.payload);
  auto held = events_.Of("repair.held_by_peer");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].peer_id, "peer-b");

  // Probes fold into one pending report however many arrive.
  auto probe = base::MakeChan<bool>(1);
  for (int i = 0; i < 5; ++i) s_->dispatch(Env("tunnel_probe"), probe);
  EXPECT_EQ(probe->Len(), 1u);
}

TEST_F(SessionTest, HopReports) {
  const int64_t now = base::UnixMilli(clock_.Now());
  struct Case {
    const char* kind;
    int64_t sent, relayed;
    const char* want;  // "" for no event
  } cases[] = {
      {"offer", now - 250, now - 150,
       "offer took 250ms (100ms to the server, 150ms from the server to here)"},
      {"answer", now + 50, 0, "answer took -50ms (the server did not stamp it)"},
      {"answer", now - 2500, now + 20,
       "answer took 2.5s (2.52s to the server, -20ms from the server to here)"},
      {"offer", 0, now, ""},
      // Stamps from another machine's clock can be anything: the differences saturate.
      {"offer", INT64_MIN, INT64_MAX,
       "offer took 2562047h47m16.854s (2562047h47m16.854s to the server, "
       "-2562047h47m16.854s from the server to here)"},
      {"candidate", now - 10, 0, ""},  // only offers and answers are timed
  };
  for (const Case& c : cases) {
    size_t before = events_.Count("signaling.hop");
    Envelope e = Env(c.kind, "peer-a");
    e.sent_at = c.sent;
    e.relayed_at = c.relayed;
    s_->dispatch(e, nullptr);
    auto hops = events_.Of("signaling.hop");
    if (*c.want == 0) {
      EXPECT_EQ(hops.size(), before) << c.kind;
      continue;
    }
    ASSERT_EQ(hops.size(), before + 1) << c.want;
    EXPECT_EQ(hops.back().detail, c.want);
    EXPECT_EQ(hops.back().peer_id, "peer-a");
  }
}

// --- Tunnel checks and repair claims -------------------------------------------------------------

TEST_F(SessionTest, TunnelChecks) {
  std::atomic<int> dropped{0};
  s_->OnTunnelDropped = [&](const std::string&) { ++dropped; };
  Connect();

  struct Case {
    std::vector<const char*> answers;
    protocol::Verdict want;
  } cases[] = {
      {{"tunnel_held"}, protocol::VerdictHeld},
      {{"tunnel_absent"}, protocol::VerdictAbsent},
      {{"tunnel_dropped"}, protocol::VerdictGone},                // answers the check: no callback
      {{"tunnel_held", "tunnel_absent"}, protocol::VerdictHeld},  // the first answer counts
  };
  for (const Case& c : cases) {
    protocol::Verdict got{};
    base::TaskHandle asker =
        base::Go("ask", [&] { got = s_->AskAbout(base::Background(), "peer-a"); });
    auto check = server_.NextOf("tunnel_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->about, "peer-a");
    for (const char* a : c.answers) server_.Push(Env(a, "", "peer-a"));
    asker.Join();
    EXPECT_EQ(got, c.want) << c.answers[0];
  }
  // A drop notice that nobody asked about reaches the callback.
  server_.Push(Env("tunnel_dropped", "", "peer-b"));
  for (int i = 0; i < 1000 && dropped.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(dropped.load(), 1);

  // Repair claims carry the peer as addressee and subject.
  struct FloorCase {
    const char* answer;
    protocol::Floor want;
  } floors[] = {{"repair_floor", protocol::FloorGranted},
                {"repair_yield", protocol::FloorYielded},
                {"error", protocol::FloorUnknown}};
  for (const FloorCase& c : floors) {
    protocol::Floor got = protocol::FloorGranted;
    base::TaskHandle claimer =
        base::Go("claim", [&] { got = s_->ClaimRepair(base::Background(), "peer-a"); });
    auto claim = server_.NextOf("repair_claim");
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->to, "peer-a");
    EXPECT_EQ(claim->about, "peer-a");
    server_.Push(Env(c.answer, "", "peer-a"));
    claimer.Join();
    EXPECT_EQ(got, c.want) << c.answer;
  }

  // Empty ids send nothing.
  EXPECT_EQ(s_->AskAbout(base::Background(), ""), protocol::VerdictNoAnswer);
  EXPECT_EQ(s_->ClaimRepair(base::Background(), ""), protocol::FloorUnknown);
  // The caller ending its wait gets no answer.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  protocol::Verdict got = protocol::VerdictHeld;
  base::TaskHandle asker = base::Go("ask", [&, ctx = ctx] { got = s_->AskAbout(ctx, "peer-a"); });
  ASSERT_TRUE(server_.NextOf("tunnel_check"));
  cancel();
  asker.Join();
  EXPECT_EQ(got, protocol::VerdictNoAnswer);
}

TEST_F(SessionTest, UnansweredTunnelCheckDropsTheSocketButARepairClaimDoesNot) {
  Connect();
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(10)));  // the keepalive
  auto pool = api_->http()->transport();

  protocol::Floor floor = protocol::FloorGranted;
  base::TaskHandle claimer =
      base::Go("claim", [&] { floor = s_->ClaimRepair(base::Background(), "peer-a"); });
  ASSERT_TRUE(server_.NextOf("repair_claim"));
  ASSERT_TRUE(clock_.WaitForTimers(2, std::chrono::seconds(10)));  // keepalive and the claim
  clock_.Advance(verdictPatience);
  claimer.Join();
  EXPECT_EQ(floor, protocol::FloorUnknown);
  EXPECT_EQ(events_.Count("signaling.unresponsive"), 0u);
  EXPECT_TRUE(s_->Connected());
  EXPECT_EQ(api_->http()->transport(), pool);

  protocol::Verdict verdict = protocol::VerdictHeld;
  base::TaskHandle asker =
      base::Go("ask", [&] { verdict = s_->AskAbout(base::Background(), "peer-a"); });
  ASSERT_TRUE(server_.NextOf("tunnel_check"));
  ASSERT_TRUE(clock_.WaitForTimers(2, std::chrono::seconds(10)));
  clock_.Advance(verdictPatience);
  asker.Join();
  EXPECT_EQ(verdict, protocol::VerdictNoAnswer);
  auto unresponsive = events_.Of("signaling.unresponsive");
  ASSERT_EQ(unresponsive.size(), 1u);
  EXPECT_EQ(unresponsive[0].err.Message(), "the signaling server did not answer a tunnel check");
  EXPECT_NE(api_->http()->transport(), pool);
  // The socket was dropped and the session dials again at once: the count starts again, and
  // the wake-up cuts that wait short.
  Up(2);
  EXPECT_EQ(events_.Details("signaling.disconnected"), std::vector<std::string>{"1s"});
}

TEST_F(SessionTest, ChecksWhileDownHurryTheRunTask) {
  server_.Stop();
  StartRun();
  WaitBackoff(1);
  EXPECT_EQ(events_.Details("signaling.disconnected"), std::vector<std::string>{"1s"});
  EXPECT_EQ(s_->AskAbout(base::Background(), "peer-a"), protocol::VerdictNoAnswer);
  // The wait is cut short and a burst of quick dials follows.
  WaitBackoff(4);
  EXPECT_EQ(events_.Count("signaling.unreachable"), 1u);
  EXPECT_EQ(events_.Details("signaling.disconnected"),
            (std::vector<std::string>{"1s", "0s", "0s", "2s"}));
  EXPECT_EQ(s_->ClaimRepair(base::Background(), "peer-a"), protocol::FloorUnknown);
  EXPECT_FALSE(s_->Connected());
  EXPECT_EQ(StopRun(), Error());
}

// --- The run loop --------------------------------------------------------------------------------

TEST_F(SessionTest, BurstThenBackoff) {
  server_.Stop();
  StartRun();
  WaitBackoff(1);
  // WaitConnected hurries: three quick dials, then waiters learn that the server is unreachable.
  Error err = s_->WaitConnected(base::Background());
  EXPECT_EQ(err, ErrUnreachable);
  WaitBackoff(4);
  EXPECT_EQ(events_.Details("signaling.disconnected"),
            (std::vector<std::string>{"1s", "0s", "0s", "2s"}));
  auto unreachable = events_.Of("signaling.unreachable");
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_TRUE(unreachable[0].err);
  EXPECT_TRUE(events_.Of("signaling.disconnected")
                  .back()
                  .err.Message()
                  .starts_with("open signaling channel after "));

  // Ordinary back-off resumes and doubles.
  clock_.Advance(std::chrono::seconds(2));
  WaitBackoff(5);
  clock_.Advance(std::chrono::seconds(4));
  WaitBackoff(6);
  EXPECT_EQ(events_.Details("signaling.disconnected"),
            (std::vector<std::string>{"1s", "0s", "0s", "2s", "4s", "8s"}));

  // A waiter that comes now hurries again, and sees the socket come up.
  server_.Restart();
  EXPECT_FALSE(s_->WaitConnected(base::Background()));
  EXPECT_TRUE(s_->Connected());
  EXPECT_EQ(StopRun(), Error());
}

TEST_F(SessionTest, StableCyclesAndMovesResetTheCount) {
  s_->StableFor = std::chrono::seconds(10);
  Connect();
  // A socket that failed at once: attempt 0, then 1.
  server_.DropNewest();
  WaitBackoff(1);
  clock_.Advance(std::chrono::seconds(1));
  Up(2);
  server_.DropNewest();
  WaitBackoff(2);
  EXPECT_EQ(events_.Details("signaling.disconnected"), (std::vector<std::string>{"1s", "2s"}));
  clock_.Advance(std::chrono::seconds(2));
  Up(3);

  // A cycle that lasted StableFor starts the count again.
  clock_.Advance(std::chrono::seconds(10));
  server_.DropNewest();
  WaitBackoff(3);
  EXPECT_EQ(events_.Details("signaling.disconnected").back(), "1s");
  clock_.Advance(std::chrono::seconds(1));
  Up(4);

  // WaitConnected with a socket up returns at once and does not hurry: the next failure waits.
  EXPECT_FALSE(s_->WaitConnected(base::Background()));
  server_.DropNewest();
  WaitBackoff(4);
  EXPECT_EQ(events_.Details("signaling.disconnected").back(), "2s");
  clock_.Advance(std::chrono::seconds(2));
  Up(5);

  // Reconnect (the network moved) drops the socket, resets the count, and its wake-up cuts the
  // wait short.
  EXPECT_TRUE(s_->Reconnect());
  Up(6);
  EXPECT_EQ(events_.Details("signaling.disconnected").back(), "1s");
  EXPECT_EQ(StopRun(), Error());
}

TEST_F(SessionTest, CloseCodesThatEndTheSession) {
  struct Case {
    int code;
    Error want;
  } cases[] = {{protocol::CloseDeviceUnknown, ErrEvicted},
               {protocol::CloseDeviceReplaced, ErrReplaced}};
  for (const Case& c : cases) {
    size_t before = events_.Count("signaling.connected");
    StartRun();
    ASSERT_TRUE(events_.Wait("signaling.connected", before + 1));
    ASSERT_TRUE(server_.WaitReady(before + 1));
    server_.CloseNewest(c.code, "bye");
    EXPECT_EQ(RunResult(), c.want) << c.code;
    EXPECT_FALSE(s_->Connected());
    run_ = {};
  }
  // A refused token ends it at the dial.
  server_.AcceptTokens({"another"});
  StartRun();
  EXPECT_EQ(RunResult(), client::ErrUnauthorized);
  run_ = {};
  EXPECT_EQ(events_.Count("signaling.disconnected"), 0u);
}

TEST_F(SessionTest, MovedDeviceIsFollowed) {
  std::vector<std::string> tokens;
  std::vector<Error> answers = {Error(), base::NewError("seat switch failed"),
                                client::ErrUnauthorized};
  std::mutex mu;
  s_->OnMoved = [&](const base::Context&, const std::string& token) {
    std::lock_guard lk(mu);
    tokens.push_back(token);
    Error e = answers.front();
    answers.erase(answers.begin());
    return e;
  };
  Connect();
  // Followed: redialled at once, with no event and no wait.
  server_.CloseNewest(protocol::CloseDeviceMoved);
  Up(2);
  EXPECT_EQ(events_.Count("signaling.disconnected"), 0u);
  // Within followGuard of that follow: an ordinary failed cycle.
  server_.CloseNewest(protocol::CloseDeviceMoved);
  WaitBackoff(1);
  EXPECT_EQ(base::http::CloseStatus(events_.Of("signaling.disconnected")[0].err),
            protocol::CloseDeviceMoved);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(tokens.size(), 1u);
  }
  // After the guard: followed again; a failure to follow is retried after the back-off.
  clock_.Advance(std::chrono::seconds(5));
  Up(3);
  server_.CloseNewest(protocol::CloseDeviceMoved);
  WaitBackoff(2);
  EXPECT_EQ(events_.Of("signaling.disconnected")[1].err.Message(),
            "follow the moved device: seat switch failed");
  // The next follow is refused: the session ends.
  clock_.Advance(std::chrono::seconds(5));
  Up(4);
  server_.CloseNewest(protocol::CloseDeviceMoved);
  EXPECT_EQ(RunResult(), client::ErrUnauthorized);
  run_ = {};
  std::lock_guard lk(mu);
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok", "tok", "tok"}));
}

TEST_F(SessionTest, RunEndsQuietlyWithItsContext) {
  // During a back-off wait.
  server_.Stop();
  StartRun();
  WaitBackoff(1);
  EXPECT_EQ(StopRun(), Error());
  // During a cycle; Run can start again afterwards, keeping the conversations.
  auto sub = s_->Subscribe("peer-a");
  ASSERT_TRUE(sub);
  server_.Restart();
  Connect();
  EXPECT_EQ(StopRun(), Error());
  EXPECT_FALSE(s_->Connected());
  EXPECT_FALSE((*sub)->C()->Closed());
  EXPECT_EQ(s_->Send(base::Background(), Env("tunnel_check", "", "x")), ErrNotConnected);
  // A waiter whose context ends says so.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(1));
  Error err = s_->WaitConnected(ctx);
  cancel();
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded));
  EXPECT_EQ(err.Message(), "waiting for signaling: context deadline exceeded");
}

TEST_F(SessionTest, KeepaliveNoticesADeafServer) {
  server_.SetGreet(FakeSignalServer::Greet::kDeaf);
  Connect();
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(10)));
  clock_.Advance(pingInterval);
  // The ping went out and its limit is armed; no pong comes.
  ASSERT_TRUE(clock_.WaitForTimers(2, std::chrono::seconds(10)));
  clock_.Advance(pingTimeout);
  WaitBackoff(1);
  EXPECT_EQ(events_.Of("signaling.disconnected")[0].err.Message(),
            "signaling ping: context deadline exceeded");
}

TEST_F(SessionTest, ClaimsReports) {
  std::atomic<int> asked{0};
  s_->Claims = [&] {
    ++asked;
    return std::vector<std::string>{"peer-a", "peer-b"};
  };
  std::atomic<int> connects{0};
  s_->OnConnect = [&] {
    EXPECT_TRUE(s_->Connected());  // ready is raised before OnConnect
    ++connects;
  };
  Connect();
  // Once at once, then every claimInterval, and on a probe.
  auto report = server_.NextOf("tunnel_claims");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->payload, R"({"peers":["peer-a","peer-b"]})");
  ASSERT_TRUE(clock_.WaitForTimers(2, std::chrono::seconds(10)));  // keepalive and reporter
  // The socket has one task of its own, its reader: the run task pings and reports between
  // its waits.
  std::vector<std::string> tasks;
  for (const auto& t : base::LiveTasks()) {
    if (t.name.starts_with("signaling")) tasks.push_back(t.name);
  }
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"signaling reader", "signaling run"}));
  clock_.Advance(claimInterval - std::chrono::seconds(1));
  server_.Push(Env("tunnel_probe"));
  ASSERT_TRUE(server_.NextOf("tunnel_claims"));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_.NextOf("tunnel_claims"));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(StopRun(), Error());

  // An empty list is an empty array; ReportClaims reports now from any task.
  s_->Claims = [] { return std::vector<std::string>{}; };
  Connect(2);
  auto empty = server_.NextOf("tunnel_claims");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, R"({"peers":[]})");
  s_->ReportClaims(base::Background());
  ASSERT_TRUE(server_.NextOf("tunnel_claims"));
}

// Probes that arrive while a report is being made fold into one more report: however many come,
// at most one waits, and none starts a report of its own.
TEST_F(SessionTest, ProbesFoldIntoOneReportInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false;
  int asked = 0;
  const std::thread::id test_thread = std::this_thread::get_id();
  s_->Claims = [&] {
    std::unique_lock lk(mu);
    int n = ++asked;
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
    }
    std::string who = std::this_thread::get_id() == test_thread ? "test" : "reporter";
    return std::vector<std::string>{who + "-" + std::to_string(n)};
  };
  base::Signal routed;
  s_->OnDirectoryChanged = [&] { routed.Raise(); };
  Connect();
  auto first = server_.NextOf("tunnel_claims");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, R"({"peers":["reporter-1"]})");

  {
    std::lock_guard lk(mu);
    hold = true;
  }
  ASSERT_TRUE(server_.Push(Env("tunnel_probe")));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return held; }));
  }
  // Ten more while the report is held; the notice after them shows they were all routed.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(server_.Push(Env("tunnel_probe")));
  ASSERT_TRUE(server_.Push(Env("directory_changed")));
  ASSERT_TRUE(routed.WaitFor(std::chrono::seconds(10)));
  {
    std::lock_guard lk(mu);
    hold = false;
  }
  cv.notify_all();

  auto held_report = server_.NextOf("tunnel_claims");
  auto folded = server_.NextOf("tunnel_claims");
  ASSERT_TRUE(held_report && folded);
  EXPECT_EQ(held_report->payload, R"({"peers":["reporter-2"]})");
  EXPECT_EQ(folded->payload, R"({"peers":["reporter-3"]})");
  // The next report is the one this test asks for now: no other was waiting.
  s_->ReportClaims(base::Background());
  auto now = server_.NextOf("tunnel_claims");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->payload, R"({"peers":["test-4"]})");
}

}  // namespace
}  // namespace vantrel::signaling
