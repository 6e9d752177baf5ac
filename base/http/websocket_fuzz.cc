// Fuzzes WebSocket framing: the input (after a first byte that picks the side) is what the peer
// sends, read message by message until it fails or ends. Masking rules, lengths, fragments,
// control frames and close payloads must be checked without crashing or reading past a frame.
#include <cstdint>
#include <memory>
#include <string>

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
  (void)peer->SetDeadline(RealClock().Now() + std::chrono::seconds(10));
  (void)ours->SetDeadline(RealClock().Now() + std::chrono::seconds(10));
  (void)peer->Write(std::span<const uint8_t>(data + 1, size - 1));
  (void)peer->CloseWrite();
  for (int i = 0; i < 256; ++i) {
    auto m = ws->Read(Background());
    if (!m) break;
  }
  (void)ws->CloseNow();
  (void)peer->Close();
  return 0;
}
