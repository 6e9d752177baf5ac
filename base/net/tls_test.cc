#include "base/net/tls.h"
#include "base/net/tls_testutil.h"

#include <fcntl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "base/task.h"
#include "gtest/gtest.h"

extern char** environ;

namespace vantrel::base::net {

namespace {

using namespace std::chrono_literals;
using testutil::PKI;

// `openssl s_server -rev` on a loopback port: it answers each line reversed and hangs up on
// "CLOSE".
class SServer {
 public:
  SServer(const PKI& pki, const std::string& leaf, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_server",
                                     "-accept", "127.0.0.1:0",
                                     "-cert",   pki.Path(leaf + ".pem"),
                                     "-key",    pki.Path(leaf + ".key"),
                                     "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_fd_ = fds[0];
    // The server names its port on a line "ACCEPT 127.0.0.1:<port>".
    std::string text;
    char c;
    while (port_ == 0 && read(out_fd_, &c, 1) == 1) {
      text += c;
      size_t at = text.find("ACCEPT 127.0.0.1:");
      if (c == '\n' && at != std::string::npos) port_ = std::atoi(text.c_str() + at + 17);
    }
  }
  ~SServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
};

Result<std::shared_ptr<Conn>> DialServer(const SServer& server) {
  return Dial(Background(), "tcp", Sprintf("127.0.0.1:%d", server.port()));
}

Result<std::string> ReadLine(Conn& conn) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    Result<size_t> n = conn.Read(&c, 1);
    if (!n) return Fail(n.error());
    line += c;
  }
  return line;
}

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new PKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()) << "could not make test certificates"; }

  Result<std::shared_ptr<TLSConn>> Connect(const SServer& server, std::string name,
                                           std::string ca = "ca.pem",
                                           std::vector<std::string> alpn = {}) {
    Result<std::shared_ptr<Conn>> inner = DialServer(server);
    if (!inner) return Fail(inner.error());
    last_inner_ = *inner;
    TLSConfig config;
    config.server_name = std::move(name);
    config.ca_file = pki_->Path(ca);
    config.alpn = std::move(alpn);
    return TLSConn::Client(Background(), *inner, config);
  }

  static PKI* pki_;
  std::shared_ptr<Conn> last_inner_;
};

PKI* TLSTest::pki_ = nullptr;

TEST_F(TLSTest, TrustedNamePassesAndDataFlowsBothWays) {
  SServer server(*pki_, "dns");
  ASSERT_NE(server.port(), 0);
  Result<std::shared_ptr<TLSConn>> conn = Connect(server, "localhost");
  ASSERT_TRUE(conn) << conn.error().Message();
  TLSConn& c = **conn;
  EXPECT_EQ(c.Version(), "TLSv1.3");
  EXPECT_EQ(c.NegotiatedProtocol(), "");
  EXPECT_EQ(c.RemoteAddr().text, Sprintf("127.0.0.1:%d", server.port()));

  ASSERT_FALSE(c.Write("hello\n"));
  EXPECT_EQ(ReadLine(c).value_or("?"), "olleh\n");
  // One write larger than a record and than a write step; the server answers line by line.
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += Sprintf("%04d%s\n", i, std::string(95, 'a' + i % 26));
  ASSERT_FALSE(c.Write(lines));
  for (int i = 0; i < 2000; ++i) {
    Result<std::string> line = ReadLine(c);
    ASSERT_TRUE(line) << line.error().Message();
    std::string sent = Sprintf("%04d%s", i, std::string(95, 'a' + i % 26));
    ASSERT_TRUE(*line == std::string(sent.rbegin(), sent.rend()) + "\n") << i;
  }

  // The server hangs up with close_notify: a clean end of stream.
  ASSERT_FALSE(c.Write("CLOSE\n"));
  std::array<uint8_t, 16> buf;
  Result<size_t> n = c.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kEOF)) << n.error().Message();
  EXPECT_FALSE(c.Close());
  EXPECT_TRUE(Is(c.Close(), kErrClosed));
  EXPECT_TRUE(Is(c.Write("x"), kErrClosed));
}

TEST_F(TLSTest, CertificateChecks) {
  struct Case {
    std::string leaf;
    std::string name;
    std::string ca;
    long code;  // X509_V_OK: the handshake passes
  };
  const Case cases[] = {
      {"dns", "localhost", "ca.pem", X509_V_OK},
      {"ip", "127.0.0.1", "ca.pem", X509_V_OK},
      {"ip", "[127.0.0.1]", "ca.pem", X509_V_OK},
      {"dns", "wrong.example", "ca.pem", X509_V_ERR_HOSTNAME_MISMATCH},
      {"dns", "127.0.0.1", "ca.pem", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"ip", "127.0.0.2", "ca.pem", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"ip", "localhost", "ca.pem", X509_V_ERR_HOSTNAME_MISMATCH},
      {"dns", "localhost", "other.pem", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf + " as " + c.name + " under " + c.ca);
    SServer server(*pki_, c.leaf);
    ASSERT_NE(server.port(), 0);
    Result<std::shared_ptr<TLSConn>> conn = Connect(server, c.name, c.ca);
    if (c.code == X509_V_OK) {
      ASSERT_TRUE(conn) << conn.error().Message();
      ASSERT_FALSE((*conn)->Write("ok\n"));
      EXPECT_EQ(ReadLine(**conn).value_or("?"), "ko\n");
      continue;
    }
    ASSERT_FALSE(conn);
    const CertificateError* cert_err = As<CertificateError>(conn.error());
    ASSERT_NE(cert_err, nullptr) << conn.error().Message();
    EXPECT_EQ(cert_err->Code(), c.code) << conn.error().Message();
    EXPECT_EQ(conn.error().Message(), Sprintf("tls: the certificate of %s did not verify: %s",
                                              c.name, X509_verify_cert_error_string(c.code)));
    // The connection was handed over: a failed handshake closes it.
    EXPECT_TRUE(Is(last_inner_->Write("x"), kErrClosed));
  }
}

// Without a CA file the system's trusted roots are read once per process and shared. The test
// points the system store at a file of its own (SSL_CERT_FILE) and changes that file between two
// connections: the second still trusts what the first one read. It runs in a fresh process of
// its own, in which nothing has read the store yet.
TEST_F(TLSTest, SystemTrustStoreIsReadOncePerProcess) {
  constexpr char kChild[] = "VANTREL_TLS_TRUST_CHILD";
  if (getenv(kChild) == nullptr) {
    std::vector<std::string> args = {
        "/proc/self/exe", "--gtest_filter=TLSTest.SystemTrustStoreIsReadOncePerProcess"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string marker = std::string(kChild) + "=1";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(marker.data());
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child test failed";
    return;
  }

  const std::string store = pki_->Path("store.pem");
  auto use_as_store = [&](const std::string& pem) {
    std::filesystem::copy_file(pki_->Path(pem), store,
                               std::filesystem::copy_options::overwrite_existing);
  };
  use_as_store("ca.pem");
  ASSERT_EQ(setenv("SSL_CERT_FILE", store.c_str(), 1), 0);
  SServer server(*pki_, "dns");
  ASSERT_NE(server.port(), 0);
  auto connect = [&]() -> Result<std::shared_ptr<TLSConn>> {
    Result<std::shared_ptr<Conn>> inner = DialServer(server);
    if (!inner) return Fail(inner.error());
    TLSConfig config;
    config.server_name = "localhost";
    return TLSConn::Client(Background(), *inner, config);
  };
  Result<std::shared_ptr<TLSConn>> first = connect();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_FALSE((*first)->Write("one\n"));
  EXPECT_EQ(ReadLine(**first).value_or("?"), "eno\n");
  EXPECT_FALSE((*first)->Close());

  // A store read again would now trust only the other CA.
  use_as_store("other.pem");
  Result<std::shared_ptr<TLSConn>> second = connect();
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_FALSE((*second)->Write("two\n"));
  EXPECT_EQ(ReadLine(**second).value_or("?"), "owt\n");
}

TEST_F(TLSTest, VersionsAndALPN) {
  {
    SServer server(*pki_, "dns", {"-tls1_2", "-alpn", "h2,http/1.1"});
    Result<std::shared_ptr<TLSConn>> conn = Connect(server, "localhost", "ca.pem", {"http/1.1"});
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->Version(), "TLSv1.2");
    EXPECT_EQ((*conn)->NegotiatedProtocol(), "http/1.1");
    ASSERT_FALSE((*conn)->Write("twelve\n"));
    EXPECT_EQ(ReadLine(**conn).value_or("?"), "evlewt\n");
  }
  {
    // TLS 1.1 is below the floor.
    SServer server(*pki_, "dns", {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
    Result<std::shared_ptr<TLSConn>> conn = Connect(server, "localhost");
    ASSERT_FALSE(conn);
    EXPECT_EQ(As<CertificateError>(conn.error()), nullptr);
    EXPECT_NE(conn.error().Message().find("tls: handshake with localhost failed: "),
              std::string::npos)
        << conn.error().Message();
  }
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  auto [inner, peer] = *pair;
  Result<std::shared_ptr<TLSConn>> conn = TLSConn::Client(Background(), inner, TLSConfig());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "tls: a server name is needed to check the server's certificate");
  EXPECT_TRUE(Is(inner->Write("x"), kErrClosed));
}

TEST_F(TLSTest, CancelledHandshakeClosesTheConnection) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  auto [inner, peer] = *pair;
  auto [ctx, cancel] = WithCancel(Background());
  // The peer never answers; once the ClientHello is in, the handshake is blocked on it.
  TaskHandle canceller = Go("cancel", [peer = peer, cancel = cancel] {
    std::array<uint8_t, 4096> buf;
    [[maybe_unused]] Result<size_t> n = peer->Read(buf);
    cancel();
  });
  TLSConfig config;
  config.server_name = "localhost";
  config.ca_file = pki_->Path("ca.pem");
  Result<std::shared_ptr<TLSConn>> conn = TLSConn::Client(ctx, inner, config);
  canceller.Join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), kCanceled)) << conn.error().Message();
  EXPECT_TRUE(Is(inner->Write("x"), kErrClosed));
  std::array<uint8_t, 4096> buf;
  Result<size_t> n = peer->Read(buf);  // the peer sees the hang-up
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kEOF));
}

// The inner connection need not be a socket: here it is an in-memory pipe whose other end a
// relay joins to the server.
TEST_F(TLSTest, RunsOverAnyConn) {
  SServer server(*pki_, "dns");
  Result<std::shared_ptr<Conn>> tcp = DialServer(server);
  ASSERT_TRUE(tcp) << tcp.error().Message();
  auto [near, far] = Pipe();
  TaskHandle up = Go("up", [far = far, tcp = *tcp] {
    Copy(*tcp, *far);
    (void)tcp->CloseWrite();
  });
  TaskHandle down = Go("down", [far = far, tcp = *tcp] {
    Copy(*far, *tcp);
    (void)far->Close();
  });
  TLSConfig config;
  config.server_name = "localhost";
  config.ca_file = pki_->Path("ca.pem");
  Result<std::shared_ptr<TLSConn>> conn = TLSConn::Client(Background(), near, config);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE((*conn)->Write("piped\n"));
  EXPECT_EQ(ReadLine(**conn).value_or("?"), "depip\n");
  EXPECT_EQ((*conn)->RemoteAddr().text, "pipe");
  EXPECT_FALSE((*conn)->Close());
  (void)(*tcp)->Close();
  up.Join();
  down.Join();
}

// A stream cut off inside a record is a truncation, and stays one however often it is read.
TEST_F(TLSTest, RecordCutOffStaysAnError) {
  SServer server(*pki_, "dns");
  Result<std::shared_ptr<Conn>> tcp = DialServer(server);
  ASSERT_TRUE(tcp) << tcp.error().Message();
  auto [near, far] = Pipe();
  auto cut = std::make_shared<std::atomic<bool>>(false);
  TaskHandle up = Go("up", [far = far, tcp = *tcp] { Copy(*tcp, *far); });
  // Passes the server's bytes on until told to cut, then only the start of the next chunk.
  TaskHandle down = Go("down", [far = far, tcp = *tcp, cut] {
    std::array<uint8_t, 4096> buf;
    while (true) {
      Result<size_t> n = tcp->Read(buf);
      if (!n) break;
      bool last = cut->load();
      size_t pass = last ? std::min<size_t>(*n, 10) : *n;
      if (far->Write(std::span<const uint8_t>(buf.data(), pass)) || last) break;
    }
    (void)far->CloseWrite();
  });
  TLSConfig config;
  config.server_name = "localhost";
  config.ca_file = pki_->Path("ca.pem");
  Result<std::shared_ptr<TLSConn>> conn = TLSConn::Client(Background(), near, config);
  ASSERT_TRUE(conn) << conn.error().Message();
  cut->store(true);
  ASSERT_FALSE((*conn)->Write("hello\n"));
  std::array<uint8_t, 64> buf;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Result<size_t> n = (*conn)->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), kErrUnexpectedEOF)) << n.error().Message();
  }
  (void)(*conn)->Close();
  (void)(*tcp)->Close();
  up.Join();
  down.Join();
}

TEST_F(TLSTest, ReadAndWriteOnTwoThreads) {
  SServer server(*pki_, "dns");
  Result<std::shared_ptr<TLSConn>> conn = Connect(server, "localhost");
  ASSERT_TRUE(conn) << conn.error().Message();
  std::shared_ptr<TLSConn> c = *conn;
  constexpr int kLines = 300;
  TaskHandle writer = Go("writer", [c] {
    for (int i = 0; i < kLines; ++i) {
      if (c->Write(Sprintf("%05d-line-%s\n", i, std::string(i * 7 % 3000, 'x')))) return;
    }
  });
  for (int i = 0; i < kLines; ++i) {
    std::string want = Sprintf("%05d-line-%s\n", i, std::string(i * 7 % 3000, 'x'));
    std::reverse(want.begin(), want.end() - 1);
    Result<std::string> line = ReadLine(*c);
    ASSERT_TRUE(line) << line.error().Message();
    ASSERT_EQ(*line, want);
  }
  writer.Join();

  // A Read blocked on the peer is woken by Close from another thread.
  auto read_err = std::make_shared<Error>();
  TaskHandle reader = Go("reader", [c, read_err] {
    std::array<uint8_t, 64> buf;
    Result<size_t> n = c->Read(buf);
    *read_err = n ? Error() : n.error();
  });
  std::this_thread::sleep_for(20ms);  // let it block; Close works the same either way
  EXPECT_FALSE(c->Close());
  reader.Join();
  EXPECT_TRUE(Is(*read_err, kErrClosed)) << read_err->Message();
}

TEST_F(TLSTest, ReadTimeoutLeavesTheConnectionUsable) {
  SServer server(*pki_, "dns");
  Result<std::shared_ptr<TLSConn>> conn = Connect(server, "localhost");
  ASSERT_TRUE(conn) << conn.error().Message();
  TLSConn& c = **conn;
  ASSERT_FALSE(c.SetReadDeadline(Time(std::chrono::seconds(1))));
  std::array<uint8_t, 16> buf;
  Result<size_t> n = c.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kErrDeadlineExceeded));
  ASSERT_FALSE(c.SetReadDeadline(Time()));
  ASSERT_FALSE(c.Write("again\n"));
  EXPECT_EQ(ReadLine(c).value_or("?"), "niaga\n");

  // After CloseWrite our side is shut but the server's answers still arrive.
  ASSERT_FALSE(c.Write("last\n"));
  ASSERT_FALSE(c.CloseWrite());
  EXPECT_TRUE(c.Write("more\n"));
  EXPECT_EQ(ReadLine(c).value_or("?"), "tsal\n");
}

}  // namespace
}  // namespace vantrel::base::net

namespace vantrel::base::net {
namespace {

// Our own server end: a loopback listener that answers each line it reads with the line upper-cased.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<TLSServerConfig> config) {
    Result<std::shared_ptr<Listener>> tcp = Listen("tcp", "127.0.0.1:0");
    if (!tcp) return;
    addr_ = (*tcp)->LocalAddr().text;
    listener_ = NewTLSListener(*tcp, std::move(config));
    task_ = Go("tls echo", [l = listener_, errors = errors_] {
      while (true) {
        Result<std::shared_ptr<Conn>> conn = l->Accept();
        if (!conn) return;
        Go("tls echo conn", [c = *conn, errors] {
          while (true) {
            Result<std::string> line = ReadLine(*c);
            if (!line) {
              if (!Is(line.error(), kEOF)) errors->TrySend(line.error().Message());
              break;
            }
            std::string up = *line;
            std::transform(up.begin(), up.end(), up.begin(), ::toupper);
            if (c->Write(up)) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~EchoServer() {
    if (listener_) (void)listener_->Close();
    task_.Join();
  }
  const std::string& addr() const { return addr_; }
  std::shared_ptr<Chan<std::string>> errors_ = std::make_shared<Chan<std::string>>(8);

 private:
  std::string addr_;
  std::shared_ptr<Listener> listener_;
  TaskHandle task_;
};

TEST_F(TLSTest, ServerHandshakesOnFirstUseAndCarriesData) {
  Result<std::shared_ptr<TLSServerConfig>> config =
      TLSServerConfig::Load(pki_->Path("ip.pem"), pki_->Path("ip.key"));
  ASSERT_TRUE(config) << config.error().Message();
  EchoServer server(*config);
  ASSERT_FALSE(server.addr().empty());

  // Two clients at once: the second handshakes while the first has not yet spoken.
  Result<std::shared_ptr<Conn>> tcp1 = Dial(Background(), "tcp", server.addr());
  ASSERT_TRUE(tcp1);
  TLSConfig tls;
  tls.server_name = "127.0.0.1";
  tls.ca_file = pki_->Path("ca.pem");
  Result<std::shared_ptr<Conn>> tcp2 = Dial(Background(), "tcp", server.addr());
  ASSERT_TRUE(tcp2);
  Result<std::shared_ptr<TLSConn>> c2 = TLSConn::Client(Background(), *tcp2, tls);
  ASSERT_TRUE(c2) << c2.error().Message();
  ASSERT_FALSE((*c2)->Write("second\n"));
  EXPECT_EQ(ReadLine(**c2).value_or("?"), "SECOND\n");
  Result<std::shared_ptr<TLSConn>> c1 = TLSConn::Client(Background(), *tcp1, tls);
  ASSERT_TRUE(c1) << c1.error().Message();
  std::string big(100000, 'a');
  ASSERT_FALSE((*c1)->Write(big + "\n"));
  EXPECT_EQ(ReadLine(**c1).value_or("?"), std::string(100000, 'A') + "\n");
  EXPECT_FALSE((*c1)->Close());
  (void)(*c2)->Close();
}

// A server connection's session, taken off it, carries the connection on: what had arrived and
// not been read comes with it, records go both ways over the connection underneath, and the
// peer's close_notify ends it. The connection itself reads as closed and closes nothing.
TEST_F(TLSTest, DetachedSessionCarriesTheConnectionOn) {
  Result<std::shared_ptr<TLSServerConfig>> config =
      TLSServerConfig::Load(pki_->Path("ip.pem"), pki_->Path("ip.key"));
  ASSERT_TRUE(config) << config.error().Message();
  Result<std::shared_ptr<Listener>> tcp = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp);
  std::shared_ptr<Listener> listener = NewTLSListener(*tcp, *config);
  Result<std::shared_ptr<Conn>> raw = Dial(Background(), "tcp", (*tcp)->LocalAddr().text);
  ASSERT_TRUE(raw);
  TLSConfig tls;
  tls.server_name = "127.0.0.1";
  tls.ca_file = pki_->Path("ca.pem");
  Result<std::shared_ptr<TLSConn>> client;
  TaskHandle dialing = Go("tls client", [&] { client = TLSConn::Client(Background(), *raw, tls); });
  Result<std::shared_ptr<Conn>> accepted = listener->Accept();
  ASSERT_TRUE(accepted);
  auto server = std::dynamic_pointer_cast<TLSConn>(*accepted);
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->Detach());  // no handshake yet
  ASSERT_FALSE(server->Write("hello\n"));  // runs the handshake
  dialing.Join();
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(ReadLine(**client).value_or("?"), "hello\n");

  ASSERT_FALSE((*client)->Write("one\ntwo\n"));
  EXPECT_EQ(ReadLine(*server).value_or("?"), "one\n");
  Result<DetachedTLS> d = server->Detach();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->plain, "two\n");
  EXPECT_TRUE(Is(server->Write("x"), kErrClosed));
  EXPECT_TRUE(Is(server->Close(), kErrClosed));
  EXPECT_FALSE(server->Detach());

  std::string wire = d->wire;
  ASSERT_FALSE(d->session->Seal("three\n", &wire));
  ASSERT_FALSE(d->inner->Write(wire));
  EXPECT_EQ(ReadLine(**client).value_or("?"), "three\n");

  ASSERT_FALSE((*client)->Write("four\n"));
  (void)(*client)->Close();  // close_notify
  std::string plain, reply;
  Error end;
  std::vector<uint8_t> buf(4096);
  while (!end) {
    Result<size_t> n = d->inner->Read(std::span<uint8_t>(buf));
    if (!n) break;
    end = d->session->Open(std::string_view(reinterpret_cast<char*>(buf.data()), *n), &plain,
                           &reply);
  }
  EXPECT_EQ(plain, "four\n");
  EXPECT_TRUE(Is(end, kEOF)) << end.Message();
  (void)d->inner->Close();
  (void)listener->Close();
}

TEST_F(TLSTest, ServerRefusesPlainTextAndMismatchedKeys) {
  Result<std::shared_ptr<TLSServerConfig>> config =
      TLSServerConfig::Load(pki_->Path("dns.pem"), pki_->Path("dns.key"));
  ASSERT_TRUE(config) << config.error().Message();
  EchoServer server(*config);
  Result<std::shared_ptr<Conn>> tcp = Dial(Background(), "tcp", server.addr());
  ASSERT_TRUE(tcp);
  ASSERT_FALSE((*tcp)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<std::string> err = server.errors_->Recv();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("tls: handshake with 127.0.0.1:"), std::string::npos) << *err;
  std::array<uint8_t, 256> buf;
  Result<size_t> n = (*tcp)->Read(buf);
  while (n) n = (*tcp)->Read(buf);  // an alert, then the hang-up
  EXPECT_TRUE(Is(n.error(), kEOF)) << n.error().Message();

  Result<std::shared_ptr<TLSServerConfig>> wrong =
      TLSServerConfig::Load(pki_->Path("dns.pem"), pki_->Path("ip.key"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("mismatch"), std::string::npos)
      << wrong.error().Message();
  EXPECT_FALSE(TLSServerConfig::Load(pki_->Path("none.pem"), pki_->Path("dns.key")));
}

}  // namespace
}  // namespace vantrel::base::net

namespace vantrel::base::net {
namespace {

// A server connection over a loopback socket, and the raw socket of its client.
struct AcceptedPair {
  std::shared_ptr<TLSConn> server;
  std::shared_ptr<Conn> client;
};
AcceptedPair Accepted(const std::shared_ptr<TLSServerConfig>& config, Duration handshake_limit) {
  AcceptedPair p;
  auto l = Listen("tcp", "127.0.0.1:0");
  if (!l) return p;
  auto c = Dial(Background(), "tcp", (*l)->LocalAddr().text);
  auto s = (*l)->Accept();
  (void)(*l)->Close();
  if (!c || !s) return p;
  p.server = TLSConn::Server(*s, config, handshake_limit);
  p.client = *c;
  return p;
}

// Calls fn until it gives bytes or fails; each call must return at once, whatever has come.
Result<size_t> Poll(const std::function<std::optional<Result<size_t>>()>& fn) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto at = std::chrono::steady_clock::now();
    std::optional<Result<size_t>> n = fn();
    EXPECT_LT(std::chrono::steady_clock::now() - at, 2s) << "a call without waiting waited";
    if (!n) return Fail(NewError("cannot be read without waiting"));
    if (!*n || **n > 0) return *n;
    std::this_thread::sleep_for(1ms);
  }
  return Fail(NewError("nothing came"));
}

// A server connection driven without waiting, as the connection watcher drives it: the
// handshake runs as the client's bytes come, its flight goes out, the request is opened, the
// answer sealed and sent; the socket stands in for the connection while the session holds no
// plaintext. Half a ClientHello is never waited for and ends at the handshake's limit.
TEST_F(TLSTest, ServerRunsWithoutWaiting) {
  auto config = TLSServerConfig::Load(pki_->Path("ip.pem"), pki_->Path("ip.key"));
  ASSERT_TRUE(config) << config.error().Message();
  AcceptedPair p = Accepted(*config, 20s);
  ASSERT_TRUE(p.server && p.client);
  EXPECT_FALSE(p.server->WriteNow(std::string_view("early")).has_value())
      << "nothing is sealed before the handshake";
  TLSConfig tls;
  tls.server_name = "127.0.0.1";
  tls.ca_file = pki_->Path("ca.pem");
  Result<std::string> reply = Fail(NewError("no reply"));
  TaskHandle client = Go("tls client", [&] {
    auto c = TLSConn::Client(Background(), p.client, tls);
    if (!c) {
      reply = Fail(c.error());
      return;
    }
    if (Error err = (*c)->Write(std::string_view("ping\n"))) {
      reply = Fail(err);
      return;
    }
    reply = ReadLine(**c);
  });
  std::vector<uint8_t> buf(4096);
  Result<size_t> n = Poll([&] { return p.server->ReadNow(buf); });
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "ping\n");
  EXPECT_TRUE(p.server->HandshakeDone());
  // Nothing more has come: the socket is what to watch.
  EXPECT_EQ(p.server->ReadNow(buf).value().value(), 0u);
  EXPECT_EQ(p.server->WatchVia(), p.server->Inner());
  Result<size_t> sent = Poll([&] { return p.server->WriteNow(std::string_view("pong\n")); });
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, 5u);
  client.Join();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "pong\n");

  // A client that takes nothing: what WriteNow seals past the socket's room stays owed, a
  // record at most, and nothing more is taken until it has gone.
  for (const std::shared_ptr<Conn>& c : {p.client, p.server->Inner()}) {
    std::dynamic_pointer_cast<SocketConn>(c)->WithFd([](int fd) {
      int small = 16 << 10;
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
  }
  const std::string block(64 << 10, 'x');
  size_t taken = 0;
  for (int i = 0; i < 10000; ++i) {
    auto t = p.server->WriteNow(block);
    ASSERT_TRUE(t && *t);
    if (**t == 0) break;
    taken += **t;
  }
  EXPECT_GT(taken, 0u);
  EXPECT_GT(p.server->Owed(), 0u);
  EXPECT_LE(p.server->Owed(), 17u << 10);
  (void)p.server->Close();

  AcceptedPair half = Accepted(*config, 300ms);
  ASSERT_TRUE(half.server && half.client);
  ASSERT_FALSE(half.client->Write(std::string_view(
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + std::string(20, 'r'))));
  Result<size_t> cut = Poll([&] { return half.server->ReadNow(buf); });
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Message().find("timed out"), std::string::npos) << cut.error().Message();
}

}  // namespace
}  // namespace vantrel::base::net
