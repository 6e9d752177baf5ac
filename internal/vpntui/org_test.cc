#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/tui/orgwords/orgwords.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"
#include "internal/vpntui/vpntui_testing.h"

namespace vantrel::vpntui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vpntui_testing::K;
using vpntui_testing::R;
using vpntui_testing::Sample;
using vpntui_testing::UI;

std::string En(std::string_view key) { return i18n::Text("en", key); }

screen::Seat Seat(std::string id, std::string name, std::string role = "member",
                  std::string tag = "") {
  return screen::Seat{std::move(id), std::move(name), std::move(role), "org", std::move(tag)};
}

// Sample signed in with these organisations.
ipc::Snapshot WithOrgs(std::vector<screen::Seat> seats, std::string current, int64_t requests = 0,
                       std::vector<screen::PendingJoin> pending = {}) {
  ipc::Snapshot s = Sample();
  screen::Orgs o;
  o.current = std::move(current);
  o.seats = std::move(seats);
  o.pending = std::move(pending);
  o.requests = requests;
  o.tag = "kim";
  s.model.orgs = o;
  return s;
}

orgwords::W Words(const ipc::Snapshot& s) { return orgwords::W{"en", &*s.model.orgs}; }

base::Error Refused(int status, std::string text) {
  return base::MakeError<ipc::OrgRefusal>(status, std::move(text));
}

int RowOf(const UI& ui, const std::string& what) {
  for (int y = 0; y < ui.s->Height(); ++y) {
    if (ui.Row(y).find(what) != std::string::npos) return y;
  }
  return -1;
}

int ColOf(const UI& ui, int y, const std::string& what) {
  const std::string row = ui.Row(y);
  const size_t at = row.find(what);
  return at == std::string::npos ? -1 : tui::Width(row.substr(0, at));
}

display::Style StyleAt(const UI& ui, int x, int y) { return ui.s->GetContent(x, y).style; }

void OpenSettings(UI& ui) {
  ui.Key(K(display::KeyF(9)));
  ASSERT_EQ(ui.a->scr, scrSettings);
}

TEST(OrgRows, WhichRowsShowAndInWhatOrder) {
  struct Case {
    const char* what;
    ipc::Snapshot snap;
    std::vector<std::string> rows;
  };
  ipc::Snapshot out = WithOrgs({Seat("o1", "Acme")}, "o1");
  out.model.auth = "out";
  const std::vector<Case> cases = {
      {"signed out", out, {}},
      {"no organisation block", Sample(), {}},
      {"one seat", WithOrgs({Seat("o1", "Acme")}, "o1", 3), {"orgpaste", "orgmanage"}},
      {"two seats",
       WithOrgs({Seat("o1", "Acme"), Seat("o2", "Beta", "admin")}, "o2", 2),
       {"org:o1", "org:o2", "orgpaste", "orgmanage"}},
      {"one seat and one pending",
       WithOrgs({Seat("o1", "Acme")}, "o1", 0, {{"o9", "Gamma"}}),
       {"org:o1", "pend:o9", "orgpaste", "orgmanage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UI ui(c.snap);
    EXPECT_EQ(ui.a->orgRows(), c.rows);
    // They sit right under the account in use.
    std::vector<std::string> set = ui.a->settingsRows();
    auto at = std::find(set.begin(), set.end(), "acct:me@example.com");
    if (!c.rows.empty()) {
      ASSERT_NE(at, set.end());
      EXPECT_EQ(std::vector<std::string>(at + 1, at + 1 + c.rows.size()), c.rows);
    }
  }
}

TEST(OrgRows, SeatPendingAndManageRowsLineUpWithTheAccounts) {
  {
    // Two seats, the second current with 2 waiting requests: the mark and the count on it.
    ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme"), Seat("o2", "Beta", "admin")}, "o2", 2);
    UI ui(snap, 100, 30);
    OpenSettings(ui);
    const int col = ui.a->emailCol();
    const orgwords::W w = Words(snap);
    const int y1 = RowOf(ui, "    Acme");
    const int y2 = RowOf(ui, "  ✓ Beta");
    ASSERT_GE(y1, 0);
    ASSERT_GE(y2, 0);
    const int x = ColOf(ui, y1, "    Acme");
    EXPECT_EQ(ColOf(ui, y1, w.Role("member")) - x, col);
    EXPECT_EQ(ColOf(ui, y2, w.Role("admin")) - x, col);
    EXPECT_EQ(RowOf(ui, w.Requests(2)), y2);
    const int rx = ColOf(ui, y2, w.Requests(2));
    EXPECT_EQ(StyleAt(ui, rx, y2), ui.a->st.Warn);
    EXPECT_EQ(StyleAt(ui, ColOf(ui, y1, w.Role("member")), y1), ui.a->st.Dim);
    const int my = RowOf(ui, En("org.manage"));
    EXPECT_EQ(ui.Row(my).find(w.Requests(2)), std::string::npos);
  }
  {
    // One seat with 3 requests: no seat rows, the count on the manage row at the column.
    ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme", "admin")}, "o1", 3);
    UI ui(snap, 100, 30);
    OpenSettings(ui);
    const int my = RowOf(ui, En("org.manage"));
    ASSERT_GE(my, 0);
    const int x = ColOf(ui, my, En("org.manage")) - 4;
    const int rx = ColOf(ui, my, Words(snap).Requests(3));
    // At the e-mail column, and one blank after a label that reaches past it.
    EXPECT_EQ(rx - x, std::max(ui.a->emailCol(), 4 + tui::Width(En("org.manage")) + 1));
    EXPECT_EQ(StyleAt(ui, rx, my), ui.a->st.Warn);
    EXPECT_EQ(RowOf(ui, "Acme"), -1);
  }
  {
    // A pending join: dimmed, ending with the waiting word, and the cursor passes it by.
    ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme")}, "o1", 0, {{"o9", "Gamma"}});
    UI ui(snap, 100, 30);
    OpenSettings(ui);
    const int y = RowOf(ui, "    Gamma");
    ASSERT_GE(y, 0);
    const int x = ColOf(ui, y, "    Gamma");
    EXPECT_EQ(ColOf(ui, y, En("org.waiting")) - x, ui.a->emailCol());
    EXPECT_EQ(StyleAt(ui, x + 4, y), ui.a->st.Dim);
    ui.a->setCur = "org:o1";
    ui.Key(K(display::kKeyDown));
    EXPECT_EQ(ui.a->setCur, "orgpaste");
  }
  {
    // Twin names carry their tags in Dim; a long name keeps one blank before the role.
    const std::string longName(40, 'L');
    ipc::Snapshot snap = WithOrgs(
        {Seat("o1", "Acme", "member", "north"), Seat("o2", "Acme", "member", "south"),
         Seat("o3", longName, "admin")},
        "o1");
    UI ui(snap, 140, 40);
    OpenSettings(ui);
    const int yn = RowOf(ui, "Acme north");
    const int ys = RowOf(ui, "Acme south");
    ASSERT_GE(yn, 0);
    ASSERT_GE(ys, 0);
    EXPECT_EQ(StyleAt(ui, ColOf(ui, ys, "south"), ys), ui.a->st.Dim);
    EXPECT_GE(RowOf(ui, longName + " " + Words(snap).Role("admin")), 0);
  }
}

TEST(OrgRows, SelectedRowsShowTheArrowInPlaceOfTheEllipsis) {
  ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme")}, "o1");
  UI ui(snap, 100, 30);
  OpenSettings(ui);
  const std::string paste = En("org.paste");  // ends with "…"
  ASSERT_TRUE(paste.ends_with("…"));
  const std::string stem = paste.substr(0, paste.size() - std::string("…").size());
  ui.a->setCur = "orgpaste";
  ui.a->Draw(*ui.s);
  int y = RowOf(ui, stem);
  EXPECT_EQ(ui.Row(y).find("…"), std::string::npos);
  EXPECT_NE(ui.Row(y).find("▸ │"), std::string::npos);
  EXPECT_EQ(StyleAt(ui, ColOf(ui, y, stem), y), ui.a->st.Sel);
  ui.a->setCur = "orgmanage";
  ui.a->Draw(*ui.s);
  y = RowOf(ui, stem);
  EXPECT_NE(ui.Row(y).find(paste), std::string::npos);
}

TEST(OrgRows, EnterMovesAfterAQuestionAndWordsTheRefusal) {
  ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme"), Seat("o2", "Beta")}, "o2");
  UI ui(snap, 100, 30);
  OpenSettings(ui);
  ui.a->setCur = "org:o2";
  ui.Key(K(display::kKeyEnter));
  EXPECT_EQ(ui.a->modal, nullptr) << "the current organisation does nothing";
  ui.a->setCur = "org:o1";
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, Words(snap).Move(snap.model.devices, snap.model.orgs->seats[0]).Q);
  EXPECT_EQ(ui.a->modal->focus, 1);
  ui.Key(K(display::kKeyEnter));  // Cancel
  EXPECT_THAT(ui.Calls(), IsEmpty());
  ui.Key(K(display::kKeyEnter));
  ui.Key(K(display::kKeyLeft));
  ui.rec.Fail("UseOrg", Refused(409, "shared machine"));
  ui.rec.Take();
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.rec.Calls(), ElementsAre("UseOrg(o1)", "Fetch()"));
  EXPECT_EQ(ui.a->strip, En("org.err_shared"));
}

TEST(OrgRows, JoinByPastedLink) {
  ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme")}, "o1");
  UI ui(snap, 100, 30);
  OpenSettings(ui);
  auto paste = [&](std::string_view text) {
    ui.a->setCur = "orgpaste";
    ui.Key(K(display::kKeyEnter));
    ASSERT_NE(ui.a->form, nullptr);
    EXPECT_EQ(ui.a->form->title, En("org.paste"));
    EXPECT_EQ(ui.a->form->label, En("org.link"));
    for (char c : text) ui.Key(R(static_cast<char32_t>(c)));
    ui.Key(K(display::kKeyEnter));
  };
  paste("   ");
  EXPECT_THAT(ui.Calls(), IsEmpty());
  EXPECT_EQ(ui.a->modal, nullptr);

  ui.rec.Fail("PeekJoin", Refused(404, "no such link"));
  paste(" https://x/j/dead ");
  EXPECT_THAT(ui.Calls(), ElementsAre("PeekJoin(https://x/j/dead)"));
  EXPECT_EQ(ui.a->strip, En("org.err_dead_link"));
  EXPECT_EQ(ui.a->modal, nullptr);

  ui.rec.Fail("PeekJoin", {});
  ui.rec.Answer("PeekJoin", client::JoinTarget{"o7", "Zeta"});
  ui.rec.Take();
  paste(" https://x/j/ok ");
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, Words(snap).Join({"o7", "Zeta"}).Q);
  EXPECT_EQ(ui.a->modal->focus, 0);
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.rec.Calls(),
              ElementsAre("PeekJoin(https://x/j/ok)", "JoinOrg(https://x/j/ok)", "Fetch()"));
}

// --- The manage page --------------------------------------------------------------------------

const base::Time kNow = base::FromUnixMilli(1'800'000'000'000);

client::JoinRequest Req(std::string id, std::string email, base::Duration age) {
  return client::JoinRequest{std::move(id), std::move(email), "member", kNow - age};
}

// Opens the page from the settings screen's manage row.
void OpenPage(UI& ui) {
  ui.a->now = [] { return kNow; };
  OpenSettings(ui);
  ui.a->setCur = "orgmanage";
  ui.Key(K(display::kKeyEnter));
  ASSERT_EQ(ui.a->scr, scrOrg);
}

TEST(OrgPage, RowsAndCursorForMembersAndAdmins) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::string role;
    std::vector<client::JoinRequest> reqs;
    std::vector<std::string> rows;
    std::string cur;
  };
  const std::vector<Case> cases = {
      {"member", "member", {}, {"h:names", "oname", "otag", "hint:otag", "mytag", "hint:mytag"},
       "mytag"},
      {"admin, nothing waiting", "admin", {},
       {"h:link", "newlink", "h:names", "oname", "otag", "hint:otag", "mytag", "hint:mytag"},
       "newlink"},
      {"admin, 2 requests", "admin",
       {Req("r1", "ann@example.com", seconds(30)), Req("r2", "bo@example.com", minutes(90))},
       {"h:req", "req:r1", "req:r2", "h:link", "newlink", "h:names", "oname", "otag",
        "hint:otag", "mytag", "hint:mytag"},
       "req:r1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme", c.role, "ac")}, "o1", c.reqs.size());
    UI ui(snap, 120, 40);
    ui.rec.Answer("JoinRequests", c.reqs);
    OpenPage(ui);
    EXPECT_EQ(ui.a->settleOrg(), c.rows);
    EXPECT_EQ(ui.a->orgCur, c.cur);
    const std::vector<std::string> calls = ui.Calls();
    if (c.role == "admin") {
      EXPECT_THAT(calls, ElementsAre("JoinRequests()", "JoinLinks()"));
    } else {
      EXPECT_THAT(calls, IsEmpty()) << "a member never asks for the lists";
      // Up and Down find no other row; the name rows are dimmed.
      ui.Key(K(display::kKeyUp));
      ui.Key(K(display::kKeyDown));
      EXPECT_EQ(ui.a->orgCur, "mytag");
      const int y = RowOf(ui, En("org.name"));
      EXPECT_EQ(StyleAt(ui, ColOf(ui, y, En("org.name")), y), ui.a->st.Dim);
    }
    EXPECT_GE(RowOf(ui, En("org.manage_title") + " — Acme"), 0);
    if (!c.reqs.empty()) {
      EXPECT_GE(RowOf(ui, i18n::Expand(En("org.h_requests"), {{"n", "2"}})), 0);
      const int y = RowOf(ui, "bo@example.com");
      const int x = ColOf(ui, y, "bo@example.com") - 2;
      EXPECT_EQ(ColOf(ui, y, Words(snap).Role("member") + " · ") - x, ui.a->emailCol());
    }
  }
}

TEST(OrgPage, RequestAgesAndControlCharactersInOthersWords) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  ipc::Snapshot snap = WithOrgs({Seat("o1", "Ac\x1b[2Jme", "admin")}, "o1", 3);
  UI ui(snap, 120, 40);
  ui.rec.Answer("JoinRequests",
                std::vector<client::JoinRequest>{Req("r1", "a@x", seconds(30)),
                                                 Req("r2", "b@x", minutes(90)),
                                                 Req("r3", "c\x07@x", hours(74))});
  OpenPage(ui);
  const std::string ago[] = {En("org.ago_now"), i18n::Expand(En("org.ago_h"), {{"n", "1"}}),
                             i18n::Expand(En("org.ago_d"), {{"n", "3"}})};
  EXPECT_NE(ui.Row(RowOf(ui, "a@x")).find(ago[0]), std::string::npos);
  EXPECT_NE(ui.Row(RowOf(ui, "b@x")).find(ago[1]), std::string::npos);
  // A control character from another person's text reaches the terminal only as U+FFFD.
  const int y = RowOf(ui, "c\uFFFD@x");
  ASSERT_GE(y, 0);
  EXPECT_NE(ui.Row(y).find(ago[2]), std::string::npos);
  EXPECT_GE(RowOf(ui, "Ac\uFFFD[2Jme"), 0);
  EXPECT_EQ(ui.Rows().find('\x1b'), std::string::npos);
}

TEST(OrgPage, CursorWrapsAtBothEnds) {
  ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme", "admin")}, "o1", 1);
  UI ui(snap, 120, 40);
  ui.rec.Answer("JoinRequests",
                std::vector<client::JoinRequest>{Req("r1", "a@x", std::chrono::seconds(5))});
  ui.rec.Answer("JoinLinks", std::vector<client::JoinLink>{{"l1", "c", "https://x/j/c", "member",
                                                            {}, kNow + std::chrono::hours(5)}});
  OpenPage(ui);
  EXPECT_EQ(ui.a->orgCur, "req:r1");
  ui.Key(K(display::kKeyUp));
  EXPECT_EQ(ui.a->orgCur, "mytag");
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->orgCur, "req:r1");
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    ui.Key(K(display::kKeyDown));
    seen.push_back(ui.a->orgCur);
  }
  EXPECT_THAT(seen, ElementsAre("link:l1", "newlink", "oname", "otag", "mytag"));
  EXPECT_TRUE(ui.a->org.moved);
}

TEST(OrgPage, EditsSendOnlyAChangedTrimmedText) {
  ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme", "admin", "ac")}, "o1");
  UI ui(snap, 120, 40);
  OpenPage(ui);
  ui.rec.Take();
  auto edit = [&](const std::string& row, int backspaces, std::string_view typed) {
    ui.a->orgCur = row;
    ui.Key(K(display::kKeyEnter));
    ASSERT_NE(ui.a->form, nullptr);
    for (int i = 0; i < backspaces; ++i) ui.Key(K(display::kKeyBackspace2));
    for (char c : typed) ui.Key(R(static_cast<char32_t>(c)));
    ui.Key(K(display::kKeyEnter));
  };
  edit("oname", 0, "");        // unchanged
  edit("oname", 4, "  ");      // emptied
  edit("oname", 4, " Acme ");  // the same name again
  EXPECT_THAT(ui.Calls(), IsEmpty());
  edit("oname", 4, " Acme Ltd ");
  edit("otag", 2, "north");
  edit("mytag", 3, "lee");
  EXPECT_THAT(ui.Calls(),
              ElementsAre("UpdateOrg(Acme Ltd,)", "UpdateOrg(,north)", "SetMyTag(lee)"));
  ui.rec.Fail("SetMyTag", Refused(409, "that tag is taken"));
  edit("mytag", 3, "ann");
  EXPECT_EQ(ui.a->strip, En("org.err_tag_taken"));
}

TEST(OrgPage, AnswersAndRevocationsReload) {
  ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme", "admin")}, "o1", 1);
  UI ui(snap, 120, 40);
  ui.rec.Answer("JoinRequests",
                std::vector<client::JoinRequest>{Req("r1", "a@x", std::chrono::seconds(5))});
  ui.rec.Answer("JoinLinks", std::vector<client::JoinLink>{{"l1", "c", "https://x/j/c", "member",
                                                            {}, kNow + std::chrono::hours(5)}});
  OpenPage(ui);
  ui.rec.Take();
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->focus, 2);
  ui.Key(K(display::kKeyLeft));
  ui.Key(K(display::kKeyLeft));
  ui.Key(K(display::kKeyEnter));  // approve
  EXPECT_THAT(ui.rec.Take(),
              ElementsAre("AnswerJoin(r1,true)", "JoinRequests()", "JoinLinks()", "Fetch()"));
  ui.a->orgCur = "link:l1";
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, En("org.revoke_q"));
  EXPECT_EQ(ui.a->modal->focus, 1);
  ui.Key(K(display::kKeyLeft));
  ui.rec.Fail("RevokeJoinLink", Refused(403, "admins only"));
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.rec.Take(),
              ElementsAre("RevokeJoinLink(l1)", "JoinRequests()", "JoinLinks()", "Fetch()"));
  EXPECT_EQ(ui.a->strip, En("org.err_admin_only"));
}

TEST(OrgPage, ListFailuresJoinInOneStripAndKeepWhatArrived) {
  ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme", "admin")}, "o1", 1);
  UI ui(snap, 120, 40);
  ui.rec.Fail("JoinRequests", Refused(403, "admins only"));
  ui.rec.Answer("JoinLinks", std::vector<client::JoinLink>{{"l1", "c", "https://x/j/c", "member",
                                                            {}, kNow + std::chrono::hours(5)}});
  OpenPage(ui);
  EXPECT_EQ(ui.a->strip, En("org.err_admin_only"));
  EXPECT_THAT(ui.a->org.reqs, IsEmpty());
  EXPECT_EQ(ui.a->org.links.size(), 1u);
  EXPECT_EQ(ui.a->orgCur, "link:l1");
}

TEST(OrgPage, MakingALinkAsksForANameFirstAndShowsItsCode) {
  ipc::Snapshot snap = WithOrgs({Seat("o1", "", "admin")}, "o1");
  UI ui(snap, 120, 50);
  OpenPage(ui);
  ui.rec.Take();
  ui.rec.Fail("CreateJoinLink", Refused(409, "name the organisation first"));
  ui.Key(K(display::kKeyEnter));  // newlink
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->focus, 0);
  ui.Key(K(display::kKeyEnter));  // as member
  ASSERT_NE(ui.a->form, nullptr);
  EXPECT_EQ(ui.a->form->title, En("org.name_first"));
  EXPECT_EQ(ui.a->strip, "") << "no failure shown for the first attempt";
  EXPECT_THAT(ui.rec.Take(), ElementsAre("CreateJoinLink(,member)", "JoinRequests()", "JoinLinks()"));
  ui.Key(K(display::kKeyEnter));  // an empty name does nothing
  EXPECT_THAT(ui.rec.Take(), IsEmpty());

  const client::JoinLink made{"l9", "abc", "https://ctl.example/j/abc", "member", kNow,
                              kNow + std::chrono::hours(24)};
  ui.a->orgCur = "newlink";
  ui.Key(K(display::kKeyEnter));
  ui.Key(K(display::kKeyEnter));
  ASSERT_NE(ui.a->form, nullptr);
  ui.rec.Fail("CreateJoinLink", {});
  ui.rec.Answer("CreateJoinLink", made);
  ui.rec.Answer("JoinLinks", std::vector<client::JoinLink>{made});
  for (char c : std::string(" Acme ")) ui.Key(R(static_cast<char32_t>(c)));
  ui.Key(K(display::kKeyEnter));
  EXPECT_THAT(ui.rec.Take(),
              ElementsAre("CreateJoinLink(,member)", "JoinRequests()", "JoinLinks()",
                          "CreateJoinLink(Acme,member)", "JoinRequests()", "JoinLinks()"));
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_EQ(ui.a->modal->q, En("org.link_made"));
  EXPECT_EQ(ui.a->modal->note, Words(snap).LinkNote(made));
  EXPECT_THAT(ui.a->modal->buttons, ElementsAre(En("org.close")));
  EXPECT_FALSE(ui.a->modal->qr.empty());
  EXPECT_THAT(ui.a->settleOrg(), ::testing::Contains("link:l9"));
  // A link too long for a code: the box shows none.
  const client::JoinLink huge{"l10", "x", std::string(4000, 'x'), "member", kNow, kNow};
  ui.a->modal.reset();
  ui.rec.Answer("CreateJoinLink", huge);
  ui.a->makeLink("Acme", "admin");
  ASSERT_NE(ui.a->modal, nullptr);
  EXPECT_TRUE(ui.a->modal->qr.empty());
}

TEST(OrgPage, FollowsTheSnapshot) {
  ipc::Snapshot snap = WithOrgs({Seat("o1", "Acme", "admin"), Seat("o2", "Beta", "admin")}, "o1",
                                1);
  UI ui(snap, 120, 40);
  ui.rec.Answer("JoinRequests", std::vector<client::JoinRequest>{Req("r1", "a@x", {})});
  OpenPage(ui);
  ui.rec.Take();
  // The same snapshot again: no reload.
  ui.Serve(snap);
  EXPECT_THAT(ui.rec.Take(), ElementsAre("Fetch()"));
  // One more request, cursor not moved: reload, and the cursor back on the first row.
  ui.a->orgCur = "newlink";
  ui.rec.Answer("JoinRequests",
                std::vector<client::JoinRequest>{Req("r1", "a@x", {}), Req("r2", "b@x", {})});
  snap.model.orgs->requests = 2;
  ui.Serve(snap);
  EXPECT_THAT(ui.rec.Take(), ElementsAre("Fetch()", "JoinRequests()", "JoinLinks()"));
  EXPECT_EQ(ui.a->orgCur, "req:r1");
  // Moved: the cursor keeps its row across the reload.
  ui.Key(K(display::kKeyDown));
  ui.Key(K(display::kKeyDown));
  EXPECT_EQ(ui.a->orgCur, "newlink");
  snap.model.orgs->requests = 3;
  ui.Serve(snap);
  EXPECT_EQ(ui.a->orgCur, "newlink");
  // Another organisation in use: reload for it.
  snap.model.orgs->current = "o2";
  ui.rec.Take();
  ui.Serve(snap);
  EXPECT_THAT(ui.rec.Take(), ElementsAre("Fetch()", "JoinRequests()", "JoinLinks()"));
  EXPECT_GE(RowOf(ui, En("org.manage_title") + " — Beta"), 0);
  // Signed out: the next draw is the settings screen.
  snap.model.auth = "out";
  ui.Serve(snap);
  EXPECT_EQ(ui.a->scr, scrSettings);
  EXPECT_GE(RowOf(ui, i18n::Text("en", "phone.settings")), 0);
}

}  // namespace
}  // namespace vantrel::vpntui
