#include "rtc/webrtc/data_channel.h"

#include <gtest/gtest.h>

#include <future>

#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "rtc/sctp/udp_conn.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"
#include "rtc/webrtc/sctp_transport.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;

TEST(DataChannelState, Texts) {
  EXPECT_EQ(String(DataChannelState::kOpen), "open");
  EXPECT_EQ(String(static_cast<DataChannelState>(5)), "unknown");
  EXPECT_EQ(MarshalText(static_cast<DataChannelState>(0)), "unknown");
  EXPECT_EQ(UnmarshalDataChannelState("closing"), DataChannelState::kClosing);
  EXPECT_EQ(UnmarshalDataChannelState("Open"), DataChannelState::kUnknown);
  EXPECT_EQ(UnmarshalDataChannelState(""), DataChannelState::kUnknown);
}

TEST(DataChannel, LabelLimit) {
  auto api = NewAPI();
  DataChannelParameters p;
  p.Label = std::string(65535, 'l');
  EXPECT_TRUE(api->newDataChannel(p, nullptr, {}));
  p.Label.push_back('l');
  auto refused = api->newDataChannel(p, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrStringSizeLimit));
  EXPECT_NE(base::As<rtcerr::TypeError>(refused.error()), nullptr);
  // Ids of channels made at once are still their own.
  auto a = *api->newDataChannel({}, nullptr, {});
  auto b = *api->newDataChannel({}, nullptr, {});
  EXPECT_NE(a->statsID(), b->statsID());
}

// Our SCTP transport on one association; the peer's side is the establishment layer itself.
class Channels : public ::testing::Test {
 protected:
  void Make(bool detach, uint32_t max_message = 0) {
    auto pa = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    auto pb = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    auto ca = std::make_shared<sctp::UdpConn>(pa, *pb->LocalAddr().IPPort());
    auto cb = std::make_shared<sctp::UdpConn>(pb, *pa->LocalAddr().IPPort());
    auto opts = [](std::shared_ptr<base::net::Conn> c) {
      return std::vector<sctp::ClientOption>{sctp::WithNetConn(std::move(c)),
                                             sctp::WithMaxMessageSize(1 << 20)};
    };
    auto fa = std::async(std::launch::async, [&] { return sctp::ClientWithOptions(opts(ca)); });
    auto b = sctp::ClientWithOptions(opts(cb));
    auto a = fa.get();
    ASSERT_TRUE(a && b);
    ours_ = *a;
    peer_ = *b;
    SettingEngine s;
    if (detach) s.DetachDataChannels();
    s.sctp.maxMessageSize = max_message;
    sink_ = std::make_shared<base::MemorySink>();
    s.LoggerFactory = std::make_shared<base::LoggerFactory>(sink_, base::LogLevel::kDebug);
    api_ = NewAPI({WithSettingEngine(s)});
    transport_ = api_->NewSCTPTransport(nullptr);
    transport_->setAssociation(ours_);
  }
  void TearDown() override {
    // The transport and its channels hold each other until the list is emptied, as closing the
    // peer connection does.
    if (transport_) {
      std::unique_lock lk(transport_->lock);
      transport_->dataChannels.clear();
    }
    if (ours_) (void)ours_->Close();
    if (peer_) (void)peer_->Close();
  }
  std::shared_ptr<DataChannel> Local(DataChannelParameters p) {
    auto dc = *api_->newDataChannel(p, nullptr, api_->settingEngine.LoggerFactory->NewLogger("dc"));
    std::unique_lock lk(transport_->lock);
    transport_->dataChannels.push_back(dc);
    return dc;
  }
  bool Logged(std::string_view format) {
    for (const auto& l : sink_->Lines()) {
      if (l.format == format) return true;
    }
    return false;
  }

  std::shared_ptr<sctp::Association> ours_, peer_;
  std::shared_ptr<base::MemorySink> sink_;
  std::shared_ptr<API> api_;
  std::shared_ptr<SCTPTransport> transport_;
};

TEST_F(Channels, OpenDialsTheChannelTypeOfItsParameters) {
  Make(true);
  struct Case {
    bool ordered;
    std::optional<uint16_t> life, rexmit;
    datachannel::ChannelType want;
    uint32_t param;
  } cases[] = {
      {false, std::nullopt, 3, datachannel::ChannelTypePartialReliableRexmitUnordered, 3},
      {true, 500, std::nullopt, datachannel::ChannelTypePartialReliableTimed, 500},
      {true, std::nullopt, std::nullopt, datachannel::ChannelTypeReliable, 0},
      {false, 100, 7, datachannel::ChannelTypePartialReliableRexmitUnordered, 7},  // both: rexmit
      {false, std::nullopt, std::nullopt, datachannel::ChannelTypeReliableUnordered, 0},
  };
  uint16_t expected_id = 0;  // without a DTLS transport the role is client: even ids
  for (const Case& c : cases) {
    DataChannelParameters p;
    p.Label = "t";
    p.Ordered = c.ordered;
    p.MaxPacketLifeTime = c.life;
    p.MaxRetransmits = c.rexmit;
    auto dc = Local(p);
    auto accept = std::async(std::launch::async,
                             [&] { return datachannel::DataChannel::Accept(peer_, {}); });
    ASSERT_FALSE(dc->open(transport_));
    auto got = accept.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->config().ChannelType, c.want);
    EXPECT_EQ((*got)->config().ReliabilityParameter, c.param);
    EXPECT_EQ((*got)->config().Priority, 256);
    EXPECT_EQ(dc->ID(), expected_id);
    expected_id += 2;
    EXPECT_EQ(dc->ReadyState(), DataChannelState::kOpen);
    // A second open does nothing.
    ASSERT_FALSE(dc->open(transport_));
  }
  auto none = api_->NewSCTPTransport(nullptr);
  auto dc = Local({});
  EXPECT_TRUE(base::Is(dc->open(none), errSCTPNotEstablished));
}

TEST_F(Channels, OnOpenRearmAndDetach) {
  Make(true);
  auto dc = Local({.Label = "d", .Ordered = true});
  // Before the channel opened.
  EXPECT_TRUE(base::Is(dc->DetachWithDeadline().error(), errDetachBeforeOpened));

  std::promise<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>> detached;
  dc->OnOpen([&] { detached.set_value(*dc->DetachWithDeadline()); });
  auto accept = std::async(std::launch::async,
                           [&] { return datachannel::DataChannel::Accept(peer_, {}); });
  ASSERT_FALSE(dc->open(transport_));
  auto peer = *accept.get();
  auto stream = detached.get_future().get();
  ASSERT_TRUE(stream);
  {
    std::shared_lock lk(transport_->lock);
    EXPECT_TRUE(transport_->dataChannels.empty());  // a detached channel leaves the list
  }
  // The stream is the channel: a message crosses.
  const std::vector<uint8_t> msg = {9, 8, 7};
  ASSERT_TRUE(stream->Write(msg));
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(*peer->Read(buf), 3u);
  // Detaching again gives the same stream.
  EXPECT_EQ(*dc->DetachWithDeadline(), stream);

  // A handler registered on an open channel runs once at once; registering another re-arms.
  std::atomic<int> first{0}, second{0};
  dc->OnOpen([&] { ++first; });
  ASSERT_TRUE(Eventually([&] { return first.load() == 1; }));
  dc->OnOpen([&] { ++second; });
  ASSERT_TRUE(Eventually([&] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), 1);
  EXPECT_FALSE(Logged("webrtc.DetachDataChannels() enabled but didn't Detach, call Detach from OnOpen"));

  // A channel whose open handler does not detach is warned about.
  auto lazy = Local({.Label = "lazy", .Ordered = true});
  std::atomic<bool> ran{false};
  lazy->OnOpen([&] { ran = true; });
  auto accept2 = std::async(std::launch::async,
                            [&] { return datachannel::DataChannel::Accept(peer_, {}); });
  ASSERT_FALSE(lazy->open(transport_));
  ASSERT_TRUE(accept2.get());
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  ASSERT_TRUE(Eventually([&] {
    return Logged("webrtc.DetachDataChannels() enabled but didn't Detach, call Detach from OnOpen");
  }));

  // Closing twice: the second close of a closed channel touches nothing.
  lazy->setReadyState(DataChannelState::kClosed);
  EXPECT_FALSE(lazy->Close());
  EXPECT_EQ(lazy->ReadyState(), DataChannelState::kClosed);
}

TEST_F(Channels, DetachNeedsDetachingOn) {
  Make(false);
  auto dc = Local({.Label = "nd", .ID = 8, .Ordered = true, .Negotiated = true});
  auto peer = std::async(std::launch::async, [&] {
    datachannel::Config c;
    c.Negotiated = true;
    return datachannel::DataChannel::Dial(peer_, 8, c);
  });
  ASSERT_FALSE(dc->open(transport_));
  auto other = *peer.get();
  EXPECT_EQ(dc->ReadyState(), DataChannelState::kOpen);
  EXPECT_TRUE(base::Is(dc->DetachWithDeadline().error(), errDetachNotEnabled));
  // A graceful close waits for the read loop, which ends when the peer answers our reset with
  // its own; the peer's reader does that on seeing the end of the stream.
  auto drained = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(16);
    return other->Read(buf);
  });
  EXPECT_FALSE(dc->GracefulClose());
  EXPECT_EQ(dc->ReadyState(), DataChannelState::kClosed);
  auto end = drained.get();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kEOF));
}

// Messages reach the message handler one by one; when reading ends on an error the stream is
// reset too, so the peer stops filling the association's shared window with messages nobody
// reads.
TEST_F(Channels, ReadLoopEndsAndResetsTheStream) {
  Make(false, 100000);
  auto dc = Local({.Label = "r", .Ordered = true});
  std::mutex mu;
  std::vector<DataChannelMessage> got;
  std::promise<void> closed;
  dc->OnMessage([&](const DataChannelMessage& m) {
    std::lock_guard lk(mu);
    got.push_back(m);
  });
  dc->OnClose([&] { closed.set_value(); });
  auto accept = std::async(std::launch::async,
                           [&] { return datachannel::DataChannel::Accept(peer_, {}); });
  ASSERT_FALSE(dc->open(transport_));
  auto peer = *accept.get();
  const std::vector<uint8_t> big(80000, 1), too_big(150000, 2);
  ASSERT_TRUE(peer->WriteDataChannel(big, false));  // grows the loop's buffer
  ASSERT_TRUE(peer->WriteDataChannel({}, true));
  ASSERT_TRUE(peer->WriteDataChannel(too_big, false));
  closed.get_future().wait();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Data, big);
    EXPECT_TRUE(got[1].IsString);
    EXPECT_TRUE(got[1].Data.empty());
  }
  EXPECT_TRUE(Logged("Incoming DataChannel message larger then Max Message size %v"));
  EXPECT_EQ(dc->ReadyState(), DataChannelState::kClosed);
  ASSERT_FALSE(peer->SetReadDeadline(base::RealClock().Now() + 10s));
  std::vector<uint8_t> buf(10);
  auto end = peer->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kEOF)) << end.error().Message();
}

TEST_F(Channels, Statistics) {
  Make(true);
  auto dc = Local({.Label = "s", .Protocol = "p", .Ordered = true});
  auto accept = std::async(std::launch::async,
                           [&] { return datachannel::DataChannel::Accept(peer_, {}); });
  ASSERT_FALSE(dc->open(transport_));
  auto peer = *accept.get();
  auto stream = *dc->Detach();
  ASSERT_TRUE(stream->Write(std::vector<uint8_t>(10, 1)));
  auto collector = std::make_shared<statsReportCollector>();
  dc->collectStats(collector);
  auto report = collector->Ready();
  auto s = std::dynamic_pointer_cast<const DataChannelStats>(report.at(dc->statsID()));
  EXPECT_EQ(s->Type, "data-channel");
  EXPECT_EQ(s->Label, "s");
  EXPECT_EQ(s->Protocol, "p");
  EXPECT_EQ(s->DataChannelIdentifier, 0);
  EXPECT_EQ(s->State, static_cast<int>(DataChannelState::kOpen));
  EXPECT_EQ(s->MessagesSent, 1u);
  EXPECT_EQ(s->BytesSent, 10u);
}

}  // namespace
}  // namespace vantrel::webrtc
