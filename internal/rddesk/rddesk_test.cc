#include "internal/rddesk/rddesk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/proc/proc.h"

namespace vantrel::rddesk {
namespace {

using base::testwait::Eventually;

// A lock the test flips, counting how often it was read.
struct FakeLock {
  std::atomic<bool> locked{false};
  std::atomic<bool> broken{false};
  LockSource Source() {
    return [this]() -> base::Result<bool> {
      if (broken) return base::Fail(base::NewError("no answer"));
      return locked.load();
    };
  }
};

// What OnChange was called with, from its own tasks.
struct Changes {
  std::mutex mu;
  std::vector<std::string> names;
  std::function<void(const std::string&)> Fn() {
    return [this](const std::string& name) {
      std::lock_guard<std::mutex> lock(mu);
      names.push_back(name);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return names.size();
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mu);
    return names;
  }
};

TEST(Desk, FirstCallOnTheOrdinaryDesktopAttachesWithoutAskingAndAnnouncesIt) {
  FakeLock lock;
  Desk desk(lock.Source());
  int asked = 0;
  desk.SetAllowSecure([&] { return ++asked, false; });
  Changes changes;
  desk.SetOnChange(changes.Fn());

  for (int i = 0; i < 3; ++i) {
    auto [name, err] = desk.Attach();
    EXPECT_EQ(name, "Default");
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(asked, 0);
  ASSERT_TRUE(Eventually([&] { return changes.Count() == 1; }));
  EXPECT_THAT(changes.Names(), testing::ElementsAre("Default"));
}

TEST(Desk, LockedSessionIsRefusedWithoutPermissionAndNamed) {
  FakeLock lock;
  lock.locked = true;
  Desk desk(lock.Source());
  auto [name, err] = desk.Attach();
  EXPECT_EQ(name, "Winlogon");
  EXPECT_TRUE(base::Is(err, ErrRefused));
  EXPECT_EQ(err.Message(),
            "rddesk: the input desktop is a secure one and offer_remote_desktop is off");
}

TEST(Desk, PermissionIsAskedOnlyWhenTheDesktopChanges) {
  FakeLock lock;
  Desk desk(lock.Source());
  bool allow = true;
  int asked = 0;
  desk.SetAllowSecure([&] { return ++asked, allow; });
  Changes changes;
  desk.SetOnChange(changes.Fn());

  EXPECT_FALSE(desk.Attach().second);
  lock.locked = true;
  EXPECT_FALSE(desk.Attach().second);
  EXPECT_EQ(asked, 1);
  // The earlier answer holds while the lock screen stays up.
  allow = false;
  EXPECT_FALSE(desk.Attach().second);
  EXPECT_EQ(asked, 1);
  // Going to the ordinary desktop and back asks again.
  lock.locked = false;
  EXPECT_FALSE(desk.Attach().second);
  lock.locked = true;
  auto [name, err] = desk.Attach();
  EXPECT_EQ(name, "Winlogon");
  EXPECT_TRUE(base::Is(err, ErrRefused));
  EXPECT_EQ(asked, 2);

  ASSERT_TRUE(Eventually([&] { return changes.Count() == 4; }));
  std::vector<std::string> names = changes.Names();
  // Two quick changes may run their tasks in either order; each change is announced once.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Default"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Winlogon"), 2);
}

TEST(Desk, UnreadableLockStateFailsAndLeavesTheDecisionAlone) {
  FakeLock lock;
  Desk desk(lock.Source());
  Changes changes;
  desk.SetOnChange(changes.Fn());
  EXPECT_FALSE(desk.Attach().second);

  lock.broken = true;
  auto [name, err] = desk.Attach();
  EXPECT_EQ(name, "");
  EXPECT_EQ(err.Message(), "OpenInputDesktop: no answer");
  EXPECT_FALSE(base::Is(err, ErrRefused));

  lock.broken = false;
  EXPECT_FALSE(desk.Attach().second);
  ASSERT_TRUE(Eventually([&] { return changes.Count() >= 1; }));
  EXPECT_THAT(changes.Names(), testing::ElementsAre("Default"));
}

TEST(Desk, ManyCallersAtOnceSeeOneDecisionPerChange) {
  FakeLock lock;
  Desk desk(lock.Source());
  std::atomic<int> asked{0};
  desk.SetAllowSecure([&] { return ++asked, true; });
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop) EXPECT_FALSE(desk.Attach().second);
    });
  }
  for (int flips = 0; flips < 20; ++flips) {
    lock.locked = !lock.locked;
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : callers) t.join();
  EXPECT_LE(asked, 10);
}

// ---- logind, played by a stub on a bus of the test's own ----

// A private dbus-daemon and, on it, an org.freedesktop.login1 that knows one session.
class StubLogind {
 public:
  explicit StubLogind(std::string session) : session_(std::move(session)) {}
  ~StubLogind() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (daemon_) {
      kill(daemon_->Pid(), SIGTERM);
      (void)daemon_->Wait();
    }
  }

  // Empty when it could not be started.
  std::string Start() {
    int fds[2];
    if (pipe(fds) != 0) return "";
    base::proc::DetachedOptions options;
    options.stdout_fd = fds[1];
    auto daemon = base::proc::SpawnDetached(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, options);
    close(fds[1]);
    if (!daemon) {
      close(fds[0]);
      return "";
    }
    daemon_.emplace(std::move(*daemon));
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    if (address.empty()) return "";

    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return "";
    }
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", session_.c_str(), &path) < 0) {
      return "";
    }
    path_ = path;
    free(path);
    if (sd_bus_add_object_vtable(bus_, nullptr, path_.c_str(), "org.freedesktop.login1.Session",
                                 kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
      return "";
    }
    loop_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
    return address;
  }

  std::atomic<bool> locked{false};
  const std::string& path() const { return path_; }

 private:
  static int GetLocked(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                       void* userdata, sd_bus_error*) {
    auto* self = static_cast<StubLogind*>(userdata);
    return sd_bus_message_append(reply, "b", self->locked.load() ? 1 : 0);
  }
  static inline const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LockedHint", "b", GetLocked, 0, 0),
      SD_BUS_VTABLE_END,
  };

  const std::string session_;
  std::optional<base::proc::Detached> daemon_;
  sd_bus* bus_ = nullptr;
  std::string path_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
};

TEST(Logind, ReadsTheSessionsLockedHint) {
  // A session name that needs escaping on its way into an object path.
  StubLogind logind("2");
  const std::string address = logind.Start();
  if (address.empty()) GTEST_SKIP() << "no dbus-daemon to play logind on";
  EXPECT_EQ(logind.path(), "/org/freedesktop/login1/session/_32");

  LockSource source = LogindLockSource({.session = "2", .bus_address = address});
  base::Result<bool> locked = source();
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_FALSE(*locked);
  logind.locked = true;
  locked = source();
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_TRUE(*locked);

  // The desk built on it refuses the lock screen.
  Desk desk(source);
  auto [name, err] = desk.Attach();
  EXPECT_EQ(name, "Winlogon");
  EXPECT_TRUE(base::Is(err, ErrRefused));
}

TEST(Logind, UnknownSessionOrNoBusIsAnError) {
  StubLogind logind("2");
  const std::string address = logind.Start();
  if (address.empty()) GTEST_SKIP() << "no dbus-daemon to play logind on";

  base::Result<bool> locked = LogindLockSource({.session = "c7", .bus_address = address})();
  ASSERT_FALSE(locked);
  EXPECT_THAT(locked.error().Message(),
              testing::StartsWith("logind: LockedHint of session \"c7\": "));

  locked = LogindLockSource({.session = "2", .bus_address = "unix:path=/nonexistent/bus"})();
  ASSERT_FALSE(locked);
  EXPECT_THAT(locked.error().Message(), testing::StartsWith("logind: connect to the bus: "));

  Desk desk(LogindLockSource({.session = "2", .bus_address = "unix:path=/nonexistent/bus"}));
  auto [name, err] = desk.Attach();
  EXPECT_EQ(name, "");
  EXPECT_THAT(err.Message(), testing::StartsWith("OpenInputDesktop: logind: "));
}

}  // namespace
}  // namespace vantrel::rddesk
