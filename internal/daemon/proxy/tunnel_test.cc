#include "internal/daemon/proxy/tunnel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/proxytest/echo.h"
#include "internal/daemon/proxy/proxytest/events.h"
#include "internal/daemon/proxy/proxytest/eventually.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::EchoServer;
using proxytest::Events;
using proxytest::Eventually;
using proxytest::TwinConn;
using proxytest::TwinTunnels;
using proxytest::TwinTunnelsOptions;

constexpr auto kHang = 20s;

template <typename T>
T Await(std::future<T>& f, std::chrono::seconds limit = kHang) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a wait hung";
    std::abort();
  }
  return f.get();
}

// A call on a task of its own, with a context the test can end. Leaving the test ends the
// context and waits for the call, so that a failed check never leaves it waiting.
template <typename T>
class Pending {
 public:
  explicit Pending(std::function<T(const base::Context&)> fn) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    result_ = std::async(std::launch::async, [fn = std::move(fn), ctx = ctx_] { return fn(ctx); });
  }
  ~Pending() {
    cancel_();
    if (result_.valid()) result_.wait();
  }
  T Get() { return Await(result_); }
  bool StillWaiting(std::chrono::milliseconds d = 20ms) {
    return result_.wait_for(d) == std::future_status::timeout;
  }
  void Cancel() { cancel_(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::future<T> result_;
};

using PendingOpen = Pending<base::Result<std::shared_ptr<Stream>>>;

PendingOpen OpenLater(Tunnel& t, Target target) {
  return PendingOpen([&t, target](const base::Context& ctx) { return t.Open(ctx, target); });
}

// A tcp1: stream opened and answered, as the daemon's opener gives it.
base::Result<std::shared_ptr<Stream>> OpenAnswered(Tunnel& t, const Target& target,
                                                   base::Clock& clock) {
  auto s = t.Open(base::Background(), target);
  if (!s) return s;
  auto flow = AwaitStatusFlow(base::Background(), *s, clock);
  if (!flow) {
    (void)(*s)->Close();
    return base::Fail(flow.error());
  }
  return MaybeFlow(*s, *flow, clock);
}

// Sends the text and reads it back whole.
std::string Echo(Stream& s, const std::string& text) {
  if (!s.Write(text)) return "(write failed)";
  std::string got;
  std::array<uint8_t, kMaxMessage> buf;
  while (got.size() < text.size()) {
    auto n = s.Read(buf);
    if (!n) return got + "(" + n.error().Message() + ")";
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

Target TargetOf(const EchoServer& echo) {
  auto ap = base::net::AddrPort::Parse(echo.Address());
  return Target{"127.0.0.1", ap->Port()};
}

Local Dialling() {
  Local l = proxytest::OpenLocal();
  l.dial = DialLocal;
  return l;
}

TEST(Tunnel, ThousandStreamsBothWaysKeepParityAndRestIdentifiers) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo) << echo.error().Message();
  base::VirtualClock clock;
  Events a_events;
  TwinTunnelsOptions o;
  o.a_local = Dialling();
  o.b_local = Dialling();
  o.a_events = a_events.Sink();
  o.clock = &clock;
  TwinTunnels tt(std::move(o));
  const Target target = TargetOf(**echo);

  // Ten rounds of a hundred streams, half from each side, a second of quiet between rounds: an
  // identifier closed in one round has rested 2 s two rounds later, and not before.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::shared_ptr<Stream>> open;
    for (int i = 0; i < 100; ++i) {
      Tunnel& t = i % 2 == 0 ? *tt.a : *tt.b;
      auto s = OpenAnswered(t, target, clock);
      ASSERT_TRUE(s) << "round " << round << " stream " << i << ": " << s.error().Message();
      ASSERT_NE(dynamic_cast<FlowStream*>(s->get()), nullptr) << "both ends speak fc1";
      const std::string text = "round " + std::to_string(round) + " stream " + std::to_string(i);
      ASSERT_EQ(Echo(**s, text), text);
      open.push_back(*s);
    }
    EXPECT_EQ(tt.a->InUse() + tt.b->InUse(), 100u);
    for (auto& s : open) EXPECT_FALSE(s->Close());
    EXPECT_EQ(tt.a->InUse() + tt.b->InUse(), 0u);
    clock.Advance(1s);
  }
  EXPECT_EQ(tt.a->Closed() + tt.b->Closed(), 1000u);
  EXPECT_EQ(a_events.Count("stream.id_retry"), 0u);

  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "dialling side" : "answering side");
    const auto history = (side == 0 ? tt.a_conn : tt.b_conn)->History();
    ASSERT_EQ(history.size(), 500u);
    std::map<uint16_t, std::vector<TwinConn::Created>> uses;
    for (const auto& c : history) {
      // The dialler opened the primary channel on 1: it has the odd identifiers above it, the
      // answering side the even ones from 0.
      EXPECT_EQ(c.id % 2, side == 0 ? 1 : 0) << c.id;
      if (side == 0) {
        EXPECT_GE(c.id, 3) << "the primary channel's own identifier is never used";
      }
      EXPECT_EQ(c.protocol, "fc1");
      EXPECT_TRUE(c.ordered);
      uses[c.id].push_back(c);
    }
    EXPECT_LT(uses.size(), 500u) << "rested identifiers were used again";
    for (const auto& [id, list] : uses) {
      for (size_t i = 1; i < list.size(); ++i) {
        ASSERT_FALSE(list[i - 1].closed.IsZero());
        EXPECT_GE(list[i].created - list[i - 1].closed, IDs::kQuarantine)
            << "identifier " << id << " was used again before it had rested";
      }
    }
  }
  EXPECT_TRUE(Eventually([&] { return (*echo)->Open() == 0; }));
  EXPECT_EQ((*echo)->Accepted(), 1000u);
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Tunnel, ManyStreamsLeaveNothingBehind) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  TwinTunnelsOptions o;
  o.b_local = Dialling();
  TwinTunnels tt(std::move(o));
  const Target target = TargetOf(**echo);
  auto once = [&](const std::string& text) {
    auto s = OpenAnswered(*tt.a, target, base::RealClock());
    if (!s) return s.error().Message();
    std::string got = Echo(**s, text);
    if (base::Error err = (*s)->Close()) return err.Message();
    return got == text ? std::string() : "echoed " + got;
  };
  ASSERT_EQ(once("warm up"), "");
  ASSERT_TRUE(Eventually([&] { return (*echo)->Open() == 0; }));
  const size_t descriptors = OpenDescriptors();
  const size_t tasks = base::LiveTasks().size();

  // Every stream starts and ends several threads, which costs milliseconds under the sanitizers:
  // the suite opens 2,000 streams (400 under ThreadSanitizer); VANTREL_TUNNEL_STREAMS=10000 makes
  // it the full soak.
  constexpr int kWorkers = 8;
#if defined(__SANITIZE_THREAD__)
  int total = 400;
#else
  int total = 2000;
#endif
  if (const char* n = std::getenv("VANTREL_TUNNEL_STREAMS")) {
    total = std::max(kWorkers, std::atoi(n));
  }
  const int each = total / kWorkers;
  std::vector<std::future<std::string>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(std::async(std::launch::async, [&, w] {
      for (int i = 0; i < each; ++i) {
        std::string failed = once(std::to_string(w) + "/" + std::to_string(i));
        if (!failed.empty()) return failed;
      }
      return std::string();
    }));
  }
  // Many thousand threads start and end on the way: the limit guards against a hang only.
  for (auto& w : workers) EXPECT_EQ(Await(w, 300s), "");

  EXPECT_EQ(tt.a->Closed(), 1u + static_cast<unsigned>(kWorkers * each));
  EXPECT_EQ(tt.a->InUse(), 0u);
  EXPECT_TRUE(Eventually([&] { return (*echo)->Open() == 0; }));
  EXPECT_TRUE(Eventually([&] { return tt.a_conn->LiveChannels() == 0; }));
  // The counts taken after the warm-up may still hold a task or descriptor of its stream on its
  // way out, so the run must end with no more than they held, not exactly as many.
  EXPECT_TRUE(Eventually([&] { return base::LiveTasks().size() <= tasks; })) << base::DumpTasks();
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

TEST(Tunnel, RefusedIdentifiersAreRetriedOnFreshOnes) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  base::VirtualClock clock;
  Events events;
  TwinTunnelsOptions o;
  o.b_local = Dialling();
  o.a_events = events.Sink();
  o.clock = &clock;
  TwinTunnels tt(std::move(o));

  tt.a_conn->RefuseIDs({3});
  auto s = OpenAnswered(*tt.a, TargetOf(**echo), clock);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Echo(**s, "after one refusal"), "after one refusal");
  auto retries = events.Of("stream.id_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].detail, "3");
  EXPECT_EQ(retries[0].peer_id, "peer-b");
  EXPECT_EQ(tt.a->Health()->resting, 1u);
  EXPECT_EQ(tt.a->Closed(), 0u) << "a refused identifier is not a closed stream";

  // Four refusals in a row: the open gives up and every identifier rests.
  tt.a_conn->RefuseIDs({7, 9, 11, 13});
  auto failed = tt.a->Open(base::Background(), TargetOf(**echo));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrStreamClosed));
  EXPECT_EQ(failed.error().Message(),
            "no channel would open (4 identifiers refused: 7,9,11,13): creating a channel on "
            "identifier 13: stream closed");
  retries = events.Of("stream.id_retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[1].detail, "7,9,11,13");
  EXPECT_EQ(tt.a->Health()->resting, 5u);
  EXPECT_EQ(tt.a->InUse(), 1u);
  EXPECT_FALSE((*s)->Close());
}

TEST(Tunnel, RouteLossEndsWaitingOpensAtOnce) {
  base::VirtualClock clock;
  Events events;
  TwinTunnelsOptions o;
  o.a_events = events.Sink();
  o.clock = &clock;
  // The serving side never decides, so the first stream's status never comes.
  auto asked_in = std::make_shared<base::Signal>();
  o.b_local.admit = [asked_in](const base::Context& ctx, const std::string&, const Ask&) {
    asked_in->Raise();
    ctx.Done().Wait();
    return Admission{};
  };
  TwinTunnels tt(std::move(o));

  auto before = tt.a->Open(base::Background(), Target{"127.0.0.1", 9});
  ASSERT_TRUE(before) << before.error().Message();
  auto* aware = dynamic_cast<RouteAware*>(before->get());
  ASSERT_NE(aware, nullptr);
  EXPECT_FALSE(aware->RouteDown());
  ASSERT_TRUE(asked_in->WaitFor(kHang));
  ASSERT_TRUE(clock.WaitForTimers(1, kHang));  // the serving side's 10 s limit

  tt.a_conn->SetOpenDelay(TwinConn::kNever);
  PendingOpen waiting = OpenLater(*tt.a, Target{"h", 1});
  ASSERT_TRUE(clock.WaitForTimers(3, kHang));
  const auto lost_at = std::chrono::steady_clock::now();
  tt.a_conn->FailICE();  // its route watcher is the tunnel
  auto lost = waiting.Get();
  const auto took = std::chrono::steady_clock::now() - lost_at;
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrRouteLost)) << lost.error().Message();
  EXPECT_LT(took, 2s) << "nothing but the loss ends the wait: the clock stands still";
  EXPECT_EQ(tt.a->InUse(), 1u) << "the failed open gave its identifier back";
  EXPECT_TRUE(aware->RouteGone()->Raised()) << "a stream keeps the signal it was made with";
  EXPECT_TRUE(aware->RouteDown());

  // With the route known to be down, the status wait asks the peer at once.
  auto status = AwaitStatusFlow(base::Background(), *before, clock);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrRouteLost)) << status.error().Message();
  auto asked = events.Of("tunnel.asked_at_once");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].detail, "3s");

  // An open begun after the loss waits on a fresh signal, until its context ends.
  PendingOpen later = OpenLater(*tt.a, Target{"h", 2});
  ASSERT_TRUE(clock.WaitForTimers(3, kHang));
  EXPECT_TRUE(later.StillWaiting(50ms));
  later.Cancel();
  auto ended = later.Get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::kCanceled)) << ended.error().Message();
  EXPECT_FALSE((*before)->Close());
}

TEST(Tunnel, SlowOpenAsksTheHeartbeatOnceAtThreeSeconds) {
  base::VirtualClock clock;
  Events events;
  TwinTunnelsOptions o;
  o.a_events = events.Sink();
  o.clock = &clock;
  TwinTunnels tt(std::move(o));
  std::atomic<int> told{0};
  tt.a->SetOnUnanswered([&](const std::string&) {
    ++told;
    return base::Error();
  });
  tt.a_conn->SetOpenDelay(5s);
  tt.a_conn->SetHeartbeat(true, 12400us);
  const base::Time start = clock.Now();

  PendingOpen opening = OpenLater(*tt.a, Target{"h", 1});
  ASSERT_TRUE(clock.WaitForTimers(3, kHang));  // the open delay, the patience, the deadline
  clock.Advance(3s - 1ns);
  EXPECT_TRUE(tt.a_conn->Heartbeats().empty());
  clock.Advance(1ns);
  ASSERT_TRUE(Eventually([&] { return events.Count("tunnel.answered_target_slow") == 1; }));
  clock.Advance(2s);
  auto s = opening.Get();
  ASSERT_TRUE(s) << s.error().Message();
  const auto beats = tt.a_conn->Heartbeats();
  ASSERT_EQ(beats.size(), 1u) << "asked once";
  EXPECT_EQ(beats[0] - start, 3s);
  EXPECT_EQ(events.Of("tunnel.answered_target_slow")[0].detail, "12ms");
  EXPECT_EQ(told.load(), 0) << "an answering peer is not reported";
  EXPECT_FALSE((*s)->Close());
}

TEST(Tunnel, WhatTheHeartbeatSaysDecidesTheReport) {
  struct Case {
    std::string name;
    bool answered;
    uint32_t rwnd;
    std::string kind;
    std::string detail;
    bool told;  // the registry's hook was asked, and its error ended the open
  };
  const std::vector<Case> cases = {
      {"answered, window open", true, 65536, "tunnel.answered_target_slow", "5ms", false},
      {"answered, window shut", true, 0, "tunnel.choked",
       "5ms rwnd=0 cwnd=1200 buffered=0 sent=0 recv=0 srtt=0ms ids=1/0/1 "
       "stall=0.0/0.0/0,0,0,0,0,0,0",
       false},
      {"silent", false, 65536, "tunnel.unanswered", "3s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    Events events;
    TwinTunnelsOptions o;
    o.a_events = events.Sink();
    o.clock = &clock;
    TwinTunnels tt(std::move(o));
    tt.a_conn->SetSCTPStats({.congestion_window = 1200, .receiver_window = c.rwnd});
    tt.a_conn->SetHeartbeat(c.answered, 5ms);
    tt.a_conn->SetOpenDelay(TwinConn::kNever);
    std::vector<std::string> told;
    tt.a->SetOnUnanswered([&](const std::string& peer) {
      told.push_back(peer);
      return ErrPeerAbsent;
    });
    PendingOpen opening = OpenLater(*tt.a, Target{"h", 1});
    ASSERT_TRUE(clock.WaitForTimers(2, kHang));
    clock.Advance(3s);
    if (!c.answered) {
      // The heartbeat waits a second of its own for an answer.
      ASSERT_TRUE(Eventually([&] { return tt.a_conn->Heartbeats().size() == 1; }));
      ASSERT_TRUE(clock.WaitForTimers(2, kHang));
      clock.Advance(1s);
    }
    ASSERT_TRUE(Eventually([&] { return events.Count(c.kind) == 1; }));
    EXPECT_EQ(events.Of(c.kind)[0].detail, c.detail);
    if (c.told) {
      auto failed = opening.Get();
      ASSERT_FALSE(failed);
      EXPECT_TRUE(base::Is(failed.error(), ErrPeerAbsent)) << failed.error().Message();
      EXPECT_EQ(told, std::vector<std::string>{"peer-b"});
    } else {
      EXPECT_TRUE(opening.StillWaiting()) << "the open goes on";
      opening.Cancel();
      EXPECT_FALSE(opening.Get());
      EXPECT_TRUE(told.empty());
    }
  }
}

TEST(Tunnel, ChannelThatNeverOpensGivesUpAfterThirtySeconds) {
  base::VirtualClock clock;
  TwinTunnelsOptions o;
  o.clock = &clock;
  TwinTunnels tt(std::move(o));
  tt.a_conn->SetOpenDelay(TwinConn::kNever);
  PendingOpen opening = OpenLater(*tt.a, Target{"h", 1});
  ASSERT_TRUE(clock.WaitForTimers(2, kHang));
  clock.Advance(30s - 1ns);
  EXPECT_TRUE(opening.StillWaiting());
  clock.Advance(1ns);
  auto failed = opening.Get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "channel did not open within 30s");
  EXPECT_EQ(tt.a->InUse(), 0u);
  EXPECT_EQ(tt.a_conn->LiveChannels(), 0u) << "the channel given up on is closed";
}

TEST(Tunnel, DeadTunnelIsReportedOncePerRunOfFailures) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  Events events;
  TwinTunnelsOptions o;
  o.b_local = Dialling();
  o.a_events = events.Sink();
  TwinTunnels tt(std::move(o));

  tt.a_conn->FailCreates(ErrConnectionClosed);
  for (int i = 0; i < 2; ++i) {
    auto failed = tt.a->Open(base::Background(), TargetOf(**echo));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(base::Is(failed.error(), ErrTunnelDead));
    EXPECT_TRUE(base::Is(failed.error(), ErrConnectionClosed));
    EXPECT_EQ(failed.error().Message(),
              "the tunnel to the peer is no longer carrying anything and has to be made again: "
              "creating a channel on identifier " +
                  std::to_string(3 + 2 * i) + ": connection closed");
  }
  auto dead = events.Of("tunnel.dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_TRUE(base::Is(dead[0].err, ErrConnectionClosed));

  tt.a_conn->FailCreates({});
  auto s = OpenAnswered(*tt.a, TargetOf(**echo), base::RealClock());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->Close());
  tt.a_conn->FailCreates(ErrAssociationClosed);
  EXPECT_FALSE(tt.a->Open(base::Background(), TargetOf(**echo)));
  EXPECT_EQ(events.Count("tunnel.dead"), 2u) << "a successful open arms the report again";
  EXPECT_EQ(tt.a->InUse(), 0u);

  // The connection really gone is the same run of failures: nothing opened since.
  tt.a_conn->FailCreates({});
  tt.a_conn->Close();
  auto gone = tt.a->Open(base::Background(), TargetOf(**echo));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrTunnelDead));
  EXPECT_EQ(events.Count("tunnel.dead"), 2u);
}

TEST(Tunnel, StreamGivesItsIdentifierBackOnce) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  TwinTunnelsOptions o;
  o.b_local = Dialling();
  TwinTunnels tt(std::move(o));
  auto s = tt.a->Open(base::Background(), TargetOf(**echo));
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Live());
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Live());
  EXPECT_EQ(tt.a->Closed(), 1u);
  EXPECT_EQ(tt.a->InUse(), 0u);
  EXPECT_TRUE(tt.a->TookIdle());
  EXPECT_FALSE(tt.a->TookIdle());
}

TEST(Tunnel, ChannelsOfOtherLabelsAreNeitherServedNorClosed) {
  Events b_events;
  TwinTunnelsOptions o;
  o.b_events = b_events.Sink();
  TwinTunnels tt(std::move(o));
  proxy::DataChannelInit init;
  init.id = 101;
  auto dc = tt.a_conn->CreateDataChannel("chat", init);
  ASSERT_TRUE(dc);
  ASSERT_TRUE(Eventually([&] { return b_events.Count("stream.step") == 1; }));
  const auto step = b_events.Of("stream.step")[0];
  EXPECT_EQ(step.detail, "ignored chat id=101");
  EXPECT_EQ(step.peer_id, "peer-a");
  EXPECT_EQ((*dc)->ReadyState(), DataChannelState::Open);
  EXPECT_EQ(tt.a_conn->LiveChannels(), 1u);
}

TEST(Tunnel, OneUDPCarrierForConcurrentFirstCallers) {
  base::VirtualClock clock;
  TwinTunnelsOptions o;
  o.clock = &clock;
  TwinTunnels tt(std::move(o));
  tt.a_conn->SetOpenDelay(1s);
  using PendingUDP = Pending<base::Result<std::shared_ptr<UDPCarrier>>>;
  std::vector<std::unique_ptr<PendingUDP>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(
        std::make_unique<PendingUDP>([&](const base::Context& ctx) { return tt.a->UDP(ctx); }));
  }
  ASSERT_TRUE(clock.WaitForTimers(3, kHang));
  clock.Advance(1s);
  std::shared_ptr<UDPCarrier> first;
  for (auto& c : callers) {
    auto got = c->Get();
    ASSERT_TRUE(got) << got.error().Message();
    if (!first) first = *got;
    EXPECT_EQ(got->get(), first.get());
  }
  const auto history = tt.a_conn->History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].label, "udp1:");
  EXPECT_FALSE(history[0].ordered);
  EXPECT_EQ(history[0].max_retransmits, std::optional<uint16_t>(0));
  EXPECT_EQ(history[0].protocol, "");
  EXPECT_EQ(tt.a->InUse(), 0u) << "the UDP channel is not a stream in use";
  EXPECT_NE(tt.a->HealthLine().find(" udp=0/0/0 "), std::string::npos) << tt.a->HealthLine();

  // Streams come and go beside it; the tunnel goes idle when the last one ends.
  tt.a_conn->SetOpenDelay(0s);
  auto s = tt.a->Open(base::Background(), Target{"h", 1});
  ASSERT_TRUE(s);
  EXPECT_EQ(tt.a->InUse(), 1u);
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(tt.a->InUse(), 0u);
  EXPECT_TRUE(tt.a->TookIdle());
}

TEST(Tunnel, UDPChannelFailuresGiveTheIdentifierBack) {
  base::VirtualClock clock;
  TwinTunnelsOptions o;
  o.clock = &clock;
  TwinTunnels tt(std::move(o));
  tt.a_conn->FailCreates(base::NewError("no room"));
  auto failed = tt.a->UDP(base::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "creating the UDP channel on identifier 3: no room");
  tt.a_conn->FailCreates({});
  tt.a_conn->SetOpenDelay(TwinConn::kNever);
  Pending<base::Result<std::shared_ptr<UDPCarrier>>> opening(
      [&](const base::Context& ctx) { return tt.a->UDP(ctx); });
  ASSERT_TRUE(clock.WaitForTimers(2, kHang));
  tt.a->RouteLost();
  auto lost = opening.Get();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrRouteLost));
  EXPECT_TRUE(tt.a_conn->Heartbeats().empty()) << "nobody is asked for a UDP channel";
  EXPECT_EQ(tt.a->InUse(), 0u);
  EXPECT_EQ(tt.a->HealthLine().find("udp="), std::string::npos);
}

TEST(Tunnel, DoorsAreAnswered) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  struct EchoDoor final : Doors {
    std::string address;
    std::vector<std::string> scopes;
    base::Result<std::shared_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                        const std::string& door, const std::string&,
                                                        const std::string& scope) override {
      if (door != "echo") return base::Fail(ErrDoorNotOffered);
      scopes.push_back(scope);
      return DialLocal(ctx, address);
    }
  };
  auto doors = std::make_shared<EchoDoor>();
  doors->address = (*echo)->Address();
  TwinTunnelsOptions o;
  o.b_local.doors = doors;
  o.b_local.admit = [](const base::Context&, const std::string&, const Ask& ask) {
    return Admission{ask.door == "echo" ? "narrow" : "", ask.door != "private"};
  };
  o.b_local.knows_why = [](const std::string&) { return true; };
  TwinTunnels tt(std::move(o));

  auto s = tt.a->OpenDoor(base::Background(), "echo");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_NE(dynamic_cast<FlowStream*>(s->get()), nullptr);
  EXPECT_EQ(Echo(**s, "through a door"), "through a door");
  EXPECT_EQ(doors->scopes, std::vector<std::string>{"narrow"});
  EXPECT_FALSE((*s)->Close());

  auto missing = tt.a->OpenDoor(base::Background(), "printer");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrDoorNotOffered)) << missing.error().Message();
  EXPECT_FALSE(base::Is(missing.error(), ErrNotAdmitted));

  auto refused = tt.a->OpenDoor(base::Background(), "private");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNotAdmitted));
  EXPECT_TRUE(base::Is(refused.error(), ErrDoorNotOffered));
  EXPECT_EQ(refused.error().Message(),
            "that device did not let you in: there is no permission for this there (its owner "
            "or an admin can give one)");
  EXPECT_TRUE(Eventually([&] { return tt.a->InUse() == 0; }));
}

TEST(Health, LineFormat) {
  struct Case {
    std::string name;
    Health h;
    std::string want;
  };
  Health full;
  full.rwnd = 131072;
  full.cwnd = 4380;
  full.buffered = 2048;
  full.bytes_sent = 1000000;
  full.bytes_received = 7;
  full.srtt = 12.3;
  full.in_use = 2;
  full.resting = 1;
  full.distinct = 5;
  full.udp_open = true;
  full.udp_sent = 10;
  full.udp_dropped = 2;
  full.udp_refused = 1;
  full.checks_sent = 40;
  full.checks_answered = 38;
  full.stall.Now = 1260ms;
  full.stall.Longest = 3040ms;
  for (size_t i = 0; i < sctp::sendStallBuckets; ++i) full.stall.Buckets[i] = i + 1;
  Health no_checks = full;
  no_checks.checks_sent = 0;
  Health no_udp = full;
  no_udp.udp_open = false;
  Health rounding;
  rounding.srtt = 0.0123 * 1000;
  const std::vector<Case> cases = {
      {"nothing yet", Health{},
       "rwnd=0 cwnd=0 buffered=0 sent=0 recv=0 srtt=0ms ids=0/0/0 stall=0.0/0.0/0,0,0,0,0,0,0"},
      {"everything", full,
       "rwnd=131072 cwnd=4380 buffered=2048 sent=1000000 recv=7 srtt=12ms ids=2/1/5 "
       "udp=10/2/1 checks=40/38 stall=1.3/3.0/1,2,3,4,5,6,7"},
      {"no check sent", no_checks,
       "rwnd=131072 cwnd=4380 buffered=2048 sent=1000000 recv=7 srtt=12ms ids=2/1/5 "
       "udp=10/2/1 stall=1.3/3.0/1,2,3,4,5,6,7"},
      {"no carrier", no_udp,
       "rwnd=131072 cwnd=4380 buffered=2048 sent=1000000 recv=7 srtt=12ms ids=2/1/5 "
       "checks=40/38 stall=1.3/3.0/1,2,3,4,5,6,7"},
      {"12.3 ms", rounding,
       "rwnd=0 cwnd=0 buffered=0 sent=0 recv=0 srtt=12ms ids=0/0/0 stall=0.0/0.0/0,0,0,0,0,0,0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.h.String(), c.want) << c.name;
}

TEST(Health, ReadFromTheConnection) {
  base::VirtualClock clock;
  TwinTunnelsOptions o;
  o.clock = &clock;
  // The far side's dial never finishes, so the stream stays open and unanswered while the test
  // reads its buffered amount (a refused target would close it under the write).
  o.b_local.dial = [](const base::Context& ctx,
                      std::string_view) -> base::Result<std::shared_ptr<base::net::Conn>> {
    ctx.Done().Wait();
    return base::Fail(ctx.Err());
  };
  TwinTunnels tt(std::move(o));
  EXPECT_EQ(proxy::HealthLine(nullptr), "");
  tt.a_conn->SetTransport(false);
  EXPECT_FALSE(tt.a->Health());
  EXPECT_EQ(tt.a->InFlightWindow(), 0u);
  tt.a_conn->SetTransport(true);
  tt.a_conn->SetEstablished(false);
  EXPECT_EQ(tt.a->HealthLine(), "") << "no association yet";
  tt.a_conn->SetEstablished(true);

  tt.a_conn->SetSCTPStats({.congestion_window = 4380,
                           .receiver_window = 1048576,
                           .smoothed_round_trip_time = 0.0123,
                           .bytes_sent = 900,
                           .bytes_received = 800});
  sctp::SendStall stall;
  stall.Buckets[0] = 4;
  stall.Longest = 250ms;
  tt.a_conn->SetSendStall(stall);
  tt.a_conn->SetStatsReport({
      {"CP-a", CandidatePairStats{false, 99, 99}},
      {"CP-b", CandidatePairStats{true, 12, 11}},
      {"T-1", OtherStats{"transport"}},
  });
  tt.a_conn->SetDrainRate(1000);
  auto s = tt.a->Open(base::Background(), Target{"h", 1});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write(std::string(600, 'x')));
  EXPECT_EQ((*s)->BufferedAmount(), 600u);
  EXPECT_EQ(tt.a->HealthLine(),
            "rwnd=1048576 cwnd=4380 buffered=600 sent=900 recv=800 srtt=12ms ids=1/0/1 "
            "checks=12/11 stall=0.0/0.2/4,0,0,0,0,0,0");
  EXPECT_EQ(tt.a->InFlightWindow(), 4380u);
  clock.Advance(500ms);
  EXPECT_EQ((*s)->BufferedAmount(), 100u) << "drained at the set rate";
  EXPECT_FALSE((*s)->Close());
}

TEST(Tunnel, ServedStreamEventsEndWithTheHealthLine) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo);
  Events b_events;
  TwinTunnelsOptions o;
  o.b_local = Dialling();
  o.b_events = b_events.Sink();
  TwinTunnels tt(std::move(o));
  tt.b_conn->SetSCTPStats({.congestion_window = 1, .receiver_window = 2});
  auto s = OpenAnswered(*tt.a, TargetOf(**echo), base::RealClock());
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return b_events.Count("serve.started") == 1; }));
  const auto started = b_events.Of("serve.started")[0];
  EXPECT_EQ(started.peer_id, "peer-a");
  EXPECT_EQ(started.target, TargetOf(**echo).String());
  EXPECT_TRUE(started.detail.starts_with("rwnd=2 cwnd=1 ")) << started.detail;
  EXPECT_FALSE((*s)->Close());
  ASSERT_TRUE(Eventually([&] { return b_events.Count("serve.closed") == 1; }));

  // A label the serving side cannot read is reported with the label.
  proxy::DataChannelInit init;
  init.id = 201;
  init.protocol = "fc1";
  ASSERT_TRUE(tt.a_conn->CreateDataChannel("tcp1:nowhere", init));
  ASSERT_TRUE(Eventually([&] { return b_events.Count("stream.incoming_ended") == 1; }));
  const auto ended = b_events.Of("stream.incoming_ended")[0];
  EXPECT_EQ(ended.detail, "tcp1:nowhere");
  EXPECT_TRUE(ended.err.Message().starts_with("refusing a stream: ")) << ended.err.Message();
}

}  // namespace
}  // namespace vantrel::proxy
