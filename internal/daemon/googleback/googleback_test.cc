#include "internal/daemon/googleback/googleback.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/http/header.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/text.h"

namespace vantrel::googleback {
namespace {

using base::Error;
using namespace std::chrono_literals;

// True once the server's task for the connection from local port `client` waits behind an
// earlier return: by then it has read its request and will be served.
bool ReturnWaiting(uint16_t client) {
  const std::string name = "http conn 127.0.0.1:" + std::to_string(client);
  for (const base::TaskInfo& t : base::LiveTasks()) {
    if (t.name == name && t.step == "google sign-in: wait for the return before this one") {
      return true;
    }
  }
  return false;
}

// A control server stand-in that answers the start address with a fixed status and counts the
// requests it got.
class StartServer {
 public:
  explicit StartServer(int status) {
    srv_ = base::http::Server::New(
        [this, status](base::http::ResponseWriter& w, base::http::Request& r) {
          {
            std::lock_guard lk(mu_);
            paths_.push_back(r.url.RequestURI());
          }
          if (status == 302) w.header().Set("Location", "https://accounts.example/o/oauth2");
          w.WriteHeader(status);
        });
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    url_ = "http://" + (*l)->LocalAddr().text;
    serve_ = base::Go("start server", [s = srv_, l = *l] { (void)s->Serve(l); });
  }
  ~StartServer() {
    (void)srv_->Close();
    serve_.Join();
  }
  const std::string& url() const { return url_; }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  std::shared_ptr<base::http::Server> srv_;
  base::TaskHandle serve_;
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST(OfferedTest, AnswersOfTheStartAddress) {
  struct Case {
    int status;
    Error want;
  } cases[] = {{302, Error()}, {404, ErrNotOffered}, {500, Error()}, {200, Error()}};
  for (const Case& c : cases) {
    StartServer server(c.status);
    // A trailing slash on the server address makes no double slash; the redirect is not followed.
    EXPECT_EQ(Offered(base::Background(), nullptr, server.url() + "/"), c.want) << c.status;
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/auth/google/start"});
  }
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string gone = "http://" + (*l)->LocalAddr().text;
  (void)(*l)->Close();
  auto http = std::make_shared<base::http::Client>();
  Error err = Offered(base::Background(), http, gone);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("google login: ask the server: ")) << err.Message();
}

struct Answer {
  int status = 0;
  std::string body, content_type, cache_control, location;
};

Answer Get(const std::string& url, const std::string& lang = "") {
  base::http::Client http;  // follows no redirect
  base::http::Request req;
  req.url = *base::http::URL::Parse(url);
  if (!lang.empty()) req.header.Set("Accept-Language", lang);
  auto resp = http.Do(std::move(req));
  if (!resp) return {};
  Answer a{resp->status, *base::http::ReadBody(*resp), resp->header.Get("Content-Type"),
           resp->header.Get("Cache-Control"), resp->header.Get("Location")};
  return a;
}

std::string Sha256URL(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return base::text::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(d), n));
}

// What a flow's Finish was called with.
struct Finished {
  std::mutex mu;
  int calls = 0;
  std::string code, verifier, redirect;
};

Finish Recorder(std::shared_ptr<Finished> f, Error result = Error()) {
  return [f, result](const base::Context& ctx, const std::string& code, const std::string& verifier,
                     const std::string& redirect) {
    EXPECT_FALSE(ctx.Err());
    std::lock_guard lk(f->mu);
    ++f->calls;
    f->code = code;
    f->verifier = verifier;
    f->redirect = redirect;
    return result;
  };
}

// The flow's result; then waits for the flow to wind down, so no task of it outlives the test.
Error Result(const std::shared_ptr<Flow>& flow) {
  std::optional<Error> got;
  base::Select({base::OnRecv(flow->Done(), got), base::OnTimeout(10s)});
  EXPECT_TRUE(got.has_value());
  flow->Wait();
  return got.value_or(base::NewError("no result"));
}

TEST(FlowTest, BrowserRoundTrip) {
  auto fin = std::make_shared<Finished>();
  auto flow = Start(base::Background(), "https://ctl.example/", Recorder(fin));
  ASSERT_TRUE(flow) << flow.error().Message();
  const std::string& url = (*flow)->URL;
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  auto parsed = base::http::URL::Parse(url);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->path.starts_with("/go/"));
  EXPECT_EQ(parsed->path.size(), 4u + 16u);
  std::string local = "http://" + parsed->host;

  // The short address sends the browser on to the server with the PKCE query, keys sorted.
  Answer go = Get(url);
  EXPECT_EQ(go.status, 302);
  const std::string prefix = "https://ctl.example/auth/google/start?";
  ASSERT_TRUE(go.location.starts_with(prefix)) << go.location;
  auto query = base::http::Values::Parse(go.location.substr(prefix.size()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : query) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code_challenge", "code_challenge_method",
                                            "redirect_uri", "state"}));
  EXPECT_EQ(query.Get("code_challenge_method"), "S256");
  EXPECT_EQ(query.Get("redirect_uri"), local + "/oauth");
  std::string state = query.Get("state");
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(Get(local + "/elsewhere").status, 404);

  // A wrong or missing state is refused and leaves the flow waiting.
  Answer wrong = Get(local + "/oauth?state=nope&code=c1");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("Could not sign in. Please try again in Vantrel."), std::string::npos);
  EXPECT_EQ(Get(local + "/oauth?code=c1").status, 400);
  EXPECT_EQ((*flow)->Done()->Len(), 0u);

  Answer good = Get(local + "/oauth?code=the-code&state=" + state);
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(good.cache_control, "no-store");
  EXPECT_NE(good.body.find("You are signed in. Close this tab and return to Vantrel."),
            std::string::npos);
  EXPECT_NE(good.body.find("<title>Vantrel</title>"), std::string::npos);
  EXPECT_EQ(Result(*flow), Error());
  std::lock_guard lk(fin->mu);
  EXPECT_EQ(fin->calls, 1);
  EXPECT_EQ(fin->code, "the-code");
  EXPECT_EQ(fin->redirect, local + "/oauth");
  EXPECT_EQ(fin->verifier.size(), 43u);
  EXPECT_EQ(query.Get("code_challenge"), Sha256URL(fin->verifier));
}

TEST(FlowTest, ServerWordsEndTheFlowWithoutFinish) {
  struct Case {
    const char* word;
    Error want;
    const char* lang;
    const char* sentence;
  } cases[] = {
      {"access_denied", ErrDenied, "", "Google sign-in was cancelled. You may close this tab."},
      {"access_denied", ErrDenied, "ko-KR,ko;q=0.9",
       "Google 로그인을 취소했습니다. 이 창을 닫아도 됩니다."},
      {"signup_closed", ErrSignupClosed, "en-US,ko;q=0.8",
       "There is no Vantrel account for this Google address, and new signups are not open yet."},
      {"email_unverified", ErrUnverified, "KO",
       "Google 이 이 메일 주소를 확인하지 않았습니다. 다른 Google 계정으로 해 주세요."},
      {"something_else", ErrServer, "", "Could not sign in. Please try again in Vantrel."},
  };
  for (const Case& c : cases) {
    auto fin = std::make_shared<Finished>();
    auto flow = Start(base::Background(), "http://127.0.0.1:1", Recorder(fin));
    ASSERT_TRUE(flow);
    Answer go = Get((*flow)->URL);
    auto query = base::http::Values::Parse(go.location.substr(go.location.find('?') + 1));
    std::string local = query.Get("redirect_uri");
    Answer a = Get(local + "?error=" + c.word + "&state=" + query.Get("state"), c.lang);
    EXPECT_EQ(a.status, 200) << c.word;
    EXPECT_NE(a.body.find(c.sentence), std::string::npos) << c.word << " " << a.body;
    EXPECT_EQ(Result(*flow), c.want) << c.word;
    std::lock_guard lk(fin->mu);
    EXPECT_EQ(fin->calls, 0);
  }
}

TEST(FlowTest, OneResultPerFlowAndEscapedPages) {
  // Finish holds the first good return until a second one is waiting behind it.
  base::Signal release;
  std::atomic<int> calls{0};
  Finish finish = [&](const base::Context&, const std::string&, const std::string&,
                      const std::string&) {
    ++calls;
    release.Wait();
    return base::NewError("the device name <laptop> & more is taken");
  };
  Page page = [](const Error& result, bool) { return result ? result.Message() : "ok"; };
  auto flow = Start(base::Background(), "http://127.0.0.1:1", finish, page);
  ASSERT_TRUE(flow);
  Answer go = Get((*flow)->URL);
  auto query = base::http::Values::Parse(go.location.substr(go.location.find('?') + 1));
  std::string ret = query.Get("redirect_uri") + "?code=x&state=" + query.Get("state");

  Answer first;
  base::TaskHandle a = base::Go("first return", [&] { first = Get(ret); });
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);
  // The second return is on the wire before the first is answered; it waits behind the lock.
  auto target = base::http::URL::Parse(ret);
  auto conn = base::net::Dial(base::Background(), "tcp", target->host);
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->Write("GET " + target->RequestURI() + " HTTP/1.1\r\nHost: " + target->host +
                              "\r\n\r\n"));
  // Let its task read the request, after which it is served: one that only starts after the
  // server began to shut down is closed unserved, as a browser's late return would be.
  const uint16_t client_port = (*conn)->LocalAddr().IPPort()->Port();
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool waiting;
  while (!(waiting = ReturnWaiting(client_port)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(waiting) << base::DumpTasks();
  release.Raise();
  a.Join();
  auto raw = base::http::ReadResponse(*conn);
  ASSERT_TRUE(raw) << raw.error().Message();
  Answer second;
  second.status = raw->response.status;
  second.body = *base::http::ReadBody(raw->response);
  (void)(*conn)->Close();
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("the device name &lt;laptop&gt; &amp; more is taken"),
            std::string::npos)
      << first.body;
  EXPECT_EQ(second.status, 400);
  EXPECT_NE(second.body.find(ErrServer.Message()), std::string::npos) << second.body;
  Error result = Result(*flow);
  EXPECT_EQ(result.Message(), "the device name <laptop> & more is taken");
  EXPECT_EQ(calls.load(), 1);
}

TEST(FlowTest, TimeLimitAndCallerEnd) {
  base::VirtualClock clock;
  auto flow = Start(base::Background(), "http://127.0.0.1:1", nullptr, nullptr, clock);
  ASSERT_TRUE(flow);
  std::string hostport = base::http::URL::Parse((*flow)->URL)->host;
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(Wait - 1s);
  EXPECT_EQ((*flow)->Done()->Len(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(Result(*flow), ErrTimeout);
  // The result comes after the server shut down: the port no longer answers.
  EXPECT_FALSE(base::net::Dial(base::Background(), "tcp", hostport));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto ended = Start(ctx, "http://127.0.0.1:1", nullptr);
  ASSERT_TRUE(ended);
  cancel();
  EXPECT_EQ(Result(*ended), base::kCanceled);
}

TEST(RandomTest, Shape) {
  auto a = random();
  auto b = random();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

}  // namespace
}  // namespace vantrel::googleback
