// Two peer connections of one process over loopback: what one sends arrives on the other's
// remote tracks, and renegotiation keeps or replaces the receivers.
#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/io.h"
#include "rtc/rtp/packet.h"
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
    if (isVideo) EXPECT_EQ(g.track->rtxSSRC(), vp.Encodings[0].RTX.SSRC);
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

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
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
  auto offer = a->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_FALSE(a->SetLocalDescription(*offer));
  auto local = testutil::GatheredLocal(*a);
  ASSERT_TRUE(local);
  std::string sdp = ReplaceAll(local->SDP, "a=ssrc:" + std::to_string(old) + " ",
                               "a=ssrc:" + std::to_string(fresh) + " ");
  sdp = ReplaceAll(sdp, "FID " + std::to_string(old) + " ", "FID " + std::to_string(fresh) + " ");
  ASSERT_NE(sdp, local->SDP);
  ASSERT_FALSE(b->SetRemoteDescription({SDPType::kOffer, sdp, nullptr}));
  auto answer = b->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(b->SetLocalDescription(*answer));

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
