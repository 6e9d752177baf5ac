// Fuzzes WebSocket framing: the input (after a first byte that picks the side) is what the peer
// sends, read message by message until it fails or ends. Masking rules, lengths, fragments,
// control frames and close payloads must be checked without crashing or reading past a frame.
//
// The peer behaves like a live one: one task feeds the input and another reads whatever our side
// writes back (pongs, the close answer), so that no input can stall on a full socket buffer. With
// a peer like that nothing ever has to wait, and a read or write that runs into the deadline is a
// hang in our framing code.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/websocket.h"
#include "base/net/conn.h"

using namespace vantrel::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto pair = net::SocketPair();
  if (!pair) return 0;
  auto [peer, ours] = std::move(*pair);
  const auto role = data[0] & 1 ? http::WebSocket::Role::kClient : http::WebSocket::Role::kServer;
  auto ws = std::make_shared<http::WebSocket>(ours, role, 1 + (data[0] >> 1) * 64);
  const Time deadline = RealClock().Now() + std::chrono::seconds(10);
  (void)peer->SetDeadline(deadline);
  (void)ours->SetDeadline(deadline);

  std::thread drain([peer] {
    std::vector<uint8_t> buf(4096);
    while (peer->Read(buf)) {
    }
  });
  std::thread feed([peer, in = std::vector<uint8_t>(data + 1, data + size)] {
    (void)peer->Write(in);
    (void)peer->CloseWrite();
  });

  bool stalled = false;
  for (int i = 0; i < 256; ++i) {
    auto m = ws->Read(Background());
    if (!m) {
      stalled = Is(m.error(), net::kErrDeadlineExceeded);
      break;
    }
  }
  // Closing our end ends the drain (end of stream) and a feed still blocked (broken pipe).
  (void)ws->CloseNow();
  feed.join();
  drain.join();
  (void)peer->Close();
  if (stalled) std::abort();
  return 0;
}
