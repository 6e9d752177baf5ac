#include "internal/daemon/peerstate/peerstate.h"

#include <array>

namespace vantrel::peerstate {
namespace {

using enum State;
using enum Trigger;
using enum Action;

struct Cell {
  State from;
  Trigger trigger;
  Action action;
  State next;
};

// Every listed cell. Cells whose action is Nothing and whose next state is the same state behave
// like missing ones; they are listed because they are decisions, not omissions.
constexpr Cell kCells[] = {
    {Idle, Asked, OpenTunnel, Dialing},
    {Idle, PeerCalling, Nothing, Dialing},
    {Idle, WayOutTaken, Nothing, Held},

    {Dialing, AskedToClose, CloseTunnel, Idle},
    {Dialing, TunnelClosed, Nothing, Idle},
    {Dialing, PeerDropped, CloseTunnel, Idle},
    {Dialing, WayOutTaken, Nothing, Held},
    {Dialing, AttemptSucceeded, Nothing, Open},
    {Dialing, AttemptFailed, Nothing, Failed},
    {Dialing, AttemptFailedAndPaces, Nothing, Paced},
    {Dialing, PathDidNotComeUp, OpenTunnel, Dialing},
    {Dialing, SignalingDidNotAnswer, Nothing, NoSignaling},

    {Open, AskedToClose, CloseTunnel, Idle},
    {Open, NetworkChanged, Renegotiate, Repairing},
    {Open, NetworkSettled, Renegotiate, Repairing},
    {Open, RouteDied, Renegotiate, Repairing},
    {Open, PeerCalling, Nothing, Dialing},
    {Open, TunnelClosed, Nothing, Idle},
    {Open, PeerDropped, CloseTunnel, Idle},
    {Open, WayOutTaken, CloseTunnel, Held},
    {Open, PathDidNotComeUp, Nothing, RouteDead},
    {Open, SignalingDidNotAnswer, Nothing, AwaitingSignaling},
    {Open, WalkStarted, Nothing, Repairing},

    {Repairing, AskedToClose, CloseTunnel, Idle},
    {Repairing, NetworkChanged, Renegotiate, Repairing},
    {Repairing, RouteDied, Nothing, RouteDead},
    {Repairing, PeerCalling, Nothing, Dialing},
    {Repairing, TunnelClosed, Nothing, Idle},
    {Repairing, PeerDropped, CloseTunnel, Idle},
    {Repairing, WayOutTaken, CloseTunnel, Held},
    {Repairing, AttemptSucceeded, Nothing, Open},
    {Repairing, AttemptFailed, Nothing, RouteDead},
    {Repairing, AttemptFailedAndPaces, Nothing, RouteDead},
    {Repairing, PathDidNotComeUp, Nothing, RouteDead},
    {Repairing, RepairRefused, Nothing, Repairing},
    {Repairing, RepairDeadlocked, CloseTunnel, Idle},
    {Repairing, SignalingDidNotAnswer, Nothing, AwaitingSignaling},

    {RouteDead, Asked, Renegotiate, Repairing},
    {RouteDead, AskedToClose, CloseTunnel, Idle},
    {RouteDead, PeerCameOnline, Nothing, RouteDead},
    {RouteDead, SignalingUp, Renegotiate, Repairing},
    {RouteDead, NetworkChanged, Renegotiate, Repairing},
    {RouteDead, Woke, Renegotiate, Repairing},
    {RouteDead, RouteDied, Renegotiate, Repairing},
    {RouteDead, PeerCalling, Nothing, Dialing},
    {RouteDead, TunnelClosed, Nothing, Idle},
    {RouteDead, PeerDropped, CloseTunnel, Idle},
    {RouteDead, PeerRepairing, Nothing, Repairing},
    {RouteDead, WayOutTaken, CloseTunnel, Held},
    {RouteDead, AttemptSucceeded, Nothing, Open},
    {RouteDead, PathDidNotComeUp, Nothing, RouteDead},
    {RouteDead, RepairRefused, Nothing, RouteDead},
    {RouteDead, RepairDeadlocked, CloseTunnel, Idle},
    {RouteDead, SignalingDidNotAnswer, Nothing, RouteDead},
    {RouteDead, WalkStarted, Nothing, Repairing},
    {RouteDead, PeerWentOffline, CloseTunnel, Idle},

    {Failed, Asked, OpenTunnel, Dialing},
    {Failed, PeerCalling, Nothing, Dialing},
    {Failed, WayOutTaken, Nothing, Held},

    {Paced, Asked, OpenTunnel, Dialing},
    {Paced, AskedToClose, Nothing, Idle},
    {Paced, PeerCameOnline, Nothing, Failed},
    {Paced, SignalingUp, Nothing, Failed},
    {Paced, NetworkChanged, Nothing, Failed},
    {Paced, PeerCalling, Nothing, Dialing},
    {Paced, WayOutTaken, Nothing, Held},

    {Held, Asked, Nothing, Held},
    {Held, NetworkChanged, OpenTunnel, Dialing},
    {Held, PeerCalling, Nothing, Dialing},
    {Held, WayOutReturned, OpenTunnel, Dialing},

    {AwaitingSignaling, Asked, Nothing, AwaitingSignaling},
    {AwaitingSignaling, AskedToClose, CloseTunnel, Idle},
    {AwaitingSignaling, PeerCameOnline, Nothing, AwaitingSignaling},
    {AwaitingSignaling, SignalingUp, Renegotiate, Repairing},
    {AwaitingSignaling, NetworkChanged, Nothing, AwaitingSignaling},
    {AwaitingSignaling, Woke, Renegotiate, Repairing},
    {AwaitingSignaling, RouteDied, Nothing, AwaitingSignaling},
    {AwaitingSignaling, PeerCalling, Nothing, Dialing},
    {AwaitingSignaling, TunnelClosed, Nothing, Idle},
    {AwaitingSignaling, PeerDropped, CloseTunnel, Idle},
    {AwaitingSignaling, WayOutTaken, CloseTunnel, Held},
    {AwaitingSignaling, AttemptSucceeded, Nothing, Open},
    {AwaitingSignaling, AttemptFailed, Nothing, RouteDead},
    {AwaitingSignaling, AttemptFailedAndPaces, Nothing, RouteDead},
    {AwaitingSignaling, PathDidNotComeUp, Nothing, RouteDead},
    {AwaitingSignaling, RepairRefused, Nothing, AwaitingSignaling},
    {AwaitingSignaling, RepairDeadlocked, CloseTunnel, Idle},
    {AwaitingSignaling, SignalingDidNotAnswer, Nothing, AwaitingSignaling},
    {AwaitingSignaling, WalkStarted, Nothing, Repairing},

    {NoSignaling, Asked, Nothing, NoSignaling},
    {NoSignaling, PeerCameOnline, Nothing, Idle},
    {NoSignaling, SignalingUp, Nothing, Idle},
    {NoSignaling, NetworkChanged, Nothing, Idle},
    {NoSignaling, Woke, Nothing, Idle},
    {NoSignaling, PeerCalling, Nothing, Dialing},
    {NoSignaling, WayOutTaken, Nothing, Held},
    {NoSignaling, AttemptSucceeded, Nothing, Open},
};

using Grid = std::array<std::array<Step, kTriggers>, kStates>;

// The dense form of the table, computed at compile time: constant initialisation, so it exists
// before any code runs and no thread can see it half built.
consteval Grid BuildGrid() {
  Grid g{};
  for (int s = 0; s < kStates; ++s) {
    for (int t = 0; t < kTriggers; ++t) g[s][t] = Step{Nothing, static_cast<State>(s)};
  }
  std::array<std::array<bool, kTriggers>, kStates> seen{};
  for (const Cell& c : kCells) {
    const int s = static_cast<int>(c.from);
    const int t = static_cast<int>(c.trigger);
    // A cell listed twice is a typing mistake; make it fail the build.
    if (seen[s][t]) throw "peerstate: a cell is listed twice";
    seen[s][t] = true;
    g[s][t] = Step{c.action, c.next};
  }
  return g;
}

constexpr Grid kGrid = BuildGrid();

constexpr bool ValidState(State s) { return static_cast<int>(s) >= 0 && static_cast<int>(s) < kStates; }
constexpr bool ValidTrigger(Trigger t) {
  return static_cast<int>(t) >= 0 && static_cast<int>(t) < kTriggers;
}

constexpr std::string_view kStateTexts[kStates] = {
    "idle", "dialing", "open",   "repairing",          "route-dead",
    "failed", "paced", "held",   "awaiting-signaling", "no-signaling",
};

constexpr std::string_view kTriggerTexts[kTriggers] = {
    "somebody asked for it",
    "somebody asked to close it",
    "the peer came online",
    "signaling came back",
    "this machine moved",
    "this machine woke up",
    "the network settled and this peer is on a relay",
    "the route died",
    "the peer is calling",
    "the connection is gone",
    "the peer let go",
    "the peer is repairing the route",
    "another VPN took the way out",
    "the way out came back",
    "the attempt succeeded",
    "the attempt failed",
    "the attempt failed on the peer",
    "the servers answered but the path did not come up",
    "the repair could not start yet",
    "both ends hold an offer the other cannot answer",
    "this machine's signaling did not answer",
    "a walk began outside the table",
    "the peer went offline",
};

constexpr std::string_view kActionTexts[] = {
    "nothing",
    "open the tunnel",
    "close the tunnel",
    "renegotiate the route",
};

}  // namespace

std::string_view String(State s) {
  return ValidState(s) ? kStateTexts[static_cast<int>(s)] : "unknown";
}

std::string_view String(Trigger t) {
  return ValidTrigger(t) ? kTriggerTexts[static_cast<int>(t)] : "unknown";
}

std::string_view String(Action a) {
  const int i = static_cast<int>(a);
  return i >= 0 && i < static_cast<int>(std::size(kActionTexts)) ? kActionTexts[i] : "unknown";
}

Step Next(State s, Trigger t) {
  if (!ValidState(s) || !ValidTrigger(t)) return Step{Nothing, s};
  return kGrid[static_cast<int>(s)][static_cast<int>(t)];
}

bool Satisfies(State s, Trigger t) {
  switch (t) {
    case Asked:
      return s == Dialing || s == Open || s == Repairing;
    case AskedToClose:
      return s == Idle || s == Failed || s == Paced || s == Held || s == NoSignaling;
    default:
      return false;
  }
}

bool InRegistry(State s) {
  return s == Dialing || s == Open || s == Repairing || s == RouteDead || s == AwaitingSignaling;
}

bool IsResult(Trigger t) {
  return t == WayOutTaken || t == AttemptSucceeded || t == AttemptFailed ||
         t == AttemptFailedAndPaces || t == PathDidNotComeUp || t == SignalingDidNotAnswer;
}

}  // namespace vantrel::peerstate
