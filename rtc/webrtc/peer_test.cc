// Two sides over loopback with everything real: ICE, DTLS, SCTP over DTLS and the establishment
// protocol, with descriptions written and read as SDP.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "base/eventually_test.h"
#include "rtc/webrtc/peer_testutil.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using testutil::Peer;

SettingEngine Detaching() {
  SettingEngine s = testutil::LoopbackSettings();
  s.DetachDataChannels();
  return s;
}

// Connects a (offerer) and b (answerer).
void Connect(Peer& a, Peer& b) {
  auto offer = a.Describe(true);
  ASSERT_TRUE(offer) << offer.error().Message();
  auto answer = b.Describe(false);
  ASSERT_TRUE(answer) << answer.error().Message();
  auto fa = std::async(std::launch::async, [&] { return a.Connect(*answer); });
  base::Error eb = b.Connect(*offer);
  base::Error ea = fa.get();
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
}

// A channel the peer opened, by label, detached once it opens.
class Arrivals {
 public:
  explicit Arrivals(Peer& p) {
    p.OnDataChannel([this](std::shared_ptr<DataChannel> dc) {
      // The handler lives in the channel: it holds the channel weakly.
      dc->OnOpen([this, weak = std::weak_ptr<DataChannel>(dc)] {
        auto dc = weak.lock();
        if (!dc) return;
        auto s = dc->DetachWithDeadline();
        std::lock_guard lk(mu_);
        got_[dc->Label()].set_value({dc, s ? *s : nullptr});
      });
    });
  }
  std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<datachannel::ReadWriteCloserDeadliner>>
  Wait(const std::string& label) {
    std::future<Entry> f;
    {
      std::lock_guard lk(mu_);
      f = got_[label].get_future();
    }
    return f.get();
  }

 private:
  using Entry = std::pair<std::shared_ptr<DataChannel>,
                          std::shared_ptr<datachannel::ReadWriteCloserDeadliner>>;
  std::mutex mu_;
  std::map<std::string, std::promise<Entry>> got_;
};

std::shared_ptr<datachannel::ReadWriteCloserDeadliner> OpenDetached(Peer& p,
                                                                     DataChannelParameters params) {
  auto dc = p.CreateDataChannel(params);
  if (!dc) return nullptr;
  std::promise<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>> got;
  (*dc)->OnOpen([&] {
    auto s = (*dc)->DetachWithDeadline();
    got.set_value(s ? *s : nullptr);
  });
  return got.get_future().get();
}

struct Msg {
  bool text;
  std::vector<uint8_t> data;
};

std::vector<Msg> Messages(uint8_t seed) {
  std::vector<uint8_t> big(100000);  // many packets
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + seed);
  std::string hello = "hello from " + std::to_string(seed);
  return {{true, {hello.begin(), hello.end()}},
          {false, {seed, 0, 1, 2}},
          {true, {}},
          {false, {}},
          {false, big},
          {true, std::vector<uint8_t>(3000, 'x')}};
}

// Sends every message on s and checks what the other end r reads, in order for an ordered
// channel, as a set for an unordered one.
void Exchange(datachannel::ReadWriteCloserDeadliner& s, datachannel::ReadWriteCloserDeadliner& r,
              bool ordered, uint8_t seed) {
  const std::vector<Msg> want = Messages(seed);
  auto reading = std::async(std::launch::async, [&] {
    std::vector<Msg> got;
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
  for (const Msg& m : want) ASSERT_TRUE(s.WriteDataChannel(m.data, m.text));
  std::vector<Msg> got = reading.get();
  ASSERT_EQ(got.size(), want.size());
  auto key = [](const Msg& m) { return std::make_pair(m.text, m.data); };
  std::vector<std::pair<bool, std::vector<uint8_t>>> a, b;
  for (const Msg& m : want) a.push_back(key(m));
  for (const Msg& m : got) b.push_back(key(m));
  if (!ordered) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
  }
  EXPECT_EQ(a, b);
}

// Each side opens an ordered and an unordered channel; text, binary, empty and multi-packet
// messages cross both ways on each; each side closes one channel and the other sees it end.
TEST(Peers, ChannelsBothWaysOverICEAndDTLS) {
  Peer a(Detaching()), b(Detaching());
  Arrivals at_a(a), at_b(b);
  Connect(a, b);
  // The offerer is ICE-controlling, hence the DTLS server, and opens odd streams.
  EXPECT_EQ(a.dtls()->role(), DTLSRole::kServer);
  EXPECT_EQ(b.dtls()->role(), DTLSRole::kClient);

  auto a_ord = OpenDetached(a, {.Label = "a-ordered", .Ordered = true});
  auto a_unord = OpenDetached(a, {.Label = "a-unordered", .Ordered = false});
  auto b_ord = OpenDetached(b, {.Label = "b-ordered", .Ordered = true});
  auto b_unord = OpenDetached(b, {.Label = "b-unordered", .Ordered = false, .MaxRetransmits = 5});
  ASSERT_TRUE(a_ord && a_unord && b_ord && b_unord);

  auto [b_dc_ord, b_side_ord] = at_b.Wait("a-ordered");
  auto [b_dc_unord, b_side_unord] = at_b.Wait("a-unordered");
  auto [a_dc_ord, a_side_ord] = at_a.Wait("b-ordered");
  auto [a_dc_unord, a_side_unord] = at_a.Wait("b-unordered");
  ASSERT_TRUE(b_side_ord && b_side_unord && a_side_ord && a_side_unord);
  EXPECT_TRUE(b_dc_ord->Ordered());
  EXPECT_FALSE(b_dc_unord->Ordered());
  EXPECT_EQ(a_dc_unord->MaxRetransmits(), 5);
  EXPECT_EQ(b_dc_ord->ID().value() % 2, 1);
  EXPECT_EQ(a_dc_ord->ID().value() % 2, 0);

  Exchange(*a_ord, *b_side_ord, true, 1);
  Exchange(*b_side_ord, *a_ord, true, 2);
  Exchange(*a_unord, *b_side_unord, false, 3);
  Exchange(*b_side_unord, *a_unord, false, 4);
  Exchange(*b_ord, *a_side_ord, true, 5);
  Exchange(*a_side_ord, *b_ord, true, 6);
  Exchange(*b_unord, *a_side_unord, false, 7);
  Exchange(*a_side_unord, *b_unord, false, 8);

  // a closes its ordered channel, b its unordered one; the other end reads the end, and its
  // reader's answer ends the closing side too.
  auto ends = [](datachannel::ReadWriteCloserDeadliner& s) {
    std::vector<uint8_t> buf(16);
    (void)s.SetReadDeadline(base::RealClock().Now() + 30s);
    auto r = s.Read(buf);
    return !r && base::Is(r.error(), base::kEOF);
  };
  ASSERT_FALSE(a_ord->Close());
  EXPECT_TRUE(ends(*b_side_ord));
  EXPECT_TRUE(ends(*a_ord));
  ASSERT_FALSE(b_unord->Close());
  EXPECT_TRUE(ends(*a_side_unord));
  EXPECT_TRUE(ends(*b_unord));

  // The channels left still carry.
  Exchange(*a_unord, *b_side_unord, false, 9);
  a.Close();
  b.Close();
}

// Without detaching, messages reach the message handler, and the peer closing the channel ends
// its read loop: the channel is closed and its close handler runs.
TEST(Peers, MessageHandlerAndClose) {
  Peer a(testutil::LoopbackSettings()), b(Detaching());
  std::promise<std::shared_ptr<DataChannel>> arrived;
  a.OnDataChannel([&](std::shared_ptr<DataChannel> dc) { arrived.set_value(dc); });
  Connect(a, b);
  std::mutex mu;
  std::vector<DataChannelMessage> got;
  auto theirs = arrived.get_future();
  auto mine = OpenDetached(b, {.Label = "m", .Ordered = true});
  ASSERT_TRUE(mine);
  auto dc = theirs.get();
  std::promise<void> closed;
  dc->OnMessage([&](const DataChannelMessage& m) {
    std::lock_guard lk(mu);
    got.push_back(m);
  });
  dc->OnClose([&] { closed.set_value(); });
  const std::string text = "text";
  ASSERT_TRUE(mine->WriteDataChannel({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                     true));
  ASSERT_TRUE(mine->WriteDataChannel(std::vector<uint8_t>(70000, 3), false));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(got[0].IsString);
    EXPECT_EQ(std::string(got[0].Data.begin(), got[0].Data.end()), text);
    EXPECT_EQ(got[1].Data, std::vector<uint8_t>(70000, 3));
  }
  ASSERT_FALSE(mine->Close());
  closed.get_future().wait();
  EXPECT_EQ(dc->ReadyState(), DataChannelState::kClosed);
  a.Close();
  b.Close();
}

}  // namespace
}  // namespace vantrel::webrtc
