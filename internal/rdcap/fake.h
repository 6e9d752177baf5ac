// Scripted capture sources for the tests of what runs over a capture: the test hands the running
// capture steps (a turn of the frame loop, a pointer report, an audio unit, a failure), which it
// performs on its own capture thread, in order, calling the run's callbacks as a real capture
// does. A step returns once it has been performed, so a test knows what the capture has done.
// Runs take the process's capture locks, so a second run at once is refused with ErrBusy.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "internal/rdcap/capture.h"

namespace vantrel::rdcap {

namespace internal {

// Hands steps from a test to the run in progress.
class Script {
 public:
  struct RunState;
  // Runs fn on the running capture's thread and waits for it; false when no run is going or the
  // run ended before it took the step. An error from fn ends the run with that error.
  bool Do(std::function<base::Error()> fn);
  // Waits in real time until the n-th run (from 1) has begun; false on timeout.
  bool WaitRun(int n, base::Duration real_timeout) const;
  int Runs() const;

  // The capture side: one run, serving its steps until ctx is done or a step fails (that step's
  // error is the run's); *secs is its length on clock.
  base::Error Run(const base::Context& ctx, base::Clock& clock, double* secs);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable began_;
  std::shared_ptr<RunState> cur_;  // guarded by mu_
  int runs_ = 0;                   // guarded by mu_
};

}  // namespace internal

class FakeScreen final : public ScreenSource {
 public:
  // Captured times come from clock.
  explicit FakeScreen(base::Clock& clock, int width = 1920, int height = 1080);

  // One turn of the frame loop: every pending view (clamped, counted once in Views), every
  // pending keyframe request (one forced keyframe), the hold (a held turn counts in Held and
  // makes no frame), then one encoded frame.
  struct Turn {
    size_t bytes = 2000;  // the frame's size; its bytes follow from its number in the run
    bool key = false;     // a keyframe the encoder makes by itself
    bool fresh = true;    // a newly captured image (Captured set), or a repeat of the last
  };
  bool Tick(Turn t);
  bool Tick() { return Tick(Turn{}); }
  // Reports a pointer state through the run's Cursor option (when it has one).
  bool Point(Cursor c);
  // Ends the running capture with err.
  bool Fail(base::Error err);

  bool WaitRun(int n, base::Duration real_timeout) const {
    return script_.WaitRun(n, real_timeout);
  }
  int Runs() const { return script_.Runs(); }
  // The options of the latest run, and the frames it handed out so far (copies), in order.
  Options LastOptions() const;
  std::vector<Frame> Frames() const;

  std::pair<Stats, base::Error> Run(const base::Context& ctx, const Options& o,
                                    const FrameFunc& on_frame) override;

 private:
  struct Current;
  base::Error DoTurn(const Turn& t);

  base::Clock& clock_;
  const int width_, height_;
  internal::Script script_;
  Current* cur_ = nullptr;  // the running run's state; touched on its capture thread only
  mutable std::mutex mu_;
  Options last_;               // guarded by mu_
  std::vector<Frame> frames_;  // guarded by mu_
};

class FakeAudio final : public AudioSource {
 public:
  explicit FakeAudio(base::Clock& clock);

  bool Format(AudioFormat f);
  bool Unit(std::vector<uint8_t> unit);
  bool Fail(base::Error err);
  // The next run fails at once with err, before it begins (as on a machine without sound).
  void FailNextStart(base::Error err);

  bool WaitRun(int n, base::Duration real_timeout) const {
    return script_.WaitRun(n, real_timeout);
  }
  int Runs() const { return script_.Runs(); }
  AudioOptions LastOptions() const;

  std::pair<AudioStats, base::Error> RunAudio(const base::Context& ctx, const AudioOptions& o,
                                              const FormatFunc& on_format,
                                              const UnitFunc& on_unit) override;

 private:
  struct Current;

  base::Clock& clock_;
  internal::Script script_;
  Current* cur_ = nullptr;  // touched on the capture thread only
  mutable std::mutex mu_;
  AudioOptions last_;      // guarded by mu_
  base::Error fail_next_;  // guarded by mu_
};

}  // namespace vantrel::rdcap
