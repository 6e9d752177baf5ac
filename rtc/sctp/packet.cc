#include "rtc/sctp/packet.h"

#include "base/format.h"
#include "rtc/sctp/crc32c.h"

namespace vantrel::sctp {

using base::Error;
using base::Errorf;

Error Packet::Unmarshal(bool doChecksum, const Bytes& raw, const ChunkPool* data_pool) {
  chunks.clear();
  if (raw.size() < packetHeaderSize) {
    return Errorf("%w: raw only %d bytes, %d is the minimum length", ErrPacketRawTooSmall,
                  raw.size(), packetHeaderSize);
  }
  if (raw.size() >= packetHeaderSize + 4 && (raw[12] == ctInit || raw[12] == ctCookieEcho)) {
    doChecksum = true;
  }
  uint32_t theirs = uint32_t{raw[8]} | uint32_t{raw[9]} << 8 | uint32_t{raw[10]} << 16 |
                    uint32_t{raw[11]} << 24;
  if (theirs != 0 || doChecksum) {
    uint32_t ours = GeneratePacketChecksum(raw.span());
    if (theirs != ours) return Errorf("%w: %d ours: %d", ErrChecksumMismatch, theirs, ours);
  }
  sourcePort = Get16(raw.data());
  destinationPort = Get16(raw.data() + 2);
  verificationTag = Get32(raw.data() + 4);

  // The chunks go straight into the record, whose vector keeps its room from the packet it held
  // before; a failure leaves it empty.
  if (Error err = UnmarshalChunks(raw, data_pool)) {
    chunks.clear();
    return err;
  }
  return {};
}

bool Packet::UnmarshalDataFrom(bool doChecksum, std::span<const uint8_t> src, const Bytes& copy,
                               ChunkPool::Taker& data_pool) {
  chunks.clear();
  if (src.size() < packetHeaderSize + chunkHeaderSize || src.size() != copy.size()) return false;
  auto is_data = [&](size_t off) { return src[off] == ctPayloadData || src[off] == ctIData; };
  if (!is_data(packetHeaderSize)) return false;
  const uint32_t theirs = uint32_t{src[8]} | uint32_t{src[9]} << 8 | uint32_t{src[10]} << 16 |
                          uint32_t{src[11]} << 24;
  if ((theirs != 0 || doChecksum) && GeneratePacketChecksum(src) != theirs) return false;
  sourcePort = Get16(src.data());
  destinationPort = Get16(src.data() + 2);
  verificationTag = Get32(src.data() + 4);
  // The views made while decoding hold nothing; each record's are moved into copy.
  const Bytes view = Bytes::Borrow(src);
  for (size_t off = packetHeaderSize; off != src.size();) {
    if (off > src.size() || src.size() - off < chunkHeaderSize || !is_data(off)) {
      chunks.clear();
      return false;
    }
    std::shared_ptr<ChunkPayloadData> d = data_pool.New();
    if (d->Unmarshal(view.Sub(off))) {
      chunks.clear();
      return false;
    }
    d->Rebase(src.data(), copy);
    off += chunkHeaderSize + Padded4(d->ValueLength());
    chunks.push_back(std::move(d));
  }
  return true;
}

Error Packet::UnmarshalChunks(const Bytes& raw, const ChunkPool* data_pool) {
  size_t off = packetHeaderSize;
  for (;;) {
    if (off == raw.size()) break;
    if (off > raw.size()) {
      return Errorf("%w: parsed past end of buffer by %d bytes (offset %d, length %d)",
                    ErrParseSCTPChunkNotEnoughData, off - raw.size(), off, raw.size());
    }
    if (raw.size() - off < chunkHeaderSize) {
      return Errorf("%w: offset %d remaining %d", ErrParseSCTPChunkNotEnoughData, off,
                    raw.size() - off);
    }
    const bool data = raw[off] == ctPayloadData || raw[off] == ctIData;
    std::shared_ptr<Chunk> c = data && data_pool ? data_pool->New() : NewChunkForType(raw[off]);
    if (!c) {
      // An unknown type whose top bits say stop (00, 01) drops the packet; one that says skip
      // (10, 11) is kept aside so that the chunks around it are handled.
      if (!unknownChunkSkippable(raw[off])) {
        return Errorf("%w: %s", ErrUnmarshalUnknownChunkType, ChunkTypeString(raw[off]));
      }
      c = std::make_shared<ChunkUnrecognized>();
    }
    if (Error err = c->Unmarshal(raw.Sub(off))) return err;
    off += chunkHeaderSize + Padded4(c->ValueLength());
    chunks.push_back(std::move(c));
  }
  return {};
}

Error Packet::MarshalTo(bool doChecksum, std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  out.resize(start + packetHeaderSize);
  Set16(out.data() + start, sourcePort);
  Set16(out.data() + start + 2, destinationPort);
  Set32(out.data() + start + 4, verificationTag);
  Set32(out.data() + start + 8, 0);
  for (const auto& c : chunks) {
    if (Error err = c->MarshalTo(out)) {
      out.resize(start);
      return err;
    }
    PadTo4(out);
  }
  if (doChecksum) {
    uint32_t sum = GeneratePacketChecksum(std::span<const uint8_t>(out).subspan(start));
    out[start + 8] = static_cast<uint8_t>(sum);
    out[start + 9] = static_cast<uint8_t>(sum >> 8);
    out[start + 10] = static_cast<uint8_t>(sum >> 16);
    out[start + 11] = static_cast<uint8_t>(sum >> 24);
  }
  return {};
}

base::Result<std::vector<uint8_t>> Packet::Marshal(bool doChecksum) const {
  std::vector<uint8_t> out;
  if (Error err = MarshalTo(doChecksum, out)) return base::Fail(err);
  return out;
}

std::string Packet::String() const {
  std::string s = base::Sprintf(
      "Packet:\n\tsourcePort: %d\n\tdestinationPort: %d\n\tverificationTag: %d\n\t", sourcePort,
      destinationPort, verificationTag);
  for (size_t i = 0; i < chunks.size(); i++) {
    s += base::Sprintf("Chunk %d:\n %s", i, chunks[i]->String());
  }
  return s;
}

std::string GoFormat(const Packet& p, bool plus) {
  std::string chunks = "[";
  for (size_t i = 0; i < p.chunks.size(); i++) {
    if (i > 0) chunks += ' ';
    chunks += p.chunks[i] ? p.chunks[i]->String() : "<nil>";
  }
  chunks += ']';
  if (plus) {
    return base::Sprintf("{sourcePort:%d destinationPort:%d verificationTag:%d chunks:%s}",
                         p.sourcePort, p.destinationPort, p.verificationTag, chunks);
  }
  return base::Sprintf("{%d %d %d %s}", p.sourcePort, p.destinationPort, p.verificationTag,
                       chunks);
}

}  // namespace vantrel::sctp
