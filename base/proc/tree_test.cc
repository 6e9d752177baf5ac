#include "base/proc/tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/proc/proc.h"

namespace vantrel::base::proc {
namespace {

// The live sleeps whose command line holds `mark`.
int Marked(const std::string& mark) {
  int n = 0;
  for (const ProcStat& st : AllProcesses()) {
    if (Ended(st) || st.comm != "sleep") continue;
    auto cmdline = ReadFile("/proc/" + std::to_string(st.pid) + "/cmdline");
    if (cmdline && cmdline->find(mark) != std::string::npos) n++;
  }
  return n;
}

void KillMarked(const std::string& mark) {
  for (const ProcStat& st : AllProcesses()) {
    if (st.comm != "sleep") continue;
    auto cmdline = ReadFile("/proc/" + std::to_string(st.pid) + "/cmdline");
    if (cmdline && cmdline->find(mark) != std::string::npos) ::kill(st.pid, SIGKILL);
  }
}

// At the deadline the whole tree ends: a plain background child, one that left the group and
// session with setsid, and the program itself. Without the walk the setsid one lives on.
TEST(KillTree, DeadlineEndsChildrenThatLeftTheGroup) {
  for (bool tree : {true, false}) {
    SCOPED_TRACE(tree ? "kill_tree" : "group only");
    const std::string mark = Sprintf("97.%d%d", getpid(), tree ? 1 : 0);
    Options o;
    o.argv = {"/bin/sh", "-c",
              Sprintf("sleep %s & setsid sleep %s & echo started; sleep %s", mark, mark, mark)};
    o.timeout = std::chrono::milliseconds(500);
    o.wait_delay = std::chrono::milliseconds(200);
    o.kill_tree = tree;
    const Outcome out = proc::Run(Background(), o);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.stdout_data, "started\n");
    if (tree) {
      EXPECT_TRUE(testwait::Eventually([&] { return Marked(mark) == 0; }));
    } else {
      EXPECT_EQ(Marked(mark), 1);
      KillMarked(mark);
    }
  }
}

TEST(TreeMembers, FindsDescendantsAndTheGroupButNotTheRoot) {
  const std::string mark = Sprintf("98.%d", getpid());
  auto root =
      SpawnDetached({"/bin/sh", "-c", Sprintf("sleep %s & setsid sleep %s & wait", mark, mark)});
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(testwait::Eventually([&] { return Marked(mark) == 2; }));
  EXPECT_EQ(TreeMembers(root->Pid()).size(), 2u);
  // The detached root leads its own session and group: the scope adds nobody else.
  EXPECT_EQ(TreeMembers(root->Pid(), {.session = root->Pid(), .group = root->Pid()}).size(), 2u);
  KillTree(root->Pid());
  EXPECT_EQ(Marked(mark), 0);
  EXPECT_TRUE(ReadStat(root->Pid()).has_value());
  ASSERT_FALSE(root->Kill(SIGKILL));
  ASSERT_TRUE(root->Wait());
  EXPECT_FALSE(ReadStat(root->Pid()).has_value());
}

}  // namespace
}  // namespace vantrel::base::proc
