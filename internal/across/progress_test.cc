#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "internal/across/across.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::across {
namespace {

using localfs::testing::TempDir;
using localfs::testing::WriteFile;
using namespace std::chrono_literals;

// Records what a Pusher delivers.
struct Screen {
  std::mutex mu;
  std::vector<Progress> got;
  std::function<void(const Progress&)> on;  // runs on the job's task, after recording
  Pusher::PushFunc fn() {
    return [this](const Progress& p) {
      {
        std::lock_guard lk(mu);
        got.push_back(p);
      }
      if (on) on(p);
    };
  }
  std::vector<std::string> states() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const Progress& p : got) {
      out.push_back(p.state + (p.name.empty() ? "" : ":" + p.name) +
                    (p.bytes > 0 ? "@" + std::to_string(p.bytes) : ""));
    }
    return out;
  }
};

TEST(ProgressTest, JsonForms) {
  Progress p{.id = 7,
             .state = "run",
             .dev = "local",
             .dst = "/d",
             .name = "a",
             .done = 1,
             .total = 2,
             .bytes = 3,
             .of = 4};
  EXPECT_EQ(ToJson(p),
            R"({"id":7,"state":"run","dev":"local","dst":"/d","name":"a","done":1,"total":2,)"
            R"("bytes":3,"of":4})");
  p.state = "ask";
  p.ask = Clash{.name = "a", .size = 1, .mtime = 2, .old_size = 3, .old_mtime = 4};
  EXPECT_EQ(
      ToJson(p),
      R"({"id":7,"state":"ask","dev":"local","dst":"/d","name":"a","done":1,"total":2,)"
      R"("bytes":3,"of":4,"ask":{"name":"a","size":1,"mtime":2,"old_size":3,"old_mtime":4}})");
}

// Byte reports go out at most one per 250 ms of the clock, counted across the files of a job;
// the first goes out at once, and state reports are never held back.
TEST(PusherTest, ByteReportsAreSpacedAcrossFiles) {
  base::VirtualClock clock;
  Screen screen;
  Pusher p(screen.fn(), 1, "local", "/d", clock);
  p.walked(2);
  counter a(&p, "a", 100);
  ASSERT_FALSE(a.Write("0123456789"));
  clock.Advance(249ms);
  ASSERT_FALSE(a.Write("0123456789"));
  p.finishedOne("a");
  counter b(&p, "b", 0);
  ASSERT_FALSE(b.Write("xx"));  // still within the tick begun by a
  clock.Advance(1ms);
  ASSERT_FALSE(b.Write("xx"));
  b.sized(9);
  b.sized(12);  // only the first size learned counts
  clock.Advance(250ms);
  ASSERT_FALSE(b.Write("x"));
  EXPECT_EQ(screen.states(),
            (std::vector<std::string>{"run", "run:a@10", "run:a", "run:b@4", "run:b@5"}));
  std::lock_guard lk(screen.mu);
  EXPECT_EQ(screen.got[1].of, 100);
  EXPECT_EQ(screen.got[3].of, 0);
  EXPECT_EQ(screen.got[4].of, 9);
  EXPECT_EQ(screen.got[4].done, 1);
  EXPECT_EQ(screen.got[4].total, 2);
}

// A local job of one file of three reads, all at one instant of the clock: one byte report.
TEST(PusherTest, OneFileJobReportsInOrder) {
  TempDir d;
  WriteFile(d / "big", std::string(600 << 10, 'b'));
  localfs::testing::MakeDir(d / "to");
  base::VirtualClock clock;
  Screen screen;
  Pusher p(screen.fn(), 3, "local", d / "to", clock);
  Doors doors([](const std::string&) -> base::Result<filesrpc::DialFunc> {
    return base::Fail(base::NewError("no devices here"));
  });
  Ran r = across::Run(base::Background(), doors,
                      {.From = "local", .Paths = {d / "big"}, .To = "local", .Dst = d / "to"}, &p);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(screen.states(),
            (std::vector<std::string>{"walk", "run", "run:big@262144", "run:big", "end"}));
  std::lock_guard lk(screen.mu);
  EXPECT_EQ(screen.got[1].total, 1);
  EXPECT_EQ(screen.got[2].of, 600 << 10);
  EXPECT_EQ(screen.got[3].done, 1);
}

TEST(PusherTest, QuestionsAndAnswers) {
  Screen screen;
  Pusher p(screen.fn(), 1, "dev", "/d");
  const Clash clash{.name = "f", .size = 1};
  EXPECT_FALSE(p.Answer("maybe"));
  EXPECT_FALSE(p.Answer(kSkip));  // nothing pending: refused, and not kept for later

  // The first answer to a question is taken; a second while it waits is refused.
  std::vector<bool> delivered;
  screen.on = [&](const Progress& pr) {
    if (pr.state != "ask") return;
    delivered.push_back(p.Answer("maybe"));
    delivered.push_back(p.Answer(kOverwrite));
    delivered.push_back(p.Answer(kCancel));
  };
  base::Result<Choice> c = p.ask(base::Background(), clash);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, kOverwrite);
  EXPECT_EQ(delivered, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(p.Answer(kSkip));  // the question has closed
  {
    std::lock_guard lk(screen.mu);
    ASSERT_EQ(screen.got.size(), 1u);
    EXPECT_EQ(screen.got[0].name, "f");
    ASSERT_TRUE(screen.got[0].ask.has_value());
    EXPECT_EQ(*screen.got[0].ask, clash);
  }

  // A question that the job's end interrupts gives the context's error.
  screen.on = nullptr;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  screen.on = [&, cancel = cancel](const Progress&) { cancel(); };
  c = p.ask(ctx, clash);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), base::kCanceled));

  Pusher silent(nullptr, 1, "dev", "/d");
  c = silent.ask(base::Background(), clash);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "물을 화면이 없습니다");
  EXPECT_FALSE(Answer(nullptr, kSkip));
}

TEST(ClashInfoTest, FactsOfBothSidesAndCaseCounts) {
  TempDir d;
  WriteFile(d / "src.txt", "12345");
  localfs::testing::MakeDir(d / "to");
  WriteFile(d / "to/Src.txt", "12");
  localfs::testing::MakeDir(d / "to/dir");
  Doors doors([](const std::string&) -> base::Result<filesrpc::DialFunc> {
    return base::Fail(base::NewError("no devices here"));
  });
  ClashFacts f =
      clashInfo(base::Background(), doors, "local", "local", d / "src.txt", d / "to/src.txt");
  EXPECT_EQ(f.clash.name, "src.txt");
  EXPECT_EQ(f.clash.size, 5);
  EXPECT_GT(f.clash.mtime, 0);
  EXPECT_EQ(f.clash.old_size, 0);  // Src.txt is another name
  EXPECT_EQ(f.clash.old_mtime, 0);
  EXPECT_FALSE(f.dst_dir);
  f = clashInfo(base::Background(), doors, "local", "local", d / "src.txt", d / "to/Src.txt");
  EXPECT_EQ(f.clash.old_size, 2);
  f = clashInfo(base::Background(), doors, "local", "local", d / "src.txt", d / "to/dir");
  EXPECT_TRUE(f.dst_dir);
}

}  // namespace
}  // namespace vantrel::across
