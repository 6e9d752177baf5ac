#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/json.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/googleback/googleback.h"
#include "internal/daemon/localapi/api_test.h"

namespace vantrel::localapi {
namespace {

using testing::Answer;
using testing::ApiTest;

base::Error Refused(int status, std::string body) {
  return base::MakeError<client::StatusError>("PATCH", "/v1/devices/x", status, std::move(body));
}

// --- Login --------------------------------------------------------------------------------------

struct LoginRun {
  std::thread waiter;
  base::Error result;
  std::atomic<bool> ended{false};
};

class LoginTest : public ApiTest {
 protected:
  // Starts AwaitLogin with fn on a thread of its own, and waits until the function is on offer.
  void Await(LoginFunc fn) {
    run_.waiter = std::thread([this, fn = std::move(fn)] {
      run_.result = server_->AwaitLogin(ctx_, fn);
      run_.ended = true;
    });
    // On offer once an empty password is judged (rather than answered "ok").
    ASSERT_TRUE(base::testwait::Eventually([&] {
      return Do("POST", "/v1/login", R"({"email":"a@b","password":""})")
                 .body.find("bad_credentials") != std::string::npos;
    }));
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (run_.waiter.joinable()) run_.waiter.join();
    ApiTest::TearDown();
  }
  LoginRun run_;
};

TEST_F(LoginTest, NothingOfferedAnswersOk) {
  Answer a = Do("POST", "/v1/login", R"({"email":"a@b","password":"pw"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"result\":\"ok\"}\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
}

TEST_F(LoginTest, ResultsAndBodies) {
  std::atomic<int> calls{0};
  base::Error next;
  std::mutex mu;
  std::string seen;
  Await([&](const base::Context&, std::string_view email, std::string_view password,
            std::string_view name) {
    calls++;
    std::lock_guard lk(mu);
    seen = std::string(email) + "|" + std::string(password) + "|" + std::string(name);
    return next;
  });
  const int before = calls.load();
  EXPECT_EQ(Do("POST", "/v1/login", R"({"email":"a@b","password":""})").body,
            "{\"result\":\"bad_credentials\",\"detail\":\"email and password are required\"}\n");
  EXPECT_EQ(calls.load(), before);

  struct Case {
    base::Error err;
    std::string result;
  };
  const std::vector<Case> cases = {
      {base::Errorf("sign in: %w", client::ErrUnauthorized), "bad_credentials"},
      {Refused(409, R"({"error":"name in use"})"), "name_taken"},
      {Refused(500, "oops"), "unavailable"},
      {base::NewError("dial tcp: refused"), "unavailable"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lk(mu);
      next = c.err;
    }
    Answer a = Do("POST", "/v1/login", R"({"email":"me@x","password":"s3cret","name":"  desk "})");
    EXPECT_EQ(a.status, 200);
    auto doc = base::json::Parse(a.body);
    ASSERT_TRUE(doc) << a.body;
    EXPECT_EQ((*doc)["result"], c.result);
    EXPECT_EQ((*doc)["detail"], c.err.Message());
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, "me@x|s3cret|desk");
  }
  EXPECT_TRUE(Logged("! local api: login name_taken: "));
  EXPECT_FALSE(run_.ended.load());

  // Bodies that do not decode are refused before anything is tried.
  const int now = calls.load();
  Answer bad = Do("POST", "/v1/login", R"({"email":"a@b","password":"x","extra":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad request body: json: unknown field \"extra\"\n");
  EXPECT_EQ(Do("POST", "/v1/login", "").status, 400);
  EXPECT_EQ(Do("POST", "/v1/login", R"({"email":5})").status, 400);
  EXPECT_EQ(Do("POST", "/v1/login", std::string(70000, ' ') + "{}").status, 400);
  EXPECT_EQ(calls.load(), now);

  {
    std::lock_guard lk(mu);
    next = {};
  }
  EXPECT_EQ(Do("POST", "/v1/login", R"({"email":"me@x","password":"s3cret"})").body,
            "{\"result\":\"ok\"}\n");
  run_.waiter.join();
  EXPECT_TRUE(run_.ended.load());
  EXPECT_FALSE(run_.result) << run_.result.Message();
  // Withdrawn once the wait ended.
  const int after = calls.load();
  EXPECT_EQ(Do("POST", "/v1/login", R"({"email":"me@x","password":"s3cret"})").body,
            "{\"result\":\"ok\"}\n");
  EXPECT_EQ(calls.load(), after);
}

TEST_F(LoginTest, TwoConcurrentLoginsRunOneAfterTheOther) {
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  base::Signal entered, release;
  Await([&](const base::Context&, std::string_view, std::string_view password, std::string_view) {
    if (password.empty()) return base::Error();
    calls++;
    int n = ++inside;
    most_inside = std::max(most_inside.load(), n);
    entered.Raise();
    release.Wait();
    --inside;
    return base::Error();
  });
  Answer first, second;
  std::thread a([&] { first = Do("POST", "/v1/login", R"({"email":"a@b","password":"one"})"); });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(20)));
  std::thread b([&] { second = Do("POST", "/v1/login", R"({"email":"a@b","password":"two"})"); });
  // Both requests are with the server before the first login may end.
  ASSERT_TRUE(base::testwait::Eventually([&] { return ServerTestAccess::Conns(*server_) >= 2; }));
  release.Raise();
  a.join();
  b.join();
  EXPECT_EQ(first.body, "{\"result\":\"ok\"}\n");
  EXPECT_EQ(second.body, "{\"result\":\"ok\"}\n");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(most_inside.load(), 1);
  run_.waiter.join();
  EXPECT_FALSE(run_.result);
}

TEST_F(LoginTest, ContextEndWithdrawsTheLogin) {
  Await([](const base::Context&, std::string_view, std::string_view, std::string_view) {
    return base::Error();
  });
  cancel_();
  run_.waiter.join();
  EXPECT_TRUE(base::Is(run_.result, base::kCanceled)) << run_.result.Message();
}

TEST_F(ApiTest, GoogleStart) {
  auto unavailable = [&] { return Do("POST", "/v1/login/google", "{}").body; };
  EXPECT_EQ(unavailable(),
            "{\"result\":\"unavailable\",\"detail\":\"no google login is on offer\"}\n");
  base::Result<std::string> next = "https://accounts.example/o?x=1&y=<2>";
  std::string name_seen;
  auto withdraw = server_->OfferGoogle([&](const base::Context&, std::string_view name) {
    name_seen = name;
    return next;
  });
  EXPECT_EQ(
      Do("POST", "/v1/login/google", R"({"name":" desk "})").body,
      "{\"result\":\"ok\",\"url\":\"https://accounts.example/o?x=1\\u0026y=\\u003c2\\u003e\"}\n");
  EXPECT_EQ(name_seen, "desk");
  next = std::unexpected(googleback::ErrNotOffered);
  EXPECT_EQ(Do("POST", "/v1/login/google", "{}").body,
            "{\"result\":\"google_off\",\"detail\":\"this server does not offer google login\"}\n");
  next = std::unexpected(base::NewError("no route"));
  EXPECT_EQ(Do("POST", "/v1/login/google", "{}").body,
            "{\"result\":\"unavailable\",\"detail\":\"no route\"}\n");
  EXPECT_TRUE(Logged("! local api: google login start: no route"));
  EXPECT_EQ(Do("POST", "/v1/login/google", R"({"nme":"x"})").status, 400);
  withdraw();
  EXPECT_NE(unavailable().find("no google login is on offer"), std::string::npos);
}

// --- Log ----------------------------------------------------------------------------------------

class LogTest : public ApiTest {
 protected:
  void Prepare() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("localapi_log_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    server_->SetLogPath((dir_ / "vantrel.log").string());
  }
  void TearDown() override {
    ApiTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream((dir_ / name).string(), std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
};

TEST_F(LogTest, ServesTheLogAndItsPredecessor) {
  Answer a = Do("GET", "/v1/log");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "no log file\n");
  WriteFile("vantrel.log", "line one\nline two\n");
  a = Do("GET", "/v1/log");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "line one\nline two\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Do("GET", "/v1/log?prev=1").body, "no log file\n");
  WriteFile("vantrel.log.1", "older\n");
  EXPECT_EQ(Do("GET", "/v1/log?prev=1").body, "older\n");
  EXPECT_EQ(Do("GET", "/v1/log?prev=yes").body, "line one\nline two\n");
}

TEST_F(LogTest, ALargeLogSendsItsLast16MiB) {
  std::string big;
  big.reserve(20 << 20);
  for (int i = 0; big.size() < (20u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  big.resize(20 << 20);
  WriteFile("vantrel.log", big);
  Answer a = Do("GET", "/v1/log");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body.size(), static_cast<size_t>(kLogTail));
  EXPECT_TRUE(a.body == std::string_view(big).substr(big.size() - kLogTail));
}

TEST(LocalAPILogTest, NoLogFileConfigured) {
  auto s = Server::New(base::Logger(), nullptr);
  ASSERT_TRUE(s);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = (*s)->Serve(ctx, 0);
  ASSERT_TRUE(served);
  const std::string url = (*s)->URL();
  base::http::Request req;
  req.url = *base::http::URL::Parse("http://" + served->first + "/v1/log");
  req.header.Set("Authorization", "Bearer " + url.substr(url.find('=') + 1));
  req.ctx = base::Background();
  base::http::Client client;
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(*base::http::ReadBody(*resp), "this daemon writes no log file\n");
  cancel();
  served->second();
}

// The daemon's log, written through the server's logger, holds neither the token nor a password,
// and so neither does what the log route serves.
class LogSecretsTest : public LogTest {
 protected:
  // Writes every record's message as a line of the log file.
  class FileSink final : public base::LogSink {
   public:
    explicit FileSink(std::string path) : path_(std::move(path)) {}
    void Write(const base::LogRecord& r) override {
      std::lock_guard lk(mu_);
      std::ofstream(path_, std::ios::app) << r.message << "\n";
    }

   private:
    std::mutex mu_;
    std::string path_;
  };
};

TEST_F(LogSecretsTest, TheLogCarriesNoTokenOrPassword) {
  const std::string path = (dir_ / "vantrel.log").string();
  base::Logger logger("daemon", std::make_shared<FileSink>(path));
  auto s = Server::New(logger, nullptr);
  ASSERT_TRUE(s);
  std::shared_ptr<Server> server = *s;
  server->SetLogPath(path);
  auto served = server->Serve(ctx_, 0);
  ASSERT_TRUE(served);
  const std::string url = server->URL();
  const std::string token = url.substr(url.find('=') + 1);
  logger.Infof("no stored token; waiting for a login through the app at %s", server->LogURL());

  // Characters that escaping changes, so that each form of it differs from the others.
  const std::string password = "hunter2 \"very\" <secret>/&%";
  std::vector<std::string> forms = {
      password,
      base::json::Quote(password),
      base::Quote(password),
      base::http::QueryEscape(password),
      base::http::PathEscape(password),
  };
  std::string lower = forms[3];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  forms.push_back(lower);
  std::thread waiter([&] {
    (void)server->AwaitLogin(ctx_, [&](const base::Context&, std::string_view email,
                                       std::string_view pw, std::string_view) {
      // A careless error that repeats what it was given, as typed, inside the JSON body and the
      // form it sent, and quoted.
      const std::string p(pw);
      return base::Errorf(
          "sign in %s with %s (token %s) body {\"password\":%s} form password=%s "
          "path /%s quoted %q lower %s: %w",
          email, p, token, base::json::Quote(p), base::http::QueryEscape(p),
          base::http::PathEscape(p), p, lower, client::ErrUnauthorized);
    });
  });
  auto post = [&](const std::string& body) {
    base::http::Request req;
    req.method = "POST";
    req.url = *base::http::URL::Parse("http://" + served->first + "/v1/login");
    req.header.Set("Authorization", "Bearer " + token);
    req.body = body;
    req.ctx = base::Background();
    auto resp = client_.Do(std::move(req));
    return resp ? *base::http::ReadBody(*resp) : std::string();
  };
  ASSERT_TRUE(base::testwait::Eventually([&] {
    return post(R"({"email":"me@x","password":)" + base::json::Quote(password) + "}")
               .find("bad_credentials") != std::string::npos;
  }));

  base::http::Request req;
  req.url = *base::http::URL::Parse("http://" + served->first + "/v1/log");
  req.header.Set("Authorization", "Bearer " + token);
  req.ctx = base::Background();
  auto resp = client_.Do(std::move(req));
  ASSERT_TRUE(resp);
  const std::string log = *base::http::ReadBody(*resp);
  EXPECT_NE(log.find("! local api: login bad_credentials: sign in me@x with ***"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(token.substr(0, 6)), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  for (const std::string& form : forms) {
    const std::string bare = form.starts_with('"') ? form.substr(1, form.size() - 2) : form;
    EXPECT_EQ(log.find(bare), std::string::npos) << bare << "\n" << log;
  }
  cancel_();
  waiter.join();
  served->second();
}

// --- Diagnosis ----------------------------------------------------------------------------------

class DiagTest : public LogTest {};

TEST_F(DiagTest, RingsAndRecordsWithAndWithoutARecorder) {
  EXPECT_EQ(Do("GET", "/v1/diag/rings").body, "{\"every_ms\":2000,\"points\":150,\"rings\":{}}\n");
  EXPECT_EQ(Do("GET", "/v1/diag/records").body, "{\"on\":false,\"records\":[]}\n");

  base::VirtualClock rec_clock;
  diag::Recorder rec = diag::Recorder::New(
      dir_.string(), [] { return std::string("me"); }, true, rec_clock);
  server_->SetDiag(RecorderSource(rec));
  diag::Point p1, p2;
  p1.t = 1000;
  p1.rx = 10;
  p2.t = 3000;
  p2.rtt = 1.5;
  rec.Sample("peer-b", p1);
  rec.Sample("peer-b", p2);
  rec.Sample("peer-a", p1);
  EXPECT_EQ(Do("GET", "/v1/diag/rings").body,
            "{\"every_ms\":2000,\"points\":150,\"rings\":{\"peer-a\":[" + *p1.JSON() +
                "],\"peer-b\":[" + *p1.JSON() + "," + *p2.JSON() + "]}}\n");

  diag::Head h;
  h.peer = "peer-a";
  h.kind = "host";
  h.t = 100;
  diag::HostBody body;
  body.what = "resume";
  ASSERT_FALSE(rec.Write(h, &body));
  h.peer = "peer-b";
  h.t = 200;
  ASSERT_FALSE(rec.Write(h, &body));
  auto all = base::json::Parse(Do("GET", "/v1/diag/records").body);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["on"], true);
  ASSERT_EQ((*all)["records"].size(), 2u);
  EXPECT_EQ((*all)["records"][0]["what"], "resume");
  auto some = base::json::Parse(Do("GET", "/v1/diag/records?since=100&peer=peer-b").body);
  ASSERT_TRUE(some);
  ASSERT_EQ((*some)["records"].size(), 1u);
  EXPECT_EQ((*some)["records"][0]["peer"], "peer-b");
  EXPECT_EQ(base::json::Parse(Do("GET", "/v1/diag/records?since=-5").body)->at("records").size(),
            2u);
  EXPECT_EQ(
      base::json::Parse(Do("GET", "/v1/diag/records?since=%2B150").body)->at("records").size(), 1u);

  for (const std::string bad : {"abc", "12x", "-", "+", "+-1", "99999999999999999999"}) {
    Answer a = Do("GET", "/v1/diag/records?since=" + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_TRUE(a.body.starts_with("since: ")) << a.body;
  }
}

class FakeProber final : public DiagProber {
 public:
  base::Result<diag::ProbeResult> DiagProbe(const base::Context& ctx, std::string_view peer,
                                            std::string_view dir) override {
    std::lock_guard lk(mu);
    asked = std::string(peer) + "/" + std::string(dir);
    had_deadline = ctx.Deadline().has_value();
    if (dir != "down" && dir != "up") {
      return std::unexpected(base::Errorf("direction %q: down or up", dir));
    }
    return answer;
  }
  std::mutex mu;
  std::string asked;
  bool had_deadline = false;
  base::Result<diag::ProbeResult> answer;
};

TEST_F(ApiTest, SpeedTest) {
  Answer a = Do("POST", "/v1/diag/probe", R"({"peer":"p","dir":"down"})");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "this daemon cannot run the speed test\n");

  auto prober = std::make_shared<FakeProber>();
  diag::ProbeResult result;
  result.dir = "down";
  result.rate = 100;
  result.ms = 10;
  result.bytes = 25;
  result.slot_ms = 250;
  result.shape = {25};
  prober->answer = result;
  server_->SetDiagProber(prober);
  a = Do("POST", "/v1/diag/probe", R"({"peer":"p","dir":"down","later":true})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"dir":"down","rate":100,"capped":false,"ms":10,"bytes":25,"slot_ms":250,"shape":[25]})"
      "\n");
  EXPECT_EQ(prober->asked, "p/down");
  EXPECT_TRUE(prober->had_deadline);

  a = Do("POST", "/v1/diag/probe", R"({"peer":"p","dir":"sideways"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "direction \"sideways\": down or up\n");
  prober->answer =
      std::unexpected(base::NewError("a speed test is already running on this device"));
  EXPECT_EQ(Do("POST", "/v1/diag/probe", R"({"peer":"p","dir":"up"})").status, 409);

  for (const std::string& body : std::vector<std::string>{
           "", "{}", R"({"dir":"up"})", R"({"peer":7})", "[1]", std::string(2000, ' ') + "{}"}) {
    a = Do("POST", "/v1/diag/probe", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "bad request: peer and dir\n");
  }
}

// --- Device writes ------------------------------------------------------------------------------

class FakeCloud final : public Cloud, public Invalidator {
 public:
  base::Error DeleteDevice(const base::Context&, std::string_view id) override {
    return Note("delete " + std::string(id));
  }
  base::Error RenameDevice(const base::Context&, std::string_view id,
                           std::string_view name) override {
    return Note("rename " + std::string(id) + " " + std::string(name));
  }
  base::Error Tunnel(const base::Context&, std::string_view id, bool on) override {
    return Note("tunnel " + std::string(id) + (on ? " on" : " off"));
  }
  void Invalidate() override { invalidated++; }
  base::Error Note(std::string call) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
    return next;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  base::Error next;
  std::atomic<int> invalidated{0};
};

TEST_F(ApiTest, DeviceWrites) {
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"PATCH", "/v1/devices/d1"},
                                                        {"DELETE", "/v1/devices/d1"},
                                                        {"POST", "/v1/devices/d1/tunnel"},
                                                        {"GET", "/v1/settings"},
                                                        {"PATCH", "/v1/settings"},
                                                        {"POST", "/v1/addresses"}}) {
    Answer a = Do(method, path, "{}");
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, "not logged in\n");
  }
  auto cloud = std::make_shared<FakeCloud>();
  server_->Writable(cloud, cloud, nullptr, nullptr);
  auto stream = Events();
  ASSERT_TRUE(stream && stream->Next());

  Answer a = Do("PATCH", "/v1/devices/d%201", R"({"name":"  new name "})");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(cloud->invalidated.load(), 1);
  // The write woke the publish task.
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(20)));
  clock_.Advance(kSettle);
  ASSERT_TRUE(stream->Next());

  EXPECT_EQ(Do("DELETE", "/v1/devices/d2").status, 204);
  EXPECT_EQ(Do("POST", "/v1/devices/d3/tunnel", R"({"on":true,"why":"x"})").status, 204);
  EXPECT_EQ(cloud->invalidated.load(), 2);  // not for a tunnel
  EXPECT_EQ(cloud->calls,
            (std::vector<std::string>{"rename d 1 new name", "delete d2", "tunnel d3 on"}));

  struct Case {
    base::Error err;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Refused(409, R"({"error":"another device has that name"})"), 409,
       "another device has that name\n"},
      {Refused(404, "no such device"), 404, "no such device\n"},
      {Refused(500, "boom"), 502, Refused(500, "boom").Message() + "\n"},
      {base::Errorf("rename: %w", client::ErrUnauthorized), 503,
       "the daemon's session with the directory was rejected\n"},
      {base::NewError("cannot reach the control server"), 502, "cannot reach the control server\n"},
  };
  for (const Case& c : cases) {
    cloud->next = c.err;
    a = Do("PATCH", "/v1/devices/d1", R"({"name":"x"})");
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(Do("DELETE", "/v1/devices/d1").status, c.status);
  }
  cloud->next = {};
  const size_t calls = cloud->calls.size();
  for (const std::string& body :
       std::vector<std::string>{"", "{", R"({"on":"yes"})", std::string(1100, ' ') + "{}"}) {
    a = Do("POST", "/v1/devices/d1/tunnel", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "bad request\n");
  }
  EXPECT_EQ(Do("PATCH", "/v1/devices/d1", R"({"name":"x","id":"y"})").status, 400);
  EXPECT_EQ(cloud->calls.size(), calls);
  EXPECT_EQ(Do("GET", "/v1/devices/d1").status, 405);
  EXPECT_EQ(Do("PATCH", "/v1/devices/d1/more", "{}").status, 404);
}

// --- Settings -----------------------------------------------------------------------------------

class FakeSettings final : public Settings {
 public:
  base::Error SetDiagRecord(bool on) override { return Note("diag_record", on); }
  base::Error SetEngineOn(const base::Context&, bool on) override { return Note("engine_on", on); }
  base::Error SetExitDevice(std::string_view name) override {
    return Note("exit_device=" + std::string(name), true);
  }
  base::Error SetKillSwitch(bool on) override { return Note("kill_switch", on); }
  base::Error SetLanguage(std::string_view code) override {
    return Note("language=" + std::string(code), true);
  }
  base::Error SetOfferExit(const base::Context&, bool on) override {
    return Note("offer_exit", on);
  }
  base::Error SetOfferFiles(const base::Context&, bool on) override {
    return Note("offer_files", on);
  }
  base::Error SetOfferRemoteDesktop(const base::Context&, bool on) override {
    return Note("offer_remote_desktop", on);
  }
  base::Error SetOfferSessions(const base::Context&, bool on) override {
    return Note("offer_sessions", on);
  }
  SettingsState View() override {
    std::lock_guard lk(mu);
    return state;
  }
  base::Error Note(std::string what, bool on) {
    std::lock_guard lk(mu);
    const std::string key = what.substr(0, what.find('='));
    if (key == fail) return base::Errorf("%s refused", key);
    calls.push_back(what);
    if (key == "language") state.language = what.substr(9);
    if (key == "offer_exit") state.offer_exit = on;
    if (key == "kill_switch") state.kill_switch = on;
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::string fail;
  SettingsState state;
};

class SettingsTest : public ApiTest {
 protected:
  void Prepare() override {
    settings_ = std::make_shared<FakeSettings>();
    settings_->state.language = "en";
    settings_->state.languages = {{"en", "English"}, {"ko", "한국어"}};
    settings_->state.exit_device = "gw";
    settings_->state.log = "/var/log/vantrel.log";
    server_->Writable(nullptr, nullptr, settings_, nullptr);
  }
  std::shared_ptr<FakeSettings> settings_;
};

TEST_F(SettingsTest, ViewAndTheOrderOfChanges) {
  Answer a = Do("GET", "/v1/settings");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"language\":\"en\",\"languages\":[{\"code\":\"en\",\"name\":\"English\"},"
            "{\"code\":\"ko\",\"name\":\"한국어\"}],\"exit_device\":\"gw\",\"exit_on\":false,"
            "\"exit_suspended\":false,\"exit_lost\":false,\"engine_on\":false,"
            "\"offer_exit\":false,\"offer_remote_desktop\":false,\"offer_sessions\":false,"
            "\"offer_files\":false,\"kill_switch\":false,\"diag_record\":false,"
            "\"log\":\"/var/log/vantrel.log\"}\n");

  // Keys in the body in reverse; the changes still go in the fixed order.
  a = Do("PATCH", "/v1/settings",
         R"({"engine_on":true,"diag_record":false,"kill_switch":true,"offer_files":true,
             "offer_sessions":false,"offer_remote_desktop":true,"offer_exit":true,
             "exit_device":" gw2 ","language":" ko "})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(settings_->calls,
            (std::vector<std::string>{"language=ko", "exit_device=gw2", "offer_exit",
                                      "offer_remote_desktop", "offer_sessions", "offer_files",
                                      "kill_switch", "diag_record", "engine_on"}));
  // The answer is the view after the changes.
  auto doc = base::json::Parse(a.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["language"], "ko");
  EXPECT_EQ((*doc)["offer_exit"], true);
  EXPECT_EQ((*doc)["kill_switch"], true);

  // Missing keys leave their settings alone; null counts as missing.
  settings_->calls.clear();
  EXPECT_EQ(Do("PATCH", "/v1/settings", R"({"kill_switch":false,"language":null})").status, 200);
  EXPECT_EQ(settings_->calls, std::vector<std::string>{"kill_switch"});
}

TEST_F(SettingsTest, FirstRefusalStopsWithItsStatus) {
  const std::string all =
      R"({"language":"ko","exit_device":"gw","offer_exit":true,"offer_remote_desktop":true,
          "offer_sessions":true,"offer_files":true,"kill_switch":true,"diag_record":true,
          "engine_on":true})";
  const std::vector<std::pair<std::string, int>> cases = {
      {"language", 400},       {"exit_device", 400},
      {"offer_exit", 502},     {"offer_remote_desktop", 502},
      {"offer_sessions", 502}, {"offer_files", 502},
      {"kill_switch", 500},    {"diag_record", 500},
      {"engine_on", 500},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [key, status] = cases[i];
    settings_->calls.clear();
    settings_->fail = key;
    Answer a = Do("PATCH", "/v1/settings", all);
    EXPECT_EQ(a.status, status) << key;
    EXPECT_EQ(a.body, key + " refused\n");
    // Every change before the refused one was made, none after it.
    EXPECT_EQ(settings_->calls.size(), i) << key;
  }
  // The language goes first: a refused language means the offer is never touched.
  settings_->calls.clear();
  settings_->fail = "language";
  settings_->state.offer_exit = false;
  EXPECT_EQ(Do("PATCH", "/v1/settings", R"({"offer_exit":true,"language":"xx"})").status, 400);
  EXPECT_TRUE(settings_->calls.empty());
  EXPECT_FALSE(settings_->View().offer_exit);

  // A body that does not decode changes nothing.
  settings_->fail.clear();
  for (const std::string body : {R"({"offer_exit":true,"kill_switch":"yes"})",
                                 R"({"offer_exit":true,"colour":"red"})", "", "[]"}) {
    Answer a = Do("PATCH", "/v1/settings", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(a.body.starts_with("bad request body: ")) << a.body;
  }
  EXPECT_TRUE(settings_->calls.empty());
}

class FakeAddresses final : public Addresses {
 public:
  AddressReport Check(const base::Context&) override {
    AddressReport r;
    r.direct = "203.0.113.5";
    r.exit_error = "the exit did not answer";
    r.exit_device = "gw";
    return r;
  }
};

TEST_F(ApiTest, AddressCheck) {
  server_->Writable(nullptr, nullptr, nullptr, std::make_shared<FakeAddresses>());
  Answer a = Do("POST", "/v1/addresses");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"direct\":\"203.0.113.5\",\"exit_error\":\"the exit did not answer\","
            "\"exit_device\":\"gw\",\"exit_on\":false}\n");
}

}  // namespace
}  // namespace vantrel::localapi
