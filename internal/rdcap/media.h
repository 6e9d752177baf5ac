// What the screen and audio captures share beside their interfaces: the run context that owns
// everything a capture obtained and keeps the capture's first failure, the text of a failed
// step ("rdcap: %s failed"), the process's CPU clock, keeping the machine awake while a capture
// runs, and waking a sleeping display.
//
// A capture goes through its steps (X requests, x264, libswscale, PulseAudio, libavcodec calls)
// with one run context: the first failed step records its error, every later step that goes
// through the context does nothing, and the capture's result is that first error. A run context
// belongs to the one thread that runs the capture.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

struct _XDisplay;  // Xlib's Display

namespace vantrel::rdcap {

// "rdcap: <what> failed", and ": <detail>" after it when there is one.
base::Error StepError(std::string_view what, std::string_view detail = {});

class RunCtx {
 public:
  RunCtx() = default;
  RunCtx(const RunCtx&) = delete;
  RunCtx& operator=(const RunCtx&) = delete;
  ~RunCtx() { ReleaseAll(); }

  // The first error, empty while all is well.
  const base::Error& err() const { return err_; }
  bool failed() const { return bool(err_); }

  // Records err unless an error is recorded already.
  void Fail(base::Error err) {
    if (!err_) err_ = std::move(err);
  }
  // False when an error is recorded already (and then records nothing); otherwise records the
  // step's error when it did not succeed, and returns whether it did.
  bool Ok(bool succeeded, std::string_view what, std::string_view detail = {});
  // For calls that answer a negative number on failure (x264, libswscale, PulseAudio's and
  // libavcodec's codes): the detail is "error <code>" unless one is given.
  bool Code(long long rc, std::string_view what, std::string_view detail = {});

  // Holds p until Drop(p) or ReleaseAll, which call release once; null p is not held.
  void Keep(const void* p, std::function<void()> release);
  // Releases the first occurrence of p and forgets it; nothing when p is not held.
  void Drop(const void* p);
  // Releases every held object, the last obtained first.
  void ReleaseAll();
  size_t held() const { return held_.size(); }

  // Runs step unless an error is recorded (then null, the step not run). The step returns a
  // pointer, null on failure; it may take a std::string& to say why it failed. A non-null
  // pointer is kept with release (called with it); a null one records the step's error.
  template <typename Step, typename Release>
  auto Out(std::string_view what, Step&& step, Release release) {
    using P = decltype(Call(step, std::declval<std::string&>()));
    if (err_) return P(nullptr);
    std::string detail;
    P p = Call(step, detail);
    if (p == nullptr) {
      err_ = StepError(what, detail);
      return P(nullptr);
    }
    Keep(p, [p, release] { release(p); });
    return p;
  }

 private:
  template <typename Step>
  static auto Call(Step& step, std::string& detail) {
    if constexpr (std::is_invocable_v<Step&, std::string&>) {
      return step(detail);
    } else {
      return step();
    }
  }

  base::Error err_;
  std::vector<std::pair<const void*, std::function<void()>>> held_;
};

// CPU seconds of the whole process, all threads, user and system.
double CpuSeconds();

// Asks the session manager (logind, over the system bus) to keep the machine from going idle
// while a capture runs; returns what ends the request. Without logind it does nothing, silently.
std::function<void()> KeepAwake();
// Keeps the X server's screen saver from starting for as long as this connection lasts (the
// server ends the suspension when the connection closes).
void SuspendScreenSaver(_XDisplay* display);

// One pointer move of no distance through XTest: the server takes it as input, which ends a
// screen saver and wakes a display put to sleep, without moving the pointer. Not checked.
void WakeDisplay(_XDisplay* display);

}  // namespace vantrel::rdcap
