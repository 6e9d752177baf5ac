#include "internal/daemon/client/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/http/server.h"
#include "base/http/test_peer.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/net/tls.h"
#include "base/task.h"

namespace vantrel::client {
namespace {

using base::Error;

// What the test server saw of one request.
struct Seen {
  std::string method, target, body, authorization, content_type, remote;
};

// A canned answer.
struct Answer {
  int status = 200;
  std::string body;
};

// A control server on loopback made with the HTTP kit: it records every request and answers
// from a table keyed by "METHOD target" (default: 200 "{}"). A route can be made to hold its
// request until the test lets it go.
class FakeServer {
 public:
  FakeServer() {
    server_ = base::http::Server::New([this](base::http::ResponseWriter& w,
                                             base::http::Request& r) { Handle(w, r); });
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    addr_ = (*l)->LocalAddr().text;
    serve_ = base::Go("fake control server", [s = server_, l = *l] { (void)s->Serve(l); });
  }
  ~FakeServer() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    // Shutdown waits for the handlers still running (held ones return once released), which
    // use this object; Close alone would let them run on after it is gone.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
    (void)server_->Shutdown(ctx);
    cancel();
    (void)server_->Close();
    serve_.Join();
  }

  std::string URL() const { return "http://" + addr_; }
  const std::string& addr() const { return addr_; }

  void Set(const std::string& key, Answer a) {
    std::lock_guard lk(mu_);
    answers_[key] = std::move(a);
  }
  // Requests to `key` wait (without answering) until Release, `count` times.
  void Hold(const std::string& key, int count) {
    std::lock_guard lk(mu_);
    holds_[key] = count;
  }
  // Waits until `n` requests have arrived.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  Seen last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  void Handle(base::http::ResponseWriter& w, base::http::Request& r) {
    Seen s{r.method, r.url.RequestURI(), "", r.header.Get("Authorization"),
           r.header.Get("Content-Type"), r.remote_addr.text};
    if (r.body_reader) {
      std::string body;
      uint8_t buf[4096];
      while (true) {
        auto n = r.body_reader->Read(buf);
        if (!n || *n == 0) break;
        body.append(reinterpret_cast<char*>(buf), *n);
      }
      s.body = std::move(body);
    }
    std::string key = r.method + " " + s.target;
    Answer a{200, "{}"};
    {
      std::unique_lock lk(mu_);
      seen_.push_back(s);
      cv_.notify_all();
      if (auto it = answers_.find(key); it != answers_.end()) a = it->second;
      if (auto it = holds_.find(key); it != holds_.end() && it->second > 0) {
        --it->second;
        cv_.wait(lk, [&] { return released_; });
        return;
      }
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  std::shared_ptr<base::http::Server> server_;
  base::TaskHandle serve_;
  std::string addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> holds_;
  bool released_ = false;
};

base::Context Ctx() { return base::Background(); }

TEST(ClientTest, TrimsTheBaseAddressAndCarriesTheToken) {
  FakeServer srv;
  Client c(srv.URL() + "///");
  EXPECT_EQ(c.base_url(), srv.URL());
  EXPECT_EQ(c.TokenNow(), "");
  ASSERT_FALSE(c.DeleteDevice(Ctx(), "d1"));
  EXPECT_EQ(srv.last().authorization, "") << "no token, no header";
  std::string token = "";
  c.token = [&] { return token; };
  ASSERT_FALSE(c.DeleteDevice(Ctx(), "d1"));
  EXPECT_EQ(srv.last().authorization, "");
  token = "tok-1";
  EXPECT_EQ(c.TokenNow(), "tok-1");
  ASSERT_FALSE(c.DeleteDevice(Ctx(), "d1"));
  EXPECT_EQ(srv.last().authorization, "Bearer tok-1");
  EXPECT_EQ(srv.last().content_type, "") << "no body, no content type";
}

// Every request's method, target and body, as the server must see them.
TEST(ClientTest, RequestShapes) {
  FakeServer srv;
  Client c(srv.URL());
  c.token = [] { return "t"; };
  srv.Set("POST /v1/login", {200, R"({"token":"x"})"});
  srv.Set("POST /v1/login/google", {200, R"({"token":"x","email":"e"})"});
  srv.Set("POST /v1/seats/switch", {200, R"({"token":"x"})"});
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string method, target, body;
  };
  auto err = [](auto r) { return r ? Error() : r.error(); };
  std::vector<Case> cases = {
      {"login", [&] { return err(c.Login(Ctx(), "a@b.c", "pw\"<", "lap")); }, "POST", "/v1/login",
       R"({"email":"a@b.c","password":"pw\"\u003c","device_label":"lap"})"},
      {"google", [&] { return err(c.LoginGoogle(Ctx(), "code", "ver", "http://127.0.0.1:5/cb", "l")); },
       "POST", "/v1/login/google",
       R"({"code":"code","code_verifier":"ver","redirect_uri":"http://127.0.0.1:5/cb","device_label":"l"})"},
      {"register without capabilities",
       [&] { return err(c.RegisterDevice(Ctx(), "LINUX", "box", "AA:BB", {}, "1.0")); }, "POST",
       "/v1/devices",
       R"({"device_type":"LINUX","name":"box","fingerprint":"AA:BB","capabilities":[],"version":"1.0"})"},
      {"capabilities", [&] { return c.SetCapabilities(Ctx(), "d1", {"EXIT", "RD"}); }, "PATCH",
       "/v1/devices/d1", R"({"capabilities":["EXIT","RD"]})"},
      {"no capabilities", [&] { return c.SetCapabilities(Ctx(), "d1", {}); }, "PATCH",
       "/v1/devices/d1", R"({"capabilities":[]})"},
      {"version", [&] { return c.SetVersion(Ctx(), "d1", "2.0"); }, "PATCH", "/v1/devices/d1",
       R"({"version":"2.0"})"},
      {"rename", [&] { return c.RenameDevice(Ctx(), "d1", "new"); }, "PATCH", "/v1/devices/d1",
       R"({"name":"new"})"},
      // An id is one path segment, whatever it holds: it cannot steer the request (and its
      // bearer token) to another route.
      {"hostile id", [&] { return c.DeleteDevice(Ctx(), "../me/password?x=1#y"); }, "DELETE",
       "/v1/devices/..%2Fme%2Fpassword%3Fx=1%23y", ""},
      {"switch without account",
       [&] { return err(c.SwitchSeat(Ctx(), "", "d1", "")); }, "POST", "/v1/seats/switch",
       R"({"device_id":"d1","device_label":""})"},
      {"switch", [&] { return err(c.SwitchSeat(Ctx(), "acc", "d1", "lab")); }, "POST",
       "/v1/seats/switch", R"({"device_id":"d1","device_label":"lab","account_id":"acc"})"},
      {"peek", [&] { JoinTarget t; return c.PeekJoin(Ctx(), "CODE", &t); }, "POST",
       "/v1/join/peek", R"({"code":"CODE"})"},
      {"join", [&] { JoinTarget t; return c.Join(Ctx(), "CODE", &t); }, "POST", "/v1/join",
       R"({"code":"CODE"})"},
      {"join requests", [&] { return err(c.JoinRequests(Ctx())); }, "GET", "/v1/join-requests", ""},
      {"approve", [&] { return c.AnswerJoin(Ctx(), "r 1", true); }, "POST",
       "/v1/join-requests/r%201/approve", ""},
      {"deny", [&] { return c.AnswerJoin(Ctx(), "r1", false); }, "DELETE", "/v1/join-requests/r1",
       ""},
      {"create link", [&] { return err(c.CreateJoinLink(Ctx(), "team", "member")); }, "POST",
       "/v1/join-links", R"({"name":"team","role":"member"})"},
      {"links", [&] { return err(c.JoinLinks(Ctx())); }, "GET", "/v1/join-links", ""},
      {"revoke", [&] { return c.RevokeJoinLink(Ctx(), "l/1"); }, "DELETE", "/v1/join-links/l%2F1",
       ""},
      {"tag", [&] { return c.SetMyTag(Ctx(), "me"); }, "PATCH", "/v1/me", R"({"tag":"me"})"},
      {"password", [&] { return c.ChangePassword(Ctx(), "old", "new", false); }, "POST",
       "/v1/me/password", R"({"current_password":"old","password":"new","end_sessions":false})"},
      {"org tag only", [&] { return c.UpdateOrg(Ctx(), "", "acme"); }, "PATCH", "/v1/org",
       R"({"tag":"acme"})"},
      {"org both", [&] { return c.UpdateOrg(Ctx(), "Acme", "acme"); }, "PATCH", "/v1/org",
       R"({"name":"Acme","tag":"acme"})"},
      {"org nothing", [&] { return c.UpdateOrg(Ctx(), "", ""); }, "PATCH", "/v1/org", "{}"},
      {"web token", [&] { ConsoleToken t; return c.WebToken(Ctx(), &t); }, "POST", "/v1/web-token",
       "{}"},
      {"seats", [&] { Seats s; return c.Seats(Ctx(), &s); }, "GET", "/v1/seats", ""},
      {"whoami", [&] { return err(c.AccountEmail(Ctx())); }, "GET", "/v1/whoami", ""},
      {"devices without self", [&] { return err(c.ListDevices(Ctx())); }, "GET", "/v1/devices", ""},
      {"turn", [&] { return err(c.TURNCredential(Ctx(), "d 1&x")); }, "GET",
       "/v1/turn-credentials?device_id=d+1%26x", ""},
  };
  for (const Case& k : cases) {
    Error e = k.call();
    EXPECT_FALSE(e) << k.name << ": " << e.Message();
    Seen s = srv.last();
    EXPECT_EQ(s.method, k.method) << k.name;
    EXPECT_EQ(s.target, k.target) << k.name;
    EXPECT_EQ(s.body, k.body) << k.name;
    EXPECT_EQ(s.content_type, k.body.empty() ? "" : "application/json") << k.name;
    EXPECT_EQ(s.authorization, "Bearer t") << k.name;
  }
  c.self = [] { return "me/1"; };
  ASSERT_TRUE(c.ListDevices(Ctx()));
  EXPECT_EQ(srv.last().target, "/v1/devices?for=me%2F1");
}

TEST(ClientTest, RefusalsBecomeErrorsCallersCanTell) {
  FakeServer srv;
  Client c(srv.URL());
  std::string big = "  " + std::string(5000, 'x') + std::string(5000, 'y');
  struct Case {
    Answer answer;
    int status;  // 0: ErrUnauthorized
    std::string body, message;
  };
  Case cases[] = {
      {{401, R"({"error":"bad token"})"}, 0, "", ""},
      {{500, big}, 500, std::string(4094, 'x'), std::string(4094, 'x')},
      {{422, R"( {"error":"name too long"} )"}, 422, R"({"error":"name too long"})",
       "name too long"},
      {{422, R"({"error":""})"}, 422, R"({"error":""})", R"({"error":""})"},
      {{503, "  down for maintenance\n"}, 503, "down for maintenance", "down for maintenance"},
      {{404, ""}, 404, "", "DELETE /v1/devices/d: server said 404: "},
      {{409, R"({"error":"name taken"})"}, 409, R"({"error":"name taken"})", "name taken"},
  };
  for (const Case& k : cases) {
    srv.Set("DELETE /v1/devices/d", k.answer);
    Error err = c.DeleteDevice(Ctx(), "d");
    ASSERT_TRUE(err);
    if (k.status == 0) {
      EXPECT_EQ(err, ErrUnauthorized);
      EXPECT_EQ(err.Message(), "unauthorized");
      continue;
    }
    const StatusError* se = base::As<StatusError>(err);
    ASSERT_NE(se, nullptr) << err.Message();
    EXPECT_EQ(se->Method, "DELETE");
    EXPECT_EQ(se->Path, "/v1/devices/d");
    EXPECT_EQ(se->Status, k.status);
    EXPECT_EQ(se->Body, k.body);
    EXPECT_EQ(se->Message(), k.message);
    EXPECT_EQ(err.Message(), "DELETE /v1/devices/d: server said " + std::to_string(k.status) +
                                 ": " + k.body);
    EXPECT_EQ(se->ClientFault(), k.status < 500);
    EXPECT_EQ(IsNameTaken(base::Errorf("register: %w", err)), k.status == 409);
  }
  // A refusal wrapped by a caller is still recognised.
  srv.Set("GET /v1/devices", {401, "{}"});
  auto list = c.ListDevices(Ctx());
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(base::Errorf("directory: %w", list.error()), ErrUnauthorized));
}

TEST(ClientTest, AnswersThatDoNotDecode) {
  FakeServer srv;
  Client c(srv.URL());
  struct Case {
    std::string body, want;
  };
  Case cases[] = {
      {"", "decode response: EOF"},
      {R"({"token":)", "decode response: unexpected EOF"},
      {"[1]", "decode response: json: cannot unmarshal array into Go value of type struct"},
      // One value is read; what follows it is not: here the token's second value.
      {R"({"token":""} {"token":"x"})", "server returned no token"},
      {R"({"token":5})",
       "decode response: json: cannot unmarshal number into Go struct field .token of type string"},
      {R"({"token":""})", "server returned no token"},
      {R"({})", "server returned no token"},
  };
  for (const Case& k : cases) {
    srv.Set("POST /v1/login", {200, k.body});
    auto token = c.Login(Ctx(), "a", "b", "c");
    ASSERT_FALSE(token) << k.body;
    EXPECT_EQ(token.error().Message(), k.want);
  }
  // An empty body is the end of the input, told by its identity.
  srv.Set("POST /v1/login", {200, ""});
  EXPECT_TRUE(base::Is(c.Login(Ctx(), "a", "b", "c").error(), base::kEOF));
  // Text after the one value, JSON or not, is no failure.
  for (const std::string trailing : {"\n", " garbage", "{\"token\":\"y\"}", "]"}) {
    srv.Set("POST /v1/login", {200, R"({"token":"x"})" + trailing});
    auto token = c.Login(Ctx(), "a", "b", "c");
    ASSERT_TRUE(token) << trailing << ": " << token.error().Message();
    EXPECT_EQ(*token, "x");
  }
  srv.Set("GET /v1/whoami", {200, R"({"email":"a@b.c"})"});
  auto ip = c.Whoami(Ctx());
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message(), "this server does not report the caller's address");
  EXPECT_EQ(*c.AccountEmail(Ctx()), "a@b.c");

  // A success body is bounded: a server cannot make the client buffer without end.
  Client capped(srv.URL(), {.max_answer_body = 1 << 16});
  srv.Set("GET /v1/devices", {200, R"({"devices":[],"pad":")" + std::string(1 << 16, 'x') + "\"}"});
  auto list = capped.ListDevices(Ctx());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Message().starts_with("decode response: ")) << list.error().Message();
}

TEST(ClientTest, ConnectionRefusedIsOneTry) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->LocalAddr().text;
  (void)(*l)->Close();
  Client c("http://" + addr);
  int stale = 0;
  c.on_stale_retry = [&](std::string_view) { ++stale; };
  Error err = c.DeleteDevice(Ctx(), "d");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("DELETE /v1/devices/d: ")) << err.Message();
  EXPECT_NE(err.Message().find("connection refused"), std::string::npos) << err.Message();
  EXPECT_EQ(stale, 0);
}

TEST(ClientTest, DeviceListAndOrganisationAnswers) {
  FakeServer srv;
  Client c(srv.URL());
  srv.Set("GET /v1/devices",
          {200, R"({"devices":[
            {"device_id":"d2","device_type":"LINUX","name":"laptop","tag":"acme","fingerprint":"F",
             "online":true,"version":"1.2","capabilities":["EXIT","rd"],
             "last_seen":"2025-03-04T05:06:07Z","admits":[]},
            {"device_id":"d1","name":"desk","capabilities":null,"extra":{"x":1}}]})"});
  auto list = c.ListDevices(Ctx());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const Device& a = (*list)[0];
  EXPECT_EQ(a.device_id, "d2");
  EXPECT_EQ(a.name, "laptop.acme");
  EXPECT_EQ(a.tag, "acme");
  EXPECT_TRUE(a.online);
  EXPECT_TRUE(a.HasCapability("EXIT"));
  EXPECT_FALSE(a.HasCapability("RD")) << "case counts";
  ASSERT_TRUE(a.last_seen);
  EXPECT_EQ(base::FormatRFC3339(*a.last_seen), "2025-03-04T05:06:07Z");
  ASSERT_TRUE(a.admits);
  EXPECT_TRUE(a.admits->empty()) << "present and empty";
  const Device& b = (*list)[1];
  EXPECT_EQ(b.name, "desk");
  EXPECT_FALSE(b.admits) << "absent";
  EXPECT_FALSE(b.last_seen);
  EXPECT_EQ(*EncodeDevice(b),
            R"({"device_id":"d1","device_type":"","name":"desk","fingerprint":"","online":false,)"
            R"("version":"","capabilities":[]})");

  srv.Set("POST /v1/join-links",
          {200, R"({"link_id":"l1","code":"AB12","link":"https://evil.example/j/AB12",)"
                R"("role":"member","expires_at":"2030-01-01T00:00:00Z"})"});
  auto link = c.CreateJoinLink(Ctx(), "n", "member");
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(link->link, srv.URL() + "/j/AB12") << "built from our own base address";
  EXPECT_EQ(*EncodeJoinLink(*link),
            R"({"link_id":"l1","code":"AB12","link":")" + srv.URL() +
                R"(/j/AB12","role":"member","expires_at":"2030-01-01T00:00:00Z"})");
  srv.Set("GET /v1/join-links",
          {200, R"({"links":[{"link_id":"l1","code":"AB12","link":"https://x/j/AB12","role":"m",)"
                R"("created_at":"0001-01-01T00:00:00Z","expires_at":"2030-01-01T00:00:00Z"}]})"});
  auto links = c.JoinLinks(Ctx());
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].link, "https://x/j/AB12") << "listed links stay as the server sent them";
  EXPECT_FALSE((*links)[0].created_at);

  srv.Set("POST /v1/web-token",
          {200, R"({"url":"https://c/","token":"w","account_id":"a","email":"e",)"
                R"("seats":[ {"b":1 , "a":2} ]})"});
  ConsoleToken t;
  ASSERT_FALSE(c.WebToken(Ctx(), &t));
  EXPECT_EQ(t.seats, R"([ {"b":1 , "a":2} ])") << "carried byte for byte";
  EXPECT_EQ(*EncodeConsoleToken(t),
            R"({"url":"https://c/","token":"w","account_id":"a","email":"e","seats":[{"b":1,"a":2}]})");
  t.seats.clear();
  EXPECT_EQ(*EncodeConsoleToken(t), R"({"url":"https://c/","token":"w","account_id":"a","email":"e"})");

  srv.Set("GET /v1/seats",
          {200, R"({"seats":[{"account_id":"p","role":"owner","kind":"personal"}],"current":"p",)"
                R"("pending":[{"account_id":"o","name":"Org","requested_at":"2025-01-01T00:00:00Z"}],)"
                R"("tag":"me"})"});
  Seats seats;
  ASSERT_FALSE(c.Seats(Ctx(), &seats));
  EXPECT_EQ(seats.current, "p");
  ASSERT_EQ(seats.seats.size(), 1u);
  EXPECT_EQ(seats.seats[0].kind, "personal");
  ASSERT_EQ(seats.pending.size(), 1u);
  EXPECT_EQ(seats.tag, "me");
  // What decoded before a failure is handed back with it.
  srv.Set("GET /v1/seats", {200, R"({"current":"p","tag":"me","seats":5})"});
  Seats partial;
  Error err = c.Seats(Ctx(), &partial);
  EXPECT_TRUE(err);
  srv.Set("GET /v1/seats", {404, "404 page not found"});
  err = c.Seats(Ctx(), &partial);
  ASSERT_TRUE(base::As<StatusError>(err));
  EXPECT_EQ(base::As<StatusError>(err)->Status, 404);

  // A join target comes back beside its error: what decoded, or nothing after a refusal.
  struct JoinCase {
    std::string name;
    Answer answer;
    JoinTarget want;
    bool fails;
  };
  const JoinCase joins[] = {
      {"answered", {200, R"({"account_id":"o","name":"Org"} trailing)"}, {"o", "Org"}, false},
      {"a member of the wrong kind", {200, R"({"account_id":5,"name":"Org"})"}, {"", "Org"}, true},
      {"refused", {404, R"({"error":"no such code"})"}, {}, true},
  };
  for (const JoinCase& k : joins) {
    SCOPED_TRACE(k.name);
    srv.Set("POST /v1/join/peek", k.answer);
    srv.Set("POST /v1/join", k.answer);
    JoinTarget peeked, joined;
    EXPECT_EQ(static_cast<bool>(c.PeekJoin(Ctx(), "CODE", &peeked)), k.fails);
    EXPECT_EQ(static_cast<bool>(c.Join(Ctx(), "CODE", &joined)), k.fails);
    EXPECT_EQ(peeked, k.want);
    EXPECT_EQ(joined, k.want);
  }

  srv.Set("POST /v1/seats/switch", {200, R"({"account_id":"o"})"});
  auto sw = c.SwitchSeat(Ctx(), "o", "d1", "");
  ASSERT_FALSE(sw);
  EXPECT_EQ(sw.error().Message(), "server returned no token");
}

TEST(JoinCodeOfTest, TakesTheCodeOutOfWhatWasPasted) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"AB12", "AB12"},
      {"  AB12\n", "AB12"},
      {"https://ctl.example/j/AB12", "AB12"},
      {"https://ctl.example/j/AB12?utm=x", "AB12"},
      {"https://ctl.example/j/AB12#frag", "AB12"},
      {"https://ctl.example/j/AB12/", "AB12"},
      {"https://ctl.example/j/x/j/CD34?q", "CD34"},
      {"https://ctl.example/other", "https:"},
      {"a/b", "a"},
      {"", ""},
      {"Ab-12", "Ab-12"},
  };
  for (const Case& k : cases) EXPECT_EQ(JoinCodeOf(k.in), k.want) << k.in;
}

// The stale-connection rule on a virtual clock: with more than 20 s left the first try has 10 s;
// when they run out, the pool is dropped and the request is sent again, fresh.
TEST(ClientTest, StaleRetryWith25SecondsLeft) {
  FakeServer srv;
  base::VirtualClock clock;
  Client c(srv.URL(), {.clock = &clock});
  std::atomic<int> token_reads = 0;
  c.token = [&] { return "tok-" + std::to_string(++token_reads); };
  std::vector<std::string> stale;
  c.on_stale_retry = [&](std::string_view path) { stale.emplace_back(path); };
  srv.Set("PATCH /v1/devices/d1", {200, "{}"});

  // A first request leaves a kept-alive connection in the pool.
  ASSERT_FALSE(c.RenameDevice(Ctx(), "d1", "warm"));
  const std::string first_conn = srv.last().remote;

  srv.Hold("PATCH /v1/devices/d1", 1);
  auto [ctx, cancel] = base::WithTimeout(Ctx(), std::chrono::seconds(25), clock);
  Error result;
  base::TaskHandle call = base::Go("rename", [&, ctx = ctx] {
    result = c.RenameDevice(ctx, "d1", "again");
  });
  ASSERT_TRUE(srv.WaitFor(2));
  EXPECT_TRUE(stale.empty());
  clock.Advance(std::chrono::seconds(10));
  call.Join();
  cancel();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(stale, std::vector<std::string>{"/v1/devices/d1"});
  std::vector<Seen> seen = srv.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].body, R"({"name":"again"})") << "the same body again";
  EXPECT_EQ(seen[1].authorization, "Bearer tok-2");
  EXPECT_EQ(seen[2].authorization, "Bearer tok-3") << "the token is read afresh";
  EXPECT_EQ(seen[1].remote, first_conn) << "the first try reused the pooled connection";
  EXPECT_NE(seen[2].remote, first_conn) << "the retry dialled a fresh one";
}

TEST(ClientTest, NoRetryWith20SecondsLeft) {
  FakeServer srv;
  base::VirtualClock clock;
  Client c(srv.URL(), {.clock = &clock});
  int stale = 0;
  c.on_stale_retry = [&](std::string_view) { ++stale; };
  srv.Hold("GET /v1/devices", 5);
  auto [ctx, cancel] = base::WithTimeout(Ctx(), std::chrono::seconds(20), clock);
  base::Result<std::vector<Device>> result;
  base::TaskHandle call = base::Go("list", [&, ctx = ctx] { result = c.ListDevices(ctx); });
  ASSERT_TRUE(srv.WaitFor(1));
  clock.Advance(std::chrono::seconds(10));
  // Still waiting: the single try is bounded by the caller's 20 s alone.
  EXPECT_FALSE(call.JoinFor(std::chrono::milliseconds(200)));
  clock.Advance(std::chrono::seconds(10));
  call.Join();
  cancel();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kDeadlineExceeded)) << result.error().Message();
  EXPECT_TRUE(result.error().Message().starts_with("GET /v1/devices: ")) << result.error().Message();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(srv.count(), 1u);
}

TEST(ClientTest, TURNCredentialCache) {
  FakeServer srv;
  base::VirtualClock clock;
  Client c(srv.URL(), {.clock = &clock});
  const std::string key = "GET /v1/turn-credentials?device_id=d1";

  // 503: no relay for five minutes, without asking again and without an error.
  srv.Set(key, {503, "no TURN"});
  for (int i = 0; i < 3; ++i) {
    auto t = c.TURNCredential(Ctx(), "d1");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_FALSE(t->available);
    EXPECT_EQ(t->credential, protocol::TURNCredential{});
  }
  EXPECT_EQ(srv.count(), 1u);
  clock.Advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  ASSERT_TRUE(c.TURNCredential(Ctx(), "d1"));
  EXPECT_EQ(srv.count(), 1u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c.TURNCredential(Ctx(), "d1"));
  EXPECT_EQ(srv.count(), 2u);
  // InvalidateTURN ends the mark at once.
  c.InvalidateTURN();
  srv.Set(key, {200, R"({"username":"u","password":"p","ttl":86400,"uris":["turn:h:3478"]})"});
  auto t = c.TURNCredential(Ctx(), "d1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->available);
  EXPECT_EQ(t->credential.username, "u");
  EXPECT_EQ(t->credential.uris, std::vector<std::string>{"turn:h:3478"});
  EXPECT_EQ(srv.count(), 3u);

  // A day-long credential is reused for 23 hours.
  clock.Advance(std::chrono::hours(23) - std::chrono::seconds(1));
  ASSERT_TRUE(c.TURNCredential(Ctx(), "d1")->available);
  EXPECT_EQ(srv.count(), 3u);
  // Then fetched again; a failure then leaves the cache as it was and asks again next time.
  srv.Set(key, {500, "boom"});
  clock.Advance(std::chrono::seconds(1));
  auto failed = c.TURNCredential(Ctx(), "d1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(base::As<StatusError>(failed.error())->Status, 500);
  EXPECT_EQ(srv.count(), 4u);
  // A ten-minute credential is fetched on every call.
  srv.Set(key, {200, R"({"username":"u2","password":"p","ttl":600,"uris":[]})"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.TURNCredential(Ctx(), "d1")->credential.username, "u2");
  EXPECT_EQ(srv.count(), 7u);
  // 401 is an error, not "unavailable".
  c.InvalidateTURN();
  srv.Set(key, {401, ""});
  auto unauth = c.TURNCredential(Ctx(), "d1");
  ASSERT_FALSE(unauth);
  EXPECT_EQ(unauth.error(), ErrUnauthorized);
}

TEST(ClientTest, ConcurrentTURNCallersShareOneFetch) {
  FakeServer srv;
  base::VirtualClock clock;
  Client c(srv.URL(), {.clock = &clock});
  const std::string key = "GET /v1/turn-credentials?device_id=d1";
  srv.Set(key, {503, ""});
  srv.Hold(key, 1);
  std::vector<base::TaskHandle> calls;
  std::atomic<int> unavailable = 0;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(base::Go("turn", [&] {
      auto t = c.TURNCredential(Ctx(), "d1");
      if (t && !t->available) ++unavailable;
    }));
  }
  ASSERT_TRUE(srv.WaitFor(1));
  // The held fetch runs out of its first 10 s and is tried again, answering 503; the others
  // waited on the lock and find that answer in the cache.
  clock.Advance(std::chrono::seconds(10));
  for (auto& call : calls) call.Join();
  EXPECT_EQ(unavailable, 4);
  EXPECT_EQ(srv.count(), 2u);
}

// HTTPS through a TLS front with a certificate from a CA made for the test.
class TLSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "client-tls-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    std::string failed = base::http::testing::MakeTestCertificates(dir_, "DNS:localhost");
    ASSERT_EQ(failed, "");
    std::string port = srv_.addr().substr(srv_.addr().rfind(':') + 1);
    ASSERT_TRUE(front_.Start({"node", std::string(VANTREL_SOURCE_DIR) + "/tests/node/tls_front.js",
                              dir_ + "/s.pem", dir_ + "/s.key", port}));
    auto line = front_.ReadLine();
    ASSERT_TRUE(line && line->starts_with("port ")) << line.value_or("(nothing)");
    port_ = line->substr(5);
  }
  void TearDown() override {
    front_.Kill();
    std::filesystem::remove_all(dir_);
  }

  FakeServer srv_;
  std::string dir_, port_;
  base::http::testing::Peer front_;
};

TEST_F(TLSClientTest, VerifiesTheChainAndTheHost) {
  srv_.Set("GET /v1/whoami", {200, R"({"ip":"127.0.0.1","email":"a@b.c"})"});
  Client good("https://localhost:" + port_ + "/", {.ca_file = dir_ + "/ca.pem"});
  good.token = [] { return "secret"; };
  auto ip = good.Whoami(Ctx());
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(*ip, "127.0.0.1");
  EXPECT_EQ(srv_.last().authorization, "Bearer secret");

  // The system's roots do not know the test CA; the certificate names localhost, not the
  // address.
  const size_t before = srv_.count();
  for (Client* c : {new Client("https://localhost:" + port_),
                    new Client("https://127.0.0.1:" + port_, {.ca_file = dir_ + "/ca.pem"})}) {
    std::unique_ptr<Client> owned(c);
    c->token = [] { return "secret"; };
    auto r = c->Whoami(Ctx());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::As<base::net::CertificateError>(r.error())) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("GET /v1/whoami: ")) << r.error().Message();
  }
  EXPECT_EQ(srv_.count(), before) << "no request, and so no token, went out";
}

}  // namespace
}  // namespace vantrel::client
