// `vantrel vpn` and `vantrel file` as a person uses them: the program on a pseudo-terminal against
// the fake daemon, keys typed, the screen compared with golden files, and the requests that
// reached the daemon read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace vantrel {
namespace {

using termharness::Millis;
using termharness::Term;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kGolden = std::filesystem::path(VANTREL_DAEMON_TESTDATA) / "vpn";

// The fixture's account with "pi" beside it: online, no tunnel yet, one can be opened.
ipc::Snapshot Account() {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  screen::Device pi;
  pi.device_id = "dev-pi";
  pi.name = "pi";
  pi.online = true;
  pi.status_label = "ready";
  pi.can_open = true;
  s.model.devices.push_back(pi);
  return s;
}

// The home the panes open on: empty, and at the same path in every run so that the screens
// that show it stay the same.
const std::string kHome = "/tmp/vantrel-vpn-program-home";

std::unique_ptr<Term> Open(const fakedaemon::Fixture& f, const std::string& cmd, int cols,
                           int rows) {
  std::filesystem::create_directories(kHome);
  auto t = Term::Start({.program = VANTREL_BIN,
                        .args = {cmd, "--config", f.dir},
                        .cols = cols,
                        .rows = rows,
                        .env = {"HOME=" + kHome},
                        .dir = {}});
  if (!t) {
    ADD_FAILURE() << t.error().Message();
    return nullptr;
  }
  return std::move(*t);
}

// Waits until the daemon has recorded a request on the route.
std::optional<fakedaemon::Call> WaitCall(const fakedaemon::Fixture& f, const std::string& method,
                                         const std::string& route) {
  for (int i = 0; i < 2000; ++i) {
    for (const fakedaemon::Call& c : f.daemon->Calls()) {
      if (c.method == method && c.route == route) return c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Waits for the first listing (of the empty home) and folds this device's places in (they name the machine's own
// volumes), so that the tree holds only the devices.
void FoldThisDevice(Term& t) {
  ASSERT_TRUE(t.WaitFor("0 / 0 file(s)"));
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("▸ laptop"));
}

void Quit(Term& t) {
  t.Key(vt::kKeyF1 + 9);
  ASSERT_TRUE(t.WaitFor("Close vantrel"));
  t.Key(vt::kKeyEnter);
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_FALSE(t.AltScreen());
}

TEST(VpnProgram, MainScreensMatchTheirGoldens) {
  fakedaemon::Fixture f(Account());
  ASSERT_FALSE(f.err) << f.err.Message();
  struct Size {
    int cols, rows;
  };
  for (const std::string cmd : {"vpn", "file"}) {
    for (const Size sz : {Size{80, 24}, Size{100, 30}, Size{120, 40}}) {
      auto t = Open(f, cmd, sz.cols, sz.rows);
      ASSERT_NE(t, nullptr);
      ASSERT_TRUE(t->WaitFor("me@example.com"));
      if (cmd == "vpn" || sz.cols >= 100) {
        FoldThisDevice(*t);
      } else {
        ASSERT_TRUE(t->WaitFor("0 / 0 file(s)"));
      }
      const std::string name = base::Sprintf("%s_%dx%d", cmd, sz.cols, sz.rows);
      termharness::ExpectScreen(kGolden, name, *t);
      if (sz.cols == 80) termharness::ExpectRendered(kGolden, name, *t);
      Quit(*t);
    }
  }
}

TEST(VpnProgram, FileBelowSixtyColumnsShowsOnlyTheWideningMessage) {
  fakedaemon::Fixture f(Account());
  ASSERT_FALSE(f.err) << f.err.Message();
  auto t = Open(f, "file", 59, 20);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WaitFor("Widen the terminal to 60 columns or more"));
  std::string others;
  for (int y = 0; y < 20; ++y) {
    if (y != 10) others += t->Row(y);
  }
  EXPECT_EQ(others, "");
  EXPECT_EQ(t->Row(10), "         Widen the terminal to 60 columns or more");
  // Wider, the panes come back (without the tree under 100 columns).
  t->Resize(60, 20);
  ASSERT_TRUE(t->WaitFor("F10"));
  Quit(*t);
}

TEST(VpnProgram, TreeKeysReachTheDaemon) {
  ipc::Snapshot s = Account();
  s.exit_on = true;
  s.exit_device = "nas";
  fakedaemon::Fixture f(s);
  ASSERT_FALSE(f.err) << f.err.Message();
  auto t = Open(f, "vpn", 100, 30);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WaitFor("me@example.com"));
  FoldThisDevice(*t);

  // To pi (laptop, nas, phone, pi) and Enter: the tunnel is asked for and left to build.
  for (int i = 0; i < 3; ++i) t->Key(vt::kKeyDown);
  ASSERT_TRUE(t->WaitFor("pi  ready"));
  t->Key(vt::kKeyEnter);
  auto tunnel = WaitCall(f, "POST", "/tunnel");
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->body, R"({"device":"pi","on":true,"detach":true})");

  // Shift+F10 (as xterm sends it; the emulator types no modified function keys), Rename, a new
  // name: PATCH /devices.
  t->Type("\x1b[21;2~");
  ASSERT_TRUE(t->WaitFor("Details…")) << t->Screen();
  t->Key(vt::kKeyDown);  // from Open tunnel (or Close) to Rename
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("New name"));
  t->Key(vt::kKeyBackspace);
  t->Key(vt::kKeyBackspace);
  t->Text("berry");
  t->Key(vt::kKeyEnter);
  auto renamed = WaitCall(f, "PATCH", "/devices");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->body, R"({"device":"pi","name":"berry"})");
  ASSERT_TRUE(t->WaitFor("● berry"));

  // Down to the exit row (where the cursor stands after the rename depends on whether the
  // change feed's refresh came before the call's answer); the chooser ticks the exit; Up to
  // Direct and Enter: POST /exit.
  bool on_exit = false;
  for (int i = 0; i < 8 && !on_exit; ++i) {
    t->Key(vt::kKeyDown);
    on_exit = t->WaitFor("Exit through · nas", Millis(1000));
  }
  ASSERT_TRUE(on_exit) << t->Screen();
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("✓ ◉ nas"));
  t->Key(vt::kKeyUp);
  t->Key(vt::kKeyEnter);
  auto exit = WaitCall(f, "POST", "/exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->body, R"({"device":"","detach":true})");
  Quit(*t);
}

TEST(VpnProgram, ASnapshotChangeRedrawsWithoutAKeyAndARefusalShowsUntilTheNextKey) {
  fakedaemon::Fixture f(Account());
  ASSERT_FALSE(f.err) << f.err.Message();
  auto t = Open(f, "vpn", 80, 24);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WaitFor("phone"));
  FoldThisDevice(*t);
  ipc::Snapshot s = Account();
  s.model.devices[2].name = "tablet";
  f.Snapshot(s);
  ASSERT_TRUE(t->WaitFor("tablet"));

  f.Script(R"({"routes": {"POST /tunnel": {"status": 409, "text": "no path to pi"}}})");
  for (int i = 0; i < 3; ++i) t->Key(vt::kKeyDown);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("The daemon did not take it: no path to pi"));
  t->Key(vt::kKeyUp);
  ASSERT_TRUE(t->WaitUntil([](const std::string& screen) {
    return screen.find("did not take it") == std::string::npos;
  }));
  Quit(*t);
}

TEST(VpnProgram, QuittingDuringASlowCallEndsAtOnce) {
  fakedaemon::Fixture f(Account());
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /tunnel": {"delay": "5s"}}})");
  auto t = Open(f, "vpn", 80, 24);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WaitFor("phone"));
  FoldThisDevice(*t);
  for (int i = 0; i < 3; ++i) t->Key(vt::kKeyDown);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(WaitCall(f, "POST", "/tunnel"));
  const auto start = std::chrono::steady_clock::now();
  t->Key(vt::kKeyF1 + 9);
  ASSERT_TRUE(t->WaitFor("Close vantrel vpn?"));
  t->Key(vt::kKeyEnter);
  EXPECT_EQ(t->Wait(Millis(4000)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(t->AltScreen());
}

TEST(VpnProgram, WithoutADaemonTheSentenceComesBeforeAnyScreen) {
  char tmpl[] = "/tmp/vpnprog_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto t = Term::Start({.program = VANTREL_BIN,
                        .args = {"vpn", "--config", dir},
                        .cols = 80,
                        .rows = 24,
                        .env = {},
                        .dir = {}});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Wait(), 1);
  std::string said = (*t)->Screen();
  std::erase(said, '\n');
  EXPECT_THAT(said, HasSubstr("vantrel: no daemon is answering on this socket (" + dir));
  EXPECT_THAT((*t)->Output(), Not(HasSubstr("\x1b[?1049h")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel
