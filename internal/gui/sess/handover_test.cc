// Handing sessions over and standing them up again, on stand-in terminals that record what the
// child is sent: the order and numbers, the replay and what it must not reach, the tail's
// length, partial failures, and the hand-over file's shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/gui/sess/handoff.h"
#include "internal/gui/sess/sess_fixture_test.h"

namespace vantrel::sess {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HandoverTest : public SessTest {
 protected:
  void TearDown() override {
    for (const auto& m : resumed_) {
      std::vector<std::shared_ptr<Session>> all;
      for (const Info& i : m->List()) {
        if (auto s = m->Get(i.id)) all.push_back(s);
      }
      m->CloseAll();
      for (const auto& s : all) EXPECT_TRUE(s->Dead().WaitFor(base::testwait::kPatience));
    }
    SessTest::TearDown();
  }
  std::shared_ptr<Manager> Resumed(const Handoff& t, const std::vector<pty::Ticket>& tickets,
                                   base::Error* err = nullptr) {
    auto [m, e] = Manager::Resume(t, tickets, Deps());
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Message();
    }
    if (m) resumed_.push_back(m);
    return m;
  }
  // The stand-in a resumed session runs on.
  std::shared_ptr<FakePty> FindAdopted(const Session& s) {
    std::lock_guard lock(mu_);
    for (const auto& a : adopted_) {
      if (a.get() == &SessionTestPeer::Terminal(const_cast<Session&>(s))) return a;
    }
    return nullptr;
  }
  static std::vector<std::string> Ids(const Manager& m) {
    std::vector<std::string> ids;
    for (const Info& i : m.List()) ids.push_back(i.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::string LogWith(std::string_view prefix) const {
    for (const std::string& m : Messages()) {
      if (m.starts_with(prefix)) return m;
    }
    return "";
  }

  std::vector<std::shared_ptr<Manager>> resumed_;
};

// s10 sorts before s2; both come back with their ids and numbers, and the next session gets the
// number after the last one given out. A resumed session's fallback title names its id.
TEST_F(HandoverTest, HandsOverInIdOrderAndStandsUpAgain) {
  // In "/": no folder name to title the sessions with.
  Options root;
  root.dir = "/";
  for (int i = 0; i < 10; ++i) Open(root);
  for (int i = 3; i <= 9; ++i) {
    ASSERT_FALSE(mgr_->Close(base::Sprintf("s%d", i)));
    ASSERT_TRUE(opened_[static_cast<size_t>(i - 1)]->Dead().WaitFor(base::testwait::kPatience));
  }
  EXPECT_EQ(mgr_->Get("s2")->Info().name, "셸 2");
  mgr_->SetLayout("h:s1,s2");
  Output(*opened_[1], *Fake(1), "two\r\n");

  auto [table, tickets, err] = mgr_->Handover();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(table.sessions.size(), 3u);
  EXPECT_EQ(table.sessions[0].id, "s1");
  EXPECT_EQ(table.sessions[1].id, "s10");
  EXPECT_EQ(table.sessions[2].id, "s2");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(table.sessions[i].fd, static_cast<int64_t>(i));
  EXPECT_EQ(tickets[1].master, 10);
  EXPECT_EQ(table.seq, 10);
  EXPECT_EQ(table.layout, "h:s1,s2");
  EXPECT_TRUE(mgr_->List().empty());
  EXPECT_EQ(Count("sess: let go sid=s10 - handed over"), 1);
  // The raw log's line comes at every reader's end, a hand-over's too.
  EXPECT_EQ(Count("sess: raw sid=s2 total=5 kept=5 dropped=0 cap=2097152"), 1);
  EXPECT_EQ(Count("sess: handed over sid=s2 pid=1 raw=5"), 1);
  EXPECT_EQ(Count("sess: shell ended sid=s2 read=file already closed"), 0);

  auto m = Resumed(table, tickets);
  ASSERT_TRUE(m);
  EXPECT_EQ(Ids(*m), (std::vector<std::string>{"s1", "s10", "s2"}));
  EXPECT_EQ(m->Layout(), "h:s1,s2");
  EXPECT_EQ(m->Get("s2")->Info().name, "셸 s2");
  EXPECT_TRUE(ScreenShows(*m->Get("s2"), "two"));
  auto next = m->Open({});
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->ID(), "s11");
}

// The replayed tail's queries are answered into nothing; a query after the marker is answered.
// A clipboard set in the tail is not taken again, and protocol changes in it leave the recorded
// keyboard state as it was.
TEST_F(HandoverTest, ReplayReachesNeitherTheChildNorTheSessionState) {
  auto s = Open();
  Output(*s, *Fake(0), "hello\x1b[c\x1b[6n\x1b]52;c;SElE\x07");
  Output(*s, *Fake(0), "\x1b[>1u\x1b[>3u\x1b[>7u\x1b[<u");
  EXPECT_TRUE(base::testwait::Eventually([&] { return !Fake(0)->Sent().empty(); }));
  EXPECT_EQ(s->ClipNow(), 1);
  EXPECT_EQ(SessionTestPeer::Keys(*s).kitty, (std::vector<int>{1, 3}));

  auto [table, tickets, err] = mgr_->Handover();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(table.sessions[0].keys.kitty, (std::vector<int>{1, 3}));
  auto m = Resumed(table, tickets);
  ASSERT_TRUE(m);
  auto r = m->Get("s1");
  ASSERT_TRUE(r);
  auto child = FindAdopted(*r);
  ASSERT_TRUE(child);
  EXPECT_TRUE(ScreenShows(*r, "hello"));
  EXPECT_EQ(r->ClipNow(), 0);
  EXPECT_EQ(SessionTestPeer::Keys(*r).kitty, (std::vector<int>{1, 3}));
  // A query now is answered, and it is the first thing the child gets.
  Output(*r, *child, "\x1b[6n");
  ASSERT_TRUE(base::testwait::Eventually([&] { return !child->Sent().empty(); }));
  EXPECT_EQ(child->Sent(), "\x1b[1;6R");
  // The keyboard state is attached: a push now counts.
  Output(*r, *child, "\x1b[>5u");
  EXPECT_EQ(SessionTestPeer::Keys(*r).kitty, (std::vector<int>{1, 3, 5}));
  EXPECT_THAT(LogWith("sess: resumed sid=s1 pid=1 80x24 raw="), HasSubstr("raw="));
}

// An 80 x 24 session replays its newest 15360 bytes, or the whole chunk in which that cut falls
// when the chunk switches screens.
TEST_F(HandoverTest, ReplaysTheNewestCellsTimesEight) {
  const std::string line = std::string(999, 'x') + "\n";
  auto plain = Open();
  for (int i = 0; i < 40; ++i) Output(*plain, *Fake(0), line);
  auto flips = Open();
  for (int i = 0; i < 20; ++i) Output(*flips, *Fake(1), line);
  // 2000 bytes that switch to the alternate screen in their middle, then 14 plain chunks: the
  // cut at 15360 from the end falls 1360 bytes into them.
  Output(*flips, *Fake(1), std::string(1000, 'y') + "\x1b[?1049h" + std::string(992, 'z'));
  for (int i = 0; i < 14; ++i) Output(*flips, *Fake(1), line);

  auto [table, tickets, err] = mgr_->Handover();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(Resumed(table, tickets));
  EXPECT_EQ(Count("sess: resumed sid=s1 pid=1 80x24 raw=15360"), 1) << LogWith("sess: resumed");
  EXPECT_EQ(Count("sess: resumed sid=s2 pid=1 80x24 raw=16000"), 1) << LogWith("sess: resumed");
}

// A record whose ticket is missing fails alone; the others stand up.
TEST_F(HandoverTest, MissingTicketFailsAlone) {
  Open();
  Open();
  auto [table, tickets, err] = mgr_->Handover();
  ASSERT_FALSE(err);
  table.sessions[0].fd = 7;
  base::Error resume_err;
  auto m = Resumed(table, tickets, &resume_err);
  ASSERT_TRUE(m);
  EXPECT_EQ(resume_err.Message(), "sess: 다시 못 세운 세션 1 개: [s1: fd 7 가 없다]");
  EXPECT_EQ(Ids(*m), std::vector<std::string>{"s2"});

  table.version = 2;
  auto [none, version_err] = Manager::Resume(table, tickets, Deps());
  EXPECT_FALSE(none);
  EXPECT_EQ(version_err.Message(), "sess: 넘긴 표의 모양 2 를 모른다(이 판은 1)");
}

// A console that refuses to be released stops the hand-over at the second of three sessions;
// standing the released one up in the same manager leaves all three reachable.
TEST_F(HandoverTest, StopAtASessionThatStaysLeavesEveryOneReachable) {
  refuse_ = {2};
  Open();
  Open();
  Open();
  auto [table, tickets, err] = mgr_->Handover();
  EXPECT_EQ(err.Message(), "sess: s2 를 못 놓았다: this one stays");
  ASSERT_EQ(table.sessions.size(), 1u);
  EXPECT_EQ(table.sessions[0].id, "s1");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(Ids(*mgr_), (std::vector<std::string>{"s2", "s3"}));

  ASSERT_FALSE(mgr_->ResumeInto(table, tickets));
  EXPECT_EQ(Ids(*mgr_), (std::vector<std::string>{"s1", "s2", "s3"}));
  auto s1 = mgr_->Get("s1");
  auto child = FindAdopted(*s1);
  ASSERT_TRUE(child);
  Output(*s1, *child, "back\r\n");
  EXPECT_TRUE(ScreenShows(*s1, "back"));
  EXPECT_EQ(mgr_->Open({}).value()->ID(), "s4");
  opened_.push_back(s1);
  opened_.push_back(mgr_->Get("s4"));
}

// The hand-over file: compact, in the fixed key order, with the omit rules and null for empty
// lists; read back it gives the same table.
TEST(HandoffFile, GoldenAndRoundTrip) {
  EXPECT_EQ(HandoffFileJson(Handoff{}, {}),
            R"({"table":{"v":1,"seq":0,"sessions":null},"tickets":[]})");
  auto empty = ParseHandoffFile(R"({"table":{"v":1,"seq":3,"sessions":null},"tickets":null})");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->table.sessions.empty());
  EXPECT_TRUE(empty->tickets.empty());
  EXPECT_EQ(empty->table.seq, 3);

  Handoff t;
  t.seq = 12;
  t.layout = "v:s2,s12";
  HandoffSession a;
  a.id = "s12";
  a.cols = 80;
  a.rows = 24;
  a.pid = 4242;
  a.fd = 0;
  a.curvis = false;
  HandoffSession b;
  b.id = "s2";
  b.label = "build";
  b.dir = "/home/u/src";
  b.cols = 100;
  b.rows = 30;
  b.shared = true;
  b.pid = 77;
  b.fd = 1;
  b.raw.chunks = {"ab\x1b[?1049h", std::string("\0\xff", 2)};
  b.raw.alt = {ChunkAlt{false, true}, ChunkAlt{true, false}};
  b.raw.cap = 1 << 20;
  b.raw.total = 500;
  b.raw.dropped = 488;
  b.raw.sizes = {SizeMark{400, 100, 30}};
  b.modes = {vt::ModeEntry{1049, true, 1}, vt::ModeEntry{4, false, 2}};
  b.keys = KeysHandoff{{1, 3}, 2, true};
  b.screens = ScreensHandoff{vt::ScreenSnap{{"main"}, {true}, 3, 0, false},
                             vt::ScreenSnap{{"alt"}, {}, 0, 1, true}, true};
  t.sessions = {a, b};
  const std::vector<pty::Ticket> tickets = {{3, 4, 900, 4242}, {5, 6, 901, 77}};
  const std::string want =
      R"({"table":{"v":1,"seq":12,"layout":"v:s2,s12","sessions":[)"
      R"({"id":"s12","cols":80,"rows":24,"pid":4242,"fd":0,"raw":{"chunks":null,"alt":null,)"
      R"("total":0,"dropped":0},"keys":{},"curvis":false},)"
      R"({"id":"s2","label":"build","dir":"/home/u/src","cols":100,"rows":30,"shared":true,)"
      R"("pid":77,"fd":1,"raw":{"chunks":["YWIbWz8xMDQ5aA==","AP8="],"alt":[{"f":true},{"s":true}],)"
      R"("cap":1048576,"total":500,"dropped":488,"sizes":[{"at":400,"cols":100,"rows":30}]},)"
      R"("modes":[{"n":1049,"dec":true,"set":1},{"n":4,"set":2}],)"
      R"("keys":{"kitty":[1,3],"other":2,"win32":true},"curvis":true,)"
      R"("screens":{"main":{"lines":["main"],"wrapped":[true],"x":3,"y":0},)"
      R"("alt":{"lines":["alt"],"x":0,"y":1,"hidden":true},"on_alt":true}}]},)"
      R"("tickets":[{"master":3,"status":4,"keeper":900,"pid":4242},)"
      R"({"master":5,"status":6,"keeper":901,"pid":77}]})";
  const std::string got = HandoffFileJson(t, tickets);
  EXPECT_EQ(got, want);
  auto back = ParseHandoffFile(got);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->table, t);
  EXPECT_EQ(back->tickets, tickets);

  auto bad = ParseHandoffFile(R"({"table":{"v":1,"sessions":[{"id":"s1","raw":{"chunks":["!"]}}]}})");
  EXPECT_FALSE(bad);
}

// The raw log's copy rebuilds the same log: chunks, marks, totals and sizes.
TEST(RawHandoffTest, RebuildsTheSameLog) {
  RawLog log(64);
  log.MarkSize(80, 24);
  for (int i = 0; i < 10; ++i) {
    log.Add(std::string(10, static_cast<char>('a' + i)));
    log.MarkAlt(i % 3 == 0, i == 7);
    if (i == 8) log.MarkSize(40, 12);
  }
  const RawHandoff h = log.Handoff();
  EXPECT_EQ(h.chunks.size(), 6u);
  EXPECT_EQ(h.total, 100);
  EXPECT_EQ(h.dropped, 40);
  const RawLog back = RawLog::FromHandoff(h);
  EXPECT_EQ(back.Handoff(), h);
  EXPECT_EQ(back.Bytes(), log.Bytes());
  EXPECT_EQ(back.TailAlt(25).bytes, log.TailAlt(25).bytes);
  EXPECT_EQ(back.TailAlt(25).alt, log.TailAlt(25).alt);
  EXPECT_EQ(back.SizesIn(70, 100), log.SizesIn(70, 100));
}

// Markers are 49 bytes, framed by NULs, and differ each time.
TEST(NewMarkerTest, Shape) {
  const std::string m = NewMarker();
  ASSERT_EQ(m.size(), 49u);
  EXPECT_EQ(m.substr(0, 16), std::string("\0vantrel-resume-", 16));
  EXPECT_EQ(m.back(), '\0');
  EXPECT_EQ(m.substr(16, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(NewMarker(), m);
}

}  // namespace
}  // namespace vantrel::sess
