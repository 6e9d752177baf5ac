#include "internal/closewatch/closewatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "internal/daemon/tray/sessionbus_testing.h"

namespace vantrel::closewatch {
namespace {

using base::testwait::Eventually;
using tray::testing::PrivateBus;
using tray::testing::Watcher;

TEST(DescribeTest, Table) {
  auto sig = [](int n, pid_t pid, std::string image) {
    Event e;
    e.signo = n;
    e.pid = pid;
    e.image = std::move(image);
    return e;
  };
  auto bus = [](Kind k, bool start = false) {
    Event e;
    e.kind = k;
    e.start = start;
    e.from = ":1.7";
    return e;
  };
  struct Case {
    Event e;
    std::string line;  // empty: not described
  } cases[] = {
      {sig(SIGTERM, 42, "/usr/bin/kill"), "SIGTERM \u00b7 signal from pid=42 /usr/bin/kill"},
      {sig(SIGHUP, 7, ""), "SIGHUP \u00b7 signal from pid=7 ?"},
      {sig(SIGINT, 0, ""), "SIGINT \u00b7 signal from the kernel"},
      {sig(SIGUSR1, 42, "/bin/sh"), ""},
      {bus(Kind::WatcherGone), "the StatusNotifierWatcher went away \u00b7 bus signal from :1.7"},
      {bus(Kind::WatcherBack), "a StatusNotifierWatcher came back \u00b7 bus signal from :1.7"},
      {bus(Kind::BusClosed), "the session bus closed \u00b7 our connection ended"},
      {bus(Kind::PrepareForSleep, true), "PrepareForSleep start=true \u00b7 bus signal from :1.7"},
      {bus(Kind::PrepareForSleep, false), "PrepareForSleep start=false \u00b7 bus signal from :1.7"},
      {bus(Kind::PrepareForShutdown, true),
       "PrepareForShutdown start=true \u00b7 bus signal from :1.7"},
  };
  for (const Case& c : cases) {
    auto [line, described] = Line(c.e);
    EXPECT_EQ(described, !c.line.empty()) << c.line;
    EXPECT_EQ(line, c.line);
  }
}

TEST(DescribeTest, SenderImage) {
  char* self = realpath("/proc/self/exe", nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(ImageName(getpid()), self);
  free(self);
  EXPECT_EQ(ImageName(0), "?");
  EXPECT_EQ(ImageName(999999999), "?");
  Event e = FromSignal(SIGHUP, getpid());
  EXPECT_EQ(Line(e).first, "SIGHUP \u00b7 signal from pid=" + std::to_string(getpid()) + " " +
                                ImageName(getpid()));
}

// Registers a name with the watcher as an item does.
void registerItem(const PrivateBus& bus, const std::string& name) {
  sd_bus* b = bus.Connect();
  ASSERT_NE(b, nullptr);
  EXPECT_GE(sd_bus_call_method(b, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                               nullptr, nullptr, "s", name.c_str()),
            0);
  sd_bus_flush_close_unref(b);
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  LogFunc fn() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      got.push_back(l);
    };
  }
  bool has(const std::string& prefix) {
    return Eventually([&] {
      std::lock_guard lk(mu);
      for (auto& l : got)
        if (l.starts_with(prefix)) return true;
      return false;
    });
  }
};

TEST(WatchTest, FollowsTheBuses) {
  PrivateBus session;
  PrivateBus system;
  ASSERT_TRUE(session.ready && system.ready);
  Options opts{session.address, system.address};
  Lines lines;
  const std::string item = "org.kde.StatusNotifierItem-1-1";

  auto watcher = std::make_unique<Watcher>(session);
  ASSERT_TRUE(watcher->ok);
  EXPECT_EQ(Watch(item, lines.fn(), opts).value_or(-1), 0);  // not registered yet
  registerItem(session, item);
  EXPECT_EQ(Watch(item, lines.fn(), opts).value_or(-1), 1);
  EXPECT_EQ(Watch(item, lines.fn(), opts).value_or(-1), 0);  // already watched

  watcher.reset();
  EXPECT_TRUE(lines.has("the StatusNotifierWatcher went away \u00b7 bus signal from "));
  watcher = std::make_unique<Watcher>(session);
  EXPECT_TRUE(lines.has("a StatusNotifierWatcher came back \u00b7 bus signal from "));

  // logind on the system bus.
  sd_bus* logind = system.Connect();
  ASSERT_NE(logind, nullptr);
  ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);
  ASSERT_GE(sd_bus_emit_signal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", 1),
            0);
  ASSERT_GE(sd_bus_emit_signal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForShutdown", "b", 0),
            0);
  (void)sd_bus_flush(logind);
  EXPECT_TRUE(lines.has("PrepareForSleep start=true \u00b7 bus signal from :"));
  EXPECT_TRUE(lines.has("PrepareForShutdown start=false \u00b7 bus signal from :"));
  sd_bus_flush_close_unref(logind);
  Unwatch();
}

TEST(WatchTest, SessionBusClosing) {
  Lines lines;
  {
    auto session = std::make_unique<PrivateBus>();
    ASSERT_TRUE(session->ready);
    Watcher watcher(*session);
    const std::string item = "org.kde.StatusNotifierItem-2-1";
    registerItem(*session, item);
    ASSERT_EQ(Watch(item, lines.fn(), {session->address, session->address}).value_or(-1), 1);
    session.reset();  // the bus daemon ends
  }
  EXPECT_TRUE(lines.has("the session bus closed \u00b7 our connection ended"));
  Unwatch();
  EXPECT_FALSE(Watch("x", lines.fn(), {"unix:path=/nonexistent/bus", ""}).has_value());
}

}  // namespace
}  // namespace vantrel::closewatch
