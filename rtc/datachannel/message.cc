#include "rtc/datachannel/message.h"

#include "base/format.h"
#include "base/text.h"

namespace vantrel::datachannel {

namespace {

constexpr size_t kOpenHeader = 12;

uint16_t U16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// UTF-8 text without a NUL.
bool Text(std::string_view s) {
  return base::text::ValidUTF8(s) && s.find('\0') == std::string_view::npos;
}

bool ValidChannelType(uint8_t t) {
  switch (t) {
    case ChannelTypeReliable:
    case ChannelTypeReliableUnordered:
    case ChannelTypePartialReliableRexmit:
    case ChannelTypePartialReliableRexmitUnordered:
    case ChannelTypePartialReliableTimed:
    case ChannelTypePartialReliableTimedUnordered: return true;
  }
  return false;
}

base::Result<Message> Parse(std::span<const uint8_t> raw) {
  if (raw.empty()) return base::Fail(base::Errorf("%w: empty", ErrMalformed));
  switch (raw[0]) {
    case kMessageTypeAck:
      if (raw.size() != 1) {
        return base::Fail(base::Errorf("%w: an ACK of %d bytes", ErrMalformed, raw.size()));
      }
      return Message(ChannelAck{});
    case kMessageTypeOpen: {
      if (raw.size() < kOpenHeader) {
        return base::Fail(base::Errorf("%w: an OPEN of %d bytes", ErrMalformed, raw.size()));
      }
      if (!ValidChannelType(raw[1])) {
        return base::Fail(base::Errorf("%w: channel type 0x%02x", ErrMalformed, raw[1]));
      }
      const size_t label_len = U16(raw, 8);
      const size_t protocol_len = U16(raw, 10);
      if (raw.size() != kOpenHeader + label_len + protocol_len) {
        return base::Fail(base::Errorf("%w: an OPEN of %d bytes for a label of %d and a protocol "
                                       "of %d",
                                       ErrMalformed, raw.size(), label_len, protocol_len));
      }
      ChannelOpen o;
      o.channelType = static_cast<ChannelType>(raw[1]);
      o.priority = U16(raw, 2);
      o.reliabilityParameter = static_cast<uint32_t>(U16(raw, 4)) << 16 | U16(raw, 6);
      const auto* text = reinterpret_cast<const char*>(raw.data() + kOpenHeader);
      // The label and the protocol are UTF-8 text (RFC 8832 5.1); both reach whoever reads the
      // channel's settings, so a NUL (which would cut them short for some readers) is refused
      // as well.
      const std::string_view label(text, label_len);
      if (!Text(label)) {
        return base::Fail(base::Errorf("%w: a label of %d bytes that is not UTF-8 text",
                                       ErrMalformed, label_len));
      }
      const std::string_view protocol(text + label_len, protocol_len);
      if (!Text(protocol)) {
        return base::Fail(base::Errorf("%w: a protocol of %d bytes that is not UTF-8 text",
                                       ErrMalformed, protocol_len));
      }
      o.label.assign(label);
      o.protocol.assign(protocol);
      return Message(std::move(o));
    }
  }
  return base::Fail(base::Errorf("%w: message type 0x%02x", ErrMalformed, raw[0]));
}

base::Result<std::vector<uint8_t>> Marshal(const Message& m) {
  if (std::holds_alternative<ChannelAck>(m)) return std::vector<uint8_t>{kMessageTypeAck};
  const ChannelOpen& o = std::get<ChannelOpen>(m);
  if (o.label.size() > 0xFFFF || o.protocol.size() > 0xFFFF) {
    return base::Fail(base::NewError("data channel label or protocol longer than 65535 bytes"));
  }
  std::vector<uint8_t> out;
  out.reserve(kOpenHeader + o.label.size() + o.protocol.size());
  out.push_back(kMessageTypeOpen);
  out.push_back(o.channelType);
  PutU16(out, o.priority);
  PutU16(out, static_cast<uint16_t>(o.reliabilityParameter >> 16));
  PutU16(out, static_cast<uint16_t>(o.reliabilityParameter));
  PutU16(out, static_cast<uint16_t>(o.label.size()));
  PutU16(out, static_cast<uint16_t>(o.protocol.size()));
  out.insert(out.end(), o.label.begin(), o.label.end());
  out.insert(out.end(), o.protocol.begin(), o.protocol.end());
  return out;
}

}  // namespace vantrel::datachannel
