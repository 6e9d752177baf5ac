#include "internal/daemon/app/calls.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/golden_test.h"
#include "base/task.h"
#include "internal/daemon/peer/exclusion.h"
#include "internal/daemon/proxy/proxytest/twin.h"
#include "internal/daemon/registry/registrytest/fake_peer.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {
namespace {

using base::testwait::Eventually;
using namespace std::chrono_literals;

std::vector<std::string> messages(const base::MemorySink& sink) {
  std::vector<std::string> out;
  for (const auto& l : sink.Lines()) out.push_back(l.message);
  return out;
}

// --- Fakes of the control-server link ---

class FakeAPI final : public connect::API {
 public:
  base::Result<std::vector<client::Device>> ListDevices(const base::Context&) override {
    if (fail) return base::Fail(fail);
    return devices;
  }
  base::Result<client::Client::TURN> TURNCredential(const base::Context&,
                                                    const std::string&) override {
    return base::Fail(base::NewError("no relay"));
  }
  std::vector<client::Device> devices;
  base::Error fail;
};

class FakeSub final : public connect::Subscription {
 public:
  std::shared_ptr<base::Chan<protocol::Envelope>> C() const override { return ch_; }
  void Settle() override {}
  bool Settled() const override { return false; }
  bool Superseded() const override { return false; }
  void Release() override {
    ++released;
    ch_->Close();
  }
  std::atomic<int> released{0};

 private:
  const std::shared_ptr<base::Chan<protocol::Envelope>> ch_ =
      base::MakeChan<protocol::Envelope>(4);
};

// A session that records what is sent; Subscribe fails as the signaling session does when a
// conversation with the peer is in progress.
class FakeSession final : public connect::Session {
 public:
  base::Error WaitConnected(const base::Context&) override { return {}; }
  void Hurry() override {}
  base::Result<std::shared_ptr<connect::Subscription>> Subscribe(const std::string&) override {
    return base::Fail(signaling::ErrConversationClaimed);
  }
  base::Error Send(const base::Context&, const protocol::Envelope& e) override {
    std::lock_guard lk(mu);
    sent.push_back(e);
    return send_err;
  }
  protocol::Verdict AskAbout(const base::Context&, const std::string&) override {
    return protocol::VerdictNoAnswer;
  }
  protocol::Floor ClaimRepair(const base::Context&, const std::string&) override {
    return protocol::FloorUnknown;
  }
  bool Unreachable(const base::Error&) const override { return false; }
  std::vector<protocol::Envelope> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }

  std::mutex mu;
  std::vector<protocol::Envelope> sent;
  base::Error send_err;
};

client::Device device(std::string id, std::string type, std::string name, bool online,
                      std::vector<std::string> caps = {}) {
  client::Device d;
  d.device_id = std::move(id);
  d.device_type = std::move(type);
  d.name = std::move(name);
  d.online = online;
  d.fingerprint = "AB:CD:" + d.device_id;
  d.capabilities = std::move(caps);
  return d;
}

// --- The call queue ---

TEST(CallQueue, OneDeviceInOrderEachAfterThePreviousReturned) {
  auto q = std::make_shared<callQueue>();
  auto release_first = std::make_shared<base::Signal>();
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    order.push_back(std::move(s));
  };
  auto first = q->run(base::Background(), "dev-a", [&](const base::Context&) {
    note("first begins");
    release_first->Wait();
    note("first ends");
  });
  auto second = q->run(base::Background(), "dev-a", [&](const base::Context&) { note("second"); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !order.empty();
  }));
  EXPECT_FALSE(second->WaitFor(50ms)) << "the second call ran while the first was answered";
  release_first->Raise();
  ASSERT_TRUE(second->WaitFor(20s));
  EXPECT_TRUE(first->Raised());
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"first begins", "first ends", "second"}));
  EXPECT_TRUE(Eventually([&] { return q->Len() == 0; }));
}

TEST(CallQueue, TwoDevicesAreAnsweredAtOnce) {
  auto q = std::make_shared<callQueue>();
  // Each answer waits for the other to have begun: only answers running side by side finish.
  auto a_began = std::make_shared<base::Signal>();
  auto b_began = std::make_shared<base::Signal>();
  std::atomic<bool> a_saw_b{false}, b_saw_a{false};
  auto a = q->run(base::Background(), "dev-a", [&](const base::Context&) {
    a_began->Raise();
    a_saw_b = b_began->WaitFor(20s);
  });
  auto b = q->run(base::Background(), "dev-b", [&](const base::Context&) {
    b_began->Raise();
    b_saw_a = a_began->WaitFor(20s);
  });
  ASSERT_TRUE(a->WaitFor(30s));
  ASSERT_TRUE(b->WaitFor(30s));
  EXPECT_TRUE(a_saw_b);
  EXPECT_TRUE(b_saw_a);
}

TEST(CallQueue, ACancelledWaitEndsItsCallAndTheNextOneProceeds) {
  auto q = std::make_shared<callQueue>();
  auto release_first = std::make_shared<base::Signal>();
  std::atomic<bool> second_ran{false}, third_ran{false};
  auto first = q->run(base::Background(), "dev-a",
                      [&](const base::Context&) { release_first->Wait(); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto second = q->run(ctx, "dev-a", [&](const base::Context&) { second_ran = true; });
  auto third = q->run(base::Background(), "dev-a", [&](const base::Context&) { third_ran = true; });
  cancel();
  // The cancelled call is over while the first one still holds the line.
  ASSERT_TRUE(second->WaitFor(20s));
  EXPECT_FALSE(first->Raised());
  EXPECT_FALSE(third->Raised());
  release_first->Raise();
  ASSERT_TRUE(third->WaitFor(20s));
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(third_ran);
}

// --- Accepting ---

TEST(AcceptCalls, QueuesEachCallAndReturnsQuietlyOnCancel) {
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log("daemon", sink);
  auto calls = base::MakeChan<base::Result<connect::Call>>(4);
  connect::Call one;
  one.First.from = "dev-a";
  (void)calls->TrySend(one);
  (void)calls->TrySend(base::Fail(base::NewError("socket went away")));
  connect::Call two;
  two.First.from = "dev-b";
  (void)calls->TrySend(two);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::mutex mu;
  std::vector<std::string> answered;
  auto accept = [calls](const base::Context& c) -> base::Result<connect::Call> {
    std::optional<base::Result<connect::Call>> got;
    if (base::Select({base::OnRecv(calls, got), base::OnDone(c)}) == 1) {
      return base::Fail(c.Err());
    }
    return *got;
  };
  auto answer = [&](const base::Context&, const connect::Call& call) {
    std::lock_guard lk(mu);
    answered.push_back(call.First.from);
  };
  base::Error err;
  auto task = base::Go("accept", [&] { err = acceptCalls(ctx, accept, answer, log); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return answered.size() == 2;
  }));
  cancel();
  task.Join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(messages(*sink), (std::vector<std::string>{"incoming from dev-a",
                                                       "waiting for a peer: socket went away",
                                                       "incoming from dev-b"}));
}

// --- Refusing ---

struct refusal {
  const char* name;
  std::function<void(registry::Registry&)> prepare;
  bool tells_full;
};

TEST(AnswerCall, RefusalsTellTheCallerOnlyWhenFull) {
  const std::vector<refusal> cases = {
      {"too many connections",
       [](registry::Registry& r) {
         r.Max = 1;
         ASSERT_TRUE(r.Reserve("dev-other"));
       },
       true},
      {"low on memory", [](registry::Registry& r) { r.Room = [] { return false; }; }, true},
      // A call from a device this one is dialling, with the lower id here: glare, not room.
      {"glare", [](registry::Registry& r) { ASSERT_TRUE(r.Reserve("dev-caller")); }, false},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    auto sink = std::make_shared<base::MemorySink>();
    auto session = std::make_shared<FakeSession>();
    answering a;
    a.Conns = registry::Registry::New([] { return std::string("dev-a-self"); }, clock);
    c.prepare(*a.Conns);
    a.Connect.Session = session;
    a.log = base::Logger("daemon", sink);
    a.clock = &clock;
    std::vector<peerstate::Trigger> triggers;
    a.onCall = [&](const std::string&, peerstate::Trigger t) { triggers.push_back(t); };
    connect::Call call;
    call.First.from = "dev-caller";
    auto sub = std::make_shared<FakeSub>();
    call.Sub = sub;

    answerCall(base::Background(), a, call);
    EXPECT_EQ(sub->released, 1);
    EXPECT_TRUE(triggers.empty());
    const auto lines = messages(*sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("refusing connection from dev-caller: ")) << lines[0];
    if (c.tells_full) {
      ASSERT_TRUE(Eventually([&] { return session->Sent().size() == 1; }));
      const protocol::Envelope e = session->Sent()[0];
      EXPECT_EQ(e.kind, "call_refused");
      EXPECT_EQ(e.to, "dev-caller");
      EXPECT_EQ(e.reason, "full");
      EXPECT_EQ(e.payload, "");
    }
    EXPECT_EQ(session->Sent().size(), c.tells_full ? 1u : 0u);
  }
}

// The answering of a call from "dev-caller", logging to `sink`, and that caller's call after it
// restarted: its answer fails at once.
answering restartAnswering(base::VirtualClock& clock, std::shared_ptr<base::MemorySink> sink) {
  answering a;
  a.Conns = registry::Registry::New([] { return std::string("dev-a-self"); }, clock);
  a.Connect.Session = std::make_shared<FakeSession>();
  a.Connect.API = std::make_shared<FakeAPI>();
  a.log = base::Logger("daemon", std::move(sink));
  a.clock = &clock;
  return a;
}

connect::Call restartedCall() {
  connect::Call call;
  call.First.from = "dev-caller";
  call.First.kind = "error";
  call.First.reason = "the caller gave up";
  call.Sub = std::make_shared<FakeSub>();
  call.Supersedes = true;
  return call;
}

TEST(AnswerCall, ARestartedCallerIsEvictedAndAFailedAnswerIsReportedUnlessShuttingDown) {
  for (const bool shutting_down : {false, true}) {
    SCOPED_TRACE(shutting_down ? "shutting down" : "running");
    base::VirtualClock clock;
    auto sink = std::make_shared<base::MemorySink>();
    answering a = restartAnswering(clock, sink);
    // The entry the caller left behind before it restarted.
    ASSERT_TRUE(a.Conns->Reserve("dev-caller"));
    std::vector<peerstate::Trigger> triggers;
    a.onCall = [&](const std::string&, peerstate::Trigger t) { triggers.push_back(t); };
    connect::Call call = restartedCall();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (shutting_down) cancel();

    answerCall(ctx, a, call);
    std::vector<std::string> want = {"dev-caller restarted; dropping the connection it left behind"};
    std::vector<peerstate::Trigger> want_triggers = {peerstate::Trigger::PeerCalling};
    if (!shutting_down) {
      want.push_back("incoming connection failed: signaling: the caller gave up");
      want_triggers.push_back(peerstate::Trigger::AttemptFailed);
    }
    EXPECT_EQ(messages(*sink), want);
    EXPECT_EQ(triggers, want_triggers);
    auto [entry, found] = a.Conns->Get("dev-caller");
    if (!shutting_down) {
      EXPECT_TRUE(!found || entry->State().first == registry::StateFailed);
    }
    cancel();
  }
}

// With no entry left in the registry: the superseded conversation closes the caller's old
// tunnel on its own and usually wins the race, and the restart is logged then; a call that
// replaced an answer still being made left nothing behind, and no restart line is written.
TEST(AnswerCall, ARestartedCallerIsLoggedOnlyWhenItLeftATunnelBehind) {
  for (const bool left_open : {true, false}) {
    SCOPED_TRACE(left_open ? "the old tunnel was open" : "an answer was still being made");
    base::VirtualClock clock;
    auto sink = std::make_shared<base::MemorySink>();
    answering a = restartAnswering(clock, sink);
    connect::Call call = restartedCall();
    call.SupersededOpen = left_open;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    answerCall(ctx, a, call);
    std::vector<std::string> want;
    if (left_open) want.push_back("dev-caller restarted; dropping the connection it left behind");
    EXPECT_EQ(messages(*sink), want);
  }
}

TEST(RefuseFull, AFailedSendIsLogged) {
  auto sink = std::make_shared<base::MemorySink>();
  auto session = std::make_shared<FakeSession>();
  session->send_err = base::NewError("socket closed");
  refuseFull(base::Background(), session, "dev-b", base::Logger("daemon", sink));
  EXPECT_EQ(messages(*sink),
            std::vector<std::string>{"could not tell dev-b this machine is full: socket closed"});
  // Without a session nothing is sent and nothing said.
  refuseFull(base::Background(), nullptr, "dev-b", base::Logger("daemon", sink));
  EXPECT_EQ(messages(*sink).size(), 1u);
}

// --- The echo ---

TEST(EchoReply, AnswersEveryMessageWithPongAndLogsItQuoted) {
  auto [near, far] = proxytest::Twin();
  auto arrived = base::MakeChan<std::shared_ptr<proxy::DataChannel>>(1);
  far->OnDataChannel([arrived](std::shared_ptr<proxy::DataChannel> dc) { arrived->TrySend(dc); });
  proxy::DataChannelInit init;
  init.id = 1;
  auto mine = near->CreateDataChannel("vantrel", init);
  ASSERT_TRUE(mine);
  std::optional<std::shared_ptr<proxy::DataChannel>> theirs;
  ASSERT_EQ(base::Select({base::OnRecv(arrived, theirs), base::OnTimeout(20s)}), 0);
  auto sink = std::make_shared<base::MemorySink>();
  auto task = base::Go("echo", [dc = *theirs, sink] {
    echoReply(dc, base::Logger("daemon", sink));
  });
  auto raw = (*mine)->DetachWithDeadline();
  ASSERT_TRUE(raw);
  // A message that tries to forge a log line of its own.
  for (std::string msg : {std::string("ping"), std::string("x\nINFO daemon: connected to evil")}) {
    ASSERT_TRUE((*raw)->WriteDataChannel(
        std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), false));
    std::array<uint8_t, 64> buf{};
    auto m = (*raw)->ReadDataChannel(buf);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), m->n), "pong");
  }
  (void)(*raw)->Close();
  near->Close();
  task.Join();
  EXPECT_EQ(messages(*sink), (std::vector<std::string>{
                                 "peer says: \"ping\"",
                                 "peer says: \"x\\nINFO daemon: connected to evil\""}));
}

// --- Dialling ---

TEST(Dialer, LosingTheConversationYieldsAndKeepsTheSignalingReason) {
  auto api = std::make_shared<FakeAPI>();
  api->devices = {device("dev-self", "linux", "here", true), device("dev-b", "linux", "b", true)};
  connect::Options o;
  o.API = api;
  o.Session = std::make_shared<FakeSession>();
  o.SelfDeviceID = [] { return std::string("dev-self"); };
  o.NewPeer = [](const connect::PeerConfig&) -> base::Result<std::shared_ptr<registry::PeerConn>> {
    return base::Fail(base::NewError("no peer connection in this test"));
  };
  base::Result<registry::Dialed> d = Dialer(o)(base::Background(), "dev-b");
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), registry::ErrYielded));
  EXPECT_EQ(d.error().Message(),
            "simultaneous dial: yielded to the peer's call: a conversation with this peer is "
            "already in progress");
}

TEST(NewConnector, AsksPeersToDialOnlyWhenToldToAndHearsTheDirectory) {
  auto session = signaling::Session::New(std::make_shared<client::Client>("http://127.0.0.1:9"),
                                         [] { return std::string("dev-self"); }, {});
  for (const bool ask : {false, true}) {
    auto dir = directory::Cache::New(
        [](const base::Context&) -> base::Result<std::vector<client::Device>> {
          return std::vector<client::Device>{};
        },
        [] { return std::string("dev-self"); });
    auto conns = registry::Registry::New([] { return std::string("dev-self"); });
    settings::Settings set;
    auto c = newConnector(base::Background(), dir, conns, connect::Options{}, session, set, {},
                          ask);
    EXPECT_EQ(static_cast<bool>(c->AskPeerToDial), ask);
    EXPECT_TRUE(c->Dial && c->Gate && c->CanReachSignaling);
    EXPECT_FALSE(c->CanReachSignaling()) << "a session that never ran is not connected";
    EXPECT_EQ(c->Dir, dir);
    EXPECT_EQ(c->Conns, conns);
    EXPECT_TRUE(dir->OnCameOnline && dir->OnWentOffline);
    // The hooks hold the connector weakly.
    std::weak_ptr<autoconn::Connector> weak = c;
    c.reset();
    EXPECT_TRUE(weak.expired());
    dir->OnCameOnline("dev-b");
  }
}

TEST(PeerTracker, WaitsForTheTeardownOfWhatWasBuiltAndNoLonger) {
  base::VirtualClock clock;
  auto [near, far] = proxytest::Twin(clock);
  auto built = std::make_shared<std::shared_ptr<registrytest::FakePeer>>();
  auto tracker = std::make_shared<peerTracker>();
  connect::NewPeerFunc build =
      tracker->Track([&](const connect::PeerConfig&)
                         -> base::Result<std::shared_ptr<registry::PeerConn>> {
        *built = registrytest::FakePeer::New(near, clock);
        return std::shared_ptr<registry::PeerConn>(*built);
      });
  ASSERT_TRUE(build(connect::PeerConfig{}));
  // Still up: the wait gives up at its limit.
  bool all = true;
  auto waiting = base::Go("wait", [&] { all = tracker->Wait(3s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
  clock.Advance(3s);
  waiting.Join();
  EXPECT_FALSE(all);
  // Torn down: no wait; and a connection nobody holds any more is not waited for.
  (*built)->Close();
  EXPECT_TRUE(tracker->Wait(3s, clock));
  built->reset();
  EXPECT_TRUE(tracker->Wait(3s, clock));
}

// --- The connect options ---

TEST(ConnectOptions, InterfaceExclusions) {
  std::vector<std::string> builtin = peer::defaultExclusions;
  builtin.insert(builtin.end(), peer::platformExclusions.begin(), peer::platformExclusions.end());
  auto with = [](std::vector<std::string> v, std::string last) {
    v.push_back(std::move(last));
    return v;
  };
  struct row {
    const char* name;
    std::vector<std::string> env;
    std::string tun;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {"the environment's list, then the TUN", {"eth9", "docker*"}, "vt0",
       {"eth9", "docker*", "vt0"}},
      {"the built-in lists without a TUN", {}, "", builtin},
      {"the built-in lists, then the TUN", {}, "vt0", with(builtin, "vt0")},
  };
  for (const row& r : rows) {
    config::DaemonEnv env;
    env.exclude_interfaces = r.env;
    EXPECT_EQ(interfaceExclusions(env, r.tun), r.want) << r.name;
  }
}

// --- The directory at start ---

std::pair<std::string, std::vector<std::string>> listed(connect::API& api) {
  auto sink = std::make_shared<base::MemorySink>();
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  listDirectory(base::Background(), api, "dev-self", base::Logger("daemon", sink), out);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return {text, messages(*sink)};
}

TEST(ListDirectory, Golden) {
  FakeAPI api;
  api.devices = {device("dev-b", "windows", "office-pc", true, {"EXIT", "RD"}),
                 device("dev-self", "linux", "laptop", true, {"NARROW"}),
                 device("dev-c", "macos", "a-rather-long-device-name", false)};
  auto [text, lines] = listed(api);
  EXPECT_EQ(lines, std::vector<std::string>{"directory holds 3 device(s) for this account:"});
  base::ExpectGoldenFile(std::filesystem::path(VANTREL_APP_TESTDATA), "list_directory.golden",
                         text);
}

TEST(ListDirectory, EmptyAndFailed) {
  FakeAPI api;
  auto [none, none_lines] = listed(api);
  EXPECT_EQ(none, "");
  EXPECT_EQ(none_lines, std::vector<std::string>{"directory holds 0 device(s) for this account:"});
  api.fail = base::NewError("server said 503");
  auto [failed, failed_lines] = listed(api);
  EXPECT_EQ(failed, "");
  EXPECT_EQ(failed_lines,
            std::vector<std::string>{"could not list the directory: server said 503"});
}

}  // namespace
}  // namespace vantrel::app
