#include "internal/daemon/googleback/googleback.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <map>
#include <utility>

#include "base/format.h"
#include "base/http/header.h"
#include "base/net/conn.h"
#include "base/random.h"
#include "base/task.h"
#include "base/text.h"

namespace vantrel::googleback {

using base::Error;
using base::Result;

namespace {

// The words the server may put in the return's "error" value. Built once, then only read.
const std::map<std::string, Error, std::less<>>& serverWords() {
  static const auto* words = new std::map<std::string, Error, std::less<>>{
      {"access_denied", ErrDenied},
      {"signup_closed", ErrSignupClosed},
      {"email_unverified", ErrUnverified},
      {"server_error", ErrServer},
  };
  return *words;
}

std::string TrimSlash(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

std::string Challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base::text::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The steps a return's task reports while it waits for an earlier return and once it is served.
constexpr std::string_view kWaitingStep = "google sign-in: wait for the return before this one";
constexpr std::string_view kReturnStep = "google sign-in: serve the return";

// What the flow's tasks share.
struct State {
  std::string verifier, state, redirect, start;
  Finish finish;
  Page page;
  base::Context ctx;  // the flow's: ends after Wait, with the caller's, or when the flow ends
  base::CancelFunc cancel;
  std::shared_ptr<base::Chan<Error>> done;
  base::Once ended_once;

  std::mutex mu;       // serialises returns, held through Finish
  bool ended = false;  // guarded by mu: a good return was accepted

  // The flow's end: runs once, never waits.
  void End(const Error& result) {
    ended_once.Do([&] {
      done->TrySend(result);
      cancel();
    });
  }

  std::string Sentence(const Error& result, bool korean) const {
    return page ? page(result, korean) : DefaultPage(result, korean);
  }

  void Return(base::http::ResponseWriter& w, base::http::Request& r) {
    bool korean = base::text::ToLower(r.header.Get("Accept-Language")).starts_with("ko");
    base::http::Values q = r.url.Query();
    // Where a return stands shows in the task list: one may wait here while another finishes.
    base::SetStep(kWaitingStep);
    std::lock_guard lk(mu);
    base::SetStep(kReturnStep);
    if (ended || ctx.Err() || !SameSecret(q.Get("state"), state)) {
      // A stray or late request (also one that comes while a flow that ran out of time shuts
      // down) neither ends the flow nor reaches Finish.
      show(w, 400, Sentence(ErrServer, korean));
      return;
    }
    ended = true;
    Error result;
    if (std::string word = q.Get("error"); !word.empty()) {
      result = errorOfWord(word);
    } else {
      result = finish ? finish(ctx, q.Get("code"), verifier, redirect) : Error();
    }
    show(w, 200, Sentence(result, korean));
    End(result);
  }
};

}  // namespace

Error errorOfWord(std::string_view word) {
  auto it = serverWords().find(word);
  return it == serverWords().end() ? ErrServer : it->second;
}

std::string DefaultPage(const Error& result, bool korean) {
  if (!result) {
    return korean ? "로그인되었습니다. 이 창을 닫고 Vantrel 로 돌아가세요."
                  : "You are signed in. Close this tab and return to Vantrel.";
  }
  if (base::Is(result, ErrDenied)) {
    return korean ? "Google 로그인을 취소했습니다. 이 창을 닫아도 됩니다."
                  : "Google sign-in was cancelled. You may close this tab.";
  }
  if (base::Is(result, ErrSignupClosed)) {
    return korean ? "이 Google 주소로 된 Vantrel 계정이 없습니다. 아직 새 가입은 열리지 않았습니다."
                  : "There is no Vantrel account for this Google address, and new signups are not "
                    "open yet.";
  }
  if (base::Is(result, ErrUnverified)) {
    return korean ? "Google 이 이 메일 주소를 확인하지 않았습니다. 다른 Google 계정으로 해 주세요."
                  : "Google has not verified this address. Please use another Google account.";
  }
  return korean ? "로그인하지 못했습니다. Vantrel 에서 다시 해 주세요."
                : "Could not sign in. Please try again in Vantrel.";
}

void show(base::http::ResponseWriter& w, int status, std::string_view sentence) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>Vantrel</title></head>\n<body><p style=\"font:16px sans-serif;margin:2em;"
      "line-height:1.6\">";
  page += base::text::HtmlEscape(sentence);
  page += "</p></body></html>\n";
  // A browser that went away misses the page; the flow's result stands all the same.
  (void)w.Write(page);
}

Result<std::string> random() {
  uint8_t bytes[32];
  if (Error err = base::CryptoRandom(bytes)) return base::Fail(err);
  return base::text::Base64RawURLEncode(std::span<const uint8_t>(bytes));
}

Error Offered(const base::Context& ctx, const std::shared_ptr<base::http::Client>& http,
              std::string_view server) {
  base::http::ClientOptions opts;
  if (http) {
    opts = http->options();
  } else {
    opts.timeout = std::chrono::seconds(10);
  }
  opts.max_redirects = 0;  // the first answer is the result
  base::http::Client once(opts);
  base::http::Request req;
  auto url = base::http::URL::Parse(TrimSlash(server) + "/auth/google/start");
  if (!url) return base::Errorf("google login: ask the server: %w", url.error());
  req.url = std::move(*url);
  req.ctx = ctx;
  Result<base::http::Response> resp = once.Do(std::move(req));
  if (!resp) return base::Errorf("google login: ask the server: %w", resp.error());
  (void)resp->body->Close();  // only the status matters
  if (resp->status == 404) return ErrNotOffered;
  return {};
}

Result<std::shared_ptr<Flow>> Start(const base::Context& ctx, std::string_view server,
                                    Finish finish, Page page, base::Clock& clock) {
  auto listener = base::net::Listen("tcp", "127.0.0.1:0");
  if (!listener) return base::Fail(base::Errorf("google login: listen: %w", listener.error()));
  std::string addr = (*listener)->LocalAddr().text;

  Result<std::string> verifier = random(), state = random(), short_id = random();
  for (const auto* r : {&verifier, &state, &short_id}) {
    if (!*r) {
      (void)(*listener)->Close();
      return base::Fail(base::Errorf("google login: draw a random value: %w", r->error()));
    }
  }

  auto st = std::make_shared<State>();
  st->verifier = std::move(*verifier);
  st->state = std::move(*state);
  st->redirect = "http://" + addr + "/oauth";
  base::http::Values query;  // added in sorted key order
  query.Add("code_challenge", Challenge(st->verifier));
  query.Add("code_challenge_method", "S256");
  query.Add("redirect_uri", st->redirect);
  query.Add("state", st->state);
  st->start = TrimSlash(server) + "/auth/google/start?" + query.Encode();
  st->finish = std::move(finish);
  st->page = std::move(page);
  st->done = base::MakeChan<Error>(1);
  std::tie(st->ctx, st->cancel) = base::WithTimeout(ctx, Wait, clock);

  std::string short_path = "/go/" + short_id->substr(0, 16);
  base::http::ServeMux mux;
  mux.Handle("GET " + short_path, [st](base::http::ResponseWriter& w, base::http::Request&) {
    w.header().Set("Location", st->start);
    w.WriteHeader(302);
  });
  mux.Handle("GET /oauth",
             [st](base::http::ResponseWriter& w, base::http::Request& r) { st->Return(w, r); });
  base::http::ServerOptions sopts;
  sopts.read_header_timeout = std::chrono::seconds(10);
  auto srv = base::http::Server::New(mux.AsHandler(), sopts);
  base::TaskHandle serving =
      base::Go("google sign-in server", [srv, l = *listener] { (void)srv->Serve(l); });

  base::Context caller = ctx;
  base::TaskHandle watcher = base::Go("google sign-in watcher", [st, srv, serving, caller] {
    st->ctx.Done().Wait();
    // Open exchanges (the answer to a good return among them) get a short grace.
    auto [grace, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
    (void)srv->Shutdown(grace);  // past the grace, Close cuts what is left
    cancel();
    (void)srv->Close();
    serving.Join();
    bool timed_out = st->ctx.Err() == base::kDeadlineExceeded;
    st->End(timed_out ? ErrTimeout : caller.Err());
  });

  return std::make_shared<Flow>("http://" + addr + short_path, st->done, std::move(watcher));
}

}  // namespace vantrel::googleback
