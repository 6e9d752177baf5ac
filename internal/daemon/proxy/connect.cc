#include "internal/daemon/proxy/connect.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/http/message.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/proxy/splice.h"

namespace vantrel::proxy {
namespace {

// The size of each read from the proxy connection.
constexpr size_t kAnswerBuffer = 4096;

// Joins the connection to the two standard streams until the far side ends, copying the input
// fails or the connection is closed under both copies.
base::Error JoinStreams(const std::shared_ptr<base::net::Conn>& conn,
                        const std::shared_ptr<base::Reader>& answer,
                        const std::shared_ptr<base::Reader>& in,
                        const std::shared_ptr<base::Writer>& out) {
  auto results = std::make_shared<base::Chan<base::Error>>(2);
  // The end of the input says nothing: the far side may still have bytes to send.
  base::Go("proxy-connect stdin", [conn, in, results] {
    auto copied = base::Copy(*conn, *in);
    if (copied.err) results->TrySend(copied.err);
  });
  base::Go("proxy-connect stdout", [answer, out, results] {
    std::array<uint8_t, kAnswerBuffer> buf;
    base::Error err;
    for (;;) {
      auto n = answer->Read(buf);
      if (!n) {
        if (!base::Is(n.error(), base::kEOF)) err = n.error();
        break;
      }
      if (base::Error werr = out->Write(std::span<const uint8_t>(buf.data(), *n))) {
        err = werr;
        break;
      }
    }
    results->TrySend(err);
  });
  auto first = results->Recv();
  (void)conn->Close();  // the first report ends the join; its error, if any, is what counts
  return NormalClose(first ? *first : base::Error());
}

}  // namespace

base::Error ValidateVia(std::string_view via) {
  auto split = base::net::SplitHostPort(via);
  if (!split) return base::Errorf("--via %q is not host:port: %w", via, split.error());
  if (split->first.empty()) return base::Errorf("--via %q names no host", via);
  std::string_view port = split->second;
  std::string_view digits = port;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Errorf("--via %q: port %q is not a number", via, port);
  }
  return {};
}

base::Result<Target> ParseConnectTarget(std::string_view host, std::string_view port) {
  if (host.empty()) return base::Fail(base::NewError("no host to connect to"));
  auto p = ParsePort(port);
  if (!p) return base::Fail(p.error());
  return Target{std::string(host), *p};
}

base::Error Connect(const base::Context& ctx, std::string_view proxy_address, const Target& target,
                    std::shared_ptr<base::Reader> in, std::shared_ptr<base::Writer> out) {
  auto dialled = base::net::Dial(ctx, "tcp", proxy_address);
  if (!dialled) {
    return base::Errorf("connecting to the local proxy at %s: %w", proxy_address, dialled.error());
  }
  std::shared_ptr<base::net::Conn> conn = std::move(*dialled);
  auto stop_hook = base::AfterFunc(ctx, [conn] { (void)conn->Close(); });
  struct Cleanup {
    std::function<bool()> stop;
    std::shared_ptr<base::net::Conn> conn;
    ~Cleanup() {
      stop();
      (void)conn->Close();
    }
  } cleanup{stop_hook, conn};

  const std::string text = target.String();
  if (base::Error err =
          conn->Write(base::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", text, text))) {
    return base::Errorf("sending CONNECT for %s: %w", text, err);
  }
  auto answer = base::http::ReadResponse(conn, "CONNECT");
  if (!answer) return base::Errorf("reading the proxy's answer for %s: %w", text, answer.error());
  if (answer->response.status != 200) {
    return base::Errorf("the proxy refused %s: %s", text, answer->response.Status());
  }
  // After the 200 the connection is a raw pipe; the buffered connection holds whatever of the far
  // side's bytes came with the answer.
  return JoinStreams(conn, answer->conn, std::move(in), std::move(out));
}

std::function<void()> Carried::Add(std::shared_ptr<base::net::Conn> conn) {
  {
    std::lock_guard lk(state_->mu);
    state_->conns.insert(conn);
  }
  return [state = state_, weak = std::weak_ptr<base::net::Conn>(conn)] {
    std::lock_guard lk(state->mu);
    if (auto c = weak.lock()) state->conns.erase(c);
  };
}

int Carried::CloseAll() {
  std::set<std::shared_ptr<base::net::Conn>> conns;
  {
    std::lock_guard lk(state_->mu);
    conns.swap(state_->conns);
  }
  // A connection cut here stops short of its end, so its program reads a reset, never an end it
  // could take for the whole transfer.
  for (const auto& c : conns) (void)base::net::CloseWithReset(*c);
  return static_cast<int>(conns.size());
}

}  // namespace vantrel::proxy
