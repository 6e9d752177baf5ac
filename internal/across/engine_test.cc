#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/task.h"
#include "internal/across/across.h"
#include "internal/filesrpc/files_server_testing.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::across {
namespace {

using localfs::testing::MakeDir;
using localfs::testing::TempDir;
using localfs::testing::WriteFile;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Records the job's reports and answers its questions from a script.
struct Screen {
  std::mutex mu;
  std::vector<Progress> got;
  std::vector<Choice> script;
  std::function<void(const Progress&)> on;
  std::shared_ptr<Pusher> p;
  base::Clock* clock = &base::RealClock();
  int asked = 0;

  Pusher* pusher(const std::string& dev, const std::string& dst) {
    p = NewPusher(
        [this](const Progress& pr) {
          {
            std::lock_guard lk(mu);
            got.push_back(pr);
          }
          if (pr.state == "ask") {
            Choice c = asked < static_cast<int>(script.size()) ? script[asked] : kCancel;
            ++asked;
            EXPECT_TRUE(p->Answer(c));
          }
          if (on) on(pr);
        },
        1, dev, dst, *clock);
    return p.get();
  }
  std::vector<std::string> states() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const Progress& pr : got) {
      if (pr.bytes == 0) out.push_back(pr.state + (pr.name.empty() ? "" : ":" + pr.name));
    }
    return out;
  }
};

// Two file servers, devices "a" and "b", each on a config folder of its own; this machine is
// "local".
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new TempDir();
    a_ = new filesrpc::testing::FilesServer(*state_ / "a");
    b_ = new filesrpc::testing::FilesServer(*state_ / "b");
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete state_;
  }
  Doors doors_{[](const std::string& dev) -> base::Result<filesrpc::DialFunc> {
    if (dev == "a") return a_->dial();
    if (dev == "b") return b_->dial();
    return base::Fail(base::Errorf("no device %q", dev));
  }};
  TempDir d_;
  Screen screen_;
  base::Context ctx_ = base::Background();

  static TempDir* state_;
  static filesrpc::testing::FilesServer* a_;
  static filesrpc::testing::FilesServer* b_;
};
TempDir* EngineTest::state_;
filesrpc::testing::FilesServer* EngineTest::a_;
filesrpc::testing::FilesServer* EngineTest::b_;

TEST_F(EngineTest, NothingToDo) {
  Ran r = across::Run(ctx_, doors_, {.From = "local", .Paths = {"/x"}, .To = "a", .Dst = "  "},
                      screen_.pusher("a", ""));
  EXPECT_EQ(r.err.Message(), "받는 자리가 없습니다");
  EXPECT_TRUE(screen_.states().empty());
  r = across::Run(ctx_, doors_, {.From = "local", .Paths = {"", " "}, .To = "a", .Dst = d_.path()},
                  screen_.pusher("a", d_.path()));
  EXPECT_TRUE(base::Is(r.err, localfs::kErrNothingToDelete));
  EXPECT_EQ(r.err.Message(), "지울 것이 없다");
  EXPECT_EQ(screen_.states(), (std::vector<std::string>{"walk"}));
}

// Every road: a local folder pushed to one server, pulled back, relayed to the other and moved
// within one, with the byte counts and the files where they belong.
TEST_F(EngineTest, FourRoads) {
  MakeDir(d_ / "src");
  MakeDir(d_ / "src/sub");
  WriteFile(d_ / "src/a.txt", "alpha");
  WriteFile(d_ / "src/sub/b.txt", std::string(300 << 10, 'b'));
  for (const char* dir : {"on-a", "back", "on-b", "moved", "tmp"}) MakeDir(d_ / dir);

  Ran r = across::Run(ctx_, doors_,
                      {.From = "local", .Paths = {d_ / "src"}, .To = "a", .Dst = d_ / "on-a"},
                      screen_.pusher("a", d_ / "on-a"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(Read(d_ / "on-a/src/a.txt"), "alpha");
  EXPECT_EQ(Read(d_ / "on-a/src/sub/b.txt").size(), 300u << 10);
  // The plan is in pre-order, subfolders before files.
  EXPECT_EQ(screen_.states(),
            (std::vector<std::string>{"walk", "run", "run:b.txt", "run:a.txt", "end"}));

  r = across::Run(ctx_, doors_,
                  {.From = "a", .Paths = {d_ / "on-a/src"}, .To = "local", .Dst = d_ / "back"},
                  nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Read(d_ / "back/src/sub/b.txt"), Read(d_ / "src/sub/b.txt"));

  r = across::Run(ctx_, doors_,
                  {.From = "a",
                   .Paths = {d_ / "on-a/src"},
                   .To = "b",
                   .Dst = d_ / "on-b",
                   .TempDir = d_ / "tmp"},
                  nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Read(d_ / "on-b/src/a.txt"), "alpha");
  EXPECT_TRUE(Names(d_ / "tmp").empty());

  // A move between two places of one far device goes through here and deletes the source there.
  r = across::Run(ctx_, doors_,
                  {.From = "b",
                   .Paths = {d_ / "on-b/src"},
                   .To = "b",
                   .Dst = d_ / "moved",
                   .Move = true,
                   .TempDir = d_ / "tmp"},
                  nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(Read(d_ / "moved/src/sub/b.txt").size(), 300u << 10);
  EXPECT_FALSE(Exists(d_ / "on-b/src"));
  EXPECT_TRUE(Names(d_ / "tmp").empty());

  // A far path the server will not list is planned as a file and fails when fetched.
  r = across::Run(ctx_, doors_,
                  {.From = "a", .Paths = {d_ / "none"}, .To = "local", .Dst = d_ / "back"},
                  nullptr);
  ASSERT_NE(filesrpc::AsFar(r.err), nullptr) << r.err.Message();
  EXPECT_EQ(filesrpc::AsFar(r.err)->Code(), 404);
  EXPECT_FALSE(Exists(d_ / "back/none"));
}

// Copying into a folder of the same name merges; each taken name is a clash, settled by the
// script's answers or ending the job when no question may be asked.
TEST_F(EngineTest, ClashesAnsweredByScript) {
  MakeDir(d_ / "src");
  for (const char* f : {"1", "2", "3", "4"}) WriteFile(d_ / "src/" + f, std::string("new") + f);
  MakeDir(d_ / "dst");
  MakeDir(d_ / "dst/src");
  WriteFile(d_ / "dst/src/2", "old2");
  WriteFile(d_ / "dst/src/3", "old3");
  WriteFile(d_ / "dst/src/4", "old4");
  const Job job{.From = "local", .Paths = {d_ / "src"}, .To = "a", .Dst = d_ / "dst"};

  Ran r = across::Run(ctx_, doors_, job, screen_.pusher("a", job.Dst));
  EXPECT_EQ(r.files, 0);
  EXPECT_EQ(r.err.Message(),
            base::Sprintf("1 개까지 갔습니다 — open %s: file already exists", d_ / "dst/src/2"));
  EXPECT_NE(base::As<clashError>(r.err), nullptr);

  struct Case {
    std::vector<Choice> script;
    int asked;
    int64_t files;
    std::string two, three, four;
    bool stopped;
  } cases[] = {
      {{kSkip, kOverwrite, kSkip}, 3, 2, "old2", "new3", "old4", false},
      {{kSkipAll}, 1, 1, "old2", "old3", "old4", false},
      {{kOverwriteAll}, 1, 4, "new2", "new3", "new4", false},
      {{kOverwrite, kCancel}, 2, 0, "new2", "old3", "old4", true},
  };
  for (const Case& k : cases) {
    (void)unlink((d_ / "dst/src/1").c_str());
    for (const char* f : {"2", "3", "4"}) {
      (void)unlink((d_ / "dst/src/" + f).c_str());
      WriteFile(d_ / "dst/src/" + f, std::string("old") + f);
    }
    Screen screen;
    screen.script = k.script;
    Job asking = job;
    asking.Ask = true;
    r = across::Run(ctx_, doors_, asking, screen.pusher("a", job.Dst));
    EXPECT_EQ(screen.asked, k.asked);
    EXPECT_EQ(r.files, k.files);
    EXPECT_EQ(Read(d_ / "dst/src/2"), k.two);
    EXPECT_EQ(Read(d_ / "dst/src/3"), k.three);
    EXPECT_EQ(Read(d_ / "dst/src/4"), k.four);
    if (k.stopped) {
      EXPECT_EQ(r.err.Message(), "2 개까지 갔습니다 — 전송을 멈췄습니다");
      EXPECT_TRUE(base::Is(r.err, ErrStopped));
      EXPECT_EQ(screen.states().back(), "stop");
    } else {
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(screen.states().back(), "end");
    }
  }

  // A folder under the name is not asked about.
  MakeDir(d_ / "one");
  WriteFile(d_ / "one/x", "x");
  MakeDir(d_ / "dst/x");
  Screen screen;
  r = across::Run(
      ctx_, doors_,
      {.From = "local", .Paths = {d_ / "one/x"}, .To = "a", .Dst = d_ / "dst", .Ask = true},
      screen.pusher("a", job.Dst));
  EXPECT_EQ(screen.asked, 0);
  EXPECT_NE(base::As<clashError>(r.err), nullptr) << r.err.Message();
}

// A replacing send refused with 409 by a server that does not mention a folder is an old
// server that cannot replace.
TEST_F(EngineTest, OldServerCannotReplace) {
  auto l = base::net::Listen("unix", d_ / "old.sock");
  ASSERT_TRUE(l.has_value());
  auto server = base::http::Server::New([](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string in;
    (void)base::ReadAll(*r.body_reader, &in);
    if (r.url.path == "/rpc") {
      (void)w.Write(R"({"id":1,"error":"nothing here"})");
      return;
    }
    base::http::WriteError(w, "open x: file already exists", 409);
  });
  base::TaskHandle serve = base::Go("old files", [server, l = *l] { (void)server->Serve(l); });
  Doors doors([sock = d_ / "old.sock"](const std::string&) -> base::Result<filesrpc::DialFunc> {
    return filesrpc::DialFunc(
        [sock](const base::Context& ctx) { return base::net::Dial(ctx, "unix", sock); });
  });
  WriteFile(d_ / "f", "data");
  Screen screen;
  screen.script = {kOverwrite};
  Ran r = across::Run(ctx_, doors,
                      {.From = "local", .Paths = {d_ / "f"}, .To = "old", .Dst = "/t", .Ask = true},
                      screen.pusher("old", "/t"));
  EXPECT_EQ(screen.asked, 1);
  EXPECT_EQ(r.err, errOldFar) << r.err.Message();
  doors.Close();
  (void)server->Close();
  serve.Join();
}

TEST_F(EngineTest, MoveIntoItselfIsRefused) {
  MakeDir(d_ / "d");
  MakeDir(d_ / "d/in");
  WriteFile(d_ / "d/f", "f");
  ASSERT_EQ(symlink((d_ / "d").c_str(), (d_ / "link").c_str()), 0);
  struct Case {
    std::string dev, src, dst;
  } cases[] = {
      {"local", d_ / "d", d_ / "d/in"}, {"local", d_ / "d", d_ / "d"},
      {"local", d_ / "d/f", d_ / "d"},  {"local", d_ / "d", d_ / "link/in"},
      {"a", d_ / "d", d_ / "d/in"},     {"a", d_ / "d/", d_ / "d//in/"},
  };
  for (const Case& k : cases) {
    Screen screen;
    Ran r = across::Run(ctx_, doors_,
                        {.From = k.dev, .Paths = {k.src}, .To = k.dev, .Dst = k.dst, .Move = true},
                        screen.pusher(k.dev, k.dst));
    EXPECT_TRUE(base::Is(r.err, ErrIntoItself))
        << k.src << " -> " << k.dst << ": " << r.err.Message();
    EXPECT_EQ(screen.states(), (std::vector<std::string>{"walk"}));
  }
  EXPECT_EQ(Names(d_ / "d"), (std::vector<std::string>{"f", "in"}));
  EXPECT_TRUE(Names(d_ / "d/in").empty());
}

// A move drops the source folders once their planned files are gone: one that holds a skipped
// file stays silently; one that gained a file during the run stays with it, and is reported.
TEST_F(EngineTest, MoveKeepsWhatItDidNotPlan) {
  for (const char* dir : {"s", "s/keep", "s/grow", "s/gone", "to", "to/s", "to/s/keep"}) {
    MakeDir(d_ / dir);
  }
  WriteFile(d_ / "s/keep/k", "k");
  WriteFile(d_ / "s/grow/g", "g");
  WriteFile(d_ / "s/gone/x", "x");
  WriteFile(d_ / "to/s/keep/k", "old");
  Screen screen;
  screen.script = {kSkip};
  screen.on = [&](const Progress& p) {
    if (p.state == "run" && p.name == "g") WriteFile(d_ / "s/grow/new", "arrived");
  };
  Ran r = across::Run(ctx_, doors_,
                      {.From = "local",
                       .Paths = {d_ / "s"},
                       .To = "a",
                       .Dst = d_ / "to",
                       .Move = true,
                       .Ask = true},
                      screen.pusher("a", d_ / "to"));
  const KeptError* kept = base::As<KeptError>(r.err);
  ASSERT_NE(kept, nullptr) << r.err.Message();
  EXPECT_EQ(kept->Kept(), (std::vector<std::string>{d_ / "s/grow"}));
  EXPECT_EQ(r.err.Message(),
            "2 개까지 갔습니다 — 옮기는 사이 새로 생긴 것이 있어 원본 폴더를 남겼습니다: " +
                (d_ / "s/grow"));
  EXPECT_EQ(Read(d_ / "s/grow/new"), "arrived");
  EXPECT_EQ(Read(d_ / "s/keep/k"), "k");
  EXPECT_FALSE(Exists(d_ / "s/grow/g"));
  EXPECT_FALSE(Exists(d_ / "s/gone"));
  EXPECT_EQ(Names(d_ / "s"), (std::vector<std::string>{"grow", "keep"}));
  EXPECT_EQ(Read(d_ / "to/s/grow/g"), "g");
  EXPECT_EQ(Read(d_ / "to/s/gone/x"), "x");
  EXPECT_EQ(Read(d_ / "to/s/keep/k"), "old");
  EXPECT_EQ(screen.states().back(), "stop");

  // The same on a far device, where the folder is listed before it is deleted.
  MakeDir(d_ / "far");
  MakeDir(d_ / "far/g");
  WriteFile(d_ / "far/g/1", "1");
  MakeDir(d_ / "out");
  Screen far;
  far.on = [&](const Progress& p) {
    if (p.state == "run" && p.name == "1") WriteFile(d_ / "far/g/2", "2");
  };
  r = across::Run(
      ctx_, doors_,
      {.From = "b", .Paths = {d_ / "far"}, .To = "local", .Dst = d_ / "out", .Move = true},
      far.pusher("local", d_ / "out"));
  kept = base::As<KeptError>(r.err);
  ASSERT_NE(kept, nullptr) << r.err.Message();
  EXPECT_EQ(kept->Kept(), (std::vector<std::string>{d_ / "far/g"}));
  EXPECT_EQ(Names(d_ / "far/g"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Read(d_ / "out/far/g/1"), "1");
}

// Cancelling in the middle of a file stops the job, leaves nothing under the destination name
// and no relay file.
TEST_F(EngineTest, CancelMidFile) {
  WriteFile(d_ / "first", "1");
  WriteFile(d_ / "second", std::string(8 << 20, 's'));
  MakeDir(d_ / "on-a");
  MakeDir(d_ / "on-b");
  MakeDir(d_ / "tmp");
  MakeDir(d_ / "here");
  struct Case {
    std::string from, to, dst;
  } cases[] = {
      {"local", "a", d_ / "on-a"},
      {"a", "b", d_ / "on-b"},
      {"a", "local", d_ / "here"},
      {"local", "local", d_ / "here"},
  };
  for (const Case& k : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // On the job's clock, the first byte report of "second" goes out with its first chunk.
    base::VirtualClock clock;
    Screen screen;
    screen.clock = &clock;
    screen.on = [&, cancel = cancel](const Progress& p) {
      if (p.state == "run" && p.bytes == 0 && p.name == "first")
        clock.Advance(std::chrono::seconds(1));
      if (p.state == "run" && p.bytes > 0 && p.name == "second") cancel();
    };
    const std::string from_dir = k.from == "local" ? d_.path() : d_ / "on-a";
    Ran r = across::Run(ctx, doors_,
                        {.From = k.from,
                         .Paths = {from_dir + "/first", from_dir + "/second"},
                         .To = k.to,
                         .Dst = k.dst,
                         .TempDir = d_ / "tmp"},
                        screen.pusher(k.to, k.dst));
    cancel();
    EXPECT_EQ(r.err.Message(), "1 개까지 갔습니다 — 전송을 멈췄습니다") << k.from << "->" << k.to;
    EXPECT_TRUE(base::Is(r.err, ErrStopped));
    EXPECT_EQ(screen.states().back(), "stop");
    // A far server drops its part file once it sees the upload break.
    EXPECT_TRUE(base::testwait::Eventually([&] {
      return Names(k.dst) == std::vector<std::string>{"first"};
    })) << k.from
        << "->" << k.to;
    EXPECT_TRUE(Names(d_ / "tmp").empty());
    if (k.to == "a") {
      // Keep a copy on a for the far sources of the next cases.
      ASSERT_EQ(rename((d_ / "second").c_str(), (d_ / "on-a/second").c_str()), 0);
      WriteFile(d_ / "second", std::string(8 << 20, 's'));
    }
    if (k.to == "local") (void)unlink((k.dst + "/first").c_str());
  }
}

TEST_F(EngineTest, TooDeepIsRefusedWhilePlanning) {
  std::string path = d_ / "top";
  MakeDir(path);
  for (int i = 1; i <= 64; ++i) {
    path += base::Sprintf("/l%d", i);
    MakeDir(path);
  }
  MakeDir(d_ / "to");
  Screen screen;
  Ran r = across::Run(ctx_, doors_,
                      {.From = "a", .Paths = {d_ / "top"}, .To = "local", .Dst = d_ / "to"},
                      screen.pusher("local", d_ / "to"));
  EXPECT_EQ(r.err.Message(), "l64 아래가 64단보다 깊습니다 — 순환일 수 있습니다");
  EXPECT_EQ(screen.states(), (std::vector<std::string>{"walk"}));
  EXPECT_TRUE(Names(d_ / "to").empty());
}

TEST_F(EngineTest, FarFoldersAndPushReader) {
  MakeDir(d_ / "x");
  EXPECT_FALSE(MakeDirOn(ctx_, doors_, "a", d_ / "x"));  // already there
  EXPECT_FALSE(MakeDirOn(ctx_, doors_, "a", d_ / "x/y"));
  EXPECT_TRUE(Exists(d_ / "x/y"));
  base::Result<bool> dir = isDirOn(ctx_, doors_, "a", d_ / "nothing");
  ASSERT_TRUE(dir.has_value());
  EXPECT_FALSE(*dir);
  EXPECT_TRUE(MakeDirOn(ctx_, doors_, "nowhere", d_ / "x"));

  class Str final : public base::Reader {
   public:
    explicit Str(std::string s) : s_(std::move(s)) {}

   protected:
    base::Result<size_t> DoRead(std::span<uint8_t> p) override {
      if (s_.empty()) return base::Fail(base::kEOF);
      const size_t n = std::min(p.size(), s_.size());
      std::memcpy(p.data(), s_.data(), n);
      s_.erase(0, n);
      return n;
    }

   private:
    std::string s_;
  };
  Str pic("png");
  EXPECT_FALSE(PushReader(ctx_, doors_, "a", d_ / "x/pic.png", pic, 3, nullptr, "pic.png"));
  EXPECT_EQ(Read(d_ / "x/pic.png"), "png");
  Str again("png");
  base::Error err = PushReader(ctx_, doors_, "a", d_ / "x/pic.png", again, 3, nullptr, "pic.png");
  EXPECT_NE(base::As<clashError>(err), nullptr) << err.Message();
}

}  // namespace
}  // namespace vantrel::across
