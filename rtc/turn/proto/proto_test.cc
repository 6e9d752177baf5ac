#include "rtc/turn/proto/proto.h"

#include <gtest/gtest.h>

#include "base/eventually_test.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/text.h"
#include "rtc/stun/attributes.h"
#include "rtc/turn/ipnet/ipnet.h"

namespace vantrel::proto {
namespace {

using base::net::AddrPort;

std::vector<uint8_t> Hex(std::string_view h) {
  auto s = base::text::HexDecode(h);
  EXPECT_TRUE(s.has_value()) << h;
  return std::vector<uint8_t>(s->begin(), s->end());
}

TEST(TURNAttributes, WireFormsAndReadBack) {
  Message m;
  ReservationToken tok{{1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_FALSE(stun::Build(m, stun::MessageType{stun::Method::kAllocate, stun::Class::kRequest},
                           stun::kTransactionID, ChannelNumber{0x4001},
                           Lifetime{std::chrono::milliseconds(599900)},
                           RequestedAddressFamily{kRequestedFamilyIPv6}, EvenPort{true},
                           RequestedTransport{kProtoUDP}, tok, ConnectionID{0xDEADBEEF},
                           PeerAddress{*AddrPort::Parse("192.0.2.1:1000")}));
  auto hex = [&](uint16_t t) { return base::text::HexEncode(*m.Get(t)); };
  EXPECT_EQ(hex(stun::attr::kChannelNumber), "40010000");
  EXPECT_EQ(hex(stun::attr::kLifetime), "00000257");  // 599 s
  EXPECT_EQ(hex(stun::attr::kRequestedAddressFamily), "02000000");
  EXPECT_EQ(hex(stun::attr::kEvenPort), "ff");
  EXPECT_EQ(hex(stun::attr::kRequestedTransport), "11000000");
  EXPECT_EQ(hex(stun::attr::kConnectionID), "deadbeef");

  Message d;
  ASSERT_FALSE(d.Decode(m.Raw()));
  Lifetime l;
  ASSERT_FALSE(l.GetFrom(d));
  EXPECT_EQ(l.duration, std::chrono::seconds(599));
  ReservationToken t2;
  ASSERT_FALSE(t2.GetFrom(d));
  EXPECT_EQ(t2.token, tok.token);
  ConnectionID c;
  ASSERT_FALSE(c.GetFrom(d));
  EXPECT_EQ(c.value, 0xDEADBEEF);
  PeerAddress pa;
  ASSERT_FALSE(pa.GetFrom(d));
  EXPECT_EQ(pa.String(), "192.0.2.1:1000");

  // The largest lifetime reads as 4294967295 seconds; wrong sizes and absence are errors.
  Message big;
  ASSERT_FALSE(big.Add(stun::attr::kLifetime, Hex("ffffffff")));
  ASSERT_FALSE(big.Add(stun::attr::kConnectionID, Hex("0102")));
  ASSERT_FALSE(l.GetFrom(big));
  EXPECT_EQ(l.duration, std::chrono::seconds(4294967295LL));
  EXPECT_TRUE(base::Is(c.GetFrom(big), stun::kErrAttributeSizeInvalid));
  EXPECT_TRUE(base::Is(t2.GetFrom(big), stun::kErrAttributeNotFound));
  Message none;
  EXPECT_TRUE(base::Is(ReservationToken{{1, 2, 3}}.AddTo(none), stun::kErrAttributeSizeInvalid));
  EXPECT_TRUE(none.Attributes().empty());
}

TEST(TURNAttributes, TextForms) {
  EXPECT_EQ(ChannelNumber{16385}.String(), "16385");
  EXPECT_EQ(EvenPort{false}.String(), "reserve: false");
  EXPECT_EQ(Lifetime{std::chrono::minutes(10)}.String(), "10m0s");
  EXPECT_EQ(RequestedAddressFamily{1}.String(), "IPv4");
  EXPECT_EQ(RequestedAddressFamily{9}.String(), "unknown");
  EXPECT_EQ(RequestedTransport{kProtoTCP}.String(), "protocol: TCP");
  EXPECT_EQ(ProtocolString(99), "99");
  EXPECT_EQ(ipnet::FingerprintAddr({"udp", "192.0.2.1:1000"}),
            ipnet::FingerprintAddr({"udp", "192.0.2.1:2000"}));
  EXPECT_EQ(ipnet::FingerprintAddr({"tcp", "[2001:db8::1]:5"}), "2001:db8::1");
  EXPECT_EQ(ipnet::FingerprintAddr({"unix", "/tmp/x"}), "");
}

TEST(ChannelData, EncodeAndDecode) {
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  ChannelData cd;
  cd.number = {0x4001};
  cd.data = payload;
  cd.Encode();
  EXPECT_EQ(base::text::HexEncode(cd.raw), "400100050102030405000000");

  struct Case {
    const char* raw;
    Error want;
    size_t data_len;
  } cases[] = {
      {"4000000401020304aabb", {}, 4},            // padding and more cut off by the length
      {"4000000701020304aabb", kErrBadChannelDataLength, 0},
      {"8000000001020304", kErrInvalidChannelNumber, 0},
      {"3fff000001020304", kErrInvalidChannelNumber, 0},
      {"400000", base::kErrUnexpectedEOF, 0},
      {"7fff0000", {}, 0},
  };
  for (const auto& c : cases) {
    ChannelData d;
    d.raw = Hex(c.raw);
    Error err = d.Decode();
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.raw << ": " << err.Message();
    } else {
      ASSERT_FALSE(err) << c.raw;
      EXPECT_EQ(d.data.size(), c.data_len) << c.raw;
    }
  }
}

TEST(TURNFraming, NextFrameSize) {
  struct Case {
    const char* what;
    std::vector<uint8_t> buf;
    base::Result<size_t> want;
  };
  auto cd = [](uint16_t len, size_t total) {
    std::vector<uint8_t> b(total, 0xAB);
    b[0] = 0x40;
    b[1] = 0x00;
    b[2] = static_cast<uint8_t>(len >> 8);
    b[3] = static_cast<uint8_t>(len);
    return b;
  };
  Message m;
  ASSERT_FALSE(stun::Build(m, stun::kBindingRequest, stun::kTransactionID, stun::Username("u")));
  std::vector<uint8_t> stun_msg(m.Raw().begin(), m.Raw().end());
  auto stun_plus = stun_msg;
  stun_plus.insert(stun_plus.end(), {0x40, 0, 0, 0});
  auto stun_short = stun_msg;
  stun_short.pop_back();
  Case cases[] = {
      {"empty channel data then 5 bytes", cd(0, 9), size_t{4}},
      {"empty channel data alone", cd(0, 4), base::Fail(kErrIncompleteTURNFrame)},
      {"length 5", cd(5, 12), size_t{12}},
      {"length 8", cd(8, 12), size_t{12}},
      {"length 8, one byte short", cd(8, 11), base::Fail(kErrIncompleteTURNFrame)},
      {"19 junk bytes", std::vector<uint8_t>(19, 1), base::Fail(kErrIncompleteTURNFrame)},
      {"20 junk bytes", std::vector<uint8_t>(20, 1), base::Fail(kErrInvalidTURNFrame)},
      {"a STUN message", stun_msg, stun_msg.size()},
      {"a STUN message and more", stun_plus, stun_msg.size()},
      {"a STUN message one byte short", stun_short, base::Fail(kErrIncompleteTURNFrame)},
      // A length field of 0xFFFF must not wrap around in 16 bits.
      {"largest channel data", cd(0xFFFF, 9), base::Fail(kErrIncompleteTURNFrame)},
  };
  for (const auto& c : cases) {
    auto got = NextFrameSize(c.buf);
    if (c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(base::Is(got.error(), c.want.error())) << c.what;
    }
  }
  EXPECT_EQ(*NextFrameSize(cd(0xFFFF, 4 + 0x10000)), size_t{4 + 0x10000});
}

// Frames written in odd pieces over a real TCP connection come out whole, one per read, with
// the server's address; a frame longer than the buffer is cut and dropped whole.
TEST(STUNConn, ReadsWholeFramesFromAStream) {
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  Message m;
  ASSERT_FALSE(stun::Build(m, stun::kBindingRequest, stun::kTransactionID, stun::Software("x")));
  std::vector<uint8_t> stream(m.Raw().begin(), m.Raw().end());
  ChannelData big;
  std::vector<uint8_t> payload(3000, 7);
  big.number = {0x4002};
  big.data = payload;
  big.Encode();
  stream.insert(stream.end(), big.raw.begin(), big.raw.end());
  const auto small = Hex("40030001ee000000");
  stream.insert(stream.end(), small.begin(), small.end());
  // A frame shorter than 9 bytes waits for the next bytes before it is handed out.
  stream.insert(stream.end(), m.Raw().begin(), m.Raw().end());

  auto server = base::Go("stunconn-peer", [&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c);
    for (size_t off = 0; off < stream.size(); off += 7) {
      const size_t n = std::min<size_t>(7, stream.size() - off);
      ASSERT_FALSE((*c)->Write(std::span(stream).subspan(off, n)));
    }
    (void)(*c)->Close();
  });
  auto conn = base::net::Dial(base::Background(), "tcp", (*ln)->LocalAddr().text);
  ASSERT_TRUE(conn);
  STUNConn sc(*conn);
  std::vector<uint8_t> buf(1500);
  auto p1 = sc.ReadFrom(buf);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->n, m.Raw().size());
  EXPECT_EQ(p1->from.String(), (*ln)->LocalAddr().text);
  auto p2 = sc.ReadFrom(buf);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->n, buf.size());  // cut to the buffer
  auto p3 = sc.ReadFrom(buf);
  ASSERT_TRUE(p3) << p3.error().Message();
  EXPECT_EQ(p3->n, small.size());
  EXPECT_EQ(buf[0], 0x40);
  EXPECT_EQ(buf[1], 0x03);
  auto p4 = sc.ReadFrom(buf);
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->n, m.Raw().size());
  auto end = sc.ReadFrom(buf);
  EXPECT_FALSE(end);
  server.Join();
  (void)sc.Close();
}

// Its readiness over a real TCP connection: a quiet stream times WaitReadable out without losing
// a frame that arrives later in pieces; the watcher tells of the next bytes; the server's close
// is kept for the read after a WaitReadable that met it.
TEST(STUNConn, ReadinessWaitsForTheStreamAndKeepsItsEnd) {
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  Message m;
  ASSERT_FALSE(stun::Build(m, stun::kBindingRequest, stun::kTransactionID, stun::Software("x")));
  const std::vector<uint8_t> frame(m.Raw().begin(), m.Raw().end());
  auto conn = base::net::Dial(base::Background(), "tcp", (*ln)->LocalAddr().text);
  ASSERT_TRUE(conn);
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer);
  STUNConn sc(*conn);
  EXPECT_FALSE(sc.WaitReadable(std::chrono::milliseconds(5)));

  auto fired = std::make_shared<base::Signal>();
  auto watch = sc.OnReadable([fired] { fired->Raise(); });
  ASSERT_NE(watch, nullptr);
  ASSERT_FALSE((*peer)->Write(std::span(frame).first(5)));
  ASSERT_TRUE(fired->WaitFor(base::testwait::kPatience));
  EXPECT_TRUE(sc.WaitReadable(std::chrono::seconds(5)));
  EXPECT_EQ(sc.OnReadable([] {}), nullptr);  // bytes are buffered: read on
  ASSERT_FALSE((*peer)->Write(std::span(frame).subspan(5)));
  std::vector<uint8_t> buf(1500);
  auto p1 = sc.ReadFrom(buf);
  ASSERT_TRUE(p1) << p1.error().Message();
  EXPECT_EQ(p1->n, frame.size());

  ASSERT_FALSE((*peer)->Close());
  EXPECT_TRUE(sc.WaitReadable(base::testwait::kPatience));
  EXPECT_FALSE(sc.ReadFrom(buf));
  (void)sc.Close();
}

}  // namespace
}  // namespace vantrel::proto
