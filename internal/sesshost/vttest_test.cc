// vttest run in a session's shell through the session server, typed with "sess.key": at each of
// its pauses the frame of an 80 x 24 window shows what our emulator's own vttest run shows (the
// golden screens of tests/vt/vttest), row by row with trailing blanks trimmed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/eventually_test.h"
#include "base/format.h"
#include "internal/sesshost/host.h"
#include "internal/sesshost/window_testing.h"

namespace vantrel::sesshost {
namespace {

using namespace sesshost::testing;
namespace fs = std::filesystem;

constexpr std::string_view kMainMenu = "Enter choice number (0 - 12)";
constexpr std::string_view kPushReturn = "Push <RETURN>";
// vttest runs under a name of each menu's own, so that menus tested side by side (and the
// emulator's own vttest test) are told apart in the process list.
std::string CommandName(const std::string& menu) { return "vttest-menu" + menu; }

// The screens the emulator's own vttest test keeps out of its comparison.
const std::set<std::string> kExcluded = {"1-1", "1-2", "1-3", "1-4", "2-15", "3-3", "3-4", "3-5"};

// Rows with trailing blanks trimmed, trailing empty rows dropped.
std::vector<std::string> Normal(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) out += r + "\n";
  return out;
}

// vttest is blocked reading its terminal.
bool Reading(const std::string& name) {
  std::vector<int> pids = Pids(name + " 24x80.80");
  if (pids.size() != 1) return false;
  std::istringstream in(ProcText("/proc/" + std::to_string(pids[0]) + "/syscall"));
  std::string nr, fd;
  if (!(in >> nr >> fd)) return true;
  return nr == std::to_string(SYS_read) && fd == "0x0";
}

struct Menu {
  std::string name;
  std::string choice;
  std::vector<std::string> submenu_keys;
};

class VttestThroughTheServer : public ::testing::TestWithParam<Menu> {};

TEST_P(VttestThroughTheServer, FramesMatchGoldens) {
  if (access("/usr/bin/vttest", X_OK) != 0) {
    GTEST_SKIP() << "vttest is not installed (Debian package vttest)";
  }
  const Menu& menu = GetParam();
  char tmpl[] = "/tmp/sesshost-vttest-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", dir.c_str(), 1);
  auto m = sess::Manager::New();
  auto h = Host::NewWith(m, {.build = [] { return std::string(); }});
  auto srv = sessrpc::Serve(dir + "/sess.sock",
                            [h](sessrpc::PushFunc p) { return h->NewHandler(std::move(p)); });
  ASSERT_TRUE(srv);
  auto c = sessrpc::Dial(dir + "/sess.sock");
  ASSERT_TRUE(c);
  Window w{std::move(*c)};
  auto opened = w.Call("sess.open", {R"({"cols":80,"rows":24})"});
  ASSERT_TRUE(opened);
  const std::string sid = opened->at("id");
  const std::string q = base::json::Quote(sid);
  auto watched = w.Call("sess.watch", {Watch1(sid, 80, 24)});
  ASSERT_TRUE(watched);
  Json frame = watched->at(0).at("f");
  auto type = [&](std::string_view keys) {
    ASSERT_TRUE(w.Call("sess.key", {q, base::json::Quote(keys)}));
  };

  // The frame once vttest waits for a key with one of wants on the screen and no frame came
  // for a while.
  auto idle = [&](std::vector<std::string_view> wants) -> std::optional<Json> {
    const base::Time until = base::RealClock().Now() + std::chrono::seconds(90);
    while (base::RealClock().Now() < until) {
      std::optional<Json> next = w.Next("sess", base::Duration(std::chrono::milliseconds(300)));
      if (next) {
        frame = next->at("f");
        continue;
      }
      bool wanted = false;
      for (std::string_view s : wants) wanted = wanted || Shows(frame, s);
      if (wanted && Reading(CommandName(menu.name))) {
        // Quiet for 300 ms and reading: settled unless a frame is still on its way.
        if (std::optional<Json> late =
                w.Next("sess", base::Duration(std::chrono::milliseconds(300)))) {
          frame = late->at("f");
          continue;
        }
        return frame;
      }
    }
    return std::nullopt;
  };

  type("(exec -a " + CommandName(menu.name) + " vttest 24x80.80)\r");
  ASSERT_TRUE(idle({kMainMenu})) << Joined(Rows(frame));
  type(menu.choice);
  std::vector<std::string> screens;
  size_t next_key = 0;
  while (true) {
    std::optional<Json> f = idle({kPushReturn, "Enter choice number"});
    ASSERT_TRUE(f) << "menu " << menu.name << " after " << screens.size() << " screens:\n"
                   << Joined(Rows(frame));
    if (Shows(*f, kPushReturn)) {
      screens.push_back(Joined(Normal(Joined(Rows(*f)))));
      type("\r");
    } else if (Shows(*f, kMainMenu)) {
      break;
    } else if (next_key < menu.submenu_keys.size()) {
      type(menu.submenu_keys[next_key++]);
    } else {
      FAIL() << "a menu prompt with no key left:\n" << Joined(Rows(*f));
    }
  }
  type("0\r");

  int compared = 0;
  for (size_t i = 0; i < screens.size(); ++i) {
    const std::string name = menu.name + "-" + std::to_string(i + 1);
    if (kExcluded.contains(name)) continue;
    const fs::path file = fs::path(VTTEST_GOLDEN_DIR) / (name + ".txt");
    ASSERT_TRUE(fs::exists(file)) << file;
    std::ifstream in(file, std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(screens[i], Joined(Normal(golden.str()))) << "screen " << name;
    compared++;
  }
  EXPECT_GT(compared, 0);
  (void)(*srv)->Close();
  m->CloseAll();
  EXPECT_TRUE(base::testwait::Eventually([&] { return m->List().empty(); }));
  setenv("HOME", home.c_str(), 1);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Menus, VttestThroughTheServer,
                         ::testing::Values(Menu{"1", "1\r", {}}, Menu{"2", "2\r", {}},
                                           Menu{"3", "3\r", {"8\r", "9\r", "10\r", "11\r", "0\r"}}),
                         [](const auto& info) { return "Menu" + info.param.name; });

}  // namespace
}  // namespace vantrel::sesshost
