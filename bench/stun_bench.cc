// The STUN codec on an ICE check as the agent receives it (USERNAME, PRIORITY, ICE-CONTROLLING,
// USE-CANDIDATE, MESSAGE-INTEGRITY, FINGERPRINT): decoding, checking the integrity and the
// fingerprint, and building one. The reference is OpenSSL's HMAC-SHA1 over the same bytes,
// which bounds what a check can cost.
#include <benchmark/benchmark.h>
#include <openssl/hmac.h>

#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"

namespace {

using namespace vantrel::stun;

const std::vector<uint8_t> kPriority = {0x6e, 0x00, 0x01, 0xff};
const std::vector<uint8_t> kTie = {1, 2, 3, 4, 5, 6, 7, 8};
const MessageIntegrity kKey = MessageIntegrity::ShortTerm("VOkJxbRl1RmTxUk/WvJxBt");

void BuildCheck(Message& m) {
  (void)Build(m, kBindingRequest, kTransactionID, Username("evtj:h6vY"));
  (void)m.Add(attr::kPriority, kPriority);
  (void)m.Add(attr::kIceControlling, kTie);
  (void)m.Add(attr::kUseCandidate, std::span<const uint8_t>());
  (void)kKey.AddTo(m);
  (void)kFingerprint.AddTo(m);
}

void BM_DecodeAndCheck(benchmark::State& state) {
  Message src;
  BuildCheck(src);
  const std::vector<uint8_t> raw(src.Raw().begin(), src.Raw().end());
  Message m;
  for (auto _ : state) {
    if (m.Decode(raw) || kKey.Check(m) || FingerprintAttr::Check(m)) state.SkipWithError("bad");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_DecodeAndCheck);

void BM_Build(benchmark::State& state) {
  Message m;
  for (auto _ : state) {
    BuildCheck(m);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Build);

void BM_ReferenceHMACSHA1(benchmark::State& state) {
  Message src;
  BuildCheck(src);
  const std::vector<uint8_t> raw(src.Raw().begin(), src.Raw().end());
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  for (auto _ : state) {
    HMAC(EVP_sha1(), kKey.key.data(), static_cast<int>(kKey.key.size()), raw.data(),
         raw.size() - 32, out, &n);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ReferenceHMACSHA1);

}  // namespace
