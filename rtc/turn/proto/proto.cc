#include "rtc/turn/proto/proto.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "rtc/stun/attributes.h"

namespace vantrel::proto {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The value of the first attribute of `type`, which must be exactly `size` bytes.
base::Result<std::span<const uint8_t>> GetSized(const Message& m, uint16_t type, size_t size) {
  auto v = m.Get(type);
  if (!v) return v;
  if (v->size() != size) return base::Fail(stun::kErrAttributeSizeInvalid);
  return v;
}

}  // namespace

Error ChannelNumber::AddTo(Message& m) const {
  const uint8_t v[4] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0, 0};
  return m.Add(stun::attr::kChannelNumber, std::span<const uint8_t>(v, 4));
}

std::string ChannelNumber::String() const { return base::Sprintf("%d", value); }

Error Lifetime::AddTo(Message& m) const {
  const auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  const uint8_t v[4] = {static_cast<uint8_t>(secs >> 24), static_cast<uint8_t>(secs >> 16),
                        static_cast<uint8_t>(secs >> 8), static_cast<uint8_t>(secs)};
  return m.Add(stun::attr::kLifetime, std::span<const uint8_t>(v, 4));
}

Error Lifetime::GetFrom(const Message& m) {
  auto v = GetSized(m, stun::attr::kLifetime, 4);
  if (!v) return v.error();
  duration = std::chrono::seconds(Get32(v->data()));
  return {};
}

std::string Lifetime::String() const { return base::FormatDuration(duration); }

Error PeerAddress::AddTo(Message& m) const {
  return stun::AddXORAddress(m, stun::attr::kXorPeerAddress, addr);
}

Error PeerAddress::GetFrom(const Message& m) {
  auto a = stun::GetXORAddress(m, stun::attr::kXorPeerAddress);
  if (!a) return a.error();
  addr = *a;
  return {};
}

Error RelayedAddress::GetFrom(const Message& m) {
  auto a = stun::GetXORAddress(m, stun::attr::kXorRelayedAddress);
  if (!a) return a.error();
  addr = *a;
  return {};
}

Error Data::AddTo(Message& m) const { return m.Add(stun::attr::kData, bytes); }

Error RequestedAddressFamily::AddTo(Message& m) const {
  const uint8_t v[4] = {value, 0, 0, 0};
  return m.Add(stun::attr::kRequestedAddressFamily, std::span<const uint8_t>(v, 4));
}

std::string RequestedAddressFamily::String() const {
  switch (value) {
    case kRequestedFamilyIPv4: return "IPv4";
    case kRequestedFamilyIPv6: return "IPv6";
  }
  return "unknown";
}

Error EvenPort::AddTo(Message& m) const {
  const uint8_t v[1] = {static_cast<uint8_t>(reserve_port ? 0xFF : 0x00)};
  return m.Add(stun::attr::kEvenPort, std::span<const uint8_t>(v, 1));
}

std::string EvenPort::String() const {
  return reserve_port ? "reserve: true" : "reserve: false";
}

std::string ProtocolString(uint8_t protocol) {
  switch (protocol) {
    case kProtoTCP: return "TCP";
    case kProtoUDP: return "UDP";
  }
  return base::Sprintf("%d", protocol);
}

Error RequestedTransport::AddTo(Message& m) const {
  const uint8_t v[4] = {protocol, 0, 0, 0};
  return m.Add(stun::attr::kRequestedTransport, std::span<const uint8_t>(v, 4));
}

std::string RequestedTransport::String() const { return "protocol: " + ProtocolString(protocol); }

Error ReservationToken::AddTo(Message& m) const {
  if (token.size() != 8) return stun::kErrAttributeSizeInvalid;
  return m.Add(stun::attr::kReservationToken, token);
}

Error ReservationToken::GetFrom(const Message& m) {
  auto v = GetSized(m, stun::attr::kReservationToken, 8);
  if (!v) return v.error();
  token.assign(v->begin(), v->end());
  return {};
}

Error ConnectionID::AddTo(Message& m) const {
  const uint8_t v[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return m.Add(stun::attr::kConnectionID, std::span<const uint8_t>(v, 4));
}

Error ConnectionID::GetFrom(const Message& m) {
  auto v = GetSized(m, stun::attr::kConnectionID, 4);
  if (!v) return v.error();
  value = Get32(v->data());
  return {};
}

void ChannelData::Encode() {
  const size_t padded = (data.size() + kChannelDataPadding - 1) / kChannelDataPadding *
                        kChannelDataPadding;
  raw.assign(kChannelDataHeaderSize + padded, 0);
  raw[0] = static_cast<uint8_t>(number.value >> 8);
  raw[1] = static_cast<uint8_t>(number.value);
  raw[2] = static_cast<uint8_t>(data.size() >> 8);
  raw[3] = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(raw.data() + kChannelDataHeaderSize, data.data(), data.size());
  length = static_cast<int>(data.size());
  data = std::span<const uint8_t>(raw).subspan(kChannelDataHeaderSize, data.size());
}

Error ChannelData::Decode() {
  if (raw.size() < kChannelDataHeaderSize) return base::kErrUnexpectedEOF;
  number.value = Get16(raw.data());
  length = Get16(raw.data() + 2);
  data = std::span<const uint8_t>(raw).subspan(kChannelDataHeaderSize);
  if (!number.Valid()) return kErrInvalidChannelNumber;
  if (data.size() > static_cast<size_t>(length)) data = data.first(static_cast<size_t>(length));
  if (static_cast<size_t>(length) > data.size()) return kErrBadChannelDataLength;
  return {};
}

bool IsChannelData(std::span<const uint8_t> b) {
  if (b.size() < kChannelDataHeaderSize) return false;
  const uint16_t n = Get16(b.data());
  return n >= kMinChannelNumber && n <= kMaxChannelNumber;
}

base::Result<size_t> NextFrameSize(std::span<const uint8_t> b) {
  if (b.size() < 9) return base::Fail(kErrIncompleteTURNFrame);
  size_t size;
  if (stun::IsMessage(b)) {
    size = stun::kHeaderSize + Get16(b.data() + 2);
  } else if (IsChannelData(b)) {
    const size_t len = Get16(b.data() + 2);
    size = kChannelDataHeaderSize + (len + kChannelDataPadding - 1) / kChannelDataPadding *
                                        kChannelDataPadding;
  } else if (b.size() < stun::kHeaderSize) {
    return base::Fail(kErrIncompleteTURNFrame);
  } else {
    return base::Fail(kErrInvalidTURNFrame);
  }
  if (b.size() < size) return base::Fail(kErrIncompleteTURNFrame);
  return size;
}

base::Result<STUNConn::Packet> STUNConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    auto size = NextFrameSize(buff_);
    if (size) {
      const size_t n = std::min(*size, p.size());
      std::memcpy(p.data(), buff_.data(), n);
      buff_.erase(buff_.begin(), buff_.begin() + static_cast<ptrdiff_t>(*size));
      Packet pk;
      pk.n = n;
      if (auto ap = next_->RemoteAddr().IPPort()) pk.from = *ap;
      return pk;
    }
    if (base::Is(size.error(), kErrInvalidTURNFrame)) return base::Fail(size.error());
    if (pending_) return base::Fail(std::exchange(pending_, Error()));
    // Read into the caller's buffer when it is usable, else into our own.
    if (Error err = fill(p.size() < 1500 ? std::span<uint8_t>() : p)) return base::Fail(err);
  }
}

Error STUNConn::fill(std::span<uint8_t> into) {
  if (into.empty()) {
    scratch_.resize(1500);
    into = scratch_;
  }
  auto got = next_->Read(into);
  if (!got) return got.error();
  buff_.insert(buff_.end(), into.begin(), into.begin() + static_cast<ptrdiff_t>(*got));
  return {};
}

bool STUNConn::WaitReadable(base::Duration d) {
  if (!buff_.empty() || pending_) return true;
  (void)next_->SetReadDeadline(base::internal::RealNow() + d);
  Error err = fill({});
  (void)next_->SetReadDeadline(base::Time{});
  if (base::Is(err, base::net::kErrDeadlineExceeded)) return false;
  pending_ = err;
  return true;
}

std::shared_ptr<base::net::ConnWatcher::Watch> STUNConn::OnReadable(std::function<void()> fn) {
  if (!buff_.empty() || pending_) return nullptr;
  return base::net::ConnWatcher::Default().Start(next_,
                                                 [fn](base::net::ConnWatcher::Event) { fn(); });
}

Error STUNConn::WriteTo(std::span<const uint8_t> p, const base::net::AddrPort&) {
  return next_->Write(p);
}

}  // namespace vantrel::proto
