// A ring taking a received packet's bytes in place: which slots it takes and which it copies,
// bytes already written (out of order) left where they are, and the packet's block kept through
// a clear under a loan until the loan goes back.
#include "netstack/byte_ring.h"

#include <gtest/gtest.h>

#include <vector>

#include "netstack/test_link.h"

namespace vantrel::netstack {
namespace {

using testing::StreamByte;

constexpr size_t kChunk = ChunkPool::kChunk;

// A received packet: `header` bytes of headers, then `payload` bytes of stream 7 from
// `first`, in a block with `room` bytes past them.
struct Packet {
  std::shared_ptr<base::PacketPool> pool;
  base::PacketBuffer buf;
  std::span<const uint8_t> payload;
  const uint8_t* start;  // the block's
  const uint8_t* end;

  Packet(size_t header, size_t first, size_t payload_len, size_t room)
      : pool(base::PacketPool::Make(header + payload_len + room, 0, 4)), buf(pool->Get()) {
    uint8_t* p = buf.Append(header + payload_len).data();
    for (size_t i = 0; i < payload_len; i++) p[header + i] = StreamByte(7, first + i);
    payload = {p + header, payload_len};
    start = buf.data();
    end = buf.data() + buf.size() + buf.tailroom();
  }
  bool Inside(const uint8_t* p) const { return p >= start && p < end; }
};

void ExpectStream(const ByteRing& r, size_t from, size_t n) {
  std::vector<uint8_t> got(n);
  r.Read(from, got);
  for (size_t i = 0; i < n; i++) ASSERT_EQ(got[i], StreamByte(7, from + i)) << "byte " << from + i;
}

TEST(ByteRing, APacketsSlotsAreTakenInPlaceAndItsHeadAndTailCopied) {
  // 1000 bytes already there: the packet's first 3096 complete their chunk by a copy, the slots
  // it covers from their start are its own bytes, and the last one is taken only when the
  // block has a whole chunk's room from its start.
  struct Case {
    const char* name;
    size_t room;
    bool last_in_place;
  } cases[] = {{"room for the last slot", kChunk, true}, {"no room past the bytes", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkPool pool(16);
    ByteRing r;
    std::vector<uint8_t> before(1000);
    for (size_t i = 0; i < before.size(); i++) before[i] = StreamByte(7, i);
    EXPECT_EQ(r.Write(pool, 0, before), 0u);
    const size_t len = 9 * kChunk + 500;  // 3096 to the first slot's end, 8 whole, 1500 after
    Packet pkt(52, 1000, len, c.room);
    {
      RingSource src{pool.Adopt(std::move(pkt.buf)), pkt.end};
      const size_t in_place = r.Write(pool, 1000, pkt.payload, &src);
      EXPECT_EQ(in_place, 8 * kChunk + (c.last_in_place ? 1500 : 0));
      pool.Put(src.head);
    }
    ExpectStream(r, 0, 1000 + len);
    EXPECT_FALSE(pkt.Inside(r.Peek(1000, 1).data())) << "the head went into the first chunk";
    for (size_t slot = 1; slot <= 8; slot++) {
      EXPECT_EQ(r.Peek(slot * kChunk, 1).data(), pkt.payload.data() + slot * kChunk - 1000);
    }
    EXPECT_EQ(pkt.Inside(r.Peek(9 * kChunk, 1).data()), c.last_in_place);
    // The stream goes on into the last slot, wherever it is.
    std::vector<uint8_t> next(3000);
    for (size_t i = 0; i < next.size(); i++) next[i] = StreamByte(7, 1000 + len + i);
    r.Write(pool, 1000 + len, next);
    ExpectStream(r, 0, 1000 + len + next.size());
    EXPECT_EQ(pkt.pool->FreeBlocks(), 0u) << "the ring holds the packet";
    r.Clear(pool);
    EXPECT_EQ(pkt.pool->FreeBlocks(), 1u) << "cleared, the ring let the packet go";
    EXPECT_EQ(pool.InUse(), 0u);
  }
}

TEST(ByteRing, BytesWrittenOutOfOrderStayWhereTheyAre) {
  ChunkPool pool(16);
  ByteRing r;
  // Out-of-order runs inside the third slot and over the sixth into the seventh, then in-order
  // bytes up to the seventh.
  struct Run {
    size_t at, n;
  };
  for (Run run : {Run{2 * kChunk + 100, kChunk - 200}, Run{5 * kChunk, kChunk + 100}}) {
    std::vector<uint8_t> ooo(run.n);
    for (size_t i = 0; i < run.n; i++) ooo[i] = StreamByte(7, run.at + i);
    r.Write(pool, run.at, ooo);
  }
  const uint8_t* third = r.Peek(2 * kChunk, 1).data();
  const uint8_t* sixth = r.Peek(5 * kChunk, 1).data();
  Packet pkt(40, 0, 6 * kChunk, kChunk);
  RingSource src{pool.Adopt(std::move(pkt.buf)), pkt.end};
  // Slots 0, 1, 3 and 4 are the packet's; 2 and 5 held chunks already, which its bytes are
  // copied into, and the second run's tail past it stays.
  EXPECT_EQ(r.Write(pool, 0, pkt.payload, &src), 4 * kChunk);
  pool.Put(src.head);
  ExpectStream(r, 0, 6 * kChunk + 100);
  EXPECT_EQ(r.Peek(2 * kChunk, 1).data(), third);
  EXPECT_EQ(r.Peek(5 * kChunk, 1).data(), sixth);
  for (size_t slot : {0, 1, 3, 4}) EXPECT_TRUE(pkt.Inside(r.Peek(slot * kChunk, 1).data()));
  r.Clear(pool);
  EXPECT_EQ(pool.InUse(), 0u);
}

TEST(ByteRing, ALoanKeepsAnAdoptedPacketThroughAClear) {
  ChunkPool pool(16);
  ByteRing r;
  Packet pkt(60, 0, 10 * kChunk, kChunk);
  RingSource src{pool.Adopt(std::move(pkt.buf)), pkt.end};
  ASSERT_EQ(r.Write(pool, 0, pkt.payload, &src), 10 * kChunk);
  pool.Put(src.head);
  RingLoan loan;
  r.Lend(pool, 3 * kChunk + 7, 4 * kChunk, loan);
  // A reset clears the ring; the next packet read into a block from the same pool must not
  // land in the lent one.
  r.Clear(pool);
  EXPECT_EQ(pkt.pool->FreeBlocks(), 0u) << "the loan holds the packet";
  base::PacketBuffer next = pkt.pool->Get();
  std::fill(next.Space().begin(), next.Space().end(), 0xee);
  size_t at = 3 * kChunk + 7;
  for (const auto& run : loan.runs) {
    EXPECT_TRUE(pkt.Inside(run.data()));
    for (uint8_t b : run) ASSERT_EQ(b, StreamByte(7, at++)) << "lent byte " << at - 1;
  }
  EXPECT_EQ(at, 7 * kChunk + 7);
  ByteRing::GiveBack(pool, loan);
  EXPECT_EQ(pkt.pool->FreeBlocks(), 1u) << "given back, the packet went back to its pool";
  EXPECT_EQ(pool.InUse(), 0u);
}

}  // namespace
}  // namespace vantrel::netstack
