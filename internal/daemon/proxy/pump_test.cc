#include "internal/daemon/proxy/pump.h"

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/proxytest/eventually.h"
#include "internal/daemon/proxy/proxytest/memstream.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::Eventually;
using proxytest::MemPair;

// Gives its bytes in reads of at most the caller's buffer, then `end` (EOF unless set).
class ScriptReader final : public base::Reader {
 public:
  // Each read gives at most `most` bytes (0: as many as fit).
  explicit ScriptReader(std::string data, base::Error end = base::kEOF, size_t most = 0)
      : data_(std::move(data)), end_(std::move(end)), most_(most) {}
  int reads() const { return reads_.load(); }
  // The buffer size of every read so far; only once the reads are over.
  const std::vector<size_t>& Asked() const { return asked_; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    ++reads_;
    asked_.push_back(p.size());
    if (off_ == data_.size()) return base::Fail(end_);
    size_t n = std::min(p.size(), data_.size() - off_);
    if (most_ != 0) n = std::min(n, most_);
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t off_ = 0;
  base::Error end_;
  size_t most_;
  std::atomic<int> reads_{0};
  std::vector<size_t> asked_;
};

// A stream whose buffered amount, liveness and write results the test sets; it records the
// size of every write.
class ScriptStream final : public Stream {
 public:
  std::atomic<uint64_t> buffered{0};
  std::atomic<bool> live{true};
  // Given the index of a write and its size: how many bytes it takes, or an error.
  std::function<base::Result<size_t>(size_t, size_t)> on_write;

  uint64_t BufferedAmount() override { return buffered.load(); }
  base::Error Close() override { return {}; }
  bool Live() override { return live.load(); }
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    const size_t i = writes_.size();
    writes_.push_back(p.size());
    return on_write ? on_write(i, p.size()) : base::Result<size_t>(p.size());
  }
  std::vector<size_t> writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t>) override { return base::Fail(base::kEOF); }

 private:
  mutable std::mutex mu_;
  std::vector<size_t> writes_;
};

WaitFunc NoWait() {
  return [] { return base::Error(); };
}

TEST(Pump, HighWaterFromTheEnvironment) {
  struct Case {
    std::optional<std::string> highwater;
    std::optional<std::string> cc;
    uint64_t want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, 2097152},
           {"", std::nullopt, 2097152},
           {"0", std::nullopt, 2097152},
           {"-1", std::nullopt, 2097152},
           {"lots", std::nullopt, 2097152},
           {"65536", std::nullopt, 65536},
           {std::nullopt, "reno", 262144},
           {"", "reno", 262144},
           {"0", "reno", 262144},
           {std::nullopt, "Reno", 2097152},
           {std::nullopt, "reno ", 2097152},
           {std::nullopt, "bbr", 2097152},
           {"100000", "reno", 100000},
       }) {
    SCOPED_TRACE(c.highwater.value_or("(unset)") + " / " + c.cc.value_or("(unset)"));
    if (c.highwater) {
      setenv("VANTREL_HIGHWATER", c.highwater->c_str(), 1);
    } else {
      unsetenv("VANTREL_HIGHWATER");
    }
    if (c.cc) {
      setenv("VANTREL_SCTP_CC", c.cc->c_str(), 1);
    } else {
      unsetenv("VANTREL_SCTP_CC");
    }
    EXPECT_EQ(ReadHighWater(), c.want);
  }
  unsetenv("VANTREL_HIGHWATER");
  unsetenv("VANTREL_SCTP_CC");
}

TEST(Pump, CutsIntoPiecesOfAtMost1KiB) {
  auto [near, far] = MemPair();
  ScriptReader src(std::string(2500, 'p'));
  const base::CopyResult r = Pump(*near, src, NoWait(), ErrTunnel);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.written, 2500u);
  (void)near->Close();
  std::vector<size_t> sizes;
  std::vector<uint8_t> buf(kMaxMessage);
  while (auto m = far->ReadDataChannel(buf)) sizes.push_back(m->n);
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));
}

// Into a stream under flow control the pump reads its source kPumpRead at a time, twice that
// after each read that filled the buffer, up to kPumpReadMost (a source that gives less keeps
// the small buffer), and the stream cuts the reads into messages of at most 1 KiB; the far
// reader gets every byte in order.
TEST(Pump, ReadsLargeIntoAStreamUnderFlowControl) {
  constexpr size_t k = kPumpRead;
  static_assert(kPumpReadMost == 4 * k);
  struct Case {
    const char* name;
    size_t size;
    size_t most;  // per read of the source, 0: what fits
    std::vector<size_t> asked;
  };
  const std::vector<Case> cases = {
      {"bulk", 7 * k + 4 * k + 100, 0, {k, 2 * k, 4 * k, 4 * k, 4 * k, 4 * k}},
      {"a source giving less than the buffer", 3 * 10000, 10000, {k, k, k, k}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    auto [near, far] = MemPair();
    auto flow = WithFlowRecv(near, FlowWindow, FlowWindow, nullptr, clock);
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    ScriptReader src(data, base::kEOF, c.most);
    std::string got;
    auto reader = std::async(std::launch::async, [&, far = far] {
      auto back = WithFlowRecv(far, FlowWindow, FlowWindow, nullptr, clock);
      std::vector<uint8_t> buf(kPumpReadMost);
      while (got.size() < data.size()) {
        auto n = back->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)back->Close();
    });
    const base::CopyResult r = Pump(*flow, src, NoWait(), ErrTunnel);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.written, data.size());
    EXPECT_EQ(src.Asked(), c.asked);
    reader.get();
    EXPECT_EQ(got, data);
    EXPECT_EQ(near->LargestWritten(), kMaxMessage);
    (void)flow->Close();
  }
}

TEST(Pump, ErrorsNameTheSideThatFailed) {
  const base::Error boom = base::NewError("boom");
  struct Case {
    std::string name;
    std::string source;
    base::Error source_end;
    std::function<base::Result<size_t>(size_t, size_t)> on_write;
    uint64_t want_written;
    std::vector<base::Error> want_is;
    std::vector<base::Error> want_not;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"source fails after its bytes",
       std::string(1500, 's'),
       boom,
       nullptr,
       1500,
       {ErrSocket, boom},
       {ErrTunnel},
       "forwarded connection ended: reading: boom"},
      {"destination fails",
       std::string(3000, 's'),
       base::kEOF,
       [](size_t i, size_t n) -> base::Result<size_t> {
         if (i == 1) return base::Fail(base::kErrClosedPipe);
         return n;
       },
       1024,
       {ErrTunnel, base::kErrClosedPipe},
       {ErrSocket},
       "tunnel stream failed: writing: io: read/write on closed pipe"},
      {"destination takes less",
       std::string(1500, 's'),
       base::kEOF,
       [](size_t i, size_t n) -> base::Result<size_t> { return i == 1 ? 10 : n; },
       1034,
       {ErrTunnel},
       {ErrSocket},
       "tunnel stream failed: short write, 10 of 476 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptStream dst;
    dst.on_write = c.on_write;
    ScriptReader src(c.source, c.source_end);
    const base::CopyResult r = Pump(dst, src, NoWait(), ErrTunnel);
    EXPECT_EQ(r.written, c.want_written);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want_text);
    for (const base::Error& e : c.want_is) EXPECT_TRUE(base::Is(r.err, e)) << e.Message();
    for (const base::Error& e : c.want_not) EXPECT_FALSE(base::Is(r.err, e)) << e.Message();
  }
}

TEST(Pump, ADeadDestinationAboveTheMarkEndsWithoutReading) {
  ScriptStream dst;
  dst.buffered = HighWater() + 1;
  ScriptReader src("never read");
  int waits = 0;
  const base::Error own_line = base::NewError("own line failed");
  const base::CopyResult r = Pump(
      dst, src,
      [&] {
        if (++waits == 3) dst.live = false;
        return base::Error();
      },
      own_line);
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(src.reads(), 0);
  EXPECT_EQ(r.written, 0u);
  EXPECT_TRUE(base::Is(r.err, own_line));
  EXPECT_EQ(r.err.Message(),
            "own line failed: the stream closed while waiting for its send buffer to drain");
}

TEST(Pump, WaitsOnTheDrainPollUntilTheBufferDrains) {
  base::VirtualClock clock;
  ScriptStream dst;
  dst.buffered = HighWater() + 1;
  ScriptReader src("after the drain");
  auto done = std::async(std::launch::async, [&] {
    return Pump(dst, src, DrainWait(base::Background(), clock), ErrTunnel);
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1, 20s));
    EXPECT_EQ(src.reads(), 0);
    // Exactly at the mark is not above it.
    if (i == 2) dst.buffered = HighWater();
    clock.Advance(kDrainPoll);
  }
  const base::CopyResult r = done.get();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.written, 15u);
  EXPECT_EQ(dst.writes(), std::vector<size_t>{15});
}

TEST(Pump, DrainWaitEndsWithItsContext) {
  base::VirtualClock clock;  // never moved: only the context can end these waits
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error err = DrainWait(ctx, clock)();
  EXPECT_EQ(err, base::kCanceled);

  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  ScriptStream dst;
  dst.buffered = HighWater() + 1;
  ScriptReader src("x");
  auto done = std::async(std::launch::async,
                         [&] { return Pump(dst, src, DrainWait(ctx2, clock), ErrTunnel); });
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
  cancel2();
  const base::CopyResult r = done.get();
  EXPECT_TRUE(base::Is(r.err, ErrTunnel));
  EXPECT_TRUE(base::Is(r.err, base::kCanceled));
  EXPECT_EQ(r.err.Message(), "tunnel stream failed: waiting to drain: context canceled");
}

// Records each write; fails the one numbered `fail_at` (from 0).
class PieceWriter final : public base::Writer {
 public:
  explicit PieceWriter(int fail_at = -1) : fail_at_(fail_at) {}
  std::vector<size_t> pieces;
  const base::Error failure = base::NewError("disk full");

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    if (static_cast<int>(pieces.size()) == fail_at_) return failure;
    pieces.push_back(p.size());
    return {};
  }

 private:
  int fail_at_;
};

TEST(Pump, CopyChunked) {
  {
    PieceWriter w;
    ScriptReader src(std::string(2100, 'c'));
    const base::CopyResult r = CopyChunked(w, src);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.written, 2100u);
    EXPECT_EQ(w.pieces, (std::vector<size_t>{1024, 1024, 52}));
  }
  {
    PieceWriter w(2);
    ScriptReader src(std::string(5000, 'c'));
    const base::CopyResult r = CopyChunked(w, src);
    EXPECT_EQ(r.err, w.failure);  // unchanged
    EXPECT_EQ(r.written, 2048u);  // the failed piece is not counted
  }
  {
    const base::Error boom = base::NewError("boom");
    PieceWriter w;
    ScriptReader src(std::string(10, 'c'), boom);
    const base::CopyResult r = CopyChunked(w, src);
    EXPECT_EQ(r.err, boom);
    EXPECT_EQ(r.written, 10u);
  }
  {
    ScriptStream dst;
    dst.buffered = UINT64_MAX;  // no pacing
    dst.on_write = [](size_t i, size_t n) -> base::Result<size_t> { return i == 1 ? 100 : n; };
    ScriptReader src(std::string(3000, 'c'));
    const base::CopyResult r = CopyChunked(dst, src);
    EXPECT_EQ(r.err, base::kErrShortWrite);
    EXPECT_EQ(r.written, 1124u);
  }
}

TEST(Paced, WritesInPieces) {
  auto dst = std::make_shared<ScriptStream>();
  int waits = 0;
  Paced paced(dst, [&] {
    ++waits;
    return base::Error();
  });
  auto n = paced.Write(std::vector<uint8_t>(3000, 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3000u);
  EXPECT_EQ(dst->writes(), (std::vector<size_t>{1024, 1024, 952}));
  EXPECT_EQ(waits, 0);

  // An empty write returns at once, even above the mark.
  dst->buffered = HighWater() + 1;
  n = paced.Write(std::span<const uint8_t>());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(waits, 0);
}

TEST(Paced, WaitsAboveTheMarkAndFails) {
  const base::Error stop = base::NewError("stop");
  {
    // The wait's error comes back unchanged.
    auto dst = std::make_shared<ScriptStream>();
    dst->buffered = HighWater() + 1;
    Paced paced(dst, [&] { return stop; });
    auto n = paced.Write(std::string_view("abc"));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), stop);
    EXPECT_TRUE(dst->writes().empty());
  }
  {
    // A stream that dies while above the mark.
    auto dst = std::make_shared<ScriptStream>();
    dst->buffered = HighWater() + 1;
    int waits = 0;
    Paced paced(dst, [&] {
      if (++waits == 2) dst->live = false;
      return base::Error();
    });
    auto n = paced.Write(std::string_view("abc"));
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrTunnel));
    EXPECT_EQ(n.error().Message(),
              "tunnel stream failed: the stream closed while waiting for its send buffer to drain");
  }
  {
    // Pieces that went out before a failure are reported; the failure comes on the next call.
    auto dst = std::make_shared<ScriptStream>();
    dst->on_write = [](size_t i, size_t n) -> base::Result<size_t> {
      if (i >= 2) return base::Fail(base::kErrClosedPipe);
      return n;
    };
    Paced paced(dst, NoWait());
    auto n = paced.Write(std::vector<uint8_t>(4000, 1));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2048u);
    n = paced.Write(std::vector<uint8_t>(1952, 1));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), base::kErrClosedPipe);
  }
}

TEST(Paced, DrainsOnTheVirtualClockAndPassesTheRestThrough) {
  base::VirtualClock clock;
  auto [near, far] = MemPair();
  auto paced = NewPaced(base::Background(), near, clock);
  near->SetBufferedAmount(HighWater() + 1);
  auto done =
      std::async(std::launch::async, [&] { return paced->Write(std::vector<uint8_t>(1500, 7)); });
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
  EXPECT_EQ(near->MessagesWritten(), 0u);
  near->SetBufferedAmount(0);
  clock.Advance(kDrainPoll);
  auto n = done.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1500u);
  EXPECT_EQ(near->MessagesWritten(), 2u);
  EXPECT_EQ(paced->BufferedAmount(), 0u);
  EXPECT_TRUE(paced->Live());

  ASSERT_TRUE(far->Write(std::string_view("back")));
  std::vector<uint8_t> buf(16);
  auto got = paced->Read(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *got), "back");
  EXPECT_FALSE(paced->Close());
  EXPECT_FALSE(paced->Live());
}

}  // namespace
}  // namespace vantrel::proxy
