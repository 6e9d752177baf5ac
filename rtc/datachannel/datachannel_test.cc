#include "rtc/datachannel/datachannel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "rtc/sctp/udp_conn.h"

namespace vantrel::datachannel {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Message, OpenAndAckRoundTrip) {
  ChannelOpen o;
  o.channelType = ChannelTypePartialReliableTimedUnordered;
  o.priority = 256;
  o.reliabilityParameter = 0x01020304;
  o.label = "chat";
  o.protocol = "proto";
  auto raw = Marshal(o);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12u + 4 + 5);
  EXPECT_EQ((*raw)[0], 0x03);
  EXPECT_EQ((*raw)[1], 0x82);
  auto back = Parse(*raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ChannelOpen>(*back), o);
  EXPECT_TRUE(std::holds_alternative<ChannelAck>(*Parse(std::vector<uint8_t>{0x02})));
}

TEST(Message, MalformedIsRefused) {
  std::vector<uint8_t> open = *Marshal(ChannelOpen{ChannelTypeReliable, 0, 0, "ab", "c"});
  std::vector<uint8_t> short_label = open;
  short_label.pop_back();
  std::vector<uint8_t> long_tail = open;
  long_tail.push_back('x');
  std::vector<uint8_t> bad_type = open;
  bad_type[1] = 0x03;
  std::vector<uint8_t> huge_len = open;
  huge_len[8] = 0xFF;
  huge_len[9] = 0xFF;
  std::vector<uint8_t> nul_label = open;
  nul_label[12] = 0;
  std::vector<uint8_t> latin1_label = open;
  latin1_label[13] = 0xE9;  // 'é' in Latin-1: a lone byte that is not UTF-8
  std::vector<uint8_t> surrogate_label =
      *Marshal(ChannelOpen{ChannelTypeReliable, 0, 0, "\xED\xA0\x80", ""});
  std::vector<uint8_t> nul_protocol = open;
  nul_protocol[14] = 0;
  std::vector<uint8_t> latin1_protocol = open;
  latin1_protocol[14] = 0xE9;
  std::vector<uint8_t> cut_protocol =
      *Marshal(ChannelOpen{ChannelTypeReliable, 0, 0, "ab", "p\xE2\x98"});  // a rune cut short
  struct Case {
    const char* what;
    std::vector<uint8_t> raw;
  } cases[] = {
      {"empty", {}},
      {"unknown message type", {0x04}},
      {"ack with a tail", {0x02, 0x00}},
      {"open header cut", {0x03, 0x00, 0x01}},
      {"label and protocol longer than the message", short_label},
      {"bytes after the protocol", long_tail},
      {"unknown channel type", bad_type},
      {"label length past the end", huge_len},
      {"label with a NUL", nul_label},
      {"label that is not UTF-8", latin1_label},
      {"label with an encoded surrogate", surrogate_label},
      {"protocol with a NUL", nul_protocol},
      {"protocol that is not UTF-8", latin1_protocol},
      {"protocol ending inside a character", cut_protocol},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.raw);
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(base::Is(m.error(), ErrMalformed)) << c.what;
  }
  // Any UTF-8 text is a label or a protocol.
  for (const std::string& text : {std::string(), std::string("café ☕ 𝄞"),
                                  std::string("fwd/1.2.3.4:80"), std::string(65535, 'x')}) {
    auto raw = Marshal(ChannelOpen{ChannelTypeReliable, 0, 0, text, text});
    ASSERT_TRUE(raw);
    auto m = Parse(*raw);
    ASSERT_TRUE(m) << text.substr(0, 20) << ": " << m.error().Message();
    EXPECT_EQ(std::get<ChannelOpen>(*m).label, text);
    EXPECT_EQ(std::get<ChannelOpen>(*m).protocol, text);
  }
}

// Two associations over loopback UDP.
class Associations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pa = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    auto pb = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    auto ca = std::make_shared<sctp::UdpConn>(pa, *pb->LocalAddr().IPPort());
    auto cb = std::make_shared<sctp::UdpConn>(pb, *pa->LocalAddr().IPPort());
    auto opts = [](std::shared_ptr<base::net::Conn> c) {
      return std::vector<sctp::ClientOption>{sctp::WithNetConn(std::move(c)),
                                             sctp::WithMaxMessageSize(262144)};
    };
    auto fa = std::async(std::launch::async, [&] { return sctp::ClientWithOptions(opts(ca)); });
    auto b = sctp::ClientWithOptions(opts(cb));
    auto a = fa.get();
    ASSERT_TRUE(a && b);
    a_ = *a;
    b_ = *b;
  }
  void TearDown() override {
    if (a_) (void)a_->Close();
    if (b_) (void)b_->Close();
  }
  // A reliable channel dialled from a on stream `id` and the one b accepts for it.
  std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>> Open(uint16_t id,
                                                                             std::string label) {
    auto accept = std::async(std::launch::async, [&] { return DataChannel::Accept(b_, {}); });
    Config c;
    c.Label = std::move(label);
    auto mine = DataChannel::Dial(a_, id, c);
    auto peer = accept.get();
    EXPECT_TRUE(mine && peer);
    return {mine ? *mine : nullptr, peer ? *peer : nullptr};
  }

  std::shared_ptr<sctp::Association> a_, b_;
};

TEST_F(Associations, DialAndAcceptEveryChannelType) {
  const ChannelType types[] = {ChannelTypeReliable,
                               ChannelTypeReliableUnordered,
                               ChannelTypePartialReliableRexmit,
                               ChannelTypePartialReliableRexmitUnordered,
                               ChannelTypePartialReliableTimed,
                               ChannelTypePartialReliableTimedUnordered};
  uint16_t id = 0;
  for (ChannelType t : types) {
    Config c;
    c.ChannelType = t;
    c.Priority = 256;
    c.ReliabilityParameter = t == ChannelTypeReliable || t == ChannelTypeReliableUnordered ? 0 : 3;
    c.Label = "label-" + std::to_string(t);
    c.Protocol = "p";
    auto accept = std::async(std::launch::async, [&] {
      return DataChannel::Accept(b_, {}, AcceptOptions{false, 10s});
    });
    auto dialled = DataChannel::Dial(a_, id, c);
    ASSERT_TRUE(dialled) << dialled.error().Message();
    auto got = accept.get();
    ASSERT_TRUE(got) << got.error().Message();
    auto& peer = *got;
    EXPECT_EQ(peer->StreamIdentifier(), id);
    EXPECT_EQ(peer->config().ChannelType, t);
    EXPECT_EQ(peer->config().Priority, 256);
    EXPECT_EQ(peer->config().ReliabilityParameter, c.ReliabilityParameter);
    EXPECT_EQ(peer->config().Label, c.Label);
    EXPECT_EQ(peer->config().Protocol, "p");
    auto rel = peer->stream()->reliability();
    EXPECT_EQ(rel.unordered, Unordered(t));
    EXPECT_EQ(rel.value, c.ReliabilityParameter);

    // Before the acknowledgement an unordered channel still sends ordered.
    auto& mine = *dialled;
    EXPECT_FALSE(mine->stream()->reliability().unordered);
    std::promise<void> acked;
    mine->OnOpen([&] { acked.set_value(); });
    // The peer's reply carries the acknowledgement ahead of it; reading takes both.
    ASSERT_TRUE(peer->WriteDataChannel(Bytes("hi"), true));
    std::vector<uint8_t> buf(100);
    auto r = mine->ReadDataChannel(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), "hi");
    EXPECT_TRUE(r->isString);
    acked.get_future().wait();
    EXPECT_EQ(mine->stream()->reliability().unordered, Unordered(t));
    id += 2;
  }
}

TEST_F(Associations, MessagesEmptyTextBinaryLargeAndCounters) {
  auto [mine, peer] = Open(4, "data");
  ASSERT_TRUE(mine && peer);

  const std::vector<uint8_t> large(100000, 0x5A);
  struct Msg {
    std::vector<uint8_t> bytes;
    bool text;
  } msgs[] = {{{}, true}, {{}, false}, {Bytes("text"), true}, {{0, 1, 2}, false}, {large, false}};
  for (const Msg& m : msgs) ASSERT_TRUE(mine->WriteDataChannel(m.bytes, m.text));
  std::vector<uint8_t> buf(200000);
  for (const Msg& m : msgs) {
    auto r = peer->ReadDataChannel(buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->isString, m.text);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r->n), m.bytes);
  }
  EXPECT_EQ(mine->MessagesSent(), 5u);
  EXPECT_EQ(mine->BytesSent(), 100000u + 4 + 3);
  EXPECT_EQ(peer->MessagesReceived(), 5u);
  EXPECT_EQ(peer->BytesReceived(), 100000u + 4 + 3);

  // A buffer too small keeps the message for a larger read.
  ASSERT_TRUE(mine->Write(large));
  std::vector<uint8_t> small(10);
  auto cut = peer->ReadDataChannel(small);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), sctp::errShortBuffer));
  EXPECT_EQ(*peer->Read(buf), large.size());

  // Read deadlines; closing resets the stream, which the peer reads as the end.
  ASSERT_FALSE(peer->SetReadDeadline(base::RealClock().Now() + 50ms));
  auto late = peer->Read(buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::net::kErrDeadlineExceeded));
  ASSERT_FALSE(peer->SetReadDeadline(base::Time()));
  ASSERT_FALSE(mine->Close());
  auto end = peer->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kEOF)) << end.error().Message();
  // The peer's reader answered the reset with its own, so our side ends too.
  ASSERT_FALSE(mine->SetReadDeadline(base::RealClock().Now() + 10s));
  auto answered = mine->Read(buf);
  ASSERT_FALSE(answered);
  EXPECT_TRUE(base::Is(answered.error(), base::kEOF)) << answered.error().Message();
}

// Messages read together: the acknowledgement and messages of other payload protocols among
// them are handled on the way and the user messages close up over them, each whole, in order,
// with its kind (empty ones too), into buffers of different sizes; the counters and the open
// notice follow.
TEST_F(Associations, MessagesReadTogether) {
  auto [mine, peer] = Open(8, "batch");
  ASSERT_TRUE(mine && peer);
  std::promise<void> opened;
  mine->OnOpen([&] { opened.set_value(); });
  const std::vector<uint8_t> ack = *Marshal(ChannelAck{});
  ASSERT_TRUE(peer->WriteDataChannel({}, true));
  ASSERT_TRUE(peer->WriteDataChannel({}, false));
  ASSERT_TRUE(peer->WriteDataChannel(Bytes("text"), true));
  ASSERT_TRUE(peer->stream()->WriteSCTP(Bytes("other"), 77));
  ASSERT_TRUE(peer->WriteDataChannel(std::vector<uint8_t>{0, 1, 2}, false));
  ASSERT_TRUE(peer->stream()->WriteSCTP(ack, PPIDDCEP));
  ASSERT_TRUE(peer->WriteDataChannel(Bytes("last"), false));
  // Everything is queued before the read: the acknowledgement that Accept sent, then the above
  // (an empty message is one byte on the wire).
  const uint64_t queued = ack.size() + 1 + 1 + 4 + 5 + 3 + ack.size() + 4;
  ASSERT_TRUE(base::testwait::Eventually(
      [&] { return mine->stream()->getNumBytesInReassemblyQueue() == queued; }));
  std::vector<std::vector<uint8_t>> store;
  for (size_t n : {64, 64, 64, 8, 64, 64, 64, 64}) store.emplace_back(n, 0xEE);
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<ReadResult> out(bufs.size());
  auto got = mine->ReadDataChannelMessages(bufs, out);
  ASSERT_TRUE(got) << got.error().Message();
  const std::vector<std::pair<std::vector<uint8_t>, bool>> want = {
      {{}, true}, {{}, false}, {Bytes("text"), true}, {{0, 1, 2}, false}, {Bytes("last"), false}};
  ASSERT_EQ(*got, want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out[i].isString, want[i].second) << i;
    EXPECT_EQ(std::vector<uint8_t>(bufs[i].begin(), bufs[i].begin() + out[i].n), want[i].first)
        << i;
  }
  EXPECT_EQ(mine->MessagesReceived(), 5u);
  EXPECT_EQ(mine->BytesReceived(), 11u);
  EXPECT_EQ(opened.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(mine->ReadReady());
  // A message of another payload protocol alone is no message to read: the readiness check
  // drops it, so a reader served on notices is not left waiting in its read.
  ASSERT_TRUE(peer->stream()->WriteSCTP(Bytes("other"), 77));
  ASSERT_TRUE(base::testwait::Eventually(
      [&] { return mine->stream()->getNumBytesInReassemblyQueue() == 5; }));
  EXPECT_FALSE(mine->ReadReady());
  EXPECT_EQ(mine->stream()->getNumBytesInReassemblyQueue(), 0u);
  // The end, after nothing is left.
  ASSERT_FALSE(peer->Close());
  auto end = mine->ReadDataChannelMessages(bufs, out);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kEOF)) << end.error().Message();
}

// A reader that serves channels on their notices rather than blocking: the peer's
// acknowledgement alone leaves nothing to read, each message and the end are ready to read
// without waiting.
TEST_F(Associations, ReadinessNoticesWithoutABlockedReader) {
  auto [mine, peer] = Open(6, "notices");
  ASSERT_TRUE(mine && peer);
  // Shared with the notice, which may still be running on the association's task when the test
  // has ended.
  struct Notices {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  auto n = std::make_shared<Notices>();
  auto wait_notice = [n] {
    std::unique_lock lk(n->mu);
    bool got = n->cv.wait_for(lk, 10s, [&] { return n->count > 0; });
    n->count = 0;
    return got;
  };
  std::promise<void> opened;
  mine->OnOpen([&] { opened.set_value(); });
  ASSERT_TRUE(mine->OnReadable([n] {
    {
      std::lock_guard lk(n->mu);
      n->count++;
    }
    n->cv.notify_all();
  }));
  // The acknowledgement is taken by the readiness check itself.
  ASSERT_TRUE(wait_notice());
  EXPECT_FALSE(mine->ReadReady());
  EXPECT_EQ(opened.get_future().wait_for(10s), std::future_status::ready);

  std::vector<uint8_t> buf(100);
  for (const char* text : {"one", "two"}) {
    ASSERT_TRUE(peer->WriteDataChannel(Bytes(text), true));
    ASSERT_TRUE(wait_notice());
    ASSERT_TRUE(mine->ReadReady());
    auto r = mine->ReadDataChannel(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), text);
    EXPECT_FALSE(mine->ReadReady());
  }
  // The end is ready too: a read returns it at once.
  ASSERT_FALSE(peer->Close());
  ASSERT_TRUE(wait_notice());
  while (!mine->ReadReady()) ASSERT_TRUE(wait_notice());
  auto end = mine->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kEOF)) << end.error().Message();
  EXPECT_TRUE(mine->OnReadable(nullptr));
}

TEST_F(Associations, BadOpenGetsResetAndNoAck) {
  struct Case {
    const char* what;
    uint16_t id;
    std::vector<uint8_t> first;
    uint32_t ppi;
    base::Error want;
  } cases[] = {
      {"malformed open", 1, {0x03, 0x00, 0x01}, PPIDDCEP, ErrMalformed},
      {"data before any open", 3, Bytes("hello"), PPIDBinary, ErrNotOpenMessage},
      {"an ack first", 5, {0x02}, PPIDDCEP, ErrNotOpenMessage},
      // b is the DTLS client here (even streams); the peer must open odd ones.
      {"wrong parity", 6, *Marshal(ChannelOpen{}), PPIDDCEP, ErrInvalidStream},
      {"label not UTF-8", 9,
       *Marshal(ChannelOpen{ChannelTypeReliable, 0, 0, std::string("a\xc0") + "b", ""}), PPIDDCEP,
       ErrMalformed},
      {"label with a NUL", 11,
       *Marshal(ChannelOpen{ChannelTypeReliable, 0, 0, std::string("a\0b", 3), ""}), PPIDDCEP,
       ErrMalformed},
      {"protocol not UTF-8", 13,
       *Marshal(ChannelOpen{ChannelTypeReliable, 0, 0, "chat", std::string("p\xc0") + "q"}),
       PPIDDCEP, ErrMalformed},
      {"protocol with a NUL", 15,
       *Marshal(ChannelOpen{ChannelTypeReliable, 0, 0, "chat", std::string("p\0q", 3)}),
       PPIDDCEP, ErrMalformed},
  };
  for (const Case& c : cases) {
    auto s = *a_->OpenStream(c.id, PPIDBinary);
    ASSERT_TRUE(s->WriteSCTP(c.first, c.ppi)) << c.what;
    auto got = DataChannel::Accept(b_, {}, AcceptOptions{true, 10s});
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.what << ": " << got.error().Message();
    // The stream was reset: the opener reads its end, not an acknowledgement.
    std::vector<uint8_t> buf(100);
    ASSERT_FALSE(s->SetReadDeadline(base::RealClock().Now() + 10s));
    sctp::Stream::ReadResult r = s->ReadSCTP(buf);
    EXPECT_TRUE(base::Is(r.err, base::kEOF)) << c.what << ": " << r.err.Message();
  }

  // A peer that never sends its open message is given up on after the limit.
  auto silent = *a_->OpenStream(7, PPIDBinary);
  ASSERT_TRUE(silent->WriteSCTP(Bytes("x"), PPIDBinary));
  auto stream = *b_->AcceptStream();
  // Drain the data message, so that the wait for an open message really waits.
  std::vector<uint8_t> buf(10);
  ASSERT_FALSE(stream->ReadSCTP(buf).err);
  auto late = DataChannel::Server(stream, {}, AcceptOptions{std::nullopt, 100ms});
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::net::kErrDeadlineExceeded)) << late.error().Message();
}

TEST_F(Associations, NegotiatedChannelsNeedNoOpen) {
  Config c;
  c.Negotiated = true;
  c.ChannelType = ChannelTypeReliableUnordered;
  auto mine = *DataChannel::Dial(a_, 10, c);
  auto peer = *DataChannel::Dial(b_, 10, c);
  EXPECT_TRUE(mine->stream()->reliability().unordered);
  ASSERT_TRUE(mine->Write(Bytes("n")));
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(*peer->Read(buf), 1u);
}

}  // namespace
}  // namespace vantrel::datachannel
