// Fuzz target for what the server reads from devices and its own files: envelopes (relayed and
// claims), hello proofs with their certificates, and stored password hashes.

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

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
    // The payload the sender meant, found as a decoder finds it, arrives as it was.
    auto orig = json::Parse(input);
    const json::Json* sent = orig ? json::Member(*orig, "payload") : nullptr;
    if (sent != nullptr && !sent->is_null() && (*doc)["payload"] != *sent) {
      Die("the payload changed on the way", input);
    }
  }
  cs::ClaimedPeers(input);
  cs::CheckPassword("password1", input);
  size_t cut = input.size() / 2;
  // Any answer will do; the reader must only not fault on what it is given.
  (void)cs::CheckHelloProof("AB:AB", input.substr(0, cut), input.substr(cut), "message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  One(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
