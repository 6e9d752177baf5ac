// Fuzz target for what the server reads from devices and its own files: envelopes (read as the
// full reader does, relayed, and claims), hello proofs with their certificates, and stored
// password hashes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/protocol/protocol.h"
#include "tools/controlserver/crypto.h"
#include "tools/controlserver/hub.h"
#include "tools/controlserver/relay_check.h"

namespace {

namespace cs = vantrel::controlserver;

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "controlserver_fuzz: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(std::min<size_t>(input.size(), 512)), input.data());
  std::abort();
}

void One(std::string_view input) {
  // The loops' reader, which builds nothing of the payload, reads what the full reader reads.
  auto lean = cs::ReadEnvelope(input);
  auto full = vantrel::protocol::DecodeEnvelope(input);
  if (lean.has_value() != full.has_value()) Die("the two envelope readers disagree", input);
  if (lean && !(*lean == *full)) Die("the two envelope readers read different envelopes", input);
  auto relayed = cs::RelayedEnvelope(input, "dsender", 1700000000000);
  if (relayed) {
    if (const char* fault = cs::RelayFault(input, *relayed, "dsender")) Die(fault, input);
  }
  cs::ClaimedPeers(input);
  // A stored hash names its own cost: one far above any the server writes would only make the
  // run slow, not reach more of the reader.
  constexpr std::string_view kPrefix = "pbkdf2-sha256$";
  if (!input.starts_with(kPrefix) || input.substr(kPrefix.size()).find('$') > 5) {
    cs::CheckPassword("password1", input);
  }
  size_t cut = input.size() / 2;
  // Any answer will do; the reader must only not fault on what it is given.
  (void)cs::CheckHelloProof("AB:AB", input.substr(0, cut), input.substr(cut), "message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  One(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
