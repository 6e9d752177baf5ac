// Fuzz target for what the server reads from devices and its own files: envelopes (relayed and
// claims), hello proofs with their certificates, and stored password hashes.

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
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

// The last member named payload (in any case) in document order, as the envelope decoder takes it.
const json::OrderedJson* Payload(const json::OrderedJson& doc) { return json::Member(doc, "payload"); }

void One(std::string_view input) {
  auto relayed = cs::RelayedEnvelope(input, "dsender", 1700000000000);
  if (relayed) {
    if (relayed->size() > cs::kMaxEnvelope) Die("a relayed envelope is longer than a device reads", input);
    // Parsed in document order: the decoder takes the last matching member in that order, and a
    // sorted object would put "Payload" before "payload" whatever the text says.
    auto doc = json::ParseOrdered(*relayed);
    if (!doc || !doc->is_object()) Die("a relayed envelope is not a JSON object", input);
    const json::OrderedJson* from = json::Member(*doc, "from");
    if (from == nullptr || *from != "dsender") Die("the sender was not stamped", input);
    if (json::Member(*doc, "relayed_at") == nullptr) Die("the relay time is missing", input);
    // The payload the sender meant, found as a decoder finds it, arrives as it was.
    auto members = json::RawMembers(input);
    std::optional<std::string_view> sent;
    if (members) {
      for (const auto& [name, raw] : *members) {
        if (vantrel::base::text::EqualFold(name, "payload")) sent = raw;
      }
    }
    if (sent && *sent != "null") {
      auto want = json::ParseOrdered(*sent);
      const json::OrderedJson* got = Payload(*doc);
      if (!want || got == nullptr || *got != *want) Die("the payload changed on the way", input);
    }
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
