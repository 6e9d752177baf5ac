#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "internal/daemon/ipc/client.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"
#include "internal/vpntui/vpntui_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Sample;
using vpntui_testing::UI;

// "nas" with two attempts whose raw lines are much longer than their words.
ipc::Snapshot WithAttempts() {
  ipc::Snapshot s = Sample();
  screen::Attempt ok;
  ok.started = base::FromUnixMilli(1700000000000);
  ok.outcome = "connected";
  ok.status_label = "direct";
  ok.lines = {{ok.started, "ice.path",
               "ice path lan udp 192.168.1.5:4000 <-> 192.168.1.9:4000 " + std::string(40, 'r')}};
  screen::Attempt bad = ok;
  bad.outcome = "failed";
  bad.status_label = "";
  bad.problem = "no answer";
  bad.lines = {{ok.started, "ice.state", "ice state failed after 30s"}};
  s.model.devices[1].attempts = {ok, bad};
  return s;
}

// The first and last columns of the box's top border on its row.
std::pair<int, int> BoxEdges(const UI& ui) {
  for (int y = 0; y < ui.s->Height(); ++y) {
    const std::string row = ui.Row(y);
    const size_t l = row.find("┌");
    if (l == std::string::npos) continue;
    const size_t r = row.find("┐");
    return {tui::Width(row.substr(0, l)), tui::Width(row.substr(0, r))};
  }
  return {-1, -1};
}

void OpenDetail(UI& ui, const std::string& name) {
  ui.a->detail = name;
  ui.a->raw = false;
  ui.a->scr = scrDetail;
  ui.a->Draw(*ui.s);
}

TEST(Detail, VSwitchesTheAttemptsAndTheBoxKeepsItsWidth) {
  UI ui(WithAttempts(), 120, 40);
  OpenDetail(ui, "nas");
  ASSERT_EQ(ui.a->scr, scrDetail);
  EXPECT_TRUE(ui.Shows("─ nas ─")) << ui.Rows();
  EXPECT_TRUE(ui.Shows("v Raw"));
  EXPECT_TRUE(ui.Shows("no answer"));
  EXPECT_FALSE(ui.Shows("ice path lan"));
  const auto plain = BoxEdges(ui);
  ui.Key(R(U'v'));
  EXPECT_TRUE(ui.a->raw);
  EXPECT_TRUE(ui.Shows("ice path lan")) << ui.Rows();
  EXPECT_TRUE(ui.Shows("v Plain"));
  EXPECT_EQ(BoxEdges(ui), plain);
  ui.Key(R(U'v'));
  EXPECT_FALSE(ui.a->raw);
  EXPECT_EQ(BoxEdges(ui), plain);
  // Upper-case V does nothing.
  ui.Key(R(U'V', display::kModShift));
  EXPECT_FALSE(ui.a->raw);
  EXPECT_EQ(ui.a->scr, scrDetail);
  ui.Key(K(display::kKeyEscape));
  EXPECT_EQ(ui.a->scr, scrMain);
}

TEST(Detail, ADeviceRenamedElsewhereClosesTheScreenInTheSameFrame) {
  UI ui(WithAttempts(), 120, 40);
  OpenDetail(ui, "nas");
  ipc::Snapshot s = WithAttempts();
  s.model.devices[1].name = "nas2";
  ui.Serve(s);
  EXPECT_EQ(ui.a->scr, scrMain);
  // The frame is the main screen, not a muted one under no box.
  EXPECT_FALSE(ui.Shows("┌─ nas"));
  EXPECT_TRUE(ui.Shows("nas2"));
  EXPECT_EQ(ui.s->GetContent(3, 7).style.fg, ui.a->st.Text.fg) << ui.Rows();
}

TEST(Detail, TheDeviceMenuOpensItOnThePlainForm) {
  UI ui(WithAttempts(), 120, 40);
  ui.a->raw = true;
  ui.a->openDeviceMenu("nas");
  while (ui.a->menu && ui.MenuLabels()[ui.a->menu->cur] != "Details…") {
    ui.Key(K(display::kKeyDown));
  }
  ASSERT_NE(ui.a->menu, nullptr);
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->scr, scrDetail);
  EXPECT_FALSE(ui.a->raw);
  EXPECT_TRUE(ui.Shows("v Raw"));
}

// Runs the calls at once, as App::New does, but lets the test see the form while a call is held.
TEST(Password, ASevenCharacterPasswordNeverLeavesTheForm) {
  UI ui(Sample(), 120, 40);
  ui.a->scr = scrPassword;
  ui.a->Draw(*ui.s);
  EXPECT_TRUE(ui.Shows("─ Change password ─")) << ui.Rows();
  for (char32_t c : std::u32string(U"old-secret")) ui.Key(R(c));
  ui.Key(K(display::kKeyTab));
  for (char32_t c : std::u32string(U"1234567")) ui.Key(R(c));
  ui.Key(K(display::kKeyTab));
  for (char32_t c : std::u32string(U"1234567")) ui.Key(R(c));
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.Calls(), IsEmpty());
  EXPECT_EQ(ui.a->scr, scrPassword);
  EXPECT_TRUE(ui.Shows("The new password needs 8 characters or more")) << ui.Rows();
  // Only bullets show.
  EXPECT_FALSE(ui.Shows("old-secret"));
  EXPECT_FALSE(ui.Shows("1234567"));
  EXPECT_TRUE(ui.Shows("••••••••••"));
}

// Types the three fields and presses Enter on the repeat.
void Change(UI& ui, const std::string& current, const std::string& next, bool endAll) {
  ui.a->pw = pwform::Form{};
  ui.a->scr = scrPassword;
  auto type = [&](const std::string& s) {
    for (char c : s) ui.Key(R(static_cast<char32_t>(c)));
  };
  type(current);
  ui.Key(K(display::kKeyTab));
  type(next);
  ui.Key(K(display::kKeyTab));
  type(next);
  if (endAll) ui.a->pw.EndAll = true;
  ui.Key(K(display::kKeyEnter));
}

TEST(Password, ARefusalStaysOnTheFormAndASuccessSaysWhichDoneText) {
  UI ui(Sample(), 120, 40);
  ui.rec.Fail("ChangePassword", base::MakeError<ipc::OrgRefusal>(403, "wrong password"));
  Change(ui, "old-secret", "new-secret-1", false);
  EXPECT_THAT(ui.Calls(), ElementsAre("ChangePassword(old-secret,new-secret-1,false)"));
  EXPECT_EQ(ui.a->scr, scrPassword);
  EXPECT_EQ(ui.a->pw.Err, "The current password is wrong");
  EXPECT_EQ(ui.a->pw.Current, "");
  EXPECT_EQ(ui.a->pw.At, pwform::AtCurrent);
  EXPECT_FALSE(ui.a->pw.Busy);
  EXPECT_EQ(ui.a->strip, "");
  EXPECT_TRUE(ui.Shows("The current password is wrong"));
  EXPECT_FALSE(ui.Shows("secret"));

  ui.rec.Fail("ChangePassword", {});
  struct Case {
    bool endAll;
    std::string done;
  };
  for (const Case& c :
       {Case{false, "Your password is changed"},
        Case{true, "Your password is changed — sign in again on your other devices"}}) {
    ui.rec.Take();
    Change(ui, "old-secret", "new-secret-1", c.endAll);
    EXPECT_THAT(ui.Calls(), ElementsAre(std::string("ChangePassword(old-secret,new-secret-1,") +
                                        (c.endAll ? "true" : "false") + ")"));
    EXPECT_EQ(ui.a->scr, scrSettings);
    ASSERT_NE(ui.a->modal, nullptr);
    EXPECT_EQ(ui.a->modal->q, "Change password");
    EXPECT_EQ(ui.a->modal->note, c.done);
    EXPECT_THAT(ui.a->modal->buttons, ElementsAre("OK"));
    EXPECT_EQ(ui.a->pw.Current + ui.a->pw.New + ui.a->pw.Again, "");
    EXPECT_FALSE(ui.a->pw.EndAll);
    ui.Key(K(display::kKeyEnter));
    EXPECT_EQ(ui.a->modal, nullptr);
    EXPECT_EQ(ui.a->scr, scrSettings);
  }
  // No refresh follows a change: only the fetches the test itself asked for.
  EXPECT_THAT(ui.rec.Take(), ElementsAre(HasSubstr("ChangePassword")));
}

TEST(Password, LeavingClearsAllThreeFields) {
  for (const bool viaCancel : {false, true}) {
    UI ui(Sample(), 120, 40);
    ui.a->scr = scrPassword;
    ui.a->pw.Current = "a";
    ui.a->pw.New = "bbbbbbbbb";
    ui.a->pw.Again = "ccc";
    ui.a->pw.EndAll = true;
    if (viaCancel) {
      ui.a->pw.At = pwform::AtCancel;
      ui.Key(K(display::kKeyEnter));
    } else {
      ui.Key(K(display::kKeyEscape));
    }
    EXPECT_EQ(ui.a->scr, scrSettings) << viaCancel;
    EXPECT_EQ(ui.a->pw.Current + ui.a->pw.New + ui.a->pw.Again, "") << viaCancel;
    EXPECT_FALSE(ui.a->pw.EndAll);
    EXPECT_THAT(ui.Calls(), IsEmpty());
  }
}

}  // namespace
}  // namespace vantrel::vpntui
