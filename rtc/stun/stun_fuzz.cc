// Feeds arbitrary bytes to the STUN decoder and every attribute reader, and checks that a
// decoded message encodes back to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"
#include "rtc/stun/uri.h"

using namespace vantrel::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Message m;
  if (!m.Decode(in)) {
    if (m.Raw().size() > size || std::memcmp(m.Raw().data(), data, m.Raw().size()) != 0) {
      std::abort();
    }
    // Rebuilding from the parsed attributes gives the same bytes (padding aside).
    Message copy;
    copy.SetType(m.Type());
    copy.SetTransactionID(m.ID());
    for (const RawAttribute& a : m.Attributes()) {
      if (copy.Add(a.type, m.Value(a))) std::abort();
    }
    if (copy.Raw().size() != m.Raw().size()) std::abort();
    if (MessageType::FromValue(m.Type().Value()) != m.Type()) std::abort();

    XORMappedAddress x;
    (void)x.GetFrom(m);
    MappedAddress ma;
    (void)ma.GetFrom(m);
    ErrorCodeAttribute ec;
    (void)ec.GetFrom(m);
    UnknownAttributes ua;
    (void)ua.GetFrom(m);
    for (uint16_t t : {attr::kUsername, attr::kRealm, attr::kNonce, attr::kSoftware}) {
      TextAttribute ta{t, ""};
      (void)ta.GetFrom(m);
    }
    (void)MessageIntegrity::ShortTerm("pass").Check(m);
    (void)MessageIntegritySHA256{{1, 2, 3}}.Check(m);
    (void)FingerprintAttr::Check(m);
    (void)m.String();
  }
  (void)URI::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
