#include "internal/rdwire/rdwire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

namespace vantrel::rdwire {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + salt + (i >> 8));
  return b;
}

Bytes Head(const Bytes& piece) { return Bytes(piece.begin(), piece.begin() + HeaderLen); }

TEST(Split, Cuts) {
  struct Row {
    std::string name;
    uint32_t seq;
    bool key;
    uint8_t view;
    size_t size;
    size_t pieces;        // expected count
    size_t last_payload;  // payload bytes of the last piece
    Bytes first_head;     // expected header of piece 0 (empty: not checked)
  };
  const std::vector<Row> rows = {
      {"two-piece keyframe 5 view 3",
       5,
       true,
       3,
       2000,
       2,
       900,
       {0x01, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02}},
      {"exactly one piece", 1, false, 0, 1100, 1, 1100, {}},
      {"one byte over", 1, false, 0, 1101, 2, 1, {}},
      {"empty frame",
       9,
       false,
       0,
       0,
       1,
       0,
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01}},
      {"view 127 keyframe",
       0,
       true,
       127,
       10,
       1,
       10,
       {0x01, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"view 128 is written as 0",
       0,
       false,
       128,
       10,
       1,
       10,
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"most pieces", 7, false, 0, 65535 * Piece, 65535, Piece, {}},
      {"one piece too many", 7, false, 0, 65535 * Piece + 1, 0, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes frame = Pattern(r.size);
    auto pieces = Split(r.seq, r.key, r.view, frame);
    ASSERT_EQ(pieces.size(), r.pieces);
    if (pieces.empty()) continue;
    if (!r.first_head.empty()) {
      EXPECT_EQ(Head(pieces[0]), r.first_head);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Bytes& p = pieces[i];
      ASSERT_EQ(p.size(), HeaderLen + (i + 1 < pieces.size() ? Piece : r.last_payload));
      ASSERT_EQ(p[6] << 8 | p[7], int(i));
      ASSERT_EQ(size_t(p[8] << 8 | p[9]), r.pieces);
    }
  }
}

// Feeds the pieces in the order given and returns what came out.
std::vector<Frame> Feed(Assembler& a, const std::vector<Bytes>& pieces) {
  std::vector<Frame> out;
  for (const Bytes& p : pieces) {
    if (auto f = a.Add(p)) out.push_back(std::move(*f));
  }
  return out;
}

TEST(Assembler, PutsFramesBackInAnyOrder) {
  for (size_t size : {size_t{0}, size_t{1}, Piece, Piece + 1, size_t{100000}}) {
    SCOPED_TRACE(size);
    Bytes frame = Pattern(size, uint8_t(size));
    auto pieces = Split(42, true, 9, frame);
    std::mt19937 rng{uint32_t(size)};
    std::shuffle(pieces.begin(), pieces.end(), rng);
    // A repeat of a piece before the frame is whole changes nothing.
    if (pieces.size() > 1) pieces.insert(pieces.begin() + 1, pieces[0]);
    Assembler a;
    auto out = Feed(a, pieces);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Seq, 42u);
    EXPECT_TRUE(out[0].Key);
    EXPECT_EQ(out[0].View, 9);
    EXPECT_EQ(out[0].Data, frame);
    EXPECT_EQ(a.Complete, 1);
    EXPECT_EQ(a.Bad + a.Broken + a.Stale, 0);
  }
}

TEST(Assembler, Counters) {
  auto piece = [](uint32_t seq, size_t idx, size_t cnt) {
    Bytes p = {Version,           0,           0, 0, 0, 0, uint8_t(idx >> 8), uint8_t(idx),
               uint8_t(cnt >> 8), uint8_t(cnt)};
    p[2] = uint8_t(seq >> 24), p[3] = uint8_t(seq >> 16), p[4] = uint8_t(seq >> 8),
    p[5] = uint8_t(seq);
    p.resize(HeaderLen + 5, 0x55);
    return p;
  };
  struct Row {
    std::string name;
    std::vector<Bytes> pieces;
    int complete, broken, stale, bad;
  };
  Bytes wrong_version = piece(1, 0, 1);
  wrong_version[0] = 2;
  Bytes too_long = piece(1, 0, 1);
  too_long.resize(kMaxPieceLen + 1);
  const std::vector<Row> rows = {
      {"short piece", {Bytes(9, 1)}, 0, 0, 0, 1},
      {"wrong version", {wrong_version}, 0, 0, 0, 1},
      {"count 0", {piece(1, 0, 0)}, 0, 0, 0, 1},
      {"index past the count", {piece(1, 3, 3)}, 0, 0, 0, 1},
      {"payload longer than a piece", {too_long}, 0, 0, 0, 1},
      {"3813 pieces taken", {piece(1, 0, 3813)}, 0, 0, 0, 0},
      {"3814 pieces refused", {piece(1, 0, 3814), piece(1, 3813, 3814)}, 0, 0, 0, 2},
      {"older piece is stale, newer breaks",
       {piece(10, 0, 2), piece(9, 0, 2), piece(10, 1, 2), piece(11, 0, 2), piece(12, 0, 1)},
       2,
       1,
       1,
       0},
      {"stale across the wrap", {piece(0, 0, 2), piece(0xffffffff, 0, 1)}, 0, 0, 1, 0},
      {"mismatched count ignored", {piece(5, 0, 3), piece(5, 1, 2)}, 0, 0, 0, 0},
      {"repeat of a finished frame starts it again",
       {piece(5, 0, 1), piece(5, 0, 2), piece(6, 0, 1)},
       2,
       1,
       0,
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Assembler a;
    (void)Feed(a, r.pieces);
    EXPECT_EQ(a.Complete, r.complete);
    EXPECT_EQ(a.Broken, r.broken);
    EXPECT_EQ(a.Stale, r.stale);
    EXPECT_EQ(a.Bad, r.bad);
  }
}

TEST(Assembler, StaleKeepsTheFrameInProgressAndNewerBreaksIt) {
  const Bytes ten = Pattern(3000, 10), eleven = Pattern(3000, 11);
  auto p10 = Split(10, false, 0, ten);
  auto p11 = Split(11, true, 0, eleven);
  const Bytes p9 = Split(9, false, 0, Pattern(50))[0];

  Assembler a;
  EXPECT_FALSE(a.Add(p10[0]));
  EXPECT_FALSE(a.Add(p9));
  EXPECT_FALSE(a.Add(p10[1]));
  auto whole = a.Add(p10[2]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Data, ten);
  EXPECT_EQ(a.Stale, 1);

  Assembler b;
  EXPECT_FALSE(b.Add(p10[0]));
  EXPECT_FALSE(b.Add(p9));
  EXPECT_FALSE(b.Add(p10[1]));
  EXPECT_FALSE(b.Add(p11[0]));
  EXPECT_EQ(b.Broken, 1);
  EXPECT_FALSE(b.Add(p11[1]));
  auto next = b.Add(p11[2]);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Seq, 11u);
  EXPECT_TRUE(next->Key);
  EXPECT_EQ(next->Data, eleven);
  EXPECT_EQ(b.Stale, 1);
}

TEST(Gate, HoldsBackUntilAKeyframe) {
  struct In {
    uint32_t seq;
    bool key;
  };
  struct Row {
    std::string name;
    std::vector<In> frames;
    std::vector<bool> ok;
  };
  const std::vector<Row> rows = {
      {"key, next, gap",
       {{1, true}, {2, false}, {4, false}, {5, false}, {6, true}, {7, false}},
       {true, true, false, false, true, true}},
      {"first frame not a key", {{1, false}, {2, false}, {3, true}}, {false, false, true}},
      {"0 follows the largest number",
       {{0xffffffff, true}, {0, false}, {1, false}},
       {true, true, true}},
      {"a keyframe after a gap", {{1, true}, {3, true}}, {true, true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Gate g;
    for (size_t i = 0; i < r.frames.size(); ++i) {
      auto pieces = Split(r.frames[i].seq, r.frames[i].key, 0, Pattern(1500));
      Gate::Result out;
      for (const Bytes& p : pieces) {
        out = g.Add(p);
        if (&p != &pieces.back()) {
          ASSERT_FALSE(out.frame);
        }
      }
      ASSERT_TRUE(out.frame) << i;
      EXPECT_EQ(out.ok, r.ok[i]) << i;
    }
  }
}

TEST(Audio, Units) {
  uint8_t head[AudioHeaderLen];
  PutAudioHeader(1, head);
  EXPECT_EQ(Bytes(head, head + 5), (Bytes{0xA1, 0x00, 0x00, 0x00, 0x01}));

  struct Row {
    std::string name;
    Bytes dgram;
    bool audio;
    uint32_t seq;
    Bytes unit;
  };
  const std::vector<Row> rows = {
      {"six bytes", {0xA1, 0, 0, 1, 2, 0x77}, true, 258, {0x77}},
      {"five bytes", {0xA1, 0, 0, 0, 1}, false, 0, {}},
      {"a video piece", Split(1, true, 0, Pattern(20))[0], false, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(IsAudio(r.dgram), r.audio);
    uint32_t seq = 0;
    std::span<const uint8_t> unit;
    ASSERT_EQ(ParseAudio(r.dgram, &seq, &unit), r.audio);
    if (!r.audio) continue;
    EXPECT_EQ(seq, r.seq);
    EXPECT_EQ(Bytes(unit.begin(), unit.end()), r.unit);
  }
  // A short unit that starts with the tag goes to the gate, which refuses it.
  Gate g;
  EXPECT_FALSE(g.Add(Bytes{0xA1, 0, 0, 0, 1}).frame);
  EXPECT_EQ(g.Asm.Bad, 1);
}

TEST(WhyEnded, Words) {
  struct Row {
    std::string msg;
    std::string_view word;
  };
  const std::vector<Row> rows = {
      {"rdcap: AcquireNextFrame failed hr=0x887A0001", "capture"},
      {"rdcap: DuplicateOutput (again) failed hr=0x80070005", "capture"},
      {"rdcap: XOpenDisplay (again) failed: cannot open the X display \":5\"", "capture"},
      {"rdcap: XShmGetImage failed: BadMatch (invalid parameter attributes)", "capture"},
      {"rdcap: screen size changed 1920x1080 -> 1280x720", "error"},
      {"rdcap: a capture is already running", "busy"},
      {"rdhost: the watch reached its time limit of 1h0m0s", "limit"},
      {"write unix ->: broken pipe", "error"},
      {"", "error"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(WhyEnded(r.msg), r.word) << r.msg;
    EXPECT_EQ(Restartable(WhyEnded(r.msg)), r.word == "limit") << r.msg;
  }
}

}  // namespace
}  // namespace vantrel::rdwire
