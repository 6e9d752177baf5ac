#include "internal/daemon/proxy/udp_carrier.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/proxytest/memstream.h"

namespace vantrel::proxy {
namespace {

using proxytest::MemPair;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What crossed the channel, as text: "flow host:port data" per frame.
std::string ReadOne(UDPCarrier& c) {
  UDPFrame f;
  if (base::Error err = c.Read(f)) return "error: " + err.Message();
  if (f.kind == UDPKindClose) return "close " + std::to_string(f.flow);
  return std::to_string(f.flow) + " " + f.target.String() + " " +
         std::string(f.data.begin(), f.data.end());
}

TEST(UDPCarrier, DropPolicy) {
  struct Case {
    std::string name;
    uint32_t flow;
    uint64_t buffered;
    std::optional<uint64_t> window;  // none: the carrier has no window function
    bool want_sent;
    bool want_window_asked;
  };
  const std::vector<Case> cases = {
      {"flow at the mark", 1, 16384, 0, true, false},
      {"flow above the mark, window 0", 1, 16385, 0, false, true},
      {"flow above the mark, no window", 1, 16385, std::nullopt, false, false},
      {"flow above the mark within the window", 1, 16385, 1000, true, true},
      {"flow at window plus mark", 1, 17384, 1000, true, true},
      {"flow past window plus mark", 1, 17385, 1000, false, true},
      {"flow with an empty buffer", 7, 0, std::nullopt, true, false},
      {"lane far past the flow mark", kLaneFlow, 500000, 0, true, false},
      {"lane at its mark", kLaneFlow, 524288, std::nullopt, true, false},
      {"lane above its mark, no window", kLaneFlow, 524289, std::nullopt, false, false},
      {"lane above its mark, window 0", kLaneFlow, 524289, 0, false, true},
      {"lane above its mark within the window", kLaneFlow, 524289, 1, true, true},
      {"lane past window plus mark", kLaneFlow, 524290, 1, false, true},
      {"huge window does not wrap", 1, UINT64_MAX, UINT64_MAX, true, true},
      // Flow 0xFFFFFFFE is an ordinary flow.
      {"the flow below the lane flow", 0xFFFFFFFE, 500000, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = MemPair();
    ours->SetBufferedAmount(c.buffered);
    std::atomic<int> asked{0};
    std::function<uint64_t()> window;
    if (c.window) {
      window = [&asked, w = *c.window] {
        ++asked;
        return w;
      };
    }
    auto carrier = NewUDPCarrier(ours, window);
    ASSERT_FALSE(carrier->Send(c.flow, {"10.0.0.1", 53}, Bytes("ping")));
    EXPECT_EQ(asked.load() > 0, c.want_window_asked);
    const UDPCarrier::Stats st = carrier->GetStats();
    EXPECT_EQ(st.sent, c.want_sent ? 1u : 0u);
    EXPECT_EQ(st.dropped, c.want_sent ? 0u : 1u);
    EXPECT_EQ(st.refused, 0u);
    EXPECT_EQ(ours->MessagesWritten(), c.want_sent ? 1u : 0u);
    if (c.want_sent) {
      auto far = NewUDPCarrier(theirs);
      EXPECT_EQ(ReadOne(*far), std::to_string(c.flow) + " 10.0.0.1:53 ping");
    }
  }
}

TEST(UDPCarrier, RefusedAndFailedSends) {
  auto [ours, theirs] = MemPair();
  auto carrier = NewUDPCarrier(ours);
  base::Error err = carrier->Send(1, {"10.0.0.1", 0}, Bytes("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "framing a datagram for 10.0.0.1:0: port 0 is outside 1-65535");
  err = carrier->Send(1, {"fe80::1", 65536}, Bytes("x"));
  EXPECT_EQ(err.Message(), "framing a datagram for [fe80::1]:65536: port 65536 is outside 1-65535");
  EXPECT_EQ(carrier->GetStats().refused, 2u);
  EXPECT_EQ(carrier->GetStats().dropped, 0u);
  EXPECT_EQ(ours->MessagesWritten(), 0u);

  // A frame that fits goes out after a refused one: the refusal left nothing in the buffer.
  ASSERT_FALSE(carrier->Send(2, {"h", 9}, Bytes("ok")));
  ASSERT_FALSE(carrier->SendClose(2));
  auto far = NewUDPCarrier(theirs);
  EXPECT_EQ(ReadOne(*far), "2 h:9 ok");
  EXPECT_EQ(ReadOne(*far), "close 2");

  (void)theirs->Close();
  err = carrier->Send(3, {"10.0.0.1", 53}, Bytes("x"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::kErrClosedPipe));
  EXPECT_EQ(err.Message(), "writing a datagram to the UDP channel: io: read/write on closed pipe");
  err = carrier->SendClose(3);
  EXPECT_EQ(err.Message(), "writing a close to the UDP channel: io: read/write on closed pipe");
  EXPECT_EQ(carrier->GetStats().sent, 1u);  // the close frames do not count
  EXPECT_EQ(carrier->GetStats().refused, 2u);
}

TEST(UDPCarrier, ReadSkipsNothingAndNamesBadFrames) {
  auto [ours, theirs] = MemPair();
  auto carrier = NewUDPCarrier(ours);
  ASSERT_TRUE(theirs->Write(Bytes("abc")));
  ASSERT_TRUE(theirs->Write(std::vector<uint8_t>(MaxUDPFrame + 1, 1)));
  std::vector<uint8_t> good;
  ASSERT_FALSE(AppendUDPDatagram(good, 5, {"::1", 7}, Bytes("fine")));
  ASSERT_TRUE(theirs->Write(good));
  (void)theirs->Close();

  UDPFrame f;
  base::Error err = carrier->Read(f);
  EXPECT_TRUE(base::Is(err, ErrUDPBadFrame));
  EXPECT_EQ(err.Message(), "malformed UDP frame: frame is 3 bytes; the envelope alone is 5");
  // A message longer than the largest frame fails in the channel's read, unwrapped.
  err = carrier->Read(f);
  EXPECT_TRUE(base::Is(err, proxytest::kErrShortBuffer));
  EXPECT_FALSE(base::Is(err, ErrUDPBadFrame));
  // The reader goes on after both.
  EXPECT_EQ(ReadOne(*carrier), "5 [::1]:7 fine");
  err = carrier->Read(f);
  EXPECT_TRUE(base::Is(err, base::kEOF));
}

TEST(UDPCarrier, LargestFrameCrosses) {
  auto [ours, theirs] = MemPair();
  auto carrier = NewUDPCarrier(ours);
  auto far = NewUDPCarrier(theirs);
  const std::string host(255, 'n');
  const std::vector<uint8_t> data(MaxDatagram, 0xab);
  ASSERT_FALSE(carrier->Send(1, {host, 1}, data));
  EXPECT_EQ(ours->LargestWritten(), MaxUDPFrame);
  UDPFrame f;
  ASSERT_FALSE(far->Read(f));
  EXPECT_EQ(f.target.host, host);
  EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), data.begin(), data.end()));
}

// Senders on several tasks share one frame buffer; every frame still arrives whole.
TEST(UDPCarrier, ConcurrentSendersNeverInterleave) {
  auto [ours, theirs] = MemPair();
  auto carrier = NewUDPCarrier(ours);
  auto far = NewUDPCarrier(theirs);
  constexpr int kSenders = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::vector<uint8_t> data(1 + (i * 37 + t) % 1400, static_cast<uint8_t>(t));
        const Target target{t % 2 ? "host-" + std::to_string(t) : "10.0.0." + std::to_string(t),
                            1000 + t};
        ASSERT_FALSE(carrier->Send(static_cast<uint32_t>(t), target, data));
      }
    });
  }
  std::map<uint32_t, int> got;
  for (int n = 0; n < kSenders * kEach; ++n) {
    UDPFrame f;
    ASSERT_FALSE(far->Read(f));
    ASSERT_LT(f.flow, static_cast<uint32_t>(kSenders));
    EXPECT_EQ(f.target.port, 1000 + static_cast<int>(f.flow));
    const int i = got[f.flow]++;
    EXPECT_EQ(f.data.size(), 1 + (i * 37 + f.flow) % 1400u);
    for (uint8_t b : f.data) ASSERT_EQ(b, f.flow);
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(carrier->GetStats().sent, static_cast<uint64_t>(kSenders * kEach));
}

}  // namespace
}  // namespace vantrel::proxy
