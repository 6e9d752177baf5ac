#include "internal/rdcap/fake.h"

#include <chrono>
#include <condition_variable>

namespace vantrel::rdcap {

namespace internal {

struct Script::RunState {
  struct Step {
    std::function<base::Error()> fn;
    std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  };
  std::shared_ptr<base::Chan<std::shared_ptr<Step>>> steps =
      base::MakeChan<std::shared_ptr<Step>>(1);
  base::Signal ended;
};

bool Script::Do(std::function<base::Error()> fn) {
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lk(mu_);
    run = cur_;
  }
  if (!run) return false;
  auto step = std::make_shared<RunState::Step>();
  step->fn = std::move(fn);
  if (!run->steps->Send(step)) return false;
  base::Select({base::OnSignal(*step->done), base::OnSignal(run->ended)});
  return step->done->Raised();
}

bool Script::WaitRun(int n, base::Duration real_timeout) const {
  std::unique_lock lk(mu_);
  return began_.wait_for(lk, real_timeout, [&] { return runs_ >= n; });
}

int Script::Runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

base::Error Script::Run(const base::Context& ctx, base::Clock& clock, double* secs) {
  const base::Time start = clock.Now();
  auto run = std::make_shared<RunState>();
  {
    std::lock_guard lk(mu_);
    cur_ = run;
    ++runs_;
    began_.notify_all();
  }
  base::Error err;
  for (;;) {
    std::optional<std::shared_ptr<RunState::Step>> step;
    if (base::Select({base::OnRecv(run->steps, step), base::OnDone(ctx)}) != 0 || !step) break;
    err = (*step)->fn();
    (*step)->done->Raise();
    if (err) break;
  }
  {
    std::lock_guard lk(mu_);
    if (cur_ == run) cur_.reset();
  }
  run->steps->Close();
  run->ended.Raise();
  *secs = std::chrono::duration<double>(clock.Since(start)).count();
  return err;
}

}  // namespace internal

// --- Screen --------------------------------------------------------------------------------------

struct FakeScreen::Current {
  const Options& o;
  const FrameFunc& on_frame;
  Stats& stats;
  View view;
  bool key_due = false;
};

FakeScreen::FakeScreen(base::Clock& clock, int width, int height)
    : clock_(clock), width_(width), height_(height) {}

bool FakeScreen::Tick(Turn t) {
  return script_.Do([this, t] { return DoTurn(t); });
}

bool FakeScreen::Point(Cursor c) {
  return script_.Do([this, c] {
    if (cur_->o.Cursor) cur_->o.Cursor(c);
    return base::Error();
  });
}

bool FakeScreen::Fail(base::Error err) {
  return script_.Do([err] { return err; });
}

Options FakeScreen::LastOptions() const {
  std::lock_guard lk(mu_);
  return last_;
}

std::vector<Frame> FakeScreen::Frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

base::Error FakeScreen::DoTurn(const Turn& t) {
  Current& c = *cur_;
  const Options& o = c.o;
  if (o.View) {
    bool any = false;
    while (auto v = o.View->TryRecv()) {
      c.view = v->Clamp(c.stats.Width, c.stats.Height, c.stats.OutW, c.stats.OutH);
      any = true;
    }
    if (any) ++c.stats.Views;
  }
  if (o.KeyFrame) {
    bool asked = false;
    while (o.KeyFrame->TryRecv()) asked = true;
    if (asked) {
      ++c.stats.Forced;
      c.key_due = true;
    }
  }
  if (o.Hold && o.Hold()) {
    ++c.stats.Held;
    return {};
  }
  Frame f;
  f.Data.resize(t.bytes);
  const auto n = uint32_t(c.stats.Encoded);
  for (size_t i = 0; i < t.bytes; ++i) f.Data[i] = uint8_t(i * 7 + n * 13 + (i >> 9));
  f.Key = t.key || c.key_due;
  c.key_due = false;
  f.Captured = t.fresh ? clock_.Now() : base::Time();
  f.View = c.view.Gen;
  ++c.stats.Fed;
  if (t.fresh) ++c.stats.NewFrames;
  ++c.stats.Encoded;
  if (f.Key) ++c.stats.Keyframes;
  c.stats.Bytes += int64_t(t.bytes);
  {
    std::lock_guard lk(mu_);
    frames_.push_back(f);
  }
  if (c.on_frame) c.on_frame(std::move(f));
  return {};
}

std::pair<Stats, base::Error> FakeScreen::Run(const base::Context& ctx, const Options& o,
                                              const FrameFunc& on_frame) {
  auto lock = TryScreenCapture();
  if (!lock) return {Stats{}, ErrBusy};
  Stats stats;
  stats.Width = width_;
  stats.Height = height_;
  stats.Encoder = "fake H.264";
  auto [ow, oh] = Fit(width_, height_, o.BoxW, o.BoxH);
  stats.OutW = ow;
  stats.OutH = oh;
  {
    std::lock_guard lk(mu_);
    last_ = o;
    if (last_.FPS <= 0) last_.FPS = kDefaultFPS;
    if (last_.Kbps <= 0) last_.Kbps = kDefaultKbps;
    frames_.clear();
  }
  if (o.OnSize) o.OnSize(width_, height_, ow, oh);
  Current cur{o, on_frame, stats, Cover(width_, height_, ow, oh)};
  cur_ = &cur;
  base::Error err = script_.Run(ctx, clock_, &stats.Secs);
  cur_ = nullptr;
  return {stats, err};
}

// --- Audio ---------------------------------------------------------------------------------------

struct FakeAudio::Current {
  const FormatFunc& on_format;
  const UnitFunc& on_unit;
  AudioStats& stats;
};

FakeAudio::FakeAudio(base::Clock& clock) : clock_(clock) {}

bool FakeAudio::Format(AudioFormat f) {
  return script_.Do([this, f] {
    if (cur_->on_format) cur_->on_format(f);
    return base::Error();
  });
}

bool FakeAudio::Unit(std::vector<uint8_t> unit) {
  return script_.Do([this, unit = std::move(unit)]() mutable {
    ++cur_->stats.Encoded;
    cur_->stats.Bytes += int64_t(unit.size());
    if (cur_->on_unit) cur_->on_unit(std::move(unit));
    return base::Error();
  });
}

bool FakeAudio::Fail(base::Error err) {
  return script_.Do([err] { return err; });
}

void FakeAudio::FailNextStart(base::Error err) {
  std::lock_guard lk(mu_);
  fail_next_ = std::move(err);
}

AudioOptions FakeAudio::LastOptions() const {
  std::lock_guard lk(mu_);
  return last_;
}

std::pair<AudioStats, base::Error> FakeAudio::RunAudio(const base::Context& ctx,
                                                       const AudioOptions& o,
                                                       const FormatFunc& on_format,
                                                       const UnitFunc& on_unit) {
  auto lock = TryAudioCapture();
  if (!lock) return {AudioStats{}, ErrBusy};
  AudioStats stats;
  base::Error fail;
  {
    std::lock_guard lk(mu_);
    last_ = o;
    fail = std::exchange(fail_next_, base::Error());
  }
  if (fail) return {stats, fail};
  stats.Encoder = "fake AAC";
  stats.MixRate = 48000;
  stats.MixChannels = 2;
  stats.MixBits = 32;
  stats.MixFloat = true;
  Current cur{on_format, on_unit, stats};
  cur_ = &cur;
  base::Error err = script_.Run(ctx, clock_, &stats.Secs);
  cur_ = nullptr;
  return {stats, err};
}

}  // namespace vantrel::rdcap
