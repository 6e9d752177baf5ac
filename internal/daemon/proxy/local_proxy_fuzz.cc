// Fuzzes the loopback proxy's reading of a client's request: the input is what a local program
// sends on one connection, served by one proxy for the whole run over socket pairs. Every target
// routes to a device or the exit, whose opener fails at once, so each input ends in an answer or
// a close. Whatever comes, an answer must be one clean status line and the proxy's three headers.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/conn.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/proxy/local_proxy.h"
#include "tests/fuzz/input_listener.h"

using namespace vantrel;

namespace {

struct Harness {
  std::shared_ptr<fuzz::InputListener> listener = std::make_shared<fuzz::InputListener>();
  Harness() {
    proxy::Router router;
    router.exit = [] { return std::string("gate"); };
    router.named = [](const base::Context&,
                      const std::string& name) -> base::Result<proxy::PeerName> {
      if (base::text::EqualFold(name, "nas")) return proxy::PeerName{"nas", "id", false, true};
      if (base::text::EqualFold(name, "me")) return proxy::PeerName{"me", "id2", true, true};
      if (name == "bad") return base::Fail(base::NewError("lookup\r\nfailed"));
      return proxy::PeerName{};
    };
    proxy::Opener opener = [](std::string_view) -> proxy::OpenFunc {
      return [](const base::Context&,
                const proxy::Target& t) -> base::Result<std::shared_ptr<proxy::Stream>> {
        if (t.port % 2 == 1) return base::Fail(proxy::ErrNoTarget);
        return base::Fail(base::NewError("no tunnel\r\nhere"));
      };
    };
    // Never ended: the listener is never closed while inputs come.
    base::Go("fuzz proxy", [l = listener, router, opener] {
      (void)proxy::ServeProxy(base::Background(), l, router, opener, nullptr, nullptr);
    });
  }
};

void Check(bool ok, const char* what, const std::string& answer) {
  if (ok) return;
  std::fprintf(stderr, "%s:\n%s\n", what, answer.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness;
  auto pair = base::net::SocketPair();
  if (!pair) return 0;
  auto [client, served] = std::move(*pair);
  h->listener->Hand(served);
  (void)client->SetDeadline(base::RealClock().Now() + std::chrono::seconds(10));
  (void)client->Write(std::span<const uint8_t>(data, size));
  (void)client->CloseWrite();
  std::string answer;
  (void)base::ReadAll(*client, &answer, 1 << 20);
  (void)client->Close();
  if (answer.empty()) return 0;
  // The proxy's own answers: "HTTP/1.1 NNN reason", three fixed headers, the reason again.
  Check(answer.starts_with("HTTP/1.1 400 ") || answer.starts_with("HTTP/1.1 502 "),
        "unexpected status", answer);
  auto line_end = answer.find("\r\n");
  Check(line_end != std::string::npos, "no status line end", answer);
  std::string_view reason = std::string_view(answer).substr(13, line_end - 13);
  for (char c : reason) {
    Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "control byte in the reason", answer);
  }
  std::string head_rest = base::Sprintf(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: "
      "close\r\n\r\n%s\n",
      reason.size() + 1, reason);
  Check(std::string_view(answer).substr(line_end) == head_rest, "unexpected head or body", answer);
  return 0;
}
