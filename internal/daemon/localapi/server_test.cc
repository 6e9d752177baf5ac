#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/eventually_test.h"
#include "base/http/test_peer.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/localapi/api_test.h"

namespace vantrel::localapi {
namespace {

using testing::Answer;
using testing::ApiTest;

// A directory whose device list the test changes; every change is a new name for one device.
// Its state is held by the joiner too: a publish pass under way may read it after the test's
// body has ended, until the server's shutdown.
struct FakeDirectory {
  struct State {
    std::mutex mu;
    std::string name = "laptop";
    bool fail = false;
    std::atomic<int> reads{0};
    std::atomic<int> finished{0};  // reads that got to their end
  };
  const std::shared_ptr<State> state = std::make_shared<State>();
  std::mutex& mu = state->mu;
  bool& fail = state->fail;
  std::atomic<int>& reads = state->reads;
  std::atomic<int>& finished = state->finished;

  std::shared_ptr<const screen::Joiner> Joiner() {
    auto j = std::make_shared<screen::Joiner>();
    j->self_id = [] { return std::string("self-id"); };
    j->dir = [st = state](const base::Context&)
        -> base::Result<std::shared_ptr<const std::vector<client::Device>>> {
      st->reads++;
      std::lock_guard lk(st->mu);
      if (st->fail) return std::unexpected(base::NewError("directory is down"));
      auto list = std::make_shared<std::vector<client::Device>>();
      client::Device self;
      self.device_id = "self-id";
      self.name = "this-one";
      client::Device other;
      other.device_id = "other-id";
      other.name = st->name;
      other.online = true;
      list->push_back(self);
      list->push_back(other);
      st->finished++;
      return list;
    };
    return j;
  }
  void Rename(std::string n) {
    std::lock_guard lk(mu);
    state->name = std::move(n);
  }
};

// The names of the devices of a model's JSON.
std::set<std::string> Names(const std::string& blob) {
  std::set<std::string> out;
  auto doc = base::json::Parse(blob);
  if (!doc) return out;
  for (const auto& d : (*doc)["devices"]) out.insert(d["name"].get<std::string>());
  return out;
}

class FixedSettings final : public Settings {
 public:
  base::Error SetDiagRecord(bool) override { return {}; }
  base::Error SetEngineOn(const base::Context&, bool) override { return {}; }
  base::Error SetExitDevice(std::string_view) override { return {}; }
  base::Error SetKillSwitch(bool) override { return {}; }
  base::Error SetLanguage(std::string_view) override { return {}; }
  base::Error SetOfferExit(const base::Context&, bool) override { return {}; }
  base::Error SetOfferFiles(const base::Context&, bool) override { return {}; }
  base::Error SetOfferRemoteDesktop(const base::Context&, bool) override { return {}; }
  base::Error SetOfferSessions(const base::Context&, bool) override { return {}; }
  SettingsState View() override {
    SettingsState s;
    s.exit_device = "gateway";
    s.exit_on = true;
    s.exit_pending = "";
    return s;
  }
};

TEST(LocalAPITokenTest, FreshRandomTokenInTheAddress) {
  auto a = Server::New(base::Logger(), nullptr);
  auto b = Server::New(base::Logger(), nullptr);
  ASSERT_TRUE(a && b);
  const std::string url = (*a)->URL();
  ASSERT_TRUE(url.starts_with("http:///?token=")) << url;  // not served yet: no address
  const std::string token = url.substr(url.find('=') + 1);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE((*b)->URL(), url);
  // The form for log lines keeps a few characters only.
  const std::string logged = (*a)->LogURL();
  EXPECT_EQ(logged.find(token), std::string::npos);
  EXPECT_NE(logged.find(token.substr(0, 6)), std::string::npos);
}

TEST_F(ApiTest, ServesOnLoopbackAndRefusesABusyPort) {
  EXPECT_TRUE(addr_.starts_with("127.0.0.1:")) << addr_;
  EXPECT_EQ(server_->URL(), "http://" + addr_ + "/?token=" + token_);
  auto other = Server::New(base::Logger(), nullptr);
  ASSERT_TRUE(other);
  const int port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
  EXPECT_FALSE((*other)->Serve(ctx_, port).has_value());
}

TEST_F(ApiTest, GuardTable) {
  struct Case {
    std::string host;    // "-" for the address asked; "$" stands for the API's port
    std::string origin;  // "-" for none; "$" stands for the API's port
    std::string auth;    // "-" for none; "$" stands for the token
    int status;
  };
  const std::string port = addr_.substr(addr_.rfind(':') + 1);
  const std::string other = std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1);
  std::string off = token_;
  off.back() = off.back() == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      {"-", "-", "Bearer $", 200},
      // Only the API's own origin, as a browser writes it: scheme, host and port.
      {"-", "http://127.0.0.1:$", "Bearer $", 200},
      {"-", "http://localhost:$", "Bearer $", 200},
      {"-", "http://127.0.0.1", "Bearer $", 403},
      {"-", "http://127.0.0.1:" + other, "Bearer $", 403},
      {"-", "https://localhost:$", "Bearer $", 403},
      {"-", "https://localhost:443", "Bearer $", 403},
      {"-", "file://localhost", "Bearer $", 403},
      {"-", "chrome-extension://localhost", "Bearer $", 403},
      {"-", "vantrel://localhost", "Bearer $", 403},
      {"-", "http://127.0.0.1:$/x", "Bearer $", 403},
      {"-", "http://localhost.:$", "Bearer $", 403},
      {"-", "null", "Bearer $", 403},
      {"-", "http://[::1]:$", "Bearer $", 403},
      {"-", "http://127.0.0.2:$", "Bearer $", 403},
      {"-", "http://LOCALHOST:$", "Bearer $", 403},
      {"-", "http://localhost.example.com", "Bearer $", 403},
      {"-", "http://example.com", "-", 403},  // the origin is judged first
      {"-", "%zz", "Bearer $", 403},
      // Only the API's own address as Host: a name of another site that points here is refused.
      {"localhost:$", "-", "Bearer $", 200},
      {"LocalHost:$", "-", "Bearer $", 200},
      {"127.0.0.1:$", "http://localhost:$", "Bearer $", 200},
      {"rebound.example:$", "-", "Bearer $", 403},
      {"rebound.example:$", "http://rebound.example:$", "Bearer $", 403},
      {"127.0.0.1", "-", "Bearer $", 403},
      {"127.0.0.1:" + other, "-", "Bearer $", 403},
      {"[::1]:$", "-", "Bearer $", 403},
      {"evil.example", "-", "-", 403},  // the host is judged before the token
      {"-", "-", "-", 401},
      {"-", "-", "bearer $", 401},
      {"-", "-", "Bearer$", 401},
      {"-", "-", "Basic $", 401},
      {"-", "-", "Bearer   $  ", 200},  // white space around the token is trimmed
      {"-", "-", "Bearer " + off, 401},
      {"-", "-", "Bearer " + token_.substr(1), 401},
      {"-", "-", "Bearer " + token_ + "0", 401},
      {"-", "-", "Bearer " + std::string(64, 'a'), 401},
  };
  const auto fill = [](std::string text, const std::string& with) {
    if (size_t at = text.find('$'); at != std::string::npos) text.replace(at, 1, with);
    return text;
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.host != "-") h.push_back({"Host", fill(c.host, port)});
    if (c.origin != "-") h.push_back({"Origin", fill(c.origin, port)});
    if (c.auth != "-") h.push_back({"Authorization", fill(c.auth, token_)});
    Answer a = Do("GET", "/v1/state", "", h, /*auth=*/false);
    EXPECT_EQ(a.status, c.status) << c.host << " / " << c.origin << " / " << c.auth;
    EXPECT_EQ(a.header.Get("Referrer-Policy"), "no-referrer");
    if (c.status == 403) {
      EXPECT_EQ(a.body, c.host == "-" ? "bad origin\n" : "bad host\n") << c.host;
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 401) { EXPECT_EQ(a.body, "unauthorised\n"); }
  }
  // Only the first Authorization field counts.
  {
    base::http::Request req;
    req.url = *base::http::URL::Parse("http://" + addr_ + "/v1/state");
    req.header.Add("Authorization", "Bearer wrong");
    req.header.Add("Authorization", "Bearer " + token_);
    req.ctx = base::Background();
    auto resp = client_.Do(std::move(req));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 401);
  }
  // Unknown paths and wrong methods are answered before the guard, and without the token.
  EXPECT_EQ(Do("GET", "/v1/nothing", "", {}, false).status, 404);
  Answer wrong = Do("POST", "/v1/state", "", {}, false);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(Do("HEAD", "/v1/state").status, 200);
}

TEST_F(ApiTest, LoggedOutModelBeforeAndAfterTheHint) {
  Answer a = Do("GET", "/v1/state");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  ASSERT_TRUE(a.body.ends_with("}\n"));
  auto doc = base::json::Parse(a.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["auth"], "out");
  EXPECT_EQ((*doc)["lang"], "en");
  EXPECT_EQ((*doc)["registered"], false);
  ASSERT_EQ((*doc)["devices"].size(), 1u);
  EXPECT_EQ((*doc)["devices"][0]["self"], true);
  EXPECT_EQ((*doc)["devices"][0]["online"], true);
  EXPECT_EQ((*doc)["devices"][0]["name"], "");
  EXPECT_FALSE(doc->contains("exit"));

  screen::Device row;
  row.device_id = "dev-1";
  row.name = "desk <b>&";
  server_->LoginHint(false, "a<b>&c", screen::Web{"https://s/signup/", "https://s/reset/"}, row);
  a = Do("GET", "/v1/state");
  // Markup characters travel escaped, so the model can never close a script element.
  EXPECT_EQ(a.body.find('<'), std::string::npos);
  EXPECT_NE(a.body.find("a\\u003cb\\u003e\\u0026c"), std::string::npos) << a.body;
  doc = base::json::Parse(a.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["suggested_name"], "a<b>&c");
  EXPECT_EQ((*doc)["web"]["signup"], "https://s/signup/");
  EXPECT_EQ((*doc)["devices"][0]["device_id"], "dev-1");
}

class LangApiTest : public ApiTest {
  void Prepare() override {}

 protected:
  LangApiTest() {
    lang_ = [] { return std::string("ko"); };
  }
};

TEST_F(LangApiTest, LoggedOutModelInTheDaemonsLanguage) {
  auto doc = base::json::Parse(Do("GET", "/v1/state").body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["lang"], "ko");
}

TEST_F(ApiTest, StateFromTheJoinerAndWhenTheDirectoryFails) {
  FakeDirectory dir;
  server_->Attach(dir.Joiner());
  Answer a = Do("GET", "/v1/state");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Names(a.body), (std::set<std::string>{"this-one", "laptop"}));

  {
    std::lock_guard lk(dir.mu);
    dir.fail = true;
  }
  a = Do("GET", "/v1/state");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "directory unavailable\n");
  // A stream opened now says so first, then waits for better times.
  auto s = Events();
  ASSERT_TRUE(s);
  auto ev = s->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->first, "unavailable");
  EXPECT_EQ(ev->second, "{}");
  {
    std::lock_guard lk(dir.mu);
    dir.fail = false;
  }
  PublishPass();
  ev = s->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->first, "state");
}

TEST_F(ApiTest, StateIsBareWhileEventsCarryTheExit) {
  FakeDirectory dir;
  server_->Attach(dir.Joiner());
  auto s = Events();
  ASSERT_TRUE(s);
  auto first = s->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second.find("\"exit\""), std::string::npos);

  server_->Writable(nullptr, nullptr, std::make_shared<FixedSettings>(), nullptr);
  PublishPass();
  auto ev = s->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->first, "state");
  EXPECT_TRUE(ev->second.ends_with(
      ",\"exit\":{\"exit_device\":\"gateway\",\"exit_on\":true,\"exit_suspended\":false,"
      "\"exit_lost\":false}}"))
      << ev->second;
  EXPECT_EQ(ev->second.find('\n'), std::string::npos);
  EXPECT_FALSE(base::json::Parse(Do("GET", "/v1/state").body)->contains("exit"));
}

// curl, reading the stream as any client would, sees one event for a burst of ten changes, and
// the next event carries the change made after the burst.
TEST_F(ApiTest, CurlSeesOneEventPerBurst) {
  FakeDirectory dir;
  server_->Attach(dir.Joiner());
  base::http::testing::Peer curl;
  ASSERT_TRUE(curl.Start({"curl", "-sS", "-N", "-H", "Authorization: Bearer " + token_,
                          "http://" + addr_ + "/v1/events"}));
  auto line = curl.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "event: state");
  ASSERT_TRUE(curl.ReadLine());  // data
  ASSERT_TRUE(curl.ReadLine());  // blank
  ASSERT_TRUE(base::testwait::Eventually([&] { return ServerTestAccess::Streams(*server_) == 1; }));

  for (int i = 0; i < 10; ++i) {
    dir.Rename("burst-" + std::to_string(i));
    server_->Changed();
    if (i == 0) { ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(20))); }
    clock_.Advance(std::chrono::milliseconds(5));
  }
  clock_.Advance(kSettle);
  EXPECT_EQ(curl.ReadLine(std::chrono::seconds(20)), "event: state");
  auto data = curl.ReadLine();
  ASSERT_TRUE(data && data->starts_with("data: "));
  EXPECT_TRUE(Names(data->substr(6)).contains("burst-9")) << *data;
  EXPECT_EQ(curl.ReadLine(), "");

  dir.Rename("after");
  PublishPass();
  EXPECT_EQ(curl.ReadLine(std::chrono::seconds(20)), "event: state");
  data = curl.ReadLine();
  ASSERT_TRUE(data);
  EXPECT_TRUE(Names(data->substr(6)).contains("after")) << *data;
}

// Between changes the publisher holds nothing but, after a change, one settle timer, however many
// changes come; once the daemon's context ends a change arms none.
TEST_F(ApiTest, PublisherHoldsOneSettleTimerAndEndsWithItsContext) {
  const size_t idle = clock_.PendingTimers();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) server_->Changed();
    // (armed at once, or as the last pass ends)
    ASSERT_TRUE(base::testwait::Eventually([&] { return clock_.PendingTimers() == idle + 1; }));
    EXPECT_EQ(clock_.PendingTimers(), idle + 1);
    clock_.Advance(kSettle);
    EXPECT_TRUE(base::testwait::Eventually([&] { return clock_.PendingTimers() == idle; }));
    // Changes made after the timer fired and before its pass began are in that pass, so the
    // next round starts once the pass has ended.
    ASSERT_TRUE(base::testwait::Eventually([&] { return ServerTestAccess::PublisherIdle(*server_); }));
  }
  cancel_();
  for (int i = 0; i < 3; ++i) server_->Changed();
  clock_.Advance(kSettle);
  EXPECT_EQ(clock_.PendingTimers(), idle);
}

// The shutdown waits for a pass under way, which reads the daemon's screens (here a directory
// the test holds), and after it no pass starts.
TEST_F(ApiTest, ShutdownWaitsForAPassUnderWay) {
  FakeDirectory dir;
  server_->Attach(dir.Joiner());
  auto q = ServerTestAccess::Subscribe(*server_);
  ASSERT_TRUE(q);
  std::unique_lock held(dir.mu);
  PublishPass();
  ASSERT_TRUE(base::testwait::Eventually([&] { return dir.reads.load() == 1; }));
  std::atomic<int> finished_at_return{-1};
  auto shut = std::async(std::launch::async, [&] {
    ServerTestAccess::Shutdown(*server_);
    finished_at_return = dir.finished.load();
  });
  // Given the time to return early, it must not.
  EXPECT_EQ(shut.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  held.unlock();
  shut.get();
  EXPECT_EQ(finished_at_return.load(), 1);
  server_->Changed();
  clock_.Advance(kSettle);
  EXPECT_EQ(dir.reads.load(), 1);
}

TEST_F(ApiTest, SlowSubscriberKeepsTheNewestFour) {
  FakeDirectory dir;
  server_->Attach(dir.Joiner());
  auto q = ServerTestAccess::Subscribe(*server_);
  ASSERT_TRUE(q);
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "v" + std::to_string(i);
    dir.Rename(name);
    PublishPass();
    // Delivered once the newest queued state names the new device and the queue holds what it
    // can. (Once the queue is full its size says nothing: the pass may have read the directory
    // and not queued the state yet.)
    ASSERT_TRUE(base::testwait::Eventually([&] {
      auto queued = ServerTestAccess::Queued(*server_, q);
      return queued.size() == std::min<size_t>(i, 4) && Names(queued.back()).contains(name);
    }));
  }
  std::vector<std::string> got;
  for (const std::string& blob : ServerTestAccess::Queued(*server_, q)) {
    for (const std::string& n : Names(blob)) {
      if (n != "this-one") got.push_back(n);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"v3", "v4", "v5", "v6"}));
  ServerTestAccess::Unsubscribe(*server_, q);
  EXPECT_TRUE(ServerTestAccess::Ended(*server_, q));
  EXPECT_FALSE(ServerTestAccess::HasSubscribers(*server_));
  ServerTestAccess::Unsubscribe(*server_, q);  // a second time does nothing
}

TEST_F(ApiTest, NoPassWithoutSubscribers) {
  FakeDirectory dir;
  server_->Attach(dir.Joiner());
  for (int i = 0; i < 3; ++i) PublishPass();
  // Once the task has armed its timer again, the passes before have ended.
  StartPass();
  EXPECT_EQ(dir.reads.load(), 0);
}

TEST_F(ApiTest, ShutdownEndsEveryStream) {
  auto a = Events();
  auto b = Events("?diag=1");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Next());
  ASSERT_TRUE(b->Next());
  ServerTestAccess::Shutdown(*server_);
  EXPECT_FALSE(a->Next());
  EXPECT_FALSE(b->Next());
  // A stream asked for afterwards gets its head and an end at once.
  auto late = Events();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status(), 200);
  EXPECT_EQ(late->header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(late->header().Get("Cache-Control"), "no-store");
  EXPECT_FALSE(late->Next());
  EXPECT_FALSE(ServerTestAccess::Subscribe(*server_));
}

TEST_F(ApiTest, AStreamWhoseClientLeavesUnsubscribes) {
  auto s = Events();
  ASSERT_TRUE(s && s->Next());
  EXPECT_TRUE(ServerTestAccess::HasSubscribers(*server_));
  s->Close();
  EXPECT_TRUE(
      base::testwait::Eventually([&] { return !ServerTestAccess::HasSubscribers(*server_); }));
}

TEST_F(ApiTest, ContextEndClosesTheServer) {
  auto s = Events();
  ASSERT_TRUE(s && s->Next());
  cancel_();
  EXPECT_FALSE(s->Next());
  base::http::Request req;
  req.url = *base::http::URL::Parse("http://" + addr_ + "/v1/state");
  req.ctx = base::Background();
  EXPECT_TRUE(base::testwait::Eventually([&] {
    base::http::Client fresh;
    base::http::Request r = req;
    return !fresh.Do(std::move(r)).has_value();
  }));
}

TEST_F(ApiTest, DiagnosisSamplesReachOnlyDiagStreams) {
  auto plain = Events();
  auto diag = Events("?diag=1");
  ASSERT_TRUE(plain && diag);
  ASSERT_TRUE(plain->Next());
  ASSERT_TRUE(diag->Next());
  ASSERT_TRUE(base::testwait::Eventually([&] { return ServerTestAccess::Streams(*server_) == 2; }));
  // The diag stream subscribed before its first event, so this sample reaches it.
  diag::Point p;
  p.t = 1700000000000;
  p.rx = 5;
  p.path = "lan";
  server_->PushDiag("peer-1", p);
  auto ev = diag->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->first, "diag");
  EXPECT_EQ(ev->second, "{\"peer\":\"peer-1\",\"point\":" + *p.JSON() + "}");
  // The plain stream got nothing: its next event is the next state.
  PublishPass();
  ev = plain->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->first, "state");
}

// An event stream spoken to over a plain socket: the request, then the answer as it comes.
class RawStream {
 public:
  // `rcvbuf`, when given, is the socket's receive buffer from before it connects.
  RawStream(const std::string& addr, const std::string& token, const std::string& query = "",
            int rcvbuf = 0) {
    if (rcvbuf == 0) {
      auto c = base::net::Dial(base::Background(), "tcp", addr);
      if (!c) return;
      conn_ = *c;
    } else {
      auto ap = base::net::AddrPort::Parse(addr);
      if (!ap) return;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      sockaddr_storage ss;
      const unsigned len = ap->ToSockaddr(&ss);
      if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        close(fd);
        return;
      }
      auto c = base::net::FromFd(fd);
      if (!c) return;
      conn_ = *c;
    }
    const std::string req = "GET /v1/events" + query + " HTTP/1.1\r\nHost: " + addr +
                            "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    if (conn_->Write(req)) conn_.reset();
  }
  ~RawStream() { Close(); }
  bool ok() const { return conn_ != nullptr; }
  base::net::Conn& conn() { return *conn_; }
  void Close() {
    if (conn_) (void)conn_->Close();
  }
  // Reads until `needle` has arrived past what was taken before; gives what came up to its end.
  std::optional<std::string> Until(std::string_view needle) {
    (void)conn_->SetReadDeadline(base::RealClock().Now().Add(std::chrono::seconds(30)));
    while (true) {
      if (size_t at = buf_.find(needle); at != std::string::npos) {
        std::string got = buf_.substr(0, at + needle.size());
        buf_.erase(0, at + needle.size());
        return got;
      }
      char chunk[64 << 10];
      auto n = conn_->Read(std::span(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
      if (!n) return std::nullopt;
      buf_.append(chunk, *n);
    }
  }
  // The head of the answer, then the next event's data, each as text.
  std::optional<std::string> Head() { return Until("\r\n\r\n"); }
  std::optional<std::string> NextData() {
    auto ev = Until("\n\n");
    if (!ev) return std::nullopt;
    const size_t data = ev->find("data: ");
    if (data == std::string::npos) return std::nullopt;
    return ev->substr(data + 6, ev->find('\n', data) - data - 6);
  }

 private:
  std::shared_ptr<base::net::Conn> conn_;
  std::string buf_;
};

int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Open event streams hold no thread; past kMaxEventStreams a stream is refused, the others and
// every other route go on, and a publish pass reaches every stream.
TEST_F(ApiTest, EventStreamsHoldNoThreadAndAreCapped) {
  FakeDirectory dir;
  server_->Attach(dir.Joiner());
  const int before = Threads();
  std::vector<std::unique_ptr<RawStream>> streams;
  for (size_t i = 0; i < kMaxEventStreams; ++i) {
    auto st = std::make_unique<RawStream>(addr_, token_);
    ASSERT_TRUE(st->ok());
    auto head = st->Head();
    ASSERT_TRUE(head) << i;
    ASSERT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n")) << *head;
    EXPECT_NE(head->find("Content-Type: text/event-stream\r\n"), std::string::npos) << *head;
    EXPECT_NE(head->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *head;
    EXPECT_NE(head->find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << *head;
    ASSERT_TRUE(st->NextData()) << i;
    streams.push_back(std::move(st));
  }
  EXPECT_EQ(ServerTestAccess::Streams(*server_), kMaxEventStreams);
  // The connections' tasks are gone once their streams were taken over.
  EXPECT_TRUE(base::testwait::Eventually([&] { return Threads() <= before + 8; }))
      << Threads() - before << " threads more with " << kMaxEventStreams << " streams open";

  RawStream refused(addr_, token_);
  auto head = refused.Head();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 503 ")) << *head;
  EXPECT_EQ(Do("GET", "/v1/state").status, 200);

  dir.Rename("everyone");
  PublishPass();
  for (auto& st : streams) {
    auto data = st->NextData();
    ASSERT_TRUE(data);
    EXPECT_TRUE(Names(*data).contains("everyone"));
  }
  // Closed by their clients, the streams leave, and a new one has room again.
  for (auto& st : streams) st->Close();
  ASSERT_TRUE(base::testwait::Eventually([&] { return ServerTestAccess::Streams(*server_) == 0; }));
  RawStream again(addr_, token_);
  head = again.Head();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK")) << *head;
}

// A reader that has stopped reading: the event under way waits for room without holding a thread
// or the publisher, later snapshots keep the newest four, and once it reads again everything it
// gets is whole, in order.
TEST_F(ApiTest, AStalledReaderGetsTheEventUnderWayThenTheNewestFour) {
  FakeDirectory dir;
  // Long names make each event far larger than the socket buffers at both ends.
  const std::string pad(256 << 10, 'x');
  dir.Rename(pad + "v0");
  server_->Attach(dir.Joiner());
  RawStream st(addr_, token_, "", 16 << 10);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st.Head());
  ASSERT_TRUE(st.NextData());
  auto stream = ServerTestAccess::StreamAt(*server_, 0);
  ASSERT_TRUE(stream);
  stream->sock->WithFd([&](int fd) {
    int v = 16 << 10;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  });

  for (int i = 1; i <= 8; ++i) {
    dir.Rename(pad + "v" + std::to_string(i));
    const int reads = dir.reads.load();
    PublishPass();
    ASSERT_TRUE(base::testwait::Eventually([&] { return dir.reads.load() > reads; }));
  }
  // The first of them is under way; the rest wait, the newest four kept.
  ASSERT_TRUE(base::testwait::Eventually([&] {
    const auto queued = ServerTestAccess::Queued(*server_, stream);
    return queued.size() == kStateQueue && Names(queued.back()).contains(pad + "v8");
  }));
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto data = st.NextData();
    ASSERT_TRUE(data) << i;
    for (const std::string& n : Names(*data)) {
      if (n.starts_with(pad)) got.push_back(n.substr(pad.size()));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"v1", "v5", "v6", "v7", "v8"}));
  // Caught up, it waits for the next change as any stream does.
  dir.Rename("after");
  PublishPass();
  auto data = st.NextData();
  ASSERT_TRUE(data);
  EXPECT_TRUE(Names(*data).contains("after"));
}

TEST_F(ApiTest, FullDiagnosisQueueMissesTheNewest) {
  auto q = ServerTestAccess::Subscribe(*server_, /*diag=*/true);
  ASSERT_TRUE(q);
  for (int i = 0; i < 40; ++i) {
    diag::Point p;
    p.t = i;
    server_->PushDiag("peer", p);
  }
  const auto queued = ServerTestAccess::Queued(*server_, q, /*diag=*/true);
  ASSERT_EQ(queued.size(), kDiagQueue);
  EXPECT_NE(queued.front().find("\"t\":0,"), std::string::npos) << queued.front();
  EXPECT_NE(queued.back().find("\"t\":31,"), std::string::npos) << queued.back();
}

// Connections opened as another user: the thread alone takes that user for the sockets it makes,
// which the kernel then names as their owner.
std::vector<std::shared_ptr<base::net::Conn>> DialAs(uid_t uid, const std::string& addr, int n) {
  std::vector<std::shared_ptr<base::net::Conn>> conns;
  std::thread t([&] {
    (void)setfsuid(uid);
    for (int i = 0; i < n; ++i) {
      auto c = base::net::Dial(base::Background(), "tcp", addr);
      if (!c) break;
      conns.push_back(*c);
    }
    (void)setfsuid(0);
  });
  t.join();
  return conns;
}

std::string Ask(const std::shared_ptr<base::net::Conn>& c, const std::string& request) {
  (void)c->SetDeadline(base::RealClock().Now() + std::chrono::seconds(20));
  if (c->Write(request)) return "";
  std::string out;
  (void)base::ReadAll(*c, &out);
  return out;
}

// Any local user can reach the port, but one holding connections by the thousand without the
// token stalls nobody: past its bound it hears why at once, while the app window's user (one
// that has shown the token) and root are served, the token's holder even past that bound.
TEST_F(ApiTest, NoLocalUserCanCrowdTheTokenHolderOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open connections as other users";
  auto flood = DialAs(4242, addr_, static_cast<int>(kMaxConnsPerUser) + 5);
  ASSERT_EQ(flood.size(), kMaxConnsPerUser + 5);
  int refused = 0;
  for (size_t i = kMaxConnsPerUser; i < flood.size(); ++i) {
    const std::string out = Ask(flood[i], "");
    refused += out.starts_with("HTTP/1.1 429 Too Many Requests\r\n") &&
               out.ends_with("\r\n\r\ntoo many connections from this user\n");
  }
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(Do("GET", "/v1/state").status, 200);

  // The app window's user shows the token once; from then on it is bound by the total alone.
  const std::string state = "GET /v1/state HTTP/1.1\r\nHost: " + addr_ +
                            "\r\nAuthorization: Bearer " + token_ + "\r\nConnection: close\r\n\r\n";
  auto first = DialAs(4343, addr_, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(Ask(first[0], state).starts_with("HTTP/1.1 200 OK\r\n"));
  auto held = DialAs(4343, addr_, static_cast<int>(kMaxConnsPerUser) + 5);
  ASSERT_EQ(held.size(), kMaxConnsPerUser + 5);
  EXPECT_TRUE(Ask(held.back(), state).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace vantrel::localapi
