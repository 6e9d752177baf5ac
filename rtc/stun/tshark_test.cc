// Wireshark's STUN dissector as a second opinion on our encoder: messages we build go into a
// capture file, and tshark must decode every one as STUN without a warning or an error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/net/pcap_testutil.h"
#include "base/proc/proc.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"
#include "rtc/turn/proto/proto.h"

namespace vantrel::stun {
namespace {

using base::net::AddrPort;

std::vector<uint8_t> Bytes(const Message& m) { return {m.Raw().begin(), m.Raw().end()}; }

TEST(TShark, DecodesOurMessagesWithoutWarnings) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  std::vector<std::vector<uint8_t>> msgs;
  const auto peer = *AddrPort::Parse("192.0.2.1:32853");
  const auto peer6 = *AddrPort::Parse("[2001:db8::5]:40000");
  Message m;
  auto ok = [&](Error e) { ASSERT_FALSE(e) << e.Message(); msgs.push_back(Bytes(m)); };

  // An ICE check as the agent sends it.
  std::vector<uint8_t> prio = {0x6e, 0x00, 0x01, 0xff};
  std::vector<uint8_t> tie = {1, 2, 3, 4, 5, 6, 7, 8};
  ok([&] {
    if (Error e = Build(m, kBindingRequest, kTransactionID, Username("abcd:efgh"))) return e;
    if (Error e = m.Add(attr::kPriority, prio)) return e;
    if (Error e = m.Add(attr::kIceControlling, tie)) return e;
    if (Error e = m.Add(attr::kUseCandidate, std::span<const uint8_t>())) return e;
    if (Error e = MessageIntegrity::ShortTerm("password").AddTo(m)) return e;
    return kFingerprint.AddTo(m);
  }());
  ok(Build(m, kBindingSuccess, kTransactionID, XORMappedAddress{peer},
           MessageIntegrity::ShortTerm("password"), kFingerprint));
  ok(Build(m, kBindingSuccess, kTransactionID, XORMappedAddress{peer6}, Software("vantrel"),
           kFingerprint));
  ok(Build(m, kBindingError, kTransactionID, ErrorCodeAttribute{487, "Role Conflict"},
           kFingerprint));
  // TURN: an authenticated Allocate, its answer, a permission, a channel and a Send indication.
  const MessageType allocate{Method::kAllocate, Class::kRequest};
  const auto key = MessageIntegrity::LongTerm("user", "example.org", "secret");
  ok(Build(m, allocate, kTransactionID, proto::RequestedTransport{proto::kProtoUDP},
           proto::Lifetime{std::chrono::minutes(10)}, Username("user"), Realm("example.org"),
           Nonce("f//499k954d6OL34oL9FSTvy64sA"), key, kFingerprint));
  ok(Build(m, MessageType{Method::kAllocate, Class::kErrorResponse}, kTransactionID,
           ErrorCodeAttribute{401, "Unauthorized"}, Realm("example.org"), Nonce("abc"),
           kFingerprint));
  ok([&] {
    if (Error e = Build(m, MessageType{Method::kAllocate, Class::kSuccessResponse},
                        kTransactionID, XORMappedAddress{peer},
                        proto::Lifetime{std::chrono::minutes(10)}))
      return e;
    if (Error e = AddXORAddress(m, attr::kXorRelayedAddress, peer)) return e;
    return key.AddTo(m);
  }());
  ok(Build(m, MessageType{Method::kCreatePermission, Class::kRequest}, kTransactionID,
           proto::PeerAddress{peer}, Username("user"), Realm("example.org"), Nonce("abc"), key));
  ok(Build(m, MessageType{Method::kChannelBind, Class::kRequest}, kTransactionID,
           proto::ChannelNumber{0x4001}, proto::PeerAddress{peer}, Username("user"),
           Realm("example.org"), Nonce("abc"), key));
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  ok(Build(m, MessageType{Method::kSend, Class::kIndication}, kTransactionID,
           proto::PeerAddress{peer}, proto::Data{data}));
  ok(Build(m, MessageType{Method::kRefresh, Class::kRequest}, kTransactionID,
           proto::Lifetime{}, Username("user"), Realm("example.org"), Nonce("abc"), key));
  proto::ChannelData cd;
  cd.number = {0x4001};
  cd.data = data;
  cd.Encode();
  msgs.push_back(cd.raw);
  // A control: a broken FINGERPRINT must draw tshark's complaint, or the check sees nothing.
  ASSERT_FALSE(Build(m, kBindingRequest, kTransactionID, kFingerprint));
  auto broken = Bytes(m);
  broken.back() ^= 1;
  msgs.push_back(broken);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("vantrel-tshark-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "stun.pcap").string();
  std::ofstream(file, std::ios::binary) << base::net::testutil::UDPCapture(msgs, 3478);

  base::proc::Options o;
  o.argv = {"tshark", "-n", "-r", file, "-d", "udp.port==3478,stun", "-T", "fields", "-e",
            "frame.protocols", "-e", "_ws.expert.severity", "-e", "_ws.expert.message"};
  o.env = std::vector<std::string>{"HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  auto out = base::proc::Run(base::Background(), o);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out.Ok()) << out.Failure().Message();
  int frames = 0;
  std::istringstream lines(out.stdout_data);
  for (std::string line; std::getline(lines, line);) {
    ++frames;
    EXPECT_NE(line.find(":stun"), std::string::npos) << "frame " << frames << ": " << line;
    const bool clean = line.ends_with("\t\t");
    if (frames == static_cast<int>(msgs.size())) {
      EXPECT_FALSE(clean) << "the broken control drew no complaint: " << line;
      continue;
    }
    // Any expert item at all (malformed, bad checksum, wrong length) fails the message: both
    // expert fields must be empty.
    EXPECT_TRUE(clean) << "frame " << frames << ": " << line;
  }
  EXPECT_EQ(frames, static_cast<int>(msgs.size())) << out.stdout_data << out.stderr_data;
}

}  // namespace
}  // namespace vantrel::stun
