// vantrel-files against the clients a far device can be: connections given some folders
// (read-only or writable) and connections given the pages alone, each over the real socket as the
// daemon's door splice hands them over (a scope line, then HTTP).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/eventually_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/http/message.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "base/process_testutil.h"
#include "base/task.h"
#include "internal/fileshost/preamble.h"
#include "internal/fileshost/thumb_testing.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::files {
namespace {

namespace http = base::http;
namespace json = base::json;
using fileshost::EncodePreamble;
using fileshost::FilesPreamble;
using localfs::testing::Exists;
using localfs::testing::MakeDir;
using localfs::testing::MakeLink;
using localfs::testing::TempDir;
using localfs::testing::WriteFile;

struct Reply {
  int status = 0;
  std::string body;
  http::Header header;
};

// The program with the user's home laid out as usual: the shared folder ~/Share (the pages'
// "Downloads", receiving uploads) and the program's own state in ~/.local/state/vantrel.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    state_ = home_ + "/.local/state/vantrel";
    share_ = home_ + "/Share";
    std::filesystem::create_directories(share_ + "/sub");
    WriteFile(share_ + "/other.txt", "other");
    WriteFile(share_ + "/sub/in.txt", "inside");
    sock_ = state_ + "/files.sock";
  }
  void TearDown() override {
    if (!running_) return;
    (void)Ask("", Post(R"({"id":1,"method":"files.quit"})"));
    // A server that no longer answers is ended outright.
    if (!run_.JoinFor(std::chrono::seconds(20))) {
      stop_();
      run_.Join();
      ADD_FAILURE() << "the server did not stop on files.quit";
      return;
    }
    EXPECT_TRUE(out_.Ok()) << out_.Failure().Message() << "\n" << out_.stderr_data;
  }

  void Start() {
    run_ = base::Go("vantrel-files", [this] {
      base::proc::Options o;
      o.argv = {VANTREL_FILES_PROGRAM,     "--config",     state_,
                "--share-home",            share_,         "--daemon-socket",
                tmp_ / "no-daemon.sock"};
      o.timeout = std::chrono::seconds(300);
      out_ = base::proc::Run(ctx_, o);
    });
    running_ = true;
    ASSERT_TRUE(base::testwait::Eventually([&] {
      auto c = base::net::Dial(base::Background(), "unix", sock_);
      return c.has_value();
    }));
    Reply hello = Ask("", "GET /_hello HTTP/1.1\r\nHost: files\r\n\r\n");
    ASSERT_EQ(hello.status, 200) << hello.body;
    pid_ = json::Parse(hello.body).value_or(json::Json::object()).value("pid", 0);
  }

  std::shared_ptr<base::net::Conn> Dial(const std::string& preamble) {
    auto c = base::net::Dial(base::Background(), "unix", sock_);
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    (void)(*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(60));
    if (!preamble.empty()) { EXPECT_FALSE((*c)->Write(preamble)); }
    return *c;
  }
  static Reply Exchange(const std::shared_ptr<base::net::Conn>& conn, const std::string& request) {
    Reply r;
    if (!conn) return r;
    EXPECT_FALSE(conn->Write(request));
    auto resp = http::ReadResponse(conn, request.substr(0, request.find(' ')));
    if (!resp) {
      r.body = resp.error().Message();
      return r;
    }
    r.status = resp->response.status;
    r.header = resp->response.header;
    r.body = http::ReadBody(resp->response).value_or("<unreadable>");
    return r;
  }
  Reply Ask(const std::string& preamble, const std::string& request) {
    return Exchange(Dial(preamble), request);
  }
  static std::string Get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: files\r\n" + headers + "\r\n";
  }
  static std::string Post(const std::string& body) {
    return base::Sprintf("POST /rpc HTTP/1.1\r\nHost: files\r\nContent-Length: %d\r\n\r\n%s",
                         body.size(), body);
  }
  // One call's answer envelope.
  json::Json Call(const std::string& preamble, const std::string& method,
                  const std::string& params) {
    Reply r = Ask(preamble, Post(R"({"id":1,"method":)" + json::Quote(method) +
                                 R"(,"params":)" + params + "}"));
    EXPECT_EQ(r.status, 200) << method << ": " << r.body;
    return json::Parse(r.body).value_or(json::Json::object());
  }
  std::string Refusal(const std::string& preamble, const std::string& method,
                      const std::string& params) {
    return Call(preamble, method, params).value("error", std::string("<no error>"));
  }
  static std::string Scope(const std::string& path, bool ro) {
    return EncodePreamble({.roots = {{.path = path, .ro = ro}}});
  }
  static std::string Pages() { return EncodePreamble({.roots = {}, .page = true}); }
  static std::string Q(const std::string& s) { return json::Quote(s); }

  TempDir tmp_;
  std::string home_, state_, share_, sock_;
  int pid_ = 0;
  bool running_ = false;
  std::pair<base::Context, base::CancelFunc> ctx_stop_ = base::WithCancel(base::Background());
  const base::Context& ctx_ = ctx_stop_.first;
  const base::CancelFunc& stop_ = ctx_stop_.second;
  base::TaskHandle run_;
  base::proc::Outcome out_;
};

const std::string kPrivate = "this folder belongs to the app itself and is not offered";

// A connection given one folder read-only reaches nothing through the pages: they offer folders
// of their own and never looked at its grant.
TEST_F(HostileTest, ScopedConnectionsReachNoPage) {
  Start();
  const std::string ro = Scope(share_ + "/sub", true);
  Reply r = Ask(ro, Get("/Downloads/other.txt"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "this connection was given one folder and cannot do that\n");
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dropped.txt\"\r\n\r\n"
      "dropped\r\n--b--\r\n";
  r = Ask(ro, base::Sprintf("POST /Downloads/ HTTP/1.1\r\nHost: files\r\nContent-Type: "
                            "multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n%s",
                            form.size(), form));
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(Exists(share_ + "/dropped.txt"));
  EXPECT_EQ(Ask(ro, Get("/file?path=" + share_ + "/other.txt")).status, 403);
  // The pages alone still serve them.
  r = Ask(Pages(), Get("/Downloads/other.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "other");
}

// The program's own folders are offered to nobody: not its log, not its socket and lock.
TEST_F(HostileTest, TheProgramsOwnFoldersAreNeverOffered) {
  Start();
  const std::string home = Scope(home_, false);
  EXPECT_EQ(Refusal(home, "fs.list", "[" + Q(state_) + "]"), kPrivate);
  EXPECT_EQ(Refusal("", "fs.list", "[" + Q(state_) + "]"), kPrivate);
  Reply r = Ask(home, Get("/file?path=" + state_ + "/files.log"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kPrivate + "\n");
  EXPECT_EQ(Refusal(home, "fs.delete",
                    "[[" + Q(state_ + "/files.sock.lock") + "," + Q(sock_) + "],true]"),
            kPrivate);
  EXPECT_EQ(Refusal(home, "fs.delete", "[[" + Q(home_ + "/.local") + "],true]"), kPrivate);
  EXPECT_TRUE(Exists(sock_));
  EXPECT_TRUE(Exists(state_ + "/files.log"));
  EXPECT_EQ(Ask("", Get("/_hello")).status, 200);
  // What the grant gives otherwise still works.
  EXPECT_FALSE(Call(home, "fs.list", "[" + Q(share_) + "]").contains("error"));
}

// Whoever learns an upload's id can add to it: the spool, part files and write checks are never
// offered, to no connection and by no route.
TEST_F(HostileTest, UploadIDsNeverLeak) {
  Start();
  Reply made = Ask(Pages(), "POST /Downloads/?upload&name=report.pdf HTTP/1.1\r\nHost: files\r\n"
                            "Upload-Length: 10\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.header.Get("Location").substr(made.header.Get("Location").find('=') + 1);
  const std::string spool = share_ + "/.vlupload";
  ASSERT_TRUE(Exists(spool + "/" + id + ".json"));
  for (const std::string& scope : {Scope(share_, true), std::string()}) {
    EXPECT_EQ(Refusal(scope, "fs.list", "[" + Q(spool) + "]"), kPrivate);
    EXPECT_EQ(Refusal(scope, "fs.size", "[" + Q(spool) + "]"), kPrivate);
    EXPECT_EQ(Ask(scope, Get("/file?path=" + spool + "/" + id + ".json")).status, 403);
    EXPECT_EQ(Ask(scope, Get("/file?path=" + spool + "/" + id)).status, 403);
    EXPECT_EQ(Ask(scope, Get("/watch?path=" + spool)).status, 403);
  }
  // Nor can a writable grant make one, or take one away.
  const std::string rw = Scope(share_, false);
  EXPECT_EQ(Refusal(rw, "fs.rename", "[" + Q(share_ + "/sub") + ",\".x.1.vlpart\"]"), kPrivate);
  EXPECT_EQ(Refusal(rw, "fs.mkdir", "[" + Q(share_ + "/sub") + ",\".vlupload\"]"), kPrivate);
  EXPECT_EQ(Refusal(rw, "fs.delete", "[[" + Q(spool) + "],true]"), kPrivate);
  EXPECT_TRUE(Exists(spool + "/" + id));
}

// A progressive JPEG of allowed size repeating one scan 20,000 times is refused at the scan cap,
// instead of holding a thumbnail slot for most of a minute.
TEST_F(HostileTest, ThumbnailScanBombsAreRefused) {
  WriteFile(share_ + "/bomb.jpg", fileshost::testing::ScanBomb(1024, 1536, 20000));
  Start();
  Reply r = Ask(Scope(share_, true), Get("/file?path=" + share_ + "/bomb.jpg&thumb=1"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "jpeg: more than 100 scans\n");
  EXPECT_EQ(Ask(Pages(), Get("/Downloads/bomb.jpg?thumb")).status, 404);
}

// The inotify instances of the process's user.
int InotifyInstancesOf(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    n += std::filesystem::read_symlink(e.path(), ec2) == "anon_inode:inotify";
  }
  return n;
}

// Hundreds of watches take one of the user's few inotify instances, not one each; past 64
// through one grant, or 256 in all, they are refused with 503.
TEST_F(HostileTest, WatchesShareOneInstanceAndAreCapped) {
  for (const char* d : {"a", "b", "c"}) MakeDir(share_ + "/" + d);
  Start();
  std::vector<std::shared_ptr<base::net::Conn>> open;
  auto watch = [&](const std::string& scope, const std::string& dir) {
    auto c = Dial(scope);
    if (!c) return 0;
    EXPECT_FALSE(c->Write(Get("/watch?path=" + dir)));
    auto resp = http::ReadResponse(c, "GET");
    if (!resp) return 0;
    if (resp->response.status == 200) {
      std::string armed(6, '\0');
      EXPECT_FALSE(base::ReadFull(
          *resp->response.body,
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(armed.data()), armed.size())));
      EXPECT_EQ(armed, "armed\n");
      open.push_back(c);
    } else {
      EXPECT_EQ(http::ReadBody(resp->response).value_or(""),
                "too many folder watches are open on this device\n");
    }
    return resp->response.status;
  };
  const std::string grant = Scope(share_, true);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(watch(grant, share_), 200) << i;
  EXPECT_EQ(watch(grant, share_), 503);
  EXPECT_EQ(InotifyInstancesOf(pid_), 1);
  // Programs of the same user can still watch folders.
  const int mine = inotify_init1(IN_CLOEXEC);
  EXPECT_GE(mine, 0) << "errno " << errno;
  if (mine >= 0) close(mine);
  // Other grants have room of their own, up to the total.
  for (const char* d : {"a", "b", "c"}) {
    for (int i = 0; i < 64; ++i) ASSERT_EQ(watch(Scope(share_ + "/" + d, true), share_ + "/" + d), 200);
  }
  EXPECT_EQ(watch("", share_), 503);
  EXPECT_EQ(InotifyInstancesOf(pid_), 1);
  open.clear();
  ASSERT_TRUE(base::testwait::Eventually([&] { return watch("", share_) == 200; }));
}

// Parameters nested as deep as the reader takes are answered, not copied level by level until
// the stack runs out.
TEST_F(HostileTest, DeeplyNestedParametersAreAnswered) {
  Start();
  for (int depth : {8500, 9998}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(Refusal(Scope(share_, true), "fs.list", "[" + deep + "]"),
              "fs.list: the path is not a string");
  }
  EXPECT_EQ(Ask("", Get("/_hello")).status, 200);
}

// The pages serve what their listing shows, and nothing of theirs runs as the pages.
TEST_F(HostileTest, PagesServeOnlyWhatTheyList) {
  WriteFile(share_ + "/.hidden", "secret");
  MakeDir(share_ + "/.config");
  WriteFile(share_ + "/.config/key", "secret");
  MakeLink(".config/key", share_ + "/key-link");
  std::string text;
  for (int i = 0; i < 8000; ++i) text += char('a' + i % 26);
  WriteFile(share_ + "/big.txt", text);
  Start();
  const std::string page = Pages();

  const std::string html = "<script>alert(1)</script>";
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"evil.html\"\r\n\r\n" +
      html + "\r\n--b--\r\n";
  Reply r = Ask(page, base::Sprintf("POST /Downloads/ HTTP/1.1\r\nHost: files\r\nContent-Type: "
                                    "multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n%s",
                                    form.size(), form));
  ASSERT_EQ(r.status, 303) << r.body;
  r = Ask(page, Get("/Downloads/evil.html"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(Ask(page, Get("/Downloads/other.txt")).header.Get("Content-Security-Policy"), "");

  for (const char* hidden : {"/Downloads/.hidden", "/Downloads/.config/key", "/Downloads/key-link",
                             "/Downloads/.config/"}) {
    r = Ask(page, Get(hidden));
    EXPECT_EQ(r.status, 404) << hidden << ": " << r.body;
  }

  // A thousand one-byte ranges get the whole file, not a multipart answer many times the request.
  std::string ranges = "Range: bytes=0-0";
  for (int i = 1; i < 1000; ++i) ranges += "," + std::to_string(i * 7) + "-" + std::to_string(i * 7);
  r = Ask(page, Get("/Downloads/big.txt", ranges + "\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, text);
  r = Ask(Scope(share_, true), Get("/file?path=" + share_ + "/big.txt", ranges + "\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), text.size());
  r = Ask(page, Get("/Downloads/big.txt", "Range: bytes=0-0,2-2,4-4\r\n"));
  EXPECT_EQ(r.status, 206);

  // A folder's title keeps its address's trailing slash; an address of slashes offers "../".
  r = Ask(page, Get("/Downloads/sub/"));
  EXPECT_NE(r.body.find("<title>Downloads/sub/ · Vantrel</title>"), std::string::npos) << r.body;
  r = Ask(page, Get("/Downloads//"));
  EXPECT_NE(r.body.find("<title>Downloads// · Vantrel</title>"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"../\""), std::string::npos);
}

// Deleting a link removes the link: where it points does not matter, and is left alone.
TEST_F(HostileTest, DeletingALinkRemovesOnlyTheLink) {
  MakeDir(tmp_ / "outside");
  WriteFile(tmp_ / "outside/target.txt", "kept");
  MakeLink(tmp_ / "outside/target.txt", share_ + "/out");
  Start();
  const std::string rw = Scope(share_, false);
  json::Json res = Call(rw, "fs.delete", "[[" + Q(share_ + "/out") + "],true]");
  EXPECT_EQ(res.value("result", json::Json()).dump(), R"({"n":1,"trash":false})") << res.dump();
  EXPECT_FALSE(Exists(share_ + "/out"));
  EXPECT_EQ(base::ReadFile(tmp_ / "outside/target.txt").value_or(""), "kept");
  // Reading through it stays refused.
  MakeLink(tmp_ / "outside/target.txt", share_ + "/out");
  EXPECT_EQ(Ask(rw, Get("/file?path=" + share_ + "/out")).status, 403);
}

// Scoped connections that send half a request head, and scoped uploads sending slowly past the
// read-ahead, wait in the connection watcher: the server holds no thread for each, answers
// others meanwhile, and the uploads that finish land whole.
TEST_F(HostileTest, SlowScopedClientsHoldNoThreadEach) {
  Start();
  const std::string rw = Scope(share_, false);
  ASSERT_EQ(Ask(rw, Get("/_hello")).status, 200);
  const int before = base::testutil::ThreadsOf(pid_);
  constexpr int kEach = 150;
  constexpr size_t kLength = 1 << 20, kFirst = 70 * 1024;
  std::vector<std::shared_ptr<base::net::Conn>> heads, uploads;
  for (int i = 0; i < kEach; ++i) {
    auto head = Dial(rw);
    ASSERT_TRUE(head);
    ASSERT_FALSE(head->Write(std::string_view("GET /_hello HTTP/1.1\r\nHo")));
    heads.push_back(head);
    auto up = Dial(rw);
    ASSERT_TRUE(up);
    ASSERT_FALSE(up->Write(base::Sprintf("PUT /file?path=%s/up%d.bin HTTP/1.1\r\nHost: files\r\n"
                                         "Content-Length: %d\r\n\r\n",
                                         share_, i, kLength) +
                           std::string(kFirst, 'u')));
    uploads.push_back(up);
  }
  // Every upload's part file has what came past the read-ahead.
  auto parts = [&](bool whole_first = true) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(share_, ec)) {
      if (!e.path().filename().string().ends_with(".vlpart")) continue;
      std::error_code gone;
      n += !whole_first || std::filesystem::file_size(e.path(), gone) == kFirst;
    }
    return n;
  };
  ASSERT_TRUE(base::testwait::Eventually([&] { return parts() == kEach; })) << parts();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int during = base::testutil::ThreadsOf(pid_);
  EXPECT_LT(during - before, 20) << during << " threads for " << 2 * kEach << " slow clients, "
                                 << before << " before";
  EXPECT_EQ(Ask(rw, Get("/_hello")).status, 200);

  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(heads[i]->Write(std::string_view("st: files\r\n\r\n")));
    auto hello = http::ReadResponse(heads[i], "GET");
    ASSERT_TRUE(hello.has_value()) << hello.error().Message();
    EXPECT_EQ(hello->response.status, 200);
    ASSERT_FALSE(uploads[i]->Write(std::string(kLength - kFirst, 'v')));
    auto landed = http::ReadResponse(uploads[i], "PUT");
    ASSERT_TRUE(landed.has_value()) << landed.error().Message();
    EXPECT_EQ(landed->response.status, 200) << http::ReadBody(landed->response).value_or("");
    EXPECT_EQ(std::filesystem::file_size(share_ + base::Sprintf("/up%d.bin", i)), kLength);
  }
  // The rest go away: their part files go with them.
  heads.clear();
  uploads.clear();
  EXPECT_TRUE(base::testwait::Eventually([&] { return parts(false) == 0; })) << parts(false);
}

}  // namespace
}  // namespace vantrel::files
