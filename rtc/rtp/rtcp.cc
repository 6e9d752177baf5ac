#include "rtc/rtp/rtcp.h"

#include <algorithm>
#include <cmath>

namespace vantrel::rtp::rtcp {
namespace {

constexpr size_t kHeaderLength = 4;
constexpr size_t kReportLength = 24;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v) {
    U8(uint8_t(v >> 8));
    U8(uint8_t(v));
  }
  void U24(uint32_t v) {
    U8(uint8_t(v >> 16));
    U16(uint16_t(v));
  }
  void U32(uint32_t v) {
    U16(uint16_t(v >> 16));
    U16(uint16_t(v));
  }
  void Bytes(std::span<const uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  size_t size() const { return b_.size(); }
  // Fills the common header at the front (space reserved by Begin), padding the body to 32 bits
  // with zeros, or with RTCP padding (count byte last) when pad_bit is set.
  std::vector<uint8_t> Finish(uint8_t count, uint8_t type, bool pad_bit = false) {
    const size_t rem = b_.size() % 4;
    bool padded = false;
    if (rem) {
      const size_t n = 4 - rem;
      for (size_t i = 0; i + 1 < n; ++i) U8(0);
      U8(pad_bit ? uint8_t(n) : 0);
      padded = pad_bit;
    }
    const uint16_t words = uint16_t(b_.size() / 4 - 1);
    b_[0] = uint8_t(2 << 6 | (padded ? 0x20 : 0) | (count & 0x1F));
    b_[1] = type;
    b_[2] = uint8_t(words >> 8);
    b_[3] = uint8_t(words);
    return std::move(b_);
  }
  void Begin() { b_.assign(4, 0); }

 private:
  std::vector<uint8_t> b_;
};

// Checks the common header of one packet that fills b; gives the header and the body without
// padding.
base::Result<std::pair<Header, std::span<const uint8_t>>> ReadHeader(std::span<const uint8_t> b,
                                                                     uint8_t want_type) {
  if (b.size() < kHeaderLength) return base::Fail(errPacketTooShort);
  if ((b[0] >> 6) != 2) return base::Fail(errBadVersion);
  Header h;
  h.Padding = (b[0] >> 5) & 1;
  h.Count = b[0] & 0x1F;
  h.Type = b[1];
  h.Length = Get16(b.data() + 2);
  if (want_type && h.Type != want_type) return base::Fail(errWrongType);
  const size_t size = (size_t(h.Length) + 1) * 4;
  if (b.size() < size) return base::Fail(errPacketTooShort);
  size_t end = size;
  if (h.Padding) {
    const uint8_t pad = b[size - 1];
    if (pad == 0 || pad > size - kHeaderLength) return base::Fail(errBadPadding);
    end -= pad;
  }
  return std::pair{h, b.subspan(kHeaderLength, end - kHeaderLength)};
}

base::Error ReadReports(std::span<const uint8_t> body, size_t count,
                        std::vector<ReceptionReport>& out) {
  if (body.size() < count * kReportLength) return errPacketTooShort;
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = body.data() + i * kReportLength;
    ReceptionReport r;
    r.SSRC = Get32(p);
    r.FractionLost = p[4];
    r.TotalLost = Get24(p + 5);
    r.LastSequenceNumber = Get32(p + 8);
    r.Jitter = Get32(p + 12);
    r.LastSenderReport = Get32(p + 16);
    r.Delay = Get32(p + 20);
    out.push_back(r);
  }
  return {};
}

void WriteReports(Writer& w, const std::vector<ReceptionReport>& reports) {
  for (const auto& r : reports) {
    w.U32(r.SSRC);
    w.U8(r.FractionLost);
    w.U24(r.TotalLost & 0xFFFFFF);
    w.U32(r.LastSequenceNumber);
    w.U32(r.Jitter);
    w.U32(r.LastSenderReport);
    w.U32(r.Delay);
  }
}

// Profile extensions are whole 32-bit words.
base::Error CheckExtensions(const std::vector<uint8_t>& ext) {
  return ext.size() % 4 ? errBadLength : base::Error{};
}

}  // namespace

base::Error SenderReport::Unmarshal(std::span<const uint8_t> b) {
  auto hb = ReadHeader(b, TypeSenderReport);
  if (!hb) return hb.error();
  auto [h, body] = *hb;
  if (body.size() < 24) return errPacketTooShort;
  const uint8_t* p = body.data();
  SSRC = Get32(p);
  NTPTime = uint64_t(Get32(p + 4)) << 32 | Get32(p + 8);
  RTPTime = Get32(p + 12);
  PacketCount = Get32(p + 16);
  OctetCount = Get32(p + 20);
  if (auto err = ReadReports(body.subspan(24), h.Count, Reports)) return err;
  auto rest = body.subspan(24 + h.Count * kReportLength);
  ProfileExtensions.assign(rest.begin(), rest.end());
  return {};
}

base::Result<std::vector<uint8_t>> SenderReport::Marshal() const {
  if (Reports.size() > 31) return base::Fail(errTooManyReports);
  if (auto err = CheckExtensions(ProfileExtensions)) return base::Fail(err);
  Writer w;
  w.Begin();
  w.U32(SSRC);
  w.U32(uint32_t(NTPTime >> 32));
  w.U32(uint32_t(NTPTime));
  w.U32(RTPTime);
  w.U32(PacketCount);
  w.U32(OctetCount);
  WriteReports(w, Reports);
  w.Bytes(ProfileExtensions);
  return w.Finish(uint8_t(Reports.size()), TypeSenderReport);
}

std::vector<uint32_t> SenderReport::DestinationSSRC() const {
  std::vector<uint32_t> out{SSRC};
  for (const auto& r : Reports) out.push_back(r.SSRC);
  return out;
}

base::Error ReceiverReport::Unmarshal(std::span<const uint8_t> b) {
  auto hb = ReadHeader(b, TypeReceiverReport);
  if (!hb) return hb.error();
  auto [h, body] = *hb;
  if (body.size() < 4) return errPacketTooShort;
  SSRC = Get32(body.data());
  if (auto err = ReadReports(body.subspan(4), h.Count, Reports)) return err;
  auto rest = body.subspan(4 + h.Count * kReportLength);
  ProfileExtensions.assign(rest.begin(), rest.end());
  return {};
}

base::Result<std::vector<uint8_t>> ReceiverReport::Marshal() const {
  if (Reports.size() > 31) return base::Fail(errTooManyReports);
  if (auto err = CheckExtensions(ProfileExtensions)) return base::Fail(err);
  Writer w;
  w.Begin();
  w.U32(SSRC);
  WriteReports(w, Reports);
  w.Bytes(ProfileExtensions);
  return w.Finish(uint8_t(Reports.size()), TypeReceiverReport);
}

std::vector<uint32_t> ReceiverReport::DestinationSSRC() const {
  std::vector<uint32_t> out;
  for (const auto& r : Reports) out.push_back(r.SSRC);
  return out;
}

base::Error SourceDescription::Unmarshal(std::span<const uint8_t> b) {
  auto hb = ReadHeader(b, TypeSourceDescription);
  if (!hb) return hb.error();
  auto [h, body] = *hb;
  Chunks.clear();
  size_t i = 0;
  for (size_t c = 0; c < h.Count; ++c) {
    if (body.size() < i + 4) return errPacketTooShort;
    SourceDescriptionChunk chunk;
    chunk.Source = Get32(body.data() + i);
    i += 4;
    for (;;) {
      if (i >= body.size()) return errPacketTooShort;
      const uint8_t type = body[i];
      if (type == SDESEnd) {
        // The list ends with one to four zero octets, up to the next 32-bit boundary.
        i = (i / 4 + 1) * 4;
        break;
      }
      if (i + 2 > body.size()) return errPacketTooShort;
      const size_t len = body[i + 1];
      if (i + 2 + len > body.size()) return errPacketTooShort;
      chunk.Items.push_back({type, std::string(body.begin() + i + 2, body.begin() + i + 2 + len)});
      i += 2 + len;
    }
    Chunks.push_back(std::move(chunk));
  }
  if (i > body.size()) return errPacketTooShort;
  return {};
}

base::Result<std::vector<uint8_t>> SourceDescription::Marshal() const {
  if (Chunks.size() > 31) return base::Fail(errTooManyChunks);
  Writer w;
  w.Begin();
  for (const auto& c : Chunks) {
    w.U32(c.Source);
    for (const auto& item : c.Items) {
      if (item.Text.size() > 255) return base::Fail(errSDESTextTooLong);
      w.U8(item.Type);
      w.U8(uint8_t(item.Text.size()));
      w.Bytes(std::span(reinterpret_cast<const uint8_t*>(item.Text.data()), item.Text.size()));
    }
    // At least one terminating zero, then up to the next boundary.
    w.U8(0);
    while (w.size() % 4) w.U8(0);
  }
  return w.Finish(uint8_t(Chunks.size()), TypeSourceDescription);
}

std::vector<uint32_t> SourceDescription::DestinationSSRC() const {
  std::vector<uint32_t> out;
  for (const auto& c : Chunks) out.push_back(c.Source);
  return out;
}

base::Error Goodbye::Unmarshal(std::span<const uint8_t> b) {
  auto hb = ReadHeader(b, TypeGoodbye);
  if (!hb) return hb.error();
  auto [h, body] = *hb;
  if (body.size() < size_t(h.Count) * 4) return errPacketTooShort;
  Sources.clear();
  for (size_t i = 0; i < h.Count; ++i) Sources.push_back(Get32(body.data() + 4 * i));
  Reason.clear();
  const size_t at = size_t(h.Count) * 4;
  if (at < body.size()) {
    const size_t len = body[at];
    if (at + 1 + len > body.size()) return errPacketTooShort;
    Reason.assign(body.begin() + at + 1, body.begin() + at + 1 + len);
  }
  return {};
}

base::Result<std::vector<uint8_t>> Goodbye::Marshal() const {
  if (Sources.size() > 31) return base::Fail(errTooManyReports);
  if (Reason.size() > 255) return base::Fail(errReasonTooLong);
  Writer w;
  w.Begin();
  for (uint32_t s : Sources) w.U32(s);
  if (!Reason.empty()) {
    w.U8(uint8_t(Reason.size()));
    w.Bytes(std::span(reinterpret_cast<const uint8_t*>(Reason.data()), Reason.size()));
  }
  return w.Finish(uint8_t(Sources.size()), TypeGoodbye);
}

std::vector<uint32_t> Goodbye::DestinationSSRC() const { return Sources; }

std::vector<uint16_t> NackPair::PacketList() const {
  std::vector<uint16_t> out{PacketID};
  for (int i = 0; i < 16; ++i) {
    if (LostPackets & (1 << i)) out.push_back(uint16_t(PacketID + i + 1));
  }
  return out;
}

std::vector<NackPair> NackPairsFromSequenceNumbers(std::span<const uint16_t> seqs) {
  std::vector<NackPair> out;
  for (uint16_t s : seqs) {
    if (!out.empty()) {
      const uint16_t d = uint16_t(s - out.back().PacketID);
      if (d >= 1 && d <= 16) {
        out.back().LostPackets |= uint16_t(1 << (d - 1));
        continue;
      }
      if (d == 0) continue;
    }
    out.push_back({s, 0});
  }
  return out;
}

namespace {
// The two SSRCs every feedback message starts with (RFC 4585 6.1).
base::Result<std::pair<Header, std::span<const uint8_t>>> ReadFeedback(std::span<const uint8_t> b,
                                                                       uint8_t type, uint8_t fmt,
                                                                       uint32_t& sender,
                                                                       uint32_t& media) {
  auto hb = ReadHeader(b, type);
  if (!hb) return hb;
  if (hb->first.Count != fmt) return base::Fail(errWrongType);
  if (hb->second.size() < 8) return base::Fail(errPacketTooShort);
  sender = Get32(hb->second.data());
  media = Get32(hb->second.data() + 4);
  hb->second = hb->second.subspan(8);
  return hb;
}
}  // namespace

base::Error TransportLayerNack::Unmarshal(std::span<const uint8_t> b) {
  auto hb = ReadFeedback(b, TypeTransportSpecificFeedback, FormatNACK, SenderSSRC, MediaSSRC);
  if (!hb) return hb.error();
  auto fci = hb->second;
  if (fci.size() % 4) return errBadLength;
  Nacks.clear();
  for (size_t i = 0; i < fci.size(); i += 4) {
    Nacks.push_back({Get16(fci.data() + i), Get16(fci.data() + i + 2)});
  }
  return {};
}

base::Result<std::vector<uint8_t>> TransportLayerNack::Marshal() const {
  Writer w;
  w.Begin();
  w.U32(SenderSSRC);
  w.U32(MediaSSRC);
  for (const auto& n : Nacks) {
    w.U16(n.PacketID);
    w.U16(n.LostPackets);
  }
  return w.Finish(FormatNACK, TypeTransportSpecificFeedback);
}

base::Error PictureLossIndication::Unmarshal(std::span<const uint8_t> b) {
  auto hb = ReadFeedback(b, TypePayloadSpecificFeedback, FormatPLI, SenderSSRC, MediaSSRC);
  if (!hb) return hb.error();
  return {};
}

base::Result<std::vector<uint8_t>> PictureLossIndication::Marshal() const {
  Writer w;
  w.Begin();
  w.U32(SenderSSRC);
  w.U32(MediaSSRC);
  return w.Finish(FormatPLI, TypePayloadSpecificFeedback);
}

base::Error FullIntraRequest::Unmarshal(std::span<const uint8_t> b) {
  auto hb = ReadFeedback(b, TypePayloadSpecificFeedback, FormatFIR, SenderSSRC, MediaSSRC);
  if (!hb) return hb.error();
  auto fci = hb->second;
  if (fci.size() % 8) return errBadLength;
  FIR.clear();
  for (size_t i = 0; i < fci.size(); i += 8) FIR.push_back({Get32(fci.data() + i), fci[i + 4]});
  return {};
}

base::Result<std::vector<uint8_t>> FullIntraRequest::Marshal() const {
  Writer w;
  w.Begin();
  w.U32(SenderSSRC);
  w.U32(MediaSSRC);
  for (const auto& e : FIR) {
    w.U32(e.SSRC);
    w.U8(e.SequenceNumber);
    w.U24(0);
  }
  return w.Finish(FormatFIR, TypePayloadSpecificFeedback);
}

std::vector<uint32_t> FullIntraRequest::DestinationSSRC() const {
  std::vector<uint32_t> out;
  for (const auto& e : FIR) out.push_back(e.SSRC);
  return out;
}

base::Error ReceiverEstimatedMaximumBitrate::Unmarshal(std::span<const uint8_t> b) {
  uint32_t media = 0;
  auto hb = ReadFeedback(b, TypePayloadSpecificFeedback, FormatREMB, SenderSSRC, media);
  if (!hb) return hb.error();
  auto fci = hb->second;
  if (fci.size() < 8 || !std::equal(fci.begin(), fci.begin() + 4, "REMB")) return errWrongType;
  const size_t n = fci[4];
  const uint8_t exp = fci[5] >> 2;
  const uint32_t mantissa = Get24(fci.data() + 5) & 0x3FFFF;
  if (fci.size() < 8 + 4 * n) return errPacketTooShort;
  Bitrate = std::ldexp(double(mantissa), exp);
  SSRCs.clear();
  for (size_t i = 0; i < n; ++i) SSRCs.push_back(Get32(fci.data() + 8 + 4 * i));
  return {};
}

base::Result<std::vector<uint8_t>> ReceiverEstimatedMaximumBitrate::Marshal() const {
  if (SSRCs.size() > 255) return base::Fail(errTooManyReports);
  if (!(Bitrate >= 0)) return base::Fail(base::NewError("invalid bitrate"));
  // The smallest exponent that fits the rate into 18 bits, rounding the mantissa down.
  double rate = std::floor(Bitrate);
  uint8_t exp = 0;
  while (rate >= double(1 << 18) && exp < 63) {
    rate = std::floor(rate / 2);
    ++exp;
  }
  if (rate >= double(1 << 18)) return base::Fail(base::NewError("invalid bitrate"));
  Writer w;
  w.Begin();
  w.U32(SenderSSRC);
  w.U32(0);
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>("REMB"), 4));
  w.U8(uint8_t(SSRCs.size()));
  w.U24(uint32_t(exp) << 18 | uint32_t(rate));
  for (uint32_t s : SSRCs) w.U32(s);
  return w.Finish(FormatREMB, TypePayloadSpecificFeedback);
}

std::vector<uint8_t> TransportLayerCC::Statuses() const {
  std::vector<uint8_t> out;
  for (const auto& c : PacketChunks) {
    if (c.RunLength) {
      out.insert(out.end(), c.RunLengthCount, c.Symbol);
    } else {
      out.insert(out.end(), c.Symbols.begin(), c.Symbols.end());
    }
  }
  if (out.size() > PacketStatusCount) out.resize(PacketStatusCount);
  return out;
}

base::Error TransportLayerCC::Unmarshal(std::span<const uint8_t> b) {
  auto hb = ReadFeedback(b, TypeTransportSpecificFeedback, FormatTCC, SenderSSRC, MediaSSRC);
  if (!hb) return hb.error();
  auto fci = hb->second;
  if (fci.size() < 8) return errPacketTooShort;
  BaseSequenceNumber = Get16(fci.data());
  PacketStatusCount = Get16(fci.data() + 2);
  uint32_t ref = Get24(fci.data() + 4);
  ReferenceTime = (ref & 0x800000) ? int32_t(ref) - 0x1000000 : int32_t(ref);
  FbPktCount = fci[7];
  PacketChunks.clear();
  RecvDeltas.clear();
  size_t i = 8;
  size_t seen = 0;
  std::vector<uint8_t> statuses;
  while (seen < PacketStatusCount) {
    if (i + 2 > fci.size()) return errPacketTooShort;
    const uint16_t v = Get16(fci.data() + i);
    i += 2;
    TWCCChunk c;
    if ((v & 0x8000) == 0) {
      c.RunLength = true;
      c.Symbol = uint8_t(v >> 13 & 3);
      c.RunLengthCount = v & 0x1FFF;
      const size_t take = std::min<size_t>(c.RunLengthCount, PacketStatusCount - seen);
      statuses.insert(statuses.end(), take, c.Symbol);
      seen += c.RunLengthCount;
    } else {
      c.TwoBitSymbols = v & 0x4000;
      const int n = c.TwoBitSymbols ? 7 : 14;
      for (int k = 0; k < n; ++k) {
        const uint8_t s =
            c.TwoBitSymbols ? uint8_t(v >> (12 - 2 * k) & 3) : uint8_t(v >> (13 - k) & 1);
        c.Symbols.push_back(s);
        if (seen < PacketStatusCount) statuses.push_back(s);
        ++seen;
      }
    }
    PacketChunks.push_back(std::move(c));
  }
  for (uint8_t s : statuses) {
    if (s == TWCCReceivedSmallDelta) {
      if (i + 1 > fci.size()) return errPacketTooShort;
      RecvDeltas.push_back(int64_t(fci[i]) * 250);
      i += 1;
    } else if (s == TWCCReceivedLargeDelta) {
      if (i + 2 > fci.size()) return errPacketTooShort;
      RecvDeltas.push_back(int64_t(int16_t(Get16(fci.data() + i))) * 250);
      i += 2;
    } else if (s != TWCCNotReceived) {
      return base::NewError("invalid packet status symbol");
    }
  }
  return {};
}

base::Result<std::vector<uint8_t>> TransportLayerCC::Marshal() const {
  Writer w;
  w.Begin();
  w.U32(SenderSSRC);
  w.U32(MediaSSRC);
  w.U16(BaseSequenceNumber);
  w.U16(PacketStatusCount);
  w.U24(uint32_t(ReferenceTime) & 0xFFFFFF);
  w.U8(FbPktCount);
  for (const auto& c : PacketChunks) {
    if (c.RunLength) {
      w.U16(uint16_t((c.Symbol & 3) << 13 | (c.RunLengthCount & 0x1FFF)));
      continue;
    }
    uint16_t v = 0x8000 | (c.TwoBitSymbols ? 0x4000 : 0);
    const size_t n = c.TwoBitSymbols ? 7 : 14;
    if (c.Symbols.size() > n) return base::Fail(base::NewError("too many symbols in a chunk"));
    for (size_t k = 0; k < c.Symbols.size(); ++k) {
      v |= c.TwoBitSymbols ? uint16_t((c.Symbols[k] & 3) << (12 - 2 * k))
                           : uint16_t((c.Symbols[k] & 1) << (13 - k));
    }
    w.U16(v);
  }
  const auto statuses = Statuses();
  size_t d = 0;
  for (uint8_t s : statuses) {
    if (s != TWCCReceivedSmallDelta && s != TWCCReceivedLargeDelta) continue;
    if (d >= RecvDeltas.size()) return base::Fail(base::NewError("missing receive delta"));
    const int64_t units = RecvDeltas[d++] / 250;
    if (s == TWCCReceivedSmallDelta) {
      if (units < 0 || units > 255) return base::Fail(base::NewError("delta exceeds limit"));
      w.U8(uint8_t(units));
    } else {
      if (units < INT16_MIN || units > INT16_MAX) {
        return base::Fail(base::NewError("delta exceeds limit"));
      }
      w.U16(uint16_t(int16_t(units)));
    }
  }
  return w.Finish(FormatTCC, TypeTransportSpecificFeedback, true);
}

base::Result<std::vector<std::shared_ptr<Packet>>> Unmarshal(std::span<const uint8_t> b) {
  std::vector<std::shared_ptr<Packet>> out;
  if (b.empty()) return base::Fail(errEmptyCompound);
  while (!b.empty()) {
    auto hb = ReadHeader(b, 0);
    if (!hb) return base::Fail(hb.error());
    const Header h = hb->first;
    const size_t size = (size_t(h.Length) + 1) * 4;
    auto one = b.first(size);
    auto parse = [&](auto p) -> base::Error {
      if (auto err = p->Unmarshal(one)) return err;
      out.push_back(std::move(p));
      return {};
    };
    base::Error err;
    switch (h.Type) {
      case TypeSenderReport:
        err = parse(std::make_shared<SenderReport>());
        break;
      case TypeReceiverReport:
        err = parse(std::make_shared<ReceiverReport>());
        break;
      case TypeSourceDescription:
        err = parse(std::make_shared<SourceDescription>());
        break;
      case TypeGoodbye:
        err = parse(std::make_shared<Goodbye>());
        break;
      case TypeTransportSpecificFeedback:
        if (h.Count == FormatNACK) {
          err = parse(std::make_shared<TransportLayerNack>());
        } else if (h.Count == FormatTCC) {
          err = parse(std::make_shared<TransportLayerCC>());
        } else {
          goto raw;
        }
        break;
      case TypePayloadSpecificFeedback:
        if (h.Count == FormatPLI) {
          err = parse(std::make_shared<PictureLossIndication>());
        } else if (h.Count == FormatFIR) {
          err = parse(std::make_shared<FullIntraRequest>());
        } else if (h.Count == FormatREMB && hb->second.size() >= 12 &&
                   std::equal(hb->second.begin() + 8, hb->second.begin() + 12, "REMB")) {
          err = parse(std::make_shared<ReceiverEstimatedMaximumBitrate>());
        } else {
          goto raw;
        }
        break;
      default:
      raw : {
        auto r = std::make_shared<RawPacket>();
        r->Header = h;
        r->Bytes.assign(one.begin(), one.end());
        out.push_back(std::move(r));
      }
    }
    if (err) return base::Fail(err);
    b = b.subspan(size);
  }
  return out;
}

base::Result<std::vector<uint8_t>> Marshal(const std::vector<std::shared_ptr<Packet>>& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    auto b = p->Marshal();
    if (!b) return base::Fail(b.error());
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

}  // namespace vantrel::rtp::rtcp
