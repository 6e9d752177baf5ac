// Two peer connections over loopback with everything real (ICE, DTLS, SCTP over DTLS, the
// establishment protocol): negotiation, channels from each side and a negotiated pair, restart,
// statistics and closing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "base/proc/proc.h"
#include "base/random.h"

#include "base/eventually_test.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/peer_connection_testutil.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using Stream = std::shared_ptr<datachannel::ReadWriteCloserDeadliner>;

// Channels the peer opened, by label, detached once open.
class Arrivals {
 public:
  explicit Arrivals(PeerConnection& pc) {
    pc.OnDataChannel([this](std::shared_ptr<DataChannel> dc) {
      dc->OnOpen([this, weak = std::weak_ptr<DataChannel>(dc)] {
        auto dc = weak.lock();
        if (!dc) return;
        auto s = dc->DetachWithDeadline();
        std::lock_guard lk(mu_);
        got_[dc->Label()].set_value({dc, s ? *s : nullptr});
      });
    });
  }
  std::pair<std::shared_ptr<DataChannel>, Stream> Wait(const std::string& label) {
    std::future<Entry> f;
    {
      std::lock_guard lk(mu_);
      f = got_[label].get_future();
    }
    if (f.wait_for(base::testwait::kPatience) != std::future_status::ready) return {};
    return f.get();
  }

 private:
  using Entry = std::pair<std::shared_ptr<DataChannel>, Stream>;
  std::mutex mu_;
  std::map<std::string, std::promise<Entry>> got_;
};

// Detaches a channel of ours once it opens.
class Opened {
 public:
  explicit Opened(const std::shared_ptr<DataChannel>& dc) {
    auto p = promise_;
    dc->OnOpen([p, weak = std::weak_ptr<DataChannel>(dc)] {
      auto dc = weak.lock();
      if (!dc) return;
      auto s = dc->DetachWithDeadline();
      p->set_value(s ? *s : nullptr);
    });
    future_ = promise_->get_future();
  }
  Stream Wait() {
    if (future_.wait_for(base::testwait::kPatience) != std::future_status::ready) return nullptr;
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<Stream>> promise_ = std::make_shared<std::promise<Stream>>();
  std::future<Stream> future_;
};

// Sends a text, a binary, an empty and a many-packet message on s and reads them on r in order.
void Exchange(datachannel::ReadWriteCloserDeadliner& s, datachannel::ReadWriteCloserDeadliner& r,
              uint8_t seed) {
  std::vector<uint8_t> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + seed);
  const std::string hello = "hello " + std::to_string(seed);
  const std::vector<std::pair<bool, std::vector<uint8_t>>> want = {
      {true, {hello.begin(), hello.end()}}, {false, {seed, 1, 2}}, {false, {}}, {false, big}};
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::pair<bool, std::vector<uint8_t>>> got;
    std::vector<uint8_t> buf(200000);
    (void)r.SetReadDeadline(base::RealClock().Now() + 30s);
    for (size_t i = 0; i < want.size(); ++i) {
      auto n = r.ReadDataChannel(buf);
      if (!n) {
        ADD_FAILURE() << n.error().Message();
        break;
      }
      got.push_back({n->isString, {buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n->n)}});
    }
    return got;
  });
  for (const auto& [text, data] : want) ASSERT_TRUE(s.WriteDataChannel(data, text));
  EXPECT_EQ(reading.get(), want);
}

// Records every connection state a handler sees.
struct StateLog {
  std::mutex mu;
  std::vector<PeerConnectionState> seen;
  void Attach(PeerConnection& pc) {
    pc.OnConnectionStateChange([this](PeerConnectionState s) {
      std::lock_guard lk(mu);
      seen.push_back(s);
    });
  }
  size_t Count(PeerConnectionState s) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), s));
  }
};

TEST(PeerConnection, NegotiatesDataChannelsBothWaysAndCloses) {
  auto a = testutil::NewPC(testutil::DetachingLoopback());
  auto b = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(a && b);
  auto states_a = std::make_shared<StateLog>();
  auto states_b = std::make_shared<StateLog>();
  states_a->Attach(*a);
  states_b->Attach(*b);
  Arrivals at_a(*a), at_b(*b);

  // A channel before the offer, and a negotiated pair on stream 7 made on each side.
  auto early = a->CreateDataChannel("early");
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_EQ((*early)->ReadyState(), DataChannelState::kConnecting);
  Opened early_open(*early);
  DataChannelInit pair_init;
  pair_init.Negotiated = true;
  pair_init.ID = 7;
  auto pair_a = a->CreateDataChannel("pair", &pair_init);
  auto pair_b = b->CreateDataChannel("pair", &pair_init);
  ASSERT_TRUE(pair_a && pair_b);
  Opened pair_a_open(*pair_a), pair_b_open(*pair_b);

  ASSERT_FALSE(testutil::Negotiate(*a, *b));
  EXPECT_EQ(a->SignalingState(), SignalingState::kStable);
  EXPECT_EQ(b->SignalingState(), SignalingState::kStable);
  ASSERT_TRUE(Eventually([&] { return a->ConnectionState() == PeerConnectionState::kConnected; }));
  ASSERT_TRUE(Eventually([&] { return b->ConnectionState() == PeerConnectionState::kConnected; }));
  // The offerer controls ICE and is the DTLS server; the answerer is the client.
  EXPECT_EQ(a->iceTransportForTest()->Role(), ICERole::kControlling);
  EXPECT_EQ(a->dtlsTransportForTest()->role(), DTLSRole::kServer);
  EXPECT_EQ(b->dtlsTransportForTest()->role(), DTLSRole::kClient);

  Stream early_a = early_open.Wait();
  auto [early_dc_b, early_b] = at_b.Wait("early");
  ASSERT_TRUE(early_a && early_b);
  EXPECT_EQ(early_dc_b->ID().value() % 2, 1) << "the DTLS server opens odd streams";
  Exchange(*early_a, *early_b, 1);
  Exchange(*early_b, *early_a, 2);

  // A channel the answerer opens once connected.
  auto late = b->CreateDataChannel("late");
  ASSERT_TRUE(late);
  Opened late_open(*late);
  Stream late_b = late_open.Wait();
  auto [late_dc_a, late_a] = at_a.Wait("late");
  ASSERT_TRUE(late_b && late_a);
  EXPECT_EQ(late_dc_a->ID().value() % 2, 0) << "the DTLS client opens even streams";
  Exchange(*late_b, *late_a, 3);
  Exchange(*late_a, *late_b, 4);

  Stream pa = pair_a_open.Wait(), pb = pair_b_open.Wait();
  ASSERT_TRUE(pa && pb);
  Exchange(*pa, *pb, 5);
  Exchange(*pb, *pa, 6);

  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(a->Close()) << "a second close returns at once without an error";
  EXPECT_EQ(a->ConnectionState(), PeerConnectionState::kClosed);
  EXPECT_EQ(a->SignalingState(), SignalingState::kClosed);
  EXPECT_FALSE(b->Close());
  ASSERT_TRUE(Eventually([&] { return states_a->Count(PeerConnectionState::kClosed) == 1; }));
  ASSERT_TRUE(Eventually([&] { return states_b->Count(PeerConnectionState::kClosed) == 1; }));
  EXPECT_EQ(states_a->Count(PeerConnectionState::kConnected), 1u);
  for (auto& s : {early_a, early_b, late_a, late_b, pa, pb}) (void)s->Close();
  // Refusals after close.
  EXPECT_TRUE(base::Is(a->CreateOffer().error(), ErrConnectionClosed));
  EXPECT_TRUE(base::Is(a->CreateDataChannel("x").error(), ErrConnectionClosed));
  EXPECT_TRUE(base::Is(a->SetConfiguration({}), ErrConnectionClosed));
}


std::string Ufrag(const SessionDescription& d) {
  for (const auto& m : d.parsed->media) {
    if (auto v = m.Value("ice-ufrag")) return std::string(*v);
  }
  return "";
}

// Statistics of a connected pair, asked for also from inside the ICE state handler, and ICE
// restarts from each side under a channel that keeps carrying.
TEST(PeerConnection, StatisticsAndRestartsFromEachSide) {
  auto a = testutil::NewPC(testutil::DetachingLoopback());
  auto b = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(a && b);
  Arrivals at_b(*b);
  auto in_handler = std::make_shared<std::promise<size_t>>();
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<PeerConnection> weak_a = a;
  a->OnICEConnectionStateChange([in_handler, once, weak_a](ICEConnectionState s) {
    if (s != ICEConnectionState::kConnected) return;
    auto pc = weak_a.lock();
    if (!pc) return;
    std::call_once(*once, [&] { in_handler->set_value(pc->GetStats().count(pc->ID())); });
  });
  auto dc = a->CreateDataChannel("carrier");
  ASSERT_TRUE(dc);
  Opened opened(*dc);
  ASSERT_FALSE(testutil::Negotiate(*a, *b));
  Stream sa = opened.Wait();
  auto [dc_b, sb] = at_b.Wait("carrier");
  ASSERT_TRUE(sa && sb);
  Exchange(*sa, *sb, 1);

  auto from_handler = in_handler->get_future();
  ASSERT_EQ(from_handler.wait_for(base::testwait::kPatience), std::future_status::ready);
  EXPECT_EQ(from_handler.get(), 1u) << "the report holds the connection's own record";

  StatsReport report = a->GetStats();
  ASSERT_TRUE(report.count(a->ID()));
  auto own = std::dynamic_pointer_cast<const PeerConnectionStats>(report[a->ID()]);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Type, "peer-connection");
  EXPECT_EQ(own->DataChannelsRequested, 1u);
  EXPECT_EQ(own->DataChannelsOpened, 1u);
  EXPECT_EQ(own->DataChannelsAccepted, 0u);
  ASSERT_TRUE(report.count("sctpTransport"));
  auto sctp = std::dynamic_pointer_cast<const SCTPTransportStats>(report["sctpTransport"]);
  ASSERT_TRUE(sctp);
  EXPECT_GT(sctp->BytesSent, 100000u);
  EXPECT_EQ(sctp->MTU, sctpOutboundMTU);
  ASSERT_TRUE(sctp->Metadata);
  bool succeeded = false, opus = false;
  size_t codecs = 0;
  for (const auto& [id, r] : report) {
    if (auto p = std::dynamic_pointer_cast<const ICECandidatePairStats>(r)) {
      succeeded |= p->State == "succeeded" && p->Nominated;
    }
    if (auto c = std::dynamic_pointer_cast<const CodecStats>(r)) {
      ++codecs;
      opus |=
          id == c->ID && c->Type == "codec" && c->MimeType == "audio/opus" && c->PayloadType == 111;
    }
  }
  EXPECT_TRUE(succeeded);
  // A data-only connection reports the media engine's codecs too: every default one.
  EXPECT_EQ(codecs, 28u);
  EXPECT_TRUE(opus);
  auto b_own = std::dynamic_pointer_cast<const PeerConnectionStats>(b->GetStats()[b->ID()]);
  ASSERT_TRUE(b_own);
  EXPECT_EQ(b_own->DataChannelsAccepted, 1u);
  EXPECT_EQ(b_own->DataChannelsOpened, 1u);

  OfferOptions restart;
  restart.ICERestart = true;
  const std::string a_ufrag = Ufrag(*a->LocalDescription());
  const std::string b_ufrag = Ufrag(*b->LocalDescription());
  ASSERT_FALSE(testutil::Negotiate(*a, *b, &restart));
  EXPECT_NE(Ufrag(*a->LocalDescription()), a_ufrag);
  EXPECT_NE(Ufrag(*b->LocalDescription()), b_ufrag) << "the peer restarts on a new ufrag";
  Exchange(*sa, *sb, 2);
  Exchange(*sb, *sa, 3);

  ASSERT_FALSE(testutil::Negotiate(*b, *a, &restart));
  EXPECT_EQ(a->SignalingState(), SignalingState::kStable);
  EXPECT_EQ(b->SignalingState(), SignalingState::kStable);
  Exchange(*sa, *sb, 4);
  Exchange(*sb, *sa, 5);
  EXPECT_EQ(a->ConnectionState(), PeerConnectionState::kConnected);

  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
  // A closed connection still reports, at once.
  EXPECT_TRUE(a->GetStats().count(a->ID()));
  (void)sa->Close();
  (void)sb->Close();
}

// Streams the peer opens without a valid open message (a user message first, a malformed open,
// or nothing at all yet) are refused or wait on their own: channels opened afterwards are still
// accepted, and a channel left in the list without being detached goes with its connection.
TEST(PeerConnection, BadAndSilentStreamsHoldNoOtherChannel) {
  auto sink = std::make_shared<base::MemorySink>();
  auto a = testutil::NewPC(testutil::DetachingLoopback());
  auto b = testutil::NewPC(testutil::DetachingLoopback(sink));
  ASSERT_TRUE(a && b);
  Arrivals at_b(*b);
  auto first = a->CreateDataChannel("first");
  ASSERT_TRUE(first);
  Opened first_open(*first);
  ASSERT_FALSE(testutil::Negotiate(*a, *b));
  Stream f = first_open.Wait();
  ASSERT_TRUE(f);
  ASSERT_TRUE(at_b.Wait("first").second);

  // a is the DTLS server and opens odd streams.
  auto assoc = a->SCTP()->association();
  ASSERT_TRUE(assoc);
  auto user_first = assoc->OpenStream(101, sctp::PayloadTypeWebRTCString);
  auto bad_open = assoc->OpenStream(103, sctp::PayloadTypeWebRTCDCEP);
  auto silent = assoc->OpenStream(105, sctp::PayloadTypeWebRTCDCEP);
  ASSERT_TRUE(user_first && bad_open && silent);
  const std::vector<uint8_t> text = {'h', 'i'};
  ASSERT_TRUE((*user_first)->WriteSCTP(text, sctp::PayloadTypeWebRTCString));
  const std::vector<uint8_t> truncated_open = {0x03, 0x00, 0x00};
  ASSERT_TRUE((*bad_open)->WriteSCTP(truncated_open, sctp::PayloadTypeWebRTCDCEP));
  (void)silent;  // never sends its open message

  auto later = a->CreateDataChannel("later");
  ASSERT_TRUE(later);
  Opened later_open(*later);
  Stream l = later_open.Wait();
  auto [later_dc, later_b] = at_b.Wait("later");
  ASSERT_TRUE(l && later_b);
  Exchange(*l, *later_b, 9);
  ASSERT_TRUE(Eventually([&] {
    int refused = 0;
    for (const auto& line : sink->Lines()) {
      refused += line.message.find("opened no data channel (still accepting others)") !=
                 std::string::npos;
    }
    return refused == 2;
  }));
  auto own = std::dynamic_pointer_cast<const PeerConnectionStats>(b->GetStats()[b->ID()]);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->DataChannelsAccepted, 2u);

  // A channel the user never detaches stays in the list until the connection goes.
  auto kept = b->CreateDataChannel("kept");
  ASSERT_TRUE(kept);
  for (auto& s : {f, l, later_b}) (void)s->Close();
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
}

// The two-process test: signaling goes through files in one directory, written whole and then
// renamed into place.
void Put(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p.string() + ".tmp", std::ios::binary) << text;
  std::filesystem::rename(p.string() + ".tmp", p);
}

std::optional<std::string> Take(const std::filesystem::path& p) {
  if (!Eventually([&] { return std::filesystem::exists(p); })) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The answering process: echoes every message of the channel "echo" until the peer closes it.
TEST(PeerConnectionChild, Echoes) {
  const char* dir = getenv("VANTREL_PC_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run by PeerConnectionTwoProcesses";
  auto b = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(b);
  Arrivals at_b(*b);
  auto offer = Take(std::filesystem::path(dir) / "offer");
  ASSERT_TRUE(offer);
  ASSERT_FALSE(b->SetRemoteDescription({SDPType::kOffer, *offer, nullptr}));
  auto answer = b->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(b->SetLocalDescription(*answer));
  auto local = testutil::GatheredLocal(*b);
  ASSERT_TRUE(local);
  Put(std::filesystem::path(dir) / "answer", local->SDP);
  auto [dc, s] = at_b.Wait("echo");
  ASSERT_TRUE(s);
  std::vector<uint8_t> buf(1 << 17);
  for (;;) {
    auto n = s->ReadDataChannel(buf);
    if (!n) break;
    ASSERT_TRUE(s->WriteDataChannel(std::span(buf).first(n->n), n->isString));
  }
  (void)s->Close();
  EXPECT_FALSE(b->Close());
}

// Two processes over loopback: ours offers, the other answers and echoes; messages come back
// intact and both sides close cleanly.
TEST(PeerConnectionTwoProcesses, EchoOverLoopback) {
  char tmpl[] = "/tmp/pc-two-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  base::proc::Options o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=PeerConnectionChild.Echoes"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("VANTREL_PC_CHILD_DIR=" + dir.string());
  o.env = env;
  o.timeout = std::chrono::seconds(120);
  o.combine_output = true;
  auto child = std::async(std::launch::async, [o] { return base::proc::Run(base::Background(), o); });

  auto a = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(a);
  auto dc = a->CreateDataChannel("echo");
  ASSERT_TRUE(dc);
  Opened opened(*dc);
  auto offer = a->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_FALSE(a->SetLocalDescription(*offer));
  auto local = testutil::GatheredLocal(*a);
  ASSERT_TRUE(local);
  Put(dir / "offer", local->SDP);
  auto answer = Take(dir / "answer");
  ASSERT_TRUE(answer);
  ASSERT_FALSE(a->SetRemoteDescription({SDPType::kAnswer, *answer, nullptr}));
  Stream s = opened.Wait();
  ASSERT_TRUE(s);

  std::vector<std::vector<uint8_t>> sent;
  for (size_t size : {size_t{0}, size_t{1}, size_t{1200}, size_t{65536}, size_t{100000}}) {
    sent.push_back(base::CryptoRandomBytes(size));
  }
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> buf(1 << 17);
    (void)s->SetReadDeadline(base::RealClock().Now() + 60s);
    for (size_t i = 0; i < sent.size(); ++i) {
      auto n = s->ReadDataChannel(buf);
      if (!n) break;
      got.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n->n));
    }
    return got;
  });
  for (const auto& m : sent) ASSERT_TRUE(s->WriteDataChannel(m, false));
  EXPECT_EQ(reading.get(), sent);
  (void)s->Close();
  base::proc::Outcome out = child.get();
  EXPECT_TRUE(out.Ok()) << out.stdout_data;
  EXPECT_NE(out.stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << out.stdout_data;
  EXPECT_FALSE(a->Close());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::webrtc
