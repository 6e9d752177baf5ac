// `vantrel file` as a person uses it: the program on a pseudo-terminal against the fake daemon,
// whose doors "files" lead two devices to two real vantrel-files, each offering a home of its
// own; this machine's home is a third folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/filesrpc/files_server_testing.h"
#include "internal/vpntui/termtest/terms.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using termharness::Term;
using ::testing::HasSubstr;

// Fixed paths, so that the screens that show them stay the same from run to run.
const std::string kRoot = "/tmp/vantrel-vpnfiles-term";
const std::string kHome = kRoot + "/home";
const std::string kNas = kRoot + "/nas";
const std::string kPi = kRoot + "/pi";

using termtest::Account;
using termtest::Dated;
using termtest::Dir;
using termtest::Make;

TEST(FilesProgram, TwoPanesAcrossDevices) {
  fs::remove_all(kRoot);
  Dir(kHome + "/docs");
  Make(kHome + "/a.txt", 10);
  Dir(kNas + "/sub");
  Make(kNas + "/sub/inner.txt", 3);
  Make(kNas + "/report.pdf", 123456);
  Make(kNas + "/x\x1b[2J\a.txt", 7);
  Dir(kNas + "/gone");
  Dir(kPi + "/deep");
  Make(kPi + "/deep/pi-only.txt", 1);
  for (const std::string& d : {kHome + "/docs", kNas + "/sub", kNas + "/gone", kPi + "/deep"}) {
    Dated(d);  // after their files went in
  }

  const std::string cfg_nas = kRoot + "/cfg-nas";
  const std::string cfg_pi = kRoot + "/cfg-pi";
  for (const std::string& cfg : {cfg_nas, cfg_pi}) {
    fs::create_directories(cfg);
    fs::permissions(cfg, fs::perms::owner_all);  // the server wants its folder closed to others
  }
  auto nas = std::make_unique<filesrpc::testing::FilesServer>(cfg_nas, kNas);
  auto pi = std::make_unique<filesrpc::testing::FilesServer>(cfg_pi, kPi);
  fakedaemon::Options o;
  o.doors["dev-nas/files"] = nas->socket();
  o.doors["dev-pi/files"] = pi->socket();
  auto f = std::make_unique<fakedaemon::Fixture>(Account(), o);
  ASSERT_FALSE(f->err) << f->err.Message();

  auto started = Term::Start({.program = VANTREL_BIN,
                              .args = {"file", "--config", f->dir},
                              .cols = 120,
                              .rows = 30,
                              .env = {"HOME=" + kHome},
                              .dir = {}});
  ASSERT_TRUE(started) << started.error().Message();
  Term& t = **started;

  // Both panes open on this machine's home.
  ASSERT_TRUE(t.WaitUntil([](const std::string& screen) {
    size_t n = 0;
    for (size_t at = screen.find("10B"); at != std::string::npos; at = screen.find("10B", at + 1)) {
      ++n;
    }
    return n == 2;
  })) << t.Screen();
  EXPECT_THAT(t.Row(1), HasSubstr("laptop › /tmp/vantrel-vpnfiles-term/home"));
  // This device's places name the machine's own volumes: folded in, the screen stays the same
  // on every machine.
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("▸ laptop")) << t.Screen();

  // Alt+F1 (as xterm sends it) picks a device for the focused pane.
  t.Type("\x1b[1;3P");
  ASSERT_TRUE(t.WaitFor("Devices")) << t.Screen();
  t.Key(vt::kKeyDown);
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("report")) << t.Screen();
  // The name with ESC and BEL shows stand-ins; the screen around it is whole.
  EXPECT_THAT(t.Screen(), HasSubstr("x\uFFFD[2J\uFFFD"));
  termharness::ExpectScreen(VPNTUI_TESTDATA, "file_nas_120x30", t);

  // A folder that went away since it was listed: its reason shows in the pane.
  fs::remove_all(kNas + "/gone");
  t.Key(vt::kKeyHome);
  t.Key(vt::kKeyDown);
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("nas/gone 를 못")) << t.Screen();

  // The command line: cd into a folder on the same device.
  t.Text("cd sub");
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("inner")) << t.Screen();
  EXPECT_THAT(t.Row(1), HasSubstr("nas › /tmp/vantrel-vpnfiles-term/nas/sub"));

  // Another device by name, in another case, with a backslashed path.
  t.Text("\\\\PI\\tmp\\vantrel-vpnfiles-term\\pi\\deep");
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("pi-only")) << t.Screen();
  EXPECT_THAT(t.Row(1), HasSubstr("pi › /tmp/vantrel-vpnfiles-term/pi/deep"));

  // A bare name runs nothing.
  t.Text("Documents");
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("No shell here — this line only moves to a path")) << t.Screen();

  // F7 makes a folder on the far device, and the cursor lands on it.
  t.Key(vt::kKeyF1 + 6);
  ASSERT_TRUE(t.WaitFor("New folder — /tmp/vantrel-vpnfiles-term/pi/deep")) << t.Screen();
  t.Text("made here");
  t.Key(vt::kKeyEnter);
  ASSERT_TRUE(t.WaitFor("made here/")) << t.Screen();
  EXPECT_TRUE(fs::is_directory(kPi + "/deep/made here"));

  // The other pane stayed on this machine.
  EXPECT_THAT(t.Screen(), HasSubstr("10B"));

  t.Key(vt::kKeyF1 + 9);
  ASSERT_TRUE(t.WaitFor("Close vantrel file?"));
  t.Key(vt::kKeyEnter);
  EXPECT_EQ(t.Wait(), 0);

  f.reset();
  nas.reset();
  pi.reset();
  fs::remove_all(kRoot);
}

}  // namespace
}  // namespace vantrel
