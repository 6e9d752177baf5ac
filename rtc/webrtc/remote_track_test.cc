// Two peer connections of one process over loopback: what one sends arrives on the other's
// remote tracks, and renegotiation keeps or replaces the receivers.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/io.h"
#include "rtc/rtp/packet.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/webrtc/peer_connection.h"
#include "rtc/webrtc/peer_connection_testutil.h"
#include "rtc/webrtc/rtp_receiver.h"
#include "rtc/webrtc/rtp_sender.h"
#include "rtc/webrtc/track_local.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using D = RTPTransceiverDirection;

// What the OnTrack handler saw: each announced track with the first packets read from it.
struct Arrivals {
  struct Got {
    std::shared_ptr<TrackRemote> track;
    std::shared_ptr<RTPReceiver> receiver;
    std::vector<rtp::Packet> packets;
    bool done = false;
  };
  std::mutex mu;
  std::vector<Got> got;

  void Install(PeerConnection& pc, size_t packetsEach) {
    pc.OnTrack([this, packetsEach](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTPReceiver> r) {
      size_t index;
      {
        std::lock_guard lk(mu);
        index = got.size();
        got.push_back({t, r, {}, false});
      }
      for (size_t i = 0; i < packetsEach; ++i) {
        interceptor::Attributes a;
        auto p = t->ReadRTP(a);
        if (!p) break;
        std::lock_guard lk(mu);
        got[index].packets.push_back(std::move(*p));
      }
      std::lock_guard lk(mu);
      got[index].done = true;
    });
  }
  bool AllDone(size_t n) {
    std::lock_guard lk(mu);
    return got.size() == n && DoneLocked();
  }
  bool AllDone() {
    std::lock_guard lk(mu);
    return DoneLocked();
  }
  bool DoneLocked() const {
    for (const Got& g : got) {
      if (!g.done) return false;
    }
    return true;
  }
};

// Writes a frame on each track until done() holds: a VP8 key frame that takes several
// packets, or an audio frame that fits in one.
bool WriteUntil(const std::vector<std::shared_ptr<TrackLocalStaticSample>>& tracks,
                const std::function<bool()>& done) {
  std::vector<uint8_t> video(2500, 0x55);
  video[0] = 0x10;
  const std::vector<uint8_t> audio(120, 0x33);
  return base::testwait::Eventually([&] {
    for (const auto& t : tracks) {
      (void)t->WriteSample(t->Kind() == RTPCodecType::kVideo ? video : audio, 20ms);
    }
    return done();
  });
}

// a sends, b receives.
class RemoteTrack : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(a && b); }
  // A send-only transceiver of the kind on a, with its sample track.
  std::shared_ptr<RTPTransceiver> Sending(RTPCodecType kind) {
    auto t = a->AddTransceiverFromKind(kind, {{D::kSendonly, {}}});
    return t ? *t : nullptr;
  }
  static std::shared_ptr<TrackLocalStaticSample> SampleTrack(const RTPTransceiver& t) {
    return std::static_pointer_cast<TrackLocalStaticSample>(t.Sender()->Track());
  }

  // Closing ends every read of the handlers, which write into arrivals.
  void TearDown() override {
    if (a) (void)a->Close();
    if (b) (void)b->Close();
    EXPECT_TRUE(base::testwait::Eventually([&] { return arrivals.AllDone(); }));
  }

  Arrivals arrivals;
  std::shared_ptr<PeerConnection> a = testutil::NewPC(testutil::DetachingLoopback());
  std::shared_ptr<PeerConnection> b = testutil::NewPC(testutil::DetachingLoopback());
};

TEST_F(RemoteTrack, SentTracksArriveThroughOnTrackAndReadRTP) {
  arrivals.Install(*b, 5);
  auto video = Sending(RTPCodecType::kVideo);
  auto audio = Sending(RTPCodecType::kAudio);
  ASSERT_TRUE(video && audio);
  ASSERT_FALSE(testutil::Negotiate(*a, *b));

  auto vs = SampleTrack(*video);
  auto as = SampleTrack(*audio);
  ASSERT_TRUE(WriteUntil({vs, as}, [&] { return arrivals.AllDone(2); })) << [&] {
    std::lock_guard lk(arrivals.mu);
    std::string s;
    for (const auto& g : arrivals.got) {
      s += std::string(String(g.track->Kind())) + " " + std::to_string(g.packets.size()) + "; ";
    }
    return s;
  }();

  const RTPSendParameters vp = video->Sender()->GetParameters();
  const RTPSendParameters ap = audio->Sender()->GetParameters();
  std::lock_guard lk(arrivals.mu);
  for (const Arrivals::Got& g : arrivals.got) {
    const bool isVideo = g.track->Kind() == RTPCodecType::kVideo;
    SCOPED_TRACE(isVideo ? "video" : "audio");
    const auto& sent = isVideo ? vs : as;
    const SSRC ssrc = isVideo ? vp.Encodings[0].SSRC : ap.Encodings[0].SSRC;
    EXPECT_EQ(g.track->SSRC(), ssrc);
    EXPECT_EQ(g.track->ID(), sent->ID());
    EXPECT_EQ(g.track->StreamID(), sent->StreamID());
    EXPECT_EQ(g.track->Codec().MimeType, isVideo ? "video/VP8" : "audio/opus");
    EXPECT_EQ(g.receiver->Track(), g.track);
    if (isVideo) { EXPECT_EQ(g.track->rtxSSRC(), vp.Encodings[0].RTX.SSRC); }
    ASSERT_EQ(g.packets.size(), 5u);
    for (size_t i = 0; i < g.packets.size(); ++i) {
      EXPECT_EQ(g.packets[i].Header.SSRC, ssrc);
      EXPECT_EQ(g.packets[i].Header.PayloadType, isVideo ? 96 : 111);
      // In order and without gaps on loopback.
      if (i > 0) {
        EXPECT_EQ(static_cast<uint16_t>(g.packets[i - 1].Header.SequenceNumber + 1),
                  g.packets[i].Header.SequenceNumber);
      }
    }
  }
  // The receiving side reports what it read.
  StatsReport report = b->GetStats();
  auto in = std::dynamic_pointer_cast<const InboundRTPStreamStats>(
      report["inbound-rtp-" + std::to_string(vp.Encodings[0].SSRC)]);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Kind, "video");
  EXPECT_EQ(in->Mid, video->Mid());
  EXPECT_GE(in->PacketsReceived, 5u);

  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
  // Closing ends the tracks.
  std::vector<uint8_t> buf(1500);
  interceptor::Attributes attrs;
  auto n = arrivals.got[0].track->Read(buf, attrs);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kEOF));
}

// A connection of data channels alone runs nothing of SRTP; a track negotiated later starts it,
// and its media arrives.
TEST_F(RemoteTrack, SRTPStartsOnlyOnceARenegotiationBringsMedia) {
  arrivals.Install(*b, 3);
  ASSERT_TRUE(a->CreateDataChannel("data"));
  ASSERT_FALSE(testutil::Negotiate(*a, *b));
  for (auto* pc : {&a, &b}) {
    ASSERT_TRUE(base::testwait::Eventually(
        [&] { return (*pc)->ConnectionState() == PeerConnectionState::kConnected; }));
  }
  for (auto* pc : {&a, &b}) {
    auto dtls = (*pc)->dtlsTransportForTest();
    EXPECT_FALSE(dtls->getSRTPSession()) << "SRTP started without media";
    EXPECT_FALSE(dtls->srtpReadySignal().Raised());
  }

  auto video = Sending(RTPCodecType::kVideo);
  ASSERT_TRUE(video);
  ASSERT_FALSE(testutil::Negotiate(*a, *b));
  ASSERT_TRUE(WriteUntil({SampleTrack(*video)}, [&] { return arrivals.AllDone(1); }));
  EXPECT_TRUE(a->dtlsTransportForTest()->getSRTPSession());
  EXPECT_TRUE(b->dtlsTransportForTest()->getSRTPSession());
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// a offers again, its stream of SSRC old announced as fresh; b applies the offer and answers.
void MoveSSRC(PeerConnection& a, PeerConnection& b, SSRC old, SSRC fresh) {
  auto offer = a.CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_FALSE(a.SetLocalDescription(*offer));
  auto local = testutil::GatheredLocal(a);
  ASSERT_TRUE(local);
  std::string sdp = ReplaceAll(local->SDP, "a=ssrc:" + std::to_string(old) + " ",
                               "a=ssrc:" + std::to_string(fresh) + " ");
  sdp = ReplaceAll(sdp, "FID " + std::to_string(old) + " ", "FID " + std::to_string(fresh) + " ");
  ASSERT_NE(sdp, local->SDP);
  ASSERT_FALSE(b.SetRemoteDescription({SDPType::kOffer, sdp, nullptr}));
  auto answer = b.CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(b.SetLocalDescription(*answer));
}

TEST_F(RemoteTrack, RenegotiationKeepsAReceiverWhoseTrackStaysAndReplacesOneWhoseTrackWent) {
  arrivals.Install(*b, 1);
  auto video = Sending(RTPCodecType::kVideo);
  ASSERT_TRUE(video);
  ASSERT_FALSE(testutil::Negotiate(*a, *b));
  auto vs = SampleTrack(*video);
  ASSERT_TRUE(WriteUntil({vs}, [&] { return arrivals.AllDone(1); }));
  auto bt = b->GetTransceivers();
  ASSERT_EQ(bt.size(), 1u);
  const std::shared_ptr<RTPReceiver> first = bt[0]->Receiver();
  const std::shared_ptr<TrackRemote> firstTrack = first->Track();
  ASSERT_TRUE(firstTrack);

  // The same track offered again: the receiver and its track stay.
  ASSERT_FALSE(testutil::Negotiate(*a, *b));
  EXPECT_EQ(bt[0]->Receiver(), first);
  EXPECT_EQ(first->Track(), firstTrack);
  EXPECT_FALSE(first->stopped());

  // An offer whose section announces another SSRC: the old track is gone.
  const SSRC old = video->Sender()->GetParameters().Encodings[0].SSRC;
  const SSRC fresh = old == 1234567 ? 7654321 : 1234567;
  ASSERT_NO_FATAL_FAILURE(MoveSSRC(*a, *b, old, fresh));

  const std::shared_ptr<RTPReceiver> second = bt[0]->Receiver();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->stopped());
  EXPECT_EQ(second->Kind(), RTPCodecType::kVideo);
  auto secondTrack = second->Track();
  ASSERT_TRUE(secondTrack);
  EXPECT_EQ(secondTrack->SSRC(), fresh);
  EXPECT_EQ(secondTrack->ID(), vs->ID());
  EXPECT_EQ(b->GetReceivers(), std::vector<std::shared_ptr<RTPReceiver>>{second});
  // The new receiver starts on the operations queue; the old track reads end of stream.
  EXPECT_TRUE(base::testwait::Eventually([&] { return second->haveReceived(); }));
  std::vector<uint8_t> buf(1500);
  interceptor::Attributes attrs;
  auto n = firstTrack->Read(buf, attrs);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kEOF));

  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
}

// A peer that moves a track to a new SSRC sends on it before its new offer arrives (a browser
// does, from its own offer on): the stream is probed as one no description declared until the
// offer's receiver takes it over. From then on it is the receiver's alone: the probe stops reading
// it and leaves its binding, so the receiver's track gets the packets and a loss on the stream is
// still asked for again.
TEST_F(RemoteTrack, AStreamProbedBeforeItsOfferIsTheNewReceiversAlone) {
  EXPECT_FALSE(b->Close());
  auto sink = std::make_shared<base::MemorySink>();
  b = testutil::NewPC(testutil::DetachingLoopback(sink));
  ASSERT_TRUE(b);
  auto video = Sending(RTPCodecType::kVideo);
  // Two sections, so that a stream of an unknown SSRC is probed rather than given to the one.
  ASSERT_TRUE(video && Sending(RTPCodecType::kAudio));
  ASSERT_FALSE(testutil::Negotiate(*a, *b));
  ASSERT_TRUE(base::testwait::Eventually([&] {
    return a->dtlsTransportForTest()->srtpReadySignal().Raised() &&
           b->dtlsTransportForTest()->srtpReadySignal().Raised();
  }));
  auto rtpSession = a->dtlsTransportForTest()->getSRTPSession();
  auto rtcpSession = a->dtlsTransportForTest()->getSRTCPSession();
  ASSERT_TRUE(rtpSession && rtcpSession);
  const SSRC old = video->Sender()->GetParameters().Encodings[0].SSRC;
  const SSRC fresh = old == 1234567 ? 7654321 : 1234567;
  auto send = [&](uint16_t seq) {
    rtp::Header h;
    h.PayloadType = 96;  // VP8
    h.SequenceNumber = seq;
    h.Timestamp = 3000u * seq;
    h.SSRC = fresh;
    ASSERT_TRUE((*rtpSession)->Write(rtp::MarshalPacket(h, std::vector<uint8_t>{0x10, 1, 2})));
  };

  // Three packets before the offer: b probes the stream and waits for more.
  for (uint16_t seq = 1; seq <= 3; ++seq) send(seq);
  ASSERT_TRUE(base::testwait::Eventually([&] { return b->simulcastProbesForTest() == 1; }));
  ASSERT_NO_FATAL_FAILURE(MoveSSRC(*a, *b, old, fresh));
  auto receiver = b->GetTransceivers()[0]->Receiver();
  ASSERT_TRUE(base::testwait::Eventually([&] { return receiver->haveReceived(); }));
  auto track = receiver->Track();
  ASSERT_TRUE(track && track->SSRC() == fresh);

  // The probe takes at most the packet it was waiting for when the receiver took over.
  for (uint16_t seq = 4; seq <= 43; ++seq) send(seq);
  ASSERT_TRUE(base::testwait::Eventually([&] { return b->simulcastProbesForTest() == 0; }));
  std::set<uint16_t> got;
  auto readUntil = [&](uint16_t last) -> ::testing::AssertionResult {
    interceptor::Attributes attrs;
    while (!got.count(last)) {
      (void)track->SetReadDeadline(base::RealClock().Now() + base::testwait::kPatience);
      auto p = track->ReadRTP(attrs);
      if (!p) {
        std::string seen;
        for (uint16_t s : got) seen += " " + std::to_string(s);
        return ::testing::AssertionFailure()
               << "reading for " << last << ": " << p.error().Message() << "; read:" << seen;
      }
      got.insert(p->Header.SequenceNumber);
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(readUntil(43));
  size_t missing = 0;
  for (uint16_t seq = 4; seq <= 43; ++seq) missing += !got.count(seq);
  EXPECT_LE(missing, 1u);

  // A loss after the switch is reported to the sender.
  auto reports = (*rtcpSession)->OpenReadStream(fresh);
  ASSERT_TRUE(reports);
  send(44);
  send(48);
  ASSERT_TRUE(readUntil(48));
  bool asked = false;
  const auto until = base::RealClock().Now() + base::testwait::kPatience;
  std::vector<uint8_t> buf(1500);
  while (!asked && base::RealClock().Now() < until) {
    (*reports)->SetReadDeadline(base::RealClock().Now() + 200ms);
    auto n = (*reports)->Read(buf);
    if (!n) continue;
    auto pkts = rtp::rtcp::Unmarshal(std::span<const uint8_t>(buf.data(), *n));
    if (!pkts) continue;
    for (const auto& p : *pkts) {
      auto nack = std::dynamic_pointer_cast<rtp::rtcp::TransportLayerNack>(p);
      if (!nack || nack->MediaSSRC != fresh) continue;
      for (const auto& pair : nack->Nacks) {
        for (uint16_t seq : pair.PacketList()) asked |= seq == 46;
      }
    }
  }
  EXPECT_TRUE(asked) << "no NACK for the packets lost on the new stream";
  for (const auto& line : sink->Lines()) {
    EXPECT_EQ(line.message.find("incoming SSRC failed Simulcast probing"), std::string::npos)
        << line.message;
  }
}

TEST_F(RemoteTrack, StopClosesTheStreamsOfAStartThatFailedPartWay) {
  ASSERT_TRUE(Sending(RTPCodecType::kVideo));
  ASSERT_FALSE(testutil::Negotiate(*a, *b));
  auto dtls = b->dtlsTransportForTest();
  ASSERT_TRUE(base::testwait::Eventually([&] { return dtls->srtpReadySignal().Raised(); }));
  auto session = dtls->getSRTPSession();
  ASSERT_TRUE(session);

  // The first encoding binds its streams, the second has no track: the start fails.
  auto receiver = NewAPI()->NewRTPReceiver(RTPCodecType::kVideo, dtls);
  ASSERT_TRUE(receiver);
  RTPReceiveParameters one, two;
  one.Encodings = {RTPDecodingParameters{"", 111, {}, {}}};
  two.Encodings = {one.Encodings[0], RTPDecodingParameters{"", 222, {}, {}}};
  (*receiver)->configureReceive(one);
  EXPECT_TRUE(base::Is((*receiver)->startReceive(two), errRTPReceiverWithSSRCTrackStreamNotFound));
  EXPECT_FALSE((*receiver)->haveReceived());
  auto bound = (*session)->OpenReadStream(111);  // the receiver's own
  ASSERT_TRUE(bound);

  // Stop closes it although the receiver never started: the session then makes a new one.
  EXPECT_FALSE((*receiver)->Stop());
  auto after = (*session)->OpenReadStream(111);
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *bound);
}

}  // namespace
}  // namespace vantrel::webrtc
