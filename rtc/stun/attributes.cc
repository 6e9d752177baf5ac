#include "rtc/stun/attributes.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <array>
#include <cstring>

#include "base/format.h"

namespace vantrel::stun {

namespace {

using base::net::AddrPort;
using base::net::IP;

constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kSHA1Size = 20;
constexpr size_t kSHA256Size = 32;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

Error AddAddress(Message& m, uint16_t type, const AddrPort& a, bool xored) {
  if (!a.IsValid()) return kErrBadAddressFamily;
  const IP ip = a.Addr().Unmap();
  uint8_t v[20] = {};
  size_t n;
  uint16_t port = a.Port();
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  v[2] = static_cast<uint8_t>(port >> 8);
  v[3] = static_cast<uint8_t>(port);
  if (ip.Is4()) {
    v[1] = kFamilyIPv4;
    auto b = ip.As4();
    std::memcpy(v + 4, b.data(), 4);
    n = 8;
  } else {
    v[1] = kFamilyIPv6;
    std::memcpy(v + 4, ip.Bytes16().data(), 16);
    n = 20;
  }
  if (xored) {
    uint8_t mask[16];
    mask[0] = kMagicCookie >> 24;
    mask[1] = (kMagicCookie >> 16) & 0xFF;
    mask[2] = (kMagicCookie >> 8) & 0xFF;
    mask[3] = kMagicCookie & 0xFF;
    std::memcpy(mask + 4, m.ID().data(), kTransactionIDSize);
    for (size_t i = 0; i + 4 < n; ++i) v[4 + i] ^= mask[i];
  }
  return m.Add(type, std::span<const uint8_t>(v, n));
}

Result<AddrPort> GetAddress(const Message& m, uint16_t type, bool xored) {
  auto v = m.Get(type);
  if (!v) return base::Fail(v.error());
  if (v->size() < 4) return base::Fail(kErrAttributeSizeInvalid);
  const uint8_t family = (*v)[1];
  size_t n;
  if (family == kFamilyIPv4) {
    n = 4;
  } else if (family == kFamilyIPv6) {
    n = 16;
  } else {
    return base::Fail(kErrBadAddressFamily);
  }
  if (v->size() != 4 + n) return base::Fail(kErrAttributeSizeInvalid);
  uint16_t port = Get16(v->data() + 2);
  uint8_t b[16];
  std::memcpy(b, v->data() + 4, n);
  if (xored) {
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    uint8_t mask[16];
    mask[0] = kMagicCookie >> 24;
    mask[1] = (kMagicCookie >> 16) & 0xFF;
    mask[2] = (kMagicCookie >> 8) & 0xFF;
    mask[3] = kMagicCookie & 0xFF;
    std::memcpy(mask + 4, m.ID().data(), kTransactionIDSize);
    for (size_t i = 0; i < n; ++i) b[i] ^= mask[i];
  }
  if (n == 4) return AddrPort(IP::V4(b[0], b[1], b[2], b[3]), port);
  std::array<uint8_t, 16> a16;
  std::memcpy(a16.data(), b, 16);
  return AddrPort(IP::V6(a16), port);
}

// The offset just past the header of the first attribute of `type`, or npos.
size_t AttributeStart(const Message& m, uint16_t type) {
  for (const RawAttribute& a : m.Attributes()) {
    if (a.type == type) return a.offset - kAttributeHeaderSize;
  }
  return std::string::npos;
}

// HMAC over the concatenation of two pieces (a patched header and the rest of the message), so
// that checking needs no copy of the message.
bool HMAC(const char* digest, std::span<const uint8_t> key, std::span<const uint8_t> a,
          std::span<const uint8_t> b, uint8_t* out) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  static const uint8_t kEmpty = 0;
  size_t n = 0;
  const bool ok = EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, a.data(), a.size()) == 1 &&
                  EVP_MAC_update(ctx, b.data(), b.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &n, EVP_MAX_MD_SIZE) == 1;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// The message's header with its length field set to `length`.
std::array<uint8_t, kHeaderSize> PatchedHeader(const Message& m, size_t length) {
  std::array<uint8_t, kHeaderSize> h;
  std::memcpy(h.data(), m.Raw().data(), kHeaderSize);
  h[2] = static_cast<uint8_t>(length >> 8);
  h[3] = static_cast<uint8_t>(length);
  return h;
}

// Appends an HMAC attribute over the message as it stands, with the length field covering it.
Error AddIntegrity(Message& m, uint16_t type, const char* digest, size_t size,
                   std::span<const uint8_t> key) {
  const uint32_t covered = m.Length() + static_cast<uint32_t>(kAttributeHeaderSize + size);
  if (covered > 0xFFFF) return kErrAttributeSizeOverflow;
  const auto header = PatchedHeader(m, covered);
  uint8_t mac[EVP_MAX_MD_SIZE];
  if (!HMAC(digest, key, header, m.Raw().subspan(kHeaderSize), mac)) {
    return base::NewError("HMAC failed");
  }
  return m.Add(type, std::span<const uint8_t>(mac, size));
}

// Checks an HMAC attribute: the hash covers the message up to it, with the length field as if
// it were the last attribute.
Error CheckIntegrity(const Message& m, uint16_t type, const char* digest, size_t full,
                     std::span<const uint8_t> key, bool allow_truncated) {
  const size_t start = AttributeStart(m, type);
  if (start == std::string::npos) return kErrAttributeNotFound;
  auto tag = m.Get(type);
  if (allow_truncated) {
    if (tag->size() < 16 || tag->size() > full || tag->size() % 4 != 0) {
      return kErrAttributeSizeInvalid;
    }
  } else if (tag->size() != full) {
    return kErrAttributeSizeInvalid;
  }
  // FINGERPRINT may follow; anything else after the integrity attribute is not covered and is
  // ignored, as the RFC says.
  const size_t fp = AttributeStart(m, attr::kFingerprint);
  if (fp != std::string::npos && fp < start) return kErrFingerprintBeforeIntegrity;

  const auto header = PatchedHeader(m, start + kAttributeHeaderSize + tag->size() - kHeaderSize);
  uint8_t mac[EVP_MAX_MD_SIZE];
  if (!HMAC(digest, key, header, m.Raw().subspan(kHeaderSize, start - kHeaderSize), mac)) {
    return base::NewError("HMAC failed");
  }
  if (CRYPTO_memcmp(mac, tag->data(), tag->size()) != 0) return kErrIntegrityMismatch;
  return {};
}

struct CRCTable {
  std::array<uint32_t, 256> t{};
  constexpr CRCTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr CRCTable kCRC;

}  // namespace

uint32_t CRC32(std::span<const uint8_t> data, uint32_t crc) {
  crc = ~crc;
  for (uint8_t b : data) crc = kCRC.t[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

Error MappedAddress::AddTo(Message& m) const { return AddAddress(m, type, addr, false); }
Error MappedAddress::GetFrom(const Message& m) {
  auto a = GetAddress(m, type, false);
  if (!a) return a.error();
  addr = *a;
  return {};
}

Error XORMappedAddress::AddTo(Message& m) const { return AddAddress(m, type, addr, true); }
Error XORMappedAddress::GetFrom(const Message& m) {
  auto a = GetAddress(m, type, true);
  if (!a) return a.error();
  addr = *a;
  return {};
}

Error AddXORAddress(Message& m, uint16_t type, const AddrPort& addr) {
  return AddAddress(m, type, addr, true);
}
Result<AddrPort> GetXORAddress(const Message& m, uint16_t type) {
  return GetAddress(m, type, true);
}

size_t TextAttribute::MaxLength(uint16_t type) {
  switch (type) {
    case attr::kUsername: return 513;
    case attr::kRealm:
    case attr::kNonce:
    case attr::kSoftware: return 763;
  }
  return 0xFFFF;
}

Error TextAttribute::AddTo(Message& m) const {
  if (text.size() > MaxLength(type)) return kErrAttributeSizeOverflow;
  return m.Add(type, text);
}

Error TextAttribute::GetFrom(const Message& m) {
  auto v = m.Get(type);
  if (!v) return v.error();
  if (v->size() > MaxLength(type)) return kErrAttributeSizeOverflow;
  text.assign(reinterpret_cast<const char*>(v->data()), v->size());
  return {};
}

std::string_view ErrorReason(int c) {
  switch (c) {
    case code::kTryAlternate: return "Try Alternate";
    case code::kBadRequest: return "Bad Request";
    case code::kUnauthorized: return "Unauthorized";
    case code::kForbidden: return "Forbidden";
    case code::kUnknownAttribute: return "Unknown Attribute";
    case code::kAllocationMismatch: return "Allocation Mismatch";
    case code::kStaleNonce: return "Stale Nonce";
    case code::kAddressFamilyNotSupported: return "Address Family not Supported";
    case code::kWrongCredentials: return "Wrong Credentials";
    case code::kUnsupportedTransportProtocol: return "Unsupported Transport Protocol";
    case code::kPeerAddressFamilyMismatch: return "Peer Address Family Mismatch";
    case code::kConnectionAlreadyExists: return "Connection Already Exists";
    case code::kConnectionTimeoutOrFailure: return "Connection Timeout or Failure";
    case code::kAllocationQuotaReached: return "Allocation Quota Reached";
    case code::kRoleConflict: return "Role Conflict";
    case code::kServerError: return "Server Error";
    case code::kInsufficientCapacity: return "Insufficient Capacity";
  }
  return "";
}

Error ErrorCodeAttribute::AddTo(Message& m) const {
  if (code < 300 || code > 699) return base::Errorf("error code %d out of range", code);
  // The reason phrase is at most 128 characters; 763 bytes bounds it in UTF-8.
  if (reason.size() > 763) return kErrAttributeSizeOverflow;
  std::vector<uint8_t> v(4 + reason.size());
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  return m.Add(attr::kErrorCode, v);
}

Error ErrorCodeAttribute::GetFrom(const Message& m) {
  auto v = m.Get(attr::kErrorCode);
  if (!v) return v.error();
  if (v->size() < 4 || v->size() > 4 + 763) return kErrAttributeSizeInvalid;
  const int klass = (*v)[2] & 0x07;
  const int number = (*v)[3];
  code = klass * 100 + number;
  reason.assign(reinterpret_cast<const char*>(v->data() + 4), v->size() - 4);
  return {};
}

std::string ErrorCodeAttribute::String() const { return base::Sprintf("%d: %s", code, reason); }

Error UnknownAttributes::AddTo(Message& m) const {
  std::vector<uint8_t> v(types.size() * 2);
  for (size_t i = 0; i < types.size(); ++i) {
    v[2 * i] = static_cast<uint8_t>(types[i] >> 8);
    v[2 * i + 1] = static_cast<uint8_t>(types[i]);
  }
  return m.Add(attr::kUnknownAttributes, v);
}

Error UnknownAttributes::GetFrom(const Message& m) {
  auto v = m.Get(attr::kUnknownAttributes);
  if (!v) return v.error();
  if (v->size() % 2 != 0) return kErrAttributeSizeInvalid;
  types.clear();
  for (size_t i = 0; i + 1 < v->size(); i += 2) types.push_back(Get16(v->data() + i));
  return {};
}

std::vector<uint16_t> UnknownRequired(const Message& m, std::span<const uint16_t> known) {
  std::vector<uint16_t> out;
  for (const RawAttribute& a : m.Attributes()) {
    if (!IsComprehensionRequired(a.type)) continue;
    bool found = false;
    for (uint16_t k : known) found = found || k == a.type;
    if (!found) out.push_back(a.type);
  }
  return out;
}

MessageIntegrity MessageIntegrity::ShortTerm(std::string_view password) {
  return {std::vector<uint8_t>(password.begin(), password.end())};
}

MessageIntegrity MessageIntegrity::LongTerm(std::string_view username, std::string_view realm,
                                            std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + realm.size() + password.size() + 2);
  joined.append(username).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> key(16);
  unsigned n = 0;
  EVP_Digest(joined.data(), joined.size(), key.data(), &n, EVP_md5(), nullptr);
  return {std::move(key)};
}

Error MessageIntegrity::AddTo(Message& m) const {
  return AddIntegrity(m, attr::kMessageIntegrity, "SHA1", kSHA1Size, key);
}

Error MessageIntegrity::Check(const Message& m) const {
  return CheckIntegrity(m, attr::kMessageIntegrity, "SHA1", kSHA1Size, key, false);
}

Error MessageIntegritySHA256::AddTo(Message& m) const {
  return AddIntegrity(m, attr::kMessageIntegritySHA256, "SHA256", kSHA256Size, key);
}

Error MessageIntegritySHA256::Check(const Message& m) const {
  return CheckIntegrity(m, attr::kMessageIntegritySHA256, "SHA256", kSHA256Size, key, true);
}

Error FingerprintAttr::AddTo(Message& m) const {
  const uint32_t covered = m.Length() + static_cast<uint32_t>(kAttributeHeaderSize + 4);
  if (covered > 0xFFFF) return kErrAttributeSizeOverflow;
  const auto header = PatchedHeader(m, covered);
  const uint32_t crc = CRC32(m.Raw().subspan(kHeaderSize), CRC32(header)) ^ kFingerprintXor;
  const uint8_t v[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                        static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  return m.Add(attr::kFingerprint, std::span<const uint8_t>(v, 4));
}

Error FingerprintAttr::Check(const Message& m) {
  const size_t start = AttributeStart(m, attr::kFingerprint);
  if (start == std::string::npos) return kErrAttributeNotFound;
  auto v = m.Get(attr::kFingerprint);
  if (v->size() != 4) return kErrAttributeSizeInvalid;
  // The checksum covers everything before the attribute, with the length field reaching to its
  // end; FINGERPRINT is the last attribute, so that is the message's own field.
  const auto header = PatchedHeader(m, start + kAttributeHeaderSize + 4 - kHeaderSize);
  const uint32_t crc = CRC32(m.Raw().subspan(kHeaderSize, start - kHeaderSize), CRC32(header));
  if ((crc ^ kFingerprintXor) != Get32(v->data())) return kErrFingerprintMismatch;
  return {};
}

}  // namespace vantrel::stun
