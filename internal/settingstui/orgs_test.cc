// The organisation rows of the accounts page and the manage-organisation page on an in-memory
// screen against the recording fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/ipc/errors.h"
#include "internal/settingstui/app.h"
#include "internal/settingstui/app_testing.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Fixture;
using testing::K;
using testing::R;

const display::KeyEvent kEnter = K(display::kKeyEnter);
const display::KeyEvent kUp = K(display::kKeyUp);
const display::KeyEvent kDown = K(display::kKeyDown);
const display::KeyEvent kLeft = K(display::kKeyLeft);
const display::KeyEvent kEsc = K(display::kKeyEscape);

base::Error Refused(int status, std::string text) {
  return base::MakeError<ipc::OrgRefusal>(status, std::move(text));
}

ipc::Snapshot WithOrgs(std::vector<screen::Seat> seats, std::string current, int64_t requests = 0,
                       std::vector<screen::PendingJoin> pending = {}) {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  screen::Orgs o;
  o.current = std::move(current);
  o.seats = std::move(seats);
  o.pending = std::move(pending);
  o.requests = requests;
  o.tag = "mine";
  s.model.orgs = o;
  return s;
}

const screen::Seat kAcme{"acc-1", "Acme", "admin", "", "acme"};
const screen::Seat kBeta{"acc-2", "Beta", "member", "", "beta"};

void OpenAccounts(Fixture& f, std::string cur) {
  f.a->stack.push_back(Page{scrAccounts, std::move(cur), ""});
}

// The account's rows between the account in use and "password", as drawn.
std::vector<std::string> OrgLines(Fixture& f) {
  std::vector<std::string> body = f.Body();
  std::vector<std::string> out;
  for (size_t i = 1; i < body.size() && !body[i].starts_with("      Change password"); ++i) {
    out.push_back(body[i]);
  }
  return out;
}

TEST(OrgRows, Drawing) {
  const std::string wide(40, 'W');
  struct Case {
    std::string name;
    ipc::Snapshot snap;
    std::vector<std::string> lines;
  };
  ipc::Snapshot out = WithOrgs({kAcme}, "acc-1", 3);
  out.model.auth = "out";
  out.model.email.clear();
  const std::vector<Case> cases = {
      {"one seat, three waiting",
       WithOrgs({kAcme}, "acc-1", 3),
       {"      ＋ Paste a join link…", tui::Pad("      Manage organisation…", 36) + "3 waiting"}},
      {"two seats, the second current with two waiting, one pending",
       WithOrgs({kAcme, {"acc-2", "Beta", "admin", "", ""}}, "acc-2", 2, {{"acc-9", "Gamma"}}),
       {tui::Pad("      Acme", 36) + "admin", tui::Pad("    ✓ Beta", 36) + "admin  2 waiting",
        tui::Pad("      Gamma", 36) + "waiting", "      ＋ Paste a join link…",
        "      Manage organisation…"}},
      {"two unnamed organisations tell each other apart by tag",
       WithOrgs({{"acc-1", "", "member", "", "red"}, {"acc-2", "", "member", "", "blue"}}, "acc-1"),
       {tui::Pad("    ✓ My organisation red", 36) + "member",
        tui::Pad("      My organisation blue", 36) + "member", "      ＋ Paste a join link…",
        "      Manage organisation…"}},
      {"a name 40 columns wide keeps one blank before the role",
       WithOrgs({{"acc-1", wide, "member", "", ""}, kBeta}, "acc-1"),
       {"    ✓ " + wide + " member", tui::Pad("      Beta", 36) + "member",
        "      ＋ Paste a join link…", "      Manage organisation…"}},
  };
  for (const Case& c : cases) {
    Fixture f(c.snap);
    OpenAccounts(f, "login");
    EXPECT_EQ(OrgLines(f), c.lines) << c.name;
  }
  {
    // Signed out, a block that is still there shows nowhere.
    Fixture f(out);
    EXPECT_THAT(f.a->orgRows(), IsEmpty());
    EXPECT_EQ(f.a->orgLine(), "");
    EXPECT_FALSE(f.a->isAdmin());
    EXPECT_THAT(f.a->mainRows(), Not(::testing::Contains("orgline")));
  }
  {
    // The looks: the waiting count in Warn, tags and roles in Dim, a pending row in Dim even
    // under the cursor, and a selected row as one line in Sel with the same text.
    Fixture f(WithOrgs({{"acc-1", "", "member", "", "red"}, {"acc-2", "", "admin", "", "blue"}},
                       "acc-2", 2, {{"acc-9", "Gamma"}}));
    OpenAccounts(f, "login");
    EXPECT_EQ(f.StyleOf("2 waiting"), f.a->st.Warn);
    EXPECT_EQ(f.StyleOf(" red"), f.a->st.Dim);
    EXPECT_EQ(f.StyleOf("      Gamma"), f.a->st.Dim);
    const std::vector<std::string> before = OrgLines(f);
    f.a->stack.back().cur = "org:acc-2";
    EXPECT_EQ(OrgLines(f), before);
    EXPECT_EQ(f.StyleOf("    ✓ My organisation blue"), f.a->st.Sel);
    EXPECT_EQ(f.StyleOf("2 waiting"), f.a->st.Sel);
    f.a->stack.back().cur = "pend:acc-9";
    f.Draw();
    EXPECT_EQ(f.Top().cur, "me@example.com");
    // The main page's summary row.
    EXPECT_EQ(f.a->orgLine(), "My organisation blue · 2 waiting");
  }
}

TEST(OrgRows, MoveAndJoin) {
  Fixture f(WithOrgs({kAcme, kBeta}, "acc-1"));
  OpenAccounts(f, "org:acc-1");
  // Enter on the organisation in use: no question, and the accounts page does nothing either.
  f.Key(kEnter);
  EXPECT_EQ(f.a->modal, nullptr);
  EXPECT_EQ(f.a->stack.size(), 2u);

  // The move question opens on Cancel; Enter at once moves nothing.
  f.a->stack.back().cur = "org:acc-2";
  f.Key(kEnter);
  ASSERT_NE(f.a->modal, nullptr);
  EXPECT_EQ(f.a->modal->q, "Move to Beta?");
  EXPECT_THAT(f.a->modal->buttons, ElementsAre("Move", "Cancel"));
  EXPECT_EQ(f.a->modal->focus, 1);
  f.Key(kEnter);
  EXPECT_THAT(f.d.CallsBut("Fetch"), IsEmpty());
  // A move refused with 409.
  f.d.Fail("UseOrg", Refused(409, "shared"));
  f.Keys({kEnter, kLeft, kEnter});
  EXPECT_THAT(f.d.CallsBut("Fetch"), ElementsAre("UseOrg(acc-2)"));
  EXPECT_EQ(f.a->strip, "A shared machine cannot move");
  f.d.Take();

  // Pasted blanks: nothing at all.
  f.a->stack.back().cur = "orgpaste";
  f.Key(kEnter);
  ASSERT_NE(f.a->form, nullptr);
  EXPECT_EQ(f.a->form->label, "Link");
  f.Keys({R(' '), R(' '), kEnter});
  EXPECT_THAT(f.d.Calls(), IsEmpty());
  EXPECT_EQ(f.a->strip, "");
  EXPECT_EQ(f.a->modal, nullptr);

  // A dead link: the strip says so and no question opens.
  f.d.Fail("PeekJoin", Refused(404, "gone"));
  f.a->stack.back().cur = "orgpaste";
  f.Key(kEnter);
  f.a->form->value = " https://j.example/abc ";
  f.Key(kEnter);
  EXPECT_THAT(f.d.Calls(), ElementsAre("PeekJoin(https://j.example/abc)"));
  EXPECT_THAT(f.a->strip, HasSubstr("This link no longer works"));
  EXPECT_EQ(f.a->modal, nullptr);
  f.d.Take();

  // A live one: the join question, on "Send request"; Enter sends the trimmed link.
  f.d.Fail("PeekJoin", base::Error());
  f.d.Answer("PeekJoin", client::JoinTarget{"acc-7", "Delta"});
  f.Key(kEnter);
  f.a->form->value = "\thttps://j.example/abc ";
  f.Key(kEnter);
  ASSERT_NE(f.a->modal, nullptr);
  EXPECT_EQ(f.a->modal->q, "Ask to join Delta");
  EXPECT_EQ(f.a->modal->focus, 0);
  EXPECT_THAT(f.a->modal->buttons, ElementsAre("Send request", "Cancel"));
  f.Key(kEnter);
  EXPECT_THAT(f.d.CallsBut("Fetch"),
              ElementsAre("PeekJoin(https://j.example/abc)", "JoinOrg(https://j.example/abc)"));
  // Already a member: the join's own wording.
  f.d.Fail("JoinOrg", Refused(409, "already"));
  f.Key(kEnter);
  ASSERT_NE(f.a->form, nullptr);
  f.a->form->value = "https://j.example/abc";
  f.Keys({kEnter, kEnter});
  EXPECT_EQ(f.a->strip, "You are already in that organisation");
}

client::JoinRequest Req(std::string id, std::string email, std::string role, int secs_ago) {
  return client::JoinRequest{std::move(id), std::move(email), std::move(role),
                             testing::Noon() - std::chrono::seconds(secs_ago)};
}

// The manage page opened from the accounts page.
void OpenManage(Fixture& f) {
  OpenAccounts(f, "orgmanage");
  f.Key(kEnter);
}

TEST(ManagePage, MemberAndAdmin) {
  {
    Fixture f(WithOrgs({kAcme, kBeta}, "acc-2"));
    OpenManage(f);
    EXPECT_EQ(f.Top().kind, scrOrg);
    const std::vector<std::string> body = f.Body();
    ASSERT_GE(body.size(), 6u);
    EXPECT_EQ(body[0], "Names and tags");
    EXPECT_EQ(body[1], tui::Pad("  Name", 16) + "Beta");
    EXPECT_EQ(body[2], tui::Pad("  Tag", 16) + "beta");
    EXPECT_THAT(body[3], HasSubstr("Shared machines: "));
    EXPECT_EQ(body[4], tui::Pad("  My tag", 16) + "mine");
    EXPECT_THAT(body[5], HasSubstr("Others see: "));
    EXPECT_THAT(f.Text(), HasSubstr("vantrel config › Manage organisation — Beta"));
    EXPECT_EQ(f.StyleOf("  Name"), f.a->st.Dim);
    EXPECT_EQ(f.Top().cur, "mytag");
    f.Key(kUp);
    EXPECT_EQ(f.Top().cur, "mytag");
    EXPECT_THAT(f.d.CallsBut("Fetch"), IsEmpty());
    EXPECT_THAT(f.a->org.reqs, IsEmpty());
  }
  {
    // An admin without requests: "Join links" heads the page.
    Fixture f(WithOrgs({kAcme}, "acc-1"));
    OpenManage(f);
    const std::vector<std::string> body = f.Body();
    EXPECT_EQ(body[0], "Join links");
    EXPECT_EQ(body[1], "  ＋ Make a join link");
    EXPECT_EQ(body[2], "");
    EXPECT_EQ(body[3], "Names and tags");
    EXPECT_EQ(f.Top().cur, "newlink");
    EXPECT_THAT(f.d.CallsBut("Fetch"), ElementsAre("JoinRequests()", "JoinLinks()"));
  }
  {
    // An admin with two requests: the cursor lands on the first once the lists arrive; one made
    // 30 seconds ago reads "just now".
    Fixture f(WithOrgs({kAcme}, "acc-1", 2));
    f.d.Answer("JoinRequests", std::vector<client::JoinRequest>{
                                   Req("r1", "ann@x.org", "member", 30),
                                   Req("r2", "bo@x.org", "admin", 7200)});
    f.d.Answer("JoinLinks", std::vector<client::JoinLink>{
                                client::JoinLink{"l1", "", "https://j/1", "member", {}, {}}});
    OpenManage(f);
    const std::vector<std::string> body = f.Body();
    ASSERT_GE(body.size(), 7u);
    EXPECT_EQ(body[0], "Join requests (2)");
    EXPECT_EQ(body[1], tui::Pad("  ann@x.org", 32) + "member · just now");
    EXPECT_THAT(body[2], ::testing::StartsWith(tui::Pad("  bo@x.org", 32) + "admin · "));
    EXPECT_EQ(body[3], "");
    EXPECT_EQ(body[4], "Join links");
    EXPECT_THAT(body[5], ::testing::StartsWith("  member · "));
    EXPECT_EQ(body[6], "  ＋ Make a join link");
    EXPECT_EQ(f.Top().cur, "req:r1");
    EXPECT_EQ(f.StyleOf("member · just now"), f.a->st.Sel);

    // The answer and revoke questions open on Cancel: Enter at once changes nothing.
    f.Key(kEnter);
    ASSERT_NE(f.a->modal, nullptr);
    EXPECT_EQ(f.a->modal->q, "Join request from ann@x.org");
    EXPECT_THAT(f.a->modal->buttons, ElementsAre("Approve", "Deny", "Cancel"));
    EXPECT_EQ(f.a->modal->focus, 2);
    f.Key(kEnter);
    f.Keys({kDown, kDown});
    EXPECT_EQ(f.Top().cur, "link:l1");
    f.Key(kEnter);
    ASSERT_NE(f.a->modal, nullptr);
    EXPECT_EQ(f.a->modal->q, "Revoke this join link?");
    EXPECT_EQ(f.a->modal->focus, 1);
    f.Key(kEnter);
    f.d.Take();
    EXPECT_EQ(f.a->modal, nullptr);

    // Deny the second request: the answer, then both lists again; the cursor the user moved
    // stays, or settles on the first row when its row is gone.
    f.a->stack.back().cur = "req:r2";
    f.d.Answer("JoinRequests",
               std::vector<client::JoinRequest>{Req("r1", "ann@x.org", "member", 30)});
    f.Keys({kEnter, kLeft, kEnter});
    EXPECT_THAT(f.d.CallsBut("Fetch"),
                ElementsAre("AnswerJoin(r2,false)", "JoinRequests()", "JoinLinks()"));
    f.Draw();
    EXPECT_EQ(f.Top().cur, "req:r1");
    f.d.Take();

    // A changed request count in a snapshot reloads both lists; the same count does not.
    f.Serve(WithOrgs({kAcme}, "acc-1", 2));
    EXPECT_THAT(f.d.CallsBut("Fetch"), IsEmpty());
    f.Serve(WithOrgs({kAcme}, "acc-1", 1));
    EXPECT_THAT(f.d.CallsBut("Fetch"), ElementsAre("JoinRequests()", "JoinLinks()"));

    // The organisation vanishes: the page closes itself and the accounts page shows.
    f.Serve(WithOrgs({kBeta}, "acc-1"));
    EXPECT_THAT(f.Text(), HasSubstr("vantrel config › Choose account"));
    EXPECT_EQ(f.Top().kind, scrAccounts);
  }
}

TEST(ManagePage, ListFailures) {
  Fixture f(WithOrgs({kAcme}, "acc-1", 1));
  f.d.Answer("JoinRequests", std::vector<client::JoinRequest>{Req("r1", "ann@x.org", "member", 5)});
  OpenManage(f);
  ASSERT_EQ(f.a->org.reqs.size(), 1u);
  f.d.Fail("JoinRequests", base::NewError("requests broke"));
  f.d.Fail("JoinLinks", base::NewError("links broke"));
  f.Serve(WithOrgs({kAcme}, "acc-1", 2));
  EXPECT_THAT(f.a->strip, HasSubstr("requests broke"));
  EXPECT_THAT(f.a->strip, HasSubstr("links broke"));
  EXPECT_THAT(f.a->org.reqs, IsEmpty());
  // A 403 on either one is worded as such.
  f.d.Fail("JoinLinks", Refused(403, "no"));
  f.Serve(WithOrgs({kAcme}, "acc-1", 3));
  EXPECT_EQ(f.a->strip, "Only an admin can do that");
}

TEST(ManagePage, NamesAndTags) {
  struct Case {
    std::string name;
    std::string row;
    std::string typed;  // replaces the value
    base::Error fail;
    std::vector<std::string> calls;
    std::string strip;
  };
  const std::vector<Case> cases = {
      {"name unchanged", "oname", "Acme", {}, {}, ""},
      {"name of blanks", "oname", "   ", {}, {}, ""},
      {"name trimmed", "oname", " Acme Ltd ", {}, {"UpdateOrg(Acme Ltd,)"}, ""},
      {"name refused", "oname", "x", Refused(400, "bad"), {"UpdateOrg(x,)"},
       "A name is 1 to 40 letters"},
      {"tag refused", "otag", "com", Refused(400, "bad"), {"UpdateOrg(,com)"},
       "A tag is 1–32 lowercase letters, digits or -, and cannot be a real top-level domain "
       "(kim, com …)"},
      {"tag clash", "otag", "zed", Refused(409, "clash"), {"UpdateOrg(,zed)"},
       "An organisation's tag can equal only an admin's own tag — change one of them first"},
      {"own tag taken", "mytag", "zed", Refused(409, "that tag is taken"), {"SetMyTag(zed)"},
       "Someone else has that tag"},
      {"own tag unchanged", "mytag", "mine", {}, {}, ""},
  };
  for (const Case& c : cases) {
    Fixture f(WithOrgs({kAcme}, "acc-1"));
    OpenManage(f);
    f.d.Take();
    f.d.Fail("UpdateOrg", c.fail);
    f.d.Fail("SetMyTag", c.fail);
    f.a->stack.back().cur = c.row;
    f.Key(kEnter);
    ASSERT_NE(f.a->form, nullptr) << c.name;
    f.a->form->value = c.typed;
    f.Key(kEnter);
    EXPECT_EQ(f.d.CallsBut("Fetch"), c.calls) << c.name;
    EXPECT_EQ(f.a->strip, c.strip) << c.name;
  }
}

TEST(ManagePage, JoinLinkAfterNaming) {
  Fixture f(WithOrgs({{"acc-1", "", "admin", "", ""}}, "acc-1"));
  f.d.Fail("CreateJoinLink", Refused(409, "name the organisation first"));
  OpenManage(f);
  f.Draw();
  EXPECT_EQ(f.Top().cur, "newlink");
  f.Key(kEnter);
  ASSERT_NE(f.a->modal, nullptr);
  EXPECT_THAT(f.a->modal->buttons, ElementsAre("As member", "As admin", "Cancel"));
  EXPECT_EQ(f.a->modal->focus, 0);
  f.Keys({K(display::kKeyRight), kEnter});
  ASSERT_NE(f.a->form, nullptr);
  EXPECT_EQ(f.a->form->title, "Name the organisation");
  EXPECT_EQ(f.a->strip, "");
  // Blanks do nothing; a name makes the link with it.
  f.Keys({R(' '), kEnter});
  EXPECT_EQ(f.a->form, nullptr);
  EXPECT_THAT(f.d.CallsBut("Fetch"),
              ElementsAre("JoinRequests()", "JoinLinks()", "CreateJoinLink(,admin)",
                          "JoinRequests()", "JoinLinks()"));
  f.d.Take();
  f.Draw();
  f.Key(kEnter);
  f.Keys({K(display::kKeyRight), kEnter});
  f.d.Fail("CreateJoinLink", base::Error());
  f.d.Answer("CreateJoinLink",
             client::JoinLink{"l9", "c9", "https://j.example/c9", "admin", {}, testing::Noon()});
  for (char c : std::string(" Acme ")) f.Key(R(static_cast<char32_t>(c)));
  f.Key(kEnter);
  EXPECT_THAT(f.d.CallsBut("Fetch"),
              ElementsAre("CreateJoinLink(,admin)", "JoinRequests()", "JoinLinks()",
                          "CreateJoinLink(Acme,admin)", "JoinRequests()", "JoinLinks()"));
  ASSERT_NE(f.a->modal, nullptr);
  EXPECT_EQ(f.a->modal->q, "Join link");
  EXPECT_THAT(f.a->modal->note, HasSubstr("https://j.example/c9"));
  EXPECT_THAT(f.a->modal->buttons, ElementsAre("Close"));
  EXPECT_FALSE(f.a->modal->qr.empty());
  EXPECT_THAT(f.Text(), HasSubstr("Join link"));
  f.Key(kEnter);
  EXPECT_EQ(f.a->modal, nullptr);
}

}  // namespace
}  // namespace vantrel::settingstui
