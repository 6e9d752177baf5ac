// The signaling session and the browser sign-in against the development control server
// (vantrel-control), run as its own program on loopback: two signed-in devices exchange an offer
// and an answer through their sessions; a killed and restarted server shows the burst of quick
// dials and then the back-off in the log; a device removed from the directory and a revoked
// token end the session; curl completes the Google stand-in's browser flow.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/io.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/googleback/googleback.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/onboard/onboard.h"
#include "internal/daemon/signaling/events_testing.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/daemon/state/state.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using base::Error;
using signaling::testing::Events;

const char* ControlBin() {
  const char* env = getenv("VANTREL_CONTROL_BIN");
  return env != nullptr && *env != 0 ? env : VANTREL_CONTROL_BIN;
}

// The daemon's log, kept in memory.
class LogLines final : public base::Writer {
 public:
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // The lines that hold `part`, in order, without the time stamp.
  std::vector<std::string> With(std::string_view part) {
    std::vector<std::string> out;
    std::string text = Text();
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      if (line.find(part) == std::string::npos) continue;
      // "vantrel: 2025/01/31 14:03:07 message"
      size_t msg = line.find(' ', line.find(' ', 9) + 1);
      out.push_back(msg == std::string::npos ? line : line.substr(msg + 1));
    }
    return out;
  }

 protected:
  Error DoWrite(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    text_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {};
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One signed-in, registered device with its session running.
struct Device {
  std::string dir;
  std::string token;
  std::string id;
  std::shared_ptr<client::Client> api;
  std::shared_ptr<signaling::Session> session;
  Events events;
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  base::Context ctx;
  base::CancelFunc cancel;
  base::TaskHandle run;
  Error run_err;

  void Start() {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    run = base::Go("signaling run", [this, c = ctx] { run_err = session->Run(c); });
  }
  Error Stop() {
    if (cancel) cancel();
    if (run.id() != 0) run.Join();
    run = {};
    return run_err;
  }
  ~Device() { (void)Stop(); }
};

class SignalingE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(ControlBin(), X_OK) != 0) {
      GTEST_SKIP() << "vantrel-control is not built (" << ControlBin() << ")";
    }
    std::string tmpl = ::testing::TempDir() + "signaling-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    devices_.clear();
    server_.Kill();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts the server (again, on the same address once it has one); its base address.
  std::string Start() {
    std::vector<std::string> argv = {
        ControlBin(), "--data",          dir_ + "/data", "--listen",       listen_,
        "--signup",   "--password-cost", "1000",         "--google-email", "g@example.org"};
    EXPECT_TRUE(server_.Start(argv));
    while (auto line = server_.ReadLine(std::chrono::seconds(30))) {
      if (line->starts_with("listening on ")) {
        std::string url = line->substr(13);
        listen_ = url.substr(url.find("://") + 3);
        return url;
      }
    }
    ADD_FAILURE() << "vantrel-control did not start";
    return "";
  }

  void SignUp(const std::string& url, const std::string& email) {
    base::http::Client http;
    base::http::Request req;
    req.method = "POST";
    req.url = *base::http::URL::Parse(url + "/v1/signup");
    req.body = R"({"email":")" + email + R"(","password":"correct horse battery"})";
    req.header.Set("Content-Type", "application/json");
    auto resp = http.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 201) << *base::http::ReadBody(*resp);
  }

  // Signs in as email (a session of its own), registers a device named `name` and starts its
  // signaling session with a back-off without spread.
  Device& AddDevice(const std::string& url, const std::string& email, const std::string& name) {
    auto d = std::make_unique<Device>();
    d->dir = dir_ + "/" + name;
    auto id = identity::LoadOrCreate(d->dir);
    EXPECT_TRUE(id) << id.error().Message();
    d->api = std::make_shared<client::Client>(url);
    auto token = d->api->Login(base::Background(), email, "correct horse battery", name);
    EXPECT_TRUE(token) << token.error().Message();
    d->token = token.value_or("");
    Device* raw = d.get();
    d->api->token = [raw] { return raw->token; };
    d->api->device_cert = id->certificate;
    d->api->device_key = id->private_key;
    auto dev = d->api->RegisterDevice(base::Background(), "LINUX", name, id->fingerprint, {}, "1");
    EXPECT_TRUE(dev) << dev.error().Message();
    d->id = dev.value_or("");
    d->api->self = [raw] { return raw->id; };
    d->session = signaling::Session::New(
        d->api, [raw] { return raw->id; },
        // The log first: an event that a test waited for is already in the log.
        event::Fanout(
            {event::Logger(event::LineWriter(d->log, base::RealClock())), d->events.Sink()}));
    d->session->Policy = backoff::Policy{1s, 30s, 0};
    d->Start();
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  std::string dir_;
  std::string listen_ = "127.0.0.1:0";
  base::http::testing::Peer server_;
  std::vector<std::unique_ptr<Device>> devices_;
};

TEST_F(SignalingE2ETest, TwoDevicesExchangeOffers) {
  std::string url = Start();
  SignUp(url, "ada@example.com");
  Device& a = AddDevice(url, "ada@example.com", "desk");
  Device& b = AddDevice(url, "ada@example.com", "laptop");
  ASSERT_FALSE(a.session->WaitConnected(base::Background()));
  ASSERT_FALSE(b.session->WaitConnected(base::Background()));

  auto sub = a.session->Subscribe(b.id);
  ASSERT_TRUE(sub) << sub.error().Message();
  protocol::Envelope offer{.kind = "offer",
                           .to = b.id,
                           .payload = *protocol::EncodeSessionDescription({"offer", "v=0 a"})};
  ASSERT_FALSE(a.session->Send(base::Background(), offer));

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto call = b.session->Accept(ctx);
  ASSERT_TRUE(call) << call.error().Message();
  EXPECT_EQ(call->First.kind, "offer");
  EXPECT_EQ(call->First.from, a.id);
  EXPECT_EQ(call->First.payload, offer.payload);
  EXPECT_GT(call->First.sent_at, 0);
  EXPECT_GE(call->First.relayed_at, call->First.sent_at - 1000);
  EXPECT_FALSE(call->Supersedes);

  protocol::Envelope answer{.kind = "answer",
                            .to = a.id,
                            .payload = *protocol::EncodeSessionDescription({"answer", "v=0 b"})};
  ASSERT_FALSE(b.session->Send(base::Background(), answer));
  std::optional<protocol::Envelope> got;
  base::Select({base::OnRecv((*sub)->C(), got), base::OnDone(ctx)});
  cancel();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "answer");
  EXPECT_EQ(got->from, b.id);
  EXPECT_EQ(got->payload, answer.payload);
  // Both hops were timed, the server's stamp included.
  ASSERT_TRUE(a.events.Wait("signaling.hop"));
  auto hop = a.events.Of("signaling.hop")[0];
  EXPECT_EQ(hop.peer_id, b.id);
  EXPECT_TRUE(hop.detail.starts_with("answer took ")) << hop.detail;
  EXPECT_NE(hop.detail.find(" to the server, "), std::string::npos) << hop.detail;
}

// The same exchange between two processes, each with its own session: one answers the call the
// other's offer raises.
TEST_F(SignalingE2ETest, TwoProcessesExchangeOffers) {
  std::string url = Start();
  SignUp(url, "ada@example.com");
  auto args = [&](const std::string& name) {
    return std::vector<std::string>{SIGNALING_PEER_BIN,
                                    "--server",
                                    url,
                                    "--dir",
                                    dir_ + "/" + name,
                                    "--email",
                                    "ada@example.com",
                                    "--password",
                                    "correct horse battery",
                                    "--name",
                                    name};
  };
  base::http::testing::Peer answerer, offerer;
  std::vector<std::string> a = args("laptop");
  a.push_back("answer");
  ASSERT_TRUE(answerer.Start(a, true));
  auto device = answerer.ReadLine(30s);
  ASSERT_TRUE(device && device->starts_with("device ")) << device.value_or("(nothing)");
  std::string answerer_id = device->substr(7);
  ASSERT_EQ(answerer.ReadLine(30s).value_or("(nothing)"), "connected");

  std::vector<std::string> o = args("desk");
  o.push_back("offer");
  o.push_back(answerer_id);
  ASSERT_TRUE(offerer.Start(o, true));
  device = offerer.ReadLine(30s);
  ASSERT_TRUE(device && device->starts_with("device ")) << device.value_or("(nothing)");
  std::string offerer_id = device->substr(7);
  ASSERT_EQ(offerer.ReadLine(30s).value_or("(nothing)"), "connected");

  EXPECT_EQ(answerer.ReadLine(30s).value_or("(nothing)"),
            "offer from " + offerer_id + ": v=0 offered by desk");
  EXPECT_EQ(offerer.ReadLine(30s).value_or("(nothing)"),
            "answer from " + answerer_id + ": v=0 answered by laptop");
  EXPECT_EQ(answerer.Wait(), 0);
  EXPECT_EQ(offerer.Wait(), 0);
}

TEST_F(SignalingE2ETest, KilledServerBurstThenBackoff) {
  std::string url = Start();
  SignUp(url, "ada@example.com");
  Device& a = AddDevice(url, "ada@example.com", "desk");
  // Not WaitConnected: its hurry could make the first cycle a burst, whose quick dials the
  // cycles after the kill would then spend.
  ASSERT_TRUE(a.events.Wait("signaling.connected"));

  server_.Kill();
  ASSERT_TRUE(a.events.Wait("signaling.disconnected"));
  // A waiter hurries: three quick dials, then it learns the server is unreachable.
  EXPECT_EQ(a.session->WaitConnected(base::Background()), signaling::ErrUnreachable);
  ASSERT_TRUE(a.events.Wait("signaling.unreachable"));
  ASSERT_TRUE(a.events.Wait("signaling.disconnected", 4));
  // In the log: the ordinary wait after the socket broke (a second one when this test was slow
  // to hurry), the burst's two waits of nothing, and then the back-off goes on doubling.
  auto lines = a.log->With("signaling: disconnected");
  std::vector<std::string> waits;
  for (const auto& line : lines) waits.push_back(line.substr(line.rfind("retrying in ") + 12));
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ(waits[0], "1s");
  size_t burst = waits[1] == "0s" ? 1 : 2;
  ASSERT_GE(waits.size(), burst + 3);
  EXPECT_EQ(waits[burst], "0s");
  EXPECT_EQ(waits[burst + 1], "0s");
  EXPECT_EQ(waits[burst + 2], base::FormatDuration(std::chrono::seconds(1 << burst)));
  EXPECT_NE(lines[burst].find("open signaling channel after "), std::string::npos) << lines[burst];
  EXPECT_EQ(a.log->With("cannot reach the signaling server").size(), 1u);

  // Back on the same address: the next ordinary dial finds it.
  ASSERT_FALSE(Start().empty());
  ASSERT_TRUE(a.events.Wait("signaling.connected", 2, std::chrono::seconds(20)));
  EXPECT_EQ(a.log->With("signaling: connected").size(), 2u);
}

TEST_F(SignalingE2ETest, RemovedDeviceAndRevokedTokenEndTheSession) {
  std::string url = Start();
  SignUp(url, "ada@example.com");
  Device& a = AddDevice(url, "ada@example.com", "desk");
  Device& b = AddDevice(url, "ada@example.com", "laptop");
  ASSERT_FALSE(a.session->WaitConnected(base::Background()));
  ASSERT_FALSE(b.session->WaitConnected(base::Background()));

  // Removed from the directory: the server closes with 4001 and the session ends.
  ASSERT_FALSE(a.api->DeleteDevice(base::Background(), b.id));
  ASSERT_TRUE(b.run.JoinFor(10s));
  EXPECT_EQ(b.run_err, signaling::ErrEvicted);

  // Another sign-in ends every other session: the socket is closed and the token refused.
  Device& c = AddDevice(url, "ada@example.com", "tablet");
  ASSERT_FALSE(c.session->WaitConnected(base::Background()));
  ASSERT_FALSE(a.api->ChangePassword(base::Background(), "correct horse battery",
                                     "correct horse battery", true));
  ASSERT_TRUE(c.run.JoinFor(20s));
  EXPECT_EQ(c.run_err, client::ErrUnauthorized);
  EXPECT_TRUE(a.session->Connected());
}

TEST_F(SignalingE2ETest, CurlCompletesTheBrowserSignIn) {
  std::string url = Start();
  ASSERT_FALSE(googleback::Offered(base::Background(), nullptr, url));
  client::Client api(url);
  std::string state_dir = dir_ + "/state";
  auto flow = googleback::Start(base::Background(), url,
                                [&](const base::Context& ctx, const std::string& code,
                                    const std::string& verifier, const std::string& redirect) {
                                  auto st = onboard::LoginGoogle(ctx, api, code, verifier, redirect,
                                                                 state_dir, "curl");
                                  return st ? Error() : st.error();
                                });
  ASSERT_TRUE(flow) << flow.error().Message();

  base::proc::Options o;
  o.argv = {"curl", "-sS", "-L", "--max-redirs", "5", (*flow)->URL};
  o.timeout = 30s;
  auto out = base::proc::Run(base::Background(), o);
  ASSERT_TRUE(out.Ok()) << out.Failure().Message();
  EXPECT_NE(out.stdout_data.find("You are signed in. Close this tab and return to Vantrel."),
            std::string::npos)
      << out.stdout_data;

  std::optional<Error> result;
  base::Select({base::OnRecv((*flow)->Done(), result), base::OnTimeout(10s)});
  (*flow)->Wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->Message();
  auto st = state::Load(state_dir);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.email, "g@example.org");
  EXPECT_FALSE(st->state.token.empty());
  // The token signs in.
  api.token = [t = st->state.token] { return t; };
  EXPECT_EQ(*api.AccountEmail(base::Background()), "g@example.org");
}

}  // namespace
}  // namespace vantrel
