#include "rtc/sctp/chunk.h"

#include <unordered_map>

#include "base/format.h"
#include "rtc/sctp/serial.h"

namespace vantrel::sctp {

using base::Error;
using base::Errorf;

std::string ChunkTypeString(ChunkType t) {
  switch (t) {
    case ctPayloadData: return "DATA";
    case ctInit: return "INIT";
    case ctInitAck: return "INIT-ACK";
    case ctSack: return "SACK";
    case ctHeartbeat: return "HEARTBEAT";
    case ctHeartbeatAck: return "HEARTBEAT-ACK";
    case ctAbort: return "ABORT";
    case ctShutdown: return "SHUTDOWN";
    case ctShutdownAck: return "SHUTDOWN-ACK";
    case ctError: return "ERROR";
    case ctCookieEcho: return "COOKIE-ECHO";
    case ctCookieAck: return "COOKIE-ACK";
    case ctCWR: return "CWR";
    case ctShutdownComplete: return "SHUTDOWN-COMPLETE";
    case ctIData: return "I-DATA";
    case ctReconfig: return "RECONFIG";
    case ctForwardTSN: return "FORWARD-TSN";
    case ctIForwardTSN: return "I-FORWARD-TSN";
  }
  return base::Sprintf("Unknown ChunkType: %d", t);
}

std::string PayloadProtocolIdentifierString(PayloadProtocolIdentifier p) {
  switch (p) {
    case PayloadTypeWebRTCDCEP: return "WebRTC DCEP";
    case PayloadTypeWebRTCString: return "WebRTC String";
    case PayloadTypeWebRTCBinary: return "WebRTC Binary";
    case PayloadTypeWebRTCStringEmpty: return "WebRTC String (Empty)";
    case PayloadTypeWebRTCBinaryEmpty: return "WebRTC Binary (Empty)";
  }
  return base::Sprintf("Unknown Payload Protocol Identifier: %d", p);
}

namespace {

Error TypeMismatch(const Error& sentinel, ChunkType found) {
  return Errorf("%w: actually is %s", sentinel, ChunkTypeString(found));
}

}  // namespace

// --- Header -----------------------------------------------------------------------------------

Error Chunk::UnmarshalHeader(const Bytes& b) {
  if (b.size() < 4) {
    return Errorf("%w: raw only %d bytes, %d is the minimum length", ErrChunkHeaderTooSmall,
                  b.size(), 4);
  }
  typ = b[0];
  flags = b[1];
  // Taken in 16 bits: a Length of 0 to 3 asks for a value of 65532 to 65535 bytes.
  size_t value_length = static_cast<uint16_t>(Get16(b.data() + 2) - 4);
  if (b.size() < 4 + value_length) {
    return Errorf("%w: remain %d req %d ", ErrChunkHeaderNotEnoughSpace, b.size() - 4,
                  value_length);
  }
  size_t after = b.size() - 4 - value_length;
  if (after >= 1 && after <= 3) {
    // The padding of the packet's last chunk must be zero.
    for (size_t i = b.size(); i > 4 + value_length; i--) {
      if (b[i - 1] != 0) return Errorf("%w: %d ", ErrChunkHeaderPaddingNonZero, i - 1);
    }
  }
  raw = b.Sub(4, value_length);
  return {};
}

size_t Chunk::BeginChunk(std::vector<uint8_t>& out) const {
  size_t start = out.size();
  out.push_back(typ);
  out.push_back(flags);
  Put16(out, 0);
  return start;
}

void Chunk::EndChunk(std::vector<uint8_t>& out, size_t start) {
  Set16(out.data() + start + 2, static_cast<uint16_t>(out.size() - start));
}

base::Result<std::vector<uint8_t>> Chunk::Marshal() {
  std::vector<uint8_t> out;
  if (Error err = MarshalTo(out)) return base::Fail(err);
  return out;
}

// --- DATA and I-DATA --------------------------------------------------------------------------

Error ChunkPayloadData::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  immediateSack = flags & payloadDataImmediateSACK;
  unordered = flags & payloadDataUnorderedBitmask;
  beginningFragment = flags & payloadDataBeginingFragmentBitmask;
  endingFragment = flags & payloadDataEndingFragmentBitmask;
  const uint8_t* v = raw.data();
  if (typ == ctPayloadData) {
    if (raw.size() < payloadDataHeaderSize) return ErrChunkPayloadSmall;
    tsn = Get32(v);
    streamIdentifier = Get16(v + 4);
    streamSequenceNumber = Get16(v + 6);
    payloadType = Get32(v + 8);
    userData = raw.Sub(payloadDataHeaderSize);
    iData = false;
    return {};
  }
  if (typ == ctIData) {
    if (raw.size() < iDataHeaderSize) return ErrChunkPayloadSmall;
    tsn = Get32(v);
    streamIdentifier = Get16(v + 4);
    messageIdentifier = Get32(v + 8);
    if (beginningFragment) {
      payloadType = Get32(v + 12);
      fragmentSequenceNumber = 0;
    } else {
      fragmentSequenceNumber = Get32(v + 12);
      payloadType = 0;
    }
    streamSequenceNumber = static_cast<uint16_t>(messageIdentifier);
    userData = raw.Sub(iDataHeaderSize);
    iData = true;
    return {};
  }
  return Errorf("%w: unsupported payload data chunk type %d", ErrChunkTypeUnhandled, typ);
}

void ChunkPayloadData::Rebase(const uint8_t* from, const Bytes& to) {
  raw = Bytes::Borrow(to.span().subspan(static_cast<size_t>(raw.data() - from), raw.size()));
  userData = to.Sub(static_cast<size_t>(userData.data() - from), userData.size());
}

Error ChunkPayloadData::MarshalTo(std::vector<uint8_t>& out) {
  flags = 0;
  if (endingFragment) flags |= payloadDataEndingFragmentBitmask;
  if (beginningFragment) flags |= payloadDataBeginingFragmentBitmask;
  if (unordered) flags |= payloadDataUnorderedBitmask;
  if (immediateSack) flags |= payloadDataImmediateSACK;
  bool idata = iData || typ == ctIData;
  typ = idata ? ctIData : ctPayloadData;
  size_t start = BeginChunk(out);
  Put32(out, tsn);
  Put16(out, streamIdentifier);
  if (idata) {
    Put16(out, 0);
    Put32(out, messageIdentifier);
    Put32(out, beginningFragment ? payloadType : fragmentSequenceNumber);
  } else {
    Put16(out, streamSequenceNumber);
    Put32(out, payloadType);
  }
  Append(out, userData.span());
  EndChunk(out, start);
  return {};
}

std::string ChunkPayloadData::String() const {
  if (IsIData()) {
    return base::Sprintf("%s\ntsn=%d mid=%d fsn=%d", ChunkTypeString(typ), tsn, messageIdentifier,
                         fragmentSequenceNumber);
  }
  return base::Sprintf("%s\n%d", ChunkTypeString(typ), tsn);
}

// --- INIT and INIT ACK ------------------------------------------------------------------------

Error ChunkInitCommon::Unmarshal(const Bytes& value) {
  const uint8_t* v = value.data();
  initiateTag = Get32(v);
  advertisedReceiverWindowCredit = Get32(v + 4);
  numOutboundStreams = Get16(v + 8);
  numInboundStreams = Get16(v + 10);
  initialTSN = Get32(v + 12);
  params.clear();
  unrecognizedParams.clear();
  size_t off = initChunkMinLength;
  while (off + 4 <= value.size()) {
    Bytes rest = value.Sub(off);
    Param header;
    if (Error err = header.UnmarshalHeader(rest)) {
      return Errorf("%w: %v", ErrInitChunkParseParamTypeFailed, err);
    }
    auto p = BuildParam(header.typ, rest);
    if (p) {
      params.push_back(std::move(*p));
    } else {
      // Unknown types and malformed known ones alike: kept for the INIT check, which decides
      // by the type's action bits.
      unrecognizedParams.push_back(std::move(header));
    }
    off += Padded4(static_cast<size_t>(header.len));
  }
  return {};
}

Error ChunkInitCommon::MarshalTo(std::vector<uint8_t>& out) const {
  Put32(out, initiateTag);
  Put32(out, advertisedReceiverWindowCredit);
  Put16(out, numOutboundStreams);
  Put16(out, numInboundStreams);
  Put32(out, initialTSN);
  for (size_t i = 0; i < params.size(); i++) {
    if (Error err = params[i]->MarshalTo(out)) return Errorf("%w: %v", ErrInitAckMarshalParam, err);
    // Every parameter but the last is padded inside the chunk.
    if (i + 1 < params.size()) PadTo4(out);
  }
  return {};
}

std::string ChunkInitCommon::String() const {
  std::string s = base::Sprintf(
      "initiateTag: %d\n\tadvertisedReceiverWindowCredit: %d\n\tnumOutboundStreams: "
      "%d\n\tnumInboundStreams: %d\n\tinitialTSN: %d",
      initiateTag, advertisedReceiverWindowCredit, numOutboundStreams, numInboundStreams,
      initialTSN);
  for (size_t i = 0; i < params.size(); i++) {
    s += base::Sprintf("Param %d:\n %s", i, params[i]->String());
  }
  return s;
}

ChunkInit::ChunkInit()
    : ChunkInitBase(ctInit, {&ErrChunkTypeNotTypeInit, &ErrChunkValueNotLongEnough,
                             &ErrChunkTypeInitFlagZero, &ErrChunkTypeInitUnmarshalFailed,
                             &ErrChunkTypeInitMarshalFailed}) {}

ChunkInitAck::ChunkInitAck()
    : ChunkInitBase(ctInitAck, {&ErrChunkTypeNotInitAck, &ErrChunkNotLongEnoughForParams,
                                &ErrChunkTypeInitAckFlagZero, &ErrInitAckUnmarshalFailed,
                                &ErrInitCommonDataMarshalFailed}) {}

Error ChunkInitBase::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (typ != own_) return TypeMismatch(*errs_.mismatch, typ);
  if (raw.size() < initChunkMinLength) {
    return Errorf("%w: %d actual: %d", *errs_.too_short, initChunkMinLength, raw.size());
  }
  if (flags != 0) return *errs_.flags;
  if (Error err = ChunkInitCommon::Unmarshal(raw)) return Errorf("%w: %v", *errs_.body, err);
  return {};
}

Error ChunkInitBase::MarshalTo(std::vector<uint8_t>& out) {
  typ = own_;
  size_t start = BeginChunk(out);
  if (Error err = ChunkInitCommon::MarshalTo(out)) {
    out.resize(start);
    return Errorf("%w: %v", *errs_.marshal, err);
  }
  EndChunk(out, start);
  return {};
}

std::string ChunkInitBase::String() const {
  return base::Sprintf("%s\n%s", ChunkTypeString(typ), ChunkInitCommon::String());
}

CheckResult ChunkInit::Check() {
  if (initiateTag == 0) return {true, ErrChunkTypeInitInitateTagZero};
  if (numInboundStreams == 0) return {true, ErrInitInboundStreamRequestZero};
  if (numOutboundStreams == 0) return {true, ErrInitOutboundStreamRequestZero};
  if (advertisedReceiverWindowCredit < 1500) return {true, ErrInitAdvertisedReceiver1500};
  // A peer that names itself by host name expects it to be resolved; RFC 9260 3.3.2.1 has the
  // receiver refuse it rather than guess an address.
  for (const auto& p : params) {
    if (p->typ == hostNameAddr) return {true, ErrInitHostNameAddress};
  }
  for (const Param& p : unrecognizedParams) {
    if (p.unrecognizedAction == paramHeaderUnrecognizedActionStop ||
        p.unrecognizedAction == paramHeaderUnrecognizedActionStopAndReport) {
      return {true, ErrInitUnknownParam};
    }
  }
  return {};
}

CheckResult ChunkInitAck::Check() {
  if (initiateTag == 0) return {true, ErrChunkTypeInitAckInitateTagZero};
  if (numInboundStreams == 0) return {true, ErrInitAckInboundStreamRequestZero};
  if (numOutboundStreams == 0) return {true, ErrInitAckOutboundStreamRequestZero};
  if (advertisedReceiverWindowCredit < 1500) return {true, ErrInitAckAdvertisedReceiver1500};
  return {};
}

// --- SACK -------------------------------------------------------------------------------------

std::string GapAckBlock::String() const { return base::Sprintf("%d - %d", start, end); }

Error ChunkSelectiveAck::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (typ != ctSack) return TypeMismatch(ErrChunkTypeNotSack, typ);
  if (raw.size() < selectiveAckHeaderSize) {
    return Errorf("%w: %v remaining, needs %v bytes", ErrSackSizeNotLargeEnoughInfo, raw.size(),
                  selectiveAckHeaderSize);
  }
  const uint8_t* v = raw.data();
  cumulativeTSNAck = Get32(v);
  advertisedReceiverWindowCredit = Get32(v + 4);
  size_t n_gaps = Get16(v + 8);
  size_t n_dups = Get16(v + 10);
  if (raw.size() != selectiveAckHeaderSize + 4 * (n_gaps + n_dups)) {
    return ErrSackSizeNotMatchPredicted;
  }
  gapAckBlocks.resize(n_gaps);
  size_t off = selectiveAckHeaderSize;
  for (auto& g : gapAckBlocks) {
    g.start = Get16(v + off);
    g.end = Get16(v + off + 2);
    off += 4;
  }
  duplicateTSN.resize(n_dups);
  for (auto& d : duplicateTSN) {
    d = Get32(v + off);
    off += 4;
  }
  return {};
}

Error ChunkSelectiveAck::MarshalTo(std::vector<uint8_t>& out) {
  typ = ctSack;
  // The receiving side builds one for every second packet: its size is known up front, so the
  // chunk is written in place after one resize rather than appended a field at a time.
  constexpr size_t kHeader = 4;  // type, flags, length
  const size_t start = out.size();
  const size_t len = kHeader + selectiveAckHeaderSize +
                     4 * (gapAckBlocks.size() + duplicateTSN.size());
  out.resize(start + len);
  uint8_t* p = out.data() + start;
  p[0] = typ;
  p[1] = flags;
  Set16(p + 2, static_cast<uint16_t>(len));
  Set32(p + 4, cumulativeTSNAck);
  Set32(p + 8, advertisedReceiverWindowCredit);
  Set16(p + 12, static_cast<uint16_t>(gapAckBlocks.size()));
  Set16(p + 14, static_cast<uint16_t>(duplicateTSN.size()));
  p += kHeader + selectiveAckHeaderSize;
  for (const auto& g : gapAckBlocks) {
    Set16(p, g.start);
    Set16(p + 2, g.end);
    p += 4;
  }
  for (uint32_t d : duplicateTSN) {
    Set32(p, d);
    p += 4;
  }
  return {};
}

std::string ChunkSelectiveAck::String() const {
  std::string s = base::Sprintf("SACK cumTsnAck=%d arwnd=%d dupTsn=%d", cumulativeTSNAck,
                                advertisedReceiverWindowCredit, duplicateTSN);
  for (const auto& g : gapAckBlocks) s += base::Sprintf("\n gap ack: %s", g.String());
  return s;
}

// --- FORWARD TSN and I-FORWARD-TSN ------------------------------------------------------------

Error ChunkForwardTSNStream::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() < 4) return ErrChunkTooShort;
  identifier = Get16(b.data());
  sequence = Get16(b.data() + 2);
  return {};
}

void ChunkForwardTSNStream::MarshalTo(std::vector<uint8_t>& out) const {
  Put16(out, identifier);
  Put16(out, sequence);
}

Error ChunkForwardTSN::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() < 4) return ErrChunkTooShort;
  newCumulativeTSN = Get32(raw.data());
  streams.clear();
  size_t off = 4;
  while (off < raw.size()) {
    ChunkForwardTSNStream s;
    if (Error err = s.Unmarshal(raw.span().subspan(off))) {
      return Errorf("%w: %v", ErrMarshalStreamFailed, err);
    }
    streams.push_back(s);
    off += 4;
  }
  return {};
}

Error ChunkForwardTSN::MarshalTo(std::vector<uint8_t>& out) {
  typ = ctForwardTSN;
  size_t start = BeginChunk(out);
  Put32(out, newCumulativeTSN);
  for (const auto& s : streams) s.MarshalTo(out);
  EndChunk(out, start);
  return {};
}

std::string ChunkForwardTSN::String() const {
  std::string s = base::Sprintf("New Cumulative TSN: %d\n", newCumulativeTSN);
  for (const auto& st : streams) {
    s += base::Sprintf(" - si=%d, ssn=%d\n", st.identifier, st.sequence);
  }
  return s;
}

Error ChunkIForwardTSNStream::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() < 8) return errIForwardTSNChunkTooShort;
  identifier = Get16(b.data());
  unordered = (Get16(b.data() + 2) & 1) != 0;
  messageIdentifier = Get32(b.data() + 4);
  return {};
}

void ChunkIForwardTSNStream::MarshalTo(std::vector<uint8_t>& out) const {
  Put16(out, identifier);
  Put16(out, unordered ? 1 : 0);
  Put32(out, messageIdentifier);
}

std::vector<ChunkIForwardTSNStream> NormalizeIForwardTSNStreams(
    const std::vector<ChunkIForwardTSNStream>& in) {
  if (in.size() < 2) return in;
  std::vector<ChunkIForwardTSNStream> out;
  out.reserve(in.size());
  std::unordered_map<uint32_t, size_t> pos;
  pos.reserve(in.size());
  for (const auto& s : in) {
    uint32_t key = uint32_t{s.identifier} << 1 | (s.unordered ? 1 : 0);
    auto [it, fresh] = pos.try_emplace(key, out.size());
    if (fresh) {
      out.push_back(s);
      continue;
    }
    uint32_t diff = s.messageIdentifier - out[it->second].messageIdentifier;
    if (diff != 0 && diff < (1u << 31)) out[it->second].messageIdentifier = s.messageIdentifier;
  }
  return out;
}

Error ChunkIForwardTSN::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() < 4) return errIForwardTSNChunkTooShort;
  streams.clear();
  newCumulativeTSN = Get32(raw.data());
  if ((raw.size() - 4) % 8 != 0) {
    return Errorf("%w: %w", ErrMarshalStreamFailed, errIForwardTSNChunkInvalidLength);
  }
  size_t n = (raw.size() - 4) / 8;
  if (n > maxIForwardTSNStreams) {
    return Errorf("%w: %d exceeds %d", errIForwardTSNTooManyStreams, n, maxIForwardTSNStreams);
  }
  streams.resize(n);
  for (size_t i = 0; i < n; i++) {
    if (Error err = streams[i].Unmarshal(raw.span().subspan(4 + 8 * i))) return err;
  }
  streams = NormalizeIForwardTSNStreams(streams);
  return {};
}

CheckResult ChunkIForwardTSN::Check() {
  streams = NormalizeIForwardTSNStreams(streams);
  if (streams.size() > maxIForwardTSNStreams) {
    return {true, Errorf("%w: %d exceeds %d", errIForwardTSNTooManyStreams, streams.size(),
                         maxIForwardTSNStreams)};
  }
  return {};
}

Error ChunkIForwardTSN::MarshalTo(std::vector<uint8_t>& out) {
  if (CheckResult c = Check(); c.err) return c.err;
  typ = ctIForwardTSN;
  size_t start = BeginChunk(out);
  Put32(out, newCumulativeTSN);
  for (const auto& s : streams) s.MarshalTo(out);
  EndChunk(out, start);
  return {};
}

std::string ChunkIForwardTSN::String() const {
  std::string s = base::Sprintf("New Cumulative TSN: %d\n", newCumulativeTSN);
  for (const auto& st : streams) {
    s += base::Sprintf(" - si=%d mid=%d unordered=%v\n", st.identifier, st.messageIdentifier,
                       st.unordered);
  }
  return s;
}

// --- RECONFIG ---------------------------------------------------------------------------------

Error ChunkReconfig::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (raw.size() < 2) return Errorf("%w: %v", ErrChunkParseParamTypeFailed, ErrParamPacketTooShort);
  auto a = BuildParam(Get16(raw.data()), raw);
  if (!a) return a.error();
  paramA = std::move(*a);
  paramB.reset();
  size_t off = Padded4(static_cast<size_t>(paramA->len));
  if (off >= raw.size()) return {};
  if (raw.size() - off < 2) {
    return Errorf("%w: %v", ErrChunkParseParamTypeFailed, ErrParamPacketTooShort);
  }
  auto pb = BuildParam(Get16(raw.data() + off), raw.Sub(off));
  if (!pb) return pb.error();
  paramB = std::move(*pb);
  return {};
}

Error ChunkReconfig::MarshalTo(std::vector<uint8_t>& out) {
  typ = ctReconfig;
  size_t start = BeginChunk(out);
  Error err = paramA ? paramA->MarshalTo(out) : ErrParamPacketTooShort;
  if (err) {
    out.resize(start);
    return Errorf("%w: %v", ErrChunkMarshalParamAReconfigFailed, err);
  }
  if (paramB) {
    PadTo4(out);
    if (Error e = paramB->MarshalTo(out)) {
      out.resize(start);
      return Errorf("%w: %v", ErrChunkMarshalParamBReconfigFailed, e);
    }
  }
  EndChunk(out, start);
  return {};
}

std::string ChunkReconfig::String() const {
  std::string s = base::Sprintf("Param A:\n %s", paramA ? paramA->String() : std::string());
  if (paramB) s += base::Sprintf("Param B:\n %s", paramB->String());
  return s;
}

// --- ABORT and ERROR --------------------------------------------------------------------------

Error ChunkErrorCauses::UnmarshalCauses(const Bytes& b, const Error& type_err,
                                        const char* type_fmt, const Error& build_err) {
  ChunkType own = typ;
  if (Error err = UnmarshalHeader(b)) return err;
  if (typ != own) return Errorf(type_fmt, type_err, ChunkTypeString(typ));
  errorCauses.clear();
  size_t off = 0;
  while (off + 4 <= raw.size()) {
    auto c = BuildErrorCause(raw.Sub(off));
    if (!c) return Errorf("%w: %v", build_err, c.error());
    off += (*c)->length();
    errorCauses.push_back(std::move(*c));
  }
  return {};
}

Error ChunkAbort::Unmarshal(const Bytes& b) {
  typ = ctAbort;
  return UnmarshalCauses(b, ErrChunkTypeNotAbort, "%w: actually is %s", ErrBuildAbortChunkFailed);
}

Error ChunkError::Unmarshal(const Bytes& b) {
  typ = ctError;
  return UnmarshalCauses(b, ErrChunkTypeNotCtError, "%w, actually is %s",
                         ErrBuildErrorChunkFailed);
}

Error ChunkErrorCauses::MarshalTo(std::vector<uint8_t>& out) {
  flags = 0;
  raw = {};
  size_t start = BeginChunk(out);
  for (auto& c : errorCauses) {
    if (Error err = c->MarshalTo(out)) {
      out.resize(start);
      return err;
    }
  }
  EndChunk(out, start);
  return {};
}

std::string ChunkErrorCauses::String() const {
  std::string s = ChunkTypeString(typ);
  for (const auto& c : errorCauses) s += base::Sprintf("\n - %s", c->String());
  return s;
}

// --- COOKIE ECHO, SHUTDOWN and the header-only chunks -----------------------------------------

Error ChunkCookieEcho::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (typ != ctCookieEcho) return TypeMismatch(ErrChunkTypeNotCookieEcho, typ);
  cookie = raw;
  return {};
}

Error ChunkCookieEcho::MarshalTo(std::vector<uint8_t>& out) {
  typ = ctCookieEcho;
  size_t start = BeginChunk(out);
  Append(out, cookie.span());
  EndChunk(out, start);
  return {};
}

Error ChunkShutdown::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (typ != ctShutdown) return TypeMismatch(ErrChunkTypeNotShutdown, typ);
  if (raw.size() != 4) return ErrInvalidChunkSize;
  cumulativeTSNAck = Get32(raw.data());
  return {};
}

Error ChunkShutdown::MarshalTo(std::vector<uint8_t>& out) {
  typ = ctShutdown;
  size_t start = BeginChunk(out);
  Put32(out, cumulativeTSNAck);
  EndChunk(out, start);
  return {};
}

Error ChunkHeaderOnly::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (typ != own_) return TypeMismatch(mismatch_, typ);
  return {};
}

Error ChunkHeaderOnly::MarshalTo(std::vector<uint8_t>& out) {
  typ = own_;
  size_t start = BeginChunk(out);
  Append(out, raw.span());
  EndChunk(out, start);
  return {};
}

Error ChunkUnrecognized::Unmarshal(const Bytes& b) { return UnmarshalHeader(b); }

Error ChunkUnrecognized::MarshalTo(std::vector<uint8_t>& out) {
  size_t start = BeginChunk(out);
  Append(out, raw.span());
  EndChunk(out, start);
  return {};
}

// --- HEARTBEAT and HEARTBEAT ACK --------------------------------------------------------------

namespace {

bool TrailingZero(const Bytes& value, size_t from) {
  for (size_t i = from; i < value.size(); i++) {
    if (value[i] != 0) return false;
  }
  return true;
}

}  // namespace

Error ChunkHeartbeat::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (typ != ctHeartbeat) return TypeMismatch(ErrChunkTypeNotHeartbeat, typ);
  params.clear();
  if (raw.empty()) return {};
  if (raw.size() < 4) return Errorf("%w: %d", ErrHeartbeatNotLongEnoughInfo, raw.size());
  ParamType pt = Get16(raw.data());
  if (pt != heartbeatInfo) {
    return Errorf("%w: instead have %s", ErrHeartbeatParam, ParamTypeString(pt));
  }
  Param header;
  if (Error err = header.UnmarshalHeader(raw)) {
    return Errorf("%w: %v", ErrParseParamTypeFailed, err);
  }
  size_t declared = static_cast<size_t>(header.len);
  if (declared < 4 || declared > raw.size()) return ErrHeartbeatNotLongEnoughInfo;
  auto p = BuildParam(heartbeatInfo, raw.Sub(0, declared));
  if (!p) return Errorf("%w: %v", ErrHeartbeatChunkUnmarshal, p.error());
  params.push_back(std::move(*p));
  if (!TrailingZero(raw, declared)) return ErrHeartbeatExtraNonZero;
  return {};
}

Error ChunkHeartbeat::MarshalTo(std::vector<uint8_t>& out) {
  if (params.size() != 1) return ErrHeartbeatMarshalNoInfo;
  if (!dynamic_cast<const ParamHeartbeatInfo*>(params[0].get())) return ErrHeartbeatParam;
  typ = ctHeartbeat;
  flags = 0;
  size_t start = BeginChunk(out);
  if (Error err = params[0]->MarshalTo(out)) {
    out.resize(start);
    return err;
  }
  EndChunk(out, start);
  return {};
}

Error ChunkHeartbeatAck::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  if (typ != ctHeartbeatAck) {
    return Errorf("%w %s", ErrChunkTypeNotHeartbeatAck, ChunkTypeString(typ));
  }
  params.clear();
  if (raw.empty()) return {};
  if (raw.size() < 4) return Errorf("%w: %d", ErrHeartbeatAckParams, raw.size());
  ParamType pt = Get16(raw.data());
  if (pt != heartbeatInfo) {
    return Errorf("%w: instead have %s", ErrHeartbeatAckNotHeartbeatInfo, ParamTypeString(pt));
  }
  Param header;
  if (Error err = header.UnmarshalHeader(raw)) return Errorf("%w: %v", ErrHeartbeatAckParams, err);
  size_t declared = static_cast<size_t>(header.len);
  if (declared < 4 || declared > raw.size()) {
    return Errorf("%w: %d", ErrHeartbeatAckParams, declared);
  }
  auto p = BuildParam(heartbeatInfo, raw.Sub(0, declared));
  if (!p) return Errorf("%w: %v", ErrHeartbeatAckMarshalParam, p.error());
  params.push_back(std::move(*p));
  if (!TrailingZero(raw, declared)) return ErrHeartbeatExtraNonZero;
  return {};
}

Error ChunkHeartbeatAck::MarshalTo(std::vector<uint8_t>& out) {
  if (params.size() != 1) return ErrHeartbeatAckParams;
  if (!dynamic_cast<const ParamHeartbeatInfo*>(params[0].get())) {
    return ErrHeartbeatAckNotHeartbeatInfo;
  }
  typ = ctHeartbeatAck;
  flags = 0;
  size_t start = BeginChunk(out);
  if (Error err = params[0]->MarshalTo(out)) {
    out.resize(start);
    return err;
  }
  EndChunk(out, start);
  return {};
}

std::shared_ptr<Chunk> NewChunkForType(ChunkType t) {
  switch (t) {
    case ctPayloadData:
    case ctIData: return std::make_shared<ChunkPayloadData>();
    case ctInit: return std::make_shared<ChunkInit>();
    case ctInitAck: return std::make_shared<ChunkInitAck>();
    case ctSack: return std::make_shared<ChunkSelectiveAck>();
    case ctHeartbeat: return std::make_shared<ChunkHeartbeat>();
    case ctHeartbeatAck: return std::make_shared<ChunkHeartbeatAck>();
    case ctAbort: return std::make_shared<ChunkAbort>();
    case ctShutdown: return std::make_shared<ChunkShutdown>();
    case ctShutdownAck: return std::make_shared<ChunkShutdownAck>();
    case ctError: return std::make_shared<ChunkError>();
    case ctCookieEcho: return std::make_shared<ChunkCookieEcho>();
    case ctCookieAck: return std::make_shared<ChunkCookieAck>();
    case ctShutdownComplete: return std::make_shared<ChunkShutdownComplete>();
    case ctReconfig: return std::make_shared<ChunkReconfig>();
    case ctForwardTSN: return std::make_shared<ChunkForwardTSN>();
    case ctIForwardTSN: return std::make_shared<ChunkIForwardTSN>();
  }
  return nullptr;
}

}  // namespace vantrel::sctp
