#include "internal/daemon/peer/records.h"

#include <gtest/gtest.h>

#include "internal/daemon/diag/probe.h"
#include "internal/daemon/peer/records_test.h"
#include "internal/daemon/peer/sampler.h"

namespace vantrel::peer {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHead =
    R"j({"v":1,"t":1700000000000,"by":"self","peer":"peer-b","kind":")j";

// The line a body gives once written to the record file.
std::string written(testutil::RecordFile& f, std::string_view kind, const diag::Body& body,
                    std::string att = {}, std::string tun = {}) {
  const auto before = f.lines().size();
  EXPECT_FALSE(f.rec->Write(recordHead(kind, "peer-b", att, tun), &body));
  auto lines = f.lines();
  EXPECT_EQ(lines.size(), before + 1);
  return lines.empty() ? std::string() : lines.back();
}

std::string want(std::string_view kind, std::string_view headTail, std::string_view body) {
  return std::string(kHead) + std::string(kind) + "\"" + std::string(headTail) + "," +
         std::string(body.substr(1));
}

std::shared_ptr<webrtc::ICECandidateStats> cand(std::string id, bool local, std::string ip,
                                                int port, webrtc::ICECandidateType t) {
  auto c = std::make_shared<webrtc::ICECandidateStats>();
  c->ID = id;
  c->Type = local ? "local-candidate" : "remote-candidate";
  c->IP = std::move(ip);
  c->Port = port;
  c->CandidateType = static_cast<int>(t);
  return c;
}

std::shared_ptr<webrtc::ICECandidatePairStats> pair(std::string id, std::string l, std::string r,
                                                    std::string state) {
  auto p = std::make_shared<webrtc::ICECandidatePairStats>();
  p->ID = id;
  p->Type = "candidate-pair";
  p->LocalCandidateID = std::move(l);
  p->RemoteCandidateID = std::move(r);
  p->State = std::move(state);
  return p;
}

// Two local candidates (one met only in the statistics), two remote ones (an IPv6 one met only
// in the statistics), and two pairs whose ids list them out of index order.
webrtc::StatsReport checkedReport(base::Time start) {
  using T = webrtc::ICECandidateType;
  const double ms = double(base::UnixMilli(start));
  webrtc::StatsReport r;
  for (auto c : {cand("L1", true, "10.0.0.1", 5000, T::kHost),
                 cand("L2", true, "198.51.100.1", 7000, T::kRelay),
                 cand("R1", false, "203.0.113.7", 6000, T::kSrflx),
                 cand("R2", false, "2001:db8::1", 9, T::kPrflx)}) {
    r[c->ID] = c;
  }
  auto failed = pair("P_a", "L2", "R1", "failed");
  failed->RequestsSent = 3;
  auto good = pair("P_b", "L1", "R1", "succeeded");
  good->Nominated = true;
  good->RequestsSent = 2;
  good->ResponsesReceived = 2;
  good->RequestsReceived = 1;
  good->FirstRequestTimestamp = ms + 12.7;
  good->FirstResponseTimestamp = ms + 30;
  r[failed->ID] = failed;
  r[good->ID] = good;
  return r;
}

diagAttempt attemptAt(base::Time start) {
  diagAttempt a;
  a.start = start;
  diagCand l;
  l.typ = "host";
  l.addr = "10.0.0.1:5000";
  l.at = 5;
  diagCand r;
  r.typ = "srflx";
  r.addr = "203.0.113.7:6000";
  r.sock = "192.168.1.2:6000";
  r.at = 40;
  a.local.push_back(l);
  a.remote.push_back(r);
  return a;
}

TEST(DiagAddresses, HostPortPairTextAndSort) {
  EXPECT_EQ(hostPort("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(hostPort("fe80::1", 443), "[fe80::1]:443");
  EXPECT_EQ(pairText(candidate{"host", "::1", 5}, candidate{"relay", "192.0.2.1", 6}),
            "host([::1]:5)|relay(192.0.2.1:6)");
  // The word of the "ice.path" verdict: a peer met at this side's own public address sits behind
  // the same router, whatever the kinds.
  struct Case {
    candidate local, remote;
    std::vector<std::string> own;
    const char* want;
  };
  const Case cases[] = {
      {{"relay", "1.1.1.1", 1}, {"host", "2.2.2.2", 2}, {}, "relay"},
      {{"host", "192.168.1.2", 1}, {"host", "192.168.1.3", 2}, {}, "lan"},
      {{"host", "192.168.1.2", 1}, {"srflx", "203.0.113.7", 2}, {}, "hole_punch"},
      {{"host", "192.168.1.2", 1}, {"srflx", "203.0.113.7", 2}, {"203.0.113.7"}, "hairpin"},
      {{"prflx", "192.168.1.2", 1}, {"prflx", "203.0.113.7", 2}, {"203.0.113.7"}, "hairpin"},
      {{"srflx", "203.0.113.7", 1}, {"srflx", "203.0.113.7", 2}, {}, "hairpin"},
      {{"host", "192.168.1.2", 1}, {"srflx", "203.0.113.8", 2}, {"203.0.113.7"}, "hole_punch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathWord(c.local, c.remote, c.own), c.want) << pairText(c.local, c.remote);
    EXPECT_EQ("ice.path." + pathWord(c.local, c.remote, c.own),
              pathVerdict(c.local, c.remote, c.own));
  }

  std::vector<diagPair> pairs(3);
  pairs[0].l = 2;
  pairs[1].r = 1;
  EXPECT_EQ(sortPairs(pairs, std::pair(2, 0)), 2);
  EXPECT_EQ(pairs[0].l, 0);
  EXPECT_EQ(pairs[0].r, 0);
  EXPECT_EQ(pairs[1].r, 1);
  EXPECT_EQ(sortPairs(pairs, std::nullopt), std::nullopt);
  EXPECT_EQ(sortPairs(pairs, std::pair(5, 5)), std::nullopt);
}

// The "ice" body: candidates merged from the statistics, pairs sorted with the selected index
// following its pair, the path without its prefix, and null lists when nothing is known.
TEST(DiagGolden, ICE) {
  testutil::RecordFile f;
  const base::Time start = f.clock.Now();
  const selectedIDs sel{"L1", "R1"};
  const std::string pairs =
      R"j("pairs":[{"l":0,"r":0,"state":"succeeded","nom":true,"sent":2,"resp":2,"in":1,)j"
      R"j("t_sent":12,"t_resp":30},{"l":1,"r":0,"state":"failed","sent":3,"resp":0,"in":0}])j";
  const std::string cands =
      R"j("local":[{"typ":"host","addr":"10.0.0.1:5000","at":5},)j"
      R"j({"typ":"relay","addr":"198.51.100.1:7000"}],)j"
      R"j("remote":[{"typ":"srflx","addr":"203.0.113.7:6000","sock":"192.168.1.2:6000","at":40},)j"
      R"j({"typ":"prflx","addr":"[2001:db8::1]:9"}],)j";
  {
    SCOPED_TRACE("connected");
    diagICE b;
    b.role = "offer";
    b.why = "dial";
    auto att = attemptAt(start);
    fillICE(b, att, checkedReport(start), sel, "connected", start + 1234ms, {});
    EXPECT_EQ(
        written(f, "ice", b, "oa:ab", "oa:ab"),
        want(
            "ice", R"j(,"att":"oa:ab","tun":"oa:ab")j",
            R"j({"role":"offer","why":"dial",)j" + cands + pairs +
                R"j(,"result":{"ok":true,"end":"connected","pair":0,"path":"hole_punch","ms":1234}})j"));
  }
  {
    SCOPED_TRACE("connected to this side's own public address: the path is a hairpin");
    diagICE b;
    b.role = "offer";
    b.why = "dial";
    auto att = attemptAt(start);
    fillICE(b, att, checkedReport(start), sel, "connected", start + 1234ms, {"203.0.113.7"});
    EXPECT_EQ(
        written(f, "ice", b, "oa:ab", "oa:ab"),
        want(
            "ice", R"j(,"att":"oa:ab","tun":"oa:ab")j",
            R"j({"role":"offer","why":"dial",)j" + cands + pairs +
                R"j(,"result":{"ok":true,"end":"connected","pair":0,"path":"hairpin","ms":1234}})j"));
  }
  {
    SCOPED_TRACE("failed with a selected pair: no pair and no path in the result");
    diagICE b;
    b.role = "answer";
    b.why = "offer received";
    auto att = attemptAt(start);
    fillICE(b, att, checkedReport(start), sel, "failed", start + 2s, {"203.0.113.7"});
    EXPECT_EQ(written(f, "ice", b, "oa:ab"),
              want("ice", R"j(,"att":"oa:ab")j",
                   R"j({"role":"answer","why":"offer received",)j" + cands + pairs +
                       R"j(,"result":{"ok":false,"end":"failed","ms":2000}})j"));
  }
  {
    SCOPED_TRACE("pairs pruned at the end: the sample's pairs and pairs_at");
    diagICE b;
    b.role = "offer";
    b.why = "restart: the path moved";
    auto att = attemptAt(start);
    att.sample = checkedReport(start);
    att.sampled = start + 3s;
    webrtc::StatsReport pruned;
    fillICE(b, att, pruned, sel, "closed", start + 4s, {});
    EXPECT_EQ(written(f, "ice", b),
              want("ice", "",
                   R"j({"role":"offer","why":"restart: the path moved",)j" + cands + pairs +
                       R"j(,"pairs_at":3000,"result":{"ok":false,"end":"closed","ms":4000}})j"));
  }
  {
    SCOPED_TRACE("nothing known: null lists");
    diagICE b;
    b.role = "offer";
    b.why = "restart";
    diagAttempt att;
    att.start = start;
    fillICE(b, att, {}, std::nullopt, "superseded", start, {});
    EXPECT_EQ(written(f, "ice", b),
              want("ice", "",
                   R"j({"role":"offer","why":"restart","local":null,"remote":null,"pairs":null,)j"
                   R"j("result":{"ok":false,"end":"superseded","ms":0}})j"));
  }
}

TEST(DiagGolden, SwitchDeathTunnel) {
  testutil::RecordFile f;
  diagSwitchBody sw;
  sw.to = "relay(198.51.100.1:7000)|srflx(203.0.113.7:6000)";
  sw.path = "relay";
  EXPECT_EQ(written(f, "switch", sw, "oa:ab", "oa:ab"),
            want("switch", R"j(,"att":"oa:ab","tun":"oa:ab")j",
                 R"j({"to":"relay(198.51.100.1:7000)|srflx(203.0.113.7:6000)","path":"relay"})j"));
  sw.from = "host(10.0.0.1:5000)|host(10.0.0.2:5000)";
  EXPECT_EQ(written(f, "switch", sw),
            want("switch", "",
                 R"j({"from":"host(10.0.0.1:5000)|host(10.0.0.2:5000)",)j"
                 R"j("to":"relay(198.51.100.1:7000)|srflx(203.0.113.7:6000)","path":"relay"})j"));

  diagDeathBody full;
  full.cause = "route_lost";
  full.first = std::pair("ice_disconnected", 2500);
  full.path = "hole_punch";
  full.pair = "host(10.0.0.1:5000)|srflx(203.0.113.7:6000)";
  full.last_recv = 3100;
  full.last_sent = 20;
  full.srtt = 12.5;
  full.prev = std::pair("net_move", 60000);
  full.life = 90000;
  diagDeathBody bare;
  bare.cause = "closed_here";
  bare.life = 5;
  diagDeathBody gone;
  gone.cause = "closed_by_peer";
  gone.path = "relay";
  gone.pair = "x";
  gone.gone = true;
  gone.life = 7;
  const struct {
    const char* name;
    const diagDeathBody& body;
    std::string want;
  } deaths[] = {
      {"everything known", full,
       R"j({"cause":"route_lost","first":{"layer":"ice_disconnected","ago":2500},)j"
       R"j("path":"hole_punch","pair":"host(10.0.0.1:5000)|srflx(203.0.113.7:6000)",)j"
       R"j("last_recv":3100,"last_sent":20,"srtt":12.5,"prev":{"what":"net_move","ago":60000},)j"
       R"j("life":90000})j"},
      {"nothing known", bare, R"j({"cause":"closed_here","life":5})j"},
      {"pair gone", gone,
       R"j({"cause":"closed_by_peer","path":"relay","pair":"x","gone":true,"life":7})j"},
  };
  for (const auto& d : deaths) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(written(f, "death", d.body), want("death", "", d.want));
  }

  diagTunnelBody t;
  t.life = 1000;
  t.end = "closed_by_peer";
  EXPECT_EQ(written(f, "tunnel", t, "", "oa:ab"),
            want("tunnel", R"j(,"tun":"oa:ab")j",
                 R"j({"life":1000,"atts":null,"paths":null,"sent":0,"recv":0,"peak_up":0,)j"
                 R"j("peak_down":0,"end":"closed_by_peer"})j"));
  t = {};
  t.life = 1000;
  t.atts = {"oa:ab", "oc:ab"};
  t.paths = {"lan", "relay"};
  t.sent = 10;
  t.recv = 20;
  t.peak_up = 5;
  t.peak_down = 6;
  t.end = "closed_here";
  EXPECT_EQ(written(f, "tunnel", t),
            want("tunnel", "",
                 R"j({"life":1000,"atts":["oa:ab","oc:ab"],"paths":["lan","relay"],"sent":10,)j"
                 R"j("recv":20,"peak_up":5,"peak_down":6,"end":"closed_here"})j"));
}

TEST(DiagGolden, Cap) {
  testutil::RecordFile f;
  diagCapBody passive;
  passive.dir = "up";
  EXPECT_EQ(written(f, "cap", passive),
            want("cap", "",
                 R"j({"dir":"up","active":false,"rate":0,"ms":0,"cwnd":0,"held_max":0,"t3":0,)j"
                 R"j("fast":0})j"));
  passive.rate = 250000;
  passive.ms = 4000;
  passive.path = "lan";
  passive.pair_rtt = 1.5;
  passive.srtt = 2.25;
  passive.cwnd = 65536;
  passive.held_max = 80000;
  passive.t3 = 1;
  passive.fast = 2;
  passive.loss_random = 3;
  passive.loss_queue = 4;
  EXPECT_EQ(written(f, "cap", passive),
            want("cap", "",
                 R"j({"dir":"up","active":false,"rate":250000,"ms":4000,"path":"lan",)j"
                 R"j("pair_rtt":1.5,"srtt":2.25,"cwnd":65536,"held_max":80000,"t3":1,"fast":2,)j"
                 R"j("loss_random":3,"loss_queue":4})j"));

  diag::ProbeResult r;
  r.dir = "down";
  r.rate = 1000;
  r.capped = true;
  r.ms = 2500;
  r.bytes = 3000;
  r.slot_ms = 250;
  r.shape = {1000, 2000};
  EXPECT_EQ(
      written(f, "cap", activeCapBody(r)),
      want("cap", "",
           R"j({"dir":"down","active":true,"rate":1000,"ms":2500,"cwnd":0,"held_max":0,)j"
           R"j("t3":0,"fast":0,"capped":true,"bytes":3000,"slot_ms":250,"shape":[1000,2000]})j"));
}

// The counters between two snapshots; one that went back gives 0 instead of wrapping.
TEST(DiagGolden, Wire) {
  testutil::RecordFile f;
  diagWireBody b;
  b.old.at = f.clock.Now();
  b.cur.at = f.clock.Now() + 10s;
  b.old.t3 = 2;
  b.cur.t3 = 7;
  b.cur.fast = 1;
  b.old.w.SACKsRecv = 100;  // a new association's counter: below the old one
  b.cur.w.SACKsRecv = 90;
  b.old.w.SACKsSent = 5;
  b.cur.w.SACKsSent = 9;
  b.old.w.DATAsRecv = 10;
  b.cur.w.DATAsRecv = 20;
  b.old.w.PacketsRecv = 10;
  b.cur.w.PacketsRecv = 30;
  b.old.w.PacketsSent = 40;
  b.cur.w.PacketsSent = 50;
  b.old.w.ChunksDATA = 10;
  b.cur.w.ChunksDATA = 20;
  b.old.w.ChunksSACK = 5;
  b.cur.w.ChunksSACK = 9;
  b.old.w.ChunksHeartbeat = 9;  // went back: left out of "chunks"
  b.cur.w.ChunksHeartbeat = 1;
  b.old.w.Oversized = 1;
  b.cur.w.Oversized = 2;
  b.cur.w.OversizedMax = 1500;
  b.cur.w.BBRRestarts = 1;
  b.path = "relay";
  b.pair_rtt = 40.5;
  b.srtt = 41;
  sctp::SendState s;
  s.State = "established";
  s.CumTSNAck = 100;
  s.NextTSN = 120;
  s.Inflight = 20;
  s.InflightBytes = 20000;
  s.Pending = 5000;
  s.RTOMS = 1000;
  s.CWND = 30000;
  s.SSThresh = 40000;
  s.PeerRwnd = 1000000;
  s.OldestTSN = 101;
  s.OldestBytes = 1000;
  s.OldestSends = 3;
  s.OldestAgeMS = 2500.5;
  s.AdvPeerAckPoint = 100;
  s.RecvCumTSN = 555;
  b.send = s;
  const std::string counters =
      R"j("window_ms":10000,"t3":5,"fast":1,"sacks_recv":0,"sacks_sent":4,"datas_recv":10,)j"
      R"j("dups_recv":0,"pkts_recv":20,"pkts_sent":10,"chunks":{"data":10,"sack":4},)j"
      R"j("oversized":1,"oversized_max":1500,"oversized_last":0,"bbr_restarts":1,)j";
  b.why = "t3";
  EXPECT_EQ(written(f, "wire", b),
            want("wire", "",
                 R"j({"why":"t3",)j" + counters +
                     R"j("recv_cum":555,"state":"established","path":"relay","pair_rtt":40.5,)j"
                     R"j("srtt":41,"cwnd":30000,"cum_ack":100,"adv_ack":100,"next_tsn":120,)j"
                     R"j("inflight":20,"inflight_bytes":20000,"pending":5000,"rto_ms":1000,)j"
                     R"j("ssthresh":40000,"peer_rwnd":1000000,"oldest":{"tsn":101,"bytes":1000,)j"
                     R"j("sends":3,"abandoned":false,"age_ms":2500.5}})j"));
  b.why = "dup";
  EXPECT_EQ(written(f, "wire", b),
            want("wire", "",
                 R"j({"why":"dup",)j" + counters +
                     R"j("recv_cum":555,"state":"established","path":"relay","pair_rtt":40.5,)j"
                     R"j("srtt":41,"cwnd":30000})j"));
  diagWireBody bare;
  bare.why = "dup";
  bare.old.at = bare.cur.at = f.clock.Now();
  EXPECT_EQ(written(f, "wire", bare),
            want("wire", "",
                 R"j({"why":"dup","window_ms":0,"t3":0,"fast":0,"sacks_recv":0,"sacks_sent":0,)j"
                 R"j("datas_recv":0,"dups_recv":0,"pkts_recv":0,"pkts_sent":0,"cwnd":0})j"));
}

}  // namespace
}  // namespace vantrel::peer
