// Wireshark's dissectors as a second opinion on what we send: a capture of two cores talking
// TCP (handshake with every option, data both ways, SACK blocks, the close) and UDP (whole and
// fragmented datagrams), over IPv4 and IPv6. tshark must read every frame with the checksums
// checked and find nothing malformed and no bad checksum.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/proc/proc.h"
#include "netstack/tcp_test_util.h"

namespace vantrel::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Ep;
using testing::TCPPair;

// A pcap file of raw IP packets (link type 101).
std::string Capture(const std::vector<std::vector<uint8_t>>& packets) {
  std::string f;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) f += static_cast<char>(v >> (8 * i));
  };
  le32(0xa1b2c3d4);
  f += std::string("\x02\x00\x04\x00", 4);
  le32(0);
  le32(0);
  le32(65535);
  le32(101);
  uint32_t t = 1;
  for (const auto& p : packets) {
    le32(t++);
    le32(0);
    le32(static_cast<uint32_t>(p.size()));
    le32(static_cast<uint32_t>(p.size()));
    f.append(p.begin(), p.end());
  }
  return f;
}

TEST(TShark, ReadsOurPacketsWithoutComplaint) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  std::vector<std::vector<uint8_t>> packets;
  for (const char* fam : {"v4", "v6"}) {
    const bool v6 = std::string(fam) == "v6";
    const Tuple t = v6 ? Tuple{Ep("fd00::1", 40000), Ep("fd00::99", 443)}
                       : Tuple{Ep("10.0.0.1", 40000), Ep("198.18.0.9", 443)};
    TCPPair p({}, {});
    p.link.capture = &packets;
    // One loss in the middle of the transfer puts SACK blocks and a retransmission in.
    int n = 0;
    p.link.drop = [&](const base::PacketBuffer&, bool a_to_b) { return a_to_b && ++n == 12; };
    ASSERT_TRUE(p.Connect(t));
    ASSERT_TRUE(p.Transfer(60000, 5000));
    p.ExpectWhole();
    p.link.Run([] { return false; }, 2s);
    // UDP: a small datagram and a fragmented one, each way.
    const UDPID ua = *p.a.OpenUDP({Ep(v6 ? "fd00::1" : "10.0.0.1", 41000),
                                   Ep(v6 ? "fd00::99" : "198.18.0.9", 41001)});
    const UDPID ub = *p.b.OpenUDP({Ep(v6 ? "fd00::99" : "198.18.0.9", 41001),
                                   Ep(v6 ? "fd00::1" : "10.0.0.1", 41000)});
    std::vector<uint8_t> small(40, 7), big(4000, 9);
    ASSERT_FALSE(p.a.WriteUDP(ua, small));
    ASSERT_FALSE(p.b.WriteUDP(ub, big));
    p.link.Run([] { return false; }, 10ms);
    ASSERT_TRUE(p.a.ReadUDP(ua));
    ASSERT_TRUE(p.b.ReadUDP(ub));
  }
  // A control: a broken checksum must draw tshark's complaint, or the check sees nothing.
  packets.push_back(packets[3]);
  packets.back().back() ^= 0x40;

  const auto dir = std::filesystem::temp_directory_path() /
                   ("vantrel-netstack-tshark-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "netstack.pcap").string();
  std::ofstream(file, std::ios::binary) << Capture(packets);
  base::proc::Options o;
  o.argv = {"tshark", "-n", "-r", file,
            "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
            "-o", "udp.check_checksum:TRUE", "-o", "tcp.analyze_sequence_numbers:FALSE",
            "-T", "fields", "-e", "frame.number", "-e", "frame.protocols",
            "-e", "_ws.expert.message", "-e", "_ws.malformed"};
  o.env = std::vector<std::string>{"HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  auto out = base::proc::Run(base::Background(), o);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out.Ok()) << out.Failure().Message();
  size_t frames = 0, tcp = 0, udp = 0, fragments = 0;
  std::istringstream lines(out.stdout_data);
  for (std::string line; std::getline(lines, line);) {
    frames++;
    if (line.find(":tcp") != std::string::npos) tcp++;
    if (line.find(":udp") != std::string::npos) udp++;
    if (line.find(":data") != std::string::npos && line.find(":udp") == std::string::npos &&
        line.find(":tcp") == std::string::npos) {
      fragments++;
    }
    const bool complaint = line.find("hecksum") != std::string::npos ||
                           line.find("alformed") != std::string::npos ||
                           line.find("incorrect") != std::string::npos;
    if (frames == packets.size()) {
      EXPECT_TRUE(complaint) << "the broken control drew no complaint: " << line;
    } else {
      EXPECT_FALSE(complaint) << line;
    }
  }
  EXPECT_EQ(frames, packets.size()) << out.stdout_data << out.stderr_data;
  EXPECT_GT(tcp, 100u);
  EXPECT_GE(udp, 4u);
  EXPECT_GE(fragments, 4u) << out.stdout_data;
}

}  // namespace
}  // namespace vantrel::netstack
