// Fuzzes WebSocket framing: the input (after a first byte that picks the side) is what the peer
// sends, read message by message until it fails or ends. Masking rules, lengths, fragments,
// control frames and close payloads must be checked without crashing or reading past a frame.
//
// The peer behaves like a live one: it reads whatever our side writes back (pongs, the close
// answer) while it feeds the input, so that no input can stall on a full socket buffer. With a
// peer like that nothing ever has to wait, and a read that runs into the deadline is a hang in
// our framing code.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/http/websocket.h"
#include "base/net/conn.h"
#include "tests/fuzz/stream_peer.h"

using namespace vantrel::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto pair = net::SocketPair();
  if (!pair) return 0;
  auto [far, ours] = std::move(*pair);
  const auto role = data[0] & 1 ? http::WebSocket::Role::kClient : http::WebSocket::Role::kServer;
  auto ws = std::make_shared<http::WebSocket>(ours, role, 1 + (data[0] >> 1) * 64);
  const Time deadline = RealClock().Now() + std::chrono::seconds(10);
  (void)far->SetDeadline(deadline);
  (void)ours->SetDeadline(deadline);
  bool stalled = false;
  {
    vantrel::fuzz::StreamPeer peer(far);
    peer.Feed(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    for (int i = 0; i < 256; ++i) {
      auto m = ws->Read(Background());
      if (!m) {
        stalled = Is(m.error(), net::kErrDeadlineExceeded);
        break;
      }
    }
    (void)ws->CloseNow();
  }
  if (stalled) std::abort();
  return 0;
}
