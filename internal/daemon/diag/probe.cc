#include "internal/daemon/diag/probe.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/diag/streamio.h"

namespace vantrel::diag {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSlotsPerSecond = 1s / ProbeSlot;
constexpr size_t kRampSlots = probeRamp / ProbeSlot;
constexpr size_t kSettleSeconds = probeRamp / 1s + probeSettle;
// The server's read buffer for the ask, and the asker's longest report line.
constexpr size_t kAskBuffer = 4 * 1024;
constexpr size_t kMaxReport = 64 * 1024;

// The test data: one block of zeros for the whole process, never written to.
const std::array<uint8_t, probeChunk> kZeros{};

std::string ReportLine(uint64_t n) {
  base::json::Writer w;
  w.BeginObject().Uint("n", n).EndObject();
  return w.Finish().value_or(std::string()) + "\n";
}

base::Result<uint64_t> DecodeReport(std::string_view line) {
  auto doc = base::json::ParseRecord(line, "diag.probeReport");
  if (!doc) return base::Fail(doc.error());
  uint64_t n = 0;
  if (base::Error err = base::json::Get(*doc, "n", &n)) return base::Fail(err);
  return n;
}

// What ends the server's blocked writes once its time is up. The deadline runs on the probe's clock,
// which need not be the clock the stream's own deadlines are measured on, so a timer on the
// probe's clock moves the stream's write deadline to the past. Once the serve is over the timer
// leaves the stream alone.
struct WriteCutoff {
  std::mutex mu;
  base::net::Conn* stream = nullptr;  // null once the serve is over; guarded by mu
  std::shared_ptr<base::Timer> timer;

  void Arm(base::Clock& clock, base::Duration after, const std::shared_ptr<WriteCutoff>& self) {
    timer = clock.AfterFunc(after, [weak = std::weak_ptr<WriteCutoff>(self)] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu);
      if (self->stream != nullptr) (void)self->stream->SetWriteDeadline(base::RealClock().Now());
    });
  }
  void Disarm() {
    timer->Stop();
    timer.reset();
    std::lock_guard lk(mu);
    if (stream != nullptr) (void)stream->SetWriteDeadline(base::Time());
    stream = nullptr;
  }
};

// The "up" side of the server: count what arrives, report every slot.
void ServeUp(base::net::Conn& stream, internal::BufReader& in, base::Clock& clock,
             base::Time deadline) {
  struct Shared {
    std::atomic<uint64_t> got{0};
    base::Signal ended;
  };
  auto shared = std::make_shared<Shared>();
  base::TaskHandle reader = base::Go("diag probe counter", [shared, &in] {
    std::vector<uint8_t> buf(probeChunk);
    for (;;) {
      auto n = in.Read(buf);
      if (!n) break;
      shared->got.fetch_add(*n, std::memory_order_relaxed);
    }
    shared->ended.Raise();
  });

  auto ticker = clock.NewTicker(ProbeSlot);
  uint64_t reported = 0;
  for (;;) {
    const int which = base::Select({base::OnRecv(ticker->C()), base::OnSignal(shared->ended)});
    // The asker has gone: nothing reported from here on could reach it.
    if (which == 1 || shared->ended.Raised()) break;
    if (clock.Now().After(deadline)) break;
    const uint64_t got = shared->got.load(std::memory_order_relaxed);
    const std::string line = ReportLine(got - reported);
    reported = got;
    if (stream.Write(line)) break;
  }
  ticker->Stop();
  // The counter may still wait on the stream, which the caller closes only after we return:
  // a read deadline in the past wakes it, and is taken back once it has gone.
  if (!reader.Finished()) (void)stream.SetReadDeadline(base::RealClock().Now());
  reader.Join();
  (void)stream.SetReadDeadline(base::Time());
}

// The "down" side of the server: send test data up to the cap and some slack.
void ServeDown(base::net::Conn& stream, base::Clock& clock, base::Time deadline, int64_t cap) {
  const int64_t most = cap + probeDownSlack;
  int64_t sent = 0;
  while (clock.Now().Before(deadline) && sent < most) {
    if (stream.Write(kZeros)) break;
    sent += static_cast<int64_t>(kZeros.size());
  }
}

}  // namespace

ProbeAsk::Limits ProbeAsk::limits() const {
  Limits l{ProbeMaxTime, ProbeMaxBytes};
  // Compared in milliseconds, so that no wanted value overflows into a short limit.
  if (max_ms > 0 && max_ms < std::chrono::duration_cast<std::chrono::milliseconds>(ProbeMaxTime).count()) {
    l.time = std::chrono::milliseconds(max_ms);
  }
  if (max_bytes >= 1 && max_bytes < ProbeMaxBytes) l.bytes = max_bytes;
  return l;
}

std::string ProbeAsk::JSON() const {
  base::json::Writer w;
  w.BeginObject()
      .Int("v", v)
      .String("dir", dir)
      .OmitEmptyInt("max_ms", max_ms)
      .OmitEmptyInt("max_bytes", max_bytes)
      .EndObject();
  return w.Finish().value_or(std::string());
}

base::Result<ProbeAsk> ProbeAsk::Decode(std::string_view line) {
  auto doc = base::json::ParseRecord(line, "diag.ProbeAsk");
  if (!doc) return base::Fail(doc.error());
  ProbeAsk a;
  for (base::Error err : {
           base::json::Get(*doc, "v", &a.v),
           base::json::Get(*doc, "dir", &a.dir),
           base::json::Get(*doc, "max_ms", &a.max_ms),
           base::json::Get(*doc, "max_bytes", &a.max_bytes),
       }) {
    if (err) return base::Fail(err);
  }
  return a;
}

void ProbeResult::WriteJSON(base::json::Writer& w) const {
  w.BeginObject()
      .String("dir", dir)
      .Uint("rate", rate)
      .Bool("capped", capped)
      .OmitEmptyBool("rough", rough)
      .Int("ms", ms)
      .Int("bytes", bytes)
      .Int("slot_ms", slot_ms)
      .Key("shape");
  if (shape.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint64_t s : shape) w.Uint(s);
    w.EndArray();
  }
  w.EndObject();
}

std::string ProbeResult::JSON() const {
  base::json::Writer w;
  WriteJSON(w);
  return w.Finish().value_or(std::string());
}

Verdict judge(std::span<const uint64_t> shape, base::Duration limit, int64_t cap) {
  uint64_t total = 0;
  for (uint64_t s : shape) total += s;

  // Whole seconds; slots after the last whole one are left out here.
  std::vector<uint64_t> seconds;
  for (size_t k = 0; (k + 1) * kSlotsPerSecond <= shape.size(); ++k) {
    uint64_t sum = 0;
    for (size_t i = 0; i < kSlotsPerSecond; ++i) sum += shape[k * kSlotsPerSecond + i];
    seconds.push_back(sum);
  }
  if (seconds.size() >= kSettleSeconds) {
    const auto last = std::span<const uint64_t>(seconds).last(probeSettle);
    double sum = 0;
    for (uint64_t s : last) sum += static_cast<double>(s);
    const double mean = sum / probeSettle;
    const bool even = std::all_of(last.begin(), last.end(), [mean](uint64_t s) {
      return std::abs(static_cast<double>(s) - mean) <= mean / 10;
    });
    if (mean > 0 && even) return Verdict{true, static_cast<uint64_t>(mean), false, false};
  }

  const base::Duration elapsed = static_cast<int64_t>(shape.size()) * ProbeSlot;
  const bool full = cap <= 0 || total >= static_cast<uint64_t>(cap);
  if (elapsed < limit && !full) return Verdict{};

  if (!full) {
    // Time ran out before the rate settled.
    if (shape.empty()) return Verdict{true, 0, false, true};
    const auto kept = shape.size() > kRampSlots ? shape.subspan(kRampSlots) : shape;
    uint64_t sum = 0;
    for (uint64_t s : kept) sum += s;
    const double secs = static_cast<double>(kept.size()) *
                        std::chrono::duration<double>(ProbeSlot).count();
    return Verdict{true, static_cast<uint64_t>(static_cast<double>(sum) / secs), false, true};
  }

  // The byte cap ended the test: the best one-second window, moved a slot at a time.
  uint64_t best = 0;
  for (size_t i = 0; i + kSlotsPerSecond <= shape.size(); ++i) {
    uint64_t sum = 0;
    for (size_t j = 0; j < kSlotsPerSecond; ++j) sum += shape[i + j];
    best = std::max(best, sum);
  }
  uint64_t rate = best;
  if (rate == 0 && elapsed > base::Duration::zero()) {
    rate = static_cast<uint64_t>(static_cast<double>(total) /
                                 std::chrono::duration<double>(elapsed).count());
  }
  return Verdict{true, rate, true, false};
}

base::Error ServeProbe(base::net::Conn& stream, base::Clock& clock) {
  internal::BufReader in(stream, kAskBuffer);
  auto line = in.ReadLine();
  if (!line) return base::Errorf("diag: probe ask: %w", line.error());
  auto ask = ProbeAsk::Decode(*line);
  if (!ask) return base::Errorf("diag: probe ask: %w", ask.error());
  const ProbeAsk::Limits lim = ask->limits();
  const base::Duration serve_for = lim.time + probeServeGrace;
  const base::Time deadline = clock.Now() + serve_for;
  if (ask->dir != "up" && ask->dir != "down") {
    return base::Errorf("diag: probe direction %q", ask->dir);
  }

  // A "down" server stops at its deadline, even inside a write its asker no longer reads. An
  // "up" one stops at its first tick past the deadline, so that the report due at the deadline
  // still goes out; the cutoff only ends a report write that blocks across that tick.
  auto cutoff = std::make_shared<WriteCutoff>();
  cutoff->stream = &stream;
  cutoff->Arm(clock, ask->dir == "up" ? serve_for + ProbeSlot : serve_for, cutoff);
  if (ask->dir == "up") {
    ServeUp(stream, in, clock, deadline);
  } else {
    ServeDown(stream, clock, deadline, lim.bytes);
  }
  cutoff->Disarm();
  return {};
}

std::pair<ProbeResult, base::Error> Probe(const base::Context& ctx,
                                          const std::shared_ptr<proxy::Stream>& stream,
                                          ProbeAsk ask, base::Clock& clock) {
  ask.v = 1;
  const ProbeAsk::Limits lim = ask.limits();
  ProbeResult res;
  res.dir = ask.dir;
  res.slot_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ProbeSlot).count();

  // Everything the tasks of this probe share; they may outlive no return below, since the
  // stream is closed first and they are joined then.
  struct Shared {
    std::shared_ptr<proxy::Stream> stream;
    std::atomic<bool> closed{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> got{0};
    void Close() {
      if (!closed.exchange(true)) (void)stream->Close();
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->stream = stream;
  auto [pctx, cancel] = base::WithTimeout(ctx, lim.time + probeAskGrace, clock);
  auto stop_close = base::AfterFunc(pctx, [shared] { shared->Close(); });
  base::TaskHandle helper;
  struct Cleanup {
    std::shared_ptr<Shared>& shared;
    std::function<bool()>& stop_close;
    base::CancelFunc& cancel;
    base::TaskHandle& helper;
    ~Cleanup() {
      shared->Close();
      stop_close();
      cancel();
      helper.Join();
    }
  } cleanup{shared, stop_close, cancel, helper};

  if (base::Error err = internal::WriteAll(*stream, ask.JSON() + "\n")) return {res, err};
  const base::Time start = clock.Now();

  auto finish = [&](const Verdict& v) -> std::pair<ProbeResult, base::Error> {
    res.ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
    res.rate = v.rate;
    res.capped = v.capped;
    res.rough = v.rough;
    res.bytes = 0;
    for (uint64_t s : res.shape) res.bytes += static_cast<int64_t>(s);
    if (res.bytes == 0) return {res, ErrProbeEmpty};
    return {res, base::Error()};
  };

  if (ask.dir == "up") {
    helper = base::Go("diag probe sender", [shared] {
      while (!shared->stop.load(std::memory_order_relaxed)) {
        if (internal::WriteAll(*shared->stream, std::span<const uint8_t>(kZeros))) break;
      }
    });
    internal::LineReader reports(*stream, kMaxReport, kAskBuffer);
    for (;;) {
      auto line = reports.Next();
      if (!line || !*line) break;
      auto n = DecodeReport(**line);
      if (!n) return {res, base::Errorf("diag: probe report: %w", n.error())};
      res.shape.push_back(*n);
      const Verdict v = judge(res.shape, lim.time, lim.bytes);
      if (v.done) {
        shared->stop.store(true, std::memory_order_relaxed);
        return finish(v);
      }
    }
    if (base::Error done = pctx.Err()) return {res, base::Errorf("diag: probe: %w", done)};
    if (!res.shape.empty()) {
      return {res, base::Errorf("diag: probe: the other end stopped reporting after %d slots",
                                res.shape.size())};
    }
    return {res, ErrNoAnswer};
  }

  if (ask.dir == "down") {
    helper = base::Go("diag probe counter", [shared] {
      std::vector<uint8_t> buf(probeChunk);
      for (;;) {
        auto n = shared->stream->Read(buf);
        if (!n) break;
        shared->got.fetch_add(*n, std::memory_order_relaxed);
      }
    });
    auto ticker = clock.NewTicker(ProbeSlot);
    uint64_t counted = 0;
    for (;;) {
      const int which = base::Select({base::OnRecv(ticker->C()), base::OnDone(pctx)});
      if (which == 1) return {res, base::Errorf("diag: probe: %w", pctx.Err())};
      const uint64_t got = shared->got.load(std::memory_order_relaxed);
      res.shape.push_back(got - counted);
      counted = got;
      const Verdict v = judge(res.shape, lim.time, lim.bytes);
      if (v.done) return finish(v);
    }
  }

  return {res, base::Errorf("diag: probe direction %q", ask.dir)};
}

}  // namespace vantrel::diag
