// The per-peer tunnel state machine as data: the states a peer can be in, the triggers that move
// it, the actions the connector takes, and one fixed table from (state, trigger) to what to do
// and where the peer goes next. The table is constant data, so any thread may read it at any
// time without a lock.
#pragma once

#include <string_view>

namespace vantrel::peerstate {

enum class State : int {
  Idle = 0,               // no tunnel and nothing pending
  Dialing = 1,            // an attempt is under way
  Open = 2,               // a tunnel is open and its route is fine
  Repairing = 3,          // a tunnel is open and its route is being walked or repaired
  RouteDead = 4,          // the tunnel is kept but its route failed after once connecting
  Failed = 5,             // the last attempt failed and no retry wait runs
  Paced = 6,              // the last attempt failed and the gate makes the peer wait
  Held = 7,               // another VPN carries this device's traffic
  AwaitingSignaling = 8,  // the tunnel is kept while this device's signaling does not answer
  NoSignaling = 9,        // an attempt stopped because this device's signaling did not answer
};
inline constexpr int kStates = 10;

enum class Trigger : int {
  Asked = 0,
  AskedToClose = 1,
  PeerCameOnline = 2,
  SignalingUp = 3,
  NetworkChanged = 4,
  Woke = 5,
  NetworkSettled = 6,
  RouteDied = 7,
  PeerCalling = 8,
  TunnelClosed = 9,
  PeerDropped = 10,
  PeerRepairing = 11,
  WayOutTaken = 12,
  WayOutReturned = 13,
  AttemptSucceeded = 14,
  AttemptFailed = 15,
  AttemptFailedAndPaces = 16,
  PathDidNotComeUp = 17,
  RepairRefused = 18,
  RepairDeadlocked = 19,
  SignalingDidNotAnswer = 20,
  WalkStarted = 21,
  PeerWentOffline = 22,
};
inline constexpr int kTriggers = 23;

enum class Action : int {
  Nothing = 0,
  OpenTunnel = 1,   // dial the peer
  CloseTunnel = 2,  // close the peer's tunnel in the registry
  Renegotiate = 3,  // walk or repair the route under the open tunnel
};

// The texts that events, status lines and errors print; "unknown" for a value outside the enum.
// A state prints as a word ("route-dead"), a trigger as a sentence ("the route died"), an action
// as an imperative ("open the tunnel").
std::string_view String(State s);
std::string_view String(Trigger t);
std::string_view String(Action a);

struct Step {
  peerstate::Action action = Action::Nothing;
  State next = State::Idle;

  friend bool operator==(const Step&, const Step&) = default;
};

// What the trigger means for a peer in the state. A cell the table does not list, and a state or
// trigger outside the enums, gives Nothing and the same state: the peer stays where it is.
Step Next(State s, Trigger t);

// Whether a person's request is already met by the state, so that a request that leads to no
// action still counts as done: Asked by Dialing, Open and Repairing; AskedToClose by Idle,
// Failed, Paced, Held and NoSignaling; nothing else ever.
bool Satisfies(State s, Trigger t);

// The states in which the tunnel registry holds an entry for the peer.
bool InRegistry(State s);

// The triggers that report how an attempt or a walk ended.
bool IsResult(Trigger t);

}  // namespace vantrel::peerstate
