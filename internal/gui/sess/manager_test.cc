#include "internal/gui/sess/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/gui/sess/sess_fixture_test.h"

namespace vantrel::sess {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

Options Sized(std::string dir, int cols, int rows) {
  Options o = Program("", {}, std::move(dir));
  o.cols = cols;
  o.rows = rows;
  return o;
}

class ManagerTest : public SessTest {};

// The table's life as one script: numbers, a failed open, ends, lookups and closes.
TEST_F(ManagerTest, Table) {
  struct Step {
    std::string op;    // open, fail, end, busy, close, idle
    std::string arg;   // the session id, or the program in front for busy
    std::string want;  // the new id, the error text, or "closed" / "kept"
  };
  const Step steps[] = {
      {"open", "", "s1"},
      {"open", "", "s2"},
      {"fail", "", "pty: \"/no/such/program\" 를 못 찾았다: no such file"},
      {"end", "s1", ""},
      {"open", "", "s3"},
      {"close", "nope", "sess: \"nope\" 를 모른다"},
      {"idle", "nope", "sess: \"nope\" 를 모른다"},
      {"busy", "s2", "sleep"},
      {"idle", "s2", "kept"},
      {"busy", "s2", ""},
      {"idle", "s2", "closed"},
      {"close", "s3", ""},
  };
  std::vector<std::shared_ptr<Session>> sessions;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.op + " " + st.arg);
    if (st.op == "open") {
      auto s = Open();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->ID(), st.want);
      EXPECT_EQ(mgr_->Get(st.want), s);
      sessions.push_back(s);
    } else if (st.op == "fail") {
      auto s = mgr_->Open(Program("/no/such/program", {}));
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), st.want);
    } else if (st.op == "end") {
      auto s = mgr_->Get(st.arg);
      ASSERT_TRUE(s);
      ASSERT_FALSE(SessionTestPeer::Terminal(*s).Close());  // the child went away
      ASSERT_TRUE(s->Dead().WaitFor(base::testwait::kPatience));
      EXPECT_EQ(mgr_->Get(st.arg), nullptr);
    } else if (st.op == "busy") {
      static_cast<FakePty&>(SessionTestPeer::Terminal(*mgr_->Get(st.arg))).SetForeground(st.want);
    } else if (st.op == "close") {
      const base::Error err = mgr_->Close(st.arg);
      EXPECT_EQ(err ? err.Message() : "", st.want);
    } else if (st.op == "idle") {
      auto [closed, err] = mgr_->CloseIfIdle(st.arg);
      if (st.want == "kept" || st.want == "closed") {
        EXPECT_FALSE(err);
        EXPECT_EQ(closed, st.want == "closed");
      } else {
        EXPECT_FALSE(closed);
        EXPECT_EQ(err ? err.Message() : "", st.want);
      }
    }
  }
  for (const auto& s : sessions) EXPECT_TRUE(s->Dead().WaitFor(base::testwait::kPatience));
  EXPECT_TRUE(mgr_->List().empty());
  const std::vector<std::string> lines = Messages();
  for (const std::string& want :
       {"sess: opened sid=s1 80x24 dir=" + configs_[0].dir,
        std::string("sess: close asked for an unknown sid=nope"),
        std::string("sess: close(idle) asked for an unknown sid=nope"),
        std::string("sess: close(idle) refused sid=s2 busy=sleep"),
        std::string("sess: close asked sid=s2 (idle)"), std::string("sess: close asked sid=s3")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
}

TEST_F(ManagerTest, ListLayoutAndDefaults) {
  EXPECT_EQ(mgr_->RawCap(), kDefaultRawCap);
  EXPECT_EQ(mgr_->ScrollChunk(), 262144);
  mgr_->SetRawCap(4096);
  mgr_->SetScrollChunk(-1);
  EXPECT_EQ(mgr_->RawCap(), 4096);
  EXPECT_EQ(mgr_->ScrollChunk(), 262144);

  auto a = Open(Sized("/tmp/work/", 100, 30));
  auto b = Open(Program("", {}, "/srv"));
  EXPECT_EQ(configs_[0].cols, 100);
  EXPECT_EQ(configs_[1].cols, 80);
  EXPECT_EQ(configs_[1].rows, 24);
  EXPECT_EQ(configs_[1].dir, "/srv");
  b->SetLabel("build");
  EXPECT_THAT(mgr_->List(),
              UnorderedElementsAre(Info{"s1", "work", "/tmp/work/", 100, 30, true, false},
                                   Info{"s2", "build", "/srv", 80, 24, true, false}));
  // The raw log takes the limit in force when the session opened.
  Output(*a, *Fake(0), std::string(3000, 'x'));
  Output(*a, *Fake(0), std::string(3000, 'y'));
  EXPECT_EQ(a->Dump().b, std::string(3000, 'y'));

  EXPECT_EQ(mgr_->Layout(), "");
  mgr_->SetLayout("{\"split\":1}");
  EXPECT_EQ(mgr_->Layout(), "{\"split\":1}");
}

TEST_F(ManagerTest, OpenWithoutFolderStartsAtHome) {
  if (::getenv("HOME") == nullptr) GTEST_SKIP() << "HOME is not set";
  Open();
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0].dir, std::string(::getenv("HOME")));
  EXPECT_TRUE(configs_[0].env.empty());
}

// One subscriber reads nothing, another reads every notice.
TEST_F(ManagerTest, SlowSubscriberLosesNoticesAlone) {
  auto s = Open();
  Manager::Subscription slow = mgr_->Changes();
  Manager::Subscription quick = mgr_->Changes();
  constexpr int kNotices = 100;
  for (int i = 0; i < kNotices; ++i) {
    s->SetLabel("label " + std::to_string(i));
    auto c = quick.changes->TryRecv();
    ASSERT_TRUE(c.has_value()) << i;
    EXPECT_EQ(*c, (Change{"s1", false}));
  }
  EXPECT_EQ(slow.changes->Len(), kChangeQueue);
  EXPECT_EQ(Count("sess: renamed sid=s1 - dropped by 1 window(s)"),
            kNotices - static_cast<int>(kChangeQueue));

  slow.cancel();
  slow.cancel();
  EXPECT_TRUE(slow.changes->Closed());
  // The notices it kept can still be read; nothing more arrives.
  int kept = 0;
  while (slow.changes->TryRecv()) ++kept;
  EXPECT_EQ(kept, static_cast<int>(kChangeQueue));

  ASSERT_FALSE(mgr_->Close("s1"));
  ASSERT_TRUE(s->Dead().WaitFor(base::testwait::kPatience));
  EXPECT_EQ(quick.changes->TryRecv(), (Change{"s1", true}));
  EXPECT_EQ(Count("sess: gone sid=s1 - told 1 window(s), dropped 0"), 1);
  EXPECT_FALSE(slow.changes->TryRecv().has_value());
  quick.cancel();

  // A notice of a new session is "born".
  Manager::Subscription third = mgr_->Changes();
  Open();
  EXPECT_EQ(third.changes->TryRecv(), (Change{"s2", false}));
  third.cancel();
}

}  // namespace
}  // namespace vantrel::sess
