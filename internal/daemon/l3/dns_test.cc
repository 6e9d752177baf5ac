#include "internal/daemon/l3/dns.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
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

TEST(AnswerQuery, OpcodesOtherThanQueryAreNotImplemented) {
  Env env;
  for (uint8_t opcode : {1, 2, 4, 5, 15}) {
    SCOPED_TRACE(int{opcode});
    // With a question, it comes back as asked; without one, the header alone.
    for (bool with_question : {true, false}) {
      auto q =
          with_question ? Query(0x5151, true, {{"nas.vantrel.internal"}}) : Query(0x5151, true, {});
      q[2] = static_cast<uint8_t>((q[2] & 0x87) | opcode << 3);
      auto reply = AnswerQuery(base::Background(), env.r, q);
      ASSERT_TRUE(reply) << reply.error().Message();
      auto h = dnsmsg::ParseHeader(*reply);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->id, 0x5151);
      EXPECT_TRUE(h->response);
      EXPECT_EQ(h->opcode, opcode);
      EXPECT_EQ(h->rcode, dnsmsg::kRcodeNotImplemented);
      EXPECT_TRUE(h->recursion_desired);
      EXPECT_FALSE(h->recursion_available);
      EXPECT_EQ(h->answers, 0);
      EXPECT_EQ(h->questions, with_question ? 1 : 0);
      if (with_question) {
        EXPECT_EQ(Read(*reply).question.name, "nas.vantrel.internal.");
      } else {
        EXPECT_EQ(reply->size(), dnsmsg::kHeaderLen);
      }
    }
  }
  EXPECT_EQ(env.r.names->Name(Addr("198.18.0.3")), std::nullopt);  // nothing was leased
}

// One asker (a source address and the user that owns the asking socket) takes new placeholders
// at a bounded pace; names it has already, and other askers, are not held up.
TEST(AnswerQuery, NewPlaceholdersArePacedPerAsker) {
  Env env;
  env.r.carry = nullptr;
  LeaseRate rate(env.clock);
  auto user = [](std::optional<uint32_t> uid) { return [uid] { return uid; }; };
  const Origin flooder{Addr("10.9.0.1"), &rate, user(1000)};
  auto ask = [&](const std::string& name, const Origin& from) {
    auto reply = AnswerQuery(base::Background(), env.r, Query(7, name), from);
    EXPECT_TRUE(reply);
    return reply ? Read(*reply) : dnstest::ReadReply{};
  };
  for (size_t i = 0; i < kLeaseBurst; ++i) {
    ASSERT_EQ(ask("n" + std::to_string(i), flooder).header.rcode, 0) << i;
  }
  auto refused = ask("one-more", flooder);
  EXPECT_EQ(refused.header.rcode, dnsmsg::kRcodeRefused);
  EXPECT_FALSE(refused.header.recursion_available);
  EXPECT_TRUE(refused.answers.empty());
  EXPECT_FALSE(env.r.names->Leased("one-more"));
  // A name it holds is answered as before; no origin, no pace.
  Expect(ask("n0", flooder), {0, false, true, {{"198.18.0.3", 30}}});
  EXPECT_EQ(ask("unpaced", Origin{}).header.rcode, 0);
  // Every program of a machine asks from the same address: what tells them apart is the user.
  int fresh = 0;
  struct Other {
    const char* who;
    Origin from;
    int rcode;
  };
  for (const Other& o : {
           Other{"another user, same address", {Addr("10.9.0.1"), &rate, user(0)}, 0},
           Other{"the same user, another socket", {Addr("10.9.0.1"), &rate, user(1000)},
                 dnsmsg::kRcodeRefused},
           Other{"an owner the kernel cannot tell", {Addr("10.9.0.1"), &rate, user(std::nullopt)}, 0},
           Other{"another address", {Addr("10.9.0.2"), &rate, user(1000)}, 0},
       }) {
    EXPECT_EQ(ask("new" + std::to_string(fresh++), o.from).header.rcode, o.rcode) << o.who;
  }
  // The budget refills at its rate.
  env.clock.Advance(1s);
  for (int i = 0; i < static_cast<int>(kLeasesPerSecond); ++i) {
    ASSERT_EQ(ask("later" + std::to_string(i), flooder).header.rcode, 0) << i;
  }
  EXPECT_EQ(ask("later-still", flooder).header.rcode, dnsmsg::kRcodeRefused);
}

// A server whose replies are collected, on the test's clock.
struct Served {
  Env& env;
  std::mutex mu;
  std::vector<DNSReply> replies;
  std::shared_ptr<DNSServer> server;

  explicit Served(Env& e, DNSLimits limits = {}) : env(e) {
    server = DNSServer::Start(
        base::Background(), env.r,
        [this](std::span<DNSReply> batch) {
          std::lock_guard lk(mu);
          for (auto& r : batch) replies.push_back(std::move(r));
        },
        env.clock, limits);
  }
  ~Served() { server->Stop(); }

  static DNSFlow Flow(const std::string& client, uint16_t port) {
    return DNSFlow{net::AddrPort(Addr(client), port), net::AddrPort(Addr("198.18.0.2"), 53)};
  }
  void Send(const DNSFlow& flow, const std::vector<uint8_t>& bytes) {
    const DNSDatagram d{flow, bytes};
    server->Deliver(std::span(&d, 1));
  }
  size_t Replies() {
    std::lock_guard lk(mu);
    return replies.size();
  }
  uint16_t ReplyID(size_t i) {
    std::lock_guard lk(mu);
    return Read(replies.at(i).bytes).header.id;
  }
  uint8_t ReplyRcode(size_t i) {
    std::lock_guard lk(mu);
    return Read(replies.at(i).bytes).header.rcode;
  }
  DNSFlow ReplyFlow(size_t i) {
    std::lock_guard lk(mu);
    return replies.at(i).flow;
  }
};

TEST(DNSServer, AFlowIsForgottenAfterASecondOfQuiet) {
  Env env;
  Served s(env);
  const DNSFlow flow = Served::Flow("10.0.0.1", 40000);
  s.Send(flow, Query(1, "nas.vantrel.internal"));
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 1; }));
  EXPECT_EQ(s.ReplyFlow(0), flow);
  env.clock.Advance(999ms);
  s.Send(flow, Query(2, "printer"));
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 2; }));
  env.clock.Advance(999ms);
  EXPECT_EQ(s.server->Stats().flows, 1u);
  env.clock.Advance(1ms);
  EXPECT_EQ(s.server->Stats().flows, 0u);
  EXPECT_EQ(s.ReplyID(0), 1);
  EXPECT_EQ(s.ReplyID(1), 2);
  const DNSStats st = s.server->Stats();
  EXPECT_EQ(st.received, 2u);
  EXPECT_EQ(st.answered, 2u);
  EXPECT_EQ(st.dropped_flows + st.dropped_busy + st.dropped_queue, 0u);
}

TEST(DNSServer, ASlowAnswerHoldsOnlyItself) {
  Env env;
  env.carried["slow.example"] = CarriedByExit;
  env.Hold();
  Served s(env);
  const DNSFlow flow = Served::Flow("10.0.0.1", 40000);
  // In one delivery, so that one task takes them together: more slow questions than there are
  // answer tasks that do not wait, a datagram that is no query, and a question of another flow.
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<DNSDatagram> batch;
  for (uint16_t i = 0; i < 2 * kDNSTasks; ++i) bytes.push_back(Query(100 + i, "slow.example"));
  bytes.push_back({0xde, 0xad});
  bytes.push_back(Query(2, "nas.vantrel.internal"));
  for (size_t i = 0; i < bytes.size(); ++i) {
    batch.push_back({i + 1 < bytes.size() ? flow : Served::Flow("10.0.0.2", 50000), bytes[i]});
  }
  s.server->Deliver(batch);
  ASSERT_TRUE(Eventually([&] { return env.r.exit->Waiting() == 2 * kDNSTasks; }));
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 1; }));
  EXPECT_EQ(s.ReplyID(0), 2);
  // The waiting flow is kept past its second of quiet while its answers are under way.
  env.clock.Advance(1s);
  EXPECT_EQ(s.server->Stats().flows, 1u);
  env.Release();
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 1 + 2 * kDNSTasks; }));
  // The last answer is sent before its task lets go of the flow.
  EXPECT_TRUE(Eventually([&] { return s.server->Stats().flows == 0u; }));
  EXPECT_EQ(env.exit->asked, 1);
}

TEST(DNSServer, DatagramsBeyondTheAnswersInFlightAreDroppedAndCounted) {
  Env env;
  env.carried["slow.example"] = CarriedByExit;
  env.Hold();
  env.ExitAnswers(Addrs{Addr("93.184.216.34")});
  Served s(env);
  const DNSFlow flow = Served::Flow("10.0.0.1", 40000);
  for (size_t i = 0; i < kMaxAnswersInFlight + 2; ++i) {
    s.Send(flow, Query(static_cast<uint16_t>(i), "slow.example"));
  }
  EXPECT_EQ(s.server->Stats().dropped_busy, 2u);
  env.Release();
  ASSERT_TRUE(Eventually([&] { return s.Replies() == kMaxAnswersInFlight; }));
  EXPECT_EQ(env.exit->asked, 1);
}

// Only so many answers wait for lookups at once: a question that would wait beyond them gets a
// server failure at once, and the others are still answered.
TEST(DNSServer, AnswersBeyondTheWaitingCapFailAtOnce) {
  Env env;
  env.carried["slow.example"] = CarriedByExit;
  env.Hold();
  DNSLimits limits;
  limits.waiting = 2;
  Served s(env, limits);
  for (uint16_t i = 1; i <= 3; ++i) {
    s.Send(Served::Flow("10.0.0.1", 40000 + i), Query(i, "slow.example"));
  }
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 1; }));
  EXPECT_EQ(s.ReplyRcode(0), dnsmsg::kRcodeServerFailure);
  ASSERT_TRUE(Eventually([&] { return env.r.exit->Waiting() == 2; }));
  EXPECT_EQ(s.server->Stats().unwaited, 1u);
  s.Send(Served::Flow("10.0.0.2", 1), Query(9, "nas.vantrel.internal"));
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 2; }));
  EXPECT_EQ(s.ReplyID(1), 9);
  env.Release();
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 4; }));
  EXPECT_LE(s.server->Stats().tasks, kDNSTasks + limits.waiting);
}

// The flow table has caps, in total and per source: a new flow takes the place of the idlest
// flow with nothing under way (its own source's when that source is full), and is dropped when
// every flow it could replace has answers under way.
TEST(DNSServer, FlowCapsReplaceTheIdlestFlowOrDrop) {
  Env env;
  env.carried["slow.example"] = CarriedByExit;
  env.Hold();
  DNSLimits limits;
  limits.flows = 6;
  limits.flows_per_source = 3;
  Served s(env, limits);
  const std::vector<uint8_t> fast = Query(1, "nas.vantrel.internal");
  const std::vector<uint8_t> slow = Query(2, "slow.example");
  const auto a = [](uint16_t port) { return Served::Flow("10.0.0.1", port); };
  // Source a: one idle flow, two waiting.
  s.Send(a(1), fast);
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 1; }));
  s.Send(a(2), slow);
  s.Send(a(3), slow);
  ASSERT_TRUE(Eventually([&] { return env.r.exit->Waiting() == 2; }));
  // Its next flow replaces its idle one; the one after finds none to replace.
  s.Send(a(4), slow);
  ASSERT_TRUE(Eventually([&] { return env.r.exit->Waiting() == 3; }));
  EXPECT_EQ(s.server->Stats().dropped_flows, 0u);
  s.Send(a(5), fast);
  EXPECT_EQ(s.server->Stats().dropped_flows, 1u);
  EXPECT_EQ(s.server->Stats().flows, 3u);
  // Other sources have room until the table is full; then a new source's flow replaces the
  // idlest idle flow of all.
  s.Send(Served::Flow("10.0.0.2", 1), fast);
  s.Send(Served::Flow("10.0.0.3", 1), fast);
  s.Send(Served::Flow("10.0.0.4", 1), fast);
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 4; }));
  EXPECT_EQ(s.server->Stats().flows, 6u);
  s.Send(Served::Flow("10.0.0.5", 1), fast);
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 5; }));
  EXPECT_EQ(s.ReplyFlow(4), Served::Flow("10.0.0.5", 1));
  EXPECT_EQ(s.server->Stats().flows, 6u);
  EXPECT_EQ(s.server->Stats().dropped_flows, 1u);
  // 10.0.0.2's flow was the idlest: a datagram of it is a new flow, which replaces 10.0.0.3's.
  s.Send(Served::Flow("10.0.0.2", 1), fast);
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 6; }));
  env.Release();
  ASSERT_TRUE(Eventually([&] { return s.Replies() == 9; }));
}

// The harness is a client of the server like the stack: a burst of clients, each on a port of its
// own, costs no thread per client, and an empty datagram is only a datagram that is no query.
TEST(DNSServer, ManyClientFlowsOnTheHarness) {
  Env env;
  auto h = l3test::UDPHarness::Start(env.r);
  ASSERT_TRUE(h) << h.error().Message();
  const net::AddrPort server(net::IP::V4(127, 0, 0, 1), (*h)->Port());
  auto threads = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  const int before = threads();

  auto empty = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(empty);
  ASSERT_FALSE((*empty)->WriteTo(std::span<const uint8_t>(), server));

  // The clients spread over four loopback addresses: a source holds at most
  // kMaxDNSFlowsPerSource flows, and a burst from one address would lose datagrams whenever the
  // answers lag behind the reads, which is the per-source limit at work and not what this shows.
  constexpr int kClients = 2000;
  constexpr int kSources = 4;
  static_assert(static_cast<size_t>(kClients / kSources) < kMaxDNSFlowsPerSource);
  std::vector<std::shared_ptr<net::PacketConn>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto pc = net::ListenPacket("udp4", base::Sprintf("127.0.0.%d:0", 1 + i % kSources));
    ASSERT_TRUE(pc) << pc.error().Message();
    ASSERT_FALSE((*pc)->WriteTo(Query(static_cast<uint16_t>(i), "nas.vantrel.internal"), server));
    clients.push_back(std::move(*pc));
  }
  int most = 0;
  for (int i = 0; i < kClients; ++i) {
    most = std::max(most, threads());
    std::vector<uint8_t> buf(512);
    ASSERT_FALSE(clients[i]->SetReadDeadline(base::RealClock().Now().Add(20s)));
    auto n = clients[i]->ReadFrom(buf);
    ASSERT_TRUE(n) << i << ": " << n.error().Message();
    buf.resize(n->n);
    EXPECT_EQ(Read(buf).header.id, i);
  }
  // The empty datagram came first and got no reply, and the harness went on.
  EXPECT_EQ((*h)->Received(), kClients + 1u);
  EXPECT_EQ((*h)->Dropped(), 0u);
  EXPECT_LE(most - before, static_cast<int>(kDNSTasks) + 2) << "threads per client flow";
  std::vector<uint8_t> buf(512);
  ASSERT_FALSE((*empty)->SetReadDeadline(base::RealClock().Now().Add(100ms)));
  EXPECT_FALSE((*empty)->ReadFrom(buf));
}

// Clients asking at once, each with many questions outstanding, get the very answer a lone
// question gets: placeholders, names nobody carries under the suffix, other types, a question
// that waits for a lookup outside the tunnel (its task hands the rest on while it waits), and a
// datagram that is no query, mixed in every client's stream. Both with every answer on the
// answer tasks (carry may wait) and with the harness's reader answering what needs no lookup.
void ClientsAskAtOnce(bool carry_ready) {
  SCOPED_TRACE(carry_ready ? "answered where delivered" : "answered on the tasks");
  Env env;
  if (carry_ready) env.r.carry_ready = [] { return true; };
  auto h = l3test::UDPHarness::Start(env.r);
  ASSERT_TRUE(h) << h.error().Message();
  const net::AddrPort server(net::IP::V4(127, 0, 0, 1), (*h)->Port());
  struct Ask {
    std::string name;
    uint16_t type;
  };
  const std::vector<Ask> asks = {{"nas.vantrel.internal", dnsmsg::kTypeA},
                                 {"PRINTER.vantrel.internal.", dnsmsg::kTypeA},
                                 {"gone.vantrel.internal", dnsmsg::kTypeA},
                                 {"nas.vantrel.internal", dnsmsg::kTypeAAAA},
                                 {"example.com", dnsmsg::kTypeA}};
  constexpr int kClients = 8;
  constexpr int kQuestions = 600;
  constexpr int kWindow = 48;  // below a flow's answers in flight
  // What a lone question gets, asked of the resolver directly (which also leases the
  // placeholders, so the server's per-asker budget never refuses them).
  auto query = [&](int i) {
    const Ask& a = asks[i % asks.size()];
    return Query(static_cast<uint16_t>(i), a.name, a.type);
  };
  std::vector<std::vector<uint8_t>> want(kQuestions);
  for (int i = 0; i < kQuestions; ++i) {
    auto r = AnswerQuery(base::Background(), env.r, query(i));
    ASSERT_TRUE(r) << r.error().Message();
    want[i] = std::move(*r);
  }

  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
      if (!pc) {
        faults[c] = pc.error().Message();
        return;
      }
      (void)(*pc)->SetReadDeadline(base::RealClock().Now().Add(20s));
      std::vector<bool> seen(kQuestions);
      int sent = 0;
      int got = 0;
      std::vector<uint8_t> buf(1024);
      while (got < kQuestions) {
        while (sent < kQuestions && sent - got < kWindow) {
          if (sent % 97 == 0) (void)(*pc)->WriteTo(std::vector<uint8_t>{0xde, 0xad}, server);
          if ((*pc)->WriteTo(query(sent), server)) {
            faults[c] = "write failed";
            return;
          }
          ++sent;
        }
        auto n = (*pc)->ReadFrom(buf);
        if (!n) {
          faults[c] = base::Sprintf("%d of %d answered: %s", got, kQuestions,
                                    n.error().Message());
          return;
        }
        const std::vector<uint8_t> reply(buf.begin(), buf.begin() + n->n);
        const int id = reply.size() >= 2 ? reply[0] << 8 | reply[1] : -1;
        if (id < 0 || id >= kQuestions || seen[id] || reply != want[id]) {
          faults[c] = base::Sprintf("reply %d (id %d) is not the lone answer", got, id);
          return;
        }
        seen[id] = true;
        ++got;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(faults[c], "") << "client " << c;
  EXPECT_EQ((*h)->Dropped(), 0u);
  // The last batch is counted once its task takes the lock again, after sending it.
  EXPECT_TRUE(Eventually([&] { return (*h)->Stats().answered == uint64_t{kClients} * kQuestions; }));
}

TEST(DNSServer, ClientsAskingAtOnceGetTheAnswersOneQuestionGets) {
  ClientsAskAtOnce(false);
  ClientsAskAtOnce(true);
}

// While carry would not wait, what needs no lookup is answered before Deliver returns, on the
// delivering thread, byte for byte as a lone question; a question that would wait (at the exit,
// outside the tunnel) goes to the answer tasks without holding the deliverer, and so does every
// question while carry may wait (the daemon's directory not yet loaded).
TEST(DNSServer, WhatNeedsNoWaitIsAnsweredWhereItIsDelivered) {
  Env env;
  // The exit's answers are kept a minute: each round asks it a name of its own.
  env.carried["slow0.example"] = CarriedByExit;
  env.carried["slow1.example"] = CarriedByExit;
  env.ExitAnswers(Addrs{Addr("93.184.216.34")});
  std::atomic<bool> ready{false};
  env.r.carry_ready = [&] { return ready.load(); };
  // The exit's lone answers come from a resolver of their own, whose exit is not held.
  Env lone;
  lone.carried = env.carried;
  lone.ExitAnswers(Addrs{Addr("93.184.216.34")});
  struct Case {
    std::string name;
    uint16_t type;
    bool waits;  // for a lookup, so never answered where delivered
  };
  const auto cases = [](int round) {
    return std::vector<Case>{
        {"nas.vantrel.internal", dnsmsg::kTypeA, false},
        {"gone.vantrel.internal", dnsmsg::kTypeA, false},
        {"nas.vantrel.internal", dnsmsg::kTypeAAAA, false},
        {"example.com", dnsmsg::kTypeA, true},  // resolved outside the tunnel
        {base::Sprintf("slow%d.example", round), dnsmsg::kTypeA, true},  // asked at the exit
    };
  };
  // What lone questions get (the placeholders leased by the server's own table first).
  std::map<uint16_t, std::vector<uint8_t>> want;
  std::vector<std::vector<std::vector<uint8_t>>> queries(2);
  uint16_t id = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases(round)) {
      queries[round].push_back(Query(++id, c.name, c.type));
      const bool exit = c.name.starts_with("slow");
      auto r = AnswerQuery(base::Background(), exit ? lone.r : env.r, queries[round].back());
      ASSERT_TRUE(r) << c.name;
      want[id] = std::move(*r);
    }
  }
  const size_t resolved_before = env.resolved.size();
  // Where each answer asked carry: the test's thread delivers.
  std::mutex where_mu;
  std::vector<std::pair<std::string, bool>> carried_here;  // name, asked on the deliverer
  env.r.carry = [&, carry = env.r.carry, me = std::this_thread::get_id()](
                    const base::Context& ctx, const std::string& name) {
    {
      std::lock_guard lk(where_mu);
      carried_here.emplace_back(name, std::this_thread::get_id() == me);
    }
    return carry(ctx, name);
  };
  env.Hold();
  Served s(env);
  const DNSFlow flow = Served::Flow("10.0.0.1", 40000);
  for (int round = 0; round < 2; ++round) {
    const bool here = round == 1;
    SCOPED_TRACE(here ? "carry ready" : "carry may wait");
    ready = here;
    const std::vector<Case> asked = cases(round);
    const size_t n = queries[round].size();
    const size_t before = s.Replies();
    {
      std::lock_guard lk(where_mu);
      carried_here.clear();
    }
    std::vector<DNSDatagram> batch;
    for (const auto& q : queries[round]) batch.push_back({flow, q});
    s.server->Deliver(batch);
    // Where carry is ready, what needs no lookup is answered when Deliver returns.
    if (here) {
      std::set<uint16_t> ids;
      {
        std::lock_guard lk(s.mu);
        for (size_t i = before; i < s.replies.size(); ++i) {
          ids.insert(Read(s.replies[i].bytes).header.id);
        }
      }
      for (size_t i = 0; i < n; ++i) {
        const uint16_t qid = static_cast<uint16_t>(Read(queries[round][i]).header.id);
        if (!asked[i].waits) { EXPECT_TRUE(ids.contains(qid)) << asked[i].name; }
      }
    }
    // The exit's question waits on a task, not on the deliverer; the rest is answered.
    ASSERT_TRUE(Eventually([&] { return env.r.exit->Waiting() == 1; }));
    ASSERT_TRUE(Eventually([&] { return s.Replies() == before + n - 1; }));
    env.Release();
    ASSERT_TRUE(Eventually([&] { return s.Replies() == before + n; }));
    env.Hold();
    // Carry was asked on the deliverer only where it was ready; a question that would wait
    // asked it there once and then again on its task.
    std::lock_guard lk(where_mu);
    std::map<std::string, std::pair<int, int>> count;  // name: here, on a task
    for (const auto& [name, on_deliverer] : carried_here) {
      ++(on_deliverer ? count[name].first : count[name].second);
    }
    for (const Case& c : asked) {
      const std::string bare = c.name.substr(0, c.name.find(".vantrel.internal"));
      const auto [on_deliverer, on_task] = count[bare];
      if (!here) {
        EXPECT_EQ(on_deliverer, 0) << c.name;
      } else if (c.waits) {
        EXPECT_EQ(on_deliverer, 1) << c.name;
        EXPECT_EQ(on_task, 1) << c.name;
      } else {
        EXPECT_EQ(on_task, 0) << c.name;
      }
    }
  }
  {
    std::lock_guard lk(s.mu);
    ASSERT_EQ(s.replies.size(), want.size());
    for (const DNSReply& r : s.replies) {
      EXPECT_EQ(r.flow, flow);
      const uint16_t got = Read(r.bytes).header.id;
      EXPECT_EQ(r.bytes, want[got]) << "reply " << got;
    }
  }
  // A question that would wait was asked once, on its task, not begun where delivered as well.
  EXPECT_EQ(env.resolved.size() - resolved_before, 2u);
  EXPECT_EQ(env.exit->asked, 2);
  EXPECT_TRUE(Eventually([&] { return s.server->Stats().answered == want.size(); }));
}

// One delivery answers only so many datagrams of one flow where it is delivered; the flow's
// others go to the answer tasks, so a flood from one flow meets its cap there, while another
// flow of the same delivery is still answered where it is delivered.
TEST(DNSServer, OneFlowGetsOnlyItsShareAnsweredWhereDelivered) {
  Env env;
  env.r.carry_ready = [] { return true; };
  std::atomic<int> on_deliverer{0};
  env.r.carry = [&, carry = env.r.carry, me = std::this_thread::get_id()](
                    const base::Context& ctx, const std::string& name) {
    if (std::this_thread::get_id() == me) ++on_deliverer;
    return carry(ctx, name);
  };
  Served s(env);
  constexpr size_t kFlood = kDNSAnsweredWhereDelivered + 8;
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<DNSDatagram> batch;
  for (size_t i = 0; i < kFlood; ++i) bytes.push_back(Query(static_cast<uint16_t>(i), "nas"));
  bytes.push_back(Query(999, "printer"));
  for (size_t i = 0; i < bytes.size(); ++i) {
    batch.push_back({Served::Flow(i < kFlood ? "10.0.0.1" : "10.0.0.2", 40000), bytes[i]});
  }
  s.server->Deliver(batch);
  EXPECT_EQ(on_deliverer.load(), static_cast<int>(kDNSAnsweredWhereDelivered) + 1);
  ASSERT_TRUE(Eventually([&] { return s.Replies() == bytes.size(); }));
  // The next delivery gives the flow its share again.
  s.server->Deliver(std::span(batch).first(1));
  EXPECT_EQ(on_deliverer.load(), static_cast<int>(kDNSAnsweredWhereDelivered) + 2);
  ASSERT_TRUE(Eventually([&] { return s.Replies() == bytes.size() + 1; }));
}

// Stop waits for an answer being sent on a delivering thread: nothing is sent once it returns.
TEST(DNSServer, StopWaitsForAnAnswerSentWhereItWasDelivered) {
  Env env;
  env.r.carry_ready = [] { return true; };
  // The answer's context, which ends when Stop begins.
  std::mutex ctx_mu;
  base::Context answer_ctx = base::Background();
  env.r.carry = [&, carry = env.r.carry](const base::Context& ctx, const std::string& name) {
    {
      std::lock_guard lk(ctx_mu);
      answer_ctx = ctx;
    }
    return carry(ctx, name);
  };
  base::Signal sending, go_on;
  std::atomic<int> sent{0};
  auto server = DNSServer::Start(
      base::Background(), env.r,
      [&](std::span<DNSReply>) {
        sending.Raise();
        base::Select({base::OnSignal(go_on)});
        ++sent;
      },
      env.clock);
  const std::vector<uint8_t> q = Query(1, "nas.vantrel.internal");
  const DNSDatagram d{Served::Flow("10.0.0.1", 40000), q};
  std::thread deliverer([&] { server->Deliver(std::span(&d, 1)); });
  base::Select({base::OnSignal(sending)});
  std::atomic<bool> stopped{false};
  std::atomic<int> sent_when_stopped{-1};
  std::thread stopper([&] {
    server->Stop();
    sent_when_stopped = sent.load();
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(ctx_mu);
    return static_cast<bool>(answer_ctx.Err());
  }));
  // Stop has begun and has no task to wait for: only the send under way holds it.
  EXPECT_FALSE(stopped.load());
  go_on.Raise();
  stopper.join();
  deliverer.join();
  EXPECT_EQ(sent_when_stopped.load(), 1);
  // Once stopped, a delivery answers nothing.
  server->Deliver(std::span(&d, 1));
  EXPECT_EQ(sent.load(), 1);
}

}  // namespace
}  // namespace vantrel::l3
