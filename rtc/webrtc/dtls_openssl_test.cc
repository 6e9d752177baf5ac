// The DTLS transport (multiplexer and DTLS core on a UDP socket) against the openssl tool's DTLS
// 1.2 server and client: both roles, use_srtp and the keying material exporter, a required client
// certificate and cookies, a wrong fingerprint; and tshark's reading of our ClientHello.
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/eventually_test.h"
#include "base/io.h"
#include "base/net/openssl_testutil.h"
#include "base/net/pcap_testutil.h"
#include "base/proc/proc.h"
#include "base/text.h"
#include "gtest/gtest.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/dtls_testutil.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {
namespace {

using testutil::NewCert;
using testutil::ParamsFor;

using Tool = base::net::testutil::OpenSSLTool;

// Whether a record of the handshake content type whose first message is of `type` came in, as
// -msg shows it (the record's bytes follow its header line).
bool Received(const Tool& tool, int type) {
  char want[8];
  std::snprintf(want, sizeof want, "%02x ", type);
  const auto& lines = tool.Lines();
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with("<<<") && lines[i].find("content_type=22") != std::string::npos &&
        base::text::TrimSpace(lines[i + 1]).starts_with(want)) {
      return true;
    }
  }
  return false;
}

// A certificate and its key in PEM files, for the tool.
class PEMFiles {
 public:
  explicit PEMFiles(const Certificate& c) {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-dtls-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    FILE* f = std::fopen(cert().c_str(), "w");
    PEM_write_X509(f, c.x509Cert().get());
    std::fclose(f);
    f = std::fopen(key().c_str(), "w");
    PEM_write_PrivateKey(f, c.privateKey().get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  ~PEMFiles() { std::filesystem::remove_all(dir_); }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

constexpr const char* kLabel = "EXTRACTOR-dtls_srtp";

std::string Hex(const std::vector<uint8_t>& b) {
  return base::text::ToUpper(base::text::HexEncode(std::span<const uint8_t>(b)));
}

struct OurEnd {
  Certificate cert = NewCert();
  std::shared_ptr<API> api = NewAPI();
  std::shared_ptr<testutil::UDPICETransport> ice;
  std::shared_ptr<DTLSTransport> t;
  ~OurEnd() {
    if (t) (void)t->Stop();
  }
};

// openssl s_server on loopback with the given extra arguments; its port once it listens.
std::unique_ptr<Tool> Server(const PEMFiles& pem, std::vector<std::string> extra, int* port) {
  std::vector<std::string> argv = {
      "openssl", "s_server",      "-dtls1_2", "-accept",          "127.0.0.1:0",
      "-cert",   pem.cert(),      "-key",     pem.key(),          "-listen",
      "-msg",    "-keymatexport", kLabel,     "-keymatexportlen", "56"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto tool = std::make_unique<Tool>(argv);
  *port = std::atoi(tool->After("ACCEPT 127.0.0.1:").c_str());
  return tool;
}

TEST(OpenSSLPeer, OurClientAgainstTheServer) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool wrong_fingerprint;
    base::Error want;
  } cases[] = {
      {"profile 7", {"-use_srtp", "SRTP_AEAD_AES_128_GCM", "-Verify", "1"}, false, {}},
      {"no use_srtp", {"-Verify", "1"}, false, ErrNoSRTPProtectionProfile},
      {"wrong fingerprint",
       {"-use_srtp", "SRTP_AEAD_AES_128_GCM"},
       true,
       errNoMatchingCertificateFingerprint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate server_cert = NewCert();
    PEMFiles pem(server_cert);
    int port = 0;
    auto server = Server(pem, c.extra, &port);
    ASSERT_GT(port, 0) << server->Output();

    OurEnd us;
    auto socket = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    base::net::AddrPort peer(base::net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port));
    us.ice = std::make_shared<testutil::UDPICETransport>(socket, peer, ICERole::kControlled);
    us.t = *us.api->NewDTLSTransport(us.ice, {us.cert});
  ASSERT_FALSE(us.t->WantSRTP());
    ASSERT_FALSE(us.t->WantSRTP());
    DTLSParameters params = ParamsFor(server_cert, DTLSRole::kServer);
    if (c.wrong_fingerprint) params = ParamsFor(NewCert(), DTLSRole::kServer);
    base::Error err = us.t->Start(params);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
      EXPECT_EQ(us.t->State(), DTLSTransportState::kFailed);
      if (c.wrong_fingerprint) {
        // Refused on the server's Certificate, before our last flight: the server never ends
        // its handshake, so no keys were exported and no data can have passed.
        EXPECT_EQ(server->Output().find("Keying material:"), std::string::npos) << server->Output();
        EXPECT_EQ(us.t->conn(), nullptr);
      }
      continue;
    }
    ASSERT_FALSE(err) << err.Message() << "\n" << server->Output();
    EXPECT_EQ(us.t->State(), DTLSTransportState::kConnected);
    EXPECT_EQ(us.t->srtpProtectionProfile(), srtp::ProtectionProfileAeadAes128Gcm);
    EXPECT_TRUE(us.t->getSRTPSession());
    EXPECT_TRUE(us.t->getSRTCPSession());
    // The keys SRTP was started with are the server's exported keying material.
    auto ours = us.t->conn()->ExportKeyingMaterial(kLabel, {}, 56);
    ASSERT_TRUE(ours);
    EXPECT_EQ(server->After("Keying material: "), Hex(*ours));
    // The server asked for our certificate (-Verify) and saw it.
    EXPECT_NE(server->Output().find("depth=0 CN = WebRTC"), std::string::npos) << server->Output();
    ASSERT_FALSE(us.t->conn()->Write("ping\n"));
    EXPECT_TRUE(server->WaitForLine("ping")) << server->Output();
    ASSERT_TRUE(server->Send("pong\n"));
    std::array<uint8_t, 64> buf;
    auto n = us.t->conn()->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "pong\n");
  }
}

TEST(OpenSSLPeer, OurServerAgainstTheClient) {
  for (bool wrong_fingerprint : {false, true}) {
    SCOPED_TRACE(wrong_fingerprint ? "wrong fingerprint" : "connects");
    Certificate client_cert = NewCert();
    PEMFiles pem(client_cert);
    OurEnd us;
    auto socket = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    int port = socket->LocalAddr().IPPort()->Port();
    Tool client({"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(port),
                 "-cert", pem.cert(), "-key", pem.key(), "-use_srtp",
                 "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80", "-msg", "-keymatexport", kLabel,
                 "-keymatexportlen", "56"});
    // The client's first datagram says where it is.
    std::vector<uint8_t> first(2048);
    (void)socket->SetReadDeadline(base::RealClock().Now() + base::testwait::kPatience);
    auto hello = socket->ReadFrom(first);
    ASSERT_TRUE(hello) << hello.error().Message();
    (void)socket->SetReadDeadline(base::Time());
    first.resize(hello->n);
    us.ice = std::make_shared<testutil::UDPICETransport>(socket, hello->from, ICERole::kControlling,
                                                         first);
    us.t = *us.api->NewDTLSTransport(us.ice, {us.cert});
  ASSERT_FALSE(us.t->WantSRTP());
    ASSERT_FALSE(us.t->WantSRTP());
    Certificate expected = wrong_fingerprint ? NewCert() : client_cert;
    base::Error err = us.t->Start(ParamsFor(expected, DTLSRole::kClient));
    // Our server answered the first ClientHello with a cookie.
    EXPECT_TRUE(client.WaitFor([&](const std::string&) { return Received(client, 3); }))
        << client.Output();
    if (wrong_fingerprint) {
      EXPECT_TRUE(base::Is(err, errNoMatchingCertificateFingerprint)) << err.Message();
      EXPECT_EQ(us.t->GetRemoteCertificate(), client_cert.DER());
      // Refused on the client's certificate, before our Finished: the client never ends its
      // handshake.
      EXPECT_EQ(client.Output().find("Keying material:"), std::string::npos) << client.Output();
      continue;
    }
    ASSERT_FALSE(err) << err.Message() << "\n" << client.Output();
    EXPECT_EQ(us.t->srtpProtectionProfile(), srtp::ProtectionProfileAeadAes128Gcm);
    auto ours = us.t->conn()->ExportKeyingMaterial(kLabel, {}, 56);
    ASSERT_TRUE(ours);
    EXPECT_EQ(client.After("Keying material: "), Hex(*ours));
    ASSERT_TRUE(client.Send("hi\n"));
    std::array<uint8_t, 64> buf;
    auto n = us.t->conn()->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "hi\n");
  }
}

TEST(TShark, OurClientHelloOffersTheSuitesInOrderWithUseSRTP) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  // A peer that only listens: our first flight is the ClientHello.
  auto listener = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  OurEnd us;
  SettingEngine s;
  s.SetDTLSCipherSuites({0xCCA9, 0xCCA8, 0xC02B, 0xC02F, 0xC00A, 0xC014, 0xC02C, 0xC030});
  us.api = NewAPI({WithSettingEngine(s)});
  us.ice = std::make_shared<testutil::UDPICETransport>(
      *base::net::ListenPacket("udp4", "127.0.0.1:0"), *listener->LocalAddr().IPPort(),
      ICERole::kControlled);
  us.t = *us.api->NewDTLSTransport(us.ice, {us.cert});
  ASSERT_FALSE(us.t->WantSRTP());
  auto started = std::async(std::launch::async,
                            [&] { return us.t->Start(ParamsFor(NewCert(), DTLSRole::kServer)); });
  std::vector<uint8_t> hello(2048);
  (void)listener->SetReadDeadline(base::RealClock().Now() + base::testwait::kPatience);
  auto got = listener->ReadFrom(hello);
  ASSERT_TRUE(got) << got.error().Message();
  hello.resize(got->n);
  (void)us.t->Stop();
  EXPECT_TRUE(started.get());

  auto dir =
      std::filesystem::temp_directory_path() / ("vantrel-tshark-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "hello.pcap").string();
  std::ofstream(file, std::ios::binary) << base::net::testutil::UDPCapture({hello}, 5000);
  base::proc::Options o;
  o.argv = {"tshark", "-n",
            "-r",     file,
            "-d",     "udp.port==5000,dtls",
            "-T",     "fields",
            "-E",     "separator=;",
            "-e",     "dtls.handshake.type",
            "-e",     "dtls.handshake.ciphersuite",
            "-e",     "dtls.use_srtp.protection_profile",
            "-e",     "_ws.expert.message"};
  o.env = std::vector<std::string>{"HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  auto out = base::proc::Run(base::Background(), o);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out.Ok()) << out.Failure().Message();
  // OpenSSL adds the renegotiation-info signalling value (0x00ff) after our list.
  EXPECT_EQ(std::string(base::text::TrimSpace(out.stdout_data)),
            "1;0xcca9,0xcca8,0xc02b,0xc02f,0xc00a,0xc014,0xc02c,0xc030,0x00ff;"
            "0x0008,0x0007,0x0001;")
      << out.stdout_data << out.stderr_data;
}

}  // namespace
}  // namespace vantrel::webrtc
