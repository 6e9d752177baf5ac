// Fuzzes the client's reading of answers. The first byte picks the reader and its settings; the
// rest is what the server sends:
//  - a response head, its body and whatever follows, read off a connection (ReadResponse and
//    ReadBody, for GET, HEAD and POST, with a body limit): the bytes after the body must stay on
//    the connection untouched, and a body without a transfer coding is exactly the bytes before
//    them;
//  - answers through the client with its connection pool, two exchanges on one client, alone
//    or after a well-formed first answer, so that a connection left idle serves the second
//    (the bytes before "@NEXT@" follow the first answer unasked; the rest answers the second);
//  - the answer to a WebSocket upgrade (Dial), where "@ACCEPT@" stands for the accept key of
//    the request's Sec-WebSocket-Key, followed by frames that are read once the upgrade passed.
// Nothing may crash or hang: the peer drains what our side writes and ends its stream.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/http/message.h"
#include "base/http/websocket.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/text.h"
#include "tests/fuzz/stream_peer.h"

using namespace vantrel::base;
using vantrel::fuzz::StreamPeer;

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

bool Stalled(const Error& err) {
  return Is(err, net::kErrDeadlineExceeded) || Is(err, kDeadlineExceeded);
}

void ReadRaw(std::string_view method, size_t limit, std::string_view input) {
  auto pair = net::SocketPair();
  if (!pair) return;
  auto [far, ours] = std::move(*pair);
  (void)ours->SetDeadline(RealClock().Now() + kPatience);
  StreamPeer peer(far);
  peer.Feed(std::string(input));
  auto raw = http::ReadResponse(ours, method);
  if (!raw) {
    if (Stalled(raw.error())) std::abort();
    return;
  }
  const http::Response& resp = raw->response;
  // Three digits, as the status line gives them ("020" is 20, as Go reads it too).
  if (resp.status < 0 || resp.status > 999) std::abort();
  auto body = http::ReadBody(raw->response, limit);
  if (!body) {
    if (Stalled(body.error())) std::abort();
    return;
  }
  if (body->size() > limit) std::abort();
  std::string rest;
  if (Error err = ReadAll(*raw->conn, &rest)) {
    if (Stalled(err)) std::abort();
    return;
  }
  // What follows the body is left on the connection as it came.
  if (rest.size() > input.size() || !input.ends_with(rest)) std::abort();
  if (!resp.header.Has("Transfer-Encoding")) {
    const std::string_view before = input.substr(0, input.size() - rest.size());
    if (!before.ends_with(*body)) std::abort();
    const bool bodiless =
        method == "HEAD" || resp.status / 100 == 1 || resp.status == 204 || resp.status == 304;
    if (resp.content_length >= 0 && !bodiless &&
        body->size() != static_cast<uint64_t>(resp.content_length)) {
      std::abort();
    }
  }
}

// Two exchanges on one client. Alone, every connection's peer sends the input and ends its
// stream. With `reuse`, it first answers with a well-formed "ok" followed by the input's bytes up
// to "@NEXT@" (bytes the server pushed unasked), and the rest of the input answers the second
// request when the pool hands that connection out again.
void ThroughClient(std::string_view method, size_t limit, std::string_view input, bool reuse) {
  http::ClientOptions options;
  options.timeout = kPatience;
  options.max_response_body = limit;
  std::vector<StreamPeer::Answer> answers;
  if (reuse) {
    const size_t at = input.find("@NEXT@");
    const std::string_view pushed = input.substr(0, at);
    const std::string_view second = at == std::string_view::npos ? "" : input.substr(at + 6);
    answers.push_back([first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" +
                               std::string(pushed)](std::string_view) { return first; });
    answers.push_back([second = std::string(second)](std::string_view) { return second; });
  }
  std::vector<std::unique_ptr<StreamPeer>> peers;
  std::mutex mu;
  options.transport.dial = [&](const Context&, std::string_view,
                               std::string_view) -> Result<std::shared_ptr<net::Conn>> {
    auto pair = net::SocketPair();
    if (!pair) return Fail(pair.error());
    auto [far, ours] = std::move(*pair);
    auto peer = std::make_unique<StreamPeer>(far);
    if (reuse) {
      peer->Serve(answers);
    } else {
      peer->Feed(std::string(input));
    }
    std::lock_guard lk(mu);
    peers.push_back(std::move(peer));
    return ours;
  };
  {
    http::Client client(options);
    for (int i = 0; i < 2; ++i) {
      http::Request req;
      req.method = std::string(method);
      req.url = *http::URL::Parse("http://fuzz.test/answer");
      req.ctx = Background();
      if (method == "POST") req.body = "{}";
      auto resp = client.Do(std::move(req));
      if (!resp) {
        if (Stalled(resp.error()) || (reuse && i == 0)) std::abort();
        continue;
      }
      auto body = http::ReadBody(*resp);
      if (body && limit > 0 && body->size() > limit) std::abort();
      if (!body && Stalled(body.error())) std::abort();
      // The well-formed first answer is always read whole, so the client took nothing pushed
      // after it for a second answer.
      if (reuse && i == 0 && method != "HEAD" && limit != 1 && (!body || *body != "ok")) {
        std::abort();
      }
    }
    client.CloseIdleConnections();
  }
  std::lock_guard lk(mu);
  peers.clear();
}

std::string AcceptKey(std::string_view head) {
  constexpr std::string_view kName = "Sec-WebSocket-Key: ";
  const size_t at = head.find(kName);
  if (at == std::string_view::npos) return "";
  const size_t start = at + kName.size();
  std::string key(head.substr(start, head.find("\r\n", start) - start));
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  return text::Base64Encode(std::span<const uint8_t>(digest, sizeof digest));
}

void Upgrade(size_t read_limit, std::string_view input) {
  http::TransportOptions topts;
  std::unique_ptr<StreamPeer> peer;
  topts.dial = [&](const Context&, std::string_view,
                   std::string_view) -> Result<std::shared_ptr<net::Conn>> {
    auto pair = net::SocketPair();
    if (!pair) return Fail(pair.error());
    auto [far, ours] = std::move(*pair);
    (void)ours->SetDeadline(RealClock().Now() + kPatience);
    peer = std::make_unique<StreamPeer>(far);
    peer->Serve({[input = std::string(input)](std::string_view head) {
      std::string out = input;
      const std::string key = AcceptKey(head);
      for (size_t at; (at = out.find("@ACCEPT@")) != std::string::npos;) {
        out.replace(at, 8, key);
      }
      return out;
    }});
    return ours;
  };
  http::DialOptions options;
  options.transport = http::Transport::New(std::move(topts));
  options.read_limit = read_limit;
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  auto ws = http::Dial(ctx, "ws://fuzz.test/socket", options);
  if (ws) {
    for (int i = 0; i < 64; ++i) {
      auto m = (*ws)->Read(Background());
      if (!m) {
        if (Stalled(m.error())) std::abort();
        break;
      }
    }
    (void)(*ws)->CloseNow();
  } else if (Stalled(ws.error())) {
    std::abort();
  }
  cancel();
  peer.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST"};
  static constexpr size_t kLimits[] = {SIZE_MAX, 0, 1, 16, 100, 4096};
  const uint8_t pick = data[0];
  const std::string_view method = kMethods[(pick >> 2) % 3];
  const size_t limit = kLimits[(pick >> 4) % 6];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick & 3) {
    case 0:
      ReadRaw(method, limit, input);
      break;
    case 1:
    case 2:
      ThroughClient(method, limit == SIZE_MAX ? 0 : limit, input, (pick & 3) == 2);
      break;
    case 3:
      Upgrade(1 + (pick >> 4) * 97, input);
      break;
  }
  return 0;
}
