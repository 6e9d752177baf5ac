#include "rtc/stun/message.h"

#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "base/text.h"

namespace vantrel::stun {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

std::string MethodString(Method m) {
  switch (m) {
    case Method::kBinding: return "Binding";
    case Method::kAllocate: return "Allocate";
    case Method::kRefresh: return "Refresh";
    case Method::kSend: return "Send";
    case Method::kData: return "Data";
    case Method::kCreatePermission: return "CreatePermission";
    case Method::kChannelBind: return "ChannelBind";
    case Method::kConnect: return "Connect";
    case Method::kConnectionBind: return "ConnectionBind";
    case Method::kConnectionAttempt: return "ConnectionAttempt";
  }
  return base::Sprintf("0x%x", static_cast<unsigned>(m));
}

std::string ClassString(Class c) {
  switch (c) {
    case Class::kRequest: return "request";
    case Class::kIndication: return "indication";
    case Class::kSuccessResponse: return "success response";
    case Class::kErrorResponse: return "error response";
  }
  return "unknown class";
}

// Method bits M0-M11 and class bits C0-C1 interleave as M11..M7 C1 M6..M4 C0 M3..M0.
uint16_t MessageType::Value() const {
  const auto m = static_cast<uint16_t>(method) & 0x0FFF;
  const auto c = static_cast<uint16_t>(klass) & 0x3;
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                               ((c & 0x1) << 4) | ((c & 0x2) << 7));
}

MessageType MessageType::FromValue(uint16_t v) {
  const uint16_t m = (v & 0x000F) | ((v >> 1) & 0x0070) | ((v >> 2) & 0x0F80);
  const uint8_t c = static_cast<uint8_t>(((v >> 4) & 0x1) | ((v >> 7) & 0x2));
  return {static_cast<Method>(m), static_cast<Class>(c)};
}

std::string MessageType::String() const { return MethodString(method) + " " + ClassString(klass); }

std::string AttrTypeString(uint16_t type) {
  switch (type) {
    case attr::kMappedAddress: return "MAPPED-ADDRESS";
    case attr::kUsername: return "USERNAME";
    case attr::kMessageIntegrity: return "MESSAGE-INTEGRITY";
    case attr::kErrorCode: return "ERROR-CODE";
    case attr::kUnknownAttributes: return "UNKNOWN-ATTRIBUTES";
    case attr::kChannelNumber: return "CHANNEL-NUMBER";
    case attr::kLifetime: return "LIFETIME";
    case attr::kXorPeerAddress: return "XOR-PEER-ADDRESS";
    case attr::kData: return "DATA";
    case attr::kRealm: return "REALM";
    case attr::kNonce: return "NONCE";
    case attr::kXorRelayedAddress: return "XOR-RELAYED-ADDRESS";
    case attr::kRequestedAddressFamily: return "REQUESTED-ADDRESS-FAMILY";
    case attr::kEvenPort: return "EVEN-PORT";
    case attr::kRequestedTransport: return "REQUESTED-TRANSPORT";
    case attr::kDontFragment: return "DONT-FRAGMENT";
    case attr::kMessageIntegritySHA256: return "MESSAGE-INTEGRITY-SHA256";
    case attr::kPasswordAlgorithm: return "PASSWORD-ALGORITHM";
    case attr::kUserhash: return "USERHASH";
    case attr::kXorMappedAddress: return "XOR-MAPPED-ADDRESS";
    case attr::kReservationToken: return "RESERVATION-TOKEN";
    case attr::kPriority: return "PRIORITY";
    case attr::kUseCandidate: return "USE-CANDIDATE";
    case attr::kConnectionID: return "CONNECTION-ID";
    case attr::kPasswordAlgorithms: return "PASSWORD-ALGORITHMS";
    case attr::kAlternateDomain: return "ALTERNATE-DOMAIN";
    case attr::kSoftware: return "SOFTWARE";
    case attr::kAlternateServer: return "ALTERNATE-SERVER";
    case attr::kFingerprint: return "FINGERPRINT";
    case attr::kIceControlled: return "ICE-CONTROLLED";
    case attr::kIceControlling: return "ICE-CONTROLLING";
  }
  return base::Sprintf("0x%x", type);
}

void Message::Reset() {
  type_ = {};
  id_ = {};
  attrs_.clear();
  raw_.assign(kHeaderSize, 0);
  Put16(raw_.data(), type_.Value());
  raw_[4] = kMagicCookie >> 24;
  raw_[5] = (kMagicCookie >> 16) & 0xFF;
  raw_[6] = (kMagicCookie >> 8) & 0xFF;
  raw_[7] = kMagicCookie & 0xFF;
}

void Message::SetType(MessageType t) {
  type_ = t;
  Put16(raw_.data(), t.Value());
}

void Message::SetTransactionID(const TransactionID& id) {
  id_ = id;
  std::memcpy(raw_.data() + 8, id.data(), id.size());
}

void Message::NewTransactionID() {
  TransactionID id;
  if (base::CryptoRandom(id)) {
    // The kernel's source failing is not something to carry on from with a guessable id.
    auto bytes = base::CryptoRandomBytes(id.size());
    std::memcpy(id.data(), bytes.data(), id.size());
  }
  SetTransactionID(id);
}

void Message::SetLengthField(uint32_t body_length) {
  Put16(raw_.data() + 2, static_cast<uint16_t>(body_length));
}

Error Message::Add(uint16_t type, std::span<const uint8_t> value) {
  if (value.size() > 0xFFFF) return kErrAttributeSizeOverflow;
  const size_t start = raw_.size();
  const size_t total = start + kAttributeHeaderSize + Padded(value.size());
  if (total - kHeaderSize > 0xFFFF) return kErrAttributeSizeOverflow;
  raw_.resize(total, 0);
  uint8_t* p = raw_.data() + start;
  Put16(p, type);
  Put16(p + 2, static_cast<uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(p + kAttributeHeaderSize, value.data(), value.size());
  attrs_.push_back({type, static_cast<uint16_t>(value.size()),
                    static_cast<uint32_t>(start + kAttributeHeaderSize)});
  SetLengthField(static_cast<uint32_t>(total - kHeaderSize));
  return {};
}

Result<std::span<const uint8_t>> Message::Get(uint16_t type) const {
  for (const RawAttribute& a : attrs_) {
    if (a.type == type) return Value(a);
  }
  return base::Fail(kErrAttributeNotFound);
}

bool Message::Contains(uint16_t type) const {
  for (const RawAttribute& a : attrs_) {
    if (a.type == type) return true;
  }
  return false;
}

bool IsMessage(std::span<const uint8_t> data) {
  return data.size() >= kHeaderSize && Get32(data.data() + 4) == kMagicCookie;
}

Error Message::Decode(std::span<const uint8_t> data) {
  Reset();
  if (data.size() < kHeaderSize) return kErrUnexpectedHeaderEOF;
  const uint16_t type = Get16(data.data());
  if (type & 0xC000) return kErrNotSTUN;
  if (Get32(data.data() + 4) != kMagicCookie) return kErrBadMagicCookie;
  const size_t length = Get16(data.data() + 2);
  if (length % 4 != 0) return kErrBadLength;
  if (data.size() < kHeaderSize + length) return kErrUnexpectedEOF;

  raw_.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(kHeaderSize + length));
  size_t off = kHeaderSize;
  while (off < raw_.size()) {
    if (raw_.size() - off < kAttributeHeaderSize) {
      Reset();
      return kErrAttributeEOF;
    }
    const uint16_t at = Get16(raw_.data() + off);
    const uint16_t al = Get16(raw_.data() + off + 2);
    const size_t value_off = off + kAttributeHeaderSize;
    if (raw_.size() - value_off < Padded(al)) {
      Reset();
      return kErrAttributeEOF;
    }
    attrs_.push_back({at, al, static_cast<uint32_t>(value_off)});
    off = value_off + Padded(al);
  }
  type_ = MessageType::FromValue(type);
  std::memcpy(id_.data(), raw_.data() + 8, id_.size());
  return {};
}

std::string Message::String() const {
  return base::Sprintf("%s l=%d attrs=%d id=%s", type_.String(), Length(), attrs_.size(),
                       base::text::HexEncode(id_));
}

}  // namespace vantrel::stun
