// The DTLS client against `openssl s_server -dtls1_2`: the certificate checks of TLS, records
// both ways under each AEAD suite, and a handshake with a server that never answers ended by its
// context. Two of our connections over loopback sockets: a lost first flight resent on the
// virtual clock, records both ways under each AEAD suite, and a large hand-over served in slices.
#include "base/net/dtls.h"

#include <openssl/x509_vfy.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/net/openssl_testutil.h"
#include "base/net/tls_testutil.h"
#include "gtest/gtest.h"

namespace vantrel::base::net {
namespace {

using namespace std::chrono_literals;
using testutil::PKI;

// `openssl s_server -dtls1_2` on a loopback port: what a client sends shows on its stdout, and
// lines written to its stdin go to the client.
class DTLSServer {
 public:
  DTLSServer(const PKI& pki, const std::string& leaf, const std::string& cipher = "DEFAULT")
      : tool_({"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert",
               pki.Path(leaf + ".pem"), "-key", pki.Path(leaf + ".key"), "-cipher", cipher},
              /*keep_stderr=*/false) {
    port_ = std::atoi(tool_.After("ACCEPT 127.0.0.1:").c_str());
  }
  int port() const { return port_; }
  // Whether `want` comes as a line (the server also reports on the handshake there).
  bool Saw(const std::string& want) { return tool_.WaitForLine(want); }
  bool Send(const std::string& line) { return tool_.Send(line); }

 private:
  testutil::OpenSSLTool tool_;
  int port_ = 0;
};

class DTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new PKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()) << "could not make test certificates"; }

  Result<std::shared_ptr<DTLSConn>> Connect(const Context& ctx, int port, std::string name,
                                            std::string ca = "ca.pem") {
    auto socket = ListenPacket("udp4", "127.0.0.1:0");
    if (!socket) return Fail(socket.error());
    DTLSConfig config;
    config.server_name = std::move(name);
    config.ca_file = pki_->Path(ca);
    return DTLSConn::Client(ctx, *socket, AddrPort(IP::V4(127, 0, 0, 1), port), config);
  }

  static PKI* pki_;
};

PKI* DTLSTest::pki_ = nullptr;

TEST_F(DTLSTest, TrustedNamePassesAndRecordsFlowBothWays) {
  DTLSServer server(*pki_, "dns");
  ASSERT_NE(server.port(), 0);
  auto conn = Connect(Background(), server.port(), "localhost");
  ASSERT_TRUE(conn) << conn.error().Message();
  DTLSConn& c = **conn;
  EXPECT_EQ(c.RemoteAddr().text, Sprintf("127.0.0.1:%d", server.port()));
  ASSERT_FALSE(c.Write("ping\n"));
  EXPECT_TRUE(server.Saw("ping"));
  ASSERT_TRUE(server.Send("pong\n"));
  std::array<uint8_t, 64> buf;
  auto n = c.Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "pong\n");
  // A record longer than the reader's buffer is not passed on cut.
  ASSERT_TRUE(server.Send("a longer line\n"));
  std::array<uint8_t, 4> small;
  n = c.Read(small);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kErrTruncated)) << n.error().Message();
  EXPECT_FALSE(c.Close());
  EXPECT_TRUE(Is(c.Close(), kErrClosed));
  EXPECT_TRUE(Is(c.Write("x"), kErrClosed));
}

// Our records open at OpenSSL and OpenSSL's at ours, for each suite whose records we seal
// ourselves; a largest record included, and our close_notify understood.
TEST_F(DTLSTest, RecordsFlowBothWaysUnderEachAEADSuite) {
  struct Case {
    const char* cipher;
    uint16_t id;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", 0xC02C},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cipher);
    DTLSServer server(*pki_, "dns", tc.cipher);
    ASSERT_NE(server.port(), 0);
    auto conn = Connect(Background(), server.port(), "localhost");
    ASSERT_TRUE(conn) << conn.error().Message();
    DTLSConn& c = **conn;
    EXPECT_EQ(c.CipherSuite(), tc.id);
    // A record that does not open is dropped: the read then ends at the deadline.
    ASSERT_FALSE(c.SetReadDeadline(RealClock().Now() + testwait::kPatience));
    std::string largest = std::string(16383, 'z') + "\n";
    ASSERT_FALSE(c.Write(largest));
    ASSERT_FALSE(c.Write("ping\n"));
    EXPECT_TRUE(server.Saw(largest.substr(0, 16383)));
    EXPECT_TRUE(server.Saw("ping"));
    for (const char* line : {"pong\n", "again\n"}) {
      ASSERT_TRUE(server.Send(line));
      std::array<uint8_t, 64> buf;
      auto n = c.Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), line);
    }
    EXPECT_FALSE(c.Close());
    EXPECT_TRUE(server.Saw("DONE")) << "close_notify not understood";
  }
}

TEST_F(DTLSTest, CertificateChecks) {
  struct Case {
    std::string leaf, name, ca;
    long code;
  } cases[] = {
      {"dns", "wrong.example", "ca.pem", X509_V_ERR_HOSTNAME_MISMATCH},
      {"ip", "127.0.0.2", "ca.pem", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"dns", "localhost", "other.pem", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.ca);
    DTLSServer server(*pki_, c.leaf);
    ASSERT_NE(server.port(), 0);
    auto conn = Connect(Background(), server.port(), c.name, c.ca);
    ASSERT_FALSE(conn);
    auto* cert = As<CertificateError>(conn.error());
    ASSERT_NE(cert, nullptr) << conn.error().Message();
    EXPECT_EQ(cert->Code(), c.code);
  }
}

TEST_F(DTLSTest, ContextEndsHandshakeWithSilentServer) {
  auto silent = *ListenPacket("udp4", "127.0.0.1:0");
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto conn = Connect(ctx, silent->LocalAddr().IPPort()->Port(), "localhost");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), kDeadlineExceeded)) << conn.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
}

// Two connections over loopback sockets on a virtual clock: the client's first ClientHello is
// lost, and only the clock reaching the first retransmission brings the handshake about; records
// then flow both ways, in batches, and close_notify ends the reading.
TEST(DTLSConn, LostFlightResentOnTheVirtualClock) {
  VirtualClock clock;
  auto client_socket = *ListenPacket("udp4", "127.0.0.1:0");
  auto server_socket = *ListenPacket("udp4", "127.0.0.1:0");
  auto client_addr = *client_socket->LocalAddr().IPPort();
  auto server_addr = *server_socket->LocalAddr().IPPort();
  auto client_id = testutil::SelfSigned("client"), server_id = testutil::SelfSigned("server");
  auto [cc, sc] = testutil::MutualConfigs(client_id, server_id);
  DTLSConn::Options co{.peer = server_addr, .filter_peer = true, .clock = &clock};
  DTLSConn::Options so{.peer = client_addr, .filter_peer = true, .clock = &clock};
  auto client = *DTLSConn::New(client_socket, cc, co);
  auto client_done =
      std::async(std::launch::async, [&] { return client->Handshake(Background()); });

  // The first ClientHello is lost: the test takes it off the server's socket.
  std::array<uint8_t, 2048> buf;
  (void)server_socket->SetReadDeadline(RealClock().Now() + testwait::kPatience);
  auto lost = server_socket->ReadFrom(buf);
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_EQ(buf[0], 22);
  (void)server_socket->SetReadDeadline(Time());
  ASSERT_TRUE(clock.WaitForTimers(1, testwait::kPatience)) << "no retransmission timer";

  auto server = *DTLSConn::New(server_socket, sc, so);
  auto server_done =
      std::async(std::launch::async, [&] { return server->Handshake(Background()); });
  clock.Advance(980ms);
  EXPECT_EQ(client_done.wait_for(0s), std::future_status::timeout) << "resent before its time";
  clock.Advance(20ms);
  ASSERT_EQ(client_done.wait_for(testwait::kPatience), std::future_status::ready);
  ASSERT_EQ(server_done.wait_for(testwait::kPatience), std::future_status::ready);
  Error ce = client_done.get(), se = server_done.get();
  ASSERT_FALSE(ce) << ce.Message();
  ASSERT_FALSE(se) << se.Message();

  std::vector<std::string> texts = {"one", "two", std::string(1200, 'x'), "four"};
  std::vector<std::span<const uint8_t>> payloads;
  for (const auto& t : texts)
    payloads.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  ASSERT_FALSE(client->WriteRecords(payloads));
  std::vector<std::vector<uint8_t>> space(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(space.begin(), space.end());
  std::vector<size_t> sizes(bufs.size());
  size_t got = 0;
  while (got < texts.size()) {
    auto n = server->ReadRecords(std::span(bufs).subspan(got), std::span(sizes).subspan(got));
    ASSERT_TRUE(n) << n.error().Message();
    got += *n;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(std::string(space[i].begin(), space[i].begin() + static_cast<long>(sizes[i])),
              texts[i]);
  }
  ASSERT_FALSE(server->Write("back"));
  auto n = client->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "back");
  EXPECT_EQ(client->PeerCertificates().at(0), testutil::DER(server_id.cert.get()));

  EXPECT_FALSE(client->Close());
  auto end = server->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kEOF)) << end.error().Message();
  EXPECT_FALSE(server->Close());
}

// Both ends' handshakes, the server's on a task of its own.
void HandshakeBoth(const std::shared_ptr<DTLSConn>& client,
                   const std::shared_ptr<DTLSConn>& server) {
  auto server_done =
      std::async(std::launch::async, [&] { return server->Handshake(Background()); });
  Error ce = client->Handshake(Background());
  ASSERT_EQ(server_done.wait_for(testwait::kPatience), std::future_status::ready);
  Error se = server_done.get();
  ASSERT_FALSE(ce) << ce.Message();
  ASSERT_FALSE(se) << se.Message();
}

// A connection over a core made before its path: the handshake runs over it, a core that has
// started is refused, and a core made without its peer's name takes the path's peer in its
// error texts.
TEST(DTLSConn, CoreMadeAhead) {
  auto client_id = testutil::SelfSigned("client"), server_id = testutil::SelfSigned("server");
  auto [cc, sc] = testutil::MutualConfigs(client_id, server_id);

  auto started = *DTLSCore::New(cc);
  started->Start(RealClock().Now());
  auto refused = DTLSConn::New(*ListenPacket("udp4", "127.0.0.1:0"), std::move(started), {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("started"), std::string::npos)
      << refused.error().Message();

  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "the server's certificate accepted" : "refused");
    auto client_socket = *ListenPacket("udp4", "127.0.0.1:0");
    auto server_socket = *ListenPacket("udp4", "127.0.0.1:0");
    const AddrPort server_addr = *server_socket->LocalAddr().IPPort();
    DTLSCoreConfig client_config = cc;
    if (!accepted) {
      client_config.check_peer_certificate = [](const std::vector<std::vector<uint8_t>>&) {
        return NewError("not the certificate announced");
      };
    }
    auto client_core = *DTLSCore::New(client_config);
    auto server_core = *DTLSCore::New(sc);
    server_core->NamePeer("the client");
    auto client = *DTLSConn::New(client_socket, std::move(client_core),
                                 {.peer = server_addr, .filter_peer = true});
    const AddrPort client_addr = *client_socket->LocalAddr().IPPort();
    auto server = *DTLSConn::New(server_socket, std::move(server_core),
                                 {.peer = client_addr, .filter_peer = true});
    if (accepted) {
      ASSERT_NO_FATAL_FAILURE(HandshakeBoth(client, server));
      ASSERT_FALSE(client->Write("over a core made ahead"));
      std::array<uint8_t, 64> buf;
      ASSERT_FALSE(server->SetReadDeadline(RealClock().Now() + testwait::kPatience));
      auto n = server->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)),
                "over a core made ahead");
    } else {
      auto server_done = std::async(std::launch::async, [&] {
        auto [ctx, cancel] = WithTimeout(Background(), testwait::kPatience);
        Error err = server->Handshake(ctx);
        cancel();
        return err;
      });
      Error ce = client->Handshake(Background());
      ASSERT_TRUE(ce);
      EXPECT_NE(ce.Message().find("handshake with " + server_addr.String()), std::string::npos)
          << ce.Message();
      Error se = server_done.get();
      ASSERT_TRUE(se);
      EXPECT_NE(se.Message().find("the client"), std::string::npos) << se.Message();
    }
    (void)client->Close();
    (void)server->Close();
  }
}

// Two of our connections over loopback sockets under each AEAD suite: payloads both ways in
// batches, the largest record among them, an empty payload sent as nothing, then close_notify.
TEST(DTLSConn, RecordsBothWaysUnderEachAEADSuite) {
  for (uint16_t suite : {0xC02B, 0xC02C, 0xCCA9}) {
    SCOPED_TRACE(Sprintf("suite 0x%04x", suite));
    auto client_socket = *ListenPacket("udp4", "127.0.0.1:0");
    auto server_socket = *ListenPacket("udp4", "127.0.0.1:0");
    auto client_id = testutil::SelfSigned("client"), server_id = testutil::SelfSigned("server");
    auto [cc, sc] = testutil::MutualConfigs(client_id, server_id);
    cc.cipher_suites = sc.cipher_suites = std::vector<uint16_t>{suite};
    const size_t largest = 16384;
    DTLSConn::Options co{.peer = *server_socket->LocalAddr().IPPort(),
                         .filter_peer = true,
                         .max_datagram = largest + 64};
    DTLSConn::Options so{.peer = *client_socket->LocalAddr().IPPort(),
                         .filter_peer = true,
                         .max_datagram = largest + 64};
    auto client = *DTLSConn::New(client_socket, cc, co);
    auto server = *DTLSConn::New(server_socket, sc, so);
    ASSERT_NO_FATAL_FAILURE(HandshakeBoth(client, server));
    EXPECT_EQ(client->CipherSuite(), suite);
    ASSERT_FALSE(client->SetReadDeadline(RealClock().Now() + testwait::kPatience));
    ASSERT_FALSE(server->SetReadDeadline(RealClock().Now() + testwait::kPatience));

    std::vector<std::string> texts = {std::string(largest, 'L'), "", "two", "three"};
    std::vector<std::string> want = {texts[0], texts[2], texts[3]};
    std::vector<std::span<const uint8_t>> payloads;
    for (const auto& t : texts)
      payloads.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    for (bool from_client : {true, false}) {
      SCOPED_TRACE(from_client ? "client to server" : "server to client");
      DTLSConn& from = from_client ? *client : *server;
      DTLSConn& to = from_client ? *server : *client;
      ASSERT_FALSE(from.WriteRecords(payloads));
      std::vector<std::vector<uint8_t>> space(4, std::vector<uint8_t>(largest));
      std::vector<std::span<uint8_t>> bufs(space.begin(), space.end());
      std::vector<size_t> sizes(bufs.size());
      size_t got = 0;
      while (got < want.size()) {
        auto n = to.ReadRecords(std::span(bufs).subspan(got), std::span(sizes).subspan(got));
        ASSERT_TRUE(n) << n.error().Message();
        got += *n;
      }
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(std::string(space[i].begin(), space[i].begin() + static_cast<long>(sizes[i])),
                  want[i]);
      }
    }
    EXPECT_FALSE(client->Close());
    std::array<uint8_t, 64> buf;
    auto end = server->Read(buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), kEOF)) << end.error().Message();
    EXPECT_FALSE(server->Close());
  }
}

// A UDP socket whose datagrams the test hands over itself, in batches of its choosing; until then
// (the handshake) it reads as the socket does.
class HandedPath : public PacketConn, public PacketSource {
 public:
  explicit HandedPath(std::shared_ptr<PacketConn> s) : s_(std::move(s)) {}
  Error Close() override { return s_->Close(); }
  Result<Packet> ReadFrom(std::span<uint8_t> p) override { return s_->ReadFrom(p); }
  Error WriteTo(std::span<const uint8_t> p, const AddrPort& to) override {
    return s_->WriteTo(p, to);
  }
  Error SetDeadline(Time t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return s_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return s_->LocalAddr(); }
  Result<size_t> ReadBatch(std::span<Message> msgs) override { return s_->ReadBatch(msgs); }
  Error WriteBatch(std::span<const Message> msgs, size_t* sent) override {
    return s_->WriteBatch(msgs, sent);
  }
  void SetPacketHandler(Handler h) override {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  bool Push(std::span<const std::span<const uint8_t>> datagrams) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      h = handler_;
    }
    if (!h) return false;
    h(datagrams);
    return true;
  }

 private:
  const std::shared_ptr<PacketConn> s_;
  std::mutex mu_;
  Handler handler_;
};

// A client and a server past their handshake, the server's datagrams handed over by the test.
struct HandedPair {
  std::shared_ptr<PacketConn> server_socket;
  std::shared_ptr<HandedPath> path;
  std::shared_ptr<DTLSConn> client, server;
};

void MakeHandedPair(HandedPair& p) {
  auto client_socket = *ListenPacket("udp4", "127.0.0.1:0");
  p.server_socket = *ListenPacket("udp4", "127.0.0.1:0");
  p.path = std::make_shared<HandedPath>(p.server_socket);
  auto client_id = testutil::SelfSigned("client"), server_id = testutil::SelfSigned("server");
  auto [cc, sc] = testutil::MutualConfigs(client_id, server_id);
  DTLSConn::Options co{.peer = *p.server_socket->LocalAddr().IPPort(), .filter_peer = true};
  DTLSConn::Options so{.peer = *client_socket->LocalAddr().IPPort()};
  p.client = *DTLSConn::New(client_socket, cc, co);
  p.server = *DTLSConn::New(p.path, sc, so);
  ASSERT_NO_FATAL_FAILURE(HandshakeBoth(p.client, p.server));
}

// Records sealed in one write by the tests that take many: a peer's segmented run. The test
// reads each write's datagrams before the next, so the socket's buffer never has to hold more.
constexpr size_t kSealRun = 64;

// Seals the texts at the client, `per_call` records a write, and takes their datagrams off the
// server's socket in order, to be handed over as the test likes.
void SealAndTake(HandedPair& p, const std::vector<std::string>& texts, size_t per_call,
                 std::vector<std::vector<uint8_t>>& out) {
  ASSERT_FALSE(p.server_socket->SetReadDeadline(RealClock().Now() + testwait::kPatience));
  std::array<uint8_t, 2048> buf;
  for (size_t at = 0; at < texts.size(); at += per_call) {
    const size_t end = std::min(texts.size(), at + per_call);
    std::vector<std::span<const uint8_t>> payloads;
    for (size_t i = at; i < end; ++i)
      payloads.emplace_back(reinterpret_cast<const uint8_t*>(texts[i].data()), texts[i].size());
    ASSERT_FALSE(p.client->WriteRecords(payloads));
    while (out.size() < end) {
      auto got = p.server_socket->ReadFrom(buf);
      ASSERT_TRUE(got) << got.error().Message();
      out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(got->n));
    }
  }
  ASSERT_FALSE(p.server_socket->SetReadDeadline(Time()));
}

// The client's close_notify ends the serving, which then gives kEOF.
void FinishByClosing(HandedPair& p) {
  auto finished = std::async(std::launch::async, [&] { return p.server->FinishServeRecords(); });
  EXPECT_FALSE(p.client->Close());
  ASSERT_EQ(finished.wait_for(testwait::kPatience), std::future_status::ready);
  Error end = finished.get();
  EXPECT_TRUE(Is(end, kEOF)) << end.Message();
  EXPECT_FALSE(p.server->Close());
}

// Three of a peer's segmented runs handed over at once reach the serving handler a run at a
// time, in order, so that the reader answers each run before it opens the next; the end of the
// hand-over is told after its last run; the close_notify after them ends the serving.
TEST(DTLSConn, LargeHandOverIsServedARunAtATime) {
  HandedPair pair;
  ASSERT_NO_FATAL_FAILURE(MakeHandedPair(pair));
  auto& [server_socket, path, client, server] = pair;
  ASSERT_TRUE(server->CanServeRecords());

  // The records' datagrams are taken off the socket by the test, to be handed over in one go.
  const size_t runs = 3, total = runs * DTLSConn::kServeSlice - 5;
  std::vector<std::string> texts;
  for (size_t i = 0; i < total; ++i) texts.push_back(Sprintf("record %d", i));
  std::vector<std::vector<uint8_t>> datagrams;
  ASSERT_NO_FATAL_FAILURE(SealAndTake(pair, texts, kSealRun, datagrams));

  std::mutex mu;
  std::vector<size_t> calls;
  std::vector<std::string> got;
  constexpr size_t kEnd = 0;  // in calls: the end of a hand-over
  ASSERT_FALSE(server->BeginServeRecords(
      [&](std::span<const std::span<const uint8_t>> records) {
        std::lock_guard lk(mu);
        calls.push_back(records.size());
        for (const auto& r : records) got.emplace_back(r.begin(), r.end());
        return Error();
      },
      [&] {
        std::lock_guard lk(mu);
        calls.push_back(kEnd);
      }));
  std::vector<std::span<const uint8_t>> views(datagrams.begin(), datagrams.end());
  ASSERT_TRUE(path->Push(views));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, (std::vector<size_t>{DTLSConn::kServeSlice, DTLSConn::kServeSlice,
                                          DTLSConn::kServeSlice - 5, kEnd}));
    EXPECT_EQ(got, texts);
  }
  // A hand-over without records (a datagram that opens to nothing) reaches neither.
  const std::vector<uint8_t> junk = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3};
  std::vector<std::span<const uint8_t>> junk_views = {junk};
  ASSERT_TRUE(path->Push(junk_views));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls.size(), 4u);
  }

  ASSERT_NO_FATAL_FAILURE(FinishByClosing(pair));
}

// Hand-overs of many sizes pushed back to back: every record reaches the handler once and in the
// order its datagrams arrived, whatever the batches. In the datagrams: records out of order
// within a run and across runs (both delivered, in arrival order), replays of records already
// opened (within the same run, and runs later), and a record whose ciphertext is damaged in the
// middle of a run (dropped, the rest of its run delivered). Each hand-over's end is told after
// its last batch.
TEST(DTLSConn, HandOversKeepOrderAndReplayChecks) {
  HandedPair pair;
  ASSERT_NO_FATAL_FAILURE(MakeHandedPair(pair));
  auto& [server_socket, path, client, server] = pair;

  const size_t total = 320;
  std::vector<std::string> texts;
  for (size_t i = 0; i < total; ++i) texts.push_back(Sprintf("record %d", i));
  std::vector<std::vector<uint8_t>> sealed;
  ASSERT_NO_FATAL_FAILURE(SealAndTake(pair, texts, 16, sealed));

  // The datagrams as they arrive, and the texts the handler should see, in that order.
  std::vector<std::vector<uint8_t>> arriving;
  std::vector<std::string> want;
  auto arrive = [&](size_t i, bool fresh) {
    arriving.push_back(sealed[i]);
    if (fresh) want.push_back(texts[i]);
  };
  const size_t damaged = 26;
  for (size_t i = 0; i < total; ++i) {
    if (i == 5) {
      arrive(6, true);  // 6 before 5
      arrive(5, true);
      arrive(6, false);  // 6 again, in the same run
      ++i;
      continue;
    }
    if (i == damaged) {
      std::vector<uint8_t> d = sealed[i];
      d[d.size() / 2] ^= 0x40;
      arriving.push_back(d);
      continue;
    }
    // The genuine record the damaged one was sent as is taken when it comes after all.
    if (i == damaged + 2) arrive(damaged, true);
    arrive(i, true);
    if (i == 16) arrive(1, false);  // a replay runs later
    if (i == 100) arrive(120, true);                         // far ahead, then in its place again
    if (i == 120) {
      arriving.pop_back();
      want.pop_back();
      arrive(120, false);
    }
  }

  std::mutex mu;
  std::vector<std::string> got;
  size_t ends = 0;
  size_t ends_with_nothing_before = 0;
  size_t since_end = 0;
  ASSERT_FALSE(server->BeginServeRecords(
      [&](std::span<const std::span<const uint8_t>> records) {
        std::lock_guard lk(mu);
        for (const auto& r : records) got.emplace_back(r.begin(), r.end());
        since_end += records.size();
        return Error();
      },
      [&] {
        std::lock_guard lk(mu);
        ++ends;
        if (since_end == 0) ++ends_with_nothing_before;
        since_end = 0;
      }));
  // Hand-overs of varying size, large and small, pushed without waiting for the serving.
  size_t handovers = 0;
  for (size_t at = 0, step = 1; at < arriving.size(); at += step, step = step % 23 + 5) {
    const size_t n = std::min(step, arriving.size() - at);
    std::vector<std::span<const uint8_t>> views(arriving.begin() + static_cast<long>(at),
                                                arriving.begin() + static_cast<long>(at + n));
    ASSERT_TRUE(path->Push(views));
    ++handovers;
  }
  ASSERT_TRUE(testwait::Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() >= want.size();
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, want);
    EXPECT_GT(ends, 0u);
    EXPECT_LE(ends, handovers);
    EXPECT_EQ(ends_with_nothing_before, 0u);
    EXPECT_EQ(since_end, 0u) << "the last hand-over's end was not told";
  }

  ASSERT_NO_FATAL_FAILURE(FinishByClosing(pair));
}

// A handler that fails ends the serving with its error: the waiting caller gets it, and the
// records after the failing batch reach nobody.
TEST(DTLSConn, AFailingHandlerEndsTheServing) {
  HandedPair pair;
  ASSERT_NO_FATAL_FAILURE(MakeHandedPair(pair));
  auto& [server_socket, path, client, server] = pair;

  const size_t total = 4 * DTLSConn::kServeSlice;
  std::vector<std::string> texts;
  for (size_t i = 0; i < total; ++i) texts.push_back(Sprintf("record %d", i));
  std::vector<std::vector<uint8_t>> datagrams;
  ASSERT_NO_FATAL_FAILURE(SealAndTake(pair, texts, kSealRun, datagrams));

  const Error refused = NewError("the reader refuses");
  std::mutex mu;
  size_t seen = 0;
  ASSERT_FALSE(server->BeginServeRecords([&](std::span<const std::span<const uint8_t>> records) {
    std::lock_guard lk(mu);
    seen += records.size();
    return seen > DTLSConn::kServeSlice ? refused : Error();
  }));
  auto finished = std::async(std::launch::async, [&] { return server->FinishServeRecords(); });
  for (size_t at = 0; at < total; at += DTLSConn::kServeSlice) {
    std::vector<std::span<const uint8_t>> views(
        datagrams.begin() + static_cast<long>(at),
        datagrams.begin() + static_cast<long>(at + DTLSConn::kServeSlice));
    (void)path->Push(views);
  }
  ASSERT_EQ(finished.wait_for(testwait::kPatience), std::future_status::ready);
  Error end = finished.get();
  EXPECT_TRUE(Is(end, refused)) << end.Message();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, 2 * DTLSConn::kServeSlice);
  }
  EXPECT_FALSE(server->Close());
  EXPECT_FALSE(client->Close());
}

}  // namespace
}  // namespace vantrel::base::net
