#include "rtc/sctp/param.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"

namespace vantrel::sctp {

using base::Errorf;
using base::Error;

std::string ParamTypeString(ParamType t) {
  switch (t) {
    case heartbeatInfo: return "Heartbeat Info";
    case ipV4Addr: return "IPv4 IP";
    case ipV6Addr: return "IPv6 IP";
    case stateCookie: return "State Cookie";
    case unrecognizedParam: return "Unrecognized Parameters";
    case cookiePreservative: return "Cookie Preservative";
    case hostNameAddr: return "Host Name Address";
    case supportedAddrTypes: return "Supported IP Types";
    case outSSNResetReq: return "Outgoing SSN Reset Request Parameter";
    case incSSNResetReq: return "Incoming SSN Reset Request Parameter";
    case ssnTSNResetReq: return "SSN/TSN Reset Request Parameter";
    case reconfigResp: return "Re-configuration Response Parameter";
    case addOutStreamsReq: return "Add Outgoing Streams Request Parameter";
    case addIncStreamsReq: return "Add Incoming Streams Request Parameter";
    case ecnCapable: return "ECN Capable";
    case zeroChecksumAcceptable: return "Zero Checksum Acceptable";
    case random: return "Random";
    case chunkList: return "Chunk List";
    case reqHMACAlgo: return "Requested HMAC Algorithm Parameter";
    case padding: return "Padding";
    case supportedExt: return "Supported Extensions";
    case forwardTSNSupp: return "Forward TSN supported";
    case addIPAddr: return "Add IP Address";
    case delIPAddr: return "Delete IP Address";
    case errClauseInd: return "Error Cause Indication";
    case setPriAddr: return "Set Primary IP";
    case successInd: return "Success Indication";
    case adaptLayerInd: return "Adaptation Layer Indication";
  }
  return base::Sprintf("Unknown ParamType: %d", t);
}

std::string ReconfigResultString(ReconfigResult r) {
  switch (r) {
    case ReconfigResult::SuccessNOP: return "0: Success - Nothing to do";
    case ReconfigResult::SuccessPerformed: return "1: Success - Performed";
    case ReconfigResult::Denied: return "2: Denied";
    case ReconfigResult::ErrorWrongSSN: return "3: Error - Wrong SSN";
    case ReconfigResult::ErrorRequestAlreadyInProgress:
      return "4: Error - Request already in progress";
    case ReconfigResult::ErrorBadSequenceNumber: return "5: Error - Bad Sequence Number";
    case ReconfigResult::InProgress: return "6: In progress";
  }
  return base::Sprintf("Unknown reconfigResult: %d", static_cast<uint32_t>(r));
}

std::string HmacAlgorithmString(HmacAlgorithm a) {
  switch (a) {
    case 0: return "HMAC Reserved (0x00)";
    case 1: return "HMAC SHA-1";
    case 2: return "HMAC Reserved (0x02)";
    case 3: return "HMAC SHA-256";
  }
  return base::Sprintf("Unknown HMAC Algorithm type: %d", a);
}

std::string HexDump(std::span<const uint8_t> p) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t off = 0; off < p.size(); off += 16) {
    size_t n = std::min<size_t>(16, p.size() - off);
    out += base::Sprintf("%08x  ", off);
    for (size_t i = 0; i < 16; i++) {
      if (i < n) {
        out += kHex[p[off + i] >> 4];
        out += kHex[p[off + i] & 15];
        out += ' ';
      } else {
        out += "   ";
      }
      if (i == 7 || i == 15) out += ' ';
    }
    out += '|';
    for (size_t i = 0; i < n; i++) {
      uint8_t c = p[off + i];
      out += (c < 32 || c > 126) ? '.' : static_cast<char>(c);
    }
    out += "|\n";
  }
  return out;
}

// --- Header -----------------------------------------------------------------------------------

Error Param::UnmarshalHeader(const Bytes& b) {
  if (b.size() < 4) return ErrParamHeaderTooShort;
  size_t length = Get16(b.data() + 2);
  if (length < 4) {
    return Errorf("%w: param self reported length (%d) shorter than header length (%d)",
                  ErrParamHeaderSelfReportedLengthShorter, length, 4);
  }
  if (length > b.size()) {
    return Errorf("%w: param length (%d) shorter than its self reported length (%d)",
                  ErrParamHeaderSelfReportedLengthLonger, b.size(), length);
  }
  typ = Get16(b.data());
  unrecognizedAction = b[0] & 0xC0;
  raw = b.Sub(4, length - 4);
  len = static_cast<int>(length);
  return {};
}

std::vector<uint8_t> Param::Value() const {
  std::vector<uint8_t> v;
  AppendValue(v);
  return v;
}

Error Param::MarshalTo(std::vector<uint8_t>& out) const {
  size_t start = out.size();
  Put16(out, typ);
  Put16(out, 0);
  AppendValue(out);
  Set16(out.data() + start + 2, static_cast<uint16_t>(out.size() - start));
  return {};
}

base::Result<std::vector<uint8_t>> Param::Marshal() const {
  std::vector<uint8_t> out;
  if (Error err = MarshalTo(out)) return base::Fail(err);
  return out;
}

std::string Param::String() const {
  // A decoded parameter shows the bytes it came with (trailing fields the record ignores
  // included); one built for sending shows what it will send.
  if (len > 0) return base::Sprintf("%s (%d): %s", ParamTypeString(typ), len, HexDump(raw.span()));
  std::vector<uint8_t> v = Value();
  return base::Sprintf("%s (%d): %s", ParamTypeString(typ), len, HexDump(v));
}

// --- Records ----------------------------------------------------------------------------------

Error ParamHeartbeatInfo::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  heartbeatInformation = raw;
  return {};
}

Error ParamStateCookie::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  cookie = raw;
  return {};
}

std::string ParamStateCookie::String() const {
  return base::Sprintf("%s: %s", Param::String(), std::string(cookie.text()));
}

Error ParamOutgoingResetRequest::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() < 12) return ErrSSNResetRequestParamTooShort;
  reconfigRequestSequenceNumber = Get32(raw.data());
  reconfigResponseSequenceNumber = Get32(raw.data() + 4);
  senderLastTSN = Get32(raw.data() + 8);
  size_t n = (raw.size() - 12) / 2;
  streamIdentifiers.resize(n);
  for (size_t i = 0; i < n; i++) streamIdentifiers[i] = Get16(raw.data() + 12 + 2 * i);
  return {};
}

void ParamOutgoingResetRequest::AppendValue(std::vector<uint8_t>& out) const {
  Put32(out, reconfigRequestSequenceNumber);
  Put32(out, reconfigResponseSequenceNumber);
  Put32(out, senderLastTSN);
  for (uint16_t id : streamIdentifiers) Put16(out, id);
}

Error ParamReconfigResponse::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() < 8) return ErrReconfigRespParamTooShort;
  reconfigResponseSequenceNumber = Get32(raw.data());
  result = static_cast<ReconfigResult>(Get32(raw.data() + 4));
  return {};
}

void ParamReconfigResponse::AppendValue(std::vector<uint8_t>& out) const {
  Put32(out, reconfigResponseSequenceNumber);
  Put32(out, static_cast<uint32_t>(result));
}

Error ParamZeroChecksumAcceptable::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() < 4) return ErrZeroChecksumParamTooShort;
  edmid = Get32(raw.data());
  return {};
}

Error ParamRandom::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  randomData = raw;
  return {};
}

Error ParamChunkList::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  chunkTypes.assign(raw.data(), raw.data() + raw.size());
  return {};
}

Error ParamSupportedExtensions::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  ChunkTypes.assign(raw.data(), raw.data() + raw.size());
  return {};
}

Error ParamRequestedHMACAlgorithm::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() % 2 != 0) return ErrInvalidChunkLength;
  availableAlgorithms.clear();
  for (size_t i = 0; i < raw.size(); i += 2) {
    HmacAlgorithm a = Get16(raw.data() + i);
    if (a != 1 && a != 3) return Errorf("%w: %v", ErrInvalidAlgorithmType, HmacAlgorithmString(a));
    availableAlgorithms.push_back(a);
  }
  return {};
}

void ParamRequestedHMACAlgorithm::AppendValue(std::vector<uint8_t>& out) const {
  for (HmacAlgorithm a : availableAlgorithms) Put16(out, a);
}

namespace {

Error WrongLength(const Param& p) {
  return Errorf("%w: %v (%d bytes)", ErrParamValueLength, ParamTypeString(p.typ), p.raw.size());
}

}  // namespace

Error ParamIPv4Address::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() != address.size()) return WrongLength(*this);
  std::copy_n(raw.data(), address.size(), address.begin());
  return {};
}

Error ParamIPv6Address::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() != address.size()) return WrongLength(*this);
  std::copy_n(raw.data(), address.size(), address.begin());
  return {};
}

Error ParamCookiePreservative::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() != 4) return WrongLength(*this);
  lifeSpanIncrement = Get32(raw.data());
  return {};
}

Error ParamHostNameAddress::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  std::string_view text = raw.text();
  hostName = std::string(text.substr(0, text.find('\0')));
  return {};
}

void ParamHostNameAddress::AppendValue(std::vector<uint8_t>& out) const {
  Append(out, std::span(reinterpret_cast<const uint8_t*>(hostName.data()), hostName.size()));
  out.push_back(0);
}

Error ParamSupportedAddrTypes::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() % 2 != 0) return WrongLength(*this);
  addrTypes.clear();
  for (size_t i = 0; i < raw.size(); i += 2) addrTypes.push_back(Get16(raw.data() + i));
  return {};
}

void ParamSupportedAddrTypes::AppendValue(std::vector<uint8_t>& out) const {
  for (ParamType t : addrTypes) Put16(out, t);
}

base::Result<std::shared_ptr<Param>> BuildParam(ParamType t, const Bytes& b) {
  std::shared_ptr<Param> p;
  switch (t) {
    case heartbeatInfo: p = std::make_shared<ParamHeartbeatInfo>(); break;
    case ipV4Addr: p = std::make_shared<ParamIPv4Address>(); break;
    case ipV6Addr: p = std::make_shared<ParamIPv6Address>(); break;
    case stateCookie: p = std::make_shared<ParamStateCookie>(); break;
    case cookiePreservative: p = std::make_shared<ParamCookiePreservative>(); break;
    case hostNameAddr: p = std::make_shared<ParamHostNameAddress>(); break;
    case supportedAddrTypes: p = std::make_shared<ParamSupportedAddrTypes>(); break;
    case outSSNResetReq: p = std::make_shared<ParamOutgoingResetRequest>(); break;
    case reconfigResp: p = std::make_shared<ParamReconfigResponse>(); break;
    case ecnCapable: p = std::make_shared<ParamECNCapable>(); break;
    case zeroChecksumAcceptable: p = std::make_shared<ParamZeroChecksumAcceptable>(); break;
    case random: p = std::make_shared<ParamRandom>(); break;
    case chunkList: p = std::make_shared<ParamChunkList>(); break;
    case reqHMACAlgo: p = std::make_shared<ParamRequestedHMACAlgorithm>(); break;
    case supportedExt: p = std::make_shared<ParamSupportedExtensions>(); break;
    case forwardTSNSupp: p = std::make_shared<ParamForwardTSNSupported>(); break;
    default: return base::Fail(Errorf("%w: %v", ErrParamTypeUnhandled, ParamTypeString(t)));
  }
  if (Error err = p->Unmarshal(b)) return base::Fail(err);
  return p;
}

base::Result<std::shared_ptr<ParamStateCookie>> NewRandomStateCookie() {
  std::vector<uint8_t> c(32);
  if (Error err = base::CryptoRandom(c)) return base::Fail(err);
  auto p = std::make_shared<ParamStateCookie>();
  p->cookie = Bytes::Own(std::move(c));
  return p;
}

}  // namespace vantrel::sctp
