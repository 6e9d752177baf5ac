#include "internal/daemon/proxy/lanes.h"

#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/proxytest/memstream.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::MemPair;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Lanes, Tokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = NewLaneToken();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_TRUE(ValidLaneToken(t)) << t;
    for (char c : t) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
    }
    EXPECT_TRUE(seen.insert(t).second) << "repeated " << t;
  }
  const std::string t = NewLaneToken();
  std::string upper = t;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != t) {
    EXPECT_FALSE(ValidLaneToken(upper));
  }
  EXPECT_FALSE(ValidLaneToken("ABCDEF0123456789ABCDEF0123456789"));
  EXPECT_FALSE(ValidLaneToken(t.substr(1)));
  EXPECT_FALSE(ValidLaneToken(t + "0"));

  struct Case {
    Target target;
    std::optional<std::string> want;
  };
  const std::string tok = "00112233445566778899aabbccddeeff";
  for (const Case& c : std::vector<Case>{
           {{"lane1:" + tok, 1}, tok},
           {{"lane1:" + tok, 0}, tok},  // the port is not looked at
           {{"lane1:" + tok, 4242}, tok},
           {{"lane1:00112233445566778899AABBCCDDEEFF", 1}, std::nullopt},
           {{"lane1:" + tok.substr(1), 1}, std::nullopt},
           {{"lane1:" + tok + "0", 1}, std::nullopt},
           {{"Lane1:" + tok, 1}, std::nullopt},
           {{"lane2:" + tok, 1}, std::nullopt},
           {{tok, 1}, std::nullopt},
           {{"10.0.0.1", 1}, std::nullopt},
       }) {
    EXPECT_EQ(LaneToken(c.target), c.want) << c.target.host;
  }
}

TEST(Lanes, InboundQueueHolds512) {
  auto lanes = NewLanes();
  auto lane = lanes->OpenIn();
  std::vector<uint8_t> buf(4);
  for (int i = 1; i <= 513; ++i) {
    buf.assign({static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0});
    lanes->DeliverIn(lane.token, buf);
  }
  EXPECT_EQ(lanes->InDelivered(), 512u);
  EXPECT_EQ(lanes->InOverflow(), 1u);
  EXPECT_EQ(lanes->InUnknown(), 0u);
  EXPECT_EQ(lane.queue->Len(), 512u);
  // Each was copied: the caller's buffer held the 513th at the end.
  auto first = lane.queue->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<uint8_t>{0, 1, 0, 0}));

  // Room again after a read; an empty datagram stays empty.
  lanes->DeliverIn(lane.token, {});
  EXPECT_EQ(lanes->InDelivered(), 513u);
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(lane.queue->TryRecv());
  auto empty = lane.queue->TryRecv();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Lanes, ClosedAndUnknownInboundLanes) {
  auto lanes = NewLanes();
  auto a = lanes->OpenIn();
  auto b = lanes->OpenIn();
  EXPECT_NE(a.token, b.token);
  lanes->DeliverIn("00000000000000000000000000000000", Bytes("x"));
  EXPECT_EQ(lanes->InUnknown(), 1u);
  a.close();
  lanes->DeliverIn(a.token, Bytes("x"));
  EXPECT_EQ(lanes->InUnknown(), 2u);
  a.close();  // a second close does nothing, and leaves the other lane alone
  lanes->DeliverIn(b.token, Bytes("y"));
  EXPECT_EQ(lanes->InDelivered(), 1u);
  EXPECT_EQ(b.queue->Len(), 1u);
  // A close that outlives the table is harmless.
  lanes.reset();
  b.close();
}

TEST(Lanes, OutboundBindings) {
  auto lanes = NewLanes();
  const std::string tok = NewLaneToken();
  std::vector<std::string> first, second;
  auto unbind1 = lanes->BindOut(tok, [&](std::span<const uint8_t> d) {
    first.emplace_back(d.begin(), d.end());
    return base::Error();
  });
  auto unbind2 = lanes->BindOut(tok, [&](std::span<const uint8_t> d) {
    second.emplace_back(d.begin(), d.end());
    return base::Error();
  });
  unbind1();  // the older binding's unbind leaves the newer one
  ASSERT_FALSE(lanes->SendOut(tok, Bytes("one")));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<std::string>{"one"});
  EXPECT_EQ(lanes->OutDelivered(), 1u);

  unbind2();
  unbind2();
  base::Error err = lanes->SendOut(tok, Bytes("two"));
  EXPECT_EQ(err, ErrNoLane);
  EXPECT_EQ(err.Message(), "no datagram lane is open under that token");
  EXPECT_EQ(lanes->OutUnknown(), 1u);

  // A sender's error comes back as it is and is not counted.
  const base::Error boom = base::NewError("boom");
  auto unbind3 = lanes->BindOut(tok, [&](std::span<const uint8_t>) { return boom; });
  EXPECT_EQ(lanes->SendOut(tok, Bytes("three")), boom);
  EXPECT_EQ(lanes->OutDelivered(), 1u);
  EXPECT_EQ(lanes->OutUnknown(), 1u);
  unbind3();
}

// A sender that blocks holds up only its own lane.
TEST(Lanes, SlowSenderBlocksNoOtherLane) {
  auto lanes = NewLanes();
  const std::string slow = NewLaneToken();
  const std::string fast = NewLaneToken();
  auto release = std::make_shared<base::Signal>();
  auto entered = std::make_shared<base::Signal>();
  auto u1 = lanes->BindOut(slow, [=](std::span<const uint8_t>) {
    entered->Raise();
    release->Wait();
    return base::Error();
  });
  auto u2 = lanes->BindOut(fast, [](std::span<const uint8_t>) { return base::Error(); });
  auto stuck = std::async(std::launch::async, [&] { return lanes->SendOut(slow, Bytes("a")); });
  ASSERT_TRUE(entered->WaitFor(20s));
  EXPECT_FALSE(lanes->SendOut(fast, Bytes("b")));
  auto other = lanes->OpenIn();
  lanes->DeliverIn(other.token, Bytes("c"));
  u2();
  EXPECT_EQ(lanes->InDelivered(), 1u);
  release->Raise();
  EXPECT_FALSE(stuck.get());
  EXPECT_EQ(lanes->OutDelivered(), 2u);
  u1();
}

// A door server's datagrams cross from the serving daemon's lanes to the opener's queue over
// a carrier pair, as the UDP exit hands them on; the closing report counts the carrier's frames.
TEST(Lanes, DatagramsCrossTheCarrierToTheQueue) {
  auto [serving_ch, opening_ch] = MemPair();
  auto serving_carrier = NewUDPCarrier(serving_ch);
  auto opening_carrier = NewUDPCarrier(opening_ch);
  int carrier_asked = 0;
  CarrierFunc udp = [&](const base::Context&) -> base::Result<std::shared_ptr<UDPCarrier>> {
    ++carrier_asked;
    return serving_carrier;
  };

  auto opening = NewLanes();
  auto inbound = opening->OpenIn();
  auto serving = NewLanes();
  auto unbind = serving->BindOut(inbound.token, LaneSender(base::Background(), udp, inbound.token));
  auto report = LaneCounter(base::Background(), udp);
  EXPECT_EQ(report(), "lane carrier sent=0 dropped=0");

  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(serving->SendOut(inbound.token, Bytes("frame " + std::to_string(i))));
  }
  EXPECT_EQ(report(), "lane carrier sent=10 dropped=0");
  EXPECT_EQ(carrier_asked, 11);

  for (int i = 0; i < 10; ++i) {
    UDPFrame f;
    ASSERT_FALSE(opening_carrier->Read(f));
    EXPECT_EQ(f.flow, kLaneFlow);
    EXPECT_EQ(f.target.port, kLanePort);
    auto tok = LaneToken(f.target);
    ASSERT_TRUE(tok);
    opening->DeliverIn(*tok, f.data);
  }
  for (int i = 0; i < 10; ++i) {
    auto got = inbound.queue->TryRecv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "frame " + std::to_string(i));
  }

  // Dropped lane datagrams are a success for the sender and show in the report.
  serving_ch->SetBufferedAmount(kLaneHighWater + 1);
  ASSERT_FALSE(serving->SendOut(inbound.token, Bytes("lost")));
  EXPECT_EQ(report(), "lane carrier sent=10 dropped=1");
  EXPECT_EQ(serving->OutDelivered(), 11u);
  unbind();
}

TEST(Lanes, NoCarrier) {
  const base::Error down = base::NewError("no identifier for the UDP channel");
  CarrierFunc udp = [&](const base::Context&) -> base::Result<std::shared_ptr<UDPCarrier>> {
    return base::Fail(down);
  };
  auto report = LaneCounter(base::Background(), udp);
  EXPECT_EQ(report(), "lane carrier=unavailable");
  auto lanes = NewLanes();
  const std::string tok = NewLaneToken();
  auto unbind = lanes->BindOut(tok, LaneSender(base::Background(), udp, tok));
  EXPECT_EQ(lanes->SendOut(tok, Bytes("x")), down);
  EXPECT_EQ(lanes->OutDelivered(), 0u);
  unbind();
}

}  // namespace
}  // namespace vantrel::proxy
