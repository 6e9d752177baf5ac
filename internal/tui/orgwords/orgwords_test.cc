#include "internal/tui/orgwords/orgwords.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/local_zone_test.h"
#include "internal/daemon/ipc/errors.h"

namespace vantrel::orgwords {
namespace {

screen::Seat seat(std::string id, std::string name, std::string role = "member",
                  std::string tag = "") {
  return screen::Seat{std::move(id), std::move(name), std::move(role), "org", std::move(tag)};
}

screen::Device device(std::string name, bool self = false, std::string tag = "") {
  screen::Device d;
  d.name = std::move(name);
  d.self = self;
  d.tag = std::move(tag);
  return d;
}

base::Error refusal(int status, std::string text = "refused") {
  return base::MakeError<ipc::OrgRefusal>(status, std::move(text));
}

TEST(OrgWords, WithoutAnOrganisationBlock) {
  W w{"en", nullptr};
  EXPECT_EQ(w.Line(), "");
  EXPECT_FALSE(w.Listed());
  EXPECT_FALSE(w.Admin());
  EXPECT_FALSE(w.Current());
  EXPECT_FALSE(w.Seat("acme"));
  EXPECT_EQ(w.PendingName("acme"), "My organisation");
  EXPECT_EQ(w.Twin(seat("a", "", "admin", "t")), "");
  EXPECT_EQ(w.MyTagHint({device("laptop", true)}), "Others see: laptop.");
  EXPECT_EQ(w.Label(seat("a", "Acme")), "Acme");
}

TEST(OrgWords, NamesLabelsAndRoles) {
  screen::Orgs o;
  o.current = "a";
  o.seats = {seat("a", "", "admin", "a"), seat("b", "", "member", "b"), seat("c", "Acme"),
             seat("d", "Acme", "member", "dd"), seat("e", "Solo", "member", "ss")};
  o.pending = {{"p", "Pending Co"}, {"q", ""}};
  W w{"en", &o};
  // Two unnamed organisations are alike: each shows its tag.
  EXPECT_EQ(w.Label(o.seats[0]), "My organisation a");
  EXPECT_EQ(w.Label(o.seats[1]), "My organisation b");
  // A shared name where the seat has no tag: the name alone; with a tag, the tag follows.
  EXPECT_EQ(w.Label(o.seats[2]), "Acme");
  EXPECT_EQ(w.Label(o.seats[3]), "Acme dd");
  // A tag without a twin stays out.
  EXPECT_EQ(w.Label(o.seats[4]), "Solo");
  EXPECT_EQ(w.PendingName("p"), "Pending Co");
  EXPECT_EQ(w.PendingName("q"), "My organisation");
  EXPECT_EQ(w.PendingName("zz"), "My organisation");
  EXPECT_EQ(w.Seat("c")->name, "Acme");
  EXPECT_EQ(w.Current()->account_id, "a");
  EXPECT_TRUE(w.Admin());
  EXPECT_EQ(w.Role("admin"), "admin");
  EXPECT_EQ(w.Role("Admin"), "member");
  EXPECT_EQ(w.Requests(3), "3 waiting");
  o.current = "c";
  EXPECT_FALSE(w.Admin());
  EXPECT_EQ((W{"ko", &o}.Name("")), "내 조직");
}

TEST(OrgWords, LineAndListed) {
  struct Case {
    std::string name;
    std::vector<screen::Seat> seats;
    std::vector<screen::PendingJoin> pending;
    std::string current;
    int64_t requests;
    std::string line;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"one seat, two waiting", {seat("a", "Acme")}, {}, "a", 2, "2 waiting", false},
      {"two seats, none waiting", {seat("a", "Acme"), seat("b", "Beta")}, {}, "a", 0, "Acme",
       true},
      {"two seats, three waiting", {seat("a", "Acme"), seat("b", "Beta")}, {}, "a", 3,
       "Acme · 3 waiting", true},
      {"current names neither, some waiting", {seat("a", "Acme"), seat("b", "Beta")}, {}, "x", 4,
       "4 waiting", true},
      {"current names neither, none waiting", {seat("a", "Acme"), seat("b", "Beta")}, {}, "x", 0,
       "", true},
      {"one seat and a pending join", {seat("a", "Acme")}, {{"p", "P"}}, "a", 0, "", true},
      {"one seat alone", {seat("a", "Acme")}, {}, "a", 0, "", false},
  };
  for (const Case& c : cases) {
    screen::Orgs o;
    o.seats = c.seats;
    o.pending = c.pending;
    o.current = c.current;
    o.requests = c.requests;
    W w{"en", &o};
    EXPECT_EQ(w.Line(), c.line) << c.name;
    EXPECT_EQ(w.Listed(), c.listed) << c.name;
  }
}

TEST(OrgWords, Move) {
  screen::Orgs o;
  o.seats = {seat("a", "Acme"), seat("b", "Beta")};
  W w{"en", &o};
  const std::string first = "This device (laptop) moves to Beta\nYour own devices stay connected";
  struct Case {
    std::string name;
    std::vector<screen::Device> devices;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"nobody tagged", {device("laptop", true), device("nas")}, first},
      {"this device's own tag is no cut",
       {device("laptop", true, "t"), device("nas", false, "t")},
       first + "\nCut off: nas"},
      {"three tagged",
       {device("a", false, "t"), device("laptop", true), device("b", false, "t"),
        device("c", false, "u")},
       first + "\nCut off: a, b, c"},
      {"five tagged",
       {device("a", false, "t"), device("b", false, "t"), device("c", false, "t"),
        device("d", false, "t"), device("e", false, "t"), device("laptop", true)},
       first + "\nCut off: a, b, c and 2 more"},
      {"no device is this one", {device("nas")},
       "This device (?) moves to Beta\nYour own devices stay connected"},
  };
  for (const Case& c : cases) {
    Question q = w.Move(c.devices, o.seats[1]);
    EXPECT_EQ(q.Q, "Move to Beta?") << c.name;
    EXPECT_EQ(q.Note, c.note) << c.name;
  }
}

TEST(OrgWords, JoinAndAnswer) {
  screen::Orgs o;
  o.seats = {seat("a", "Acme"), seat("b", "")};
  o.current = "a";
  W w{"en", &o};
  Question j = w.Join({"z", "Zeta"});
  EXPECT_EQ(j.Q, "Ask to join Zeta");
  EXPECT_EQ(j.Note,
            "Once an admin of Zeta approves, it appears among your organisations\n"
            "This device stays in Acme for now");
  EXPECT_EQ(w.Join({"z", ""}).Q, "Ask to join My organisation");
  o.current = "x";
  EXPECT_EQ(w.Join({"z", "Zeta"}).Note,
            "Once an admin of Zeta approves, it appears among your organisations\n"
            "This device stays in ? for now");

  o.current = "a";
  client::JoinRequest r{"r1", "x@y.z", "admin", std::nullopt};
  EXPECT_EQ(w.Answer(r).Q, "Join request from x@y.z");
  EXPECT_EQ(w.Answer(r).Note, "Joins Acme as an admin");
  r.role = "Admin";
  EXPECT_EQ(w.Answer(r).Note, "Joins Acme as a member");
  o.current = "x";
  EXPECT_EQ(w.Answer(r).Note, "Joins My organisation as a member");
}

TEST(OrgWords, ErrTriesItsRowsInOrder) {
  W w{"en", nullptr};
  const std::string failed = "The daemon did not take it: ";
  struct Case {
    std::string what;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"name", refusal(403), "Only an admin can do that"},
      {"join", refusal(403), "Only an admin can do that"},
      {"join", refusal(404),
       "This link no longer works — it may have been used already, expired (one day) or been "
       "revoked"},
      {"join", refusal(409), "You are already in that organisation"},
      {"move", refusal(409), "A shared machine cannot move"},
      {"tag", refusal(400),
       "A tag is 1–32 lowercase letters, digits or -, and cannot be a real top-level domain (kim, "
       "com …)"},
      {"mytag", refusal(400),
       "A tag is 1–32 lowercase letters, digits or -, and cannot be a real top-level domain (kim, "
       "com …)"},
      {"mytag", refusal(409, "that tag is taken"), "Someone else has that tag"},
      {"mytag", refusal(409, "other words"),
       "An organisation's tag can equal only an admin's own tag — change one of them first"},
      {"tag", refusal(409, "that tag is taken"),
       "An organisation's tag can equal only an admin's own tag — change one of them first"},
      {"name", refusal(400), "A name is 1 to 40 letters"},
      {"join", refusal(500, "server broke"), failed + "server broke"},
      {"move", refusal(404, "gone"), failed + "gone"},
      {"other", refusal(409, "clash"), failed + "clash"},
      {"other", refusal(403), "Only an admin can do that"},
      {"join", base::Join(base::NewError("first"), base::Errorf("wrapped: %w", refusal(404))),
       "This link no longer works — it may have been used already, expired (one day) or been "
       "revoked"},
      {"join", base::NewError("no daemon is listening"), failed + "no daemon is listening"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w.Err(c.what, c.err), c.want) << c.what << " " << c.err.Message();
  }
}

TEST(OrgWords, AgoTruncates) {
  W w{"en", nullptr};
  const base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  struct Case {
    int64_t seconds;
    std::string want;
  };
  const std::vector<Case> cases = {
      {-30, "just now"},   {0, "just now"},     {59, "just now"},     {60, "1 min ago"},
      {3599, "59 min ago"}, {3600, "1 h ago"},   {86399, "23 h ago"},  {86400, "1 d ago"},
      {86400 * 3 - 1, "2 d ago"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w.Ago(now, now - std::chrono::seconds(c.seconds)), c.want) << c.seconds;
  }
}

TEST(OrgWords, TagHints) {
  screen::Orgs o;
  o.tag = "kim";
  W w{"en", &o};
  const std::vector<screen::Device> devs = {device("laptop", true), device("build", false, "ci")};
  EXPECT_EQ(SharedExample(devs, ""), "host.");
  EXPECT_EQ(SharedExample(devs, "ci"), "build");
  EXPECT_EQ(SharedExample(devs, "qa"), "host.qa");
  EXPECT_EQ(w.TagHint(devs, ""), "Shared machines: host.");
  EXPECT_EQ(w.TagHint(devs, "ci"), "Shared machines: build");
  EXPECT_EQ(w.MyTagHint(devs), "Others see: laptop.kim");
  EXPECT_EQ(SelfName({device("nas")}), "");
}

class OrgLinkWords : public base::LocalZoneTest {};

TEST_F(OrgLinkWords, WhenAndTheLinkTexts) {
  SetZone("Asia/Seoul");
  // 7 March 2024, 05:05 UTC is 14:05 in Seoul.
  const base::Time t = base::Time(std::chrono::seconds(1709787900));
  EXPECT_EQ(When(t), "03/07 14:05");
  client::JoinLink l;
  l.link = "https://c.example/j/c0de";
  l.role = "admin";
  l.expires_at = t;
  W w{"en", nullptr};
  EXPECT_EQ(w.LinkNote(l),
            "Send it in a chat, or let a phone camera read it\nhttps://c.example/j/c0de\n"
            "Until 03/07 14:05 · joins as admin");
  l.role = "member";
  EXPECT_EQ(w.LinkRow(l), "member · until 03/07 14:05");
  SetZone("UTC");
  EXPECT_EQ(When(t), "03/07 05:05");
}

}  // namespace
}  // namespace vantrel::orgwords
