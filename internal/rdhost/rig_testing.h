// What the host's tests run on: the fake daemon serving lanes over a table the test holds, the
// scripted capture sources, a host over them on a virtual clock, and viewers: outbound lanes
// bound under their own tokens whose datagrams the test reads, and which it can stall as a
// viewer that stops taking frames would.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/logger.h"
#include "internal/daemon/proxy/lanes.h"
#include "internal/rdcap/fake.h"
#include "internal/rdhost/rdhost.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::rdhost::testing {

using Bytes = std::vector<uint8_t>;

class Viewer {
 public:
  std::string token = proxy::NewLaneToken();

  // What has arrived so far, in order.
  std::vector<Bytes> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  // While stalled, the daemon's reading of the lane waits in this viewer's lane.
  void Stall() {
    std::lock_guard lk(mu_);
    stalled_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    stalled_ = false;
    cv_.notify_all();
  }

  base::Error Take(std::span<const uint8_t> dg) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !stalled_; });
    got_.emplace_back(dg.begin(), dg.end());
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  std::vector<Bytes> got_;
};

class Rig {
 public:
  base::VirtualClock clock;
  std::shared_ptr<proxy::Lanes> lanes = proxy::NewLanes();
  std::unique_ptr<fakedaemon::Fixture> daemon;
  std::shared_ptr<rdcap::FakeScreen> screen = std::make_shared<rdcap::FakeScreen>(clock);
  std::shared_ptr<rdcap::FakeAudio> audio = std::make_shared<rdcap::FakeAudio>(clock);
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<Host> host;

  explicit Rig(double scale = 1.25) {
    fakedaemon::Options fo;
    fo.clock = &clock;
    fo.lanes = lanes;
    daemon = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), fo);
    EXPECT_FALSE(daemon->err) << daemon->err.Message();
    Options o;
    o.clock = &clock;
    o.screen = screen;
    o.audio = audio;
    o.log = std::make_shared<base::Logger>("rd", sink);
    o.screen_scale = [scale] { return scale; };
    host = Host::New(std::move(o)).value();
    host->SetDaemonPath(daemon->Path());
  }
  ~Rig() {
    // A watch or listen a failed test left running ends here, so that the next test finds the
    // captures free.
    while (screen->Fail(base::NewError("the test is over"))) {
    }
    while (audio->Fail(base::NewError("the test is over"))) {
    }
    for (auto& [v, unbind] : viewers_) {
      v->Release();
      unbind();
    }
    host.reset();
    daemon.reset();
  }

  std::shared_ptr<Viewer> NewViewer() {
    auto v = std::make_shared<Viewer>();
    auto unbind =
        lanes->BindOut(v->token, [v](std::span<const uint8_t> dg) { return v->Take(dg); });
    viewers_.emplace_back(v, unbind);
    return v;
  }

  // Log lines containing part.
  int Logged(std::string_view part) const {
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.message.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(l.message);
    return out;
  }
  int LaneOpens() const {
    int n = 0;
    for (const auto& c : daemon->daemon->Calls()) n += c.route == "/lane/out";
    return n;
  }

  // Waits for pred, moving the virtual clock on by step whenever more than `idle` timers are
  // pending (a sender asleep in its pacing), as the time that passes for a sender that waits.
  template <typename P>
  bool Drive(size_t idle, P pred, base::Duration step = std::chrono::microseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + base::testwait::kPatience;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return pred();
      if (clock.PendingTimers() > idle) {
        clock.Advance(step);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    return true;
  }

 private:
  std::vector<std::pair<std::shared_ptr<Viewer>, std::function<void()>>> viewers_;
};

}  // namespace vantrel::rdhost::testing
