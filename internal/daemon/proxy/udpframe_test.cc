#include "internal/daemon/proxy/udpframe.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "gtest/gtest.h"

namespace vantrel::proxy {
namespace {

std::vector<uint8_t> Hex(std::string_view spaced) {
  std::string compact;
  for (char c : spaced) {
    if (c != ' ') compact += c;
  }
  auto raw = base::text::HexDecode(compact);
  EXPECT_TRUE(raw) << spaced;
  return raw ? std::vector<uint8_t>(raw->begin(), raw->end()) : std::vector<uint8_t>{};
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string HexOf(const std::vector<uint8_t>& b) { return base::text::HexEncode(b); }

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// Each frame is written byte for byte as given, and reads back to the target it was read as.
TEST(UDPFrame, GoldenDatagrams) {
  struct Case {
    std::string name;
    uint32_t flow;
    Target target;
    std::vector<uint8_t> data;
    std::string want_hex;
    Target read_back;
  };
  const std::string lane_host = std::string("lane1:") + kToken;
  const std::vector<Case> cases = {
      {"ipv4",
       7,
       {"10.0.0.1", 53},
       Bytes("hi"),
       "01 00000007 0000 00 01 0a000001 0035 6869",
       {"10.0.0.1", 53}},
      {"ipv4 empty data",
       0x01020304,
       {"192.168.1.20", 65535},
       {},
       "01 01020304 0000 00 01 c0a80114 ffff",
       {"192.168.1.20", 65535}},
      {"ipv6",
       1,
       {"2001:DB8::1", 443},
       Bytes("x"),
       "01 00000001 0000 00 04 20010db8000000000000000000000001 01bb 78",
       {"2001:db8::1", 443}},
      {"mapped ipv4 stays ipv6",
       2,
       {"::ffff:10.0.0.1", 53},
       Bytes("q"),
       "01 00000002 0000 00 04 00000000000000000000ffff0a000001 0035 71",
       {"::ffff:10.0.0.1", 53}},
      {"zone dropped",
       3,
       {"fe80::1%eth0", 1000},
       {},
       "01 00000003 0000 00 04 fe800000000000000000000000000001 03e8",
       {"fe80::1", 1000}},
      {"name kept byte for byte",
       4,
       {"Printer.LAN.", 631},
       Bytes("ab"),
       "01 00000004 0000 00 03 0c 5072696e7465722e4c414e2e 0277 6162",
       {"Printer.LAN.", 631}},
      {"ipv4 with leading zero is a name",
       5,
       {"010.0.0.1", 9},
       {},
       "01 00000005 0000 00 03 09 3031302e302e302e31 0009",
       {"010.0.0.1", 9}},
      {"lane",
       kLaneFlow,
       {lane_host, 1},
       Bytes("pic"),
       "01 ffffffff 0000 00 03 26 " + HexOf(Bytes(lane_host)) + " 0001 706963",
       {lane_host, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = {0xee};  // what was there before stays
    ASSERT_FALSE(AppendUDPDatagram(out, c.flow, c.target, c.data));
    ASSERT_EQ(out[0], 0xee);
    out.erase(out.begin());
    EXPECT_EQ(HexOf(out), HexOf(Hex(c.want_hex)));

    auto f = ParseUDPFrame(out);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->kind, UDPKindDatagram);
    EXPECT_EQ(f->flow, c.flow);
    EXPECT_EQ(f->target, c.read_back);
    EXPECT_EQ(std::vector<uint8_t>(f->data.begin(), f->data.end()), c.data);
    // Data refers into the message, not a copy.
    if (!c.data.empty()) {
      EXPECT_EQ(f->data.data(), out.data() + out.size() - c.data.size());
    }
  }
}

TEST(UDPFrame, IPv4FrameHeaderIs15Bytes) {
  std::vector<uint8_t> out;
  ASSERT_FALSE(AppendUDPDatagram(out, 1, {"10.0.0.1", 80}, {}));
  EXPECT_EQ(out.size(), 15u);
}

TEST(UDPFrame, CloseFrame) {
  std::vector<uint8_t> out;
  AppendUDPClose(out, 0x0a0b0c0d);
  EXPECT_EQ(HexOf(out), "020a0b0c0d");
  auto f = ParseUDPFrame(out);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, UDPKindClose);
  EXPECT_EQ(f->flow, 0x0a0b0c0du);
  EXPECT_EQ(f->target, Target{});
  EXPECT_TRUE(f->data.empty());
}

TEST(UDPFrame, LargestFrame) {
  const std::string host(255, 'h');
  const std::vector<uint8_t> data(MaxDatagram, 0x5a);
  std::vector<uint8_t> out;
  ASSERT_FALSE(AppendUDPDatagram(out, 9, {host, 7}, data));
  EXPECT_EQ(out.size(), MaxUDPFrame);
  EXPECT_EQ(out.size(), 65774u);
  auto f = ParseUDPFrame(out);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->target.host, host);
  EXPECT_EQ(f->data.size(), MaxDatagram);
}

TEST(UDPFrame, WritingRefusesInOrder) {
  struct Case {
    Target target;
    size_t data_len;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.1", 53},
       MaxDatagram + 1,
       "datagram is 65508 bytes; the most that can exist is 65507"},
      // The size is checked before the port, the port before the host.
      {{"", 0}, MaxDatagram + 1, "datagram is 65508 bytes; the most that can exist is 65507"},
      {{"10.0.0.1", 0}, 0, "port 0 is outside 1-65535"},
      {{"10.0.0.1", 65536}, 0, "port 65536 is outside 1-65535"},
      {{"10.0.0.1", -1}, 0, "port -1 is outside 1-65535"},
      {{"", 0}, 0, "port 0 is outside 1-65535"},
      {{"", 53}, 0, "target has no host"},
      {{std::string(256, 'n'), 53}, 0, "host is 256 bytes; DOMAINNAME holds at most 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<uint8_t> out = {1, 2, 3};
    const std::vector<uint8_t> data(c.data_len);
    base::Error err = AppendUDPDatagram(out, 1, c.target, data);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST(UDPFrame, ReadingRefusesInOrder) {
  struct Case {
    std::string hex;
    std::string want;
  };
  const std::string big_tail = "01 00000001 0000 00 01 0a000001 0035" + std::string(2 * 65508, '0');
  const std::vector<Case> cases = {
      {"", "frame is 0 bytes; the envelope alone is 5"},
      // Refused before its kind is looked at.
      {"02000000", "frame is 4 bytes; the envelope alone is 5"},
      {"01 00000001 0000 00", "datagram frame has 3 bytes after the envelope; the header needs 4"},
      {"01 00000001 0000 01 01 0a000001 0035", "FRAG is 0x01; this framing does not fragment"},
      {"01 00000001 0000 ab 01 0a000001 0035", "FRAG is 0xab; this framing does not fragment"},
      {"01 00000001 0000 00 01 0a0000", "ATYP says IPv4 but only 3 bytes follow"},
      {"01 00000001 0000 00 03", "ATYP says DOMAINNAME but the length byte is missing"},
      {"01 00000001 0000 00 03 00 0035", "DOMAINNAME is empty"},
      {"01 00000001 0000 00 03 05 616263", "DOMAINNAME says 5 bytes but only 3 follow"},
      {"01 00000001 0000 00 04 000102030405060708090a0b0c0d0e",
       "ATYP says IPv6 but only 15 bytes follow"},
      {"01 00000001 0000 00 02 0a000001 0035", "unknown ATYP 0x02"},
      {"01 00000001 0000 00 ff 0a000001 0035", "unknown ATYP 0xff"},
      {"01 00000001 0000 00 01 0a000001", "the port is truncated"},
      {"01 00000001 0000 00 01 0a000001 00", "the port is truncated"},
      {"01 00000001 0000 00 03 01 61 00", "the port is truncated"},
      {"01 00000001 0000 00 01 0a000001 0000", "port 0 is not a destination"},
      {"01 00000001 0000 00 01 0a000001 0000 6869", "port 0 is not a destination"},
      {big_tail, "datagram is 65508 bytes; the most that can exist is 65507"},
      {"02 00000001 00", "close frame has 1 trailing bytes"},
      {"02 00000001 0000000000", "close frame has 5 trailing bytes"},
      {"03 00000001", "unknown frame kind 0x03"},
      {"00 00000001 0000 00 01 0a000001 0035", "unknown frame kind 0x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto f = ParseUDPFrame(Hex(c.hex));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.want);
    // The decoder's own errors are not the carrier's sentinel.
    EXPECT_FALSE(base::Is(f.error(), ErrUDPBadFrame));
  }
}

TEST(UDPFrame, ReservedBytesAreNotChecked) {
  auto f = ParseUDPFrame(Hex("01 00000001 ffff 00 01 7f000001 1f90 00"));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->target, (Target{"127.0.0.1", 8080}));
  EXPECT_EQ(f->data.size(), 1u);
}

TEST(UDPFrame, ParsingIntoOneFrameReplacesEverything) {
  UDPFrame f;
  std::vector<uint8_t> a;
  ASSERT_FALSE(AppendUDPDatagram(a, 1, {"a-rather-long-host-name.example", 53}, Bytes("one")));
  ASSERT_FALSE(ParseUDPFrameInto(a, f));
  std::vector<uint8_t> b;
  AppendUDPClose(b, 2);
  ASSERT_FALSE(ParseUDPFrameInto(b, f));
  EXPECT_EQ(f.kind, UDPKindClose);
  EXPECT_EQ(f.flow, 2u);
  EXPECT_EQ(f.target, Target{});
  EXPECT_TRUE(f.data.empty());
}

}  // namespace
}  // namespace vantrel::proxy
