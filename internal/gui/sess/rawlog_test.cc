#include "internal/gui/sess/rawlog.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace vantrel::sess {
namespace {

std::string Bytes(size_t n, char c) { return std::string(n, c); }

// Marks at offsets 0, 1000 and 5000, then output up to offset 7000.
RawLog MarkedLog(int64_t cap) {
  RawLog log(cap);
  log.MarkSize(80, 24);
  log.Add(Bytes(1000, 'a'));
  log.MarkSize(100, 30);
  log.Add(Bytes(4000, 'b'));
  log.MarkSize(120, 40);
  log.Add(Bytes(2000, 'c'));
  return log;
}

TEST(RawLog, DefaultLimitEvictsWholeChunks) {
  RawLog log;
  EXPECT_EQ(log.Limit(), kDefaultRawCap);
  EXPECT_EQ(RawLog(-1).Limit(), kDefaultRawCap);
  log.MarkSize(80, 24);
  const std::string chunk = Bytes(32 << 10, 'x');
  for (int i = 0; i < 96; ++i) {  // 3 MiB in 32 KiB reads, a size change every 10 reads
    if (i % 10 == 5) log.MarkSize(80 + i, 24);
    log.Add(chunk);
  }
  EXPECT_EQ(log.Total(), 3 << 20);
  EXPECT_LE(log.Kept(), 2 << 20);
  EXPECT_EQ(log.Kept() % (32 << 10), 0);
  EXPECT_EQ(log.Dropped() + log.Kept(), log.Total());
  ASSERT_FALSE(log.Sizes().empty());
  // The first mark kept is the one in force at the first kept byte.
  const int64_t first = log.Total() - log.Kept();
  EXPECT_LE(log.Sizes()[0].at, first);
  ASSERT_GT(log.Sizes().size(), 1u);
  EXPECT_GT(log.Sizes()[1].at, first);
}

TEST(RawLog, EdgeCases) {
  {
    SCOPED_TRACE("marks before the one in force at the first kept byte go");
    RawLog log = MarkedLog(4000);  // keeps offsets 5000..7000: the 4000-byte chunk went too
    EXPECT_EQ(log.Total() - log.Kept(), 5000);
    EXPECT_EQ(log.Sizes(), (std::vector<SizeMark>{{5000, 120, 40}}));
    RawLog wider = MarkedLog(4500);  // whole chunks only: 2000 kept, not 4500
    EXPECT_EQ(wider.Kept(), 2000);
  }
  {
    SCOPED_TRACE("marks at 0, 1000 and 5000 with the first kept byte at 3000");
    RawLog log(4000);
    log.MarkSize(1, 1);
    log.Add(Bytes(1000, 'a'));
    log.MarkSize(2, 2);
    log.Add(Bytes(2000, 'b'));
    log.Add(Bytes(2000, 'c'));
    log.MarkSize(3, 3);
    log.Add(Bytes(2000, 'd'));
    EXPECT_EQ(log.Total() - log.Kept(), 3000);
    EXPECT_EQ(log.Sizes(), (std::vector<SizeMark>{{1000, 2, 2}, {5000, 3, 3}}));
  }
  {
    SCOPED_TRACE("a tail is cut inside a chunk unless that chunk switched screens");
    RawLog log;
    log.Add(Bytes(4000, 'o'));
    log.MarkAlt(false, false);
    log.Add(Bytes(40, 'n'));
    log.MarkAlt(true, false);
    RawLog::TailResult t = log.TailAlt(100);
    EXPECT_EQ(t.bytes, Bytes(60, 'o') + Bytes(40, 'n'));
    EXPECT_EQ(t.total, 4040);
    EXPECT_FALSE(t.alt);
    // The newest chunk alone holds enough: its own start flag.
    t = log.TailAlt(30);
    EXPECT_EQ(t.bytes, Bytes(30, 'n'));
    EXPECT_TRUE(t.alt);

    RawLog flipped;
    flipped.Add(Bytes(4000, 'o'));
    flipped.MarkAlt(false, true);
    flipped.Add(Bytes(40, 'n'));
    flipped.MarkAlt(true, false);
    t = flipped.TailAlt(100);
    EXPECT_EQ(t.bytes.size(), 4040u);
    EXPECT_FALSE(t.alt);
    // A count of 0, or of everything kept, takes all with the oldest chunk's flag.
    EXPECT_EQ(flipped.TailAlt(0).bytes.size(), 4040u);
    EXPECT_EQ(flipped.TailAlt(9999).bytes.size(), 4040u);
    EXPECT_EQ(RawLog().TailAlt(10).bytes, "");
    EXPECT_EQ(RawLog().TailAlt(10).total, 0);
  }
  {
    SCOPED_TRACE("since the end, inside the kept bytes and before them");
    RawLog log = MarkedLog(4000);
    EXPECT_EQ(log.Since(log.Total()).bytes, "");
    EXPECT_EQ(log.Since(log.Total() + 5).total, 7000);
    EXPECT_EQ(log.Since(6990).bytes, Bytes(10, 'c'));
    EXPECT_EQ(log.Since(1200).bytes, Bytes(2000, 'c'));  // evicted: everything kept
    EXPECT_EQ(log.Dropped(), 5000);
  }
  {
    SCOPED_TRACE("clear forgets the bytes and keeps counting");
    RawLog log = MarkedLog(0);
    const int64_t before = log.Total();
    log.Clear();
    EXPECT_EQ(log.Kept(), 0);
    EXPECT_EQ(log.Bytes(), "");
    EXPECT_EQ(log.Total(), before);
    EXPECT_EQ(log.Dropped(), 0);
    EXPECT_EQ(log.Sizes(), (std::vector<SizeMark>{{5000, 120, 40}}));
    log.MarkAlt(true, true);  // no chunk: nothing to mark
    log.Add("new");
    EXPECT_EQ(log.Since(100).bytes, "new");
    EXPECT_EQ(log.Since(before + 1).bytes, "ew");
    EXPECT_EQ(log.TailAlt(0).alt, false);
  }
  {
    SCOPED_TRACE("the marks for a replay window");
    RawLog log = MarkedLog(0);
    EXPECT_EQ(log.SizesIn(6000, log.Total()), (std::vector<SizeMark>{{6000, 120, 40}}));
    EXPECT_EQ(log.SizesIn(3000, log.Total()),
              (std::vector<SizeMark>{{3000, 100, 30}, {5000, 120, 40}}));
    EXPECT_EQ(log.SizesIn(0, 4000), (std::vector<SizeMark>{{0, 80, 24}, {1000, 100, 30}}));
    EXPECT_TRUE(RawLog().SizesIn(0, 10).empty());
  }
  {
    SCOPED_TRACE("a chunk larger than the limit evicts itself; empty input does nothing");
    RawLog log(100);
    log.Add("keep");
    log.Add("");
    EXPECT_EQ(log.Chunks(), 1u);
    log.Add(Bytes(101, 'z'));
    EXPECT_EQ(log.Kept(), 0);
    EXPECT_EQ(log.Chunks(), 0u);
    EXPECT_EQ(log.Total(), 105);
    EXPECT_EQ(log.Dropped(), 105);
    log.Add("after");
    EXPECT_EQ(log.Bytes(), "after");
  }
}

// The log as the rules read, with every chunk a string of its own in a plain list.
struct Model {
  int64_t cap;
  std::deque<std::string> chunks;
  std::deque<ChunkAlt> alt;
  int64_t n = 0, total = 0, dropped = 0;
  std::vector<SizeMark> sizes;

  void Trim() {
    const int64_t first = total - n;
    int last = -1;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i].at <= first) last = static_cast<int>(i);
    }
    if (last > 0) sizes.erase(sizes.begin(), sizes.begin() + last);
  }
  void Add(const std::string& b) {
    if (b.empty()) return;
    total += static_cast<int64_t>(b.size());
    chunks.push_back(b);
    alt.push_back({});
    n += static_cast<int64_t>(b.size());
    while (n > cap && !chunks.empty()) {
      n -= static_cast<int64_t>(chunks.front().size());
      dropped += static_cast<int64_t>(chunks.front().size());
      chunks.pop_front();
      alt.pop_front();
    }
    Trim();
  }
  void MarkAlt(ChunkAlt a) {
    if (!alt.empty()) alt.back() = a;
  }
  void MarkSize(int c, int r) {
    sizes.push_back({total, c, r});
    Trim();
  }
  void Clear() {
    chunks.clear();
    alt.clear();
    n = 0;
    Trim();
  }
  std::string All() const {
    std::string s;
    for (const std::string& c : chunks) s += c;
    return s;
  }
  std::string Since(int64_t off) const {
    if (off >= total) return "";
    const std::string all = All();
    if (off < total - n) return all;
    return all.substr(static_cast<size_t>(off - (total - n)));
  }
  std::pair<std::string, bool> Tail(int64_t count) const {
    if (chunks.empty()) return {"", false};
    if (count <= 0 || count >= n) return {All(), alt.front().start};
    std::string got;
    size_t i = chunks.size();
    while (static_cast<int64_t>(got.size()) < count) {
      --i;
      got = chunks[i] + got;
    }
    if (!alt[i].flip) got = got.substr(got.size() - static_cast<size_t>(count));
    return {got, alt[i].start};
  }
};

TEST(RawLog, MatchesAPlainModel) {
  std::mt19937 rng(20260);
  for (int round = 0; round < 40; ++round) {
    const int64_t cap = std::uniform_int_distribution<int64_t>(1, 300)(rng);
    RawLog log(cap);
    Model m;
    m.cap = cap;
    auto pick = [&](int64_t lo, int64_t hi) {
      return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    for (int step = 0; step < 400; ++step) {
      const int64_t op = pick(0, 99);
      if (op < 60) {
        std::string b(static_cast<size_t>(pick(0, cap * 6 / 5 + 1)), '\0');
        for (char& c : b) c = static_cast<char>(pick(0, 255));
        log.Add(b);
        m.Add(b);
        const ChunkAlt a{pick(0, 1) == 1, pick(0, 3) == 0};
        log.MarkAlt(a.start, a.flip);
        m.MarkAlt(a);
      } else if (op < 80) {
        const int c = static_cast<int>(pick(1, 300)), r = static_cast<int>(pick(1, 100));
        log.MarkSize(c, r);
        m.MarkSize(c, r);
      } else if (op < 83) {
        log.Clear();
        m.Clear();
      }
      ASSERT_EQ(log.Total(), m.total);
      ASSERT_EQ(log.Kept(), m.n);
      ASSERT_EQ(log.Dropped(), m.dropped);
      ASSERT_EQ(log.Chunks(), m.chunks.size());
      ASSERT_EQ(log.Bytes(), m.All());
      ASSERT_EQ(log.Sizes(), m.sizes);
      const int64_t off = pick(-3, m.total + 3);
      ASSERT_EQ(log.Since(off).bytes, m.Since(off)) << off;
      const int64_t count = pick(-1, m.n + 3);
      const RawLog::TailResult t = log.TailAlt(count);
      const auto [want, want_alt] = m.Tail(count);
      ASSERT_EQ(t.bytes, want) << count;
      ASSERT_EQ(t.alt, want_alt) << count;
      ASSERT_EQ(t.total, m.total);
    }
  }
}

}  // namespace
}  // namespace vantrel::sess
