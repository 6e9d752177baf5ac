// The login screen and the manage-organisation page of `vantrel vpn` as a person uses them, on a
// pseudo-terminal against the fake daemon: a refused password then a sign-in, a Google sign-in
// finished in a later snapshot, and a join link made after naming the organisation, whose QR code
// a barcode reader reads back from the emulated screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/proc/proc.h"
#include "internal/tui/tui_testing.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using termharness::Millis;
using termharness::Term;

std::unique_ptr<Term> Open(const fakedaemon::Fixture& f, int cols, int rows) {
  auto t = Term::Start({.program = VANTREL_BIN,
                        .args = {"vpn", "--config", f.dir},
                        .cols = cols,
                        .rows = rows,
                        .env = {},
                        .dir = {}});
  if (!t) {
    ADD_FAILURE() << t.error().Message();
    return nullptr;
  }
  return std::move(*t);
}

std::vector<fakedaemon::Call> WaitCalls(const fakedaemon::Fixture& f, const std::string& method,
                                        const std::string& route, size_t n = 1) {
  std::vector<fakedaemon::Call> got;
  for (int i = 0; i < 2000; ++i) {
    got.clear();
    for (const fakedaemon::Call& c : f.daemon->Calls()) {
      if (c.method == method && c.route == route) got.push_back(c);
    }
    if (got.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

void Quit(Term& t) {
  t.Key(vt::kKeyF1 + 9);
  ASSERT_TRUE(t.WaitFor("Close vantrel"));
  t.Key(vt::kKeyEnter);
  EXPECT_EQ(t.Wait(), 0);
}

TEST(VpnLoginProgram, ARefusedPasswordIsEmptiedAndTheSecondTrySignsIn) {
  ipc::Snapshot snap = fakedaemon::SampleSnapshot();
  snap.model.auth = "out";
  snap.model.email.clear();
  snap.model.registered = false;
  snap.model.suggested_name = "laptop-7";
  fakedaemon::Fixture f(snap);
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /login": {"status": 401, "text": "no"}}})");
  auto t = Open(f, 100, 30);
  ASSERT_NE(t, nullptr);
  t->Key(vt::kKeyF1 + 8);
  // Signed out, the settings cursor stands on the login row.
  ASSERT_TRUE(t->WaitFor("Settings"));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Device name")) << t->Screen();
  EXPECT_THAT(t->Screen(), HasSubstr("laptop-7"));
  t->Text("ann@example.com");
  t->Key(vt::kKeyEnter);
  t->Text("wrong-pw");
  t->Key(vt::kKeyEnter);  // on to the name
  ASSERT_TRUE(t->Settle(Millis(100)));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Email or password is not right")) << t->Screen();
  EXPECT_EQ(t->Screen().find("•"), std::string::npos) << "the password field is empty";
  f.Script("{}");
  // The focus is back on the emptied password field.
  t->Text("right-pw");
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->Settle(Millis(100)));
  t->Key(vt::kKeyEnter);
  const auto calls = WaitCalls(f, "POST", "/login", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"email":"ann@example.com","password":"wrong-pw","name":"laptop-7"})");
  EXPECT_EQ(calls[1].body, R"({"email":"ann@example.com","password":"right-pw","name":"laptop-7"})");
  ASSERT_TRUE(t->WaitUntil(
      [](const std::string& s) { return s.find("─ Log in ─") == std::string::npos; }));
  Quit(*t);
}

TEST(VpnLoginProgram, GoogleWaitsForItsFlowInTheSnapshotThenSwitches) {
  ipc::Snapshot snap = fakedaemon::SampleSnapshot();
  fakedaemon::Fixture f(snap);
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /login/google":
      {"answer": {"url": "https://accounts.example/o?x=1", "flow": 7}}}})");
  auto t = Open(f, 100, 30);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WaitFor("me@example.com"));
  t->Key(vt::kKeyF1 + 8);
  ASSERT_TRUE(t->WaitFor("Change password…"));
  // The account in use, its password row, then the login row.
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyDown);
  ASSERT_TRUE(t->Settle(Millis(100)));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Log in with Google")) << t->Screen();
  t->Key(vt::kKeyUp);  // from the e-mail field back round to the Google button
  ASSERT_TRUE(t->Settle(Millis(100)));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Finish the Google login in your browser")) << t->Screen();
  EXPECT_THAT(t->Screen(), HasSubstr("https://accounts.example/o?x=1"));
  // Another flow's outcome leaves the screen waiting.
  snap.model.google = screen::GoogleEnd{3, "ok", "other@example.com"};
  fakedaemon::ReplaceFile(f.snapshot_file, ipc::Marshal(snap).value_or(""));
  ASSERT_TRUE(t->Settle(Millis(300)));
  EXPECT_THAT(t->Screen(), HasSubstr("Finish the Google login"));
  snap.model.google = screen::GoogleEnd{7, "ok", "g@example.com"};
  fakedaemon::ReplaceFile(f.snapshot_file, ipc::Marshal(snap).value_or(""));
  const auto use = WaitCalls(f, "POST", "/accounts/use");
  ASSERT_EQ(use.size(), 1u);
  EXPECT_EQ(use[0].body, R"({"email":"g@example.com"})");
  ASSERT_TRUE(t->WaitUntil(
      [](const std::string& s) { return s.find("Finish the Google") == std::string::npos; }));
  Quit(*t);
}

TEST(VpnLoginProgram, AnAdminNamesTheOrganisationThenReadsTheLinksCode) {
  ipc::Snapshot snap = fakedaemon::SampleSnapshot();
  screen::Orgs o;
  o.current = "acct-1";
  o.seats = {{"acct-1", "", "admin", "org", ""}};
  snap.model.orgs = o;
  fakedaemon::Fixture f(snap);
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"GET /orgs/requests": {"answer": []}, "GET /orgs/links": {"answer": []},
      "POST /orgs/links": {"org": {"status": 409, "error": "name the organisation first"}}}})");
  auto t = Open(f, 120, 60);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WaitFor("me@example.com"));
  t->Key(vt::kKeyF1 + 8);
  ASSERT_TRUE(t->WaitFor("Manage organisation…"));
  t->Key(vt::kKeyDown);  // the paste row
  t->Key(vt::kKeyDown);  // the manage row
  ASSERT_TRUE(t->Settle(Millis(100)));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Make a join link")) << t->Screen();
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("As member")) << t->Screen();
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Name the organisation")) << t->Screen();
  const std::string link = "https://ctl.example/join/Zq8-3xWv_kPe";
  f.Script(R"({"routes": {"GET /orgs/requests": {"answer": []}, "GET /orgs/links": {"answer": []},
      "POST /orgs/links": {"answer": {"link_id": "l1", "code": "Zq8-3xWv_kPe", "link": ")" +
           link + R"(", "role": "member", "expires_at": "2030-01-01T00:00:00Z"}}}})");
  t->Text("Studio");
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Join link")) << t->Screen();
  ASSERT_TRUE(t->WaitFor("█")) << t->Screen();
  const auto made = WaitCalls(f, "POST", "/orgs/links", 2);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_THAT(made[0].body, HasSubstr(R"("name":"")"));
  EXPECT_THAT(made[1].body, HasSubstr(R"("name":"Studio")"));

  // The code as the screen shows it: within the link box (from its title to its bottom border),
  // the piece between two borders that holds block characters.
  auto blocks = [](const std::string& text) {
    return text.find("█") != std::string::npos || text.find("▀") != std::string::npos ||
           text.find("▄") != std::string::npos;
  };
  const std::string border = "│";
  std::vector<std::string> lines;
  bool inBox = false;
  for (int y = 0; y < 60; ++y) {
    const std::string row = t->Row(y);
    if (row.find("┌─ Join link") != std::string::npos) inBox = true;
    if (!inBox) continue;
    if (row.find("└") != std::string::npos) break;
    for (size_t at = 0; at != std::string::npos;) {
      const size_t next = row.find(border, at);
      const std::string piece = row.substr(at, next == std::string::npos ? next : next - at);
      if (blocks(piece)) lines.push_back(piece);
      at = next == std::string::npos ? next : next + border.size();
    }
  }
  ASSERT_GT(lines.size(), 10u);
  if (!base::proc::LookPath("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  char dir[] = "/tmp/vpn-qr-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/code.pbm";
  std::ofstream(path) << tui::tui_testing::QrPicture(lines, 4);
  base::proc::Options po;
  po.argv = {"zbarimg", "--raw", "-q", path};
  po.timeout = std::chrono::seconds(30);
  base::proc::Outcome out = base::proc::Run(base::Background(), po);
  std::remove(path.c_str());
  rmdir(dir);
  ASSERT_TRUE(out.Ok()) << out.err.Message() << out.stderr_data;
  EXPECT_EQ(out.stdout_data, link + "\n");
  t->Key(vt::kKeyEnter);  // Close
  ASSERT_TRUE(t->WaitUntil([](const std::string& s) { return s.find("█") == std::string::npos; }));
  // Escape goes back to the settings screen, and from there to the main screen.
  t->Key(vt::kKeyEscape);
  ASSERT_TRUE(t->WaitUntil(
      [](const std::string& s) { return s.find("Manage organisation —") == std::string::npos; }));
  t->Key(vt::kKeyEscape);
  ASSERT_TRUE(
      t->WaitUntil([](const std::string& s) { return s.find("Settings ─") == std::string::npos; }));
  Quit(*t);
}

}  // namespace
}  // namespace vantrel
