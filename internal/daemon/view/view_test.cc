#include "internal/daemon/view/view.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "gtest/gtest.h"

namespace vantrel::view {
namespace {

using std::chrono::seconds;

constexpr const char* kPeer = "peer-0123456789";

event::Event Ev(std::string kind, std::string peer = kPeer, std::string detail = "") {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = std::move(peer);
  e.detail = std::move(detail);
  return e;
}

class ViewTest : public ::testing::Test {
 protected:
  void MakeView(int keep) {
    view_ = View::New(keep, clock_);
    emit_ = view_->Emit();
  }
  void Send(const event::Event& e) { event::Send(emit_, e); }
  Peer PeerOf(const std::string& id = kPeer) {
    auto peers = view_->Peers();
    auto it = peers.find(id);
    EXPECT_NE(it, peers.end()) << id;
    return it == peers.end() ? Peer{} : it->second;
  }
  static std::vector<Outcome> Outcomes(const Peer& p) {
    std::vector<Outcome> out;
    for (const auto& a : p.attempts) out.push_back(a->outcome);
    return out;
  }

  base::VirtualClock clock_;
  std::shared_ptr<View> view_;
  event::Emit emit_;
};

TEST_F(ViewTest, KeepsTheLatestAttempts) {
  MakeView(2);
  for (int i = 0; i < 3; ++i) {
    Send(Ev("attempt.started"));
    clock_.Advance(seconds(1));
  }
  Peer p = PeerOf();
  ASSERT_EQ(p.attempts.size(), 2u);
  EXPECT_EQ(Outcomes(p), (std::vector{Outcome::Superseded, Outcome::Running}));
  EXPECT_EQ(p.attempts[0]->started, base::VirtualClock::kDefaultStart + seconds(1));
  EXPECT_EQ(p.attempts[0]->ended, base::VirtualClock::kDefaultStart + seconds(2));
  EXPECT_EQ(p.attempts[1]->ended, base::Time{});

  MakeView(0);
  Send(Ev("attempt.started"));
  Send(Ev("attempt.started"));
  EXPECT_EQ(Outcomes(PeerOf()), (std::vector{Outcome::Running}));
}

TEST_F(ViewTest, PathFoundThenConnected) {
  MakeView(10);
  Send(Ev("attempt.started"));
  event::Event relay = Ev("ice.path.relay");
  relay.local_addr = "10.0.0.2:5000";
  relay.remote_addr = "198.51.100.7:3478";
  Send(relay);
  clock_.Advance(seconds(3));
  Send(Ev("fingerprint.matched"));

  Peer p = PeerOf();
  ASSERT_EQ(p.attempts.size(), 1u);
  const Attempt& a = *p.attempts[0];
  EXPECT_EQ(a.outcome, Outcome::Connected);
  EXPECT_EQ(a.path, "ice.path.relay");
  EXPECT_EQ(a.ended, clock_.Now());
  ASSERT_EQ(a.lines.size(), 3u);
  EXPECT_EQ(a.lines[1].message.kind, "ice.path.relay");
  EXPECT_EQ(a.lines[2].at, clock_.Now());
  EXPECT_EQ(p.path, "ice.path.relay");
  EXPECT_EQ(p.local_addr, "10.0.0.2:5000");
  EXPECT_EQ(p.remote_addr, "198.51.100.7:3478");
  EXPECT_EQ(p.since, clock_.Now());

  // Events after the connection is made open an attempt of their own.
  Send(Ev("ice.path.lan"));
  p = PeerOf();
  EXPECT_EQ(Outcomes(p), (std::vector{Outcome::Connected, Outcome::Running}));
  EXPECT_EQ(p.path, "ice.path.lan");
}

TEST_F(ViewTest, FailureClearsThePath) {
  MakeView(10);
  event::Event lan = Ev("ice.path.lan");
  lan.local_addr = "a";
  lan.remote_addr = "b";
  Send(lan);
  Send(Ev("fingerprint.matched"));
  Send(Ev("ice.state", kPeer, "disconnected"));
  Send(Ev("route.stuck_awaiting_answer"));
  event::Event failed = Ev("punch.failed");
  failed.err = base::NewError("no candidate pair");
  Send(failed);

  Peer p = PeerOf();
  ASSERT_EQ(Outcomes(p), (std::vector{Outcome::Connected, Outcome::Failed}));
  EXPECT_EQ(p.attempts[1]->problem.kind, "punch.failed");
  EXPECT_EQ(p.attempts[1]->problem.args.err, "no candidate pair");
  EXPECT_EQ(p.attempts[1]->ended, clock_.Now());
  EXPECT_EQ(p.path, "");
  EXPECT_EQ(p.local_addr, "");
  EXPECT_EQ(p.remote_addr, "");
  EXPECT_EQ(p.since, base::Time{});
  EXPECT_FALSE(p.path_quiet || p.path_dead || p.path_deadlocked);
  EXPECT_EQ(p.last_problem.kind, "punch.failed");
  EXPECT_EQ(p.last_problem.args.peer_id, kPeer);
}

TEST_F(ViewTest, ProblemsAboutTheFarEndsServiceOutliveTheConnection) {
  MakeView(10);
  Send(Ev("peer.not_admitted"));
  Peer p = PeerOf();
  EXPECT_TRUE(p.attempts.empty());  // a Traffic event makes the peer but no attempt
  EXPECT_EQ(p.last_problem.kind, "peer.not_admitted");
  Send(Ev("fingerprint.matched"));
  EXPECT_EQ(PeerOf().last_problem.kind, "peer.not_admitted");
  Send(Ev("forward.started_named"));
  EXPECT_TRUE(PeerOf().last_problem.Empty());

  Send(Ev("peer.refused"));
  EXPECT_EQ(PeerOf().last_problem.kind, "peer.refused");
  Send(Ev("fingerprint.matched"));
  EXPECT_TRUE(PeerOf().last_problem.Empty());

  // An alert that is not a failure leaves the attempt running.
  Send(Ev("attempt.started"));
  Send(Ev("directory.timeout"));
  p = PeerOf();
  EXPECT_EQ(p.last_problem.kind, "directory.timeout");
  EXPECT_EQ(p.attempts.back()->outcome, Outcome::Running);
}

TEST_F(ViewTest, IceStateFlags) {
  MakeView(10);
  Send(Ev("route.stuck_awaiting_answer"));
  Send(Ev("ice.state", kPeer, "disconnected"));
  Peer p = PeerOf();
  EXPECT_TRUE(p.path_quiet);
  EXPECT_FALSE(p.path_dead);
  EXPECT_TRUE(p.path_deadlocked);
  Send(Ev("ice.state", kPeer, "failed"));
  p = PeerOf();
  EXPECT_FALSE(p.path_quiet);
  EXPECT_TRUE(p.path_dead);
  EXPECT_TRUE(p.path_deadlocked);
  Send(Ev("ice.state", kPeer, "connected"));
  p = PeerOf();
  EXPECT_FALSE(p.path_quiet || p.path_dead || p.path_deadlocked);
}

TEST_F(ViewTest, ConnEndedSupersedesTheRunningAttempt) {
  MakeView(10);
  Send(Ev("conn.ended", ""));
  Send(Ev("conn.ended", "never-seen"));
  Send(Ev("attempt.started", ""));  // no peer id
  Send(Ev("signaling.connected"));  // Lifecycle
  Send(Ev("no.such_kind"));         // missing from the table: Lifecycle
  EXPECT_TRUE(view_->Peers().empty());

  Send(Ev("ice.path.lan"));
  Send(Ev("fingerprint.matched"));
  Send(Ev("peer.refused"));  // an alert that stays
  Send(Ev("ice.path.hole_punch"));
  clock_.Advance(seconds(5));
  Send(Ev("conn.ended"));
  Peer p = PeerOf();
  EXPECT_EQ(Outcomes(p), (std::vector{Outcome::Connected, Outcome::Failed, Outcome::Superseded}));
  EXPECT_EQ(p.attempts.back()->ended, clock_.Now());
  EXPECT_EQ(p.path, "");
  EXPECT_EQ(p.since, base::Time{});
  EXPECT_EQ(p.last_problem.kind, "peer.refused");
  // Nothing was running any more: a second end changes nothing.
  clock_.Advance(seconds(1));
  Send(Ev("conn.ended"));
  EXPECT_EQ(PeerOf().attempts.back()->ended, clock_.Now() - seconds(1));
}

TEST_F(ViewTest, CopiesKeepWhatTheySawAndShareFinishedAttempts) {
  MakeView(10);
  Send(Ev("attempt.started"));
  Send(Ev("ice.path.lan"));
  Send(Ev("fingerprint.matched"));
  Send(Ev("attempt.started"));
  Send(Ev("offer.sent"));
  const Peer before = PeerOf();

  // The running attempt goes on; the copy keeps it as it was.
  Send(Ev("ice.candidate_local"));
  event::Event failed = Ev("punch.failed");
  failed.err = base::NewError("no candidate pair");
  Send(failed);
  const Peer after = PeerOf();
  ASSERT_EQ(before.attempts.size(), 2u);
  EXPECT_EQ(before.attempts[1]->outcome, Outcome::Running);
  EXPECT_EQ(before.attempts[1]->lines.size(), 2u);
  EXPECT_TRUE(before.attempts[1]->problem.Empty());
  EXPECT_EQ(before.attempts[1]->ended, base::Time{});
  ASSERT_EQ(after.attempts.size(), 2u);
  EXPECT_EQ(after.attempts[1]->outcome, Outcome::Failed);
  EXPECT_EQ(after.attempts[1]->lines.size(), 4u);

  // A finished attempt is the same one in every copy; the running one never is.
  EXPECT_EQ(before.attempts[0], after.attempts[0]);
  EXPECT_NE(before.attempts[1], after.attempts[1]);
  EXPECT_EQ(after.attempts[1], PeerOf().attempts[1]);

  Send(Ev("attempt.started", "other"));
  EXPECT_EQ(view_->Peers().size(), 2u);
  view_->Forget();
  EXPECT_TRUE(view_->Peers().empty());
  EXPECT_EQ(before.attempts[0]->lines.size(), 3u);  // a copy outlives the view's history
}

TEST_F(ViewTest, LinesPerAttemptAreCapped) {
  MakeView(10);
  Send(Ev("attempt.started"));
  const int total = 1000;
  for (int i = 1; i < total; ++i) Send(Ev("ice.path", kPeer, std::to_string(i)));
  const Attempt a = *PeerOf().attempts.at(0);
  ASSERT_EQ(a.lines.size(), kLinesKept);
  EXPECT_EQ(a.lines_dropped, total - kLinesKept);
  EXPECT_EQ(a.lines[0].message.kind, "attempt.started");
  for (size_t i = 1; i < kFirstLinesKept; ++i) {
    ASSERT_EQ(a.lines[i].message.args.detail, std::to_string(i));
  }
  // After the first lines come the latest ones, in order, up to the newest.
  const size_t tail = kLinesKept - kFirstLinesKept;
  for (size_t i = 0; i < tail; ++i) {
    ASSERT_EQ(a.lines[kFirstLinesKept + i].message.args.detail, std::to_string(total - tail + i));
  }
  EXPECT_EQ(a.outcome, Outcome::Running);
}

TEST_F(ViewTest, ManyEmittersAtOnce) {
  MakeView(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const std::string peer = "peer-" + std::to_string(t % 2);
      for (int i = 0; i < 300; ++i) {
        Send(Ev(i % 10 == 0 ? "attempt.started" : "ice.candidate_local", peer));
        if (i % 50 == 0) view_->Peers();
        if (i % 70 == 0) view_->Disconnected(peer);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto peers = view_->Peers();
  ASSERT_EQ(peers.size(), 2u);
  for (const auto& [id, p] : peers) EXPECT_LE(p.attempts.size(), 3u) << id;
}

TEST(OutcomeTest, Text) {
  EXPECT_EQ(String(Outcome::Running), "running");
  EXPECT_EQ(String(Outcome::Connected), "connected");
  EXPECT_EQ(String(Outcome::Failed), "failed");
  EXPECT_EQ(String(Outcome::Superseded), "superseded");
  EXPECT_EQ(String(static_cast<Outcome>(7)), "running");
}

}  // namespace
}  // namespace vantrel::view
