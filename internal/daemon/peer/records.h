// The connection's diagnostic records: one "ice" record per ICE attempt, "switch" records for
// pair changes outside an attempt, "death" and "tunnel" records when a route that was up ends,
// and the bodies the sampler writes ("cap", "wire"). Building the bodies is kept apart from the
// connection so that each can be checked key by key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/peer/exchange.h"
#include "rtc/sctp/core.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::peer {

// The head of a record about `peer`.
diag::Head recordHead(std::string_view kind, std::string peer = {}, std::string att = {},
                      std::string tun = {});

// "ip:port"; an IPv6 address stands in square brackets.
std::string hostPort(std::string_view ip, int port);

// One candidate of an attempt.
struct diagCand {
  std::string typ;
  std::string addr;
  std::string sock;  // related address, when the candidate has one
  int64_t at = 0;    // ms after the attempt's start; 0 for one first met in the statistics
  void write(base::json::Writer& w) const;
};

// One candidate pair of an attempt.
struct diagPair {
  int l = 0;
  int r = 0;
  std::string state;
  bool nom = false;
  uint64_t sent = 0;
  uint64_t resp = 0;
  uint64_t in = 0;
  int64_t t_sent = 0;
  int64_t t_resp = 0;
  int64_t t_in = 0;
  void write(base::json::Writer& w) const;
};

struct diagResult {
  bool ok = false;
  std::string end;
  std::optional<int> pair;  // index into the pairs of the selected one
  std::string path;
  int64_t ms = 0;
};

// Body of an "ice" record.
struct diagICE final : diag::Body {
  std::string role;
  std::string why;
  std::vector<diagCand> local;
  std::vector<diagCand> remote;
  std::vector<diagPair> pairs;
  int64_t pairs_at = 0;
  diagResult result;
  base::Result<std::string> JSON() const override;
};

// Body of a "switch" record.
struct diagSwitchBody final : diag::Body {
  std::string from;
  std::string to;
  std::string path;
  base::Result<std::string> JSON() const override;
};

// Body of a "death" record.
struct diagDeathBody final : diag::Body {
  std::string cause;
  std::optional<std::pair<std::string, int64_t>> first;  // layer, ago
  std::string path;
  std::string pair;
  bool gone = false;
  int64_t last_recv = 0;
  int64_t last_sent = 0;
  double srtt = 0;
  std::optional<std::pair<std::string, int64_t>> prev;  // host word, ago
  int64_t life = 0;
  base::Result<std::string> JSON() const override;
};

// Body of a "tunnel" record.
struct diagTunnelBody final : diag::Body {
  int64_t life = 0;
  std::vector<std::string> atts;
  std::vector<std::string> paths;
  uint64_t sent = 0;
  uint64_t recv = 0;
  uint64_t peak_up = 0;
  uint64_t peak_down = 0;
  std::string end;
  base::Result<std::string> JSON() const override;
};

// Body of a "cap" record: a passive episode of saturated sending, or a probe's result.
struct diagCapBody final : diag::Body {
  std::string dir;
  bool active = false;
  uint64_t rate = 0;
  int64_t ms = 0;
  std::string path;
  double pair_rtt = 0;
  double srtt = 0;
  uint32_t cwnd = 0;
  int64_t held_max = 0;
  uint64_t t3 = 0;
  uint64_t fast = 0;
  uint64_t loss_random = 0;
  uint64_t loss_queue = 0;
  bool capped = false;
  bool rough = false;
  int64_t bytes = 0;
  int64_t slot_ms = 0;
  std::vector<uint64_t> shape;
  base::Result<std::string> JSON() const override;
};

// One snapshot of the association's counters.
struct wireSnap {
  base::Time at{};
  uint64_t t3 = 0;
  uint64_t fast = 0;
  sctp::WireCounts w;
};

// Body of a "wire" record: the counters between two snapshots.
struct diagWireBody final : diag::Body {
  std::string why;  // "t3" or "dup"
  wireSnap old;
  wireSnap cur;
  std::optional<sctp::SendState> send;  // when the association gave one
  std::string path;
  double pair_rtt = 0;
  double srtt = 0;
  base::Result<std::string> JSON() const override;
};

// The later value minus the earlier one, 0 when the counter went back.
inline uint64_t counterDiff(uint64_t later, uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

// "typ(addr)|typ(addr)".
std::string pairText(std::string_view ltyp, std::string_view laddr, std::string_view rtyp,
                     std::string_view raddr);
std::string pairText(const candidate& local, const candidate& remote);
// The path verdict without its "ice.path." prefix; ownPublic as for pathVerdict, so that a record
// names the path as the "ice.path" event does.
std::string pathWord(const candidate& local, const candidate& remote,
                     const std::vector<std::string>& ownPublic);

// Sorts the pairs by l, then r, and gives the index of the first pair with the selected l and r.
std::optional<int> sortPairs(std::vector<diagPair>& pairs,
                             std::optional<std::pair<int, int>> selected);

// An ICE attempt in progress.
struct diagAttempt {
  base::Time start{};
  std::vector<diagCand> local;
  std::vector<diagCand> remote;
  std::optional<webrtc::StatsReport> sample;  // the last report that held pairs
  base::Time sampled{};
};

// Whether a report holds a candidate-pair entry.
bool hasPairs(const webrtc::StatsReport& report);

// The selected pair by its candidate ids.
struct selectedIDs {
  std::string local;
  std::string remote;
};

// Fills the candidates, pairs and result of an "ice" body from the attempt and a statistics
// report (the sample when the report has no pairs left). `selected` is the selected pair when
// one is known; the result names it only for a connected attempt, with its path judged against
// this side's server-reflexive addresses `ownPublic`. `now` ends the attempt.
void fillICE(diagICE& body, diagAttempt& att, const webrtc::StatsReport& finalReport,
             const std::optional<selectedIDs>& selected, std::string_view end, base::Time now,
             const std::vector<std::string>& ownPublic);

}  // namespace vantrel::peer
