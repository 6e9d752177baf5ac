// Suspend and resume: logind's PrepareForSleep signal when logind is on the system bus;
// otherwise, for resumes only, a watch on the gap between CLOCK_BOOTTIME, which runs on through
// a suspend, and CLOCK_MONOTONIC, which stops.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/periodic.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/daemon/outside/outside.h"
#include "internal/daemon/plumbing/bus_linux.h"

namespace vantrel::outside {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

// One connection to the bus with the PrepareForSleep match on it; owned by its reader task once
// that starts.
class SleepWatch {
 public:
  using Handler = std::function<void(bool going_to_sleep)>;

  ~SleepWatch() {
    if (slot_ != nullptr) sd_bus_slot_unref(slot_);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  // Null, without error, when the bus does not answer or logind is not on it.
  static base::Result<std::shared_ptr<SleepWatch>> Open(const std::string& address, Handler handler,
                                                        const char* subscribing) {
    auto w = std::shared_ptr<SleepWatch>(new SleepWatch(std::move(handler)));
    base::Result<sd_bus*> bus = plumbing::OpenBus(address);
    if (!bus) return std::shared_ptr<SleepWatch>();
    w->bus_ = *bus;
    if (!plumbing::BusHasOwner(w->bus_, kLogind)) return std::shared_ptr<SleepWatch>();
    // The sender is logind's name: the bus delivers the signal only from its owner.
    int r = sd_bus_match_signal(w->bus_, &w->slot_, kLogind, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", &OnSignal,
                                w.get());
    if (r < 0) return base::Fail(base::Errorf(subscribing, base::Errno(-r)));
    w->wake_ = std::make_shared<base::Fd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!w->wake_->valid()) return base::Fail(base::Errorf(subscribing, base::Errno(errno)));
    return w;
  }

  // Serves the signals until the context ends or the bus goes away.
  void Run(const base::Context& ctx) {
    auto stop = base::AfterFunc(ctx, [wake = wake_] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake->get(), &one, sizeof one);
    });
    while (!ctx.Done().Raised()) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      pollfd p[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {wake_->get(), POLLIN, 0}};
      uint64_t usec = 0;
      int timeout = -1;
      if (sd_bus_get_timeout(bus_, &usec) > 0 && usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1'000'000 +
                                  static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeout = usec <= now_usec ? 0 : static_cast<int>((usec - now_usec + 999) / 1000);
      }
      if (poll(p, 2, timeout) < 0 && errno != EINTR) break;
    }
    stop();
  }

 private:
  explicit SleepWatch(Handler handler) : handler_(std::move(handler)) {}

  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    static_cast<SleepWatch*>(userdata)->handler_(sleeping != 0);
    return 0;
  }

  Handler handler_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  // Shared with the context's callback, which may still be writing to it as the watch ends.
  std::shared_ptr<base::Fd> wake_;
};

class KernelClockPair final : public ClockPair {
 public:
  base::Duration Boottime() override { return Read(CLOCK_BOOTTIME); }
  base::Duration Monotonic() override { return Read(CLOCK_MONOTONIC); }

 private:
  static base::Duration Read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

// The stand-in for resumes: a suspend stops the monotonic clock and not the boot-time one, so
// the gap between them grows by the time the machine slept.
std::shared_ptr<base::Chan<std::string>> WatchClockGap(const base::Context& ctx,
                                                       const PowerOptions& options) {
  auto queue = base::MakeChan<std::string>(1);
  ClockPair* clocks = options.clocks ? options.clocks : &KernelClocks();
  base::Clock* clock = options.poll_clock ? options.poll_clock : &base::RealClock();
  const base::Duration start = clocks->Boottime() - clocks->Monotonic();
  // A comparison every poll on the clock's timers: nothing but a timer between them.
  auto gap = std::make_shared<base::Duration>(start);  // the turns' own: they never overlap
  auto polls = base::Periodic::Start(
      ctx, *clock, kResumePoll, [queue, clocks, gap, on_notice = options.on_notice](base::Time) {
        const base::Duration now = clocks->Boottime() - clocks->Monotonic();
        if (now - *gap >= kResumeJump) {
          (void)queue->TrySend(std::string(kAutomatic));
        }
        *gap = now;
        if (on_notice) on_notice();
      });
  // Held until the context ends, as the reader's task was; the turns stop with it.
  (void)base::AfterFunc(ctx, [polls] { polls->Stop(); });
  return queue;
}

void Serve(const base::Context& ctx, std::shared_ptr<SleepWatch> w, const char* name) {
  base::Go(name, [ctx, w = std::move(w)] { w->Run(ctx); });
}

}  // namespace

ClockPair& KernelClocks() {
  static KernelClockPair pair;
  return pair;
}

base::Result<std::shared_ptr<base::Chan<Notice>>> WatchSuspendWith(const base::Context& ctx,
                                                                   PowerOptions options) {
  auto queue = base::MakeChan<Notice>(1);
  auto w = SleepWatch::Open(
      options.bus_address,
      [queue, on_notice = options.on_notice](bool sleeping) {
        if (sleeping) (void)queue->TrySend(Notice{});
        if (on_notice) on_notice();
      },
      "outside: subscribing to power notifications: %w");
  if (!w) return base::Fail(w.error());
  // Nothing but logind tells in advance that the machine is about to sleep.
  if (!*w) return base::Fail(ErrUnsupported);
  Serve(ctx, std::move(*w), "outside: suspend watcher");
  return queue;
}

base::Result<std::shared_ptr<base::Chan<std::string>>> WatchResumeWith(const base::Context& ctx,
                                                                       PowerOptions options) {
  auto queue = base::MakeChan<std::string>(1);
  // logind does not say who woke the machine.
  auto w = SleepWatch::Open(
      options.bus_address,
      [queue, on_notice = options.on_notice](bool sleeping) {
        if (!sleeping) (void)queue->TrySend(std::string(kAutomatic));
        if (on_notice) on_notice();
      },
      "outside: subscribing to resume notifications: %w");
  if (!w) return base::Fail(w.error());
  if (!*w) return WatchClockGap(ctx, options);
  Serve(ctx, std::move(*w), "outside: resume watcher");
  return queue;
}

base::Result<std::shared_ptr<base::Chan<Notice>>> WatchSuspend(const base::Context& ctx) {
  return WatchSuspendWith(ctx, {});
}

base::Result<std::shared_ptr<base::Chan<std::string>>> WatchResume(const base::Context& ctx) {
  return WatchResumeWith(ctx, {});
}

}  // namespace vantrel::outside
