#include "rtc/webrtc/track_local.h"

#include <gtest/gtest.h>

#include "rtc/webrtc/interceptors.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;

struct Written {
  SSRC ssrc;
  PayloadType pt;
  uint16_t seq;
  bool marker;
};

class FakeWriter final : public TrackLocalWriter {
 public:
  explicit FakeWriter(base::Error fail = {}) : fail_(std::move(fail)) {}
  base::Result<size_t> WriteRTP(const rtp::Header& h, std::span<const uint8_t> p) override {
    std::lock_guard lock(mu);
    got.push_back({h.SSRC, h.PayloadType, h.SequenceNumber, h.Marker});
    if (fail_) return base::Fail(fail_);
    return p.size();
  }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  std::mutex mu;
  std::vector<Written> got;

 private:
  base::Error fail_;
};

RTPCodecParameters Codec(const char* mime, uint32_t rate, uint16_t channels, PayloadType pt,
                         const char* fmtp = "") {
  RTPCodecParameters c;
  c.MimeType = mime;
  c.ClockRate = rate;
  c.Channels = channels;
  c.PayloadType = pt;
  c.SDPFmtpLine = fmtp;
  return c;
}

std::shared_ptr<baseTrackLocalContext> Context(std::string id, SSRC ssrc,
                                               std::vector<RTPCodecParameters> codecs,
                                               std::shared_ptr<TrackLocalWriter> w) {
  auto c = std::make_shared<baseTrackLocalContext>();
  c->id = std::move(id);
  c->ssrc = ssrc;
  c->params.Codecs = std::move(codecs);
  c->writeStream = std::move(w);
  return c;
}

std::vector<uint8_t> Packet(uint16_t seq) {
  rtp::Header h;
  h.SequenceNumber = seq;
  h.SSRC = 1;
  h.PayloadType = 1;
  const uint8_t payload[] = {9, 9};
  return rtp::MarshalPacket(h, payload);
}

TEST(TrackLocalStaticRTP, BindNeedsACodecTheContextHas) {
  auto track = *TrackLocalStaticRTP::New(Codec("video/VP8", 90000, 0, 0), "v", "s");
  auto w = std::make_shared<FakeWriter>();
  auto opus_only = Context("a", 1, {Codec("audio/opus", 48000, 2, 111)}, w);
  auto bound = track->Bind(*opus_only);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), ErrUnsupportedCodec);
  EXPECT_EQ(track->bindingCount(), 0u);
  // A partial match (case, another format line) binds with the context's payload type.
  auto ctx = Context(
      "b", 7,
      {Codec("video/vp8", 90000, 0, 120, "x=1"), Codec("video/rtx", 90000, 0, 121, "apt=120")}, w);
  bound = track->Bind(*ctx);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->PayloadType, 120);
}

TEST(TrackLocalStaticRTP, FanOutUnbindAndFailures) {
  auto track = *TrackLocalStaticRTP::New(Codec("audio/opus", 48000, 2, 0), "a", "s");
  std::vector<std::shared_ptr<FakeWriter>> ws;
  std::vector<std::shared_ptr<baseTrackLocalContext>> ctxs;
  for (int i = 0; i < 3; ++i) {
    ws.push_back(std::make_shared<FakeWriter>());
    ctxs.push_back(Context(std::string(1, char('A' + i)), SSRC(100 + i),
                           {Codec("audio/opus", 48000, 2, PayloadType(110 + i))}, ws.back()));
    ASSERT_TRUE(track->Bind(*ctxs.back()));
  }
  // Every binding gets the packet with its own SSRC and payload type.
  auto r = track->Write(Packet(5));
  EXPECT_EQ(r.n, Packet(5).size());
  EXPECT_FALSE(r.err);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ws[i]->got.size(), 1u);
    EXPECT_EQ(ws[i]->got[0].ssrc, SSRC(100 + i));
    EXPECT_EQ(ws[i]->got[0].pt, 110 + i);
    EXPECT_EQ(ws[i]->got[0].seq, 5);
  }
  // Unbinding A moves C into its place: C, B.
  ASSERT_FALSE(track->Unbind(*ctxs[0]));
  EXPECT_EQ(track->Unbind(*ctxs[0]), ErrUnbindFailed);
  EXPECT_EQ(track->bindingCount(), 2u);
  auto seq_w = std::make_shared<FakeWriter>();
  // Order shows in which writer sees a packet first: give both the same writer.
  auto t2 = *TrackLocalStaticRTP::New(Codec("audio/opus", 48000, 2, 0), "a", "s");
  for (const char* id : {"A", "B", "C"}) {
    ASSERT_TRUE(t2->Bind(*Context(id, SSRC(id[0]), {Codec("audio/opus", 48000, 2, 111)}, seq_w)));
  }
  ASSERT_FALSE(t2->Unbind(*Context("A", 0, {}, seq_w)));
  (void)t2->Write(Packet(1));
  ASSERT_EQ(seq_w->got.size(), 2u);
  EXPECT_EQ(seq_w->got[0].ssrc, SSRC('C'));
  EXPECT_EQ(seq_w->got[1].ssrc, SSRC('B'));

  // Bytes that are no RTP packet: nothing written, count 0 and the parse error.
  const uint8_t junk[] = {1, 2, 3};
  r = track->Write(junk);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, rtp::errHeaderSizeInsufficient);
  EXPECT_EQ(ws[1]->got.size(), 1u);

  // One failing writer: the full length and that writer's error; the other still wrote.
  auto failing = std::make_shared<FakeWriter>(base::NewError("writer broke"));
  auto t3 = *TrackLocalStaticRTP::New(Codec("audio/opus", 48000, 2, 0), "a", "s");
  auto ok = std::make_shared<FakeWriter>();
  ASSERT_TRUE(t3->Bind(*Context("x", 1, {Codec("audio/opus", 48000, 2, 111)}, failing)));
  ASSERT_TRUE(t3->Bind(*Context("y", 2, {Codec("audio/opus", 48000, 2, 111)}, ok)));
  r = t3->Write(Packet(2));
  EXPECT_EQ(r.n, Packet(2).size());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "writer broke");
  EXPECT_EQ(ok->got.size(), 1u);
}

TEST(TrackLocalStaticRTP, KindIsCaseSensitive) {
  EXPECT_EQ((*TrackLocalStaticRTP::New(Codec("Audio/opus", 48000, 2, 0), "a", "s"))->Kind(),
            RTPCodecType::kUnknown);
  EXPECT_EQ((*TrackLocalStaticRTP::New(Codec("audio/opus", 48000, 2, 0), "a", "s"))->Kind(),
            RTPCodecType::kAudio);
  EXPECT_EQ((*TrackLocalStaticRTP::New(Codec("video/VP8", 90000, 0, 0), "a", "s"))->Kind(),
            RTPCodecType::kVideo);
}

TEST(TrackLocalStaticSample, OnePacketizerForAllBindings) {
  int payloader_calls = 0;
  auto track = *TrackLocalStaticSample::New(Codec("video/VP8", 90000, 0, 0), "v", "s",
                                            {[&](TrackLocalStaticRTP& t) {
                                              t.payloader = [&](const RTPCodecCapability& c) {
                                                ++payloader_calls;
                                                return payloaderForCodec(c);
                                              };
                                            }});
  auto w1 = std::make_shared<FakeWriter>();
  auto w2 = std::make_shared<FakeWriter>();
  ASSERT_TRUE(track->Bind(*Context("a", 11, {Codec("video/VP8", 90000, 0, 96)}, w1)));
  ASSERT_TRUE(track->Bind(*Context("b", 22, {Codec("video/VP8", 90000, 0, 100)}, w2)));
  EXPECT_EQ(payloader_calls, 1);
  EXPECT_EQ(track->RTPTrack()->bindingCount(), 2u);
  // A 3000-byte frame at a 1200-byte limit: three packets to each binding, the marker last.
  ASSERT_FALSE(track->WriteSample(std::vector<uint8_t>(3000, 7), 33ms));
  ASSERT_EQ(w1->got.size(), 3u);
  ASSERT_EQ(w2->got.size(), 3u);
  EXPECT_EQ(w1->got[0].ssrc, 11u);
  EXPECT_EQ(w2->got[0].pt, 100);
  EXPECT_TRUE(w1->got[2].marker);
  EXPECT_FALSE(w1->got[0].marker);
  EXPECT_GE(w1->got[0].seq, 1);
  EXPECT_LE(w1->got[0].seq, 32767);
  EXPECT_EQ(uint16_t(w1->got[1].seq - w1->got[0].seq), 1);
}

TEST(TrackLocalStaticSample, BindingStaysWhenNoPayloaderExists) {
  auto track = *TrackLocalStaticSample::New(Codec("audio/telephone-event", 8000, 0, 0), "t", "s");
  auto w = std::make_shared<FakeWriter>();
  auto bound = track->Bind(*Context("a", 1, {Codec("audio/telephone-event", 8000, 0, 126)}, w));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), ErrNoPayloaderForCodec);
  EXPECT_EQ(track->RTPTrack()->bindingCount(), 1u);
  EXPECT_FALSE(track->hasPacketizer());
  EXPECT_FALSE(track->WriteSample(std::vector<uint8_t>(10), 20ms));  // dropped
  EXPECT_TRUE(w->got.empty());
}

TEST(TrackLocalStaticSample, InitialSequenceNumberOption) {
  auto track =
      *TrackLocalStaticSample::New(Codec("audio/opus", 48000, 2, 0), "a", "s",
                                   {[](TrackLocalStaticRTP& t) { t.initialSeqNumber = 40000; }});
  auto w = std::make_shared<FakeWriter>();
  ASSERT_TRUE(track->Bind(*Context("a", 1, {Codec("audio/opus", 48000, 2, 111)}, w)));
  ASSERT_FALSE(track->WriteSample(std::vector<uint8_t>(10), 20ms));
  ASSERT_EQ(w->got.size(), 1u);
  EXPECT_EQ(w->got[0].seq, 40000);
}

TEST(InterceptorWriter, DropsUntilAWriterIsStoredAndRefusesJunk) {
  interceptorToTrackLocalWriter w;
  rtp::Header h;
  auto n = w.WriteRTP(h, std::vector<uint8_t>(5));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  int calls = 0;
  w.store(std::make_shared<interceptor::RTPWriterFunc>(
      [&](const rtp::Header&, std::span<const uint8_t> p, interceptor::Attributes& a) {
        ++calls;
        EXPECT_TRUE(a.empty());
        return base::Result<size_t>(p.size());
      }));
  const uint8_t junk[] = {0x80};
  EXPECT_EQ(w.Write(junk).error(), rtp::errHeaderSizeInsufficient);
  EXPECT_EQ(calls, 0);
  auto bytes = Packet(3);
  n = w.Write(bytes);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(calls, 1);
}

TEST(DefaultInterceptors, RegistryOrderFeedbackAndExtensions) {
  MediaEngine m;
  ASSERT_FALSE(m.RegisterDefaultCodecs());
  interceptor::Registry r;
  ASSERT_FALSE(RegisterDefaultInterceptorsWithOptions(m, r));
  std::vector<std::string> names;
  for (const auto& f : r.Factories()) names.push_back(f->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"nack-responder", "nack-generator", "receiver-report",
                                             "sender-report", "stats", "twcc-sender"}));
  auto video = m.getCodecsByKind(RTPCodecType::kVideo);
  EXPECT_EQ(
      video[0].RTCPFeedback,
      (std::vector<RTCPFeedback>{
          {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
  EXPECT_EQ(video[1].RTCPFeedback,
            (std::vector<RTCPFeedback>{{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
  EXPECT_EQ(m.getCodecsByKind(RTPCodecType::kAudio)[0].RTCPFeedback,
            (std::vector<RTCPFeedback>{{"transport-cc", ""}}));
  auto p = m.getRTPParametersByKind(RTPCodecType::kVideo, {RTPTransceiverDirection::kSendonly});
  std::sort(p.HeaderExtensions.begin(), p.HeaderExtensions.end(),
            [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(p.HeaderExtensions, (std::vector<RTPHeaderExtensionParameter>{
                                    {std::string(sdesMidURI), 1},
                                    {std::string(sdesRTPStreamIDURI), 2},
                                    {std::string(sdesRepairRTPStreamIDURI), 3},
                                    {std::string(interceptor::kTransportCCURI), 4}}));
  // A second call adds no duplicate feedback or extensions, but a second set of factories.
  ASSERT_FALSE(RegisterDefaultInterceptorsWithOptions(m, r));
  EXPECT_EQ(m.getCodecsByKind(RTPCodecType::kVideo), video);
  EXPECT_EQ(r.Factories().size(), 12u);

  // The statistics source of a built chain is found under the connection's id.
  auto chain = r.Build("pc-test");
  ASSERT_TRUE(chain);
  auto [getter, found] = lookupStats("pc-test");
  EXPECT_TRUE(found);
  EXPECT_TRUE(getter);
  deleteStats("pc-test");
  EXPECT_FALSE(lookupStats("pc-test").second);
  ASSERT_FALSE((*chain)->Close());
}

TEST(DefaultInterceptors, StreamInfoCarriesTheCodec) {
  RTPCodecCapability c;
  c.MimeType = "video/VP8";
  c.ClockRate = 90000;
  c.SDPFmtpLine = "x=1";
  c.RTCPFeedback = {{"nack", ""}, {"nack", "pli"}};
  auto info = createStreamInfo("id", 1, 2, 3, 96, 97, 0, c, {{"urn:b", 5}, {"urn:a", 2}});
  EXPECT_EQ(info.ID, "id");
  EXPECT_TRUE(info.Attributes.empty());
  EXPECT_EQ(info.SSRCRetransmission, 2u);
  EXPECT_EQ(info.PayloadTypeRetransmission, 97);
  EXPECT_EQ(info.RTPHeaderExtensions,
            (std::vector<interceptor::RTPHeaderExtension>{{"urn:b", 5}, {"urn:a", 2}}));
  EXPECT_TRUE(info.HasFeedback("nack", "pli"));
  EXPECT_EQ(info.SDPFmtpLine, "x=1");
}

}  // namespace
}  // namespace vantrel::webrtc
