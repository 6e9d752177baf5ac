#include "internal/daemon/l3/dns.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/sync.h"
#include "base/text.h"
#include "gtest/gtest.h"
#include "internal/daemon/l3/l3test/harness.h"
#include "internal/daemon/l3/plan.h"
#include "internal/daemon/l3/testutil_test.h"

namespace vantrel::l3 {
namespace {

using namespace std::chrono_literals;
namespace net = base::net;
using base::testwait::Eventually;
using dnstest::Query;
using dnstest::Read;
using dnstest::Record;

net::IP Addr(const std::string& text) { return *net::IP::Parse(text); }

// A resolver over stand-ins for the daemon: devices "nas" and "printer" are carried by devices,
// names in `by_exit` by the exit, every other name by nobody. It notes what it is asked.
struct Env {
  base::VirtualClock clock;
  std::map<std::string, Carried> carried = {{"nas", CarriedByDevice}, {"printer", CarriedByDevice}};
  std::mutex mu;
  std::vector<std::string> resolved;  // names resolved outside the tunnel
  base::Result<Addrs> resolve_answer = Addrs{Addr("93.184.216.34"), Addr("2001:db8::1")};
  // What the exit answers. Its questions run on by themselves, so what they use is shared.
  struct ExitSide {
    std::mutex mu;
    base::Result<Addrs> answer = Addrs{};
    std::shared_ptr<base::Signal> gate;  // when set, questions wait for it
    std::atomic<int> asked{0};
  };
  const std::shared_ptr<ExitSide> exit = std::make_shared<ExitSide>();
  Resolver r;

  Env() {
    r.names = NewNames(clock);
    r.suffix = "vantrel.internal";
    r.carry = [this](const base::Context&, const std::string& name) {
      auto it = carried.find(base::text::ToLower(name));
      return it == carried.end() ? NotCarried : it->second;
    };
    r.resolve = [this](const base::Context&, const std::string& name) -> base::Result<Addrs> {
      std::lock_guard lk(mu);
      resolved.push_back(name);
      return resolve_answer;
    };
    r.escaped = NewEscapes({"Control.Example"});
    r.exit = ExitAsker::New(
        [side = exit](const base::Context& ctx, const std::string&) -> base::Result<Addrs> {
          ++side->asked;
          std::shared_ptr<base::Signal> gate;
          {
            std::lock_guard lk(side->mu);
            gate = side->gate;
          }
          if (gate) base::Select({base::OnSignal(*gate), base::OnDone(ctx)});
          std::lock_guard lk(side->mu);
          return side->answer;
        },
        [] { return base::Background(); }, clock);
  }
  ~Env() { Release(); }

  void Hold() {
    std::lock_guard lk(exit->mu);
    exit->gate = std::make_shared<base::Signal>();
  }
  void Release() {
    std::lock_guard lk(exit->mu);
    if (exit->gate) exit->gate->Raise();
  }
  void ExitAnswers(base::Result<Addrs> answer) {
    std::lock_guard lk(exit->mu);
    exit->answer = std::move(answer);
  }

  dnstest::ReadReply Ask(const std::string& name, uint16_t type = dnsmsg::kTypeA) {
    auto reply = AnswerQuery(base::Background(), r, Query(0x4242, name, type));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return {};
    auto read = Read(*reply);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.header.id, 0x4242);
    EXPECT_TRUE(read.header.response);
    EXPECT_TRUE(read.header.recursion_desired);
    EXPECT_FALSE(read.header.truncated);
    EXPECT_EQ(read.header.questions, 1);
    EXPECT_EQ(read.question.type, type);
    return read;
  }
};

struct Want {
  uint8_t rcode = 0;
  bool aa = false;
  bool ra = true;
  std::vector<Record> answers;
};

void Expect(const dnstest::ReadReply& got, const Want& want) {
  EXPECT_EQ(got.header.rcode, want.rcode);
  EXPECT_EQ(got.header.authoritative, want.aa);
  EXPECT_EQ(got.header.recursion_available, want.ra);
  EXPECT_EQ(got.answers, want.answers);
}

const Want kNameError{3, true, false, {}};
const Want kServerFailure{2, false, false, {}};
const Want kEmpty{0, false, true, {}};

TEST(AnswerQuery, DeviceNamesGetPlaceholders) {
  Env env;
  auto got = env.Ask("nas.vantrel.internal.");
  Expect(got, {0, false, true, {{"198.18.0.3", 30}}});
  EXPECT_EQ(got.question.name, "nas.vantrel.internal.");
  // Letter case is kept in the answer, and the base gets a lease of its own.
  got = env.Ask("NAS.Vantrel.Internal");
  Expect(got, {0, false, true, {{"198.18.0.4", 30}}});
  EXPECT_EQ(got.question.name, "NAS.Vantrel.Internal.");
  Expect(env.Ask("nas.vantrel.internal"), {0, false, true, {{"198.18.0.3", 30}}});
  EXPECT_EQ(env.r.names->Name(Addr("198.18.0.4")), "NAS");

  Expect(env.Ask("ghost.vantrel.internal"), kNameError);
  for (uint16_t type : {dnsmsg::kTypeAAAA, dnsmsg::kTypeMX}) {
    Expect(env.Ask("nas.vantrel.internal", type), kEmpty);
    Expect(env.Ask("ghost.vantrel.internal", type), kEmpty);
  }
  // A bare device name is not ours but carried: a lease as well.
  Expect(env.Ask("printer"), {0, false, true, {{"198.18.0.5", 30}}});
  // The suffix alone, and a suffix hidden behind an escaped dot, are not ours.
  Expect(env.Ask("vantrel.internal"), {0, false, true, {{"93.184.216.34", 60}}});
  EXPECT_EQ(env.resolved, std::vector<std::string>{"vantrel.internal"});
}

TEST(AnswerQuery, TheSuffixSplitSeesEscapedDots) {
  Env env;
  // One label "nas.vantrel", then "internal": the text is nas\.vantrel.internal.
  std::vector<uint8_t> q = Query(1, "x");
  q.resize(dnsmsg::kHeaderLen);
  const std::string label = "nas.vantrel";
  q.push_back(static_cast<uint8_t>(label.size()));
  q.insert(q.end(), label.begin(), label.end());
  for (uint8_t b : std::vector<uint8_t>{8, 'i', 'n', 't', 'e', 'r', 'n', 'a', 'l', 0, 0, 1, 0, 1}) {
    q.push_back(b);
  }
  auto reply = AnswerQuery(base::Background(), env.r, q);
  ASSERT_TRUE(reply);
  Expect(Read(*reply), {0, false, true, {{"93.184.216.34", 60}}});
  EXPECT_EQ(env.resolved, std::vector<std::string>{"nas\\.vantrel.internal"});
}

TEST(AnswerQuery, WhatIsNotAQueryGetsNoReply) {
  Env env;
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {1, 2, 3},
      Query(1, true, {{"nas.vantrel.internal"}}, /*response=*/true),
      Query(1, true, {}),
      {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1},
  };
  for (const auto& q : bad) {
    auto reply = AnswerQuery(base::Background(), env.r, q);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(base::Is(reply.error(), errNotAQuery)) << reply.error().Message();
  }
  EXPECT_EQ(AnswerQuery(base::Background(), env.r, bad[2]).error().Message(),
            "l3: not a dns query: it is a response");
}

TEST(AnswerQuery, OnlyTheFirstQuestionIsAnswered) {
  Env env;
  for (bool rd : {true, false}) {
    auto reply = AnswerQuery(base::Background(), env.r,
                             Query(9, rd, {{"Nas.vantrel.internal"}, {"printer"}}));
    ASSERT_TRUE(reply);
    auto got = Read(*reply);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.header.recursion_desired, rd);
    EXPECT_EQ(got.header.questions, 1);
    EXPECT_EQ(got.question.name, "Nas.vantrel.internal.");
    EXPECT_EQ(got.answers.size(), 1u);
  }
  EXPECT_EQ(env.r.names->Name(Addr("198.18.0.4")), std::nullopt);  // printer was never leased
}

TEST(AnswerQuery, NamesNobodyCarriesAreResolvedElsewhere) {
  Env env;
  Expect(env.Ask("example.org"), {0, false, true, {{"93.184.216.34", 60}}});
  env.resolve_answer = Addrs{Addr("2001:db8::1"), Addr("::ffff:1.2.3.4")};
  Expect(env.Ask("example.org"), kEmpty);
  env.resolve_answer = base::Fail(base::NewError("no upstream"));
  Expect(env.Ask("example.org"), kServerFailure);
  env.r.resolve = nullptr;
  Expect(env.Ask("example.org"), kServerFailure);
}

TEST(AnswerQuery, EscapeNamesGetTheRecordedAddresses) {
  Env env;
  env.carried["control.example"] = CarriedByExit;
  env.r.escaped->Answer(
      {{"CONTROL.example", {Addr("203.0.113.9"), Addr("2001:db8::9"), Addr("192.0.2.10")}}});
  Expect(env.Ask("control.EXAMPLE"), {0, false, true, {{"203.0.113.9", 60}, {"192.0.2.10", 60}}});
  EXPECT_TRUE(env.resolved.empty());
  EXPECT_EQ(env.exit->asked, 0);
  env.r.escaped->Forget();
  Expect(env.Ask("control.example"), {0, false, true, {{"93.184.216.34", 60}}});
  EXPECT_EQ(env.resolved, std::vector<std::string>{"control.example"});
  // A recorded empty list counts as none.
  env.r.escaped->Answer({{"control.example", {}}});
  EXPECT_EQ(env.r.escaped->Addrs("control.example"), std::nullopt);
  EXPECT_FALSE(env.r.escaped->Has("other.example"));
}

TEST(AnswerQuery, NamesTheExitCarriesAreAskedThere) {
  struct Case {
    std::string what;
    base::Result<Addrs> exit_answer;
    Want want;
  };
  const std::vector<Case> cases = {
      {"global and private addresses",
       Addrs{Addr("93.184.216.34"), Addr("10.0.0.5"), Addr("2606:2800:220:1::")},
       {0, false, true, {{"93.184.216.34", 60}}}},
      {"only a private address", Addrs{Addr("10.0.0.5")}, {0, false, true, {{"198.18.0.3", 30}}}},
      {"no addresses", Addrs{}, {0, false, true, {{"198.18.0.3", 30}}}},
      {"no such name", base::Fail(ErrNoSuchName), kNameError},
      {"cannot ask",
       base::Fail(base::Errorf("%w: no door", ErrExitCannotAsk)),
       {0, false, true, {{"198.18.0.3", 30}}}},
      {"the lookup failed", base::Fail(base::NewError("the exit could not resolve it")),
       kServerFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    env.carried["example.com"] = CarriedByExit;
    env.ExitAnswers(c.exit_answer);
    Expect(env.Ask("Example.com"), c.want);
    EXPECT_EQ(env.exit->asked, 1);
    EXPECT_TRUE(env.resolved.empty());
    const bool borrowed = c.what == "global and private addresses";
    EXPECT_EQ(env.r.names->RealName(Addr("93.184.216.34")),
              borrowed ? std::optional<std::string>("example.com") : std::nullopt);
  }

  // Without an exit asker the name gets a placeholder.
  Env env;
  env.carried["example.com"] = CarriedByExit;
  env.r.exit = nullptr;
  Expect(env.Ask("example.com"), {0, false, true, {{"198.18.0.3", 30}}});
}

TEST(AnswerQuery, AQueryWhoseTimeRanOutWaitingForTheExitGetsNoReply) {
  Env env;
  env.carried["slow.example"] = CarriedByExit;
  env.Hold();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread late([&] {
    ASSERT_TRUE(Eventually([&] { return env.r.exit->Waiting() == 1; }));
    cancel();
  });
  auto reply = AnswerQuery(ctx, env.r, Query(1, "slow.example"));
  late.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(base::Is(reply.error(), base::kCanceled));
  // The question goes on; its answer serves the next lookup.
  env.Release();
  EXPECT_TRUE(env.r.exit->Lookup(base::Background(), "slow.example"));
  EXPECT_EQ(env.exit->asked, 1);
}

TEST(AnswerQuery, OursWithoutACarrierOrWithoutASuffix) {
  {
    Env env;
    env.r.carry = nullptr;
    env.carried.clear();
    Expect(env.Ask("ghost.vantrel.internal"), {0, false, true, {{"198.18.0.3", 30}}});
    Expect(env.Ask("anything.example"), {0, false, true, {{"198.18.0.4", 30}}});
    EXPECT_EQ(env.r.names->Name(Addr("198.18.0.3")), "ghost");
  }
  {
    Env env;
    env.r.suffix = "";
    Expect(env.Ask("nas"), {0, false, true, {{"198.18.0.3", 30}}});
    Expect(env.Ask("nas.vantrel.internal"), {0, false, true, {{"93.184.216.34", 60}}});
  }
}

TEST(AnswerQuery, AUsedUpBlockIsAServerFailure) {
  Env env;
  for (int i = 0; i < 131069; ++i) ASSERT_TRUE(env.r.names->Lease("n" + std::to_string(i)));
  Expect(env.Ask("nas.vantrel.internal"), kServerFailure);
}

// Runs an exchange on a flow whose replies are collected.
struct Flow {
  base::VirtualClock& clock;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> replies;
  std::shared_ptr<l3test::FlowConn> conn;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> dropped{0};
  std::thread runner;

  Flow(base::VirtualClock& c, const Resolver& r) : clock(c) {
    conn = std::make_shared<l3test::FlowConn>(
        [this](std::span<const uint8_t> p) {
          std::lock_guard lk(mu);
          replies.emplace_back(p.begin(), p.end());
          return base::Error();
        },
        clock);
    runner = std::thread([this, &r] {
      dropped = Exchange(base::Background(), conn, r, clock);
      done = true;
    });
  }
  ~Flow() {
    (void)conn->Close();
    runner.join();
  }
  size_t Replies() {
    std::lock_guard lk(mu);
    return replies.size();
  }
  uint16_t ReplyID(size_t i) {
    std::lock_guard lk(mu);
    return Read(replies.at(i)).header.id;
  }
};

TEST(Exchange, WaitsFiveSecondsForTheFirstDatagramAndOneForEachNext) {
  Env env;
  {
    Flow flow(env.clock, env.r);
    ASSERT_TRUE(env.clock.WaitForTimers(1, 20s));
    env.clock.Advance(4999ms);
    EXPECT_FALSE(flow.done);
    env.clock.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return flow.done.load(); }));
  }
  Flow flow(env.clock, env.r);
  ASSERT_TRUE(env.clock.WaitForTimers(1, 20s));
  flow.conn->Push(Query(1, "nas.vantrel.internal"));
  ASSERT_TRUE(Eventually([&] { return flow.Replies() == 1; }));
  env.clock.Advance(999ms);
  flow.conn->Push(Query(2, "printer"));
  ASSERT_TRUE(Eventually([&] { return flow.Replies() == 2; }));
  env.clock.Advance(999ms);
  EXPECT_FALSE(flow.done);
  env.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return flow.done.load(); }));
  EXPECT_EQ(flow.ReplyID(0), 1);
  EXPECT_EQ(flow.ReplyID(1), 2);
  EXPECT_EQ(flow.dropped, 0u);
}

TEST(Exchange, ASlowAnswerHoldsOnlyItself) {
  Env env;
  env.carried["slow.example"] = CarriedByExit;
  env.Hold();
  Flow flow(env.clock, env.r);
  flow.conn->Push(Query(1, "slow.example"));
  ASSERT_TRUE(Eventually([&] { return env.r.exit->Waiting() == 1; }));
  flow.conn->Push({0xde, 0xad});  // no query: no reply, and the exchange goes on
  flow.conn->Push(Query(2, "nas.vantrel.internal"));
  ASSERT_TRUE(Eventually([&] { return flow.Replies() == 1; }));
  EXPECT_EQ(flow.ReplyID(0), 2);
  // Reading stops after a second of quiet, but the exchange waits for its last answer.
  env.clock.Advance(1s);
  EXPECT_FALSE(flow.done);
  env.Release();
  ASSERT_TRUE(Eventually([&] { return flow.done.load(); }));
  ASSERT_EQ(flow.Replies(), 2u);
  EXPECT_EQ(flow.ReplyID(1), 1);
}

TEST(Exchange, DatagramsBeyondTheAnswersInFlightAreDroppedAndCounted) {
  Env env;
  env.carried["slow.example"] = CarriedByExit;
  env.Hold();
  env.ExitAnswers(Addrs{Addr("93.184.216.34")});
  const size_t sent = kMaxAnswersInFlight + 2;
  Flow flow(env.clock, env.r);
  for (size_t i = 0; i < sent; ++i)
    flow.conn->Push(Query(static_cast<uint16_t>(i), "slow.example"));
  ASSERT_TRUE(Eventually(
      [&] { return flow.conn->Queued() == 0 && env.r.exit->Waiting() == kMaxAnswersInFlight; }));
  env.Release();
  ASSERT_TRUE(Eventually([&] { return flow.Replies() == kMaxAnswersInFlight; }));
  env.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return flow.done.load(); }));
  EXPECT_EQ(flow.dropped, 2u);
  EXPECT_EQ(env.exit->asked, 1);
}

}  // namespace
}  // namespace vantrel::l3
