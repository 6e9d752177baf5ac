#include "internal/daemon/client/signal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/client/fake_signal_server.h"
#include "internal/daemon/identity/identity.h"

namespace vantrel::client {
namespace {

using base::Error;
using namespace std::chrono_literals;
using testing::FakeSignalServer;

TEST(SignalURLTest, SchemesAndPath) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://ctl.example:8443/base", "wss://ctl.example:8443/base/v1/signal"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/signal"},
      {"ctl.example", "ctl.example/v1/signal"},
      {"HTTPS://ctl.example", "HTTPS://ctl.example/v1/signal"},  // prefixes match in lower case
      {"httpx://h", "httpx://h/v1/signal"},
  };
  for (const Case& c : cases) EXPECT_EQ(signalURL(c.base), c.want) << c.base;
}

TEST(TookTest, Rounding) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {0ms, "0s"},       {999ms, "999ms"}, {1234ms, "1.23s"},
      {1235ms, "1.24s"},  // halves away from zero
      {1500us, "2ms"},   {1499us, "1ms"},  {61005ms, "1m1.01s"},
  };
  for (const Case& c : cases) EXPECT_EQ(took(c.d), c.want) << c.d.count();
}

TEST(DialTraceTest, Stages) {
  const base::Time t0 = base::VirtualClock::kDefaultStart;
  auto at = [&](base::Duration d) { return t0 + d; };
  Error refused = base::NewError("connection refused");

  auto empty = std::make_shared<dialTrace>();
  EXPECT_EQ(empty->where(at(1s)), "no stage started");

  // Ran out of time in the TLS handshake.
  auto tls = std::make_shared<dialTrace>();
  tls->NameStart(at(0ms));
  tls->NameDone(at(12ms), {"192.0.2.7"}, Error());
  tls->ConnectStart(at(12ms), "192.0.2.7:443");
  tls->ConnectDone(at(40ms), "192.0.2.7:443", Error());
  tls->TLSStart(at(40ms));
  EXPECT_EQ(tls->where(at(20040ms)),
            "name 12ms \u2192 192.0.2.7 \u00b7 tcp 192.0.2.7:443 28ms \u00b7 tls no answer in 20s");

  // Two addresses; the first try fails, the second hangs; two tries to one address complete in
  // the order they began.
  auto tcp = std::make_shared<dialTrace>();
  tcp->NameStart(at(0ms));
  tcp->NameDone(at(3ms), {"192.0.2.1", "2001:db8::1"}, Error());
  tcp->ConnectStart(at(3ms), "192.0.2.1:443");
  tcp->ConnectStart(at(5ms), "192.0.2.1:443");
  tcp->ConnectDone(at(9ms), "192.0.2.1:443", refused);
  tcp->ConnectStart(at(9ms), "[2001:db8::1]:443");
  EXPECT_EQ(tcp->where(at(1509ms)),
            "name 3ms \u2192 192.0.2.1,2001:db8::1 \u00b7 "
            "tcp 192.0.2.1:443 failed after 6ms (connection refused) \u00b7 "
            "tcp 192.0.2.1:443 no answer in 1.5s \u00b7 tcp [2001:db8::1]:443 no answer in 1.5s");

  auto name = std::make_shared<dialTrace>();
  name->NameStart(at(0ms));
  EXPECT_EQ(name->where(at(2s)), "name no answer in 2s");
  name->NameDone(at(2500ms), {}, base::NewError("no such host"));
  EXPECT_EQ(name->where(at(3s)), "name failed after 2.5s (no such host)");

  auto bad_tls = std::make_shared<dialTrace>();
  bad_tls->TLSStart(at(0ms));
  bad_tls->TLSDone(at(7ms), base::NewError("certificate verify failed"));
  EXPECT_EQ(bad_tls->where(at(1s)), "tls failed after 7ms (certificate verify failed)");

  // A pooled connection: only the upgrade.
  auto pooled = std::make_shared<dialTrace>();
  pooled->GotConn(at(0ms));
  EXPECT_EQ(pooled->where(at(250ms)), "upgrade no answer in 250ms");
}

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "signal-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A client of the fake server whose token is `token`, with the device identity when `signed_`.
  std::unique_ptr<Client> MakeClient(const std::string& url, std::string token, bool with_key) {
    auto c = std::make_unique<Client>(url);
    c->token = [token] { return token; };
    if (with_key) {
      auto id = identity::LoadOrCreate(dir_);
      EXPECT_TRUE(id) << id.error().Message();
      c->device_cert = id->certificate;
      c->device_key = id->private_key;
    }
    return c;
  }

  std::string dir_;
  FakeSignalServer server_;
};

TEST_F(SignalTest, SignedGreetingAndEnvelopesBothWays) {
  auto c = MakeClient(server_.URL(), "tok-1", true);
  auto sig = c->Connect(base::Background(), "dev-a");
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ((*sig)->device_id(), "dev-a");

  ASSERT_EQ(server_.hellos().size(), 1u);
  protocol::Envelope hello = server_.hellos()[0];
  EXPECT_EQ(hello.kind, "hello");
  EXPECT_EQ(hello.device_id, "dev-a");
  EXPECT_EQ(hello.cert, c->device_cert);
  int64_t now =
      std::chrono::floor<std::chrono::seconds>(base::RealClock().Now().time_since_epoch()).count();
  EXPECT_LE(std::abs(hello.proof_at - now), 5);
  // The proof verifies as the server checks it, over the token that went into the header.
  EXPECT_FALSE(identity::VerifySignature(
      hello.cert, protocol::HelloProofMessage("dev-a", "tok-1", hello.proof_at), hello.proof));
  EXPECT_TRUE(identity::VerifySignature(
      hello.cert, protocol::HelloProofMessage("dev-a", "tok-2", hello.proof_at), hello.proof));
  EXPECT_EQ(server_.authorizations().back(), "Bearer tok-1");

  // Offers, answers and candidates are stamped unless already stamped; nothing else is.
  protocol::Envelope offer{
      .kind = "offer", .to = "dev-b", .payload = R"({"type":"offer","sdp":"v=0"})"};
  ASSERT_FALSE((*sig)->Send(base::Background(), offer));
  protocol::Envelope stamped{.kind = "answer", .to = "dev-b", .sent_at = 42};
  ASSERT_FALSE((*sig)->Send(base::Background(), stamped));
  protocol::Envelope check{.kind = "tunnel_check", .about = "dev-b"};
  ASSERT_FALSE((*sig)->Send(base::Background(), check));

  auto got = server_.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "offer");
  EXPECT_EQ(got->payload, offer.payload);
  EXPECT_GT(got->sent_at, 0);
  EXPECT_LE(std::abs(got->sent_at / 1000 - now), 5);
  got = server_.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sent_at, 42);
  got = server_.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "tunnel_check");
  EXPECT_EQ(got->sent_at, 0);

  // Inbound: text messages decode; a binary one is read alike; junk fails to decode.
  ASSERT_TRUE(server_.Push({.kind = "tunnel_held", .from = "", .about = "dev-b"}));
  auto in = (*sig)->Receive(base::Background());
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->kind, "tunnel_held");
  EXPECT_EQ(in->about, "dev-b");
  ASSERT_TRUE(server_.PushRaw("not json"));
  in = (*sig)->Receive(base::Background());
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().Message().starts_with("decode envelope: ")) << in.error().Message();

  // A ping is answered by the server's reader.
  auto [pctx, cancel] = base::WithTimeout(base::Background(), 5s);
  base::TaskHandle reader =
      base::Go("reader", [s = *sig] { (void)s->Receive(base::Background()); });
  EXPECT_FALSE((*sig)->Ping(pctx));
  cancel();
  EXPECT_FALSE((*sig)->Close());
  reader.Join();
}

TEST_F(SignalTest, UnsignedGreetingCarriesOnlyKindAndDevice) {
  auto c = MakeClient(server_.URL(), "tok", false);
  auto greeting = c->hello("dev-a", "tok");
  ASSERT_TRUE(greeting);
  EXPECT_EQ(*protocol::EncodeEnvelope(*greeting), R"({"kind":"hello","device_id":"dev-a"})");
  auto sig = c->Connect(base::Background(), "dev-a");
  ASSERT_TRUE(sig) << sig.error().Message();
  (void)(*sig)->CloseNow();
}

TEST_F(SignalTest, Refusals) {
  server_.AcceptTokens({"good"});
  auto bad = MakeClient(server_.URL(), "stale", false);
  auto sig = bad->Connect(base::Background(), "dev-a");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), ErrUnauthorized);

  auto good = MakeClient(server_.URL(), "good", false);
  server_.SetGreet(FakeSignalServer::Greet::kRefuse, "device unknown");
  sig = good->Connect(base::Background(), "dev-a");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "signaling refused: device unknown");

  // No answer to the greeting within the caller's limit. The limit runs on a clock of the
  // test's, moved past it once the greeting is in: a dial slowed by a loaded machine does not
  // use it up first.
  server_.SetGreet(FakeSignalServer::Greet::kSilent);
  base::VirtualClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms, clock);
  const size_t greeted = server_.hellos().size();
  base::TaskHandle dial = base::Go("connect", [&, ctx = ctx] { sig = good->Connect(ctx, "dev-a"); });
  for (auto until = std::chrono::steady_clock::now() + 20s;
       server_.hellos().size() == greeted && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  clock.Advance(300ms);
  dial.Join();
  cancel();
  ASSERT_FALSE(sig);
  std::string msg = sig.error().Message();
  EXPECT_TRUE(msg.starts_with("signaling handshake (socket in ")) << msg;
  EXPECT_TRUE(msg.ends_with("waiting for the server): context deadline exceeded")) << msg;
  EXPECT_TRUE(base::Is(sig.error(), base::kDeadlineExceeded));
}

TEST_F(SignalTest, FailedDialNamesTheStage) {
  // A port that nothing listens on: the TCP connect is refused at once.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->LocalAddr().text;
  (void)(*l)->Close();
  auto c = MakeClient("http://" + addr, "tok", false);
  auto sig = c->Connect(base::Background(), "dev-a");
  ASSERT_FALSE(sig);
  std::string msg = sig.error().Message();
  EXPECT_TRUE(msg.starts_with("open signaling channel after ")) << msg;
  EXPECT_NE(msg.find("[tcp " + addr + " failed after "), std::string::npos) << msg;
  EXPECT_NE(msg.find("connection refused"), std::string::npos) << msg;
}

TEST_F(SignalTest, OversizedMessageClosesWith1009) {
  auto c = MakeClient(server_.URL(), "tok", false);
  auto sig = c->Connect(base::Background(), "dev-a");
  ASSERT_TRUE(sig) << sig.error().Message();
  protocol::Envelope exact{.kind = "release"};
  // An envelope of exactly the limit is read; one byte more is not.
  std::string frame = *protocol::EncodeEnvelope(exact);
  std::string fill(kMaxSignalMessage - frame.size() - std::string(R"(,"reason":"")").size(), 'x');
  exact.reason = fill;
  ASSERT_EQ(protocol::EncodeEnvelope(exact)->size(), kMaxSignalMessage);
  ASSERT_TRUE(server_.Push(exact));
  auto in = (*sig)->Receive(base::Background());
  ASSERT_TRUE(in) << in.error().Message();
  exact.reason += "x";
  ASSERT_TRUE(server_.Push(exact));
  in = (*sig)->Receive(base::Background());
  ASSERT_FALSE(in);
  EXPECT_EQ(base::http::CloseStatus(in.error()), base::http::kCloseMessageTooBig);
}

TEST(SignalSendTest, CancellationDoesNotCutAMessage) {
  // Over an unbuffered pipe a write lasts until the far end has read it all.
  auto [near, far] = base::net::Pipe();
  auto ws = std::make_shared<base::http::WebSocket>(near, base::http::WebSocket::Role::kClient,
                                                    kMaxSignalMessage);
  Signal sig(ws, "dev-a", base::RealClock());

  // A context already done writes nothing.
  auto [done, cancel_done] = base::WithCancel(base::Background());
  cancel_done();
  EXPECT_EQ(sig.Send(done, {.kind = "tunnel_check", .about = "x"}), base::kCanceled);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  protocol::Envelope big{.kind = "candidate", .reason = std::string(200000, 'r')};
  base::Signal started;
  Error sent;
  base::TaskHandle writer = base::Go("writer", [&, ctx = ctx] {
    started.Raise();
    sent = sig.Send(ctx, big);
  });
  started.Wait();
  // Read a first piece, cancel the caller, then read the rest.
  uint8_t head[64];
  auto n = far->Read(head);
  ASSERT_TRUE(n);
  cancel();
  // Give a cancellation that wrongly reached the write time to drop the connection; the writer
  // stays parked in the pipe meanwhile.
  std::this_thread::sleep_for(20ms);
  // The piece read goes back in front of what remains.
  auto rest = std::make_shared<base::http::BufferedConn>(
      far, std::string(reinterpret_cast<char*>(head), *n));
  auto reader =
      std::make_shared<base::http::WebSocket>(rest, base::http::WebSocket::Role::kServer, 1 << 20);
  auto msg = reader->Read(base::Background());
  writer.Join();
  EXPECT_FALSE(sent) << sent.Message();
  ASSERT_TRUE(msg) << msg.error().Message();
  auto e = protocol::DecodeEnvelope(msg->data);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, big.reason);
}

}  // namespace
}  // namespace vantrel::client
