// Goodput through a DTLS pair in one process beside the raw cipher, in one run.
//
// The pair is two DTLS cores (the state machine every DTLS connection runs) with
// TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256: a sealing thread seals batches of 1200-byte records and
// hands each batch to an opening thread, which opens it; each thread holds its core's lock once
// per batch, as the connection's drivers do. The reference is EVP AES-128-GCM on the same
// 1200-byte buffers with the record layer's nonce and additional data, encrypting on one thread
// and decrypting on another. Both print payload Gbit/s.
//
//   dtls_bench [seconds]
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/net/dtls_core.h"
#include "base/net/openssl_testutil.h"
#include "base/packet.h"

using namespace vantrel::base;
using namespace vantrel::base::net;

namespace {

constexpr size_t kRecord = 1200;
constexpr size_t kBatch = 64;

using Identity = testutil::SelfSignedIdentity;
Identity SelfSigned() { return testutil::SelfSigned("bench"); }

// A bounded hand-over of sealed batches from the sealing thread to the opening thread.
class Pipe {
 public:
  void Put(DatagramBatch& b) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return q_.size() < 8 || done_; });
    q_.emplace_back();
    q_.back().swap(b);
    if (!spare_.empty()) {
      b.swap(spare_.back());
      spare_.pop_back();
    }
    cv_.notify_all();
  }
  bool Take(DatagramBatch& b) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || done_; });
    if (q_.empty()) return false;
    b.clear();
    spare_.emplace_back();
    spare_.back().swap(b);
    b.swap(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return true;
  }
  void Finish() {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DatagramBatch> q_;
  std::vector<DatagramBatch> spare_;
  bool done_ = false;
};

double Gbps(uint64_t bytes, std::chrono::duration<double> d) { return bytes * 8 / d.count() / 1e9; }

// Raw AES-128-GCM: one thread encrypts records as the record layer would (explicit nonce, 13
// bytes of additional data, 16-byte tag) and hands them to a thread that decrypts them.
double RawRate(double seconds) {
  unsigned char key[16] = {1}, salt[4] = {2};
  std::vector<uint8_t> plain(kRecord, 'x');
  Pipe pipe;
  std::atomic<uint64_t> opened{0};
  std::atomic<bool> bad{false};
  auto crypt = [&](EVP_CIPHER_CTX* ctx, bool enc, uint64_t seq, const uint8_t* in, uint8_t* out,
                   uint8_t* tag) {
    unsigned char iv[12];
    std::memcpy(iv, salt, 4);
    std::memcpy(iv + 4, &seq, 8);
    unsigned char aad[13] = {0};
    std::memcpy(aad, &seq, 8);
    int n = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc ? 1 : 0);
    EVP_CipherUpdate(ctx, nullptr, &n, aad, sizeof aad);
    if (!enc) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    EVP_CipherUpdate(ctx, out, &n, in, kRecord);
    bool ok = EVP_CipherFinal_ex(ctx, out + n, &n) == 1;
    if (enc) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    return ok;
  };
  std::thread opener([&] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr, 0);
    std::vector<uint8_t> out(kRecord);
    DatagramBatch b;
    uint64_t seq = 0;
    while (pipe.Take(b)) {
      for (size_t i = 0; i < b.size(); ++i, ++seq) {
        auto d = b[i];
        uint8_t tag[16];
        std::memcpy(tag, d.data() + d.size() - 16, 16);
        if (!crypt(ctx, false, seq, d.data() + 8, out.data(), tag)) bad = true;
        opened.fetch_add(kRecord, std::memory_order_relaxed);
      }
    }
    EVP_CIPHER_CTX_free(ctx);
  });
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr, 1);
  auto start = std::chrono::steady_clock::now();
  uint64_t seq = 0;
  DatagramBatch b;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    for (size_t i = 0; i < kBatch; ++i, ++seq) {
      std::span<uint8_t> room = b.Reserve(8 + kRecord + 16);
      std::memcpy(room.data(), &seq, 8);
      crypt(ctx, true, seq, plain.data(), room.data() + 8, room.data() + 8 + kRecord);
      b.Commit(room.size());
    }
    pipe.Put(b);
    b.clear();
  }
  pipe.Finish();
  opener.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EVP_CIPHER_CTX_free(ctx);
  if (bad) std::fprintf(stderr, "raw: a record failed to decrypt\n");
  return Gbps(opened.load(), elapsed);
}

double PairRate(double seconds, uint16_t suite, const char* label) {
  Identity ida = SelfSigned(), idb = SelfSigned();
  DTLSCoreConfig cc, sc;
  cc.role = DTLSRole::kClient;
  cc.certificate = ida.cert;
  cc.private_key = ida.key;
  cc.verify_chain = false;
  cc.cipher_suites = std::vector<uint16_t>{suite};
  cc.check_peer_certificate = [](const auto&) { return Error(); };
  sc.role = DTLSRole::kServer;
  sc.certificate = idb.cert;
  sc.private_key = idb.key;
  sc.client_auth = DTLSClientAuth::kRequireAnyClientCert;
  sc.check_peer_certificate = [](const auto&) { return Error(); };
  auto client = std::move(*DTLSCore::New(cc));
  auto server = std::move(*DTLSCore::New(sc));
  Time now = RealClock().Now();
  client->Start(now);
  for (int i = 0; i < 20; ++i) {
    auto move = [&](DTLSCore& from, DTLSCore& to) {
      DatagramBatch out;
      out.swap(from.output());
      auto views = out.Views();
      to.Receive(views, now);
    };
    move(*client, *server);
    move(*server, *client);
  }
  if (client->state() != DTLSCore::State::kConnected ||
      server->state() != DTLSCore::State::kConnected) {
    std::fprintf(stderr, "%s: handshake failed\n", label);
    return 0;
  }
  std::mutex client_mu, server_mu;  // each core's lock, held once per batch
  Pipe pipe;
  std::atomic<uint64_t> opened{0};
  std::thread opener([&] {
    DatagramBatch b;
    while (pipe.Take(b)) {
      auto views = b.Views();
      std::lock_guard lk(server_mu);
      server->Receive(views, now);
      opened.fetch_add(server->received().bytes(), std::memory_order_relaxed);
      server->DropReceived(server->received().size());
    }
  });
  std::vector<uint8_t> plain(kRecord, 'x');
  std::vector<std::span<const uint8_t>> payloads(kBatch, std::span<const uint8_t>(plain));
  auto start = std::chrono::steady_clock::now();
  DatagramBatch b;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    {
      std::lock_guard lk(client_mu);
      if (Error err = client->Seal(payloads)) {
        std::fprintf(stderr, "%s: %s\n", label, err.Message().c_str());
        break;
      }
      b.swap(client->output());
    }
    pipe.Put(b);
    b.clear();
  }
  pipe.Finish();
  opener.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return Gbps(opened.load(), elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  TuneAllocator();
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  double raw = RawRate(seconds);
  double pair = PairRate(seconds, 0xC02B, "AES-128-GCM");
  double chacha = PairRate(seconds, 0xCCA9, "ChaCha20-Poly1305");
  std::printf("raw EVP AES-128-GCM (encrypt thread -> decrypt thread): %.2f Gbit/s\n", raw);
  std::printf(
      "DTLS pair, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256:      %.2f Gbit/s (%.0f%% of raw)\n",
      pair, raw > 0 ? 100 * pair / raw : 0);
  std::printf("DTLS pair, TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256: %.2f Gbit/s\n", chacha);
  std::printf("(%zu-byte records, batches of %zu, %.1f s each)\n", kRecord, kBatch, seconds);
  return 0;
}
