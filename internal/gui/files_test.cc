// The app window's file calls against real things: this machine's files in temporary folders,
// another device's through the fake daemon's door to a real vantrel-files, and a stand-in file
// server whose answers a test chooses (hostile names, a stall, refusals).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "base/eventually_test.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/config/scoped_env_testing.h"
#include "internal/filesrpc/files_server_testing.h"
#include "internal/gui/clip.h"
#include "internal/gui/daemon_testing.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/files.h"
#include "internal/gui/files_testing.h"
#include "internal/gui/vclip.h"

namespace vantrel::gui {
namespace {

namespace fs = std::filesystem;
using ::testing::Not;
using ::testing::StartsWith;

std::string TempDir(const char* what = "gui_files") {
  std::string tmpl = std::string("/tmp/") + what + "_XXXXXX";
  return mkdtemp(tmpl.data());
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Q(std::string_view s) { return base::json::Quote(s); }

// The calling window: its pushes recorded, its close a signal.
struct TestWin {
  explicit TestWin(uint64_t handle = 7) {
    win.Handle = handle;
    win.Done = done;
    win.Push = [this](const std::string& name, const std::string& payload) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(name + " " + payload);
    };
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  rpcWin win;
  std::mutex mu;
  std::vector<std::string> events;
};

rpcAnswer Call(const rpcWin& win, std::string_view method, std::vector<std::string> params) {
  for (auto& [name, handler] : fileMethods()) {
    if (name == method) return handler(win, params);
  }
  return base::Fail(base::NewError("no such method"));
}
rpcAnswer Call(std::string_view method, std::vector<std::string> params) {
  return Call(rpcWin{}, method, std::move(params));
}

std::string ErrOf(const rpcAnswer& a) { return a ? "answered " + *a : a.error().Message(); }
template <class T>
std::string ErrOf(const base::Result<T>& a) {
  return a ? std::string("answered") : a.error().Message();
}

base::json::Json Parsed(const rpcAnswer& a) {
  EXPECT_TRUE(a) << a.error().Message();
  return a ? base::json::Parse(*a).value_or(nullptr) : nullptr;
}

// A file server of our own choosing on a socket: `handler` answers each request.
class StandIn {
 public:
  explicit StandIn(base::http::Handler handler) : dir_(TempDir("gui_standin")) {
    srv_ = base::http::Server::New(std::move(handler));
    auto ln = base::net::Listen("unix", socket());
    EXPECT_TRUE(ln);
    if (ln) serve_ = base::Go("stand-in files", [this, l = *ln] { (void)srv_->Serve(l); });
  }
  ~StandIn() {
    (void)srv_->Close();
    serve_.Join();
    fs::remove_all(dir_);
  }
  std::string socket() const { return dir_ + "/files.sock"; }

 private:
  std::string dir_;
  std::shared_ptr<base::http::Server> srv_;
  base::TaskHandle serve_;
};

std::string MethodOf(base::http::Request& r) {
  std::string body = r.body;
  if (r.body_reader) (void)base::ReadAll(*r.body_reader, &body, 1 << 20);
  std::string method;
  if (auto doc = base::json::Parse(body)) (void)base::json::Get(*doc, "method", &method);
  return method;
}

// A stand-in that lists names no folder can hold and serves a body for every file.
base::http::Handler HostileServer() {
  return [](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.url.path == "/rpc") {
      (void)MethodOf(r);
      (void)w.Write(
          R"({"id":1,"result":{"path":"/d","entries":[)"
          R"({"name":"../x","dir":false},{"name":"a/b","dir":false},{"name":"","dir":false},)"
          R"({"name":"..","dir":true},{"name":"ok.txt","dir":false,"size":2}],"free":1}})");
      return;
    }
    (void)w.Write("pwned");
  };
}

// The fake daemon with the door "files" of dev-nas to a real vantrel-files offering `home`,
// and of dev-bad to the stand-in when one is given.
class Far {
 public:
  // The fake daemon first: it sets the environment, which the server's start reads.
  explicit Far(std::string home, const StandIn* bad = nullptr)
      : home_(std::move(home)), config_(TempDir("gui_files_cfg")),
        fake_(Doors(config_ + "/files.sock", bad)),
        srv_(std::make_unique<filesrpc::testing::FilesServer>(config_, home_)) {}
  ~Far() {
    srv_.reset();
    fs::remove_all(config_);
  }
  fakedaemon::Daemon& daemon() { return fake_.daemon(); }

 private:
  static fakedaemon::Options Doors(const std::string& files, const StandIn* bad) {
    fakedaemon::Options o;
    o.doors["dev-nas/files"] = files;
    if (bad != nullptr) o.doors["dev-bad/files"] = bad->socket();
    return o;
  }
  std::string home_, config_;
  testing::FakeHome fake_;
  std::unique_ptr<filesrpc::testing::FilesServer> srv_;
};

// The staging folder under a runtime folder of the test's own, cleared before and after.
struct StageHere {
  StageHere() : run(TempDir("gui_runtime")), env("XDG_RUNTIME_DIR", run.c_str()) { stageClean(); }
  ~StageHere() {
    stageClean();
    fs::remove_all(run);
  }
  std::string run;
  config::ScopedEnv env;
};

// --- Routing and the plain calls ---------------------------------------------------------

TEST(FileCalls, DeviceArgumentErrors) {
  struct Case {
    std::vector<std::string> params;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "fs.size: 어느 기기인지가 없다"},
           {{"5"}, "fs.size: 기기가 문자열이 아니다: json: cannot unmarshal number"},
           {{R"("")"}, "fs.size: 기기가 비었다"},
           {{"null"}, "fs.size: 기기가 비었다"},
       }) {
    EXPECT_THAT(ErrOf(Call("fs.size", c.params)), StartsWith(c.want));
  }
}

TEST(FileCalls, ArgumentErrorsHere) {
  struct Case {
    std::string method;
    std::vector<std::string> params;
    std::string want;
  };
  const std::string local = Q("local");
  for (const Case& c : std::vector<Case>{
           {"fs.list", {local, "1"}, "경로가 문자열이 아니다: json: cannot unmarshal number"},
           {"fs.size", {local}, "잴 자리가 없다"},
           {"fs.size", {local, "true"}, "경로가 문자열이 아니다: json: cannot unmarshal bool"},
           {"fs.mkdir", {local, Q("/tmp")}, "fs.mkdir: 어디에 무엇을 만들지가 없다"},
           {"fs.mkdir", {local, "1", Q("x")}, "fs.mkdir: 자리가 문자열이 아니다: "},
           {"fs.mkdir", {local, Q("/tmp"), "[]"}, "fs.mkdir: 이름이 문자열이 아니다: "},
           {"fs.rename", {local, Q("/tmp/x")}, "fs.rename: 무엇을 무엇으로 바꿀지가 없다"},
           {"fs.rename", {local, "{}", Q("y")}, "fs.rename: 경로가 문자열이 아니다: "},
           {"fs.rename", {local, Q("/tmp/x"), "2"}, "fs.rename: 이름이 문자열이 아니다: "},
           {"fs.delete", {local}, "fs.delete: 지울 것이 없다"},
           {"fs.delete", {local, Q("/tmp/x")}, "fs.delete: 경로 목록을 못 읽었다: "},
           {"fs.delete", {local, "[1]"}, "fs.delete: 경로 목록을 못 읽었다: "},
           {"fs.watch", {local, Q("L")}, "fs.watch: 인자는 [기기, 칸, 경로] 다"},
           {"fs.watch", {local, "1", Q("/tmp")}, "fs.watch: 인자는 [기기, 칸, 경로] 다"},
           {"fs.watch", {local, Q(""), Q("/tmp")}, "fs.watch: 칸이 비었다"},
           {"fs.stage", {local}, "fs.stage: 어느 기기의 무엇인지가 없다"},
           {"fs.stage", {Q(""), Q("/x")}, "fs.stage: 기기가 없다"},
           {"fs.stage", {"3", Q("/x")}, "fs.stage: 기기가 없다"},
           {"fs.stage", {Q("dev-nas"), Q("")}, "fs.stage: 경로가 없다"},
           {"fs.open", {}, "fs.open: 열 자리가 없다"},
           {"fs.open", {"1"}, "fs.open: 경로가 문자열이 아니다: "},
           {"fs.open", {Q("  ")}, "gui: 열 것이 없다"},
           {"fs.thumb", {local}, "그림 파일이 없다"},
           {"fs.thumb", {local, "1"}, "경로가 문자열이 아니다: "},
           {"fs.view", {local}, "볼 파일이 없다"},
           {"fs.view", {local, "1"}, "경로가 문자열이 아니다: "},
           {"fs.view", {}, "fs.view: 어느 기기인지가 없다"},
       }) {
    EXPECT_THAT(ErrOf(Call(c.method, c.params)), StartsWith(c.want)) << c.method;
  }
}

TEST(FileCalls, HereListPlacesSizeMkdirRenameDelete) {
  const std::string dir = TempDir();
  fs::create_directory(dir + "/sub");
  WriteFile(dir + "/sub/a.txt", "abc");
  WriteFile(dir + "/sub/b.txt", "defgh");
  const std::string local = Q("local");

  // No path lists the root; a relative path is taken from the base; a base of another kind
  // is no base.
  EXPECT_EQ(Parsed(Call("fs.list", {local}))["path"], "/");
  auto listed = Parsed(Call("fs.list", {local, Q("sub"), Q(dir)}));
  EXPECT_EQ(listed["path"], dir + "/sub");
  EXPECT_EQ(listed["entries"].size(), 2u);
  EXPECT_EQ(Parsed(Call("fs.list", {local, Q(dir), "7"}))["path"], dir);

  // Pins keep only existing folders; pins that are no list leave the member out.
  auto places = Parsed(Call("fs.places", {local, "[" + Q(dir) + "," + Q(dir + "/gone") + "]"}));
  EXPECT_EQ(places["pins"], base::json::Json::array({dir}));
  EXPECT_FALSE(Parsed(Call("fs.places", {local, "5"})).contains("pins"));
  EXPECT_FALSE(Parsed(Call("fs.places", {local})).contains("pins"));

  EXPECT_EQ(Parsed(Call("fs.size", {local, Q(dir)}))["size"], 8);
  auto made = Parsed(Call("fs.mkdir", {local, Q(dir), Q(" new ")}));
  EXPECT_EQ(made["path"], dir + "/new");
  EXPECT_TRUE(fs::is_directory(dir + "/new"));
  auto renamed = Parsed(Call("fs.rename", {local, Q(dir + "/new"), Q("newer")}));
  EXPECT_EQ(renamed["path"], dir + "/newer");
  // The operation's own errors come unchanged.
  EXPECT_THAT(ErrOf(Call("fs.mkdir", {local, Q(dir), Q("a/b")})),
              StartsWith("폴더 이름에 쓸 수 없습니다: a/b"));
  auto gone = Parsed(Call("fs.delete", {local, "[" + Q(dir + "/newer") + "]", "true"}));
  EXPECT_EQ(gone["n"], 1);
  EXPECT_EQ(gone["trash"], false);
  EXPECT_FALSE(fs::exists(dir + "/newer"));
  fs::remove_all(dir);
}

TEST(FileCalls, FarCallsThroughTheDoor) {
  const std::string home = TempDir("gui_far_home");
  fs::create_directory(home + "/docs");
  WriteFile(home + "/docs/a.txt", "hello");
  Far far(home);
  const std::string nas = Q("dev-nas");

  auto listed = Parsed(Call("fs.list", {nas, Q(home + "/docs"), Q(home)}));
  EXPECT_EQ(listed["path"], home + "/docs");
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["name"], "a.txt");
  EXPECT_TRUE(Parsed(Call("fs.places", {nas, "[]"})).is_object());
  EXPECT_EQ(Parsed(Call("fs.size", {nas, Q(home + "/docs")}))["size"], 5);
  EXPECT_EQ(Parsed(Call("fs.mkdir", {nas, Q(home), Q("made")}))["name"], "made");
  EXPECT_EQ(Parsed(Call("fs.rename", {nas, Q(home + "/made"), Q("kept")}))["path"],
            home + "/kept");
  EXPECT_EQ(Parsed(Call("fs.delete", {nas, "[" + Q(home + "/kept") + "]", "true"}))["n"], 1);
  EXPECT_FALSE(fs::exists(home + "/kept"));

  // The far server's own words reach the page without a prefix.
  rpcAnswer missing = Call("fs.list", {nas, Q(home + "/nothing-here")});
  ASSERT_FALSE(missing);
  EXPECT_NE(filesrpc::AsFar(missing.error()), nullptr);
  EXPECT_THAT(missing.error().Message(), Not(StartsWith("그 기기")));
  // The far route hands arguments over unread: the far server words its own.
  rpcAnswer odd = Call("fs.size", {nas, "5"});
  ASSERT_FALSE(odd);
  EXPECT_NE(filesrpc::AsFar(odd.error()), nullptr);

  // Only the exact word is this machine: "Local" is a device id the daemon does not know.
  rpcAnswer cased = Call("fs.list", {Q("Local"), Q(home)});
  ASSERT_FALSE(cased);
  bool asked = false;
  for (const auto& c : far.daemon().Calls()) asked |= c.route == "/door";
  EXPECT_TRUE(asked);
  fs::remove_all(home);
}

TEST(FileCalls, FailuresToReachAreWorded) {
  const std::string home = TempDir("gui_far_home");
  Far far(home);
  struct Case {
    std::string word;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"not-admitted",
            "그 기기에 들어갈 허락이 없습니다 — 그 기기 주인이나 관리자가 줄 수 있습니다"},
           {"not-offered", "그 기기가 파일을 내주지 않습니다 — 그쪽 설정에서 켜야 합니다"},
           {"not-up-yet", "파일 서버가 없습니다"},
           {"lost", "파일 서버가 없습니다"},
       }) {
    ASSERT_FALSE(far.daemon().SetScript(R"({"doors": {"files": ")" + c.word + R"("}})"));
    EXPECT_EQ(ErrOf(Call("fs.list", {Q("dev-nas"), Q(home)})), c.want) << c.word;
    // A thumbnail that cannot be had for want of a device is an error too.
    EXPECT_EQ(ErrOf(Call("fs.thumb", {Q("dev-nas"), Q(home + "/a.jpg")})), c.want) << c.word;
  }
  ASSERT_FALSE(far.daemon().SetScript("{}"));
  // A device the door cannot reach at all.
  (void)far.daemon().Stop();
  EXPECT_THAT(ErrOf(Call("fs.list", {Q("dev-nas"), Q(home)})), StartsWith("그 기기에 못 붙었습니다: "));
  fs::remove_all(home);
}

TEST(FileCalls, ClosingTheWindowCancelsAFarCall) {
  std::atomic<bool> asked{false};
  base::Signal release;
  StandIn stall([&](base::http::ResponseWriter& w, base::http::Request&) {
    asked = true;
    // Holds the answer until the test ends.
    (void)release.WaitFor(std::chrono::seconds(20));
    (void)w.Write(R"({"id":1,"result":{}})");
  });
  const std::string home = TempDir("gui_far_home");
  Far far(home, &stall);
  TestWin tw;
  auto call = std::async(std::launch::async,
                         [&] { return Call(tw.win, "fs.list", {Q("dev-bad"), Q("/")}); });
  ASSERT_TRUE(base::testwait::Eventually([&] { return asked.load(); }));
  const auto closed = std::chrono::steady_clock::now();
  tw.done->Raise();
  rpcAnswer got = call.get();
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Message();
  release.Raise();
  fs::remove_all(home);
}

// --- Names from another device --------------------------------------------------------------

TEST(FarNames, OnlyEntriesOfAFolderPass) {
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "a/b", "/", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(safeFarName(bad)) << bad;
  }
  for (std::string_view good : {"a", ".hidden", "...", "a\\b", "日本.txt"}) {
    EXPECT_TRUE(safeFarName(good)) << good;
  }
}

TEST(FarNames, HostileServerListsAndStagesNothingOutside) {
  StageHere stage_here;
  StandIn bad(HostileServer());
  const std::string home = TempDir("gui_far_home");
  Far far(home, &bad);
  const std::string dev = Q("dev-bad");
  auto listed = Parsed(Call("fs.list", {dev, Q("/d")}));
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["name"], "ok.txt");
  EXPECT_EQ(listed["free"], 1);

  base::Result<std::string> dir = stageDir();
  ASSERT_TRUE(dir);
  for (const std::string& path :
       std::vector<std::string>{"/d/..", "C:\\d\\", std::string("/d/a\0b", 6), "/", "/d/."}) {
    rpcAnswer got = Call("fs.stage", {dev, Q(path)});
    EXPECT_FALSE(got) << path << " " << ErrOf(got);
  }
  // What stagings refused left nothing, and nothing landed beside or above the staging folder.
  EXPECT_TRUE(fs::is_empty(*dir)) << *dir;
  const std::string parent = fs::path(*dir).parent_path();
  EXPECT_FALSE(fs::exists(parent + "/x"));
  // A sound far name is staged under that name, in the folder.
  auto staged = Parsed(Call("fs.stage", {dev, Q("/d/../x")}));
  EXPECT_EQ(fs::path(staged["path"].get<std::string>()).parent_path().parent_path(), *dir);
  EXPECT_EQ(fs::path(staged["path"].get<std::string>()).filename(), "x");
  // A Windows device's path gives the name after its last backslash.
  auto windows = Parsed(Call("fs.stage", {dev, Q("C:\\Users\\me\\w.txt")}));
  EXPECT_EQ(fs::path(windows["path"].get<std::string>()).filename(), "w.txt");
  EXPECT_EQ(base::ReadFile(windows["path"].get<std::string>()).value_or(""), "pwned");
  fs::remove_all(home);
}

// --- Watches --------------------------------------------------------------------------------

TEST(FolderWatch, HereAndFarReportChangesAndEndWithTheWindow) {
  const std::string home = TempDir("gui_far_home");
  const std::string here = TempDir();
  Far far(home);
  TestWin tw(11);
  ASSERT_EQ(*Call(tw.win, "fs.watch", {Q("local"), Q("L"), Q(here)}), "true");
  ASSERT_EQ(*Call(tw.win, "fs.watch", {Q("dev-nas"), Q("R"), Q(home)}), "true");
  EXPECT_EQ(watchesOf(11), 2u);
  const std::string want_l = R"(fsChanged {"side":"L","dev":"local","path":")" + here + R"("})";
  const std::string want_r = R"(fsChanged {"side":"R","dev":"dev-nas","path":")" + home + R"("})";
  // A watch is set a moment after the call answers: files are made until both have spoken.
  int n = 0;
  EXPECT_TRUE(base::testwait::Eventually([&] {
    WriteFile(here + "/new" + std::to_string(++n), "1");
    WriteFile(home + "/far" + std::to_string(n), "2");
    auto ev = tw.Events();
    return std::count(ev.begin(), ev.end(), want_l) > 0 && std::count(ev.begin(), ev.end(), want_r) > 0;
  })) << ::testing::PrintToString(tw.Events());
  tw.done->Raise();
  EXPECT_TRUE(base::testwait::Eventually([&] { return watchesOf(11) == 0; }));
  fs::remove_all(here);
  fs::remove_all(home);
}

TEST(FolderWatch, SameFolderKeptOtherReplacedEmptyCleared) {
  const std::string a = TempDir(), b = TempDir();
  TestWin tw(12), other(13);
  ASSERT_TRUE(Call(tw.win, "fs.watch", {Q("local"), Q("L"), Q(a)}));
  ASSERT_TRUE(Call(other.win, "fs.watch", {Q("local"), Q("L"), Q(a)}));
  // The same device and folder again leaves the running watch alone.
  ASSERT_TRUE(Call(tw.win, "fs.watch", {Q("local"), Q("L"), Q(a)}));
  EXPECT_EQ(watchesOf(12), 1u);
  // Moving the pane: no report of the old folder once the new watch is set.
  ASSERT_TRUE(Call(tw.win, "fs.watch", {Q("local"), Q("L"), Q(b)}));
  const std::string want_b = R"(fsChanged {"side":"L","dev":"local","path":")" + b + R"("})";
  const std::string want_a = R"(fsChanged {"side":"L","dev":"local","path":")" + a + R"("})";
  int n = 0;
  EXPECT_TRUE(base::testwait::Eventually([&] {
    WriteFile(a + "/x" + std::to_string(++n), "1");
    WriteFile(b + "/y" + std::to_string(n), "1");
    auto ev = tw.Events();
    return std::count(ev.begin(), ev.end(), want_b) > 0;
  }));
  const std::vector<std::string> heard = tw.Events();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), want_a), 0);
  // The other window showing the first folder heard of it on its own.
  EXPECT_TRUE(base::testwait::Eventually([&] {
    auto ev = other.Events();
    return std::count(ev.begin(), ev.end(), want_a) > 0;
  }));
  // An empty path stops the side's watch and answers true.
  EXPECT_EQ(*Call(tw.win, "fs.watch", {Q("local"), Q("L"), Q("")}), "true");
  EXPECT_EQ(watchesOf(12), 0u);
  other.done->Raise();
  EXPECT_TRUE(base::testwait::Eventually([&] { return watchesOf(13) == 0; }));
  fs::remove_all(a);
  fs::remove_all(b);
}

// --- Staging, opening, thumbnails -----------------------------------------------------------

TEST(Staging, CopiesLandApartAndGoWithTheLastWindow) {
  StageHere stage_here;
  const std::string& run = stage_here.run;
  const std::string home = TempDir("gui_far_home");
  fs::create_directories(home + "/one");
  fs::create_directories(home + "/two");
  WriteFile(home + "/one/same.txt", "first");
  WriteFile(home + "/two/same.txt", "second");
  Far far(home);

  // This machine's file is opened where it is, even when it does not exist.
  auto here = Parsed(Call("fs.stage", {Q("local"), Q("/no/such/file")}));
  EXPECT_EQ(here["path"], "/no/such/file");
  EXPECT_EQ(here["copy"], false);
  EXPECT_THAT(ErrOf(Call("fs.open", {Q("/no/such/file")})), StartsWith("file 를 못 찾았다: "));

  auto a = Parsed(Call("fs.stage", {Q("dev-nas"), Q(home + "/one/same.txt")}));
  auto b = Parsed(Call("fs.stage", {Q("dev-nas"), Q(home + "/two/same.txt")}));
  const std::string pa = a["path"], pb = b["path"];
  EXPECT_EQ(a["copy"], true);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(fs::path(pa).filename(), "same.txt");
  EXPECT_EQ(fs::path(pb).filename(), "same.txt");
  EXPECT_EQ(base::ReadFile(pa).value_or(""), "first");
  EXPECT_EQ(base::ReadFile(pb).value_or(""), "second");
  const std::string dir = fs::path(pa).parent_path().parent_path();
  EXPECT_THAT(dir, StartsWith(run + "/vantrel-open-"));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(pa.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // A far file that is not there leaves no subfolder behind.
  const size_t subs = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  EXPECT_FALSE(Call("fs.stage", {Q("dev-nas"), Q(home + "/missing.txt")}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), subs);
  stageClean();
  EXPECT_FALSE(fs::exists(dir));
  fs::remove_all(home);
}

TEST(Staging, ClosingTheWindowStopsTheFetchAndRemovesItsFolder) {
  std::atomic<bool> asked{false};
  StandIn slow([&](base::http::ResponseWriter& w, base::http::Request& r) {
    w.header().Set("Content-Length", "1000000");
    (void)w.Write(std::string(1000, 'x'));
    (void)w.Flush();
    asked = true;
    (void)r.ctx.Done().WaitFor(std::chrono::seconds(20));
  });
  const std::string home = TempDir("gui_far_home");
  StageHere stage_here;
  Far far(home, &slow);
  base::Result<std::string> dir = stageDir();
  ASSERT_TRUE(dir);
  TestWin tw;
  auto call = std::async(std::launch::async,
                         [&] { return Call(tw.win, "fs.stage", {Q("dev-bad"), Q("/big.bin")}); });
  ASSERT_TRUE(base::testwait::Eventually([&] { return asked.load(); }));
  tw.done->Raise();
  EXPECT_FALSE(call.get());
  for (const auto& e : fs::directory_iterator(*dir)) {
    EXPECT_FALSE(fs::exists(e.path() / "big.bin")) << e.path();
  }
  fs::remove_all(home);
}

TEST(Opening, MissingFolderAndTheDefaultProgram) {
  const std::string dir = TempDir();
  const std::string bin = dir + "/bin";
  fs::create_directory(bin);
  // xdg-open stands in: it writes down its arguments, one a line.
  WriteFile(bin + "/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + dir +
                                   "/opened\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  config::ScopedEnv path("PATH", (bin + ":" + std::string(getenv("PATH"))).c_str());
  fs::create_directory(dir + "/folder");
  WriteFile(dir + "/-rf x.txt", "x");

  EXPECT_EQ(ErrOf(Call("fs.open", {Q(dir + "/folder")})), "folder 는 폴더입니다");
  EXPECT_THAT(ErrOf(Call("fs.open", {Q(dir + "/none.txt")})), StartsWith("none.txt 를 못 찾았다: "));
  auto opened = Parsed(Call("fs.open", {Q(dir + "/-rf x.txt")}));
  EXPECT_EQ(opened["opened"], "-rf x.txt");
  EXPECT_TRUE(base::testwait::Eventually([&] { return fs::exists(dir + "/opened"); }));
  EXPECT_TRUE(base::testwait::Eventually(
      [&] { return base::ReadFile(dir + "/opened").value_or("") == dir + "/-rf x.txt\n"; }));
  fs::remove_all(dir);
}

TEST(Thumbnails, PicturesHereAndFarNoneForText) {
  const std::string home = TempDir("gui_far_home");
  WriteFile(home + "/p.jpg", testing::MakeJpeg(400, 300));
  WriteFile(home + "/t.txt", "words");
  Far far(home);
  for (const std::string dev : {"local", "dev-nas"}) {
    auto pic = Parsed(Call("fs.thumb", {Q(dev), Q(home + "/p.jpg")}));
    auto jpeg = base::text::Base64Decode(pic["data"].get<std::string>());
    ASSERT_TRUE(jpeg) << dev;
    EXPECT_THAT(*jpeg, StartsWith("\xFF\xD8")) << dev;
    EXPECT_EQ(*Call("fs.thumb", {Q(dev), Q(home + "/t.txt")}), R"({"data":""})") << dev;
    EXPECT_EQ(*Call("fs.thumb", {Q(dev), Q(home + "/missing.jpg")}), R"({"data":""})") << dev;
  }
  fs::remove_all(home);
}

// --- Viewer reads -------------------------------------------------------------------------

TEST(ViewerReads, KindsByExtension) {
  struct Case {
    std::string path;
    std::string mime;  // empty: no kind
    int64_t max = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/PHOTO.JPG", "image/jpeg", imageViewMax},
           {"/a/x.svg", "image/svg+xml", imageViewMax},
           {"/a/README.md", "text/plain; charset=utf-8", textViewMax},
           {"C:\\Users\\me\\notes.Log", "text/plain; charset=utf-8", textViewMax},
           {"C:\\x.y\\noext", ""},
           {"/a/Makefile", ""},
           {"/a/b.tar.gz", ""},
           {"/a.md/file", ""},
       }) {
    std::optional<viewKind> k = viewKindOf(c.path);
    EXPECT_EQ(k ? k->mime : "", c.mime) << c.path;
    if (k) { EXPECT_EQ(k->max, c.max) << c.path; }
  }
  EXPECT_EQ(ErrOf(Call("fs.view", {Q("local"), Q("C:\\d\\archive.tar.gz")})),
            "내장 뷰어가 모르는 종류입니다: archive.tar.gz");
}

TEST(ViewerReads, CeilingsHereAndFar) {
  const std::string home = TempDir("gui_far_home");
  WriteFile(home + "/exact.png", std::string(imageViewMax, 'p'));
  WriteFile(home + "/over.png", std::string(imageViewMax + 1, 'p'));
  WriteFile(home + "/big.log", std::string(3 << 20, 'l'));
  WriteFile(home + "/n.md", "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  Far far(home);
  const std::string big24 = "내장 뷰어의 천장(24 MB)을 넘습니다 — Shift+Enter 로 여십시오";
  const std::string big2 = "내장 뷰어의 천장(2 MB)을 넘습니다 — Shift+Enter 로 여십시오";
  for (const std::string dev : {"local", "dev-nas"}) {
    auto exact = Parsed(Call("fs.view", {Q(dev), Q(home + "/exact.png")}));
    EXPECT_EQ(exact["mime"], "image/png");
    EXPECT_EQ(exact["size"], imageViewMax);
    EXPECT_EQ(exact["data"].get<std::string>().size(), (imageViewMax + 2) / 3 * 4);
    EXPECT_EQ(ErrOf(Call("fs.view", {Q(dev), Q(home + "/over.png")})), big24) << dev;
    EXPECT_EQ(ErrOf(Call("fs.view", {Q(dev), Q(home + "/big.log")})), big2) << dev;
    auto md = Parsed(Call("fs.view", {Q(dev), Q(home + "/n.md")}));
    EXPECT_EQ(md["mime"], "text/plain; charset=utf-8");
    EXPECT_THAT(base::text::Base64Decode(md["data"].get<std::string>()).value_or(""),
                StartsWith("# Title"));
  }
  fs::remove_all(home);
}

TEST(ViewerReads, OnlyRegularFilesHere) {
  const std::string dir = TempDir();
  ASSERT_EQ(mkfifo((dir + "/x.log").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir + "/zero.txt");
  fs::create_directory(dir + "/folder.md");
  const auto start = std::chrono::steady_clock::now();
  for (const std::string name : {"x.log", "zero.txt", "folder.md", "none.txt"}) {
    EXPECT_THAT(ErrOf(Call("fs.view", {Q("local"), Q(dir + "/" + name)})),
                StartsWith(name + " 를 못 열었습니다: "));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  fs::remove_all(dir);
}

TEST(ViewerReads, LimitedBufferRefusesTheWriteThatCrosses) {
  limitedBuffer b(10);
  EXPECT_FALSE(b.Write(std::string(6, 'a')));
  base::Error err = b.Write(std::string(5, 'b'));
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<viewTooBig>(err), nullptr);
  EXPECT_EQ(b.bytes(), "aaaaaa");
  EXPECT_FALSE(b.Write(std::string(4, 'c')));
  EXPECT_EQ(b.bytes().size(), 10u);
}


// --- Transfers within this machine ----------------------------------------------------------

// Builds a tree under root: "a/b.txt=text" makes a file with text, "a/c/" a folder, and
// "a/l->target" a link.
void Tree(const std::string& root, std::vector<std::string> entries) {
  for (const std::string& e : entries) {
    if (auto arrow = e.find("->"); arrow != std::string::npos) {
      fs::create_directories(fs::path(root + "/" + e.substr(0, arrow)).parent_path());
      fs::create_symlink(e.substr(arrow + 2), root + "/" + e.substr(0, arrow));
    } else if (e.back() == '/') {
      fs::create_directories(root + "/" + e);
    } else {
      auto eq = e.find('=');
      std::string path = root + "/" + e.substr(0, eq);
      fs::create_directories(fs::path(path).parent_path());
      WriteFile(path, eq == std::string::npos ? "" : e.substr(eq + 1));
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry under root as "rel" (folders "rel/", links "rel->target", files "rel=text").
std::vector<std::string> Listed(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root);
    if (it->is_symlink()) {
      out.push_back(rel + "->" + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel + "=" + ReadFile(it->path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TransferPlans, RefusalsAndRenames) {
  const std::string t = TempDir("gui_plan");
  Tree(t, {"src/a.txt=a", "src/b.txt=b", "src/d/sub/", "dst/", "file.txt=f", "into->src/d/sub"});
  struct Case {
    std::vector<std::string> paths;
    std::string dst;
    std::string want;  // the error's start, or the plan as "src>dst!" (clash) lines
  };
  for (const Case& c : std::vector<Case>{
           {{}, t + "/dst", "gui: 끌 것이 없다"},
           {{" ", ""}, t + "/dst", "gui: 끌 것이 없다"},
           {{t + "/src/none"}, t + "/dst", "none 를 못 찾았다: "},
           {{t + "/src/a.txt"}, t + "/src", "a.txt 는 이미 이 자리에 있습니다"},
           {{t + "/src/a.txt"}, t + "/src/", "a.txt 는 이미 이 자리에 있습니다"},
           {{t + "/src/d"}, t + "/src/d/sub", "d 안으로는 옮길 수 없습니다"},
           {{t + "/src/d"}, t + "/src/d", "d 안으로는 옮길 수 없습니다"},
           // The destination reached through a link that points inside the item.
           {{t + "/src"}, t + "/into", "src 안으로는 옮길 수 없습니다"},
           {{t + "/src/d"}, t + "/src/d/new", "d 안으로는 옮길 수 없습니다"},
           // A move onto itself by a new name that is its own.
           {{t + "/src/a.txt"}, t + "/src/a.txt", "a.txt 안으로는 옮길 수 없습니다"},
           {{t + "/src/a.txt", t + "/src/b.txt"}, t + "/nowhere", "받는 자리를 못 열었다: "},
           {{t + "/src/a.txt", t + "/src/b.txt"}, t + "/file.txt", "받는 자리가 디렉터리가 아니다"},
           {{t + "/src/a.txt"}, t + "/nowhere/", "받는 자리를 못 열었다: "},
           {{t + "/src/a.txt"}, t + "/file.txt/", "받는 자리를 못 열었다: "},
           {{t + "/src/a.txt"}, t + "/no/such/x", "받는 자리를 못 열었다: " + t + "/no/such"},
           {{t + "/src/a.txt", " ", t + "/src/d/"}, t + "/dst",
            t + "/src/a.txt>" + t + "/dst/a.txt\n" + t + "/src/d>" + t + "/dst/d\n"},
           {{t + "/src/a.txt"}, t + "/dst/renamed.txt",
            t + "/src/a.txt>" + t + "/dst/renamed.txt\n"},
           {{t + "/src/a.txt"}, t + "/file.txt", t + "/src/a.txt>" + t + "/file.txt!\n"},
           {{t + "/src/b.txt"}, t + "/src/a.txt", t + "/src/b.txt>" + t + "/src/a.txt!\n"},
       }) {
    auto plan = planTransfer(c.paths, c.dst);
    std::string got;
    if (!plan) {
      got = plan.error().Message();
    } else {
      for (const transferPlan& p : *plan) got += p.src + ">" + p.dst + (p.clash ? "!" : "") + "\n";
    }
    EXPECT_THAT(got, StartsWith(c.want)) << c.dst;
  }
  fs::remove_all(t);
}

// A recorder of questions that answers from a script.
struct Asker {
  std::vector<std::string> answers;
  std::vector<std::string> asked;
  askFunc fn() {
    return [this](const across::Clash& c) -> base::Result<std::string> {
      asked.push_back(c.name);
      if (asked.size() > answers.size()) return base::Fail(base::NewError("no answer"));
      return answers[asked.size() - 1];
    };
  }
};

TEST(TransferPlans, ClashesMergesAndAnswers) {
  const std::vector<std::string> src = {"d/a.txt=new a", "d/sub/c.txt=new c", "d/sub/n.txt=n",
                                        "d/fresh.txt=fresh", "e.txt=new e", "z.txt=z"};
  const std::vector<std::string> dst = {"d/a.txt=old a", "d/sub/c.txt=old c", "d/keep.txt=k",
                                        "e.txt=old e"};
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    bool move;
    std::string want;  // the answer or the error
    std::vector<std::string> asked;
    std::vector<std::string> after;
  };
  const std::vector<std::string> skipped = {
      "d/", "d/a.txt=old a", "d/fresh.txt=fresh", "d/keep.txt=k", "d/sub/", "d/sub/c.txt=old c",
      "d/sub/n.txt=n", "e.txt=old e", "z.txt=z"};
  const std::vector<std::string> replaced = {
      "d/", "d/a.txt=new a", "d/fresh.txt=fresh", "d/keep.txt=k", "d/sub/", "d/sub/c.txt=new c",
      "d/sub/n.txt=n", "e.txt=new e", "z.txt=z"};
  for (const Case& c : std::vector<Case>{
           // One "skip-all" answers every later clash, inside the folder and out.
           {"skip-all", {"skip-all"}, false, R"({"n":2,"move":false})", {"a.txt"}, skipped},
           {"overwrite-all", {"overwrite-all"}, false, R"({"n":3,"move":false})", {"a.txt"},
            replaced},
           {"one by one", {"overwrite", "skip", "overwrite"}, false, R"({"n":3,"move":false})",
            {"a.txt", "c.txt", "e.txt"},
            {"d/", "d/a.txt=new a", "d/fresh.txt=fresh", "d/keep.txt=k", "d/sub/",
             "d/sub/c.txt=old c", "d/sub/n.txt=n", "e.txt=new e", "z.txt=z"}},
           {"cancel after one went", {"cancel"}, false, "1 개까지 갔습니다 — 전송을 멈췄습니다",
            {"a.txt"}, {"d/", "d/a.txt=old a", "d/fresh.txt=fresh", "d/keep.txt=k", "d/sub/",
                        "d/sub/c.txt=old c", "e.txt=old e", "z.txt=z"}},
           {"a failed question", {}, false, "1 개까지 갔습니다 — no answer", {"a.txt"}, {}},
           {"move keeps what was skipped", {"skip-all"}, true, R"({"n":2,"move":true})",
            {"a.txt"}, skipped},
       }) {
    const std::string t = TempDir("gui_merge");
    Tree(t + "/from", src);
    Tree(t + "/to", dst);
    Asker asker{c.answers};
    auto got = fsTransferOwned(1, {t + "/from/d", t + "/from/e.txt", t + "/from/z.txt"}, t + "/to",
                               c.move, asker.fn());
    EXPECT_EQ(got ? ToJson(*got) : got.error().Message(), c.want) << c.name;
    EXPECT_EQ(asker.asked, c.asked) << c.name;
    if (!c.after.empty()) { EXPECT_EQ(Listed(t + "/to"), c.after) << c.name; }
    if (c.move) {
      // What went left the source; what was skipped stayed, with the folders holding it.
      EXPECT_EQ(Listed(t + "/from"), (std::vector<std::string>{"d/", "d/a.txt=new a", "d/sub/",
                                                               "d/sub/c.txt=new c",
                                                               "e.txt=new e"}))
          << c.name;
    }
    fs::remove_all(t);
  }
}

TEST(TransferPlans, ClashesWithoutQuestionsAndOfKinds) {
  const std::string t = TempDir("gui_clash");
  Tree(t, {"from/a.txt=a", "from/b.txt=b", "from/f/", "from/g=g", "to/b.txt=old", "to/f=file",
           "to/g/"});
  // Without a question function any clash refuses the whole transfer before anything goes.
  auto refused = fsTransferOwned(1, {t + "/from/a.txt", t + "/from/b.txt"}, t + "/to", false, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "이미 있습니다: b.txt");
  EXPECT_FALSE(fs::exists(t + "/to/a.txt"));
  // A folder and a file of the same name never replace each other.
  Asker asker{{"overwrite-all"}};
  auto folder = fsTransferOwned(1, {t + "/from/f"}, t + "/to", false, asker.fn());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "같은 이름의 파일 이(가) 있어 옮기지 않았습니다: f");
  auto file = fsTransferOwned(1, {t + "/from/a.txt", t + "/from/g"}, t + "/to", false, asker.fn());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "1 개까지 갔습니다 — 같은 이름의 폴더 이(가) 있어 옮기지 않았습니다: g");
  EXPECT_TRUE(asker.asked.empty());
  EXPECT_EQ(ReadFile(t + "/to/f"), "file");
  // One item under a new name answers the name.
  auto renamed = fsTransferOwned(1, {t + "/from/b.txt"}, t + "/to/c.txt", true, {});
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(ToJson(*renamed), R"({"n":1,"move":true,"as":"c.txt"})");
  EXPECT_EQ(ReadFile(t + "/to/c.txt"), "b");
  EXPECT_FALSE(fs::exists(t + "/from/b.txt"));
  fs::remove_all(t);
}

TEST(PortableRunner, CopiesNewFilesLinksAsLinksAndBits) {
  const std::string t = TempDir("gui_run");
  // A link to its own ancestor and one to the tree's root: a copy that followed them would
  // never end.
  Tree(t, {"d/f.txt=f", "d/sub/g.txt=g", "d/sub/up->..", "d/root->" + t + "/d", "to/", "old=old"});
  fs::permissions(t + "/d/f.txt", fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(t + "/d/sub", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_FALSE(portableRun(1, {{t + "/d", t + "/to/d", false}}, false, false));
  EXPECT_EQ(Listed(t + "/to"),
            (std::vector<std::string>{"d/", "d/f.txt=f", "d/root->" + t + "/d", "d/sub/",
                                      "d/sub/g.txt=g", "d/sub/up->.."}));
  EXPECT_EQ(fs::status(t + "/to/d/f.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(fs::status(t + "/to/d/sub").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(t + "/d/sub", fs::perms::owner_all);
  fs::permissions(t + "/to/d/sub", fs::perms::owner_all);

  // Never over an existing file without replace; the second item is counted.
  base::Error over = portableRun(1, {{t + "/d/sub/g.txt", t + "/to/g.txt", false},
                                     {t + "/d/f.txt", t + "/old", false}},
                                 false, false);
  EXPECT_THAT(over.Message(), StartsWith("1 개까지 갔습니다 — open " + t + "/old: "));
  EXPECT_EQ(ReadFile(t + "/old"), "old");
  // A replacement whose final rename fails (a folder took the name) leaves the old entry and no
  // part file behind.
  fs::create_directories(t + "/to/busy/x");
  base::Error busy = portableRun(1, {{t + "/d/f.txt", t + "/to/busy", false}}, false, true);
  EXPECT_THAT(busy.Message(), StartsWith("새 busy 를 베꼈지만 이름을 못 붙여 옛 것을 남겼습니다: "));
  EXPECT_TRUE(fs::exists(t + "/to/busy/x"));
  for (const auto& e : fs::directory_iterator(t + "/to")) {
    EXPECT_EQ(e.path().extension(), e.path().filename() == "d" ? "" : e.path().extension());
    EXPECT_THAT(e.path().filename().string(), Not(::testing::EndsWith(".vlpart")));
  }
  // A special file is refused, never opened (a FIFO would block the read).
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0600), 0);
  base::Error fifo = portableRun(1, {{t + "/fifo", t + "/to/fifo", false}}, false, false);
  EXPECT_EQ(fifo.Message(), "fifo 는 보통 파일도 폴더도 아니어서 베낄 수 없습니다");
  // A move renames, and a move onto an existing file with replace takes its place.
  ASSERT_FALSE(portableRun(1, {{t + "/to/d/sub/g.txt", t + "/old", false}}, true, true));
  EXPECT_EQ(ReadFile(t + "/old"), "g");
  EXPECT_FALSE(fs::exists(t + "/to/d/sub/g.txt"));
  fs::remove_all(t);
}

// A replacement cut short by a full disk: the old file is untouched and the part file gone. Run
// in a child with a mount namespace of its own, so the small disk never outlives the test.
TEST(PortableRunner, ReplaceCutMidFileLeavesTheOldFile) {
  const std::string t = TempDir("gui_cut");
  WriteFile(t + "/big", std::string(4 << 20, 'n'));
  fs::create_directory(t + "/small");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", (t + "/small").c_str(), "tmpfs", 0, "size=1m") != 0) {
      _exit(77);
    }
    WriteFile(t + "/small/f", "old");
    base::Error err = portableRun(1, {{t + "/big", t + "/small/f", false}}, false, true);
    int bad = 0;
    if (!err || base::ErrnoOf(err) != ENOSPC) bad |= 1;
    if (ReadFile(t + "/small/f") != "old") bad |= 2;
    if (std::distance(fs::directory_iterator(t + "/small"), fs::directory_iterator()) != 1) bad |= 4;
    // A plain copy cut the same way leaves nothing under the new name.
    err = portableRun(1, {{t + "/big", t + "/small/g", false}}, false, false);
    if (!err || fs::exists(t + "/small/g")) bad |= 8;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not ENOSPC, 2: old file changed, 4: part file left, "
                                       "8: partial copy left";
  fs::remove_all(t);
}

// --- The transfer method and the running-transfer table ---------------------------------------

TEST(TransferMethod, ArgumentErrors) {
  struct Case {
    std::vector<std::string> params;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{Q("local"), "[]", Q("local")}, "fs.transfer: 무엇을 어디로 옮길지가 없다"},
           {{"1", "[]", Q("local"), Q("/")}, "fs.transfer: 보내는 기기가 문자열이 아니다: "},
           {{Q("local"), "[]", "true", Q("/")}, "fs.transfer: 받는 기기가 문자열이 아니다: "},
           {{Q(""), "[]", "2", Q("/")}, "fs.transfer: 받는 기기가 문자열이 아니다: "},
           {{Q("local"), "[]", "null", Q("/")}, "fs.transfer: 어느 기기인지가 없다"},
           {{Q("local"), "[1]", Q("local"), Q("/")}, "fs.transfer: 경로 목록을 못 읽었다: "},
           {{Q("local"), R"("/a")", Q("local"), Q("/")}, "fs.transfer: 경로 목록을 못 읽었다: "},
           {{Q("local"), "[]", Q("local"), "{}"}, "fs.transfer: 받는 자리가 문자열이 아니다: "},
           {{Q("local"), "[]", Q("local"), Q("/"), "1", "2", Q("x")}, "gui: 끌 것이 없다"},
       }) {
    EXPECT_THAT(ErrOf(Call("fs.transfer", c.params)), StartsWith(c.want));
  }
  for (const Case& c : std::vector<Case>{
           {{}, "fs.xfer.stop: 어느 전송인지가 없다"},
           {{Q("1")}, "fs.xfer.stop: 번호가 수가 아니다: "},
           {{"1"}, R"(answered {"on":false})"},
       }) {
    EXPECT_THAT(ErrOf(Call("fs.xfer.stop", c.params)), StartsWith(c.want));
  }
  for (const Case& c : std::vector<Case>{
           {{"1"}, "fs.xfer.answer: 번호와 답이 필요하다"},
           {{Q("1"), Q("skip")}, "fs.xfer.answer: 번호가 수가 아니다: "},
           {{"1", "2"}, "fs.xfer.answer: 답이 문자열이 아니다: "},
           {{"1", Q("skip")}, R"(answered {"on":false})"},
       }) {
    EXPECT_THAT(ErrOf(Call("fs.xfer.answer", c.params)), StartsWith(c.want));
  }
}

TEST(TransferMethod, BaseResolvesATypedDestinationHereOnly) {
  const std::string t = TempDir("gui_base");
  Tree(t, {"src/a.txt=a", "src/b.txt=b", "src/into/"});
  // Relative to the source pane's folder: a new name, then an existing folder.
  EXPECT_EQ(ErrOf(Call("fs.transfer", {Q("local"), "[" + Q(t + "/src/a.txt") + "]", Q("local"),
                                        Q("c.txt"), "false", Q(t + "/src"), "3"})),
            R"(answered {"n":1,"move":false,"as":"c.txt"})");
  EXPECT_EQ(ReadFile(t + "/src/c.txt"), "a");
  EXPECT_EQ(ErrOf(Call("fs.transfer", {Q("local"), "[" + Q(t + "/src/b.txt") + "]", Q("local"),
                                        Q("into"), "true", Q(t + "/src"), "3"})),
            R"(answered {"n":1,"move":true})");
  EXPECT_EQ(ReadFile(t + "/src/into/b.txt"), "b");
  // A typed name with a separator at its end is a folder that must be there.
  EXPECT_THAT(ErrOf(Call("fs.transfer", {Q("local"), "[" + Q(t + "/src/a.txt") + "]", Q("local"),
                                          Q("none/"), "false", Q(t + "/src"), "3"})),
              StartsWith("받는 자리를 못 열었다: "));
  EXPECT_EQ(xferCount(), 0);
  fs::remove_all(t);
}

// The xfer events of a window, parsed.
std::vector<base::json::Json> XferEvents(TestWin& tw) {
  std::vector<base::json::Json> out;
  for (const std::string& e : tw.Events()) {
    if (e.starts_with("xfer ")) out.push_back(base::json::Parse(e.substr(5)).value_or(nullptr));
  }
  return out;
}
size_t Asks(TestWin& tw) {
  size_t n = 0;
  for (const auto& e : XferEvents(tw)) n += e["state"] == "ask";
  return n;
}

TEST(TransferTable, QuestionsAnswersStopsAndCloses) {
  const std::string t = TempDir("gui_table");
  Tree(t, {"a/x.txt=new x", "a/y.txt=new y", "b/x.txt=old x", "b/y.txt=old y"});
  const std::vector<std::string> both = {Q("local"),
                                         "[" + Q(t + "/a/x.txt") + "," + Q(t + "/a/y.txt") + "]",
                                         Q("local"), Q(t + "/b"), "false", "null", "1"};
  TestWin one(11), two(12);
  auto first = std::async(std::launch::async, [&] { return Call(one.win, "fs.transfer", both); });
  ASSERT_TRUE(base::testwait::Eventually([&] { return Asks(one) == 1; }));
  // The question: name, sizes and times of both files, this machine and the destination.
  base::json::Json q = XferEvents(one).back();
  EXPECT_EQ(q["id"], 1);
  EXPECT_EQ(q["dev"], "local");
  EXPECT_EQ(q["dst"], t + "/b");
  EXPECT_EQ(q["ask"]["name"], "x.txt");
  EXPECT_EQ(q["ask"]["size"], 5);
  EXPECT_EQ(q["ask"]["old_size"], 5);
  EXPECT_GT(q["ask"]["old_mtime"].get<int64_t>(), 0);
  // The same id in the same window is refused; another window's id 1 runs beside it.
  EXPECT_EQ(ErrOf(Call(one.win, "fs.transfer", both)), "이미 도는 전송 번호다: 1");
  auto second = std::async(std::launch::async, [&] { return Call(two.win, "fs.transfer", both); });
  ASSERT_TRUE(base::testwait::Eventually([&] { return Asks(two) == 1; }));
  EXPECT_EQ(xferCount(), 2);
  // Words outside the five, capitals included, are dropped and the question stays open.
  EXPECT_EQ(ErrOf(Call(one.win, "fs.xfer.answer", {"1", Q("SKIP")})), R"(answered {"on":false})");
  EXPECT_EQ(ErrOf(Call(one.win, "fs.xfer.answer", {"1", Q("yes")})), R"(answered {"on":false})");
  // An answer reaches only its own window's transfer: "skip-all" in the first, and no further
  // question there.
  EXPECT_EQ(ErrOf(Call(one.win, "fs.xfer.answer", {"1", Q("skip-all")})), R"(answered {"on":true})");
  rpcAnswer a = first.get();
  EXPECT_EQ(ErrOf(a), R"(answered {"n":0,"move":false})");
  EXPECT_EQ(Asks(one), 1u);
  EXPECT_EQ(Asks(two), 1u);
  EXPECT_EQ(ReadFile(t + "/b/x.txt"), "old x");
  // Stopping the second one ends its question with the stop.
  EXPECT_EQ(ErrOf(Call(two.win, "fs.xfer.stop", {"1"})), R"(answered {"on":true})");
  EXPECT_EQ(ErrOf(second.get()), "전송을 멈췄습니다");
  EXPECT_EQ(ErrOf(Call(two.win, "fs.xfer.stop", {"1"})), R"(answered {"on":false})");
  // Only questions are pushed for a transfer within this machine.
  for (const auto& e : XferEvents(two)) EXPECT_EQ(e["state"], "ask");

  // A window closed during a question ends its transfer, with a count when some went.
  TestWin three(13);
  Tree(t, {"a/0.txt=zero"});
  auto third = std::async(std::launch::async, [&] {
    return Call(three.win, "fs.transfer",
                {Q("local"), "[" + Q(t + "/a/0.txt") + "," + Q(t + "/a/x.txt") + "]", Q("local"),
                 Q(t + "/b"), "true", "null", "7"});
  });
  ASSERT_TRUE(base::testwait::Eventually([&] { return Asks(three) == 1; }));
  three.done->Raise();
  EXPECT_EQ(ErrOf(third.get()), "1 개까지 갔습니다 — 전송을 멈췄습니다");
  EXPECT_EQ(xferCount(), 0);
  EXPECT_EQ(ReadFile(t + "/b/0.txt"), "zero");
  EXPECT_EQ(ReadFile(t + "/a/x.txt"), "new x");
  // Without event pushes a clash refuses the transfer before anything goes.
  rpcWin mute;
  mute.Handle = 14;
  EXPECT_EQ(ErrOf(Call(mute, "fs.transfer", both)), "이미 있습니다: x.txt");
  fs::remove_all(t);
}

// --- Transfers with another device ---------------------------------------------------------

std::vector<std::string> States(TestWin& tw) {
  std::vector<std::string> out;
  for (const auto& e : XferEvents(tw)) {
    std::string s = e["state"].get<std::string>();
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

TEST(TransferAcross, CopyMoveQuestionsAndStopsThroughTheDoor) {
  const std::string home = TempDir("gui_xfer_home");
  const std::string t = TempDir("gui_xfer_here");
  Tree(t, {"d/a.txt=aaa", "d/sub/b.txt=bbbb"});
  fs::create_directory(home + "/in");
  Far far(home);
  const std::string nas = Q("dev-nas");
  const std::string there = home + "/in";

  // Here to there: progress from the walk to the end, with the destination device and folder.
  TestWin tw(21);
  EXPECT_EQ(ErrOf(Call(tw.win, "fs.transfer",
                       {Q("local"), "[" + Q(t + "/d") + "]", nas, Q(there), "false", Q(t), "1"})),
            R"(answered {"n":2,"move":false})");
  EXPECT_EQ(ReadFile(there + "/d/a.txt"), "aaa");
  EXPECT_EQ(ReadFile(there + "/d/sub/b.txt"), "bbbb");
  const std::vector<std::string> states = States(tw);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "walk");
  EXPECT_EQ(states.back(), "end");
  for (const auto& e : XferEvents(tw)) {
    EXPECT_EQ(e["dev"], "dev-nas");
    EXPECT_EQ(e["dst"], there);
  }

  // Again: both files clash; "overwrite" for the first, then a stop while the second is asked.
  TestWin asked(22);
  fs::resize_file(t + "/d/a.txt", 1);
  auto again = std::async(std::launch::async, [&] {
    return Call(asked.win, "fs.transfer",
                {Q("local"), "[" + Q(t + "/d") + "]", nas, Q(there), "false", "null", "1"});
  });
  ASSERT_TRUE(base::testwait::Eventually([&] { return Asks(asked) == 1; }));
  base::json::Json q = XferEvents(asked).back();
  // Whichever file comes first is asked about with both sizes.
  const bool a_first = q["ask"]["name"] == "a.txt";
  EXPECT_EQ(q["ask"]["name"], a_first ? "a.txt" : "b.txt");
  EXPECT_EQ(q["ask"]["size"], a_first ? 1 : 4);
  EXPECT_EQ(q["ask"]["old_size"], a_first ? 3 : 4);
  EXPECT_GT(q["ask"]["old_mtime"].get<int64_t>(), 0);
  // Another window's answer or stop to the same id reaches nothing.
  EXPECT_EQ(ErrOf(Call(tw.win, "fs.xfer.answer", {"1", Q("overwrite")})), R"(answered {"on":false})");
  EXPECT_EQ(ErrOf(Call(tw.win, "fs.xfer.stop", {"1"})), R"(answered {"on":false})");
  EXPECT_EQ(ErrOf(Call(asked.win, "fs.xfer.answer", {"1", Q("overwrite")})),
            R"(answered {"on":true})");
  ASSERT_TRUE(base::testwait::Eventually([&] { return Asks(asked) == 2; }));
  EXPECT_EQ(ErrOf(Call(asked.win, "fs.xfer.stop", {"1"})), R"(answered {"on":true})");
  EXPECT_EQ(ErrOf(again.get()), "1 개까지 갔습니다 — 전송을 멈췄습니다");
  EXPECT_EQ(States(asked).back(), "stop");
  // The one overwritten took the new bytes; the one asked when stopped kept its old ones.
  EXPECT_EQ(ReadFile(there + "/d/a.txt"), a_first ? "a" : "aaa");
  EXPECT_EQ(ReadFile(there + "/d/sub/b.txt"), "bbbb");
  EXPECT_EQ(xferCount(), 0);

  // There to here, moved: the far folder goes.
  fs::create_directory(t + "/back");
  EXPECT_EQ(ErrOf(Call(tw.win, "fs.transfer",
                       {nas, "[" + Q(there + "/d") + "]", Q("local"),
                        Q(t + "/back"), "true", "null", "2"})),
            R"(answered {"n":2,"move":true})");
  EXPECT_EQ(ReadFile(t + "/back/d/sub/b.txt"), "bbbb");
  EXPECT_FALSE(fs::exists(there + "/d"));

  // A window without pushes cannot be asked: a clash is a failure.
  rpcWin mute;
  mute.Handle = 23;
  fs::create_directories(there + "/d");
  WriteFile(there + "/d/a.txt", "x");
  rpcAnswer refused = Call(mute, "fs.transfer",
                           {Q("local"), "[" + Q(t + "/d") + "]", nas, Q(there), "false", "", "1"});
  EXPECT_FALSE(refused);
  EXPECT_EQ(ReadFile(there + "/d/a.txt"), "x");
  EXPECT_EQ(ErrOf(Call(mute, "fs.transfer", {Q("local"), "[]", nas, Q(" ")})), "받는 자리가 없습니다");
  fs::remove_all(t);
  fs::remove_all(home);
}

// --- Pictures pasted into sessions: the paste folders -------------------------------------------

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadAllOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PasteFolders, HereKeepsOnlyTheNewestInAFolderOfThisUsersAlone) {
  StageHere here;
  const std::string dir = here.run + "/vantrel-paste";
  EXPECT_EQ(pasteLocalDir(), dir);
  auto first = pasteLocal("paste-20260102-030405-006.png", "one");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, dir + "/paste-20260102-030405-006.png");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder inside stays; every other entry goes, a link without touching what it names.
  fs::create_directory(dir + "/kept");
  const std::string outside = TempDir("gui_paste_outside");
  WriteFile(outside + "/precious", "x");
  fs::create_symlink(outside + "/precious", dir + "/link");
  auto second = pasteLocal("paste-20260102-030405-007.png", "two");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"kept", "paste-20260102-030405-007.png"}));
  EXPECT_EQ(ReadAllOf(*second), "two");
  EXPECT_EQ(ReadAllOf(outside + "/precious"), "x");

  // A paste folder that is a link, or that others may enter, is not used.
  fs::remove_all(dir);
  fs::create_directory_symlink(outside, dir);
  EXPECT_THAT(ErrOf(pasteLocal("paste-a.png", "x")), StartsWith("붙일 자리를 못 만들었습니다: "));
  EXPECT_EQ(Names(outside), std::vector<std::string>{"precious"});
  fs::remove(dir);
  fs::create_directory(dir);
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(ErrOf(pasteLocal("paste-a.png", "x")),
            "붙일 자리를 못 만들었습니다: " + dir + " 가 이 사용자만의 폴더가 아니다");
  if (geteuid() == 0) {
    chmod(dir.c_str(), 0700);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_THAT(ErrOf(pasteLocal("paste-a.png", "x")), StartsWith("붙일 자리를 못 만들었습니다: "));
  }
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(outside);
}

TEST(PasteFolders, FarPasteFolderUnderTheHomeIsClearedOfEarlierPastes) {
  const std::string home = TempDir("gui_far_home");
  StandIn homeless([](base::http::ResponseWriter& w, base::http::Request& r) {
    (void)MethodOf(r);
    (void)w.Write(R"({"id":1,"result":{"home":"","os":"linux"}})");
  });
  Far far(home, &homeless);
  auto first = pasteRemote(base::Background(), "dev-nas", "paste-1.png", "PNG-1");
  ASSERT_TRUE(first) << first.error().Message();
  const std::string dir = home + "/.vantrel/paste";
  EXPECT_EQ(*first, dir + "/paste-1.png");
  EXPECT_EQ(ReadAllOf(*first), "PNG-1");

  // Earlier pastes go; other names and folders stay.
  WriteFile(dir + "/paste-old.png", "old");
  WriteFile(dir + "/notes.txt", "mine");
  fs::create_directory(dir + "/paste-folder");
  auto second = pasteRemote(base::Background(), "dev-nas", "paste-2.png", "PNG-2");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"notes.txt", "paste-2.png", "paste-folder"}));
  EXPECT_EQ(ReadAllOf(*second), "PNG-2");

  EXPECT_EQ(ErrOf(pasteRemote(base::Background(), "dev-bad", "paste-3.png", "x")),
            "저쪽 홈을 모릅니다 — 파일 제공이 꺼져 있을 수 있습니다");
  ASSERT_FALSE(far.daemon().SetScript(R"({"doors": {"files": "not-offered"}})"));
  EXPECT_EQ(ErrOf(pasteRemote(base::Background(), "dev-nas", "paste-3.png", "x")),
            "그 기기가 파일을 내주지 않습니다 — 그쪽 설정에서 켜야 합니다");
  fs::remove_all(home);
}

TEST(PasteFolders, ArgumentErrors) {
  struct Case {
    std::string method;
    std::vector<std::string> params;
    std::string want;
  } cases[] = {
      {"sess.pasteImage", {Q("local"), Q("s1")}, "sess.pasteImage: 기기·세션·이미지가 다 와야 한다"},
      {"sess.pasteImage", {"5", Q("s1"), Q("AA==")}, "sess.pasteImage: 어느 기기인지가 없다"},
      {"sess.pasteImage", {Q(""), Q("s1"), Q("AA==")}, "sess.pasteImage: 어느 기기인지가 없다"},
      {"sess.pasteImage", {Q("local"), Q(""), Q("AA==")}, "sess.pasteImage: 어느 세션인지가 없다"},
      {"sess.pasteImage", {Q("local"), "null", Q("AA==")}, "sess.pasteImage: 어느 세션인지가 없다"},
      {"sess.pasteImage", {Q("local"), Q("s1"), "5"},
       "sess.pasteImage: 이미지가 문자열이 아니다: json: cannot unmarshal number into Go value of "
       "type string"},
      {"sess.pasteImage", {Q("local"), Q("s1"), Q("")}, "클립보드 이미지를 못 읽었습니다"},
      {"sess.pasteImage", {Q("local"), Q("s1"), Q("not base64!")}, "클립보드 이미지를 못 읽었습니다"},
      {"sess.pasteClip", {Q("local")}, "sess.pasteClip: 기기·세션이 다 와야 한다"},
      {"sess.pasteClip", {Q(""), Q("s1")}, "sess.pasteClip: 어느 기기인지가 없다"},
      {"fs.clipPut", {}, "fs.clipPut: 올릴 경로가 없다"},
      {"fs.clipPut", {Q("/a")},
       "fs.clipPut: 경로 목록이 아니다: json: cannot unmarshal string into Go value of type "
       "[]string"},
      {"fs.clipPut", {"[\"\",\"\"]"}, "gui: 끌 것이 없다"},
  };
  for (const Case& c : cases) {
    rpcAnswer got = base::Fail(base::NewError("no such method"));
    for (auto& [name, handler] : clipMethods()) {
      if (name == c.method) got = handler(rpcWin{}, c.params);
    }
    EXPECT_EQ(ErrOf(got), c.want) << c.method << " " << c.params.size();
  }
}

// --- Far files on the clipboard ---------------------------------------------------------------

// Plays the shell: keeps what was offered, counts withdrawals.
struct ShellDouble : VirtualClipboard {
  base::Result<uint32_t> offer(std::shared_ptr<vclipObject> obj) override {
    std::lock_guard lk(mu);
    offered.push_back(obj);
    return static_cast<uint32_t>(1000 + obj->gen());
  }
  void withdraw(uint64_t gen) override {
    std::lock_guard lk(mu);
    withdrawn.push_back(gen);
  }
  std::shared_ptr<vclipObject> last() {
    std::lock_guard lk(mu);
    return offered.empty() ? nullptr : offered.back();
  }
  std::vector<uint64_t> Withdrawn() {
    std::lock_guard lk(mu);
    return withdrawn;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<vclipObject>> offered;
  std::vector<uint64_t> withdrawn;
};

std::string Item(const std::string& path, bool dir = false, int64_t size = 0) {
  return base::json::Json{{"path", path}, {"dir", dir}, {"size", size}, {"mtime", 0}}.dump();
}

rpcAnswer PutFar(const rpcWin& win, const std::string& dev, const std::vector<std::string>& items,
                 bool move) {
  std::string list = "[";
  for (size_t i = 0; i < items.size(); ++i) list += (i ? "," : "") + items[i];
  list += "]";
  return clipPutFarMethod(win, {Q(dev), list, move ? "true" : "false"});
}

// Reads a stream to its end in pieces of `piece` bytes.
std::string ReadStream(vStream& s, size_t piece, vStream::readEnd* end = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    vStream::readResult r = s.read(buf);
    out.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.end != vStream::readEnd::filled) {
      if (end) *end = r.end;
      return out;
    }
  }
}

struct ShellHere {
  ShellHere() { setVclipRouteForTesting({shell, nullptr, nullptr}); }
  std::shared_ptr<ShellDouble> shell = std::make_shared<ShellDouble>();
};

TEST(VirtualFiles, DescriptorsStreamsAndTheirRules) {
  const std::string home = TempDir("gui_far_home");
  WriteFile(home + "/one.txt", "hello");
  fs::create_directories(home + "/tree/sub");
  WriteFile(home + "/tree/sub/x.bin", "xx");
  WriteFile(home + "/tree/y.txt", "y");
  fs::create_directory_symlink(home + "/tree", home + "/tree/sub/link");
  Far far(home);
  ShellHere here;
  TestWin w;

  // One file of 5 bytes: a descriptor block of 4 + 592 bytes, and its stream.
  rpcAnswer put = PutFar(w.win, "dev-nas", {Item(home + "/one.txt", false, 5)}, false);
  ASSERT_TRUE(put) << put.error().Message();
  std::shared_ptr<vclipObject> obj = here.shell->last();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(*put, "{\"seq\":" + std::to_string(1000 + obj->gen()) + "}");
  EXPECT_EQ(obj->descriptor(), fileGroupDescriptor({{"one.txt", home + "/one.txt", false, 5, 0}}));
  EXPECT_EQ(obj->descriptor().size(), 4u + 592);
  EXPECT_EQ(obj->dropEffect(), 1u);
  auto s = obj->contents(0);
  ASSERT_TRUE(s);
  std::vector<uint8_t> buf(4096);
  vStream::readResult r = (*s)->read(buf);
  EXPECT_EQ(r.end, vStream::readEnd::ended);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), "hello");
  EXPECT_EQ((*s)->read(buf).n, 0u);
  // Seeking only asks for the position.
  EXPECT_EQ((*s)->seek(1, 0).value_or(-1), 5);
  EXPECT_EQ((*s)->seek(0, 5).value_or(-1), 5);
  EXPECT_EQ(ErrOf((*s)->seek(0, 0)), "hr=0x80030001");
  EXPECT_EQ(ErrOf((*s)->seek(2, 0)), "hr=0x80030001");
  EXPECT_EQ((*s)->statOf().name, "one.txt");
  EXPECT_EQ((*s)->statOf().size, 5);
  EXPECT_EQ(ErrOf(obj->contents(-1)), "hr=0x80040064");
  EXPECT_EQ(ErrOf(obj->contents(1)), "hr=0x80040064");

  // A folder is walked depth first; a link to a folder is listed but not walked.
  ASSERT_TRUE(PutFar(w.win, "dev-nas", {Item(home + "/tree", true)}, true));
  obj = here.shell->last();
  std::vector<std::string> rels;
  for (const vfile& f : obj->files()) rels.push_back(f.rel + (f.dir ? "/" : ""));
  EXPECT_EQ(rels, (std::vector<std::string>{"tree/", "tree\\sub/", "tree\\sub\\link",
                                            "tree\\sub\\x.bin", "tree\\y.txt"}));
  EXPECT_EQ(obj->files()[3].far, home + "/tree/sub/x.bin");
  EXPECT_EQ(obj->dropEffect(), 2u);
  EXPECT_EQ(ErrOf(obj->contents(1)), "hr=0x80040064");  // a folder has no contents
  auto x = obj->contents(3);
  ASSERT_TRUE(x);
  EXPECT_EQ(ReadStream(**x, 1), "xx");
  fs::remove_all(home);
}

TEST(VirtualFiles, AMoveDeletesOnlyItemsReadToTheEnd) {
  const std::string home = TempDir("gui_far_home");
  WriteFile(home + "/a.txt", "aaaa");
  WriteFile(home + "/b.txt", "bbbbbbbb");
  fs::create_directory(home + "/dir");
  WriteFile(home + "/dir/c.txt", "cc");
  WriteFile(home + "/dir/d.txt", "dd");
  Far far(home);
  ShellHere here;
  TestWin w;
  ASSERT_TRUE(PutFar(w.win, "dev-nas",
                     {Item(home + "/a.txt"), Item(home + "/b.txt"), Item(home + "/dir", true)}, true));
  std::shared_ptr<vclipObject> obj = here.shell->last();
  ASSERT_EQ(obj->files().size(), 5u);
  // a.txt in pieces to its end; b.txt only in part; of dir, c.txt whole and d.txt not at all.
  {
    auto a = *obj->contents(0);
    std::vector<uint8_t> two(2);
    EXPECT_EQ(a->read(two).end, vStream::readEnd::filled);
    EXPECT_EQ(a->read(two).end, vStream::readEnd::filled);
    std::vector<uint8_t> more(10);
    vStream::readResult end = a->read(more);
    EXPECT_EQ(end.n, 0u);
    EXPECT_EQ(end.end, vStream::readEnd::ended);
    auto b = *obj->contents(1);
    std::vector<uint8_t> three(3);
    EXPECT_EQ(b->read(three).n, 3u);
    auto c = *obj->contents(3);
    EXPECT_EQ(ReadStream(*c, 64), "cc");
  }
  // Not a finished move: nothing happens.
  EXPECT_FALSE(obj->reported("Paste Succeeded", 1));
  EXPECT_FALSE(obj->reported("Performed DropEffect", std::nullopt));
  EXPECT_FALSE(obj->reported("Shell IDList Array", 2));
  EXPECT_TRUE(obj->itemRead(0));
  EXPECT_FALSE(obj->itemRead(1));
  EXPECT_FALSE(obj->itemRead(2));
  EXPECT_TRUE(obj->reported("Performed DropEffect", 2));
  EXPECT_FALSE(obj->reported("Paste Succeeded", 2));  // once only
  obj->waitDeleted();
  EXPECT_FALSE(fs::exists(home + "/a.txt"));
  EXPECT_EQ(ReadAllOf(home + "/b.txt"), "bbbbbbbb");
  EXPECT_TRUE(fs::exists(home + "/dir/d.txt"));
  EXPECT_EQ(w.Events(), std::vector<std::string>{R"(vclipMoved {"dev":"dev-nas","n":1,"err":""})"});
  EXPECT_EQ(here.shell->Withdrawn(), std::vector<uint64_t>{obj->gen()});

  // Now d.txt too: a second cut of dir read whole goes; a copy never deletes.
  ASSERT_TRUE(PutFar(w.win, "dev-nas", {Item(home + "/dir", true)}, false));
  std::shared_ptr<vclipObject> copy = here.shell->last();
  EXPECT_EQ(ReadStream(**copy->contents(2), 64), "dd");
  EXPECT_FALSE(copy->reported("Performed DropEffect", 2));
  ASSERT_TRUE(PutFar(w.win, "dev-nas", {Item(home + "/dir", true)}, true));
  std::shared_ptr<vclipObject> cut = here.shell->last();
  EXPECT_EQ(ReadStream(**cut->contents(1), 64), "cc");
  EXPECT_EQ(ReadStream(**cut->contents(2), 64), "dd");
  EXPECT_TRUE(cut->reported("Paste Succeeded", 2));
  cut->waitDeleted();
  EXPECT_FALSE(fs::exists(home + "/dir"));
  fs::remove_all(home);
}

TEST(VirtualFiles, AMoveReportedAfterANewerPutDeletesOnlyItsOwn) {
  const std::string home = TempDir("gui_far_home");
  WriteFile(home + "/first.txt", "1");
  WriteFile(home + "/second.txt", "2");
  Far far(home);
  ShellHere here;
  TestWin w;
  ASSERT_TRUE(PutFar(w.win, "dev-nas", {Item(home + "/first.txt")}, true));
  std::shared_ptr<vclipObject> first = here.shell->last();
  EXPECT_EQ(ReadStream(**first->contents(0), 16), "1");
  ASSERT_TRUE(PutFar(w.win, "dev-nas", {Item(home + "/second.txt")}, true));
  std::shared_ptr<vclipObject> second = here.shell->last();
  EXPECT_EQ(vclipGen(), second->gen());
  // The shell reports the move of what it read: the first put's file.
  EXPECT_TRUE(first->reported("Performed DropEffect", 2));
  first->waitDeleted();
  EXPECT_FALSE(fs::exists(home + "/first.txt"));
  EXPECT_EQ(ReadAllOf(home + "/second.txt"), "2");
  // The newer put stays on the clipboard.
  EXPECT_TRUE(here.shell->Withdrawn().empty());
  fs::remove_all(home);
}

TEST(VirtualFiles, AFetchFailingMidwayIsAReadFaultAndNothingIsDeleted) {
  ShellHere here;
  std::vector<std::vector<std::string>> deleted;
  std::mutex mu;
  setVclipRouteForTesting(
      {nullptr,
       [](const base::Context&, const std::string&, const std::string&, base::Writer& w) {
         (void)w.Write("abc");
         return filesrpc::Fetched{3, base::NewError("link lost")};
       },
       [&](const base::Context&, const std::string&, const std::vector<std::string>& paths) {
         std::lock_guard lk(mu);
         deleted.push_back(paths);
         return base::Error();
       }});
  vclipObject::made m;
  m.gen = 1;
  m.dev = "dev-x";
  m.tops = {"/f"};
  m.files = {{"f", "/f", false, 10, 0}};
  m.move = true;
  auto obj = std::make_shared<vclipObject>(m);
  vStream::readEnd end = vStream::readEnd::filled;
  EXPECT_EQ(ReadStream(**obj->contents(0), 2, &end), "abc");
  EXPECT_EQ(end, vStream::readEnd::fault);
  EXPECT_TRUE(obj->reported("Performed DropEffect", 2));
  obj->waitDeleted();
  EXPECT_TRUE(deleted.empty());
  setVclipRouteForTesting({nullptr, nullptr, [](const base::Context& ctx, const std::string& dev,
                                                 const std::vector<std::string>& paths) {
                             // Back to the door for the other tests.
                             base::Result<std::string> sock = sockPath();
                             if (!sock) return sock.error();
                             base::json::Json list = paths;
                             auto done = filesrpc::Call(ctx, fsDoor(*sock, dev), "fs.delete",
                                                        {list.dump(), "true"});
                             return done ? base::Error() : fsWhy(done.error());
                           },
                           });
}

// A stand-in that lists `n` files in any folder whose name starts with "big".
base::http::Handler ManyFiles() {
  return [](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string body = r.body;
    if (r.body_reader) (void)base::ReadAll(*r.body_reader, &body, 1 << 20);
    auto doc = base::json::Parse(body);
    std::string path = doc ? (*doc)["params"][0].get<std::string>() : "";
    const int n = path == "/big" ? 19999 : 20000;
    std::string out = R"({"id":1,"result":{"path":")" + path + R"(","entries":[)";
    for (int i = 0; i < n; ++i) {
      out += (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(i) + R"(","size":1})";
    }
    out += R"(,{"name":"..","dir":true},{"name":"a\\b"}]}})";
    (void)w.Write(out);
  };
}

TEST(VirtualFiles, TheWalkLimitAndArgumentErrors) {
  StandIn many(ManyFiles());
  const std::string home = TempDir("gui_far_home");
  Far far(home, &many);
  ShellHere here;
  TestWin w;
  // 1 folder and 19,999 entries is 20,000 virtual files; unsound names are left out.
  rpcAnswer ok = PutFar(w.win, "dev-bad", {Item("/big", true)}, false);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(here.shell->last()->files().size(), vclipMax);
  EXPECT_EQ(ErrOf(PutFar(w.win, "dev-bad", {Item("/bigger", true)}, false)),
            "파일이 너무 많습니다(20000개 넘음) — 나눠서 복사해 주세요");
  // Chosen files are not counted against it.
  std::vector<std::string> chosen;
  for (int i = 0; i < 20001; ++i) chosen.push_back(Item("/c" + std::to_string(i)));
  EXPECT_TRUE(PutFar(w.win, "dev-bad", chosen, false));
  EXPECT_EQ(here.shell->last()->files().size(), 20001u);

  struct Case {
    std::vector<std::string> params;
    std::string want;
  } cases[] = {
      {{Q("dev-bad")}, "fs.clipPutFar: 기기와 줄 목록이 와야 한다"},
      {{"5", "[]"}, "fs.clipPutFar: 어느 기기인지가 없다"},
      {{Q(""), "[]"}, "fs.clipPutFar: 어느 기기인지가 없다"},
      {{Q("dev-bad"), Q("x")},
       "fs.clipPutFar: 줄 목록이 아니다: json: cannot unmarshal string into Go value of type "
       "[]gui.vitem"},
      {{Q("dev-bad"), R"([{"path":5}])"},
       "fs.clipPutFar: 줄 목록이 아니다: json: cannot unmarshal number into Go struct field "
       "vitem.path of type string"},
      {{Q("dev-bad"), R"([{"path":" \t"}])"}, "fs.clipPutFar: 빈 경로"},
      {{Q("dev-bad"), "[]"}, "올릴 것이 없습니다"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrOf(clipPutFarMethod(w.win, c.params)), c.want) << c.params.size();
  fs::remove_all(home);
}

TEST(VirtualFiles, ThisDesktopStagesTheFarFilesHere) {
  const std::string home = TempDir("gui_far_home");
  fs::create_directories(home + "/pics/sub");
  WriteFile(home + "/pics/sub/p.png", "PNG");
  WriteFile(home + "/note.txt", "note");
  StageHere stage;  // before the file server's task, which reads the environment
  Far far(home);
  vclipObject::made m;
  m.gen = 9;
  m.dev = "dev-nas";
  m.tops = {home + "/pics", home + "/note.txt"};
  m.files = {{"pics", home + "/pics", true, 0, 0}, {"note.txt", home + "/note.txt", false, 4, 0}};
  m.move = true;
  auto staged = stageFarPut(vclipObject(m));
  ASSERT_TRUE(staged) << staged.error().Message();
  ASSERT_EQ(staged->size(), 2u);
  EXPECT_EQ(fs::path((*staged)[0]).filename(), "pics");
  EXPECT_EQ(ReadAllOf((*staged)[0] + "/sub/p.png"), "PNG");
  EXPECT_EQ(ReadAllOf((*staged)[1]), "note");
  EXPECT_EQ((*staged)[0].rfind(*stageDir() + "/clip-", 0), 0u) << (*staged)[0];
  // The far files stay where they were: this desktop offers them as a copy.
  EXPECT_TRUE(fs::exists(home + "/note.txt"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace vantrel::gui
