// Fuzz target for the packet reader: every datagram a peer can send goes through it. Input is
// decoded as it is and again with its checksum fixed up (so the chunk decoders are reached);
// each decoded chunk is checked, printed and re-encoded, and a re-encoded packet must decode to
// the same bytes again, also as the read path decodes: DATA records from a pool, into a record
// that held the previous packet. The read path's decoder of data-only packets must agree with
// the plain one on every packet it takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rtc/sctp/chunk_pool.h"
#include "rtc/sctp/crc32c.h"
#include "rtc/sctp/packet.h"

namespace {

using vantrel::sctp::Bytes;
using vantrel::sctp::ChunkPool;
using vantrel::sctp::Packet;

// Kept from input to input, as the read path keeps its records and pool.
ChunkPool& Pool() {
  static ChunkPool* pool = new ChunkPool(64);
  return *pool;
}
ChunkPool::Taker& Taker() {
  static ChunkPool::Taker* taker = new ChunkPool::Taker(Pool());
  return *taker;
}
Packet& Reused() {
  static Packet* p = new Packet;
  return *p;
}

void Roundtrip(const Packet& p) {
  for (const auto& c : p.chunks) {
    (void)c->Check();
    (void)c->String();
  }
  (void)p.String();
  std::vector<uint8_t> once;
  if (p.MarshalTo(true, once)) return;
  Packet again;
  if (again.Unmarshal(true, Bytes::Copy(once))) {
    std::fprintf(stderr, "packet_fuzz: a re-encoded packet does not decode\n");
    std::abort();
  }
  std::vector<uint8_t> twice;
  if (again.MarshalTo(true, twice) || twice != once) {
    std::fprintf(stderr, "packet_fuzz: re-encoding is not stable\n");
    std::abort();
  }
  std::vector<uint8_t> pooled;
  if (Reused().Unmarshal(true, Bytes::Copy(once), &Pool()) || Reused().MarshalTo(true, pooled) ||
      pooled != once) {
    std::fprintf(stderr, "packet_fuzz: a pooled decode into a used record differs\n");
    std::abort();
  }
}

void DataFrom(bool check, const std::vector<uint8_t>& raw) {
  const Bytes copy = Bytes::Copy(raw);
  Packet fast, plain;
  const bool took = fast.UnmarshalDataFrom(check, raw, copy, Taker());
  if (!took) {
    if (!fast.chunks.empty()) {
      std::fprintf(stderr, "packet_fuzz: a refused data-only decode left chunks\n");
      std::abort();
    }
    return;
  }
  if (plain.Unmarshal(check, copy) || fast.String() != plain.String()) {
    std::fprintf(stderr, "packet_fuzz: the data-only decoder differs from the plain one\n");
    std::abort();
  }
  Roundtrip(fast);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> raw(data, data + size);
  for (bool check : {true, false}) {
    Packet p;
    if (!p.Unmarshal(check, Bytes::Copy(raw))) Roundtrip(p);
    DataFrom(check, raw);
  }
  if (raw.size() >= 12) {
    uint32_t sum = vantrel::sctp::GeneratePacketChecksum(raw);
    for (int i = 0; i < 4; i++) raw[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
    DataFrom(true, raw);
    Packet p;
    if (!p.Unmarshal(true, Bytes::Own(std::move(raw)))) Roundtrip(p);
  }
  return 0;
}
