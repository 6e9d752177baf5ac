// The tray driver on a private session bus: a dbus-daemon of the test's own, a
// StatusNotifierWatcher of its own, and its own connection reading the item as a panel would.
#include "internal/daemon/tray/statusnotifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/tray/menu.h"
#include "internal/daemon/tray/sessionbus_testing.h"

namespace vantrel::tray {
namespace {

using base::testwait::Eventually;
using testing::Host;
using testing::PrivateBus;
using testing::Row;
using testing::Watcher;

screen::Device Dev(std::string name, std::string status, bool self = false) {
  screen::Device d;
  d.name = std::move(name);
  d.status = std::move(status);
  d.self = self;
  d.online = true;
  d.capabilities = {"FILES"};
  return d;
}

screen::Model Signed(std::vector<screen::Device> devices) {
  screen::Model m;
  m.auth = "in";
  m.devices = std::move(devices);
  return m;
}

std::vector<int32_t> Ids(const std::vector<Row>& rows) {
  std::vector<int32_t> ids;
  for (const Row& r : rows) ids.push_back(r.id);
  return ids;
}

TEST(StatusNotifier, TheItemEndToEndOnAPrivateBus) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready);
  auto watcher = std::make_unique<Watcher>(bus);
  ASSERT_TRUE(watcher->ok);
  Host host(bus);

  std::mutex mu;
  screen::Model model = Signed({Dev("me", "lan", true), Dev("my_pc", "lan")});
  std::vector<std::string> calls;
  auto note = [&](std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  };
  auto noted = [&] {
    std::lock_guard lk(mu);
    return calls;
  };
  Tray tray;
  tray.lib = NewStatusNotifier({.bus_address = bus.address, .log = {}});
  tray.Model = [&] {
    std::lock_guard lk(mu);
    return model;
  };
  tray.Quit = [&] { note("quit"); };
  tray.OpenFiles = [&](const std::string& d) { note("files " + d); };
  tray.OpenApp = [&] { note("app"); };
  base::TaskHandle run = base::Go("tray", [&] { (void)tray.Run(); });

  // Registered with the watcher, and readable as a panel reads it.
  ASSERT_TRUE(Eventually([&] {
    auto items = watcher->Items();
    return std::find(items.begin(), items.end(), host.name) != items.end();
  }));
  EXPECT_EQ(host.StringProp("Id"), "vantrel");
  EXPECT_EQ(host.StringProp("Title"), "Vantrel");
  EXPECT_EQ(host.StringProp("Category"), "ApplicationStatus");
  EXPECT_EQ(host.StringProp("Status"), "Active");
  ASSERT_TRUE(Eventually([&] { return host.Find("Quit") >= 0; }));
  ASSERT_TRUE(Eventually([&] { return host.Pixmaps().size() == 2; }));
  auto pix = host.Pixmaps();
  EXPECT_EQ(pix[0], std::make_pair(16, ARGBAt(Look{Direct, false}, 16, 0)));
  EXPECT_EQ(pix[1], std::make_pair(32, ARGBAt(Look{Direct, false}, 32, 0)));
  Look look;
  Menu menu;
  ScreenOf({}, model, "", {}, false, &look, &menu);
  EXPECT_EQ(host.Tooltip(), menu.tooltip);

  // The rows, with the device's underscore kept.
  std::vector<Row> rows = host.Layout();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].props["children-display"], "submenu");
  const std::string mark(Dev("my_pc", "lan").Mark());
  const int32_t pc = host.Find(mark + " my__pc");
  ASSERT_GE(pc, 0);
  int separators = 0;
  for (Row& r : rows) separators += r.props["type"] == "separator";
  EXPECT_GT(separators, 0);

  // Clicks run the rows' callbacks; the icon's left click opens the app.
  EXPECT_GE(host.Click(host.Find("Quit")), 0);
  EXPECT_GE(host.Click(pc), 0);
  EXPECT_GE(host.Activate(), 0);
  ASSERT_TRUE(Eventually([&] { return noted().size() == 3; }));
  auto got = noted();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"app", "files my_pc", "quit"}));
  EXPECT_LT(host.Click(9999), 0);

  // A text change is made in place: the same ids, one property update, no new layout.
  host.Pump(std::chrono::milliseconds(100));
  host.Forget();
  {
    std::lock_guard lk(mu);
    model = Signed({Dev("me", "lan", true), Dev("my_pc", "p2p")});
  }
  tray.Refresh();
  EXPECT_TRUE(
      host.Pump(std::chrono::seconds(10), [&] { return host.Seen("ItemsPropertiesUpdated") > 0; }));
  host.Pump(std::chrono::milliseconds(200));
  EXPECT_EQ(host.Seen("LayoutUpdated"), 0);
  EXPECT_EQ(host.Seen("ItemsPropertiesUpdated"), 1);
  std::vector<Row> after = host.Layout();
  EXPECT_EQ(Ids(after), Ids(rows));
  EXPECT_NE(host.Find(std::string(Dev("my_pc", "p2p").Mark()) + " my__pc"), -1);

  // A new device rebuilds the menu: new ids and a layout update. The rebuild's steps settle into
  // one signal; a machine slow enough to space them wider than the settle window sends more.
  host.Forget();
  {
    std::lock_guard lk(mu);
    model = Signed({Dev("me", "lan", true), Dev("my_pc", "p2p"), Dev("pi", "lan")});
  }
  tray.Refresh();
  EXPECT_TRUE(host.Pump(std::chrono::seconds(10), [&] { return host.Seen("LayoutUpdated") > 0; }));
  host.Pump(std::chrono::milliseconds(200));
  EXPECT_GE(host.Seen("LayoutUpdated"), 1);
  std::vector<Row> rebuilt = host.Layout();
  EXPECT_EQ(rebuilt.size(), after.size() + 1);
  EXPECT_GT(rebuilt[1].id, Ids(after).back());

  // A panel restart brings a new watcher: the item registers with it again.
  watcher.reset();
  watcher = std::make_unique<Watcher>(bus);
  ASSERT_TRUE(watcher->ok);
  EXPECT_TRUE(Eventually([&] {
    auto items = watcher->Items();
    return std::find(items.begin(), items.end(), host.name) != items.end();
  }));

  tray.Stop();
  run.Join();
}

}  // namespace
}  // namespace vantrel::tray
