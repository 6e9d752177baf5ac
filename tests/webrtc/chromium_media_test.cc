// Headless Chromium sends its fake camera and microphone to our peer connection. We announce the
// remote audio and video tracks, read RTP from both, and the VP8 frames reassemble: a key frame
// first, consecutive picture ids, sizes a camera gives; the Opus packets carry the payload type
// we negotiated. A three-encoding simulcast offer is told apart by probing its mid and rid header
// extensions into three tracks. A renegotiation that moves the video to new SSRCs under the same
// mid replaces the receiver: a new video track, while the audio track stays. While the browser
// sends, our transport-wide congestion control feedback reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/eventually_test.h"
#include "base/io.h"
#include "base/text.h"
#include "rtc/rtp/packet.h"
#include "rtc/rtp/rtcp.h"
#include "rtc/webrtc/interceptors.h"
#include "rtc/webrtc/peer_connection_testutil.h"
#include "rtc/webrtc/rtp_receiver.h"
#include "tests/webrtc/chromium_page.h"
#include "tests/webrtc/vp8_frames.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using testutil::Gathered;
using testutil::Page;
using testutil::SDP;

// Counts the transport-wide feedback our chain writes. It sits first in the chain, so that the
// feedback interceptor's writes pass through it on their way out; the writer it wraps lets the
// test ask for a key frame.
struct FeedbackCount {
  std::atomic<int> packets{0}, reported{0};
  std::mutex mu;
  std::set<uint32_t> mediaSSRCs;
  std::shared_ptr<interceptor::RTCPWriter> writer;

  bool AskKeyFrame(SSRC media) {
    std::shared_ptr<interceptor::RTCPWriter> w;
    {
      std::lock_guard lk(mu);
      w = writer;
    }
    auto pli = std::make_shared<rtp::rtcp::PictureLossIndication>();
    pli->MediaSSRC = media;
    interceptor::Attributes a;
    return w && w->Write({pli}, a).has_value();
  }
};

class CountFeedback final : public interceptor::Interceptor {
 public:
  explicit CountFeedback(std::shared_ptr<FeedbackCount> c) : c_(std::move(c)) {}
  std::shared_ptr<interceptor::RTCPWriter> BindRTCPWriter(
      std::shared_ptr<interceptor::RTCPWriter> writer) override {
    {
      std::lock_guard lk(c_->mu);
      c_->writer = writer;
    }
    return std::make_shared<interceptor::RTCPWriterFunc>(
        [c = c_, writer](const std::vector<std::shared_ptr<rtp::rtcp::Packet>>& pkts,
                         interceptor::Attributes& a) {
          for (const auto& p : pkts) {
            if (auto cc = std::dynamic_pointer_cast<rtp::rtcp::TransportLayerCC>(p)) {
              ++c->packets;
              c->reported += cc->PacketStatusCount;
              std::lock_guard lk(c->mu);
              c->mediaSSRCs.insert(cc->MediaSSRC);
            }
          }
          return writer->Write(pkts, a);
        });
  }

 private:
  std::shared_ptr<FeedbackCount> c_;
};

class CountFeedbackFactory final : public interceptor::Factory {
 public:
  explicit CountFeedbackFactory(std::shared_ptr<FeedbackCount> c) : c_(std::move(c)) {}
  base::Result<std::shared_ptr<interceptor::Interceptor>> NewInterceptor(
      const std::string&) override {
    return std::shared_ptr<interceptor::Interceptor>(std::make_shared<CountFeedback>(c_));
  }
  std::string Name() const override { return "count-feedback"; }

 private:
  std::shared_ptr<FeedbackCount> c_;
};

// A peer connection on loopback with the default media engine and chain, behind the counter.
std::shared_ptr<PeerConnection> NewReceivingPC(std::shared_ptr<FeedbackCount> count) {
  auto api = NewAPI({WithSettingEngine(testutil::DetachingLoopback()), [count](API& api) {
                       api.mediaEngine = std::make_shared<MediaEngine>();
                       EXPECT_FALSE(api.mediaEngine->RegisterDefaultCodecs());
                       api.interceptorRegistry = std::make_shared<interceptor::Registry>();
                       api.interceptorRegistry->Add(std::make_shared<CountFeedbackFactory>(count));
                       EXPECT_FALSE(RegisterDefaultInterceptorsWithOptions(
                           *api.mediaEngine, *api.interceptorRegistry));
                     }});
  auto pc = api->NewPeerConnection({});
  return pc ? *pc : nullptr;
}

// What one remote track delivered, read on its own thread until the test stops it or the track
// ends.
struct Received {
  std::shared_ptr<TrackRemote> track;
  RTPCodecType kind{};
  SSRC ssrc = 0;
  std::string rid, id, streamID, mime;
  PayloadType codecPayloadType = 0;

  std::mutex mu;
  size_t packets = 0, bytes = 0, repaired = 0;
  std::set<uint8_t> payloadTypes;
  std::vector<uint32_t> timestamps;  // audio
  testutil::VP8Assembler vp8;
  std::vector<testutil::VP8Frame> frames;
  std::string error;  // how reading ended, when not stopped by the test
  bool ended = false;

  size_t Frames() {
    std::lock_guard lk(mu);
    return frames.size();
  }
  size_t Packets() {
    std::lock_guard lk(mu);
    return packets;
  }
};

// Every track OnTrack announces, with a reader for each. The state outlives this object for a
// callback that comes late; once stopped, new tracks are kept but not read.
class Tracks {
 public:
  explicit Tracks(PeerConnection& pc) : s_(std::make_shared<State>()) {
    pc.OnTrack([s = s_](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTPReceiver>) {
      auto r = std::make_shared<Received>();
      r->track = t;
      r->kind = t->Kind();
      r->ssrc = t->SSRC();
      r->rid = t->RID();
      r->id = t->ID();
      r->streamID = t->StreamID();
      r->mime = t->Codec().MimeType;
      r->codecPayloadType = t->PayloadType();
      std::lock_guard lk(s->mu);
      s->got.push_back(r);
      if (!s->stop.load()) s->readers.emplace_back([s, r] { Read(*s, *r); });
      s->cv.notify_all();
    });
  }
  ~Tracks() { Stop(); }

  // Ends the readers; what they read stays.
  void Stop() {
    std::vector<std::thread> readers;
    {
      std::lock_guard lk(s_->mu);
      s_->stop.store(true);
      readers.swap(s_->readers);
    }
    for (auto& t : readers) t.join();
  }

  // Waits until n tracks were announced in all (60 s at most); those there are.
  std::vector<std::shared_ptr<Received>> Wait(size_t n) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, 60s, [&] { return s_->got.size() >= n; });
    return s_->got;
  }
  std::vector<std::shared_ptr<Received>> All() {
    std::lock_guard lk(s_->mu);
    return s_->got;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Received>> got;
    std::vector<std::thread> readers;
    std::atomic<bool> stop{false};
  };

  static void Read(State& s, Received& r) {
    std::vector<uint8_t> buf(1500);
    while (!s.stop.load()) {
      (void)r.track->SetReadDeadline(base::RealClock().Now() + 200ms);
      interceptor::Attributes attrs;
      auto n = r.track->Read(buf, attrs);
      if (!n) {
        if (s.stop.load()) return;
        if (base::Is(n.error(), base::kEOF)) {
          std::lock_guard lk(r.mu);
          r.ended = true;
          return;
        }
        continue;  // the read deadline
      }
      rtp::Packet p;
      if (base::Error err = p.Unmarshal(std::span(buf.data(), *n))) {
        std::lock_guard lk(r.mu);
        r.error = err.Message();
        continue;
      }
      std::lock_guard lk(r.mu);
      ++r.packets;
      if (attrs.contains("rtx_ssrc")) ++r.repaired;
      r.bytes += *n;
      r.payloadTypes.insert(p.Header.PayloadType);
      if (r.kind == RTPCodecType::kAudio) {
        r.timestamps.push_back(p.Header.Timestamp);
      } else {
        for (auto& f : r.vp8.Push(p)) r.frames.push_back(std::move(f));
      }
    }
  }

  std::shared_ptr<State> s_;
};

// The payload type a description gives a codec ("opus/48000"), -1 when none.
int PayloadTypeOf(const std::string& sdp, const std::string& codec) {
  std::smatch m;
  if (std::regex_search(sdp, m, std::regex("a=rtpmap:(\\d+) " + codec, std::regex::icase))) {
    return std::stoi(m[1]);
  }
  return -1;
}

// The SSRCs of a description's sections of one kind, in order of their lines.
std::vector<SSRC> SSRCsOf(const std::string& sdp, const std::string& kind) {
  std::vector<SSRC> out;
  bool in = false;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("m=")) in = line.starts_with("m=" + kind);
    std::smatch m;
    if (in && std::regex_search(line, m, std::regex("^a=ssrc:(\\d+) msid:"))) {
      const auto s = static_cast<SSRC>(std::stoul(m[1]));
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

// The page offers what it captured, we answer; the browser's offer comes back.
std::string Connect(Page& page, PeerConnection& pc, bool simulcast, std::string* answer) {
  page.Send("capture", 1, simulcast ? ",\"simulcast\":true" : "");
  auto captured = page.Next();
  if (!captured || (*captured)["kind"] != "captured") {
    ADD_FAILURE() << "capture: " << (captured ? captured->dump() : "nothing");
    return "";
  }
  std::string offer = page.Ask("make-offer", 1, "", "offer");
  if (offer.empty()) return "";
  EXPECT_FALSE(pc.SetRemoteDescription({SDPType::kOffer, offer, nullptr}));
  auto ours = pc.CreateAnswer();
  EXPECT_TRUE(ours) << ours.error().Message();
  if (!ours) return "";
  EXPECT_FALSE(pc.SetLocalDescription(*ours));
  *answer = Gathered(pc);
  page.Send("apply-answer", 1, SDP(*answer));
  auto applied = page.Next();
  EXPECT_TRUE(applied && (*applied)["kind"] == "applied") << (applied ? applied->dump() : "");
  return offer;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The frames of a video track: a key frame first with dimensions within the capture's, every
// frame of a size a camera gives, in order, and no packet missing between the first frame and the
// last: every loss was repaired (after a renegotiation too). With `after`, only the
// frames from the first key frame that starts after that extended sequence number count (a stream
// whose start went by before its receiver was bound, and a key frame asked for since).
void ExpectVideo(Received& r, int maxWidth, int maxHeight,
                 std::optional<uint64_t> after = std::nullopt) {
  std::lock_guard lk(r.mu);
  auto frames = r.frames;
  std::sort(frames.begin(), frames.end(),
            [](const auto& a, const auto& b) { return a.firstSeq < b.firstSeq; });
  if (after) {
    auto key = std::find_if(frames.begin(), frames.end(),
                            [&](const auto& f) { return f.key && f.firstSeq > *after; });
    frames.erase(frames.begin(), key);
  }
  ASSERT_GE(frames.size(), 20u);
  const auto& key = frames.front();
  EXPECT_TRUE(key.key) << "the first frame is a key frame";
  EXPECT_GT(key.width, 0);
  EXPECT_GT(key.height, 0);
  EXPECT_LE(key.width, maxWidth);
  EXPECT_LE(key.height, maxHeight);
  // A key frame stands alone: even at the encoder's first, lowest rate it is hundreds of bytes.
  EXPECT_GE(key.data.size(), 200u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_GE(f.data.size(), 10u) << i;
    EXPECT_LE(f.data.size(), 1u << 20) << i;
    EXPECT_LT(f.firstPartitionSize, f.data.size()) << i;
    if (i > 0) {
      // Picture ids rise with every frame; the encoder may skip one it dropped.
      ASSERT_TRUE(f.pictureID && frames[i - 1].pictureID);
      const uint16_t step = (*f.pictureID - *frames[i - 1].pictureID) & 0x7FFF;
      EXPECT_TRUE(step >= 1 && step < 30) << i << ": " << step;
      EXPECT_GT(static_cast<int32_t>(f.timestamp - frames[i - 1].timestamp), 0) << i;
    }
  }
  const uint64_t span = frames.back().lastSeq - frames.front().firstSeq + 1;
  EXPECT_EQ(r.vp8.Missing(frames.front().firstSeq, frames.back().lastSeq), 0u)
      << "packets that never came, lost and not repaired (" << r.repaired
      << " packets came as retransmissions, " << span << " in the frames' span)";
  EXPECT_EQ(r.vp8.Malformed(), 0u);
}

#define START_PAGE(page)                                             \
  if (!std::filesystem::exists("/usr/bin/chromium")) {               \
    GTEST_SKIP() << "chromium is not installed (run scripts/setup)"; \
  }                                                                  \
  Page page;                                                         \
  if (std::string skip; !page.Start(&skip)) GTEST_SKIP() << skip

// A receiving connection, its feedback count and its announced tracks, connected to the page
// (with the page's simulcast offer when asked): declares count, pc, tracks, answer and offer.
#define START_CALL(page, simulcast)                                 \
  auto count = std::make_shared<FeedbackCount>();                   \
  auto pc = NewReceivingPC(count);                                  \
  ASSERT_TRUE(pc);                                                  \
  Tracks tracks(*pc);                                               \
  std::string answer;                                               \
  const std::string offer = Connect(page, *pc, simulcast, &answer); \
  ASSERT_FALSE(offer.empty())

TEST(WebRTCChromiumMediaTest, ReceivesTheCameraAndMicrophone) {
  START_PAGE(page);
  START_CALL(page, false);
  const int opusPT = PayloadTypeOf(answer, "opus/48000");
  const int vp8PT = PayloadTypeOf(answer, "VP8/90000");
  ASSERT_GT(opusPT, 0);
  ASSERT_GT(vp8PT, 0);
  const auto audioSSRCs = SSRCsOf(offer, "audio");
  const auto videoSSRCs = SSRCsOf(offer, "video");
  ASSERT_FALSE(audioSSRCs.empty());
  ASSERT_FALSE(videoSSRCs.empty());

  auto got = tracks.Wait(2);
  ASSERT_EQ(got.size(), 2u) << "OnTrack for the audio and the video";
  std::shared_ptr<Received> audio, video;
  for (auto& r : got) (r->kind == RTPCodecType::kAudio ? audio : video) = r;
  ASSERT_TRUE(audio && video);
  EXPECT_EQ(audio->ssrc, audioSSRCs.front());
  EXPECT_EQ(video->ssrc, videoSSRCs.front());
  EXPECT_EQ(audio->codecPayloadType, opusPT);
  EXPECT_EQ(video->codecPayloadType, vp8PT);
  EXPECT_TRUE(base::text::EqualFold(audio->mime, "audio/opus")) << audio->mime;
  EXPECT_TRUE(base::text::EqualFold(video->mime, "video/VP8")) << video->mime;
  EXPECT_EQ(audio->streamID, video->streamID) << "one stream from one getUserMedia";
  EXPECT_FALSE(video->id.empty());
  EXPECT_TRUE(audio->rid.empty() && video->rid.empty());

  // 60 frames (three seconds of the fake camera) and two seconds of audio.
  ASSERT_TRUE(WaitFor([&] { return video->Frames() >= 60 && audio->Packets() >= 100; }))
      << video->Frames() << " frames, " << audio->Packets() << " audio packets";
  // Feedback flows while the browser sends; its estimate of what it may send rests on it.
  ASSERT_TRUE(WaitFor([&] { return count->packets.load() >= 10; }))
      << count->packets.load() << " feedback packets";
  // The browser's send-side estimate grows past its start (350 kbit/s) only on that feedback:
  // held back, the estimate falls to 70 kbit/s within seconds.
  std::optional<base::json::Json> sent;
  for (int i = 0; i < 40; ++i) {
    page.Send("send-stats", 1);
    sent = page.Next();
    if (!sent || (*sent)["kind"] != "send-stats" ||
        (*sent)["availableOutgoingBitrate"].get<double>() > 5e5) {
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  tracks.Stop();

  ExpectVideo(*video, 640, 480);
  {
    std::lock_guard lk(audio->mu);
    EXPECT_EQ(audio->payloadTypes, std::set<uint8_t>{static_cast<uint8_t>(opusPT)});
    // 20 ms Opus frames at 48 kHz: every step of the RTP clock is a whole number of them.
    for (size_t i = 1; i < audio->timestamps.size(); ++i) {
      const uint32_t step = audio->timestamps[i] - audio->timestamps[i - 1];
      EXPECT_TRUE(step > 0 && step % 960 == 0) << i << ": " << step;
    }
  }
  {
    std::lock_guard lk(video->mu);
    EXPECT_EQ(video->payloadTypes, std::set<uint8_t>{static_cast<uint8_t>(vp8PT)});
  }

  EXPECT_GT(count->reported.load(), count->packets.load()) << "feedback reports packets";
  {
    std::lock_guard lk(count->mu);
    // Each names a stream of the browser's (the video's retransmission stream carries its
    // bandwidth probes).
    for (SSRC s : count->mediaSSRCs) {
      EXPECT_TRUE(std::count(audioSSRCs.begin(), audioSSRCs.end(), s) +
                  std::count(videoSSRCs.begin(), videoSSRCs.end(), s))
          << s;
    }
  }
  ASSERT_TRUE(sent && (*sent)["kind"] == "send-stats") << (sent ? sent->dump() : "");
  bool sawAudio = false, sawVideo = false;
  for (const auto& o : (*sent)["outbound"]) {
    (o["kind"] == "audio" ? sawAudio : sawVideo) = o["packetsSent"].get<uint64_t>() > 0;
  }
  EXPECT_TRUE(sawAudio && sawVideo) << sent->dump();
  EXPECT_GT((*sent)["availableOutgoingBitrate"].get<double>(), 5e5) << sent->dump();

  EXPECT_FALSE(pc->Close());
  EXPECT_EQ(page.Finish(), 0);
}

TEST(WebRTCChromiumMediaTest, ProbesThreeSimulcastStreamsByRid) {
  START_PAGE(page);
  START_CALL(page, true);
  EXPECT_NE(offer.find("a=simulcast:send q;h;f"), std::string::npos);
  EXPECT_NE(answer.find("a=simulcast:recv q;h;f"), std::string::npos) << answer;
  EXPECT_TRUE(SSRCsOf(offer, "video").empty()) << "the encodings are named by rid only";

  auto got = tracks.Wait(4);
  ASSERT_EQ(got.size(), 4u) << "audio and three video tracks";
  std::map<std::string, std::shared_ptr<Received>> byRid;
  for (auto& r : got) {
    if (r->kind == RTPCodecType::kVideo) byRid[r->rid] = r;
  }
  ASSERT_EQ(byRid.size(), 3u);
  ASSERT_TRUE(byRid.count("q") && byRid.count("h") && byRid.count("f"));
  std::set<SSRC> ssrcs;
  for (auto& [rid, r] : byRid) ssrcs.insert(r->ssrc);
  EXPECT_EQ(ssrcs.size(), 3u) << "each rid its own stream";

  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(byRid.begin(), byRid.end(),
                       [](auto& kv) { return kv.second->Frames() >= 30; });
  })) << byRid["q"]->Frames()
      << "/" << byRid["h"]->Frames() << "/" << byRid["f"]->Frames();
  tracks.Stop();
  // The capture is 1280x720; the encodings are scaled down by 4, 2 and 1.
  ExpectVideo(*byRid["q"], 320, 180);
  ExpectVideo(*byRid["h"], 640, 360);
  ExpectVideo(*byRid["f"], 1280, 720);
  std::lock_guard lq(byRid["q"]->mu), lf(byRid["f"]->mu);
  EXPECT_LT(byRid["q"]->frames.front().width, byRid["f"]->frames.front().width);

  EXPECT_FALSE(pc->Close());
  EXPECT_EQ(page.Finish(), 0);
}

TEST(WebRTCChromiumMediaTest, NewSSRCsUnderAMidReplaceTheReceiver) {
  START_PAGE(page);
  START_CALL(page, false);
  auto got = tracks.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  std::shared_ptr<Received> audio, video;
  for (auto& r : got) (r->kind == RTPCodecType::kAudio ? audio : video) = r;
  ASSERT_TRUE(audio && video);
  ASSERT_TRUE(WaitFor([&] { return video->Frames() >= 10; }));
  auto oldReceivers = pc->GetReceivers();

  // The browser re-offers with its video on new SSRCs under the same mid; the audio keeps its.
  const uint64_t probesBefore = pc->simulcastProbesStartedForTest();
  std::string again = page.Ask("make-offer", 1, ",\"renumber\":\"video\"", "offer");
  ASSERT_FALSE(again.empty());
  const auto newVideo = SSRCsOf(again, "video");
  ASSERT_FALSE(newVideo.empty());
  EXPECT_EQ(newVideo.front(), video->ssrc ^ 0x5a5a5a5au);
  EXPECT_EQ(SSRCsOf(again, "audio"), SSRCsOf(offer, "audio"));
  // The browser sends on its new SSRCs from its own offer on: they reach us first as streams no
  // description declared, probed until the receiver that the offer makes takes them over (or, the
  // packets naming no rid, given up after a few of them: a probe that has ended counts too, as the
  // test may look only after that).
  EXPECT_TRUE(WaitFor([&] { return pc->simulcastProbesStartedForTest() > probesBefore; }, 10s));
  ASSERT_FALSE(pc->SetRemoteDescription({SDPType::kOffer, again, nullptr}));
  auto ours = pc->CreateAnswer();
  ASSERT_TRUE(ours) << ours.error().Message();
  ASSERT_FALSE(pc->SetLocalDescription(*ours));
  page.Send("apply-answer", 1, SDP(Gathered(*pc)));
  auto applied = page.Next();
  ASSERT_TRUE(applied && (*applied)["kind"] == "applied") << (applied ? applied->dump() : "");

  got = tracks.Wait(3);
  ASSERT_EQ(got.size(), 3u) << "a new video track";
  auto renewed = got[2];
  EXPECT_EQ(renewed->kind, RTPCodecType::kVideo);
  EXPECT_EQ(renewed->ssrc, newVideo.front());
  EXPECT_EQ(renewed->streamID, video->streamID);
  // The browser sent on the new SSRCs from its offer on, before we bound them: the stream's
  // start, its key frame with it, went by. A picture loss indication brings another.
  uint64_t asked = 0;
  {
    std::lock_guard lk(renewed->mu);
    asked = renewed->vp8.Highest();
  }
  // Asked again each second until one has come whole, as a receiver does while it has none.
  auto lastAsk = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(WaitFor([&] {
    if (std::chrono::steady_clock::now() - lastAsk >= 1s) {
      EXPECT_TRUE(count->AskKeyFrame(renewed->ssrc));
      lastAsk = std::chrono::steady_clock::now();
    }
    std::lock_guard lk(renewed->mu);
    auto key = std::find_if(renewed->frames.begin(), renewed->frames.end(),
                            [&](const auto& f) { return f.key && f.firstSeq > asked; });
    return key != renewed->frames.end() && renewed->frames.end() - key >= 30;
  })) << renewed->Frames();
  // The old video track ended with its receiver; the audio track goes on.
  const size_t audioBefore = audio->Packets();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(video->mu);
    return video->ended;
  }));
  EXPECT_TRUE(WaitFor([&] { return audio->Packets() > audioBefore + 25; }));
  tracks.Stop();
  EXPECT_EQ(tracks.All().size(), 3u) << "the audio was not announced again";
  ExpectVideo(*renewed, 640, 480, asked);

  auto newReceivers = pc->GetReceivers();
  ASSERT_EQ(newReceivers.size(), oldReceivers.size());
  size_t replaced = 0;
  for (size_t i = 0; i < newReceivers.size(); ++i) replaced += newReceivers[i] != oldReceivers[i];
  EXPECT_EQ(replaced, 1u) << "only the video's receiver is new";

  EXPECT_FALSE(pc->Close());
  EXPECT_EQ(page.Finish(), 0);
}

}  // namespace
}  // namespace vantrel::webrtc
