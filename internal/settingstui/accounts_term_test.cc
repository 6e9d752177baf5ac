// Signing in, the Google sign-in and a join link of vantrel config on a pseudo-terminal against
// the fake daemon: keys typed as a terminal sends them, the screen read from our emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/proc/proc.h"
#include "internal/tui/tui_testing.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace vantrel::settingstui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using termharness::Term;

std::unique_ptr<Term> StartConfig(const std::string& dir) {
  auto t = Term::Start({.program = VANTREL_BIN,
                        .args = {"config", "--config", dir},
                        .cols = 100,
                        .rows = 40,
                        .env = {"TZ=UTC0", "LANG=C.UTF-8"},
                        .dir = {}});
  EXPECT_TRUE(t) << t.error().Message();
  return t ? std::move(*t) : nullptr;
}

// Waits until the fake daemon has recorded n calls.
bool CallsReach(const fakedaemon::Fixture& f, size_t n) {
  for (int i = 0; i < 400; ++i) {
    if (f.daemon->Calls().size() >= n) return true;
    usleep(50'000);
  }
  return false;
}

// A refused password, then the same e-mail with the right one: two POST /login with the typed
// e-mail, the password never on the screen, and the main page back after the second.
TEST(ConfigTermAccounts, LoginRefusedThenAccepted) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.auth = "out";
  s.model.email.clear();
  fakedaemon::Fixture f(s);
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /login": {"status": 401, "text": "no"}}})");
  auto t = StartConfig(f.dir);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor("F10 Quit"));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("vantrel config › Log in")) << t->Screen();
  t->Text("me@x.org");
  t->Key(vt::kKeyEnter);
  t->Text("wrong-pw1");
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Email or password is not right")) << t->Screen();
  ASSERT_TRUE(t->Settle());
  termharness::ExpectScreen(SETTINGSTUI_TESTDATA, "login_refused", *t);
  EXPECT_THAT(t->Screen(), Not(HasSubstr("wrong-pw1")));
  f.Script("{}");
  t->Text("right-pw2");
  ASSERT_TRUE(t->WaitFor("•••••••••")) << t->Screen();
  EXPECT_THAT(t->Screen(), Not(HasSubstr("right-pw2")));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitUntil([](const std::string& scr) {
    return scr.find("› Log in") == std::string::npos && scr.find("F10 Quit") != std::string::npos;
  })) << t->Screen();
  const std::vector<fakedaemon::Call> calls = f.daemon->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const fakedaemon::Call& c : calls) {
    EXPECT_EQ(c.method, "POST");
    EXPECT_EQ(c.route, "/login");
    EXPECT_THAT(c.body, HasSubstr(R"("email":"me@x.org")"));
  }
  EXPECT_THAT(calls[1].body, HasSubstr("right-pw2"));
}

// The Google button, the browser step finished by the snapshot's outcome, then the switch.
TEST(ConfigTermAccounts, GoogleSignInEndsByTheSnapshot) {
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /login/google":
               {"answer": {"url": "https://accounts.example/o?s=7", "flow": 7}}}})");
  auto t = StartConfig(f.dir);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor("F10 Quit"));
  t->Key(vt::kKeyEnter);  // the account row
  ASSERT_TRUE(t->WaitFor("vantrel config › Choose account")) << t->Screen();
  t->Key(vt::kKeyUp);  // round to "Log in with another account…"
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("vantrel config › Log in")) << t->Screen();
  t->Key(vt::kKeyUp);  // round to the Google button
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Finish the Google login in your browser")) << t->Screen();
  EXPECT_THAT(t->Screen(), HasSubstr("https://accounts.example/o?s=7"));

  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.google = screen::GoogleEnd{7, "ok", "g@x.org"};
  f.Snapshot(s);
  ASSERT_TRUE(CallsReach(f, 2));
  const std::vector<fakedaemon::Call> calls = f.daemon->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].route, "/login/google");
  EXPECT_EQ(calls[1], (fakedaemon::Call{"POST", "/accounts/use", R"({"email":"g@x.org"})"}));
  ASSERT_TRUE(t->WaitUntil([](const std::string& scr) {
    return scr.find("› Log in") == std::string::npos;
  })) << t->Screen();
}

// The cells of the screen's rows from x0 to x1 (excluded), each cell one string.
std::vector<std::string> Cells(const Term& t, int y0, int y1, int x0, int x1) {
  std::vector<std::string> out;
  t.WithEmulator([&](const vt::Emulator& e) {
    for (int y = y0; y < y1; ++y) {
      std::string line;
      for (int x = x0; x < x1; ++x) {
        const auto* c = e.CellAt(x, y);
        const std::string_view text = c != nullptr ? c->content() : std::string_view();
        line += text.empty() ? std::string(" ") : std::string(text);
      }
      out.push_back(line);
    }
  });
  return out;
}

// As an admin of an unnamed organisation: "As admin" is refused until the organisation has a
// name, the naming form asks for one, and the join link's QR code on the screen decodes to it.
TEST(ConfigTermAccounts, JoinLinkAfterNamingDecodes) {
  if (!base::proc::LookPath("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  screen::Orgs o;
  o.current = "acc-1";
  o.seats = {{"acc-1", "", "admin", "", ""}};
  s.model.orgs = o;
  fakedaemon::Fixture f(s);
  ASSERT_FALSE(f.err) << f.err.Message();
  f.Script(R"({"routes": {"POST /orgs/links":
               {"org": {"status": 409, "error": "name the organisation first"}}}})");
  auto t = StartConfig(f.dir);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor("F10 Quit"));
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Manage organisation…")) << t->Screen();
  ASSERT_TRUE(t->Settle());
  termharness::ExpectScreen(SETTINGSTUI_TESTDATA, "accounts_admin", *t);
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyDown);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Make a join link")) << t->Screen();
  ASSERT_TRUE(t->WaitFor("Manage organisation — My organis")) << t->Screen();
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("As admin")) << t->Screen();
  t->Key(vt::kKeyRight);
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("Name the organisation")) << t->Screen();

  const std::string link = "https://vantrel.example/j/Zq8-3xWv_kPe";
  f.Script(R"({"routes": {"POST /orgs/links": {"answer": {"link_id": "l1", "code": "Zq8-3xWv_kPe",
               "link": ")" + link + R"(", "role": "admin", "expires_at": "2026-03-11T12:00:00Z"}}}})");
  t->Text("Acme");
  t->Key(vt::kKeyEnter);
  ASSERT_TRUE(t->WaitFor("[ Close ]")) << t->Screen();
  ASSERT_TRUE(t->Settle());
  termharness::ExpectScreen(SETTINGSTUI_TESTDATA, "join_link", *t);
  std::vector<fakedaemon::Call> made;
  for (const fakedaemon::Call& c : f.daemon->Calls()) {
    if (c.method == "POST" && c.route == "/orgs/links") made.push_back(c);
  }
  EXPECT_THAT(made, ElementsAre(fakedaemon::Call{"POST", "/orgs/links",
                                                 R"({"name":"","role":"admin"})"},
                                fakedaemon::Call{"POST", "/orgs/links",
                                                 R"({"name":"Acme","role":"admin"})"}));

  // The box: its corners on the row of its title, the code's rows from the first to the last
  // that hold a block.
  int top = -1, x0 = -1, x1 = -1, height = 0, width = 0;
  t->WithEmulator([&](const vt::Emulator& e) {
    height = e.Height();
    width = e.Width();
  });
  for (int y = 0; y < height && top < 0; ++y) {
    const std::vector<std::string> row = Cells(*t, y, y + 1, 0, width);
    if (row[0].find("Join link") == std::string::npos) continue;
    if (row[0].find("┌") == std::string::npos) continue;
    top = y;
  }
  ASSERT_GE(top, 0) << t->Screen();
  for (int x = 0; x < width; ++x) {
    const std::string c = Cells(*t, top, top + 1, x, x + 1)[0];
    if (c == "┌") x0 = x;
    if (c == "┐") x1 = x;
  }
  ASSERT_LT(x0, x1);
  std::vector<std::string> rows = Cells(*t, top + 1, height, x0 + 1, x1);
  auto block = [](const std::string& r) {
    return r.find("█") != std::string::npos || r.find("▀") != std::string::npos ||
           r.find("▄") != std::string::npos;
  };
  size_t first = rows.size(), last = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!block(rows[i])) continue;
    first = std::min(first, i);
    last = i;
  }
  ASSERT_LT(first, rows.size()) << t->Screen();
  std::vector<std::string> lines(rows.begin() + static_cast<long>(first),
                                 rows.begin() + static_cast<long>(last) + 1);
  lines.insert(lines.begin(), 2, std::string());
  lines.insert(lines.end(), 2, std::string());
  const std::string path = f.dir + "/code.pbm";
  std::ofstream(path) << tui::tui_testing::QrPicture(lines, 4);
  base::proc::Options po;
  po.argv = {"zbarimg", "--raw", "-q", path};
  po.timeout = std::chrono::seconds(30);
  base::proc::Outcome out = base::proc::Run(base::Background(), po);
  ASSERT_TRUE(out.Ok()) << out.err.Message() << out.stderr_data << t->Screen();
  EXPECT_EQ(out.stdout_data, link + "\n");
}

}  // namespace
}  // namespace vantrel::settingstui
