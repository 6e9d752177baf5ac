#include "internal/dirwatch/dirwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/eventually_test.h"
#include "base/task.h"

namespace vantrel::dirwatch {
namespace {

using base::testwait::Eventually;
using std::chrono::milliseconds;

// The reports a watch made, on the clock it ran on.
struct Reports {
  std::mutex mu;
  std::vector<base::Time> at;
  void Add(base::Time t) {
    std::lock_guard lk(mu);
    at.push_back(t);
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return at.size();
  }
  base::Time At(size_t i) {
    std::lock_guard lk(mu);
    return at.at(i);
  }
};

class CoalesceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task_ = base::Go("coalesce", [this] {
      Coalesce(ctx_, kicks_, clock_, [this] { reports_.Add(clock_.Now()); });
    });
  }
  void TearDown() override {
    cancel_();
    task_.Join();
  }
  // A kick, then the wait it starts.
  void Kick() { (void)kicks_.TrySend(1); }
  void WaitArmed() { ASSERT_TRUE(clock_.WaitForTimers(1, base::testwait::kPatience)); }
  // Moves the clock to `at` after the start and waits for the n-th report.
  void ReportAt(base::Duration at, size_t n) {
    clock_.AdvanceTo(start_ + at);
    ASSERT_TRUE(Eventually([&] { return reports_.Count() >= n; }));
    EXPECT_EQ(reports_.Count(), n);
    EXPECT_EQ(reports_.At(n - 1) - start_, at);
  }

  base::VirtualClock clock_;
  const base::Time start_ = clock_.Now();
  base::Chan<int> kicks_{1};
  std::pair<base::Context, base::CancelFunc> ctx_cancel_ = base::WithCancel(base::Background());
  base::Context& ctx_ = ctx_cancel_.first;
  base::CancelFunc& cancel_ = ctx_cancel_.second;
  Reports reports_;
  base::TaskHandle task_;
};

TEST_F(CoalesceTest, ABurstSettlesIntoOneReport) {
  Kick();
  WaitArmed();
  clock_.AdvanceTo(start_ + milliseconds(200));
  Kick();  // during the wait: folded into the coming report
  Kick();
  clock_.AdvanceTo(start_ + milliseconds(299));
  EXPECT_EQ(reports_.Count(), 0u);
  ReportAt(milliseconds(300), 1);
  // Nothing else is pending: the folded kicks were taken with the report.
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(reports_.Count(), 1u);
}

TEST_F(CoalesceTest, ReportsAreAtLeastASecondApart) {
  Kick();
  WaitArmed();
  ReportAt(milliseconds(300), 1);
  // A change right after a report waits for the gap, not just the settle.
  clock_.AdvanceTo(start_ + milliseconds(400));
  Kick();
  WaitArmed();
  clock_.AdvanceTo(start_ + milliseconds(1299));
  EXPECT_EQ(reports_.Count(), 1u);
  ReportAt(milliseconds(1300), 2);
  // A change long after the last report settles for 300 ms only.
  clock_.AdvanceTo(start_ + milliseconds(2800));
  Kick();
  WaitArmed();
  ReportAt(milliseconds(3100), 3);
}

TEST_F(CoalesceTest, EndsWithItsContextWhileWaiting) {
  Kick();
  WaitArmed();
  cancel_();
  task_.Join();
  EXPECT_EQ(reports_.Count(), 0u);
}

class TempFolder {
 public:
  TempFolder() {
    std::string t = "/tmp/dirwatch-test-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    path_ = t;
  }
  ~TempFolder() {
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)!system(cmd.c_str());
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Touch(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

// The system watch under the coalescing task, which runs on a virtual clock: a kick shows as the
// settle wait being armed.
TEST(WatchTest, ReportsChangesOfTheFolderAndNotOfItsSubfolders) {
  TempFolder dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  base::VirtualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> armed{0};
  Reports reports;
  base::Error result;
  base::TaskHandle watch = base::Go("watch", [&] {
    result = Watch(
        ctx, dir.path(), [&] { ++armed; }, [&] { reports.Add(clock.Now()); }, clock);
  });
  ASSERT_TRUE(Eventually([&] { return armed.load() == 1; }));

  // Inside a subfolder: no kick (a watch is of one folder). Waiting for something not to happen
  // cannot be event-driven; half a second is far more than the kernel needs to queue an event.
  Touch(dir / "sub/inner");
  EXPECT_FALSE(clock.WaitForTimers(1, milliseconds(500)));

  for (int i = 0; i < 100; ++i) Touch(dir / ("f" + std::to_string(i)));
  ASSERT_TRUE(clock.WaitForTimers(1, base::testwait::kPatience));
  clock.Advance(kSettle);
  ASSERT_TRUE(Eventually([&] { return reports.Count() >= 1; }));

  cancel();
  watch.Join();
  EXPECT_TRUE(base::Is(result, base::kCanceled)) << result.Message();
  EXPECT_EQ(armed.load(), 1);
}

// Inotify instances the process holds.
int InotifyInstances() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:inotify") {
      ++n;
    }
  }
  return n;
}

// A user has few system watch instances for all of their programs (128 by default): every watch
// of the process shares one, and watches of one folder share its descriptor, which goes with the
// last of them.
TEST(WatchTest, EveryWatchSharesOneSystemInstance) {
  TempFolder dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  base::VirtualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  constexpr int kEach = 10;
  std::atomic<int> armed{0}, reports_a{0}, reports_b{0};
  std::vector<base::TaskHandle> watches;
  for (int i = 0; i < 2 * kEach; ++i) {
    const bool a = i < kEach;
    watches.push_back(base::Go("watch", [&, a] {
      (void)Watch(
          ctx, dir / (a ? "a" : "b"), [&] { ++armed; }, [&] { ++(a ? reports_a : reports_b); },
          clock);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return armed.load() == 2 * kEach; }));
  EXPECT_EQ(InotifyInstances(), 1);
  EXPECT_EQ(WatchedFolders(), 2u);

  Touch(dir / "a/new");
  ASSERT_TRUE(clock.WaitForTimers(kEach, base::testwait::kPatience));
  clock.Advance(kSettle);
  ASSERT_TRUE(Eventually([&] { return reports_a.load() == kEach; }));
  EXPECT_EQ(reports_b.load(), 0);

  cancel();
  for (auto& w : watches) w.Join();
  EXPECT_EQ(WatchedFolders(), 0u);
}

TEST(WatchTest, AFolderThatIsNotThereFailsBeforeArming) {
  TempFolder dir;
  bool armed = false;
  base::Error err = Watch(
      base::Background(), dir / "missing", [&] { armed = true; }, [] {});
  EXPECT_FALSE(armed);
  EXPECT_EQ(err.Message(), "watch " + (dir / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace vantrel::dirwatch
