#include "rtc/interceptor/interceptors.h"

#include <gtest/gtest.h>

#include <deque>

namespace vantrel::interceptor {
namespace {

using namespace std::chrono_literals;
namespace rtcp = rtp::rtcp;

// Packets a fake transport hands to a reader, one per read.
class Feed {
 public:
  void Push(std::vector<uint8_t> b) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(b));
  }
  std::shared_ptr<RTPReaderFunc> RTP() {
    return std::make_shared<RTPReaderFunc>(
        [this](std::span<uint8_t> b, Attributes&) { return Pop(b); });
  }
  std::shared_ptr<RTCPReaderFunc> RTCP() {
    return std::make_shared<RTCPReaderFunc>(
        [this](std::span<uint8_t> b, Attributes&) { return Pop(b); });
  }

 private:
  base::Result<size_t> Pop(std::span<uint8_t> b) {
    std::lock_guard lock(mu_);
    if (q_.empty()) return base::Fail(base::NewError("empty"));
    auto v = std::move(q_.front());
    q_.pop_front();
    std::copy(v.begin(), v.end(), b.begin());
    return v.size();
  }
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> q_;
};

// What the chain writes as RTCP.
class RTCPSink {
 public:
  std::shared_ptr<RTCPWriterFunc> Writer() {
    return std::make_shared<RTCPWriterFunc>(
        [this](const std::vector<std::shared_ptr<rtcp::Packet>>& pkts, Attributes&) {
          std::lock_guard lock(mu_);
          for (const auto& p : pkts) got_.push_back(p);
          return base::Result<size_t>(pkts.size());
        });
  }
  template <typename T>
  std::vector<std::shared_ptr<T>> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<T>> out;
    for (const auto& p : got_) {
      if (auto t = std::dynamic_pointer_cast<T>(p)) out.push_back(t);
    }
    got_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<rtcp::Packet>> got_;
};

std::vector<uint8_t> RTPBytes(uint32_t ssrc, uint16_t seq, uint32_t ts,
                              std::optional<std::pair<uint8_t, uint16_t>> twcc = {}) {
  rtp::Header h;
  h.SSRC = ssrc;
  h.SequenceNumber = seq;
  h.Timestamp = ts;
  if (twcc) {
    const uint8_t v[2] = {uint8_t(twcc->second >> 8), uint8_t(twcc->second)};
    EXPECT_FALSE(h.SetExtension(twcc->first, v));
  }
  const uint8_t payload[3] = {1, 2, 3};
  return rtp::MarshalPacket(h, payload);
}

StreamInfo Info(uint32_t ssrc, std::vector<RTCPFeedback> fb = {{"nack", ""}}) {
  StreamInfo i;
  i.ID = "s";
  i.SSRC = ssrc;
  i.ClockRate = 90000;
  i.RTCPFeedback = std::move(fb);
  return i;
}

base::Result<std::shared_ptr<Interceptor>> Make(const std::shared_ptr<Factory>& f) {
  return f->NewInterceptor("pc");
}

TEST(Chain, BindsInRegistrationOrder) {
  struct Tagger final : Interceptor {
    std::string tag;
    std::shared_ptr<std::string> log;
    std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo&,
                                               std::shared_ptr<RTPWriter> w) override {
      auto t = tag;
      auto l = log;
      return std::make_shared<RTPWriterFunc>(
          [w, t, l](const rtp::Header& h, std::span<const uint8_t> p, Attributes& a) {
            *l += t;
            return w->Write(h, p, a);
          });
    }
  };
  struct TagFactory final : Factory {
    std::string tag;
    std::shared_ptr<std::string> log;
    base::Result<std::shared_ptr<Interceptor>> NewInterceptor(const std::string&) override {
      auto i = std::make_shared<Tagger>();
      i->tag = tag;
      i->log = log;
      return std::shared_ptr<Interceptor>(i);
    }
    std::string Name() const override { return tag; }
  };
  auto log = std::make_shared<std::string>();
  Registry r;
  for (const char* t : {"a", "b", "c"}) {
    auto f = std::make_shared<TagFactory>();
    f->tag = t;
    f->log = log;
    r.Add(f);
  }
  auto chain = r.Build("pc");
  ASSERT_TRUE(chain);
  auto w = (*chain)->BindLocalStream(
      Info(1), std::make_shared<RTPWriterFunc>(
                   [log](const rtp::Header&, std::span<const uint8_t> p, Attributes&) {
                     *log += "!";
                     return base::Result<size_t>(p.size());
                   }));
  Attributes a;
  ASSERT_TRUE(w->Write(rtp::Header{}, {}, a));
  // Each wraps the one before: the last registered sees the packet first.
  EXPECT_EQ(*log, "cba!");
  // No factories: a chain that does nothing.
  EXPECT_TRUE(std::dynamic_pointer_cast<NoOp>(*Registry().Build("pc")));
}

TEST(NackResponder, ResendsWhatIsStillInTheHistory) {
  auto i = Make(NewResponderInterceptorFactory({WithSize(8)}));
  ASSERT_TRUE(i);
  std::vector<uint16_t> written;
  std::mutex mu;
  auto w = (*i)->BindLocalStream(
      Info(0xAA), std::make_shared<RTPWriterFunc>(
                      [&](const rtp::Header& h, std::span<const uint8_t> p, Attributes&) {
                        std::lock_guard lock(mu);
                        written.push_back(h.SequenceNumber);
                        return base::Result<size_t>(p.size());
                      }));
  Attributes a;
  for (uint16_t seq = 1; seq <= 12; ++seq) {
    rtp::Header h;
    h.SSRC = 0xAA;
    h.SequenceNumber = seq;
    ASSERT_TRUE(w->Write(h, std::vector<uint8_t>{uint8_t(seq)}, a));
  }
  written.clear();
  Feed feed;
  auto reader = (*i)->BindRTCPReader(feed.RTCP());
  rtcp::TransportLayerNack nack;
  nack.MediaSSRC = 0xAA;
  // 2 fell out of the 8-packet history; 5, 6 and 12 are in it.
  const uint16_t lost[] = {2, 5, 6, 12};
  nack.Nacks = rtcp::NackPairsFromSequenceNumbers(lost);
  feed.Push(*nack.Marshal());
  rtcp::TransportLayerNack other = nack;
  other.MediaSSRC = 0xBB;  // a stream we do not send
  feed.Push(*other.Marshal());
  std::vector<uint8_t> buf(1500);
  ASSERT_TRUE(reader->Read(buf, a));
  ASSERT_TRUE(reader->Read(buf, a));
  EXPECT_EQ(written, (std::vector<uint16_t>{5, 6, 12}));

  // A stream without "nack" feedback gets no history.
  written.clear();
  auto plain = (*i)->BindLocalStream(
      Info(0xCC, {}), std::make_shared<RTPWriterFunc>(
                          [&](const rtp::Header& h, std::span<const uint8_t> p, Attributes&) {
                            written.push_back(h.SequenceNumber);
                            return base::Result<size_t>(p.size());
                          }));
  rtp::Header h;
  h.SSRC = 0xCC;
  h.SequenceNumber = 7;
  ASSERT_TRUE(plain->Write(h, {}, a));
  nack.MediaSSRC = 0xCC;
  nack.Nacks = {{7, 0}};
  feed.Push(*nack.Marshal());
  ASSERT_TRUE(reader->Read(buf, a));
  EXPECT_EQ(written, (std::vector<uint16_t>{7}));
}

TEST(NackGenerator, AsksForGapsUntilTheyArrive) {
  base::VirtualClock clock;
  auto i = Make(NewGeneratorInterceptorFactory({WithClock(&clock)}));
  ASSERT_TRUE(i);
  RTCPSink sink;
  (*i)->BindRTCPWriter(sink.Writer());
  Feed feed;
  auto reader = (*i)->BindRemoteStream(Info(0x42), feed.RTP());
  std::vector<uint8_t> buf(1500);
  Attributes a;
  for (uint16_t seq : {65533, 65534, 1, 3}) {  // 65535, 0 and 2 are missing, across the wrap
    feed.Push(RTPBytes(0x42, seq, 0));
    ASSERT_TRUE(reader->Read(buf, a));
  }
  clock.Advance(100ms);
  auto nacks = sink.Take<rtcp::TransportLayerNack>();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0]->MediaSSRC, 0x42u);
  std::vector<uint16_t> asked;
  for (const auto& p : nacks[0]->Nacks) {
    for (uint16_t s : p.PacketList()) asked.push_back(s);
  }
  EXPECT_EQ(asked, (std::vector<uint16_t>{65535, 0, 2}));
  // Retransmissions fill the gaps; nothing is asked once none is left.
  for (uint16_t seq : {65535, 0, 2}) {
    feed.Push(RTPBytes(0x42, seq, 0));
    ASSERT_TRUE(reader->Read(buf, a));
  }
  clock.Advance(100ms);
  EXPECT_TRUE(sink.Take<rtcp::TransportLayerNack>().empty());
  ASSERT_FALSE((*i)->Close());
}

TEST(Reports, ReceiverReportFromCounters) {
  base::VirtualClock clock;
  auto i = Make(NewReceiverInterceptorFactory({WithClock(&clock)}));
  ASSERT_TRUE(i);
  RTCPSink sink;
  (*i)->BindRTCPWriter(sink.Writer());
  Feed rtp_feed, rtcp_feed;
  auto reader = (*i)->BindRemoteStream(Info(0x7), rtp_feed.RTP());
  auto rtcp_reader = (*i)->BindRTCPReader(rtcp_feed.RTCP());
  std::vector<uint8_t> buf(1500);
  Attributes a;
  // 65530..65535 then 0..3 with two lost (65533 and 1): 10 expected, 8 received, one wrap.
  for (uint16_t seq : {65530, 65531, 65532, 65534, 65535, 0, 2, 3}) {
    rtp_feed.Push(RTPBytes(0x7, seq, 0));
    ASSERT_TRUE(reader->Read(buf, a));
  }
  rtcp::SenderReport sr;
  sr.SSRC = 0x7;
  sr.NTPTime = 0x1122334455667788;
  rtcp_feed.Push(*sr.Marshal());
  ASSERT_TRUE(rtcp_reader->Read(buf, a));
  clock.Advance(500ms);
  EXPECT_TRUE(sink.Take<rtcp::ReceiverReport>().empty());
  clock.Advance(500ms);
  auto rrs = sink.Take<rtcp::ReceiverReport>();
  ASSERT_EQ(rrs.size(), 1u);
  ASSERT_EQ(rrs[0]->Reports.size(), 1u);
  const auto& r = rrs[0]->Reports[0];
  EXPECT_EQ(r.SSRC, 0x7u);
  EXPECT_EQ(r.TotalLost, 2u);
  EXPECT_EQ(r.FractionLost, 2 * 256 / 10);
  EXPECT_EQ(r.LastSequenceNumber, 1u << 16 | 3);
  EXPECT_EQ(r.LastSenderReport, 0x33445566u);
  EXPECT_EQ(r.Delay, 65536u);  // one second since the sender report
  // Nothing new: no further loss in this interval.
  clock.Advance(1s);
  rrs = sink.Take<rtcp::ReceiverReport>();
  ASSERT_EQ(rrs.size(), 1u);
  EXPECT_EQ(rrs[0]->Reports[0].FractionLost, 0);
  EXPECT_EQ(rrs[0]->Reports[0].TotalLost, 2u);
  ASSERT_FALSE((*i)->Close());
}

TEST(Reports, SenderReportFromCounters) {
  base::VirtualClock clock;
  auto i = Make(NewSenderInterceptorFactory({WithClock(&clock)}));
  ASSERT_TRUE(i);
  RTCPSink sink;
  (*i)->BindRTCPWriter(sink.Writer());
  auto w = (*i)->BindLocalStream(
      Info(0x9),
      std::make_shared<RTPWriterFunc>([](const rtp::Header&, std::span<const uint8_t> p,
                                         Attributes&) { return base::Result<size_t>(p.size()); }));
  clock.Advance(1s);
  EXPECT_TRUE(sink.Take<rtcp::SenderReport>().empty());  // nothing sent yet
  Attributes a;
  rtp::Header h;
  h.SSRC = 0x9;
  h.Timestamp = 1000;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(w->Write(h, std::vector<uint8_t>(100), a));
  clock.Advance(250ms);
  clock.Advance(750ms);
  auto srs = sink.Take<rtcp::SenderReport>();
  ASSERT_EQ(srs.size(), 1u);
  EXPECT_EQ(srs[0]->SSRC, 0x9u);
  EXPECT_EQ(srs[0]->PacketCount, 3u);
  EXPECT_EQ(srs[0]->OctetCount, 300u);
  EXPECT_EQ(srs[0]->RTPTime, 1000u + 90000);  // one second of 90 kHz after the last packet
  // 2025-01-01 in NTP seconds.
  EXPECT_EQ(srs[0]->NTPTime >> 32, 1735689600ull + 2208988800ull + 2);
  ASSERT_FALSE((*i)->Close());
}

TEST(TWCC, FeedbackNamesArrivalsAndGaps) {
  base::VirtualClock clock;
  auto i = Make(NewTWCCSenderInterceptorFactory({WithClock(&clock)}));
  ASSERT_TRUE(i);
  RTCPSink sink;
  (*i)->BindRTCPWriter(sink.Writer());
  StreamInfo info = Info(0x5, {{"transport-cc", ""}});
  info.RTPHeaderExtensions = {{std::string(kTransportCCURI), 5}};
  Feed feed;
  auto reader = (*i)->BindRemoteStream(info, feed.RTP());
  std::vector<uint8_t> buf(1500);
  Attributes a;
  // Transport numbers 10, 11, 13 arriving 1 ms and 2 ms apart; 12 is lost.
  for (auto [seq, wait] : {std::pair{10, 0ms}, {11, 1ms}, {13, 2ms}}) {
    clock.Advance(wait);
    feed.Push(RTPBytes(0x5, uint16_t(seq), 0, std::pair{uint8_t(5), uint16_t(seq)}));
    ASSERT_TRUE(reader->Read(buf, a));
  }
  clock.Advance(100ms);
  auto fb = sink.Take<rtcp::TransportLayerCC>();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0]->MediaSSRC, 0x5u);
  EXPECT_EQ(fb[0]->BaseSequenceNumber, 10);
  EXPECT_EQ(fb[0]->Statuses(), (std::vector<uint8_t>{1, 1, 0, 1}));
  ASSERT_EQ(fb[0]->RecvDeltas.size(), 3u);
  EXPECT_EQ(fb[0]->RecvDeltas[1], 1000);
  EXPECT_EQ(fb[0]->RecvDeltas[2], 2000);
  // It writes and reads back as RTCP.
  auto raw = fb[0]->Marshal();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(rtcp::Unmarshal(*raw));
  // Without the extension a stream is not watched.
  auto plain = (*i)->BindRemoteStream(Info(0x6), feed.RTP());
  feed.Push(RTPBytes(0x6, 1, 0, std::pair{uint8_t(5), uint16_t(99)}));
  ASSERT_TRUE(plain->Read(buf, a));
  clock.Advance(100ms);
  EXPECT_TRUE(sink.Take<rtcp::TransportLayerCC>().empty());
  ASSERT_FALSE((*i)->Close());
}

TEST(Stats, CountsPacketsAndFeedback) {
  std::shared_ptr<StatsGetter> getter;
  std::string seen_id;
  auto f = NewStatsInterceptorFactory({}, [&](const std::string& id, auto g) {
    seen_id = id;
    getter = g;
  });
  auto i = Make(f);
  ASSERT_TRUE(i);
  EXPECT_EQ(seen_id, "pc");
  auto w = (*i)->BindLocalStream(
      Info(0x1),
      std::make_shared<RTPWriterFunc>([](const rtp::Header&, std::span<const uint8_t> p,
                                         Attributes&) { return base::Result<size_t>(p.size()); }));
  Attributes a;
  ASSERT_TRUE(w->Write(rtp::Header{}, std::vector<uint8_t>(10), a));
  Feed feed;
  auto reader = (*i)->BindRTCPReader(feed.RTCP());
  rtcp::PictureLossIndication pli;
  pli.MediaSSRC = 0x1;
  feed.Push(*pli.Marshal());
  std::vector<uint8_t> buf(1500);
  ASSERT_TRUE(reader->Read(buf, a));
  auto s = getter->Get(0x1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PacketsSent, 1u);
  EXPECT_EQ(s->BytesSent, 10u);
  EXPECT_EQ(s->PLIsReceived, 1u);
  EXPECT_FALSE(getter->Get(0x2));
}

}  // namespace
}  // namespace vantrel::interceptor
