// The control-server client against the development control server (vantrel-control) on
// loopback: sign-up through the server's own route, then every request of the client as the
// daemon makes it, over plain HTTP and over HTTPS with a certificate from a test CA.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/json.h"
#include "base/net/tls.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/identity/identity.h"

namespace vantrel {
namespace {

using client::Client;

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(VANTREL_CONTROL_BIN, X_OK) != 0) {
      GTEST_SKIP() << "vantrel-control is not built (" << VANTREL_CONTROL_BIN << ")";
    }
    std::string tmpl = ::testing::TempDir() + "link-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    server_.Kill();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts the server with extra arguments; its base address, or "" with a test failure.
  std::string Start(std::vector<std::string> extra) {
    std::vector<std::string> argv = {VANTREL_CONTROL_BIN, "--data", dir_ + "/data", "--listen",
                                     "127.0.0.1:0", "--signup", "--password-cost", "1000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_TRUE(server_.Start(argv));
    while (auto line = server_.ReadLine(std::chrono::seconds(30))) {
      if (line->starts_with("listening on ")) return line->substr(13);
    }
    ADD_FAILURE() << "vantrel-control did not start";
    return "";
  }

  // Makes an account through the server's sign-up route and signs in with the client.
  std::string SignUpAndLogIn(Client& c, const std::string& email) {
    base::http::ClientOptions opts;
    opts.transport.tls_ca_file = ca_file_;
    base::http::Client http(opts);
    base::http::Request req;
    req.method = "POST";
    req.url = *base::http::URL::Parse(c.base_url() + "/v1/signup");
    req.body = R"({"email":")" + email + R"(","password":"correct horse battery"})";
    req.header.Set("Content-Type", "application/json");
    auto resp = http.Do(std::move(req));
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return "";
    EXPECT_EQ(resp->status, 201) << *base::http::ReadBody(*resp);
    auto token = c.Login(base::Background(), email, "correct horse battery", "test laptop");
    EXPECT_TRUE(token) << token.error().Message();
    return token.value_or("");
  }

  std::string dir_, ca_file_;
  base::http::testing::Peer server_;
};

TEST_F(ControlServerTest, DevicesAccountAndTURN) {
  std::string url = Start({});
  ASSERT_FALSE(url.empty());
  Client c(url);
  auto id = identity::LoadOrCreate(dir_ + "/state");
  ASSERT_TRUE(id) << id.error().Message();

  // Without a token every request is refused as unauthorized.
  auto denied = c.ListDevices(base::Background());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), client::ErrUnauthorized);
  auto bad = c.Login(base::Background(), "nobody@example.com", "wrong", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), client::ErrUnauthorized) ||
              base::As<client::StatusError>(bad.error()))
      << bad.error().Message();

  std::string token = SignUpAndLogIn(c, "ada@example.com");
  ASSERT_FALSE(token.empty());
  c.token = [&] { return token; };
  EXPECT_EQ(*c.AccountEmail(base::Background()), "ada@example.com");
  auto ip = c.Whoami(base::Background());
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(*ip, "127.0.0.1");

  auto dev = c.RegisterDevice(base::Background(), "LINUX", "desk", id->fingerprint, {}, "0.1.0");
  ASSERT_TRUE(dev) << dev.error().Message();
  std::string me = *dev;
  c.self = [&] { return me; };
  auto taken = c.RegisterDevice(base::Background(), "LINUX", "desk", id->fingerprint, {"EXIT"},
                                "0.1.0");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(client::IsNameTaken(taken.error())) << taken.error().Message();

  ASSERT_FALSE(c.SetCapabilities(base::Background(), me, {"EXIT", "FILES"}));
  ASSERT_FALSE(c.SetVersion(base::Background(), me, "0.2.0"));
  ASSERT_FALSE(c.RenameDevice(base::Background(), me, "study"));
  auto list = c.ListDevices(base::Background());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const client::Device& d = list->front();
  EXPECT_EQ(d.device_id, me);
  EXPECT_EQ(d.name, "study");
  EXPECT_EQ(d.device_type, "LINUX");
  EXPECT_EQ(d.version, "0.2.0");
  EXPECT_TRUE(d.HasCapability("FILES"));
  EXPECT_EQ(d.fingerprint, id->fingerprint);

  // No TURN server configured: 503, which reads as "no relay" without an error.
  auto turn = c.TURNCredential(base::Background(), me);
  ASSERT_TRUE(turn) << turn.error().Message();
  EXPECT_FALSE(turn->available);

  // A device of another id is refused with its status; a deleted device is gone from the list.
  EXPECT_TRUE(base::As<client::StatusError>(c.RenameDevice(base::Background(), "no/such", "x")));
  ASSERT_FALSE(c.DeleteDevice(base::Background(), me));
  EXPECT_TRUE(c.ListDevices(base::Background())->empty());
}

TEST_F(ControlServerTest, TURNCredentialsWhenConfigured) {
  std::ofstream(dir_ + "/turn-secret") << "test-secret\n";
  std::string url = Start({"--turn-secret-file", dir_ + "/turn-secret", "--turn-uri",
                           "turn:127.0.0.1:3478?transport=udp", "--turn-ttl", "10m"});
  ASSERT_FALSE(url.empty());
  Client c(url);
  std::string token = SignUpAndLogIn(c, "turn@example.com");
  c.token = [&] { return token; };
  auto id = identity::LoadOrCreate(dir_ + "/state");
  auto dev = c.RegisterDevice(base::Background(), "LINUX", "box", id->fingerprint, {}, "1");
  ASSERT_TRUE(dev) << dev.error().Message();
  auto turn = c.TURNCredential(base::Background(), *dev);
  ASSERT_TRUE(turn) << turn.error().Message();
  ASSERT_TRUE(turn->available);
  EXPECT_EQ(turn->credential.ttl, 600);
  EXPECT_EQ(turn->credential.uris,
            std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"});
  EXPECT_FALSE(turn->credential.username.empty());
  EXPECT_FALSE(turn->credential.password.empty());
}

TEST_F(ControlServerTest, OrganisationsOverHTTPS) {
  std::string failed = base::http::testing::MakeTestCertificates(dir_, "DNS:localhost,IP:127.0.0.1");
  ASSERT_EQ(failed, "");
  ca_file_ = dir_ + "/ca.pem";
  std::string url = Start({"--tls-cert", dir_ + "/s.pem", "--tls-key", dir_ + "/s.key"});
  ASSERT_TRUE(url.starts_with("https://")) << url;
  const std::string base = "https://localhost:" + url.substr(url.rfind(':') + 1);

  // Without the test CA the client refuses the server before any token goes out. It trusts
  // another CA alone: the system's store would refuse the server as well, but reading it under
  // the sanitizers on a loaded machine can take most of the handshake's 10 s.
  const std::string other = dir_ + "/other";
  ASSERT_TRUE(std::filesystem::create_directory(other));
  ASSERT_EQ(base::http::testing::MakeTestCertificates(other, "DNS:localhost"), "");
  Client untrusting(base, {.ca_file = other + "/ca.pem"});
  auto refused = untrusting.Login(base::Background(), "a@example.com", "x", "y");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::As<base::net::CertificateError>(refused.error())) << refused.error().Message();

  Client owner(base, {.ca_file = ca_file_});
  std::string owner_token = SignUpAndLogIn(owner, "owner@example.com");
  ASSERT_FALSE(owner_token.empty());
  owner.token = [&] { return owner_token; };
  Client guest(base, {.ca_file = ca_file_});
  std::string guest_token = SignUpAndLogIn(guest, "guest@example.com");
  guest.token = [&] { return guest_token; };

  client::Seats before;
  ASSERT_FALSE(owner.Seats(base::Background(), &before));
  ASSERT_EQ(before.seats.size(), 1u);
  EXPECT_EQ(before.current, before.seats[0].account_id);

  auto link = owner.CreateJoinLink(base::Background(), "Acme", "member");
  ASSERT_TRUE(link) << link.error().Message();
  ASSERT_FALSE(link->code.empty());
  EXPECT_EQ(link->link, base + "/j/" + link->code);
  auto links = owner.JoinLinks(base::Background());
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);

  std::string code = client::JoinCodeOf("  " + link->link + "?from=mail\n");
  EXPECT_EQ(code, link->code);
  client::JoinTarget peek, joined;
  base::Error err = guest.PeekJoin(base::Background(), code, &peek);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(peek.name, "Acme");
  err = guest.Join(base::Background(), code, &joined);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(joined.account_id, peek.account_id);
  // A join may wait for the owner's approval.
  auto requests = owner.JoinRequests(base::Background());
  ASSERT_TRUE(requests) << requests.error().Message();
  for (const client::JoinRequest& r : *requests) {
    EXPECT_EQ(r.email, "guest@example.com");
    ASSERT_FALSE(owner.AnswerJoin(base::Background(), r.request_id, true));
  }
  client::Seats seats;
  ASSERT_FALSE(guest.Seats(base::Background(), &seats));
  bool member = false;
  for (const client::Seat& s : seats.seats) member = member || s.account_id == peek.account_id;
  EXPECT_TRUE(member) << "the guest holds a seat in Acme";

  // Switching seats hands out a token for the organisation.
  auto id = identity::LoadOrCreate(dir_ + "/state");
  auto dev = guest.RegisterDevice(base::Background(), "LINUX", "guest-box", id->fingerprint, {}, "1");
  ASSERT_TRUE(dev) << dev.error().Message();
  auto sw = guest.SwitchSeat(base::Background(), peek.account_id, *dev, "");
  ASSERT_TRUE(sw) << sw.error().Message();
  EXPECT_EQ(sw->account_id, peek.account_id);
  EXPECT_FALSE(sw->token.empty());

  ASSERT_FALSE(owner.SetMyTag(base::Background(), "boss"));
  ASSERT_FALSE(owner.RevokeJoinLink(base::Background(), links->front().link_id));
  EXPECT_TRUE(owner.JoinLinks(base::Background())->empty());

  client::ConsoleToken console;
  ASSERT_FALSE(owner.WebToken(base::Background(), &console));
  EXPECT_FALSE(console.token.empty());

  // A wrong current password is refused with the server's own words.
  base::Error wrong = owner.ChangePassword(base::Background(), "not it", "new password here", false);
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(base::As<client::StatusError>(wrong) || wrong == client::ErrUnauthorized)
      << wrong.Message();
  ASSERT_FALSE(owner.ChangePassword(base::Background(), "correct horse battery",
                                    "a new long password", false));
}

}  // namespace
}  // namespace vantrel
