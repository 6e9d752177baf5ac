// Our peer connection against headless Chromium: we offer and the page answers, the page offers
// and we answer; channels opened from each side and a negotiated pair carry messages that come
// back intact; an ICE restart from each side keeps the channel carrying; our statistics show the
// connection, the SCTP transport and a succeeded pair, and the browser's count the bytes we sent.
// A second test sends the browser an Opus and a VP8 track from sample tracks and reads its
// statistics and the feedback it sends about them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/http/test_peer.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "rtc/rtp/packetizer.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/webrtc/interceptors.h"
#include "rtc/webrtc/peer_connection_testutil.h"
#include "tests/webrtc/chromium_page.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using Stream = std::shared_ptr<datachannel::ReadWriteCloserDeadliner>;
using testutil::Gathered;
using testutil::Page;
using testutil::SDP;

// Channels the page opened, by label, detached once open.
class Arrivals {
 public:
  explicit Arrivals(PeerConnection& pc) {
    pc.OnDataChannel([this](std::shared_ptr<DataChannel> dc) {
      dc->OnOpen([this, weak = std::weak_ptr<DataChannel>(dc)] {
        auto dc = weak.lock();
        if (!dc) return;
        auto s = dc->DetachWithDeadline();
        std::lock_guard lk(mu_);
        got_[dc->Label()].set_value(s ? *s : nullptr);
      });
    });
  }
  Stream Wait(const std::string& label) {
    std::future<Stream> f;
    {
      std::lock_guard lk(mu_);
      f = got_[label].get_future();
    }
    if (f.wait_for(60s) != std::future_status::ready) return nullptr;
    return f.get();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::promise<Stream>> got_;
};

Stream OpenDetached(PeerConnection& pc, const std::string& label, const DataChannelInit* init) {
  auto dc = pc.CreateDataChannel(label, init);
  if (!dc) return nullptr;
  auto p = std::make_shared<std::promise<Stream>>();
  (*dc)->OnOpen([p, weak = std::weak_ptr<DataChannel>(*dc)] {
    auto dc = weak.lock();
    auto s = dc ? dc->DetachWithDeadline() : base::Result<Stream>(nullptr);
    p->set_value(s ? *s : nullptr);
  });
  auto f = p->get_future();
  if (f.wait_for(60s) != std::future_status::ready) return nullptr;
  return f.get();
}

// Sends random messages (text and binary, one empty, one of many packets) and checks that the
// page's echoes come back byte for byte.
void EchoIntact(datachannel::ReadWriteCloserDeadliner& s) {
  std::vector<std::pair<bool, std::vector<uint8_t>>> sent = {
      {true, {'h', 'i'}},
      {false, base::CryptoRandomBytes(1)},
      {false, {}},
      {false, base::CryptoRandomBytes(65536)},
      {true, std::vector<uint8_t>(5000, 'z')}};
  (void)s.SetReadDeadline(base::RealClock().Now() + 60s);
  std::vector<uint8_t> buf(1 << 17);
  for (const auto& [text, data] : sent) {
    ASSERT_TRUE(s.WriteDataChannel(data, text));
    auto n = s.ReadDataChannel(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(n->isString, text);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n->n)), data);
  }
}

// Reads the page's own messages on a channel it opened.
void PageMessages(datachannel::ReadWriteCloserDeadliner& s) {
  (void)s.SetReadDeadline(base::RealClock().Now() + 60s);
  std::vector<uint8_t> buf(1 << 17);
  auto hello = s.ReadDataChannel(buf);
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->isString);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(hello->n)),
            "hello from the page");
  auto big = s.ReadDataChannel(buf);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->n, 100000u);
  for (size_t i = 0; i < big->n; ++i) ASSERT_EQ(buf[i], i % 251) << i;
}

TEST(WebRTCChromiumTest, BothOffersChannelsRestartsAndStatistics) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed (run scripts/setup)";
  }
  Page page;
  std::string skip;
  if (!page.Start(&skip)) GTEST_SKIP() << skip;

  // We offer.
  auto a = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(a);
  Arrivals at_a(*a);
  DataChannelInit pair;
  pair.Negotiated = true;
  pair.ID = 20;
  auto made = a->CreateDataChannel("ours");
  ASSERT_TRUE(made);
  auto offer = a->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_FALSE(a->SetLocalDescription(*offer));
  std::string answer = page.Ask("answer-offer", 1, SDP(Gathered(*a)), "answer");
  ASSERT_FALSE(answer.empty());
  ASSERT_FALSE(a->SetRemoteDescription({SDPType::kAnswer, answer, nullptr}));
  Stream ours = OpenDetached(*a, "ours-late", nullptr);
  Stream paired = OpenDetached(*a, "pair", &pair);
  ASSERT_TRUE(ours && paired);
  EchoIntact(*ours);
  EchoIntact(*paired);
  page.Send("open", 1, ",\"label\":\"from-page\"");
  Stream theirs = at_a.Wait("from-page");
  ASSERT_TRUE(theirs);
  PageMessages(*theirs);

  OfferOptions restart;
  restart.ICERestart = true;
  auto again = a->CreateOffer(&restart);
  ASSERT_TRUE(again);
  ASSERT_FALSE(a->SetLocalDescription(*again));
  answer = page.Ask("answer-offer", 1, SDP(Gathered(*a)), "answer");
  ASSERT_FALSE(a->SetRemoteDescription({SDPType::kAnswer, answer, nullptr}));
  EchoIntact(*ours);

  StatsReport report = a->GetStats();
  EXPECT_TRUE(report.count(a->ID()));
  auto sctp = std::dynamic_pointer_cast<const SCTPTransportStats>(report["sctpTransport"]);
  ASSERT_TRUE(sctp);
  bool succeeded = false;
  for (const auto& [id, r] : report) {
    if (auto p = std::dynamic_pointer_cast<const ICECandidatePairStats>(r)) {
      succeeded |= p->State == "succeeded";
    }
  }
  EXPECT_TRUE(succeeded);
  page.Send("stats", 1);
  auto theirStats = page.Next();
  ASSERT_TRUE(theirStats && (*theirStats)["kind"] == "stats");
  EXPECT_GE((*theirStats)["bytesReceived"].get<uint64_t>(), sctp->BytesSent)
      << "the browser counts at least the SCTP bytes we sent";

  // The page offers.
  auto b = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(b);
  Arrivals at_b(*b);
  std::string their_offer = page.Ask("make-offer", 2, "", "offer");
  ASSERT_FALSE(b->SetRemoteDescription({SDPType::kOffer, their_offer, nullptr}));
  auto our_answer = b->CreateAnswer();
  ASSERT_TRUE(our_answer) << our_answer.error().Message();
  ASSERT_FALSE(b->SetLocalDescription(*our_answer));
  page.Send("apply-answer", 2, SDP(Gathered(*b)));
  auto applied = page.Next();
  ASSERT_TRUE(applied && (*applied)["kind"] == "applied") << (applied ? applied->dump() : "");
  Stream first = at_b.Wait("from-page-first");
  Stream b_ours = OpenDetached(*b, "ours-b", nullptr);
  Stream b_pair = OpenDetached(*b, "pair", &pair);
  ASSERT_TRUE(first && b_ours && b_pair);
  EchoIntact(*first);
  EchoIntact(*b_ours);
  EchoIntact(*b_pair);

  their_offer = page.Ask("make-offer", 2, ",\"restart\":true", "offer");
  ASSERT_FALSE(b->SetRemoteDescription({SDPType::kOffer, their_offer, nullptr}));
  our_answer = b->CreateAnswer();
  ASSERT_TRUE(our_answer);
  ASSERT_FALSE(b->SetLocalDescription(*our_answer));
  page.Send("apply-answer", 2, SDP(Gathered(*b)));
  applied = page.Next();
  ASSERT_TRUE(applied && (*applied)["kind"] == "applied");
  EchoIntact(*b_ours);

  for (auto& s : {ours, paired, theirs, first, b_ours, b_pair}) (void)s->Close();
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
  EXPECT_EQ(page.Finish(), 0);
}

// What the browser sends back about one of our senders, read through the interceptor chain.
struct Feedback {
  std::atomic<int> reports{0}, nacks{0}, plis{0};
};

void ReadFeedback(RTPSender& sender, Feedback& fb, const std::atomic<bool>& stop) {
  std::vector<uint8_t> buf(1500);
  auto reader = sender.rtcpReader();
  if (!reader) return;
  while (!stop.load()) {
    (void)sender.SetReadDeadline(base::RealClock().Now() + 200ms);
    interceptor::Attributes attrs;
    auto n = reader->Read(buf, attrs);
    if (!n) continue;
    auto pkts = rtp::rtcp::Unmarshal(std::span(buf.data(), *n));
    if (!pkts) continue;
    for (const auto& p : *pkts) {
      if (dynamic_cast<const rtp::rtcp::ReceiverReport*>(p.get())) ++fb.reports;
      if (dynamic_cast<const rtp::rtcp::TransportLayerNack*>(p.get())) ++fb.nacks;
      if (dynamic_cast<const rtp::rtcp::PictureLossIndication*>(p.get())) ++fb.plis;
    }
  }
}

TEST(WebRTCChromiumTest, ReceivesOurOpusAndVP8Tracks) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed (run scripts/setup)";
  }
  Page page;
  std::string skip;
  if (!page.Start(&skip)) GTEST_SKIP() << skip;

  // Real VP8 frames from the browser's own encoder; Opus frames of silence (20 ms, CELT).
  page.Send("encode-vp8", 0, ",\"count\":120");
  auto encoded = page.Next();
  ASSERT_TRUE(encoded && (*encoded)["kind"] == "frames") << (encoded ? encoded->dump() : "");
  std::vector<std::string> frames;
  for (const auto& f : (*encoded)["frames"]) {
    auto raw = base::text::Base64Decode(f.get<std::string>());
    ASSERT_TRUE(raw);
    frames.push_back(*raw);
  }
  ASSERT_FALSE(frames.empty());
  const std::vector<uint8_t> silence = {0xf8, 0xff, 0xfe};

  auto a = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(a);
  using D = RTPTransceiverDirection;
  auto audio = a->AddTransceiverFromKind(RTPCodecType::kAudio, {{D::kSendonly, {}}});
  auto video = a->AddTransceiverFromKind(RTPCodecType::kVideo, {{D::kSendonly, {}}});
  ASSERT_TRUE(audio && video);
  // The VP8 sample track starts its sequence numbers at a known place, so that the stream the
  // test packetizes later can go on past them (SRTP refuses to protect an index twice).
  static constexpr uint16_t kFirstSeq = 1000, kLaterSeq = 3000;
  auto vp8Track =
      TrackLocalStaticSample::New({"video/VP8", 90000, 0, "", {}}, "video", "stream",
                                  {[](TrackLocalStaticRTP& t) { t.initialSeqNumber = kFirstSeq; }});
  ASSERT_TRUE(vp8Track);
  ASSERT_FALSE((*video)->Sender()->ReplaceTrack(*vp8Track));
  auto offer = a->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  ASSERT_FALSE(a->SetLocalDescription(*offer));
  std::string answer = page.Ask("answer-offer", 1, SDP(Gathered(*a)), "answer");
  ASSERT_FALSE(answer.empty());
  ASSERT_FALSE(a->SetRemoteDescription({SDPType::kAnswer, answer, nullptr}));
  EXPECT_EQ((*audio)->CurrentDirection(), D::kSendonly);
  EXPECT_EQ((*video)->CurrentDirection(), D::kSendonly);
  ASSERT_TRUE(base::testwait::Eventually(
      [&] { return a->ConnectionState() == PeerConnectionState::kConnected; }));

  Feedback audioFB, videoFB;
  std::atomic<bool> stop{false};
  std::thread audioReader([&] { ReadFeedback(*(*audio)->Sender(), audioFB, stop); });
  std::thread videoReader([&] { ReadFeedback(*(*video)->Sender(), videoFB, stop); });
  // The readers end with the test, whichever way it leaves.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& a;
    std::thread& b;
    ~Joiner() {
      stop.store(true);
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } joiner{stop, audioReader, videoReader};

  auto opus = std::static_pointer_cast<TrackLocalStaticSample>((*audio)->Sender()->Track());
  auto vp8 = *vp8Track;
  const SSRC videoSSRC = (*video)->Sender()->GetParameters().Encodings[0].SSRC;
  auto frameBytes = [&](size_t i) {
    const std::string& f = frames[i % frames.size()];
    return std::span(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  };
  // Real-time pacing: the browser plays what it receives against its own clock. Audio every
  // 20 ms, a video frame whenever a 33 ms frame time has begun.
  auto play = [&](size_t ticks, const std::function<void(size_t)>& videoFrame) {
    const auto start = std::chrono::steady_clock::now();
    size_t next = 0;
    for (size_t tick = 0; tick < ticks; ++tick) {
      EXPECT_FALSE(opus->WriteSample(silence, 20ms));
      for (; next * 33 <= tick * 20; ++next) videoFrame(next);
      std::this_thread::sleep_until(start + (tick + 1) * 20ms);
    }
  };
  play(150, [&](size_t i) { EXPECT_FALSE(vp8->WriteSample(frameBytes(i), 33ms)); });

  page.Send("media-stats", 1);
  auto stats = page.Next();
  ASSERT_TRUE(stats && (*stats)["kind"] == "media-stats") << (stats ? stats->dump() : "");
  bool sawAudio = false, sawVideo = false;
  for (const auto& in : (*stats)["inbound"]) {
    if (in["kind"] == "audio") {
      sawAudio = true;
      EXPECT_EQ(in["ssrc"].get<uint32_t>(), (*audio)->Sender()->GetParameters().Encodings[0].SSRC);
      EXPECT_GT(in["packetsReceived"].get<uint64_t>(), 100u) << in.dump();
      EXPECT_GT(in["totalSamplesReceived"].get<uint64_t>(), 0u) << in.dump();
    } else if (in["kind"] == "video") {
      sawVideo = true;
      EXPECT_EQ(in["ssrc"].get<uint32_t>(), videoSSRC);
      EXPECT_GT(in["packetsReceived"].get<uint64_t>(), 60u) << in.dump();
      EXPECT_GT(in["framesDecoded"].get<uint64_t>(), 30u) << in.dump();
    }
  }
  EXPECT_TRUE(sawAudio && sawVideo) << stats->dump();

  // The video goes on from an RTP track that this test packetizes itself, losing every 25th
  // packet before it reaches the sender: the browser asks for the gaps again. The sample track
  // sent far fewer than kLaterSeq - kFirstSeq packets.
  {
    auto [sentStats, ok] = lookupStats(a->ID());
    ASSERT_TRUE(ok && sentStats);
    auto sent = sentStats->Get(videoSSRC);
    ASSERT_TRUE(sent);
    ASSERT_LT(sent->PacketsSent, uint64_t{kLaterSeq - kFirstSeq});
  }
  auto rtpTrack = TrackLocalStaticRTP::New({"video/VP8", 90000, 0, "", {}}, "video-rtp", "s");
  ASSERT_TRUE(rtpTrack);
  ASSERT_FALSE((*video)->Sender()->ReplaceTrack(*rtpTrack));
  rtp::Packetizer packetizer(1200, 96, videoSSRC, std::make_shared<rtp::VP8Payloader>(true),
                             rtp::NewFixedSequencer(kLaterSeq), 90000);
  size_t packets = 0, frameIndex = 0;
  // Played a second at a time until the browser has asked (at most 20 s).
  for (int second = 0; second < 20 && videoFB.nacks.load() == 0; ++second) {
    play(50, [&](size_t) {
      for (rtp::Packet& p : packetizer.Packetize(frameBytes(frameIndex++), 3000)) {
        if (++packets % 25 == 0) continue;
        const std::vector<uint8_t> wire = p.Marshal();
        base::Error err = (*rtpTrack)->Write(wire).err;
        EXPECT_FALSE(err) << err.Message();
      }
    });
  }
  EXPECT_GT(videoFB.nacks.load(), 0);

  stop.store(true);
  audioReader.join();
  videoReader.join();
  // Receiver reports for our streams reach the chain, and the NACKs count in its statistics.
  EXPECT_GT(audioFB.reports.load() + videoFB.reports.load(), 0);
  auto [chainStats, found] = lookupStats(a->ID());
  ASSERT_TRUE(found && chainStats);
  auto videoStats = chainStats->Get(videoSSRC);
  ASSERT_TRUE(videoStats);
  EXPECT_GT(videoStats->NACKsReceived, 0u);
  EXPECT_GT(videoStats->PacketsSent, 100u);

  EXPECT_FALSE(a->Close());
  EXPECT_EQ(page.Finish(), 0);
}

}  // namespace
}  // namespace vantrel::webrtc
