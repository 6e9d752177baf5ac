// Fuzz target for what the server reads from devices: envelopes (relayed and claims), hello
// proofs with their certificates, fingerprint texts and stored password hashes. Built as a
// seeded random and mutation driver for ctest; with -DVANTREL_LIBFUZZER it is a libFuzzer target.
// Run: controlserver_fuzz [--seed N] [--seconds T].

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/controlserver/crypto.h"
#include "tools/controlserver/hub.h"

namespace {

namespace cs = vantrel::controlserver;
namespace json = vantrel::base::json;

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "controlserver_fuzz: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(std::min<size_t>(input.size(), 512)), input.data());
  std::abort();
}

void One(std::string_view input) {
  auto relayed = cs::RelayedEnvelope(input, "dsender", 1700000000000);
  if (relayed) {
    auto doc = json::Parse(*relayed);
    if (!doc || !doc->is_object()) Die("a relayed envelope is not a JSON object", input);
    if (doc->value("from", "") != "dsender") Die("the sender was not stamped", input);
    if (!doc->contains("relayed_at")) Die("the relay time is missing", input);
    auto orig = json::Parse(input);
    if (orig && orig->is_object() && orig->contains("payload") && !(*orig)["payload"].is_null() &&
        (*doc)["payload"] != (*orig)["payload"]) {
      Die("the payload changed on the way", input);
    }
  }
  cs::ClaimedPeers(input);
  cs::FingerprintDigest(input);
  cs::CheckPassword("password1", input);
  size_t cut = input.size() / 2;
  cs::CheckHelloProof("AB:AB", input.substr(0, cut), input.substr(cut), "message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  One(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef VANTREL_LIBFUZZER
int main(int argc, char** argv) {
  uint64_t seed = 1;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
  }
  std::mt19937_64 rng(seed);
  const std::vector<std::string> seeds = {
      R"({"kind":"offer","to":"d1","payload":{"type":"offer","sdp":"v=0"},"sent_at":5})",
      R"({"kind":"candidate","to":"d1","payload":{"candidate":"c","sdp_mline_index":0}})",
      R"({"kind":"tunnel_claims","payload":{"peers":["d1","d2"]}})",
      R"({"kind":"hello","device_id":"d1","cert":"AAAA","proof":"AAAA","proof_at":1})",
      R"({"kind":"offer","payload":null,"payload":[1,2,{"a":"\u003c"}],"to":"x","TO":"y"})",
      "pbkdf2-sha256$1000$c2FsdA$aGFzaA", "sha-256 AB:CD", "",
  };
  const std::string alphabet = "{}[]\":,0123456789.-+eE truefalsn\\u\x00\xff\xc3\xa9kindpayloadto";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < s.size()) s.erase(at, 1 + rng() % 4); break;
        case 2: if (at < s.size()) s[at] = static_cast<char>(rng()); break;
        case 3: s.insert(at, seeds[rng() % seeds.size()]); break;
      }
    }
    One(s);
    ++runs;
  }
  std::printf("controlserver_fuzz: %llu inputs\n", static_cast<unsigned long long>(runs));
  return 0;
}
#endif
