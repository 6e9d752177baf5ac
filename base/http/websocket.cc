#include "base/http/websocket.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "base/text.h"

namespace vantrel::base::http {

using namespace text;

namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;

constexpr auto kCloseWait = std::chrono::seconds(5);

std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(in.data()), in.size(), digest);
  return Base64Encode(std::span<const uint8_t>(digest, sizeof digest));
}

bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (EqualFold(TrimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

std::string CloseError::Text() const {
  if (reason_.empty()) return Sprintf("websocket: close %d", code_);
  return Sprintf("websocket: close %d: %s", code_, reason_);
}

int CloseStatus(const Error& err) {
  if (const auto* ce = As<CloseError>(err)) return ce->code();
  return -1;
}

std::string HandshakeError::Text() const {
  return Sprintf("websocket: bad handshake: server answered %d %s", status_, StatusText(status_));
}

WebSocket::WebSocket(std::shared_ptr<net::Conn> conn, Role role, size_t read_limit)
    : conn_(std::move(conn)), role_(role), rbuf_(16 * 1024), read_limit_(read_limit) {}

WebSocket::~WebSocket() { (void)conn_->Close(); }

void WebSocket::SetReadLimit(size_t bytes) {
  std::lock_guard lk(mu_);
  read_limit_ = bytes;
}

void WebSocket::SetPingHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(mu_);
  on_ping_ = std::move(fn);
}

void WebSocket::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(mu_);
  on_pong_ = std::move(fn);
}

Error WebSocket::CloseNow() {
  Error err = conn_->Close();
  if (Is(err, net::kErrClosed)) return {};
  return err;
}

Error WebSocket::WriteFrame(int opcode, std::string_view payload) {
  std::lock_guard lk(write_mu_);
  {
    // Nothing may follow our close frame, a pong included.
    std::lock_guard lk2(mu_);
    if (close_sent_) return kErrCloseSent;
  }
  return WriteFrameLocked(opcode, payload);
}

Error WebSocket::WriteFrameLocked(int opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(0x80 | opcode);
  uint8_t mask_bit = role_ == Role::kClient ? 0x80 : 0;
  size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(mask_bit | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i)
      frame += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  if (mask_bit) {
    // The key must be one an attacker cannot predict, or a crafted payload could poison an
    // intermediary's cache; so it comes from the system's random source.
    uint8_t key[4];
    if (Error err = CryptoRandom(key)) return err;
    frame.append(reinterpret_cast<const char*>(key), 4);
    size_t start = frame.size();
    frame.append(payload);
    for (size_t i = 0; i < n; ++i)
      frame[start + i] = static_cast<char>(frame[start + i] ^ key[i & 3]);
  } else {
    frame.append(payload);
  }
  return conn_->Write(frame);
}

Error WebSocket::Write(const Context& ctx, MessageType type, std::string_view data) {
  if (Error err = ctx.Err()) return err;
  {
    std::lock_guard lk(mu_);
    if (close_sent_) return kErrCloseSent;
  }
  auto conn = conn_;
  auto stop = AfterFunc(ctx, [conn] { (void)conn->Close(); });
  Error err = WriteFrame(type == MessageType::kText ? kOpText : kOpBinary, data);
  if (!stop() && ctx.Err()) return ctx.Err();
  return err;
}

Error WebSocket::Ping(const Context& ctx) {
  std::string payload = RandomHex(8);
  auto sig = std::make_shared<Signal>();
  {
    std::lock_guard lk(mu_);
    if (read_err_) return read_err_;
    pings_[payload] = sig;
  }
  if (Error err = WriteFrame(kOpPing, payload)) {
    std::lock_guard lk(mu_);
    pings_.erase(payload);
    return err;
  }
  Select({OnSignal(*sig), OnDone(ctx)});
  std::lock_guard lk(mu_);
  // The pong takes the entry away; a signal raised with the entry still there means the reader
  // ended without one.
  bool answered = pings_.erase(payload) == 0;
  if (answered) return {};
  if (sig->Raised()) return read_err_ ? read_err_ : kErrUnexpectedEOF;
  return ctx.Err();
}

Error WebSocket::Fail(int code, std::string reason) {
  {
    std::lock_guard lk(write_mu_);
    bool send;
    {
      std::lock_guard lk2(mu_);
      send = !close_sent_;
      close_sent_ = true;
    }
    if (send) {
      std::string payload;
      payload += static_cast<char>(code >> 8);
      payload += static_cast<char>(code & 0xFF);
      payload += reason;
      (void)WriteFrameLocked(kOpClose, payload);
    }
  }
  (void)conn_->Close();
  return MakeError<CloseError>(code, std::move(reason), true);
}

Error WebSocket::ReadExact(uint8_t* out, size_t n) {
  while (n > 0) {
    if (rpos_ == rend_) {
      if (n >= rbuf_.size()) {
        auto got = conn_->Read(std::span<uint8_t>(out, n));
        if (!got) return got.error();
        out += *got;
        n -= *got;
        continue;
      }
      auto got = conn_->Read(std::span<uint8_t>(rbuf_.data(), rbuf_.size()));
      if (!got) return got.error();
      rpos_ = 0;
      rend_ = *got;
    }
    size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(out, rbuf_.data() + rpos_, take);
    rpos_ += take;
    out += take;
    n -= take;
  }
  return {};
}

Result<Message> WebSocket::Read(const Context& ctx) {
  std::lock_guard rl(read_mu_);
  {
    std::lock_guard lk(mu_);
    if (read_err_) return base::Fail(read_err_);
    reading_ = true;
  }
  if (Error err = ctx.Err()) {
    std::lock_guard lk(mu_);
    reading_ = false;
    return base::Fail(err);
  }
  auto conn = conn_;
  auto stop = AfterFunc(ctx, [conn] { (void)conn->Close(); });
  auto msg = ReadLocked();
  bool fired = !stop();
  std::lock_guard lk(mu_);
  reading_ = false;
  if (!msg) {
    Error err = msg.error();
    if (fired && ctx.Err()) err = ctx.Err();
    if (!read_err_) read_err_ = err;
    // Pings waiting for a pong will never see one now, nor Close a close frame.
    for (auto& [k, sig] : pings_) sig->Raise();
    read_done_->Raise();
    return base::Fail(err);
  }
  return msg;
}

Result<Message> WebSocket::ReadLocked() {
  Message msg;
  bool in_message = false;
  while (true) {
    uint8_t hdr[2];
    if (Error err = ReadExact(hdr, 2)) {
      if (Is(err, kEOF)) return base::Fail(MakeError<CloseError>(kCloseAbnormal, "", false));
      return base::Fail(err);
    }
    bool fin = hdr[0] & 0x80;
    int opcode = hdr[0] & 0x0F;
    bool masked = hdr[1] & 0x80;
    uint64_t len = hdr[1] & 0x7F;
    if (hdr[0] & 0x70) return base::Fail(Fail(kCloseProtocolError, "reserved bits set"));
    if (masked != (role_ == Role::kServer)) {
      return base::Fail(Fail(kCloseProtocolError,
                             masked ? "masked frame from server" : "unmasked frame from client"));
    }
    if (len == 126) {
      uint8_t ext[2];
      if (Error err = ReadExact(ext, 2)) return base::Fail(err);
      len = (uint64_t{ext[0]} << 8) | ext[1];
    } else if (len == 127) {
      uint8_t ext[8];
      if (Error err = ReadExact(ext, 8)) return base::Fail(err);
      len = 0;
      for (uint8_t b : ext) len = (len << 8) | b;
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
      if (Error err = ReadExact(key, 4)) return base::Fail(err);
    }
    bool control = opcode >= 8;
    if (control && (len > 125 || !fin)) {
      return base::Fail(Fail(kCloseProtocolError, "bad control frame"));
    }
    size_t limit;
    {
      std::lock_guard lk(mu_);
      limit = read_limit_;
    }
    if (!control) {
      if (opcode == kOpContinuation && !in_message) {
        return base::Fail(Fail(kCloseProtocolError, "continuation without a message"));
      }
      if (opcode != kOpContinuation && in_message) {
        return base::Fail(Fail(kCloseProtocolError, "new message inside a fragmented one"));
      }
      if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary) {
        return base::Fail(Fail(kCloseProtocolError, "unknown opcode"));
      }
      if (len > limit || msg.data.size() + len > limit) {
        return base::Fail(Fail(kCloseMessageTooBig, Sprintf("read limited at %d bytes", limit)));
      }
    }
    std::string payload(len, '\0');
    if (len > 0) {
      if (Error err = ReadExact(reinterpret_cast<uint8_t*>(payload.data()), len)) {
        return base::Fail(Is(err, kEOF) ? kErrUnexpectedEOF : err);
      }
      if (masked) {
        for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
      }
    }
    if (control) {
      if (opcode == kOpPing) {
        (void)WriteFrame(kOpPong, payload);
        std::function<void(std::string_view)> fn;
        {
          std::lock_guard lk(mu_);
          fn = on_ping_;
        }
        if (fn) fn(payload);
      } else if (opcode == kOpPong) {
        std::function<void(std::string_view)> fn;
        {
          std::lock_guard lk(mu_);
          fn = on_pong_;
        }
        // The handler has seen the pong by the time the Ping waiting for it returns.
        if (fn) fn(payload);
        std::lock_guard lk(mu_);
        if (auto it = pings_.find(payload); it != pings_.end()) {
          it->second->Raise();
          pings_.erase(it);
        }
      } else if (opcode == kOpClose) {
        int code = kCloseNoStatus;
        std::string reason;
        if (len == 1) return base::Fail(Fail(kCloseProtocolError, "bad close frame"));
        if (len >= 2) {
          code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
          reason = payload.substr(2);
          if (!ValidCloseCode(code)) return base::Fail(Fail(kCloseProtocolError, "bad close code"));
          if (!ValidUTF8(reason)) {
            return base::Fail(Fail(kCloseInvalidPayload, "invalid UTF-8 in the close reason"));
          }
        }
        {
          std::lock_guard wl(write_mu_);
          bool echo;
          {
            std::lock_guard lk(mu_);
            echo = !close_sent_;
            close_sent_ = true;
          }
          if (echo) (void)WriteFrameLocked(kOpClose, payload.substr(0, len >= 2 ? 2 : 0));
        }
        (void)conn_->Close();
        return base::Fail(MakeError<CloseError>(code, std::move(reason), false));
      } else {
        return base::Fail(Fail(kCloseProtocolError, "unknown control opcode"));
      }
      continue;
    }
    if (opcode != kOpContinuation) {
      msg.type = opcode == kOpText ? MessageType::kText : MessageType::kBinary;
      in_message = true;
    }
    msg.data += payload;
    if (fin) {
      if (msg.type == MessageType::kText && !ValidUTF8(msg.data)) {
        return base::Fail(Fail(kCloseInvalidPayload, "invalid UTF-8"));
      }
      return msg;
    }
  }
}

Error WebSocket::Close(int code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  // A close frame holds at most 123 bytes of reason; a cut inside a character would make the
  // peer fail the connection for invalid UTF-8.
  std::string_view cut = reason.substr(0, 123);
  if (cut.size() < reason.size()) {
    while (!cut.empty() && (static_cast<uint8_t>(reason[cut.size()]) & 0xC0) == 0x80) {
      cut.remove_suffix(1);
    }
  }
  payload += cut;
  {
    std::lock_guard wl(write_mu_);
    {
      std::lock_guard lk(mu_);
      if (close_sent_) return kErrCloseSent;
      close_sent_ = true;
    }
    if (Error err = WriteFrameLocked(kOpClose, payload)) {
      (void)conn_->Close();
      return err;
    }
  }
  bool reader_active;
  {
    std::lock_guard lk(mu_);
    reader_active = reading_ || read_err_;
  }
  if (reader_active) {
    read_done_->WaitFor(kCloseWait);
  } else if (std::unique_lock rl(read_mu_, std::try_to_lock); rl.owns_lock()) {
    // Nobody reads: wait for the peer's close frame here, dropping any data still coming.
    (void)conn_->SetReadDeadline(RealClock().Now() + kCloseWait);
    while (true) {
      auto m = ReadLocked();
      if (!m) {
        std::lock_guard lk(mu_);
        if (!read_err_) read_err_ = m.error();
        break;
      }
    }
  } else {
    read_done_->WaitFor(kCloseWait);
  }
  (void)conn_->Close();
  return {};
}

Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url_text,
                                        const DialOptions& options) {
  auto url = URL::Parse(url_text);
  if (!url) return base::Fail(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") {
    return base::Fail(Errorf("websocket: unsupported scheme %s", Quote(url->scheme)));
  }
  auto transport = options.transport ? options.transport : Transport::New();
  auto conn = transport->DialConn(ctx, *url, options.trace.get());
  if (!conn) return base::Fail(ctx.Err() ? ctx.Err() : conn.error());
  auto c = *conn;
  if (options.trace && options.trace->got_conn) options.trace->got_conn(false);
  auto stop = AfterFunc(ctx, [c] { (void)c->Close(); });
  auto fail = [&](Error err) -> Result<std::shared_ptr<WebSocket>> {
    bool fired = !stop();
    (void)c->Close();
    if (fired && ctx.Err()) return base::Fail(ctx.Err());
    return base::Fail(err);
  };

  std::vector<uint8_t> nonce = CryptoRandomBytes(16);
  std::string key = Base64Encode(std::span<const uint8_t>(nonce));
  Request req;
  req.url = *url;
  req.header = options.header;
  req.header.Set("Upgrade", "websocket");
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Sec-WebSocket-Key", key);
  req.header.Set("Sec-WebSocket-Version", "13");
  if (Error err = WriteRequest(*c, req)) return fail(err);
  auto raw = ReadResponse(c, "GET", transport->options().max_response_header_bytes);
  if (!raw) return fail(raw.error());
  if (options.trace && options.trace->got_first_response_byte) {
    options.trace->got_first_response_byte();
  }
  Response& resp = raw->response;
  if (resp.status != 101) {
    std::string body;
    // The body only explains the refusal: a short or failed read still refuses.
    (void)ReadAll(*resp.body, &body, 4096);
    if (body.size() > 4096) body.resize(4096);
    return fail(MakeError<HandshakeError>(resp.status, std::move(body)));
  }
  if (!HeaderHasToken(resp.header, "Upgrade", "websocket") ||
      !HeaderHasToken(resp.header, "Connection", "upgrade") ||
      resp.header.Get("Sec-WebSocket-Accept") != AcceptKey(key)) {
    return fail(NewError("websocket: bad handshake: the server's upgrade answer is not valid"));
  }
  if (!stop()) {
    (void)c->Close();
    return base::Fail(ctx.Err());
  }
  return std::make_shared<WebSocket>(raw->conn, WebSocket::Role::kClient, options.read_limit);
}

Result<std::shared_ptr<WebSocket>> Accept(ResponseWriter& w, Request& r,
                                          const AcceptOptions& options) {
  if (r.method != "GET" || !HeaderHasToken(r.header, "Upgrade", "websocket") ||
      !HeaderHasToken(r.header, "Connection", "upgrade")) {
    WriteError(w, "websocket: the request is not a WebSocket upgrade", 400);
    return base::Fail(NewError("websocket: the request is not a WebSocket upgrade"));
  }
  if (r.header.Get("Sec-WebSocket-Version") != "13") {
    w.header().Set("Sec-WebSocket-Version", "13");
    WriteError(w, "websocket: unsupported version", 426);
    return base::Fail(NewError("websocket: unsupported version"));
  }
  std::string key(TrimSpace(r.header.Get("Sec-WebSocket-Key")));
  auto decoded = Base64Decode(key);
  if (!decoded || decoded->size() != 16) {
    WriteError(w, "websocket: bad Sec-WebSocket-Key", 400);
    return base::Fail(NewError("websocket: bad Sec-WebSocket-Key"));
  }
  auto conn = w.Hijack();
  if (!conn) return base::Fail(conn.error());
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  if (Error err = (*conn)->Write(head)) {
    (void)(*conn)->Close();
    return base::Fail(err);
  }
  return std::make_shared<WebSocket>(*conn, WebSocket::Role::kServer, options.read_limit);
}

}  // namespace vantrel::base::http
