// The packet path's buffers: the receive slabs that datagrams are copied into, the outbound
// buffers a written pass hands back to the core for the next one, and the pools of DATA chunk
// records.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "rtc/sctp/chunk_pool.h"
#include "rtc/sctp/packet.h"
#include "rtc/sctp/receive_slabs.h"
#include "rtc/sctp/test_ends.h"

namespace vantrel::sctp {
namespace {

std::vector<uint8_t> Filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

bool All(const Bytes& b, uint8_t v) {
  return std::all_of(b.span().begin(), b.span().end(), [v](uint8_t x) { return x == v; });
}

TEST(ReceiveSlabs, ViewsKeepTheirBytesUntilTheLastGoes) {
  ReceiveSlabs slabs;
  // Datagrams share a slab; a slab that still has a view is never written again.
  const size_t n = 1200, per_slab = ReceiveSlabs::kSlabSize / n;
  Bytes held = slabs.Copy(Filled(n, 0x11));
  std::vector<Bytes> dropped;
  for (size_t i = 1; i < per_slab; i++) dropped.push_back(slabs.Copy(Filled(n, 0x22)));
  EXPECT_EQ(slabs.Live(), 1u);
  dropped.clear();
  // The next datagram no longer fits: a second slab, while the first is held by one view.
  for (int round = 0; round < 4; round++) {
    for (size_t i = 0; i < per_slab; i++) (void)slabs.Copy(Filled(n, 0x33));
  }
  EXPECT_TRUE(All(held, 0x11));
  // Only the held one and the one being filled: each slab filled meanwhile came back and was
  // filled again.
  EXPECT_EQ(slabs.Live(), 2u);
  held.Release();
  for (size_t i = 0; i < per_slab; i++) (void)slabs.Copy(Filled(n, 0x44));
  EXPECT_EQ(slabs.Live(), 1u);

  // Past the bound, datagrams get buffers of their own instead of pinning more slabs.
  ReceiveSlabs bounded(2);
  std::vector<Bytes> kept;
  for (size_t i = 0; i < 3 * per_slab; i++) {
    kept.push_back(bounded.Copy(Filled(n, static_cast<uint8_t>(i))));
  }
  EXPECT_EQ(bounded.Live(), 2u);
  for (size_t i = 0; i < kept.size(); i++) EXPECT_TRUE(All(kept[i], static_cast<uint8_t>(i)));
  // Empty and oversized datagrams.
  EXPECT_TRUE(slabs.Copy({}).empty());
  auto big = Filled(ReceiveSlabs::kSlabSize + 1, 0x55);
  EXPECT_TRUE(All(slabs.Copy(big), 0x55));
}

TEST(ReceiveSlabs, ViewsDroppedOnAnotherThread) {
  // The reader's thread lets go of views while the read path copies into fresh slabs and reuses
  // returned ones (ThreadSanitizer checks the hand-back).
  ReceiveSlabs slabs;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> handed;
  bool done = false;
  std::thread reader([&] {
    size_t seen = 0;
    for (;;) {
      std::vector<Bytes> take;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done || !handed.empty(); });
        if (handed.empty() && done) break;
        take.swap(handed);
      }
      for (const Bytes& b : take) {
        EXPECT_TRUE(All(b, static_cast<uint8_t>(seen++)));
      }
    }
  });
  for (size_t i = 0; i < 20000; i++) {
    Bytes b = slabs.Copy(Filled(1000 + i % 300, static_cast<uint8_t>(i)));
    {
      std::lock_guard lk(mu);
      handed.push_back(std::move(b));
    }
    cv.notify_one();
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_one();
  reader.join();
  EXPECT_LE(slabs.Free(), ReceiveSlabs::kKeep);
}

TEST(ChunkPool, RecordsComeBackFreshAndOutliveThePool) {
  auto pool = std::make_unique<ChunkPool>(4);
  std::set<const void*> first;
  std::vector<std::shared_ptr<ChunkPayloadData>> out;
  for (int i = 0; i < 6; i++) {
    auto c = pool->New();
    c->tsn = 77;
    c->acked = true;
    c->userData = Bytes::Copy(std::string_view("stale"));
    c->head = pool->New();
    first.insert(c.get());
    out.push_back(std::move(c));
  }
  EXPECT_EQ(pool->Live(), 12u);
  out.clear();
  // Four kept, the rest went back to the allocator.
  EXPECT_EQ(pool->Free(), 4u);
  EXPECT_EQ(pool->Live(), 0u);
  size_t reused = 0;
  for (int i = 0; i < 6; i++) {
    auto c = pool->New();
    if (first.count(c.get())) reused++;
    EXPECT_EQ(c->tsn, 0u);
    EXPECT_FALSE(c->acked);
    EXPECT_TRUE(c->userData.empty());
    EXPECT_FALSE(c->head);
    EXPECT_EQ(c->typ, ctPayloadData);
    out.push_back(std::move(c));
  }
  EXPECT_GE(reused, 1u);
  // Records still held when the pool goes keep its free lists alive until the last is dropped
  // (AddressSanitizer checks the hand-back and that nothing leaks).
  pool.reset();
  out[0]->tsn = 5;
  out.clear();
}

// A packet of DATA or I-DATA chunks decodes from the datagram as handed over, while its records
// view and hold the slab's copy: they decode as the plain decoder does, their bytes outlive the
// datagram's buffer, and the slab is not written again until they are dropped. Any other packet
// is left to the plain decoder.
TEST(ChunkPool, DataDecodedFromTheDatagramHoldsTheSlabsCopy) {
  auto packet = [](std::vector<std::shared_ptr<Chunk>> chunks) {
    Packet p;
    p.sourcePort = 5000;
    p.destinationPort = 5000;
    p.verificationTag = 7;
    p.chunks = std::move(chunks);
    auto raw = p.Marshal(true);
    EXPECT_TRUE(raw);
    return raw ? *raw : std::vector<uint8_t>{};
  };
  const std::string_view texts[] = {"hello", "fragment!", ""};  // padded, and empty
  auto data = [&](bool idata, size_t i) {
    auto c = std::make_shared<ChunkPayloadData>();
    c->iData = idata;
    c->tsn = 100 + static_cast<uint32_t>(i);
    c->streamIdentifier = 3;
    c->streamSequenceNumber = 4;
    c->messageIdentifier = 0x10004;
    c->fragmentSequenceNumber = static_cast<uint32_t>(i);
    c->beginningFragment = i == 0;
    c->endingFragment = i == 2;
    c->payloadType = i == 0 ? PayloadTypeWebRTCBinary : 0;
    c->userData = Bytes::Copy(texts[i]);
    return c;
  };
  auto sack = std::make_shared<ChunkSelectiveAck>();
  sack->cumulativeTSNAck = 5;
  sack->advertisedReceiverWindowCredit = 1000;
  const size_t per_slab = ReceiveSlabs::kSlabSize / 1200;

  for (bool idata : {false, true}) {
    SCOPED_TRACE(idata ? "I-DATA" : "DATA");
    std::vector<uint8_t> src = packet({data(idata, 0), data(idata, 1), data(idata, 2)});
    ReceiveSlabs slabs;
    ChunkPool pool;
    ChunkPool::Taker taker(pool);
    Packet got, plain;
    {
      Bytes copy = slabs.Copy(src);
      ASSERT_TRUE(got.UnmarshalDataFrom(true, src, copy, taker));
      ASSERT_FALSE(plain.Unmarshal(true, copy));
      for (const auto& c : got.chunks) {
        auto& d = static_cast<ChunkPayloadData&>(*c);
        EXPECT_TRUE(d.userData.data() >= copy.data() &&
                    d.userData.data() + d.userData.size() <= copy.data() + copy.size());
      }
    }
    ASSERT_EQ(got.chunks.size(), 3u);
    ASSERT_EQ(plain.chunks.size(), 3u);
    EXPECT_EQ(got.verificationTag, 7u);
    EXPECT_EQ(got.sourcePort, 5000);
    EXPECT_GE(pool.Live(), 3u);
    plain.chunks.clear();
    // The datagram's buffer is reused and the slabs turn over; the records' bytes stay.
    std::fill(src.begin(), src.end(), 0xee);
    for (size_t i = 0; i < 4 * per_slab; i++) (void)slabs.Copy(Filled(1200, 0x5a));
    EXPECT_EQ(slabs.Live(), 2u);
    Packet again;
    ASSERT_FALSE(again.Unmarshal(true, Bytes::Copy(packet({data(idata, 0), data(idata, 1),
                                                           data(idata, 2)}))));
    for (size_t i = 0; i < 3; i++) {
      auto& d = static_cast<ChunkPayloadData&>(*got.chunks[i]);
      EXPECT_EQ(d.String(), again.chunks[i]->String());
      EXPECT_EQ(d.ValueLength(), again.chunks[i]->ValueLength());
      EXPECT_EQ(d.IsIData(), idata);
      EXPECT_EQ(d.fragmentSequenceNumber, idata ? i : 0);  // DATA carries none
      EXPECT_EQ(d.userData.text(), texts[i]);
    }
    got.chunks.clear();
    for (size_t i = 0; i < per_slab; i++) (void)slabs.Copy(Filled(1200, 0x5a));
    EXPECT_EQ(slabs.Live(), 1u);
  }

  // Packets left to the plain decoder: another chunk first or after the data, a wrong checksum,
  // and no checksum where one is required; without one where none is, the data decodes.
  ReceiveSlabs slabs;
  ChunkPool pool;
  ChunkPool::Taker taker(pool);
  std::vector<uint8_t> bad_sum = packet({data(false, 0)});
  bad_sum[8] ^= 1;
  std::vector<uint8_t> no_sum = packet({data(false, 0)});
  std::fill(no_sum.begin() + 8, no_sum.begin() + 12, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    bool do_checksum;
    bool decodes;
  } cases[] = {
      {"SACK first", packet({sack, data(false, 0)}), true, false},
      {"SACK after", packet({data(false, 0), sack}), true, false},
      {"wrong checksum", bad_sum, true, false},
      {"no checksum, one required", no_sum, true, false},
      {"no checksum, none required", no_sum, false, true},
      {"header only", std::vector<uint8_t>(bad_sum.begin(), bad_sum.begin() + 12), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p;
    p.chunks.push_back(sack);
    EXPECT_EQ(p.UnmarshalDataFrom(c.do_checksum, c.src, slabs.Copy(c.src), taker), c.decodes);
    EXPECT_EQ(p.chunks.size(), c.decodes ? 1u : 0u);
  }
}

TEST(ChunkPool, RecordsDroppedOnAnotherThread) {
  // The maker's thread takes records while the dropper's returns them, as a writer and the read
  // path handling SACKs do (ThreadSanitizer checks the hand-back).
  ChunkPool pool(64);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<ChunkPayloadData>> handed;
  bool done = false;
  std::thread dropper([&] {
    uint32_t seen = 0;
    for (;;) {
      std::vector<std::shared_ptr<ChunkPayloadData>> take;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done || !handed.empty(); });
        if (handed.empty() && done) break;
        take.swap(handed);
      }
      for (const auto& c : take) EXPECT_EQ(c->tsn, seen++);
    }
  });
  for (uint32_t i = 0; i < 20000; i++) {
    auto c = pool.New();
    EXPECT_EQ(c->tsn, 0u);
    c->tsn = i;
    {
      std::lock_guard lk(mu);
      handed.push_back(std::move(c));
    }
    cv.notify_one();
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_one();
  dropper.join();
  EXPECT_EQ(pool.Live(), 0u);
  // At most 64 returned, and as many the maker took back and has not used yet.
  EXPECT_LE(pool.Free(), 2 * 64u);
}

TEST(ChunkPool, TakerHandsOutFreshRecordsAndGivesBackItsRest) {
  // A taker draws from the pool a batch at a time; its records come back fresh when reused, are
  // dropped on another thread as the reader's are, outlive the taker, and the blocks it still
  // held go back to the pool when it goes (ThreadSanitizer and AddressSanitizer check the rest).
  ChunkPool pool(64);
  std::vector<std::shared_ptr<ChunkPayloadData>> held;
  {
    ChunkPool::Taker taker(pool);
    std::set<const void*> seen;
    for (int round = 0; round < 4; round++) {
      std::vector<std::shared_ptr<ChunkPayloadData>> out;
      for (int i = 0; i < 50; i++) {
        auto c = taker.New();
        EXPECT_EQ(c->tsn, 0u);
        EXPECT_FALSE(c->acked);
        EXPECT_TRUE(c->userData.empty());
        c->tsn = 9;
        c->acked = true;
        c->userData = Bytes::Copy(std::string_view("stale"));
        seen.insert(c.get());
        out.push_back(std::move(c));
      }
      std::thread([&] { out.clear(); }).join();
    }
    // Rounds after the first reuse what the pool kept.
    EXPECT_LT(seen.size(), 4 * 50u);
    held.push_back(taker.New());
    EXPECT_GT(pool.Live(), 1u);
  }
  EXPECT_EQ(pool.Live(), 1u);
  held.clear();
  EXPECT_EQ(pool.Live(), 0u);
  EXPECT_LE(pool.Free(), 2 * 64u);
}

TEST(MessageSlabs, WritersOnTwoThreadsGetRoomsOfTheirOwn) {
  // Two writers copy messages into the same slabs at once while a third thread drops the views
  // (ThreadSanitizer checks the rooms and the hand-back); a message larger than a slab and the
  // empty one get buffers of their own.
  MessageSlabs slabs;
  std::mutex mu;
  std::vector<std::pair<Bytes, uint8_t>> kept;
  auto writer = [&](uint8_t base) {
    for (int i = 0; i < 3000; i++) {
      const uint8_t v = static_cast<uint8_t>(base + i % 64);
      Bytes b = slabs.Copy(Filled(1 + (i * 997) % 70000, v));
      std::lock_guard lk(mu);
      kept.emplace_back(std::move(b), v);
      if (kept.size() > 200) {
        for (const auto& [view, want] : kept) EXPECT_TRUE(All(view, want));
        kept.clear();
      }
    }
  };
  std::thread w1(writer, 0), w2(writer, 128);
  w1.join();
  w2.join();
  for (const auto& [view, want] : kept) EXPECT_TRUE(All(view, want));
  kept.clear();
  EXPECT_LE(slabs.Live(), 1u);
  EXPECT_TRUE(All(slabs.Copy(Filled(MessageSlabs::kSlabSize + 1, 9)), 9));
  EXPECT_TRUE(slabs.Copy({}).empty());
}

// A transfer both ways in which every packet is read through small receive slabs, and every
// buffer a pass wrote comes back to its core dirty: what arrives is what was sent and no packet
// fails its checksum, so reused buffers carry nothing of what they held.
TEST(OutboundBuffers, ReusedBuffersCarryNothingStale) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto sa = a.Open(1);
  auto sb = b.Open(2);
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> sent_ab, sent_ba;
  for (size_t i = 0; i < 40; i++) {
    std::vector<uint8_t> m(1 + rng() % 6000);
    for (auto& x : m) x = static_cast<uint8_t>(rng());
    ASSERT_TRUE(sa->Write(m));
    sent_ab.push_back(m);
    std::reverse(m.begin(), m.end());
    ASSERT_TRUE(sb->Write(m));
    sent_ba.push_back(m);
  }
  ReceiveSlabs slabs_a(3), slabs_b(3);
  std::vector<Bytes> held;  // some views stay held, as unread chunks do
  size_t reused = 0;
  std::set<const uint8_t*> returned;
  auto carry = [&](End& from, End& to, ReceiveSlabs& slabs) {
    Outbound o = from.core->gatherOutbound(clock.Now());
    for (auto& p : o.packets) {
      if (returned.count(p.data())) reused++;
      Bytes copy = slabs.Copy(p);
      if (held.size() < 50 && p.size() > 100) held.push_back(copy);
      (void)to.core->handleInbound(copy, clock.Now());
    }
    for (auto& p : o.packets) std::fill(p.begin(), p.end(), 0xEE);
    for (auto& p : o.packets) returned.insert(p.data());
    from.core->recycleOutbound(o.packets);
  };
  std::vector<std::vector<uint8_t>> got_ab, got_ba;
  std::vector<uint8_t> buf(70000);
  for (int round = 0; round < 400 && (got_ab.size() < 40 || got_ba.size() < 40); round++) {
    carry(a, b, slabs_b);
    carry(b, a, slabs_a);
    a.Releases();
    b.Releases();
    for (auto& s : b.accepted) {
      while (s->readable()) {
        auto r = s->ReadSCTP(buf);
        ASSERT_FALSE(r.err);
        got_ab.emplace_back(buf.begin(), buf.begin() + r.n);
      }
    }
    for (auto& s : a.accepted) {
      while (s->readable()) {
        auto r = s->ReadSCTP(buf);
        ASSERT_FALSE(r.err);
        got_ba.emplace_back(buf.begin(), buf.begin() + r.n);
      }
    }
    clock.Advance(std::chrono::milliseconds(1));
    a.core->handleTimers(clock.Now());
    b.core->handleTimers(clock.Now());
  }
  EXPECT_EQ(got_ab, sent_ab);
  EXPECT_EQ(got_ba, sent_ba);
  // The last acknowledgements (delayed ones included) reach the senders.
  for (int round = 0; round < 10; round++) {
    carry(a, b, slabs_b);
    carry(b, a, slabs_a);
    a.Releases();
    b.Releases();
    clock.Advance(std::chrono::milliseconds(250));
    a.core->handleTimers(clock.Now());
    b.core->handleTimers(clock.Now());
  }
  EXPECT_EQ(a.core->wire().badPackets.load(), 0u);
  EXPECT_EQ(b.core->wire().badPackets.load(), 0u);
  EXPECT_GT(reused, 10u);
  // Every chunk record came from the ends' pools, and all went back once acknowledged and read.
  held.clear();
  for (End* e : {&a, &b}) {
    EXPECT_GT(e->core->sendChunks().Free(), 0u);
    EXPECT_GT(e->core->recvChunks().Free(), 0u);
    EXPECT_EQ(e->core->sendChunks().Live(), 0u);
    EXPECT_EQ(e->core->recvChunks().Live(), 0u);
    // Only the slab being filled is out; every message acknowledged gave its room back.
    EXPECT_LE(e->core->sendMessages().Live(), 1u);
  }
}

}  // namespace
}  // namespace vantrel::sctp
