// Fuzzes what a connected DTLS core does with the datagrams a peer sends once the handshake is
// over: the record headers it reads, the application data it opens itself, the records it hands
// to OpenSSL, its replay window. The first byte picks the suite (AES-128-GCM, AES-256-GCM,
// ChaCha20-Poly1305) and whether the rest is sent as it stands or as payloads the peer seals, each
// then altered at a spot the input gives. The rest is a run of datagrams, each after a 2-byte
// length. Whatever the server takes must be a payload the client sealed: nothing forged or altered
// is ever delivered.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/net/dtls_core.h"
#include "base/net/openssl_testutil.h"

using namespace vantrel::base;
using namespace vantrel::base::net;

namespace {

const Time kNow = VirtualClock::kDefaultStart;
constexpr uint16_t kSuites[3] = {0xC02B, 0xC02C, 0xCCA9};

struct Pair {
  std::unique_ptr<DTLSCore> client, server;
};

// Moves each end's output to the other until neither sends anything.
void Pump(Pair& p) {
  for (int i = 0; i < 20; ++i) {
    size_t moved = 0;
    for (auto [from, to] :
         {std::pair{p.client.get(), p.server.get()}, std::pair{p.server.get(), p.client.get()}}) {
      DatagramBatch out;
      out.swap(from->output());
      std::vector<std::span<const uint8_t>> views = out.Views();
      to->Receive(views, kNow);
      moved += views.size();
    }
    if (moved == 0) return;
  }
}

std::unique_ptr<Pair> Connected(uint16_t suite) {
  static const testutil::SelfSignedIdentity client_id = testutil::SelfSigned("client");
  static const testutil::SelfSignedIdentity server_id = testutil::SelfSigned("server");
  auto [cc, sc] = testutil::MutualConfigs(client_id, server_id);
  cc.cipher_suites = sc.cipher_suites = std::vector<uint16_t>{suite};
  auto pair = std::make_unique<Pair>();
  pair->client = *DTLSCore::New(cc);
  pair->server = *DTLSCore::New(sc);
  pair->client->Start(kNow);
  Pump(*pair);
  if (pair->client->state() != DTLSCore::State::kConnected ||
      pair->server->state() != DTLSCore::State::kConnected) {
    std::abort();
  }
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static std::unique_ptr<Pair> pairs[3];
  const int which = data[0] % 3;
  const bool sealed = (data[0] & 0x80) != 0;
  std::unique_ptr<Pair>& pair = pairs[which];
  if (!pair || pair->server->state() != DTLSCore::State::kConnected ||
      pair->client->state() != DTLSCore::State::kConnected) {
    pair = Connected(kSuites[which]);
  }

  std::vector<std::vector<uint8_t>> chunks;
  for (size_t at = 1; at + 2 <= size;) {
    size_t n = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 2);
    chunks.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  std::set<std::string> sent;
  std::vector<std::vector<uint8_t>> datagrams;
  if (sealed) {
    // Each chunk's first two bytes say where to flip a bit of its sealed datagram (0: nowhere).
    for (const auto& c : chunks) {
      const size_t spot = c.size() >= 2 ? (c[0] << 8 | c[1]) : 0;
      std::span<const uint8_t> payload(c.data() + std::min<size_t>(2, c.size()),
                                       c.size() - std::min<size_t>(2, c.size()));
      if (payload.size() > 16384) continue;
      std::span<const uint8_t> one[1] = {payload};
      if (pair->client->Seal(one)) break;
      sent.emplace(payload.begin(), payload.end());
      DatagramBatch out;
      out.swap(pair->client->output());
      for (size_t i = 0; i < out.size(); ++i) {
        std::vector<uint8_t> d(out[i].begin(), out[i].end());
        if (spot > 0 && spot <= d.size()) d[spot - 1] ^= 0x01;
        datagrams.push_back(std::move(d));
      }
    }
  } else {
    datagrams = std::move(chunks);
  }
  std::vector<std::span<const uint8_t>> views(datagrams.begin(), datagrams.end());
  pair->server->Receive(views, kNow);
  DatagramBatch got;
  pair->server->TakeReceived(got);
  for (size_t i = 0; i < got.size(); ++i) {
    if (!sent.contains(std::string(got[i].begin(), got[i].end()))) std::abort();
  }
  // What the server answered (an alert, say) is dropped: the client is not under test.
  pair->server->output().swap(got);
  return 0;
}
