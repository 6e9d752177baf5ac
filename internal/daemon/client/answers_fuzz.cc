// Fuzzes the client's handling of the control server's answers, through a real exchange: a
// server on loopback answers each request with the status and body the input gives, and a fresh
// client makes the request the input picks, so that the decoders written inside the requests
// (sign-in, registration, whoami, TURN credentials, seats and seat switches, join targets,
// requests and links, the console token) read what a broken or hostile server could send.
// Whatever comes: 401 is ErrUnauthorized; other refusals are a StatusError with the status and
// the body; a success decodes or fails with "decode response"; and what decodes can be passed on
// in the daemon's own records.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/client/client.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/threads.h"

using namespace vantrel;
using client::Client;

namespace {

struct Answer {
  int status = 200;
  std::string body;
};

std::mutex g_mu;
Answer g_answer;  // guarded by g_mu

// The control server for the whole run; never stopped.
std::string ServerURL() {
  static const std::string url = [] {
    auto server = base::http::Server::New([](base::http::ResponseWriter& w, base::http::Request&) {
      Answer a;
      {
        std::lock_guard lk(g_mu);
        a = g_answer;
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    });
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    if (!l) std::abort();
    const std::string addr = (*l)->LocalAddr().text;
    base::Go("fuzz control server", [server, l = *l] { (void)server->Serve(l); });
    return "http://" + addr;
  }();
  return url;
}

// A refusal must say what the server said.
void CheckRefusal(const base::Error& err, const Answer& a) {
  if (a.status == 401) {
    if (!base::Is(err, client::ErrUnauthorized)) std::abort();
    return;
  }
  const auto* se = base::As<client::StatusError>(err);
  if (se == nullptr || se->Status != a.status || se->Body.size() > client::kMaxErrorBody) {
    std::abort();
  }
  const std::string_view sent = std::string_view(a.body).substr(0, client::kMaxErrorBody);
  if (se->Body != base::text::TrimSpace(sent)) std::abort();
  (void)se->Message();
  (void)err.Message();
}

// Checks the outcome of one request: a refusal for a status outside 2xx, else success or a
// decoding failure.
void Check(const base::Error& err, const Answer& a) {
  if (a.status < 200 || a.status > 299) {
    if (!err) std::abort();
    CheckRefusal(err, a);
  }
}

template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

void Request(Client& c, uint32_t which, const Answer& a) {
  const base::Context ctx = base::Background();
  switch (which) {
    case 0: {
      auto r = c.Login(ctx, "a@example.com", "pw", "laptop");
      Check(ErrorOf(r), a);
      if (r && r->empty()) std::abort();
      break;
    }
    case 1: {
      auto r = c.LoginGoogle(ctx, "code", "verifier", "http://127.0.0.1/cb", "laptop");
      Check(ErrorOf(r), a);
      if (r && r->token.empty()) std::abort();
      break;
    }
    case 2:
      Check(ErrorOf(c.RegisterDevice(ctx, "LINUX", "laptop", "fp", {"sessions"}, "1.0")), a);
      break;
    case 3: {
      auto r = c.ListDevices(ctx);
      Check(ErrorOf(r), a);
      if (r) {
        for (const client::Device& d : *r) {
          if (!client::EncodeDevice(d)) std::abort();
        }
      }
      break;
    }
    case 4:
      Check(ErrorOf(c.Whoami(ctx)), a);
      break;
    case 5:
      Check(ErrorOf(c.AccountEmail(ctx)), a);
      break;
    case 6: {
      auto r = c.TURNCredential(ctx, "device-1");
      if (a.status == 503) {
        if (!r || r->available) std::abort();
        break;
      }
      Check(ErrorOf(r), a);
      if (r && !r->available) std::abort();
      break;
    }
    case 7: {
      client::Seats seats;
      base::Error err = c.Seats(ctx, &seats);
      Check(err, a);
      if (!client::EncodeSeats(seats)) std::abort();
      break;
    }
    case 8: {
      auto r = c.SwitchSeat(ctx, "account-2", "device-1", "laptop");
      Check(ErrorOf(r), a);
      if (r && r->token.empty()) std::abort();
      break;
    }
    case 9:
    case 10: {
      client::JoinTarget t;
      base::Error err = which == 9 ? c.PeekJoin(ctx, "CODE", &t) : c.Join(ctx, "CODE", &t);
      Check(err, a);
      if (!client::EncodeJoinTarget(t)) std::abort();
      break;
    }
    case 11: {
      auto r = c.JoinRequests(ctx);
      Check(ErrorOf(r), a);
      if (r && !client::EncodeJoinRequests(*r)) std::abort();
      break;
    }
    case 12: {
      auto r = c.CreateJoinLink(ctx, "team", "member");
      Check(ErrorOf(r), a);
      if (r) {
        if (!r->code.empty() && r->link != c.base_url() + "/j/" + r->code) std::abort();
        if (!client::EncodeJoinLink(*r)) std::abort();
      }
      break;
    }
    case 13: {
      auto r = c.JoinLinks(ctx);
      Check(ErrorOf(r), a);
      if (r) {
        for (const client::JoinLink& l : *r) {
          if (!client::EncodeJoinLink(l)) std::abort();
        }
      }
      break;
    }
    case 14: {
      client::ConsoleToken token;
      base::Error err = c.WebToken(ctx, &token);
      Check(err, a);
      if (!err && !client::EncodeConsoleToken(token)) std::abort();
      break;
    }
    default: {  // requests whose success carries nothing to read
      base::Error err = c.SetMyTag(ctx, "tag");
      Check(err, a);
      if (!err && (a.status < 200 || a.status > 299)) std::abort();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr int kStatuses[] = {200, 201, 204, 299, 400, 401, 403, 404, 409, 500, 503, 302};
  fuzz::FuzzInput in(data, size);
  const uint32_t which = in.Pick(16);
  Answer a;
  a.status = kStatuses[in.Pick(static_cast<uint32_t>(std::size(kStatuses)))];
  a.body = std::string(in.Rest());
  {
    std::lock_guard lk(g_mu);
    g_answer = a;
  }
  const std::string url = ServerURL();
  const size_t threads = fuzz::ThreadCount();
  {
    // A fresh client each time: nothing (the TURN cache, pooled connections) carries over.
    Client c(url);
    c.token = [] { return std::string("token"); };
    c.self = [] { return std::string("device-1"); };
    Request(c, which, a);
  }
  // The server's task for the connection ends once the client has closed it.
  fuzz::AwaitThreads(threads);
  return 0;
}
