// Feeds outside bytes to every reader of the signaling words: the envelope, its payloads and the
// TURN credential. Whatever decodes must encode again and decode to the same record.
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/protocol/protocol.h"

namespace {

template <typename T, typename Dec, typename Enc>
void RoundTrip(std::string_view in, Dec decode, Enc encode) {
  auto v = decode(in);
  if (!v) return;
  auto text = encode(*v);
  if (!text) return;  // only an envelope whose payload is not one JSON value cannot be written
  auto again = decode(*text);
  if (!again || !(*again == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::protocol;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = DecodeEnvelope(in);
  if (env) {
    (void)RestartOffer(*env);
    auto text = EncodeEnvelope(*env);
    if (!text) std::abort();  // a decoded payload is one JSON value
    auto again = DecodeEnvelope(*text);
    if (!again) std::abort();
    // The payload is compacted on the way out; everything else comes back unchanged.
    again->payload = env->payload;
    if (!(*again == *env)) std::abort();
  }
  RoundTrip<SessionDescription>(in, DecodeSessionDescription, EncodeSessionDescription);
  RoundTrip<Candidate>(in, DecodeCandidate, EncodeCandidate);
  RoundTrip<TunnelClaims>(in, DecodeTunnelClaims, EncodeTunnelClaims);
  RoundTrip<ReleaseNotice>(in, DecodeReleaseNotice, EncodeReleaseNotice);
  RoundTrip<TURNCredential>(in, DecodeTURNCredential, EncodeTURNCredential);
  (void)ValidDeviceName(in);
  (void)TagShape(in);
  return 0;
}
