#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/context.h"
#include "base/eventually_test.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/doorbuild/doorbuild.h"
#include "internal/doorbuild/fakedoor_testing.h"
#include "internal/filesrpc/filesrpc.h"

namespace vantrel::doorbuild {
namespace {

using testing::FakeFiles;
using testing::FakeSess;

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/doorcheck-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Moves the file's modification time on by a second, keeping its size.
void Touch(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CheckTest, SessionServerVerdicts) {
  Dir dir;
  const std::string exe = dir / "vantrel-sess";
  const std::string sock = dir / "sess.sock";
  WriteFile(exe, "build one");
  const std::string disk = StampOf(exe);
  FakeSess fake(sock);
  fake.script().Answer("sess.build", base::json::Quote(disk));

  EXPECT_EQ(Check("sess", sock, exe), std::make_pair(Verdict("current"), std::string()));
  EXPECT_EQ(Decide("sess", sock, exe).first, "leave");

  // Same size, new time: the running server is now the older build.
  Touch(exe);
  EXPECT_EQ(Check("sess", sock, exe),
            std::make_pair(Verdict("stale"),
                           "running " + disk + " but the file on disk is " + StampOf(exe)));
  EXPECT_EQ(Decide("sess", sock, exe),
            std::make_pair(Decision("replace"),
                           "running " + disk + " but the file on disk is " + StampOf(exe)));

  // An empty stamp (a server that could not stamp itself) never matches.
  fake.script().Answer("sess.build", "\"\"");
  EXPECT_EQ(Check("sess", sock, exe).first, "stale");

  fake.script().Answer("sess.build", "42");
  auto [verdict, why] = Check("sess", sock, exe);
  EXPECT_EQ(verdict, "unknown");
  EXPECT_TRUE(why.starts_with("could not ask: the answer is not a stamp: ")) << why;
  EXPECT_EQ(Decide("sess", sock, exe).first, "leave");

  fake.script().On("sess.build", [](const std::vector<std::string>&) {
    return testing::Script::Reply{"null", "this session server does not know \"sess.build\""};
  });
  EXPECT_EQ(Check("sess", sock, exe),
            std::make_pair(Verdict("stale"),
                           std::string("it does not know the build question (an older build)")));

  fake.Stop();
  std::tie(verdict, why) = Check("sess", sock, exe);
  EXPECT_EQ(verdict, "unknown");
  EXPECT_TRUE(why.starts_with("could not ask: ")) << why;
  EXPECT_EQ(Decide("sess", sock, exe).first, "leave");

  EXPECT_EQ(Check("sess", sock, dir / "gone"),
            std::make_pair(Verdict("unknown"), "could not stat " + (dir / "gone")));
  EXPECT_EQ(Check("rd", sock, exe),
            std::make_pair(Verdict("unknown"), std::string("no build question for rd")));
}

TEST(CheckTest, SilentSessionServerIsLeftAfterThreeSeconds) {
  Dir dir;
  const std::string exe = dir / "vantrel-sess";
  WriteFile(exe, "x");
  FakeSess fake(dir / "sess.sock");
  fake.script().Hang("sess.build");
  base::VirtualClock clock;
  std::pair<Decision, std::string> got;
  base::TaskHandle t =
      base::Go("decide", [&] { got = Decide("sess", dir / "sess.sock", exe, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(10)));
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(t.JoinFor(std::chrono::milliseconds(50)));
  clock.Advance(std::chrono::milliseconds(1));
  t.Join();
  EXPECT_EQ(got, std::make_pair(Decision("leave"),
                                std::string("could not ask: sess.build: no answer in 3s")));
}

TEST(CheckTest, FileServerVerdicts) {
  Dir dir;
  const std::string exe = dir / "vantrel-files";
  const std::string sock = dir / "files.sock";
  WriteFile(exe, "files build");
  FakeFiles fake(sock);
  fake.script().Answer("files.build", base::json::Quote(StampOf(exe)));
  EXPECT_EQ(Check("files", sock, exe).first, "current");
  Touch(exe);
  EXPECT_EQ(Check("files", sock, exe).first, "stale");

  // An older file server refuses the question it does not know.
  fake.script().On("files.build", [](const std::vector<std::string>&) {
    return testing::Script::Reply{"null", "this file server does not know \"files.build\""};
  });
  EXPECT_EQ(Check("files", sock, exe),
            std::make_pair(Verdict("stale"),
                           std::string("it does not know the build question (an older build)")));
  fake.script().Answer("files.build", "{}");
  EXPECT_TRUE(Check("files", sock, exe).second.starts_with("could not ask: the answer is not a"));
}

TEST(CheckTest, SilentFileServerIsLeftAfterThreeSeconds) {
  Dir dir;
  const std::string exe = dir / "vantrel-files";
  WriteFile(exe, "x");
  FakeFiles fake(dir / "files.sock");
  fake.script().Hang("files.build");
  base::VirtualClock clock;
  std::pair<Verdict, std::string> got;
  base::TaskHandle t =
      base::Go("check", [&] { got = Check("files", dir / "files.sock", exe, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(10)));
  clock.Advance(askTimeout);
  t.Join();
  EXPECT_EQ(got.first, "unknown");
  EXPECT_TRUE(got.second.starts_with("could not ask: ")) << got.second;
}

// The real file server, run from a copy of its executable so that the test may touch it.
TEST(CheckTest, RealFileServerTurnsStaleWhenItsFileIsTouched) {
  Dir dir;
  const std::string exe = dir / "vantrel-files";
  std::filesystem::copy_file(VANTREL_FILES_PROGRAM, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  const std::string config = dir / "config";
  const std::string sock = config + "/files.sock";
  base::proc::Outcome out;
  base::TaskHandle run = base::Go("vantrel-files", [&] {
    base::proc::Options o;
    o.argv = {exe, "--config", config};
    o.timeout = std::chrono::seconds(120);
    out = base::proc::Run(base::Background(), o);
  });
  ASSERT_TRUE(base::testwait::Eventually([&] {
    auto c = base::net::Dial(base::Background(), "unix", sock);
    if (c) (void)(*c)->Close();
    return c.has_value();
  }));
  EXPECT_EQ(Check("files", sock, exe), std::make_pair(Verdict("current"), std::string()));
  Touch(exe);
  EXPECT_EQ(Check("files", sock, exe).first, "stale");
  EXPECT_EQ(Decide("files", sock, exe).first, "replace");
  (void)filesrpc::Call(
      base::Background(),
      [&](const base::Context& ctx) { return base::net::Dial(ctx, "unix", sock); }, "files.quit");
  run.Join();
  EXPECT_TRUE(out.Ok()) << out.err.Message() << out.stderr_data;
}

TEST(ReexecTest, SendsTheAbsolutePathAndPassesTheAnswerOn) {
  Dir dir;
  const std::string sock = dir / "sess.sock";
  FakeSess fake(sock);
  fake.script().Answer("sess.reexec", "\"ok\"");
  const std::string was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  base::Error err = Reexec(sock, "bin/../vantrel-sess");
  std::filesystem::current_path(was);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(fake.script().Calls(),
            std::vector<std::string>{"sess.reexec " + base::json::Quote(dir / "vantrel-sess")});

  // An older server does not know the question: its refusal comes back as it is.
  fake.script().On("sess.reexec", [](const std::vector<std::string>&) {
    return testing::Script::Reply{"null", "unknown method \"sess.reexec\""};
  });
  err = Reexec(sock, dir / "vantrel-sess");
  EXPECT_TRUE(sessrpc::IsFarRefusal(err));
  EXPECT_EQ(err.Message(), "unknown method \"sess.reexec\"");

  fake.script().Hang("sess.reexec");
  base::VirtualClock clock;
  base::TaskHandle t = base::Go("reexec", [&] { err = Reexec(sock, dir / "x", clock); });
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(10)));
  clock.Advance(askTimeout);
  t.Join();
  EXPECT_EQ(err.Message(), "sess.reexec: no answer in 3s");

  fake.Stop();
  EXPECT_TRUE(Reexec(sock, dir / "x"));
}

}  // namespace
}  // namespace vantrel::doorbuild
