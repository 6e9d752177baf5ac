#include "internal/daemon/peer/records.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/format.h"

namespace vantrel::peer {

namespace {

int64_t wholeMs(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// An array written as null when it has no elements.
template <typename T, typename F>
void arrayOrNull(base::json::Writer& w, std::string_view key, const std::vector<T>& v, F each) {
  w.Key(key);
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& x : v) each(x);
  w.EndArray();
}

void stringsOrNull(base::json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  arrayOrNull(w, key, v, [&](const std::string& s) { w.String(s); });
}

// A stamp in whole milliseconds after the attempt's start; 0 when unset.
int64_t stampAfter(webrtc::StatsTimestamp stamp, int64_t startMs) {
  if (!(stamp > 0)) return 0;
  return static_cast<int64_t>(std::trunc(stamp)) - startMs;
}

}  // namespace

diag::Head recordHead(std::string_view kind, std::string peer, std::string att, std::string tun) {
  diag::Head h;
  h.kind = std::string(kind);
  h.peer = std::move(peer);
  h.att = std::move(att);
  h.tun = std::move(tun);
  return h;
}

std::string hostPort(std::string_view ip, int port) {
  if (ip.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", ip, port);
  return base::Sprintf("%s:%d", ip, port);
}

std::string pairText(std::string_view ltyp, std::string_view laddr, std::string_view rtyp,
                     std::string_view raddr) {
  return base::Sprintf("%s(%s)|%s(%s)", ltyp, laddr, rtyp, raddr);
}

std::string pairText(const candidate& local, const candidate& remote) {
  return pairText(local.kind, hostPort(local.ip, local.port), remote.kind,
                  hostPort(remote.ip, remote.port));
}

std::string pathWord(const candidate& local, const candidate& remote,
                     const std::vector<std::string>& ownPublic) {
  std::string v = pathVerdict(local, remote, ownPublic);
  constexpr std::string_view prefix = "ice.path.";
  if (v.starts_with(prefix)) v.erase(0, prefix.size());
  return v;
}

void diagCand::write(base::json::Writer& w) const {
  w.BeginObject()
      .String("typ", typ)
      .String("addr", addr)
      .OmitEmptyString("sock", sock)
      .OmitEmptyInt("at", at)
      .EndObject();
}

void diagPair::write(base::json::Writer& w) const {
  w.BeginObject()
      .Int("l", l)
      .Int("r", r)
      .String("state", state)
      .OmitEmptyBool("nom", nom)
      .Uint("sent", sent)
      .Uint("resp", resp)
      .Uint("in", in)
      .OmitEmptyInt("t_sent", t_sent)
      .OmitEmptyInt("t_resp", t_resp)
      .OmitEmptyInt("t_in", t_in)
      .EndObject();
}

base::Result<std::string> diagICE::JSON() const {
  base::json::Writer w;
  w.BeginObject().String("role", role).String("why", why);
  arrayOrNull(w, "local", local, [&](const diagCand& c) { c.write(w); });
  arrayOrNull(w, "remote", remote, [&](const diagCand& c) { c.write(w); });
  arrayOrNull(w, "pairs", pairs, [&](const diagPair& p) { p.write(w); });
  w.OmitEmptyInt("pairs_at", pairs_at);
  w.Key("result").BeginObject().Bool("ok", result.ok).String("end", result.end);
  if (result.pair) w.Int("pair", *result.pair);
  w.OmitEmptyString("path", result.path).Int("ms", result.ms).EndObject();
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> diagSwitchBody::JSON() const {
  base::json::Writer w;
  w.BeginObject().OmitEmptyString("from", from).String("to", to).String("path", path).EndObject();
  return w.Finish();
}

base::Result<std::string> diagDeathBody::JSON() const {
  base::json::Writer w;
  w.BeginObject().String("cause", cause);
  if (first) {
    w.Key("first").BeginObject().String("layer", first->first).Int("ago", first->second);
    w.EndObject();
  }
  w.OmitEmptyString("path", path)
      .OmitEmptyString("pair", pair)
      .OmitEmptyBool("gone", gone)
      .OmitEmptyInt("last_recv", last_recv)
      .OmitEmptyInt("last_sent", last_sent)
      .OmitEmptyFloat("srtt", srtt);
  if (prev) {
    w.Key("prev").BeginObject().String("what", prev->first).Int("ago", prev->second);
    w.EndObject();
  }
  w.Int("life", life).EndObject();
  return w.Finish();
}

base::Result<std::string> diagTunnelBody::JSON() const {
  base::json::Writer w;
  w.BeginObject().Int("life", life);
  stringsOrNull(w, "atts", atts);
  stringsOrNull(w, "paths", paths);
  w.Uint("sent", sent)
      .Uint("recv", recv)
      .Uint("peak_up", peak_up)
      .Uint("peak_down", peak_down)
      .String("end", end)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> diagCapBody::JSON() const {
  base::json::Writer w;
  w.BeginObject()
      .String("dir", dir)
      .Bool("active", active)
      .Uint("rate", rate)
      .Int("ms", ms)
      .OmitEmptyString("path", path)
      .OmitEmptyFloat("pair_rtt", pair_rtt)
      .OmitEmptyFloat("srtt", srtt)
      .Uint("cwnd", cwnd)
      .Int("held_max", held_max)
      .Uint("t3", t3)
      .Uint("fast", fast)
      .OmitEmptyUint("loss_random", loss_random)
      .OmitEmptyUint("loss_queue", loss_queue)
      .OmitEmptyBool("capped", capped)
      .OmitEmptyBool("rough", rough)
      .OmitEmptyInt("bytes", bytes)
      .OmitEmptyInt("slot_ms", slot_ms);
  if (!shape.empty()) {
    w.Key("shape").BeginArray();
    for (uint64_t s : shape) w.Uint(s);
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> diagWireBody::JSON() const {
  const sctp::WireCounts& o = old.w;
  const sctp::WireCounts& c = cur.w;
  const bool t3Record = why == "t3";
  base::json::Writer w;
  // Every difference saturates at 0: a counter that went back (a new association) must not
  // wrap to a huge number.
  w.BeginObject()
      .String("why", why)
      .Int("window_ms", wholeMs(cur.at - old.at))
      .Uint("t3", counterDiff(cur.t3, old.t3))
      .Uint("fast", counterDiff(cur.fast, old.fast))
      .Uint("sacks_recv", counterDiff(c.SACKsRecv, o.SACKsRecv))
      .Uint("sacks_sent", counterDiff(c.SACKsSent, o.SACKsSent))
      .Uint("datas_recv", counterDiff(c.DATAsRecv, o.DATAsRecv))
      .Uint("dups_recv", counterDiff(c.DupDATAsRecv, o.DupDATAsRecv))
      .Uint("pkts_recv", counterDiff(c.PacketsRecv, o.PacketsRecv))
      .Uint("pkts_sent", counterDiff(c.PacketsSent, o.PacketsSent));
  // Keys in ascending order.
  const std::pair<std::string_view, uint64_t> chunks[] = {
      {"abort_error", counterDiff(c.ChunksAbortError, o.ChunksAbortError)},
      {"data", counterDiff(c.ChunksDATA, o.ChunksDATA)},
      {"forward_tsn", counterDiff(c.ChunksFwdTSN, o.ChunksFwdTSN)},
      {"heartbeat", counterDiff(c.ChunksHeartbeat, o.ChunksHeartbeat)},
      {"heartbeat_ack", counterDiff(c.ChunksHeartbeatAck, o.ChunksHeartbeatAck)},
      {"other", counterDiff(c.ChunksOther, o.ChunksOther)},
      {"reconfig", counterDiff(c.ChunksReconfig, o.ChunksReconfig)},
      {"sack", counterDiff(c.ChunksSACK, o.ChunksSACK)},
      {"shutdown", counterDiff(c.ChunksShutdown, o.ChunksShutdown)},
  };
  if (std::ranges::any_of(chunks, [](const auto& e) { return e.second != 0; })) {
    w.Key("chunks").BeginObject();
    for (const auto& [k, v] : chunks) w.OmitEmptyUint(k, v);
    w.EndObject();
  }
  const uint64_t oversized = counterDiff(c.Oversized, o.Oversized);
  w.OmitEmptyUint("dropped_by_state", counterDiff(c.DroppedByState, o.DroppedByState))
      .OmitEmptyUint("bad_packets", counterDiff(c.BadPackets, o.BadPackets))
      .OmitEmptyUint("sacks_trimmed", counterDiff(c.SACKsTrimmed, o.SACKsTrimmed))
      .OmitEmptyUint("reconfig_split", counterDiff(c.ReconfigSplit, o.ReconfigSplit))
      .OmitEmptyUint("oversized", oversized);
  if (oversized != 0) {
    w.OmitEmptyUint("oversized_max", c.OversizedMax).Uint("oversized_last", c.OversizedLast);
  }
  w.OmitEmptyUint("fwd_sent", counterDiff(c.FwdTSNSent, o.FwdTSNSent))
      .OmitEmptyUint("fwd_advanced", counterDiff(c.FwdTSNAdvanced, o.FwdTSNAdvanced))
      .OmitEmptyUint("fwd_stale", counterDiff(c.FwdTSNStale, o.FwdTSNStale))
      .OmitEmptyUint("probe_sent", counterDiff(c.ProbeSent, o.ProbeSent))
      .OmitEmptyUint("probe_acked", counterDiff(c.ProbeAcked, o.ProbeAcked))
      .OmitEmptyUint("probe_woke", counterDiff(c.ProbeWoke, o.ProbeWoke))
      .OmitEmptyUint("probe_big_sent", counterDiff(c.ProbeBigSent, o.ProbeBigSent))
      .OmitEmptyUint("probe_big_acked", counterDiff(c.ProbeBigAcked, o.ProbeBigAcked))
      .OmitEmptyUint("bbr_restarts", counterDiff(c.BBRRestarts, o.BBRRestarts));
  const sctp::SendState s = send.value_or(sctp::SendState{});
  w.OmitEmptyUint("recv_cum", s.RecvCumTSN)
      .OmitEmptyString("state", s.State)
      .OmitEmptyString("path", path)
      .OmitEmptyFloat("pair_rtt", pair_rtt)
      .OmitEmptyFloat("srtt", srtt)
      .Uint("cwnd", s.CWND);
  if (t3Record && send) {
    w.OmitEmptyUint("cum_ack", s.CumTSNAck)
        .OmitEmptyUint("adv_ack", s.AdvPeerAckPoint)
        .OmitEmptyUint("next_tsn", s.NextTSN)
        .OmitEmptyInt("inflight", s.Inflight)
        .OmitEmptyInt("inflight_bytes", s.InflightBytes)
        .OmitEmptyInt("pending", s.Pending)
        .OmitEmptyFloat("rto_ms", s.RTOMS)
        .OmitEmptyUint("ssthresh", s.SSThresh)
        .OmitEmptyUint("peer_rwnd", s.PeerRwnd);
    if (s.OldestTSN != 0 || s.OldestBytes != 0) {
      w.Key("oldest")
          .BeginObject()
          .Uint("tsn", s.OldestTSN)
          .Int("bytes", s.OldestBytes)
          .Uint("sends", s.OldestSends)
          .Bool("abandoned", s.OldestAbandoned)
          .Float("age_ms", s.OldestAgeMS)
          .EndObject();
    }
  }
  w.EndObject();
  return w.Finish();
}

std::optional<int> sortPairs(std::vector<diagPair>& pairs,
                             std::optional<std::pair<int, int>> selected) {
  std::ranges::stable_sort(pairs, [](const diagPair& a, const diagPair& b) {
    return std::pair(a.l, a.r) < std::pair(b.l, b.r);
  });
  if (!selected) return std::nullopt;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].l == selected->first && pairs[i].r == selected->second) return int(i);
  }
  return std::nullopt;
}

bool hasPairs(const webrtc::StatsReport& report) {
  return std::ranges::any_of(report, [](const auto& e) {
    return dynamic_cast<const webrtc::ICECandidatePairStats*>(e.second.get()) != nullptr;
  });
}

void fillICE(diagICE& body, diagAttempt& att, const webrtc::StatsReport& finalReport,
             const std::optional<selectedIDs>& selected, std::string_view end, base::Time now,
             const std::vector<std::string>& ownPublic) {
  body.local = std::move(att.local);
  body.remote = std::move(att.remote);
  body.result.ok = end == "connected";
  body.result.end = std::string(end);
  body.result.ms = wholeMs(now - att.start);

  const webrtc::StatsReport* report = &finalReport;
  if (!hasPairs(finalReport) && att.sample) {
    report = &*att.sample;
    body.pairs_at = wholeMs(att.sampled - att.start);
  }

  // Candidates of the report that the lists do not hold yet are added without `at`.
  std::map<std::string, int> index;
  for (const auto& [id, s] : *report) {
    auto c = dynamic_cast<const webrtc::ICECandidateStats*>(s.get());
    if (!c) continue;
    std::vector<diagCand>* list = nullptr;
    if (c->Type == "local-candidate") list = &body.local;
    if (c->Type == "remote-candidate") list = &body.remote;
    if (!list) continue;
    const std::string addr = hostPort(c->IP, c->Port);
    const std::string typ(webrtc::String(static_cast<webrtc::ICECandidateType>(c->CandidateType)));
    auto it = std::ranges::find_if(
        *list, [&](const diagCand& d) { return d.addr == addr && d.typ == typ; });
    if (it == list->end()) {
      diagCand d;
      d.typ = typ;
      d.addr = addr;
      list->push_back(std::move(d));
      index[id] = int(list->size() - 1);
    } else {
      index[id] = int(it - list->begin());
    }
  }

  const int64_t startMs = base::UnixMilli(att.start);
  std::optional<std::pair<int, int>> chosen;
  for (const auto& [id, s] : *report) {
    auto p = dynamic_cast<const webrtc::ICECandidatePairStats*>(s.get());
    if (!p) continue;
    auto li = index.find(p->LocalCandidateID);
    auto ri = index.find(p->RemoteCandidateID);
    if (li == index.end() || ri == index.end()) continue;
    body.pairs.push_back(diagPair{.l = li->second,
                                  .r = ri->second,
                                  .state = p->State,
                                  .nom = p->Nominated,
                                  .sent = p->RequestsSent,
                                  .resp = p->ResponsesReceived,
                                  .in = p->RequestsReceived,
                                  .t_sent = stampAfter(p->FirstRequestTimestamp, startMs),
                                  .t_resp = stampAfter(p->FirstResponseTimestamp, startMs),
                                  .t_in = stampAfter(p->FirstRequestReceivedTimestamp, startMs)});
    if (body.result.ok && selected && p->LocalCandidateID == selected->local &&
        p->RemoteCandidateID == selected->remote) {
      chosen = std::pair(li->second, ri->second);
      body.result.path = pathWord(candidateInfo(*report, p->LocalCandidateID),
                                  candidateInfo(*report, p->RemoteCandidateID), ownPublic);
    }
  }
  body.result.pair = sortPairs(body.pairs, chosen);
}

}  // namespace vantrel::peer
