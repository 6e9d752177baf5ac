#include "internal/daemon/peerstate/peerstate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace vantrel::peerstate {
namespace {

// Names as the fixture spells them, independent of the code's own tables.
const std::map<std::string, int> kStateNames = {
    {"Idle", 0},   {"Dialing", 1}, {"Open", 2}, {"Repairing", 3},         {"RouteDead", 4},
    {"Failed", 5}, {"Paced", 6},   {"Held", 7}, {"AwaitingSignaling", 8}, {"NoSignaling", 9},
};
const std::map<std::string, int> kTriggerNames = {
    {"Asked", 0},
    {"AskedToClose", 1},
    {"PeerCameOnline", 2},
    {"SignalingUp", 3},
    {"NetworkChanged", 4},
    {"Woke", 5},
    {"NetworkSettled", 6},
    {"RouteDied", 7},
    {"PeerCalling", 8},
    {"TunnelClosed", 9},
    {"PeerDropped", 10},
    {"PeerRepairing", 11},
    {"WayOutTaken", 12},
    {"WayOutReturned", 13},
    {"AttemptSucceeded", 14},
    {"AttemptFailed", 15},
    {"AttemptFailedAndPaces", 16},
    {"PathDidNotComeUp", 17},
    {"RepairRefused", 18},
    {"RepairDeadlocked", 19},
    {"SignalingDidNotAnswer", 20},
    {"WalkStarted", 21},
    {"PeerWentOffline", 22},
};
const std::map<std::string, int> kActionNames = {
    {"Nothing", 0}, {"OpenTunnel", 1}, {"CloseTunnel", 2}, {"Renegotiate", 3}};

// The expected cells keyed by (state, trigger), read from the fixture file.
std::map<std::pair<int, int>, Step> LoadFixture() {
  std::ifstream in(std::string(VANTREL_PEERSTATE_SOURCE_DIR) + "/peerstate_table.txt");
  EXPECT_TRUE(in.good());
  std::map<std::pair<int, int>, Step> cells;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string from, trigger, action, next;
    fields >> from >> trigger >> action >> next;
    EXPECT_TRUE(kStateNames.contains(from) && kTriggerNames.contains(trigger) &&
                kActionNames.contains(action) && kStateNames.contains(next))
        << line;
    const auto key = std::pair{kStateNames.at(from), kTriggerNames.at(trigger)};
    EXPECT_FALSE(cells.contains(key)) << "listed twice: " << line;
    cells[key] = Step{static_cast<Action>(kActionNames.at(action)),
                      static_cast<State>(kStateNames.at(next))};
  }
  return cells;
}

std::vector<State> AllStates() {
  std::vector<State> v;
  for (int s = 0; s < kStates; ++s) v.push_back(static_cast<State>(s));
  return v;
}
std::vector<Trigger> AllTriggers() {
  std::vector<Trigger> v;
  for (int t = 0; t < kTriggers; ++t) v.push_back(static_cast<Trigger>(t));
  return v;
}

TEST(PeerState, NextMatchesTheFixtureEverywhereIncludingOutOfRange) {
  const auto cells = LoadFixture();
  ASSERT_EQ(cells.size(), 97u);
  for (int s = -2; s < kStates + 3; ++s) {
    for (int t = -2; t < kTriggers + 3; ++t) {
      const State state = static_cast<State>(s);
      const Trigger trigger = static_cast<Trigger>(t);
      Step want{Action::Nothing, state};
      if (auto it = cells.find({s, t}); it != cells.end()) want = it->second;
      const Step got = Next(state, trigger);
      EXPECT_EQ(got, want) << "state " << s << " trigger " << t << ": got "
                           << String(got.action) << " -> " << String(got.next);
    }
  }
}

TEST(PeerState, Texts) {
  const std::vector<std::tuple<State, std::string_view>> states = {
      {State::Idle, "idle"},
      {State::RouteDead, "route-dead"},
      {State::AwaitingSignaling, "awaiting-signaling"},
      {State::NoSignaling, "no-signaling"},
      {static_cast<State>(10), "unknown"},
      {static_cast<State>(-1), "unknown"},
  };
  for (const auto& [s, text] : states) EXPECT_EQ(String(s), text);
  EXPECT_EQ(String(Trigger::Asked), "somebody asked for it");
  EXPECT_EQ(String(Trigger::SignalingDidNotAnswer), "this machine's signaling did not answer");
  EXPECT_EQ(String(Trigger::PeerWentOffline), "the peer went offline");
  EXPECT_EQ(String(static_cast<Trigger>(23)), "unknown");
  EXPECT_EQ(String(Action::Renegotiate), "renegotiate the route");
  EXPECT_EQ(String(static_cast<Action>(4)), "unknown");
  // Every in-range value has a text of its own.
  for (State s : AllStates()) EXPECT_NE(String(s), "unknown");
  for (Trigger t : AllTriggers()) EXPECT_NE(String(t), "unknown");
}

// What the table settles, checked as properties over every cell.
TEST(PeerState, PeerCallingAndWayOutTaken) {
  for (State s : AllStates()) {
    // An incoming call is answered by the registry, so the connector only follows it (Dialing
    // has no cell, which reads the same).
    EXPECT_EQ(Next(s, Trigger::PeerCalling), (Step{Action::Nothing, State::Dialing})) << String(s);
    const Step taken = Next(s, Trigger::WayOutTaken);
    EXPECT_EQ(taken.next, State::Held) << String(s);
    const bool holds_tunnel = s == State::Open || s == State::Repairing ||
                              s == State::RouteDead || s == State::AwaitingSignaling;
    EXPECT_EQ(taken.action, holds_tunnel ? Action::CloseTunnel : Action::Nothing) << String(s);
  }
  // Held is left only by PeerCalling, NetworkChanged and WayOutReturned.
  for (Trigger t : AllTriggers()) {
    const Step step = Next(State::Held, t);
    if (t == Trigger::PeerCalling) {
      EXPECT_EQ(step, (Step{Action::Nothing, State::Dialing}));
    } else if (t == Trigger::NetworkChanged || t == Trigger::WayOutReturned) {
      EXPECT_EQ(step, (Step{Action::OpenTunnel, State::Dialing}));
    } else {
      EXPECT_EQ(step, (Step{Action::Nothing, State::Held})) << String(t);
    }
  }
}

TEST(PeerState, WhichCellsActAndWhere) {
  for (State s : AllStates()) {
    for (Trigger t : AllTriggers()) {
      const Step step = Next(s, t);
      switch (step.action) {
        case Action::OpenTunnel:
          EXPECT_TRUE(t == Trigger::Asked || t == Trigger::PathDidNotComeUp ||
                      t == Trigger::NetworkChanged || t == Trigger::WayOutReturned)
              << String(s) << " / " << String(t);
          EXPECT_EQ(step.next, State::Dialing);
          break;
        case Action::Renegotiate:
          EXPECT_TRUE(s == State::Open || s == State::Repairing || s == State::RouteDead ||
                      s == State::AwaitingSignaling)
              << String(s) << " / " << String(t);
          EXPECT_EQ(step.next, State::Repairing);
          break;
        case Action::CloseTunnel:
          EXPECT_TRUE(InRegistry(s)) << String(s) << " / " << String(t);
          break;
        case Action::Nothing:
          break;
      }
    }
  }
}

TEST(PeerState, AskedAndPaced) {
  // A person's Asked opens from Idle, Failed and Paced (pacing never blocks a request),
  // renegotiates from RouteDead and changes nothing where a request cannot act.
  for (State s : {State::Idle, State::Failed, State::Paced}) {
    EXPECT_EQ(Next(s, Trigger::Asked), (Step{Action::OpenTunnel, State::Dialing}));
  }
  EXPECT_EQ(Next(State::RouteDead, Trigger::Asked),
            (Step{Action::Renegotiate, State::Repairing}));
  for (State s : {State::Held, State::AwaitingSignaling, State::NoSignaling}) {
    EXPECT_EQ(Next(s, Trigger::Asked), (Step{Action::Nothing, s}));
  }
  // Paced stops waiting when the peer comes online, signaling returns or this machine moves;
  // closing a paced peer only forgets it.
  for (Trigger t : {Trigger::PeerCameOnline, Trigger::SignalingUp, Trigger::NetworkChanged}) {
    EXPECT_EQ(Next(State::Paced, t), (Step{Action::Nothing, State::Failed}));
  }
  EXPECT_EQ(Next(State::Paced, Trigger::AskedToClose), (Step{Action::Nothing, State::Idle}));
  // A path that did not come up dials again while dialling and marks a held tunnel's route dead.
  EXPECT_EQ(Next(State::Dialing, Trigger::PathDidNotComeUp),
            (Step{Action::OpenTunnel, State::Dialing}));
  for (State s : {State::Open, State::Repairing, State::RouteDead, State::AwaitingSignaling}) {
    EXPECT_EQ(Next(s, Trigger::PathDidNotComeUp), (Step{Action::Nothing, State::RouteDead}));
  }
}

TEST(PeerState, PredicatesOverEveryValue) {
  for (State s : AllStates()) {
    for (Trigger t : AllTriggers()) {
      bool want = false;
      if (t == Trigger::Asked) {
        want = s == State::Dialing || s == State::Open || s == State::Repairing;
      } else if (t == Trigger::AskedToClose) {
        want = s == State::Idle || s == State::Failed || s == State::Paced || s == State::Held ||
               s == State::NoSignaling;
      }
      EXPECT_EQ(Satisfies(s, t), want) << String(s) << " / " << String(t);
    }
  }
  EXPECT_FALSE(Satisfies(State::Open, Trigger::AskedToClose));
  EXPECT_FALSE(Satisfies(State::RouteDead, Trigger::Asked));

  std::vector<State> in_registry;
  for (State s : AllStates()) {
    if (InRegistry(s)) in_registry.push_back(s);
  }
  EXPECT_EQ(in_registry, (std::vector<State>{State::Dialing, State::Open, State::Repairing,
                                              State::RouteDead, State::AwaitingSignaling}));
  std::vector<Trigger> results;
  for (Trigger t : AllTriggers()) {
    if (IsResult(t)) results.push_back(t);
  }
  EXPECT_EQ(results, (std::vector<Trigger>{Trigger::WayOutTaken, Trigger::AttemptSucceeded,
                                           Trigger::AttemptFailed, Trigger::AttemptFailedAndPaces,
                                           Trigger::PathDidNotComeUp,
                                           Trigger::SignalingDidNotAnswer}));
}

}  // namespace
}  // namespace vantrel::peerstate
