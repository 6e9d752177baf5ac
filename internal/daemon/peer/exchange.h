// The records and pure rules of one connection's signaling and path keeping: a gathering pass,
// the hold of relay candidates, one end of a candidate pair as the statistics describe it, the
// path verdict, the checklist report and the pair picks of renomination.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "internal/protocol/protocol.h"
#include "rtc/webrtc/ice_candidate.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::peer {

// One gathering pass.
struct gatherRun {
  base::Time startedAt;
  bool asked = false;  // an ICE server was configured when it began
  std::set<webrtc::ICECandidateType> remoteSeen;
  int host = 0;
  int srflx = 0;
  int relay = 0;
  std::vector<std::string> hostAddrs;
  std::vector<std::string> reflexiveAddrs;  // this side's public addresses, as STUN saw them

  // "host %d · srflx %d · relay %d", or "host %d (no ICE server configured)".
  std::string summary() const;
};

// Relay candidates kept back until a server-reflexive one has gone out, per gathering pass.
struct relayHold {
  std::mutex mu;
  bool open = false;                     // guarded by mu
  std::vector<protocol::Envelope> held;  // guarded by mu
  base::Time since;                      // guarded by mu
  std::shared_ptr<base::Timer> timer;    // guarded by mu
  uint64_t pass = 0;                     // guarded by mu

  // Under mu: ends the hold of this pass and hands back what it held and since when.
  std::pair<std::vector<protocol::Envelope>, base::Time> close();
};

// The cap on how long a pass holds relay candidates back.
extern base::Duration relayHoldCap;
inline constexpr base::Duration relayAskLimit = std::chrono::seconds(3);

// A remote candidate as it waits for its description.
struct remoteCandidate {
  std::string line;
  std::optional<std::string> mid;
  std::optional<uint16_t> index;
  std::optional<std::string> ufrag;
};

// How many remote candidates wait at most for a description; later ones are dropped and told.
inline constexpr size_t maxPendingCandidates = 300;
// How many ufrags of applied remote descriptions are remembered.
inline constexpr size_t appliedUfragsKept = 8;

// The ufrag of a description: the value of its first "a=ice-ufrag:" line.
std::string sdpUfrag(std::string_view sdp);
// The ufrag of a candidate: its own one when set, else the word after " ufrag " in its line.
std::string candidateUfrag(const remoteCandidate& c);

// One end of a candidate pair as the statistics report describes it.
struct candidate {
  std::string kind = "unknown";
  std::string ip = "?";
  int port = 0;

  // "%s(%s:%d)".
  std::string String() const;
  friend bool operator==(const candidate&, const candidate&) = default;
};

// The report's entry under that id as a candidate; "unknown", "?" and 0 when it is not one.
candidate candidateInfo(const webrtc::StatsReport& report, const std::string& id);

// The event kind naming the path between two ends: "ice.path.relay", "ice.path.lan",
// "ice.path.hairpin" or "ice.path.hole_punch". ownPublic: this side's server-reflexive
// addresses; a peer reached at one of them sits behind the same router, whatever the local kind.
std::string pathVerdict(const candidate& local, const candidate& remote,
                        const std::vector<std::string>& ownPublic = {});

// The checklist line of a report: per pair of candidate kinds, how many pairs, how many answered
// and how fast the first was, how many went unanswered and how many were never checked. Empty
// when the report has no candidate pairs.
std::string checklistReport(const webrtc::StatsReport& report);

// Whether either end of the pair is a relay candidate.
bool isRelayPair(const webrtc::StatsReport& report, const webrtc::ICECandidatePairStats& pair);

struct pickedPair {
  candidate local;
  candidate remote;
};
// The succeeded pair with a relay end to move a flapping connection onto: a pair without a
// round-trip measurement never replaces one with a measurement.
std::optional<pickedPair> pickRelayPair(const webrtc::StatsReport& report);
// The succeeded direct pair to renominate: the smallest round-trip time, where no measurement
// counts as the smallest.
std::optional<pickedPair> pickDirectPair(const webrtc::StatsReport& report);

// The first candidate of the list with this address, port and type name.
const webrtc::ICECandidate* findCandidate(const std::vector<webrtc::ICECandidate>& list,
                                          const candidate& want);

// A duration as details print it: rounded to 1 ms.
std::string roundedMs(base::Duration d);

}  // namespace vantrel::peer
