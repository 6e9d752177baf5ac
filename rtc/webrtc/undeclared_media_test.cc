// Streams with SSRCs no description declared: how their first packets name them, and what a peer
// connection does with them when a real peer sends them over SRTP.
#include "rtc/webrtc/undeclared_media.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/eventually_test.h"
#include "gtest/gtest.h"
#include "rtc/rtp/packet.h"
#include "rtc/webrtc/interceptors.h"
#include "rtc/webrtc/peer_connection.h"
#include "rtc/webrtc/peer_connection_testutil.h"
#include "rtc/webrtc/rtp_receiver.h"

namespace vantrel::webrtc {
namespace {

constexpr uint8_t kMid = 1, kRid = 2, kRsid = 3;

// One packet of a recorded stream: its mid, rid and repaired rid extensions (empty: left out),
// or padding only.
struct Recorded {
  std::string mid, rid, rsid;
  bool padding = false;
};

std::vector<uint8_t> Bytes(const Recorded& r, uint16_t seq) {
  rtp::Header h;
  h.PayloadType = 96;
  h.SequenceNumber = seq;
  h.SSRC = 0x1234;
  auto set = [&](uint8_t id, const std::string& v) {
    if (!v.empty()) { ASSERT_FALSE(h.SetExtension(id, std::vector<uint8_t>(v.begin(), v.end()))); }
  };
  set(kMid, r.mid);
  set(kRid, r.rid);
  set(kRsid, r.rsid);
  if (r.padding) {
    h.Padding = true;
    h.PaddingSize = 200;
    return rtp::MarshalPacket(h, {});
  }
  return rtp::MarshalPacket(h, std::vector<uint8_t>{0x10, 1, 2, 3});
}

std::vector<Recorded> Repeat(int n, const Recorded& r) { return std::vector<Recorded>(n, r); }
std::vector<Recorded> Then(std::vector<Recorded> a, const std::vector<Recorded>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SimulcastProbe, RecordedStreams) {
  using V = simulcastProbe::Verdict;
  const Recorded plain, padding{"", "", "", true}, named{"0", "hi", ""};
  struct Case {
    std::string name;
    std::vector<Recorded> packets;
    V want;
    size_t used;  // packets taken until the verdict
    int counted;
    Recorded ids;
  };
  const std::vector<Case> cases = {
      {"named at once", {named}, V::kFound, 1, 0, named},
      {"repair stream", {{"1", "", "lo"}}, V::kFound, 1, 0, {"1", "", "lo"}},
      {"named on the tenth", Then(Repeat(9, plain), {named}), V::kFound, 10, 9, named},
      {"ten unnamed fail", Repeat(12, plain), V::kFailed, 10, 10, plain},
      // Padding (a bandwidth probe before the media) does not use up passes.
      {"padding not counted", Then(Then(Repeat(9, plain), Repeat(30, padding)), {named}), V::kFound,
       40, 9, named},
      {"padding then ten unnamed", Then(Repeat(30, padding), Repeat(10, plain)), V::kFailed, 40, 10,
       plain},
      // Padding that carries the extensions names the stream like any packet.
      {"named padding", {{"0", "hi", "", true}}, V::kFound, 1, 0, named},
      // Mid and rid must come in one packet: what a packet lacks is not taken from an earlier one.
      {"mid and rid apart",
       Then(Repeat(5, {"0", "", ""}), Repeat(5, {"", "hi", ""})),
       V::kFailed,
       10,
       10,
       {"", "hi", ""}},
      {"rid without mid", Repeat(3, {"", "hi", ""}), V::kMore, 3, 3, {"", "hi", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulcastProbe probe(kMid, kRid, kRsid);
    V got = V::kMore;
    size_t used = 0;
    for (const Recorded& r : c.packets) {
      auto v = probe.Add(Bytes(r, static_cast<uint16_t>(used)));
      ASSERT_TRUE(v) << v.error().Message();
      got = *v;
      ++used;
      if (got != V::kMore) break;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(probe.counted(), c.counted);
    EXPECT_EQ(probe.mid(), c.ids.mid);
    EXPECT_EQ(probe.rid(), c.ids.rid);
    EXPECT_EQ(probe.rsid(), c.ids.rsid);
  }

  simulcastProbe probe(kMid, kRid, kRsid);
  EXPECT_FALSE(probe.Add(std::vector<uint8_t>{0x80, 0x60, 0, 1}));
}

// Description edits: the offer's lines without its SSRCs, and with rids for simulcast.
std::string WithoutSSRCs(std::string sdp) {
  std::string out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find("\r\n", at);
    end = end == std::string::npos ? sdp.size() : end + 2;
    std::string_view line(sdp.data() + at, end - at);
    if (!line.starts_with("a=ssrc:") && !line.starts_with("a=ssrc-group:")) out += line;
    at = end;
  }
  return out;
}

std::string WithRids(std::string sdp) {
  sdp = WithoutSSRCs(std::move(sdp));
  const std::string mid = "a=mid:0\r\n";
  size_t at = sdp.find(mid);
  if (at != std::string::npos) {
    sdp.insert(at + mid.size(), "a=rid:hi send\r\na=rid:lo send\r\na=simulcast:send hi;lo\r\n");
  }
  return sdp;
}

// Two connections over loopback: a offers one send-only video section (after an edit of its
// offer) and writes raw packets through its SRTP and SRTCP sessions with whatever SSRCs a test
// picks; b is the one under test.
class UndeclaredMedia : public ::testing::Test {
 protected:
  void Connect(const std::function<std::string(std::string)>& edit) {
    a = testutil::NewPC(testutil::DetachingLoopback());
    b = testutil::NewPC(testutil::DetachingLoopback(sink));
    ASSERT_TRUE(a && b);
    b->OnTrack([this](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTPReceiver>) {
      std::lock_guard lk(mu);
      tracks.push_back(std::move(t));
    });
    ASSERT_TRUE(a->AddTransceiverFromKind(RTPCodecType::kVideo,
                                          {{RTPTransceiverDirection::kSendonly, {}}}));
    auto offer = a->CreateOffer();
    ASSERT_TRUE(offer);
    ASSERT_FALSE(a->SetLocalDescription(*offer));
    auto local = testutil::GatheredLocal(*a);
    ASSERT_TRUE(local);
    offerText = edit(local->SDP);
    ASSERT_FALSE(b->SetRemoteDescription({SDPType::kOffer, offerText, nullptr}));
    auto answer = b->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_FALSE(b->SetLocalDescription(*answer));
    auto localAnswer = testutil::GatheredLocal(*b);
    ASSERT_TRUE(localAnswer);
    ASSERT_FALSE(a->SetRemoteDescription({SDPType::kAnswer, localAnswer->SDP, nullptr}));
    ASSERT_TRUE(base::testwait::Eventually([&] {
      return a->dtlsTransportForTest()->srtpReadySignal().Raised() &&
             b->dtlsTransportForTest()->srtpReadySignal().Raised();
    }));
  }

  void TearDown() override {
    if (a) { EXPECT_FALSE(a->Close()); }
    if (b) { EXPECT_FALSE(b->Close()); }
  }

  // The id the offer gave a header extension.
  uint8_t ExtensionID(std::string_view uri) const {
    const std::string tail = " " + std::string(uri) + "\r\n";
    size_t at = offerText.find(tail);
    if (at == std::string::npos) return 0;
    size_t start = offerText.rfind("a=extmap:", at) + 9;
    return static_cast<uint8_t>(std::stoi(offerText.substr(start, at - start)));
  }

  void SendRTP(SSRC ssrc, const std::map<uint8_t, std::string>& exts = {}, bool padding = false,
               PayloadType pt = 96, std::vector<uint8_t> payload = {0x10, 0x02, 0x03, 0x04}) {
    rtp::Header h;
    h.PayloadType = pt;
    h.SequenceNumber = ++seq[ssrc];
    h.Timestamp = 3000u * h.SequenceNumber;
    h.SSRC = ssrc;
    for (const auto& [id, v] : exts) {
      ASSERT_FALSE(h.SetExtension(id, std::vector<uint8_t>(v.begin(), v.end())));
    }
    if (padding) {
      h.Padding = true;
      h.PaddingSize = 100;
      payload.clear();
    }
    auto session = a->dtlsTransportForTest()->getSRTPSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->Write(rtp::MarshalPacket(h, payload)));
  }

  // A receiver report from ssrc, about no source.
  void SendRTCP(SSRC ssrc) {
    std::vector<uint8_t> rr = {
        0x80,         201, 0, 1, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
        uint8_t(ssrc)};
    auto session = a->dtlsTransportForTest()->getSRTCPSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->Write(rr));
  }

  // b's log lines written with this format.
  size_t Logged(std::string_view format) const {
    size_t n = 0;
    for (const auto& l : sink->Lines()) n += l.format == format;
    return n;
  }
  size_t LoggedMessage(std::string_view message) const {
    size_t n = 0;
    for (const auto& l : sink->Lines()) n += l.message == message;
    return n;
  }

  std::vector<std::shared_ptr<TrackRemote>> Tracks() {
    std::lock_guard lk(mu);
    return tracks;
  }

  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<PeerConnection> a, b;
  std::string offerText;
  std::map<SSRC, uint16_t> seq;
  std::mutex mu;
  std::vector<std::shared_ptr<TrackRemote>> tracks;  // guarded by mu
};

// One video section without SSRC or rid lines: a stream of any SSRC becomes the track of a new
// send-and-receive transceiver, named by the section's msid.
TEST_F(UndeclaredMedia, LoneSectionMakesATransceiverWithItsMsid) {
  Connect(WithoutSSRCs);
  const size_t at = offerText.find("a=msid:");
  ASSERT_NE(at, std::string::npos);
  const std::string msid = offerText.substr(at + 7, offerText.find("\r\n", at) - at - 7);
  const std::string streamID = msid.substr(0, msid.find(' '));
  const std::string trackID = msid.substr(msid.find(' ') + 1);
  ASSERT_EQ(b->GetTransceivers().size(), 1u);

  ASSERT_TRUE(base::testwait::Eventually([&] {
    SendRTP(4242);
    return !Tracks().empty();
  }));
  auto t = Tracks().front();
  EXPECT_EQ(t->ID(), trackID);
  EXPECT_EQ(t->StreamID(), streamID);
  EXPECT_EQ(t->SSRC(), 4242u);
  EXPECT_EQ(t->Kind(), RTPCodecType::kVideo);
  EXPECT_EQ(t->PayloadType(), 96);
  auto all = b->GetTransceivers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->Direction(), RTPTransceiverDirection::kSendrecv);
  EXPECT_EQ(all[1]->Receiver(), t->Receiver());
  // The track reads the stream, first packet included.
  interceptor::Attributes attrs;
  auto p = t->ReadRTP(attrs);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.SSRC, 4242u);
  EXPECT_EQ(p->Header.SequenceNumber, 1);
}

// SSRCs the description declares, as media, retransmission or FEC streams, are their
// receivers': identifying them neither reads them nor makes anything.
TEST_F(UndeclaredMedia, DeclaredSSRCsAreLeftAlone) {
  Connect([](std::string sdp) {
    const std::string group = "a=ssrc-group:FID ";
    size_t at = sdp.find(group);
    if (at == std::string::npos) return sdp;
    const std::string primary =
        sdp.substr(at + group.size(), sdp.find(' ', at + group.size()) - at - group.size());
    size_t end = sdp.find("\r\n", at) + 2;
    sdp.insert(end, "a=ssrc-group:FEC-FR " + primary + " 31337\r\na=ssrc:31337 cname:x\r\n");
    return sdp;
  });
  std::vector<SSRC> declared;
  for (const trackDetails& t : trackDetailsFromSDP(nullptr, *b->RemoteDescription()->parsed)) {
    declared.insert(declared.end(), t.ssrcs.begin(), t.ssrcs.end());
    if (t.rtxSsrc) declared.push_back(*t.rtxSsrc);
    if (t.fecSsrc) declared.push_back(*t.fecSsrc);
  }
  ASSERT_EQ(declared.size(), 3u) << offerText;
  EXPECT_EQ(declared[2], 31337u);
  auto session = b->dtlsTransportForTest()->getSRTPSession();
  ASSERT_TRUE(session);
  for (SSRC ssrc : declared) {
    SCOPED_TRACE(ssrc);
    auto stream = (*session)->OpenReadStream(ssrc);
    ASSERT_TRUE(stream);
    // Nothing was sent: a read would wait, so an identification that read would hang here.
    EXPECT_FALSE(b->handleIncomingSSRCForTest(*stream, ssrc));
  }
  EXPECT_EQ(b->GetTransceivers().size(), 1u);
  EXPECT_TRUE(Tracks().empty());
}

// A rid-announced stream is bound to its track once a packet carries its mid and rid; packets
// before it (padding included) are read first by the track, and a repair stream joins the track
// it repairs.
TEST_F(UndeclaredMedia, SimulcastStreamsAreNamedByTheirExtensions) {
  Connect(WithRids);
  const uint8_t mid = ExtensionID(sdesMidURI), rid = ExtensionID(sdesRTPStreamIDURI),
                rsid = ExtensionID(sdesRepairRTPStreamIDURI);
  ASSERT_TRUE(mid && rid && rsid) << offerText;
  SendRTP(500);
  SendRTP(500, {}, true);
  SendRTP(500, {{mid, "0"}, {rid, "lo"}});
  ASSERT_TRUE(base::testwait::Eventually([&] { return !Tracks().empty(); }));
  auto t = Tracks().front();
  EXPECT_EQ(t->RID(), "lo");
  EXPECT_EQ(t->SSRC(), 500u);
  interceptor::Attributes attrs;
  for (uint16_t want : {1, 2, 3}) {
    auto p = t->ReadRTP(attrs);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Header.SequenceNumber, want);
  }
  // A retransmission stream naming the track it repairs: its packets after the one that named it
  // come out of the track unwrapped, as the packets they repair.
  ASSERT_NE(offerText.find("a=rtpmap:97 rtx/90000"), std::string::npos);
  SendRTP(501, {{mid, "0"}, {rsid, "lo"}}, false, 97, {0x00, 0x01, 0x10, 0x44});
  SendRTP(501, {{mid, "0"}, {rsid, "lo"}}, false, 97, {0x00, 0x02, 0x10, 0x55});
  // A read takes a waiting repair before waiting on the stream: each primary packet sent lets
  // one read return, until the repair is there.
  std::optional<rtp::Packet> repaired;
  ASSERT_TRUE(base::testwait::Eventually([&] {
    SendRTP(500);
    auto p = t->ReadRTP(attrs);
    if (p && p->Header.SequenceNumber == 2) repaired = *p;
    return repaired.has_value();
  }));
  EXPECT_EQ(repaired->Header.SSRC, 500u);
  EXPECT_EQ(repaired->Header.PayloadType, 96);
  EXPECT_EQ(repaired->Payload, (std::vector<uint8_t>{0x10, 0x55}));
  EXPECT_EQ(Logged("Incoming unhandled RTP ssrc(%d), OnTrack will not be fired. %v"), 0u);
  EXPECT_EQ(Tracks().size(), 1u);
}

// Ten counted packets without mid and rid end the probe; at most 24 probes run at once and the
// 25th source is dropped with a warning.
TEST_F(UndeclaredMedia, ProbesAreBoundedAndGiveUp) {
  Connect(WithRids);
  const std::string limit = "simulcast probe limit has been reached, new SSRC has been discarded";
  // One source at a time, each waiting in its probe before the next comes.
  for (SSRC ssrc = 1000; ssrc < 1024; ++ssrc) {
    SendRTP(ssrc);
    ASSERT_TRUE(
        base::testwait::Eventually([&] { return b->simulcastProbesForTest() == ssrc - 1000 + 1; }));
  }
  SendRTP(1024);
  ASSERT_TRUE(base::testwait::Eventually([&] { return LoggedMessage(limit) == 1; }));
  EXPECT_EQ(b->simulcastProbesForTest(), 24u);
  // Padding does not count: the probes are still waiting.
  for (int i = 0; i < 20; ++i) {
    for (SSRC ssrc = 1000; ssrc < 1025; ++ssrc) SendRTP(ssrc, {}, true);
  }
  const std::string failed = "incoming SSRC failed Simulcast probing";
  auto failures = [&] {
    size_t n = 0;
    for (const auto& l : sink->Lines()) n += l.message.ends_with(failed);
    return n;
  };
  EXPECT_EQ(failures(), 0u);
  for (int i = 0; i < 10; ++i) {
    for (SSRC ssrc = 1000; ssrc < 1025; ++ssrc) SendRTP(ssrc);
  }
  ASSERT_TRUE(base::testwait::Eventually([&] { return failures() >= 24; })) << failures();
  // The slots are free again; only the source refused before, offered again by its later
  // packets, may be probing now.
  ASSERT_TRUE(base::testwait::Eventually([&] { return b->simulcastProbesForTest() <= 1; }));
  EXPECT_TRUE(Tracks().empty());
}

// A stream of SSRC 0 probes bandwidth: read and dropped by a receiver of its own, no track;
// closing the connection stops that receiver.
TEST_F(UndeclaredMedia, BandwidthProbeIsReadAndDropped) {
  Connect(WithRids);
  ASSERT_TRUE(base::testwait::Eventually([&] {
    SendRTP(0, {}, true);
    return b->nonMediaBandwidthProbeForTest() != nullptr;
  }));
  auto probe = b->nonMediaBandwidthProbeForTest();
  for (int i = 0; i < 50; ++i) SendRTP(0);
  EXPECT_FALSE(b->Close());
  EXPECT_TRUE(probe->stopped());
  // Its reading ends with the connection.
  EXPECT_TRUE(base::testwait::Eventually(
      [&] { return Logged("handleNonMediaBandwidthProbe read exiting: %v") == 1; }));
  EXPECT_TRUE(Tracks().empty());
  EXPECT_EQ(b->GetTransceivers().size(), 1u);
}

// RTCP of unknown sources is kept open, a bounded number at a time: the oldest kept stream is
// closed for a new one, so its source is offered again, while a recent one is not.
TEST_F(UndeclaredMedia, UnclaimedRTCPStreamsAreBounded) {
  Connect(WithRids);
  const std::string_view fmt = "Incoming unhandled RTCP ssrc(%d), OnTrack will not be fired";
  const SSRC first = 7000;
  const size_t n = undeclaredRTCPStreamLimit + 8;
  for (SSRC ssrc = first; ssrc < first + n; ++ssrc) {
    // One at a time, so that none is dropped while offered streams wait to be taken.
    ASSERT_TRUE(base::testwait::Eventually([&] {
      SendRTCP(ssrc);
      return Logged(fmt) >= ssrc - first + 1;
    }));
  }
  const size_t before = Logged(fmt);
  EXPECT_EQ(before, n);
  SendRTCP(first + n - 1);  // kept: no new offer
  SendRTCP(first);          // closed: offered again
  ASSERT_TRUE(base::testwait::Eventually([&] { return Logged(fmt) == before + 1; }));
  EXPECT_EQ(LoggedMessage(base::Sprintf(fmt, first)), 2u);
  EXPECT_EQ(LoggedMessage(base::Sprintf(fmt, first + n - 1)), 1u);
}

}  // namespace
}  // namespace vantrel::webrtc
