// The bounded stop under the service manager, on the virtual clock.
#include "cmd/daemon/hosted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace vantrel::daemoncmd {
namespace {

using namespace std::chrono_literals;

struct Heard {
  std::mutex mu;
  std::vector<std::pair<base::Duration, std::string>> notes;
  std::vector<std::string> complaints;
};

class AwaitStopTest : public ::testing::Test {
 protected:
  // Runs awaitStop on its own thread; the test drives the clock.
  void Start() {
    const base::Time start = clock_.Now();
    waiter_ = std::thread([this, start] {
      status_ = awaitStop(
          clock_,
          [this, start](std::string_view s) {
            std::lock_guard lk(heard_.mu);
            heard_.notes.emplace_back(clock_.Now() - start, std::string(s));
            return base::Error();
          },
          done_,
          [this](std::string_view s) {
            std::lock_guard lk(heard_.mu);
            heard_.complaints.emplace_back(s);
          },
          &overran_);
    });
    ASSERT_TRUE(clock_.WaitForTimers(2, 10s));
  }
  // Moves the clock one second at a time; at each 5 s mark, once awaitStop has told of it.
  void Advance(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1s);
      if (++elapsed_ % 5 != 0 || elapsed_ >= 90) continue;
      const size_t want = static_cast<size_t>(elapsed_ / 5 + 1);
      for (int spin = 0; spin < 10000 && Notes() < want; ++spin) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(Notes(), want);
    }
  }
  size_t Notes() {
    std::lock_guard lk(heard_.mu);
    return heard_.notes.size();
  }
  std::vector<base::Duration> NoteTimes() {
    std::lock_guard lk(heard_.mu);
    std::vector<base::Duration> at;
    for (auto& [when, what] : heard_.notes) {
      EXPECT_EQ(what, "STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000");
      at.push_back(when);
    }
    return at;
  }

  base::VirtualClock clock_;
  base::Chan<int> done_{1};
  Heard heard_;
  std::thread waiter_;
  int status_ = -1;
  int elapsed_ = 0;
  bool overran_ = false;
};

TEST_F(AwaitStopTest, ExtendsEveryFiveSecondsAndGivesUpAt90) {
  Start();
  Advance(89);
  EXPECT_TRUE(heard_.complaints.empty());
  Advance(1);
  waiter_.join();
  EXPECT_EQ(status_, 1);
  EXPECT_TRUE(overran_);
  std::vector<base::Duration> want;
  for (int s = 0; s < 90; s += 5) want.push_back(std::chrono::seconds(s));
  std::vector<base::Duration> got = NoteTimes();
  // The tick due at 90 s may beat the limit; the extensions up to 85 s are all there.
  if (got.size() == want.size() + 1) got.pop_back();
  EXPECT_EQ(got, want);
  ASSERT_EQ(heard_.complaints.size(), 1u);
  EXPECT_EQ(heard_.complaints[0],
            "the daemon did not finish stopping within 1m30s; this machine's DNS and routing may "
            "not have been put back");
}

TEST_F(AwaitStopTest, TheWorksStatusEndsTheWait) {
  Start();
  Advance(12);
  done_.Send(78);
  waiter_.join();
  EXPECT_EQ(status_, 78);
  EXPECT_FALSE(overran_);
  EXPECT_EQ(NoteTimes(), (std::vector<base::Duration>{0s, 5s, 10s}));
  EXPECT_TRUE(heard_.complaints.empty());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

}  // namespace
}  // namespace vantrel::daemoncmd
