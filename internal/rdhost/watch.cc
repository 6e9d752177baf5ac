// Watches: the capture run for one viewer, the frame hand-over with its drop and hold rules, the
// paced sender that cuts frames into pieces onto the shared lane, and the cursor pump.
#include <time.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/rdhost/cursor_png.h"
#include "internal/rdhost/pacer.h"
#include "internal/rdhost/rdhost.h"
#include "internal/rdwire/rdwire.h"

namespace vantrel::rdhost {

namespace {

// An encoded frame with its sequence number.
struct Numbered {
  rdcap::Frame f;
  uint32_t seq = 0;
};

// Lane frames of one write: a burst of pieces goes out in one system call.
constexpr size_t kBatchBytes = 64 * 1024;

int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }

// A pacing wait, some hundreds of microseconds a piece. On the real clock the sender sleeps by
// itself to an absolute time: a wait through the clock's timer thread is a hand-off to another
// thread and back for every piece. On a virtual clock it waits through the clock.
void PaceWait(base::Clock& clock, base::Duration d) {
  if (&clock != &base::RealClock()) {
    (void)clock.Sleep(base::Background(), d);
    return;
  }
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const int64_t ns = int64_t(t.tv_nsec) + d.count();
  t.tv_sec += time_t(ns / 1'000'000'000);
  t.tv_nsec = long(ns % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

}  // namespace

struct Session::Private {
  // Settings, fixed at the start.
  std::string token;
  base::Duration limit{0};
  int fps = 0;
  int kbps = 0;
  int bw = 0, bh = 0;
  bool stamps = false;
  WatchCallbacks cb;

  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<base::net::Conn> lane;
  std::shared_ptr<base::Chan<rdcap::KeyRequest>> keys = base::MakeChan<rdcap::KeyRequest>(1);
  std::shared_ptr<base::Chan<rdcap::View>> views = base::MakeChan<rdcap::View>(1);
  std::shared_ptr<base::Chan<Numbered>> queue = base::MakeChan<Numbered>(watchQueue);
  std::shared_ptr<base::Chan<rdcap::Cursor>> pointers;  // null without a pointer callback
  base::Signal sender_done;
  base::TaskHandle sender, pump, capture;

  // The capture thread's own.
  uint32_t seq = 0;
  bool dropping = false;
  std::optional<base::Time> full_since;

  std::atomic<bool> held{false};
  std::atomic<bool> sender_idle{false};  // the sender waits for a frame

  std::mutex mu;  // guards res and held_at
  WatchResult res;
  base::Time held_at;
};

Session::Session(std::shared_ptr<Host> host, std::unique_ptr<Private> p)
    : host_(std::move(host)), p_(std::move(p)) {}

Session::~Session() = default;

base::Result<std::shared_ptr<Session>> Host::StartWatch(const WatchParams& wp, WatchCallbacks cb) {
  if (!ValidToken(wp.lane)) {
    return base::Fail(base::Errorf("rd.watch: %q is not a lane token", wp.lane));
  }
  auto lane = LaneConn();
  if (!lane) return base::Fail(lane.error());

  auto p = std::make_unique<Session::Private>();
  p->token = wp.lane;
  p->limit = std::chrono::seconds(wp.secs >= 1 && wp.secs <= watchMaxSecs ? wp.secs : watchMaxSecs);
  p->kbps = int(wp.kbps >= 1 ? std::min(wp.kbps, kMaxKbps) : rdcap::kDefaultKbps);
  p->fps = int(Clamp64(wp.fps, 0, kMaxFPS));
  p->bw = int(Clamp64(wp.bw, 0, kMaxBox));
  p->bh = int(Clamp64(wp.bh, 0, kMaxBox));
  p->stamps = wp.stamps;
  p->cb = std::move(cb);
  p->lane = *lane;
  std::tie(p->ctx, p->cancel) = base::WithTimeout(base::Background(), p->limit, clock());
  if (p->cb.pointer) p->pointers = base::MakeChan<rdcap::Cursor>(cursorQueue);

  auto s = std::make_shared<Session>(shared_from_this(), std::move(p));
  Session::Private& st = *s->p_;
  st.sender = base::Go("rd watch sender", [s] { s->SenderTask(); });
  if (st.pointers) st.pump = base::Go("rd cursor pump", [s] { s->CursorPump(); });
  st.capture = base::Go("rd watch capture", [s] { s->CaptureTask(); });
  return s;
}

void Session::Keyframe() {
  {
    std::lock_guard lk(p_->mu);
    ++p_->res.KeyAsked;
  }
  (void)p_->keys->TrySend({});
}

void Session::SetView(rdcap::View v) {
  // The newest view replaces one the capture has not taken yet.
  while (!p_->views->TrySend(v)) (void)p_->views->TryRecv();
}

WatchResult Session::Stop() {
  p_->cancel();
  done_.Wait();
  std::lock_guard lk(p_->mu);
  return p_->res;
}

void Session::CaptureTask() {
  Private& p = *p_;
  Host& host = *host_;
  host.Logf("watch: start lane=%s.. secs=%d fps=%d kbps=%d", p.token.substr(0, 8),
            int64_t(std::chrono::duration_cast<std::chrono::seconds>(p.limit).count()), p.fps,
            p.kbps);
  rdcap::Options o;
  o.FPS = p.fps;
  o.Kbps = p.kbps;
  o.KeyFrame = p.keys;
  if (p.pointers) {
    o.Cursor = [q = p.pointers](const rdcap::Cursor& c) { (void)q->TrySend(c); };
  }
  o.BoxW = p.bw;
  o.BoxH = p.bh;
  o.View = p.views;
  o.Hold = [this] { return Held(); };
  o.OnSize = [this](int w, int h, int ow, int oh) {
    host_->Logf("watch: screen %dx%d encoded at %dx%d (box %dx%d)", w, h, ow, oh, p_->bw, p_->bh);
    if (p_->cb.size) p_->cb.size(SizeMsg{w, h, ow, oh});
  };
  auto [stats, err] =
      host.options().screen->Run(p.ctx, o, [this](rdcap::Frame&& f) { OnFrame(std::move(f)); });
  const bool timed_out = !err && base::Is(p.ctx.Err(), base::kDeadlineExceeded);
  p.cancel();
  p.queue->Close();
  p.sender_done.Wait();

  WatchResult r;
  {
    std::lock_guard lk(p.mu);
    p.res.stats = stats;
    if (err) {
      p.res.Err = err.Message();
    } else if (timed_out) {
      // An end of its own that the viewer may start again at once, told apart from a failure.
      p.res.Err = base::Sprintf("the watch %s of %v", rdwire::kLimitMark, p.limit);
    }
    r = p.res;
  }
  const int64_t keys = std::max<int64_t>(1, stats.Keyframes);
  const int64_t deltas = std::max<int64_t>(1, r.FramesSent - stats.Keyframes);
  host.Logf(
      "watch: done encoded=%d key=%d forced=%d asked=%d sent=%d dropped=%d drop_runs=%d "
      "pieces=%d bytes=%d cores=%.3f gop=%s lost=%d regained=%d regain_max=%.0fms out=%dx%d "
      "views=%d woke=%d holds=%d held_ticks=%d desktop=%s desk_switches=%d key_kb avg=%d max=%d "
      "delta_kb avg=%d max=%d senderr=%q err=%v",
      stats.Encoded, stats.Keyframes, stats.Forced, r.KeyAsked, r.FramesSent, r.FramesDropped,
      r.DropRuns, r.PiecesSent, r.BytesSent, stats.Cores, stats.GOP, stats.Lost, stats.Regained,
      stats.RegainMs, stats.OutW, stats.OutH, stats.Views, stats.Woke, r.Holds, stats.Held,
      stats.Desktop, stats.DesktopSwitches, r.KeyBytesSum / keys / 1024, r.KeyBytesMax / 1024,
      r.DeltaBytesSum / deltas / 1024, r.DeltaBytesMax / 1024, r.SendErr, err);
  if (p.cb.end) p.cb.end(r);
  if (p.pointers) p.pointers->Close();
  p.pump.Join();
  p.sender.Join();
  done_.Raise();
}

// On the capture thread, for every encoded frame; never waits.
void Session::OnFrame(rdcap::Frame&& f) {
  Private& p = *p_;
  const uint32_t seq = ++p.seq;
  const bool key = f.Key;
  const size_t size = f.Data.size();
  if (p.queue->TrySend(Numbered{std::move(f), seq})) {
    p.dropping = false;
    p.full_since.reset();
    return;
  }
  const base::Time now = host_->clock().Now();
  bool hold = false;
  if (!p.full_since) {
    p.full_since = now;
  } else if (now - *p.full_since >= holdAfter) {
    // The viewer has taken nothing for a while: throw the backlog away (the gap makes it ask for
    // a keyframe) and capture nothing until the lane has drained.
    while (p.queue->TryRecv()) {
    }
    p.full_since.reset();
    hold = true;
  }
  bool log_drop = false;
  {
    std::lock_guard lk(p.mu);
    if (hold) {
      p.held_at = now;
      p.held.store(true, std::memory_order_release);
      ++p.res.Holds;
    }
    ++p.res.FramesDropped;
    if (!p.dropping) {
      ++p.res.DropRuns;
      log_drop = p.res.DropRuns <= dropLogMax;
    }
  }
  if (hold) {
    host_->Logf(
        "watch: the viewer has not taken frames for %s - holding capture until the lane drains "
        "(seq=%d)",
        holdAfter, seq);
  }
  if (log_drop) {
    host_->Logf(
        "watch: send queue full (seq=%d key=%v %dKB) - dropped; the viewer sees the gap "
        "and asks",
        seq, key, size / 1024);
  }
  p.dropping = true;
}

void Session::SenderTask() {
  Private& p = *p_;
  Host& host = *host_;
  base::Clock& clock = host.clock();
  const int64_t rate = int64_t(p.kbps) * 1000 / 8 * paceFactor;
  Pacer pacer(rate, paceBurst, clock.Now());
  uint32_t last_stamp = 0;
  std::vector<uint8_t> batch;
  batch.reserve(kBatchBytes + 2 + kTokenLen + rdwire::kMaxPieceLen);
  size_t batch_pieces = 0, batch_bytes = 0;
  base::Error failed;

  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    base::Error err = host.LaneWrite(p.lane, batch);
    batch.clear();
    if (err) {
      failed = err;
      return false;
    }
    std::lock_guard lk(p.mu);
    p.res.PiecesSent += int64_t(batch_pieces);
    p.res.BytesSent += int64_t(batch_bytes);
    batch_pieces = batch_bytes = 0;
    return true;
  };

  while (!failed) {
    p.sender_idle.store(true, std::memory_order_release);
    std::optional<Numbered> n = p.queue->Recv();
    p.sender_idle.store(false, std::memory_order_release);
    if (!n) break;
    const rdcap::Frame& f = n->f;
    if (p.stamps && p.cb.stamp && !f.Captured.IsZero() &&
        int32_t(n->seq - last_stamp) >= int32_t(stampEvery)) {
      p.cb.stamp(Stamp{n->seq, f.Captured.time_since_epoch().count()});
      last_stamp = n->seq;
    }
    rdwire::Pieces pieces(n->seq, f.Key, f.View, f.Data);
    for (size_t i = 0; i < pieces.Count() && !failed; ++i) {
      const size_t len = pieces.Len(i);
      const base::Duration wait = pacer.Take(clock.Now(), len);
      if (wait > base::Duration::zero()) {
        if (!flush()) break;
        PaceWait(clock, wait);
      }
      pieces.Put(i, AppendLaneFrame(batch, p.token, len));
      ++batch_pieces;
      batch_bytes += len;
      if (batch.size() >= kBatchBytes) (void)flush();
    }
    if (failed || !flush()) break;

    {
      std::lock_guard lk(p.mu);
      ++p.res.FramesSent;
      const auto size = int64_t(f.Data.size());
      if (f.Key) {
        p.res.KeyBytesSum += size;
        p.res.KeyBytesMax = std::max(p.res.KeyBytesMax, size);
      } else {
        p.res.DeltaBytesSum += size;
        p.res.DeltaBytesMax = std::max(p.res.DeltaBytesMax, size);
      }
    }
    if (p.held.load(std::memory_order_acquire) && p.queue->Len() == 0) EndHold();
  }

  if (failed) {
    {
      std::lock_guard lk(p.mu);
      if (p.res.SendErr.empty()) p.res.SendErr = failed.Message();
    }
    host.DropLaneConn(p.lane);
    p.cancel();
    while (p.queue->Recv()) {
    }
  }
  p.sender_done.Raise();
}

bool Session::Held() {
  Private& p = *p_;
  if (!p.held.load(std::memory_order_acquire)) return false;
  // The sender takes the hold back after the frame it was sending when the hold came. It may
  // instead have been waiting for a frame just then (the backlog it had not yet taken was thrown
  // away), with nothing left to send and no frame coming: the lane has drained all the same.
  if (!p.sender_idle.load(std::memory_order_acquire) || p.queue->Len() != 0) return true;
  EndHold();
  return false;
}

void Session::EndHold() {
  Private& p = *p_;
  std::optional<base::Duration> drained;
  {
    std::lock_guard lk(p.mu);
    if (p.held.load(std::memory_order_acquire)) {
      p.held.store(false, std::memory_order_release);
      drained = host_->clock().Since(p.held_at);
    }
  }
  if (drained) {
    host_->Logf("watch: the lane drained after %s - capturing again",
                base::Round(*drained, std::chrono::milliseconds(1)));
  }
}

void Session::CursorPump() {
  Private& p = *p_;
  std::set<std::string> sent;
  while (std::optional<rdcap::Cursor> c = p.pointers->Recv()) {
    CursorMsg m;
    m.v = c->Visible;
    std::optional<rdcap::Image> img;
    if (c->Shape) img = c->Shape->RGBA();
    if (img) {
      if (auto png = EncodePNG(*img)) {
        m.id = ShapeID(*png);
        m.s = host_->options().screen_scale();
        m.hx = c->Shape->HotX;
        m.hy = c->Shape->HotY;
        if (sent.insert(m.id).second) {
          host_->Logf("cursor: new shape id=%s type=%d %dx%d hot=%d,%d scale=%.2f png=%dB", m.id,
                      c->Shape->Type, c->Shape->Width, c->Shape->Height, m.hx, m.hy, m.s,
                      png->size());
          m.png = std::move(*png);
        }
      }
    }
    if (p.cb.pointer) p.cb.pointer(m);
  }
}

}  // namespace vantrel::rdhost
