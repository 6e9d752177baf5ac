#include "internal/daemon/client/signal.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "internal/daemon/client/client.h"

namespace vantrel::client {

using base::Error;
using base::Result;
using protocol::Envelope;

namespace {

std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

int64_t UnixSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string signalURL(std::string_view base_url) {
  std::string url;
  if (base_url.starts_with("https://")) {
    url = "wss://" + std::string(base_url.substr(8));
  } else if (base_url.starts_with("http://")) {
    url = "ws://" + std::string(base_url.substr(7));
  } else {
    url = std::string(base_url);
  }
  return url + "/v1/signal";
}

std::string took(base::Duration d) {
  using std::chrono::milliseconds;
  base::Duration unit = d >= std::chrono::seconds(1) ? milliseconds(10) : milliseconds(1);
  return base::FormatDuration(base::Round(d, unit));
}

// --- The socket ----------------------------------------------------------------------------------

Error Signal::Send(const base::Context& ctx, Envelope e) {
  if ((e.kind == protocol::kKindOffer || e.kind == protocol::kKindAnswer ||
       e.kind == protocol::kKindCandidate) &&
      e.sent_at == 0) {
    e.sent_at = base::UnixMilli(clock_.Now());
  }
  Result<std::string> text = protocol::EncodeEnvelope(e);
  if (!text) return base::Errorf("encode envelope: %w", text.error());
  if (Error err = ctx.Err()) return err;
  // Once a message has begun it goes out whole: the caller's cancellation stops at the door.
  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), sendPatience, clock_);
  Error err = conn_->Write(wctx, base::http::MessageType::kText, *text);
  cancel();
  return err;
}

Result<Envelope> Signal::Receive(const base::Context& ctx) {
  Result<base::http::Message> msg = conn_->Read(ctx);
  if (!msg) return base::Fail(msg.error());
  Result<Envelope> e = protocol::DecodeEnvelope(msg->data);
  if (!e) return base::Fail(base::Errorf("decode envelope: %w", e.error()));
  return e;
}

Error Signal::Ping(const base::Context& ctx) { return conn_->Ping(ctx); }

Error Signal::Close() { return conn_->Close(base::http::kCloseNormal, ""); }

Error Signal::CloseNow() { return conn_->CloseNow(); }

// --- Dialling ------------------------------------------------------------------------------------

Result<Envelope> Client::hello(std::string_view device_id, std::string_view token) const {
  Envelope e;
  e.kind = std::string(protocol::kKindHello);
  e.device_id = std::string(device_id);
  if (device_key && !device_cert.empty()) {
    int64_t at = UnixSeconds(clock_.Now());
    Result<std::string> sig = device_key->Sign(protocol::HelloProofMessage(device_id, token, at));
    if (!sig) return base::Fail(base::Errorf("sign the hello: %w", sig.error()));
    e.cert = device_cert;
    e.proof = std::move(*sig);
    e.proof_at = at;
  }
  return e;
}

Result<std::shared_ptr<Signal>> Client::Connect(const base::Context& ctx,
                                                std::string_view device_id) {
  // One reading of the token goes into both the header and the proof.
  std::string token = TokenNow();
  Result<Envelope> greeting = hello(device_id, token);
  if (!greeting) return base::Fail(greeting.error());

  base::Time start = clock_.Now();
  auto trace = std::make_shared<dialTrace>();
  base::http::DialOptions opts;
  opts.header.Set("Authorization", "Bearer " + token);
  opts.transport = http_->transport();
  opts.trace = trace->with(clock_);
  opts.read_limit = kMaxSignalMessage;
  Result<std::shared_ptr<base::http::WebSocket>> ws =
      base::http::Dial(ctx, signalURL(base_url_), opts);
  if (!ws) {
    const auto* refused = base::As<base::http::HandshakeError>(ws.error());
    if (refused != nullptr && refused->status() == 401) return base::Fail(ErrUnauthorized);
    base::Time now = clock_.Now();
    return base::Fail(base::Errorf("open signaling channel after %s [%s]: %w", took(now - start),
                                   trace->where(now), ws.error()));
  }
  base::Duration dialled = clock_.Now() - start;

  auto sig = std::make_shared<Signal>(std::move(*ws), std::string(device_id), clock_);
  if (Error err = sig->Send(ctx, *greeting)) {
    (void)sig->CloseNow();  // the socket is given up: how it closes does not matter
    return base::Fail(err);
  }
  base::Time asked = clock_.Now();
  Result<Envelope> answer = sig->Receive(ctx);
  if (!answer) {
    (void)sig->CloseNow();  // the socket is given up: how it closes does not matter
    return base::Fail(
        base::Errorf("signaling handshake (socket in %s, then %s waiting for the server): %w",
                     took(dialled), took(clock_.Now() - asked), answer.error()));
  }
  if (answer->kind != protocol::kKindReady) {
    (void)sig->CloseNow();  // the socket is given up: how it closes does not matter
    return base::Fail(base::Errorf("signaling refused: %s", answer->reason));
  }
  return sig;
}

// --- The dial trace ------------------------------------------------------------------------------

std::shared_ptr<base::http::ClientTrace> dialTrace::with(base::Clock& clock) {
  auto hooks = std::make_shared<base::http::ClientTrace>();
  // The hooks hold the trace: a late hook of an abandoned dial still finds it alive.
  auto self = shared_from_this();
  base::Clock* c = &clock;
  hooks->dns_start = [self, c](std::string_view) { self->NameStart(c->Now()); };
  hooks->dns_done = [self, c](const std::vector<std::string>& addrs, const Error& err) {
    self->NameDone(c->Now(), addrs, err);
  };
  hooks->connect_start = [self, c](std::string_view, std::string_view addr) {
    self->ConnectStart(c->Now(), addr);
  };
  hooks->connect_done = [self, c](std::string_view, std::string_view addr, const Error& err) {
    self->ConnectDone(c->Now(), addr, err);
  };
  hooks->tls_handshake_start = [self, c] { self->TLSStart(c->Now()); };
  hooks->tls_handshake_done = [self, c](const Error& err) { self->TLSDone(c->Now(), err); };
  hooks->got_conn = [self, c](bool) { self->GotConn(c->Now()); };
  return hooks;
}

void dialTrace::NameStart(base::Time at) {
  std::lock_guard lk(mu_);
  name_start_ = at;
}

void dialTrace::NameDone(base::Time at, const std::vector<std::string>& names, const Error& err) {
  std::lock_guard lk(mu_);
  name_done_ = at;
  name_err_ = err;
  names_.insert(names_.end(), names.begin(), names.end());
}

void dialTrace::ConnectStart(base::Time at, std::string_view addr) {
  std::lock_guard lk(mu_);
  tcp_.push_back(tcpTry{std::string(addr), at, std::nullopt, Error()});
}

void dialTrace::ConnectDone(base::Time at, std::string_view addr, const Error& err) {
  std::lock_guard lk(mu_);
  for (tcpTry& t : tcp_) {
    if (t.addr == addr && !t.done) {
      t.done = at;
      t.err = err;
      return;
    }
  }
}

void dialTrace::TLSStart(base::Time at) {
  std::lock_guard lk(mu_);
  tls_start_ = at;
}

void dialTrace::TLSDone(base::Time at, const Error& err) {
  std::lock_guard lk(mu_);
  tls_done_ = at;
  tls_err_ = err;
}

void dialTrace::GotConn(base::Time at) {
  std::lock_guard lk(mu_);
  got_conn_ = at;
}

std::string dialTrace::where(base::Time now) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> parts;
  if (name_start_) {
    if (!name_done_) {
      parts.push_back("name no answer in " + took(now - *name_start_));
    } else if (name_err_) {
      parts.push_back(
          base::Sprintf("name failed after %s (%v)", took(*name_done_ - *name_start_), name_err_));
    } else {
      parts.push_back(base::Sprintf("name %s \u2192 %s", took(*name_done_ - *name_start_),
                                    JoinTexts(names_, ",")));
    }
  }
  for (const tcpTry& t : tcp_) {
    if (!t.done) {
      parts.push_back(base::Sprintf("tcp %s no answer in %s", t.addr, took(now - t.start)));
    } else if (t.err) {
      parts.push_back(
          base::Sprintf("tcp %s failed after %s (%v)", t.addr, took(*t.done - t.start), t.err));
    } else {
      parts.push_back(base::Sprintf("tcp %s %s", t.addr, took(*t.done - t.start)));
    }
  }
  if (tls_start_) {
    if (!tls_done_) {
      parts.push_back("tls no answer in " + took(now - *tls_start_));
    } else if (tls_err_) {
      parts.push_back(
          base::Sprintf("tls failed after %s (%v)", took(*tls_done_ - *tls_start_), tls_err_));
    } else {
      parts.push_back("tls " + took(*tls_done_ - *tls_start_));
    }
  }
  if (got_conn_) parts.push_back("upgrade no answer in " + took(now - *got_conn_));
  if (parts.empty()) return "no stage started";
  return JoinTexts(parts, " \u00b7 ");
}

}  // namespace vantrel::client
