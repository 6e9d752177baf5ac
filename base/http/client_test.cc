#include "base/http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/http/test_peer.h"
#include "base/net/tls.h"

namespace vantrel::base::http {
namespace {

using testing::Peer;
using testing::RunPeer;

// `openssl s_server -www` with a server certificate for localhost and 127.0.0.1, signed by a
// test CA made for the test.
class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-https-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string failed = testing::MakeTestCertificates(dir_, "DNS:localhost,IP:127.0.0.1");
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(server_.Start({"openssl", "s_server", "-www", "-accept", "0", "-cert",
                               dir_ + "/s.pem", "-key", dir_ + "/s.key"},
                              true));
    while (auto line = server_.ReadLine()) {
      if (line->starts_with("ACCEPT")) {
        port_ = line->substr(line->rfind(':') + 1);
        break;
      }
    }
    ASSERT_FALSE(port_.empty());
  }
  void TearDown() override {
    server_.Kill();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_, port_;
  Peer server_;
};

TEST_F(TLSServerTest, VerifiesTheChainAndTheName) {
  ClientOptions opts;
  opts.transport.tls_ca_file = dir_ + "/ca.pem";
  Client client(opts);
  auto trace = std::make_shared<ClientTrace>();
  bool tls_started = false;
  Error tls_err = NewError("not called");
  trace->tls_handshake_start = [&] { tls_started = true; };
  trace->tls_handshake_done = [&](const Error& e) { tls_err = e; };
  for (std::string host : {"localhost", "127.0.0.1"}) {
    Request req;
    req.url = *URL::Parse("https://" + host + ":" + port_ + "/");
    req.trace = trace;
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp.has_value()) << host << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    auto body = ReadBody(*resp);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_NE(body->find("s_server"), std::string::npos) << *body;
    EXPECT_TRUE(tls_started);
    EXPECT_FALSE(tls_err) << tls_err.Message();
  }

  // The same server under a name its certificate does not carry.
  ClientOptions wrong = opts;
  wrong.transport.dial = [this](const Context& ctx, std::string_view, std::string_view) {
    return net::Dial(ctx, "tcp", "127.0.0.1:" + port_);
  };
  Client misnamed(wrong);
  auto resp = misnamed.Get(Background(), "https://files.example:" + port_ + "/");
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(As<net::CertificateError>(resp.error()), nullptr) << resp.error().Message();

  // Without the test CA the chain is not trusted.
  Client untrusting;
  auto resp2 = untrusting.Get(Background(), "https://localhost:" + port_ + "/");
  ASSERT_FALSE(resp2.has_value());
  EXPECT_NE(As<net::CertificateError>(resp2.error()), nullptr) << resp2.error().Message();
}

}  // namespace
}  // namespace vantrel::base::http
