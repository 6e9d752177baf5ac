#include "internal/fileshost/handler.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/http/message.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/config/scoped_env_testing.h"
#include "internal/doorbuild/doorbuild.h"
#include "internal/doorsock/doorsock.h"
#include "internal/fileshost/streams.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::fileshost {
namespace {

namespace http = base::http;
namespace json = base::json;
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

// A file server on a socket of its own, and clients that speak to it the way the daemon and the
// file link client do: an optional scope line, then HTTP.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override { sock_ = tmp_ / "sock/files.sock"; }
  void TearDown() override {
    if (server_) {
      (void)server_->Close();
      serve_.Join();
    }
  }

  void Start(Options opts = {}, bool can_quit = true) {
    if (can_quit) opts.quit = [this] { ++quits_; };
    if (!opts.places) opts.places = [this] { return places_; };
    opts.logf = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      log_.push_back(line);
    };
    auto l = doorsock::Claim(sock_);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    http::ServerOptions so;
    so.read_header_timeout = std::chrono::seconds(10);
    // As the program serves.
    so.body_floor = kBodyFloor;
    if (server_clock_ != nullptr) so.clock = server_clock_;
    server_ = http::Server::New(Handler(std::move(opts)), so);
    serve_ = base::Go("serve", [s = server_, l = *l] { (void)Serve(s, l); });
  }

  std::shared_ptr<base::net::Conn> Dial() {
    auto c = base::net::Dial(base::Background(), "unix", sock_);
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    (void)(*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(20));
    return *c;
  }

  // One request on a connection; the method is the request line's first word.
  static Reply Exchange(const std::shared_ptr<base::net::Conn>& conn, const std::string& request) {
    Reply r;
    if (!conn) return r;
    // Each exchange gets its own bound, so a connection that serves many calls is not cut off
    // by a slow machine.
    (void)conn->SetDeadline(base::RealClock().Now() + std::chrono::seconds(20));
    EXPECT_FALSE(conn->Write(request));
    auto resp = http::ReadResponse(conn, request.substr(0, request.find(' ')));
    if (!resp) {
      r.body = resp.error().Message();
      return r;
    }
    r.status = resp->response.status;
    r.header = resp->response.header;
    auto body = http::ReadBody(resp->response);
    r.body = body ? *body : "<unreadable: " + body.error().Message() + ">";
    return r;
  }
  Reply Exchange(const std::string& preamble, const std::string& request) {
    auto conn = Dial();
    if (conn && !preamble.empty()) {
      EXPECT_FALSE(conn->Write(preamble));
    }
    return Exchange(conn, request);
  }
  static std::string Post(const std::string& body) {
    return base::Sprintf("POST /rpc HTTP/1.1\r\nHost: files\r\nContent-Length: %d\r\n\r\n%s",
                         body.size(), body);
  }
  // One call: the answer envelope, as JSON.
  json::Json Call(const std::string& method, const std::string& params,
                  const std::string& preamble = "") {
    Reply r = Exchange(preamble,
                       Post(R"({"id":1,"method":)" + Q(method) + R"(,"params":)" + params + "}"));
    EXPECT_EQ(r.status, 200) << method << " " << params << ": " << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    auto doc = json::Parse(r.body);
    EXPECT_TRUE(doc.has_value()) << r.body;
    return doc.value_or(json::Json());
  }
  std::string Error(const std::string& method, const std::string& params,
                    const std::string& preamble = "") {
    json::Json res = Call(method, params, preamble);
    EXPECT_FALSE(res.contains("result")) << res.dump();
    return res.value("error", std::string("<no error>"));
  }
  json::Json Result(const std::string& method, const std::string& params,
                    const std::string& preamble = "") {
    json::Json res = Call(method, params, preamble);
    EXPECT_FALSE(res.contains("error")) << method << " " << params << ": " << res.dump();
    return res.value("result", json::Json());
  }
  static std::string Q(const std::string& s) { return json::Quote(s); }
  static std::vector<std::string> Names(const json::Json& listing) {
    std::vector<std::string> names;
    for (const auto& e : listing["entries"]) names.push_back(e["name"]);
    return names;
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  TempDir tmp_;
  std::string sock_;
  base::Clock* server_clock_ = nullptr;  // the HTTP server's, when not the real one
  std::shared_ptr<http::Server> server_;
  base::TaskHandle serve_;
  std::atomic<int> quits_{0};
  localfs::Places places_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(FileServerTest, EveryMethodOnAnUnscopedConnection) {
  TempDir d;
  MakeDir(d / "sub");
  WriteFile(d / "sub/a.txt", "12345");
  WriteFile(d / "b.txt", "xy");
  places_.home = "/home/u";
  places_.os = "linux";
  places_.trash = true;
  Start();
  EXPECT_EQ(Log(), (std::vector<std::string>{"file page: no folders are registered"}));

  json::Json l = Result("fs.list", "[" + Q(d.path()) + "]");
  EXPECT_EQ(l["path"], d.path());
  EXPECT_EQ(Names(l), (std::vector<std::string>{"sub", "b.txt"}));
  EXPECT_EQ(Result("fs.list", "null")["path"], "/");
  EXPECT_EQ(Result("fs.list", "[null]")["path"], "/");
  EXPECT_EQ(Result("fs.list", "[\"sub\"," + Q(d.path()) + "]")["path"], d / "sub");
  // A base that is not a string is not used: the working folder is.
  EXPECT_EQ(Error("fs.list", "[\"sub\",7]"),
            Real("sub") + " 를 못 열었다: open " + Real("sub") + ": no such file or directory");

  EXPECT_EQ(Result("fs.size", "[" + Q(d.path()) + "]"),
            json::Parse(R"({"path":)" + Q(d.path()) + R"(,"size":7})").value());
  EXPECT_EQ(Result("fs.mkdir", "[" + Q(d.path()) + ",\" new \"]"),
            json::Parse(R"({"name":"new","path":)" + Q(d / "new") + "}").value());
  EXPECT_EQ(Result("fs.rename", "[" + Q(d / "new") + ",\"renamed\"]"),
            json::Parse(R"({"name":"renamed","path":)" + Q(d / "renamed") + "}").value());
  EXPECT_TRUE(Exists(d / "renamed"));
  EXPECT_EQ(Result("fs.delete", "[[" + Q(d / "renamed") + "],true]"),
            json::Parse(R"({"n":1,"trash":false})").value());
  EXPECT_FALSE(Exists(d / "renamed"));
  {
    // To the trash: this user's trash, here one of the test's own on the same volume.
    config::ScopedEnv data("XDG_DATA_HOME", (d / "data").c_str());
    EXPECT_EQ(Result("fs.delete", "[[" + Q(d / "b.txt") + "]]"),
              json::Parse(R"({"n":1,"trash":true})").value());
    EXPECT_TRUE(Exists(d / "data/Trash/files/b.txt"));
    EXPECT_FALSE(Exists(d / "b.txt"));
  }

  json::Json p = Result("fs.places", "[]");
  EXPECT_EQ(p["home"], "/home/u");
  EXPECT_FALSE(p.contains("pins"));
  p = Result("fs.places", "[[" + Q(d / "sub") + ",\"\"," + Q(d / "missing") + "]]");
  EXPECT_EQ(p["pins"], json::Json::array({d / "sub"}));
  EXPECT_EQ(Result("fs.places", "[[\"\"," + Q(d / "missing") + "]]")["pins"], json::Json::array());
  EXPECT_EQ(Result("fs.places", "[null]")["pins"], json::Json::array());
  EXPECT_FALSE(Result("fs.places", "[7]").contains("pins"));

  EXPECT_EQ(Result("files.build", "null"), doorbuild::Stamp());
  EXPECT_FALSE(doorbuild::Stamp().empty());
  EXPECT_EQ(Result("files.quit", "null"), "stopping");
  EXPECT_EQ(Result("files.quit", "[]"), "stopping");
  EXPECT_EQ(quits_.load(), 2);
}

TEST_F(FileServerTest, ParameterErrorsAndUnknownMethods) {
  Start();
  struct {
    std::string method, params, want;
  } cases[] = {
      {"fs.list", "[7]", "fs.list: the path is not a string"},
      {"fs.list", "[[\"/\"]]", "fs.list: the path is not a string"},
      {"fs.size", "null", "fs.size: there is no path to measure"},
      {"fs.size", "[]", "fs.size: there is no path to measure"},
      {"fs.size", "[true]", "fs.size: the path is not a string"},
      {"fs.mkdir", "[\"/tmp\"]", "fs.mkdir: there is no place and no name"},
      {"fs.mkdir", "[1,\"x\"]", "fs.mkdir: the place is not a string"},
      {"fs.mkdir", "[\"/tmp\",{}]", "fs.mkdir: the name is not a string"},
      {"fs.delete", "[]", "fs.delete: there is nothing to delete"},
      {"fs.delete", "[\"/tmp/x\"]", "fs.delete: the path list did not read"},
      {"fs.delete", "[[\"/tmp/x\",3]]", "fs.delete: the path list did not read"},
      {"fs.delete", "[[],true]", "지울 것이 없다"},
      {"fs.rename", "[\"/tmp/x\"]", "fs.rename: there is no path and no name"},
      {"fs.rename", "[null,null,null]", "새 이름이 없다"},
      {"fs.rename", "[1,\"x\"]", "fs.rename: the path is not a string"},
      {"fs.rename", "[\"/tmp/x\",false]", "fs.rename: the name is not a string"},
      {"fs.nope", "[]", "this file server does not know \"fs.nope\""},
      {"FS.LIST", "[]", "this file server does not know \"FS.LIST\""},
      {"tab\there", "[]", "this file server does not know \"tab\\there\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error(c.method, c.params), c.want) << c.method << " " << c.params;
  }
  // The id comes back as the request gave it, with an error and no result.
  Reply r = Exchange("", Post(R"({"id":7,"method":"fs.nope"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":7,\"error\":\"this file server does not know \\\"fs.nope\\\"\"}\n");
  // Member names in any case, unknown members ignored, what follows the object unread.
  r = Exchange("", Post(R"({"ID":8,"Method":"files.build","x":[1]} trailing)"));
  EXPECT_EQ(r.body, "{\"id\":8,\"result\":" + json::Quote(doorbuild::Stamp()) + "}\n");
  EXPECT_EQ(quits_.load(), 0);
}

TEST_F(FileServerTest, EnvelopeRoutesAndLimits) {
  Start({}, false);
  Reply r = Exchange("", "GET /rpc HTTP/1.1\r\nHost: files\r\n\r\n");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "this path takes POST\n");
  for (const std::string& body :
       {std::string("not json"), std::string(""), std::string("[1]"), std::string(R"({"id":1.5})"),
        std::string(R"({"id":"7"})"), std::string(R"({"method":7})"),
        std::string(R"({"params":{}})"), std::string(R"({"id":1,"method":"fs.list")"),
        // 70,000 bytes: past the limit before the value ends.
        R"({"id":1,"method":"fs.list","params":[")" + std::string(70000, 'a') + "\"]}"}) {
    r = Exchange("", Post(body));
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.body, "the request did not parse\n");
  }
  // Just under the limit is read whole.
  const std::string pad(65536 - 60, ' ');
  r = Exchange("", Post(R"({"id":3,"method":"files.quit")" + pad + "}"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"id\":3,\"error\":\"this file server lives inside the daemon and cannot be asked "
            "to stop\"}\n");

  r = Exchange("", "GET /_hello HTTP/1.1\r\nHost: files\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, base::Sprintf("{\"pid\":%d,\"version\":\"%s\",\"door\":\"files\"}\n", getpid(),
                                  config::kVersion));
  auto hello = DecodeHello(r.body);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->pid, getpid());
  EXPECT_EQ(hello->door, "files");
  EXPECT_FALSE(DecodeHello(R"({"pid":"1"})").has_value());
  EXPECT_FALSE(DecodeHello("404 page not found\n").has_value());

  // Every other path is the file pages': without roots they offer nothing.
  for (const char* path : {"/Downloads/", "/files", "/watch/"}) {
    r = Exchange("", base::Sprintf("GET %s HTTP/1.1\r\nHost: files\r\n\r\n", path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  r = Exchange("", "GET / HTTP/1.1\r\nHost: files\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("This device is not sharing anything."), std::string::npos);
}

// A connection given some folders: reads and writes inside them, refusals outside, and the
// folders themselves kept from being written through their own grant.
TEST_F(FileServerTest, ScopedConnectionsStayInsideTheirFolders) {
  TempDir d;
  for (const char* dir :
       {"share", "share/sub", "docs", "other", "share/app", "share/app/state", "pub"}) {
    MakeDir(d / dir);
  }
  WriteFile(d / "share/sub/a.txt", "a");
  WriteFile(d / "docs/d.txt", "d");
  WriteFile(d / "other/secret.txt", "s");
  for (const char* f : {"one", "two", "three"}) WriteFile(d / ("share/" + std::string(f)), f);
  Options opts;
  opts.private_dirs = {d / "share/app/state"};
  Start(opts);
  const std::string scope = EncodePreamble(
      {.roots = {{.path = d / "share"}, {.path = d / "docs", .ro = true}, {.path = d / "pub"}}});
  const std::string outside = kErrOutside.Message();
  const std::string read_only = kErrReadOnly.Message();

  EXPECT_EQ(Names(Result("fs.list", "[" + Q(d / "share/sub") + "]", scope)),
            (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(Result("fs.list", "[\"\"]", scope)["path"], d / "share");
  EXPECT_EQ(Result("fs.list", "[" + Q(d / "docs") + "]", scope)["path"], d / "docs");
  EXPECT_EQ(Error("fs.list", "[" + Q(d / "other") + "]", scope), outside);
  EXPECT_EQ(Error("fs.list", "[\"..\"," + Q(d / "share") + "]", scope), outside);
  EXPECT_EQ(Error("fs.size", "[" + Q(d / "other") + "]", scope), outside);
  EXPECT_EQ(Result("fs.size", "[" + Q(d / "share/sub") + "]", scope)["size"], 1);

  EXPECT_EQ(Result("fs.mkdir", "[" + Q(d / "share") + ",\"new\"]", scope)["path"], d / "share/new");
  EXPECT_EQ(Error("fs.mkdir", "[" + Q(d / "docs") + ",\"new\"]", scope), read_only);
  EXPECT_EQ(Error("fs.mkdir", "[" + Q(d / "share") + ",\" ../other/x \"]", scope), outside);
  EXPECT_FALSE(Exists(d / "docs/new"));
  EXPECT_FALSE(Exists(d / "other/x"));
  // A folder given writable cannot itself be renamed or deleted through its grant.
  EXPECT_EQ(Error("fs.rename", "[" + Q(d / "pub") + ",\"gone\"]", scope), outside);
  EXPECT_EQ(Error("fs.delete", "[[" + Q(d / "pub") + "],true]", scope), outside);
  EXPECT_EQ(Result("fs.mkdir", "[" + Q(d / "pub") + ",\"in-pub\"]", scope)["path"],
            d / "pub/in-pub");
  EXPECT_EQ(Error("fs.delete", "[[" + Q(d / "docs/d.txt") + "],true]", scope), read_only);
  EXPECT_EQ(Error("fs.rename", "[" + Q(d / "other/secret.txt") + ",\"x\"]", scope), outside);
  EXPECT_TRUE(Exists(d / "pub") && Exists(d / "docs/d.txt") && Exists(d / "other/secret.txt"));
  // One path outside in a list: nothing at all is deleted.
  EXPECT_EQ(Error("fs.delete",
                  "[[" + Q(d / "share/one") + "," + Q(d / "other/secret.txt") + "," +
                      Q(d / "share/three") + "],true]",
                  scope),
            outside);
  EXPECT_TRUE(Exists(d / "share/one") && Exists(d / "share/three"));
  EXPECT_EQ(Error("fs.delete", "[[\"\"," + Q(d / "share/one") + "],true]", scope), outside);
  EXPECT_EQ(Result("fs.delete", "[[" + Q(d / "share/one") + "," + Q(d / "share/two") + "],true]",
                   scope)["n"],
            2);
  EXPECT_EQ(Result("fs.rename", "[" + Q(d / "share/three") + ",\"3\"]", scope)["path"],
            d / "share/3");

  // The app's own folder, even inside a root, and for this user's own programs too.
  EXPECT_EQ(Error("fs.list", "[" + Q(d / "share/app/state") + "]", scope), kErrPrivate.Message());
  EXPECT_EQ(Error("fs.list", "[" + Q(d / "share/app/state") + "]"), kErrPrivate.Message());
  // Nor does it go with a folder that holds it.
  EXPECT_EQ(Error("fs.delete", "[[" + Q(d / "share/app") + "],true]", scope),
            kErrPrivate.Message());
  EXPECT_EQ(Error("fs.rename", "[" + Q(d / "share/app") + ",\"moved\"]"), kErrPrivate.Message());
  EXPECT_EQ(Names(Result("fs.list", "[" + Q(d / "share/app") + "]", scope)),
            (std::vector<std::string>{"state"}));
  EXPECT_TRUE(Exists(d / "share/app/state"));

  // Another spelling of a root is another folder here.
  EXPECT_EQ(Error("fs.list", "[" + Q(d / "SHARE/sub") + "]", scope), outside);
  const std::string upper = EncodePreamble({.roots = {{.path = d / "SHARE"}}});
  EXPECT_EQ(Error("fs.list", "[" + Q(d / "share") + "]", upper), outside);
  // No roots: nothing at all.
  EXPECT_EQ(Error("fs.list", "[\"\"]", EncodePreamble({})), outside);

  EXPECT_EQ(Result("files.build", "null", scope), doorbuild::Stamp());
  EXPECT_EQ(Error("files.quit", "null", scope), kErrScopeRPC.Message());
  EXPECT_EQ(quits_.load(), 0);

  places_.home = "/home/u";
  places_.mounts = std::vector<localfs::Place>{localfs::Place{}};
  json::Json p =
      Result("fs.places", "[[" + Q(d / "share/sub") + "," + Q(d / "other") + "]]", scope);
  EXPECT_EQ(p["home"], d / "share");
  EXPECT_EQ(p["folders"].size(), 3u);
  EXPECT_EQ(p["mounts"], json::Json::array());
  EXPECT_EQ(p["pins"], json::Json::array({d / "share/sub"}));

  // Every request on a kept-alive connection carries the scope its first line set.
  auto conn = Dial();
  ASSERT_FALSE(conn->Write(scope));
  for (int i = 0; i < 3; ++i) {
    Reply r = Exchange(
        conn, Post("{\"id\":1,\"method\":\"fs.list\",\"params\":[" + Q(d / "other") + "]}"));
    EXPECT_NE(r.body.find(outside), std::string::npos) << r.body;
  }
}

TEST_F(FileServerTest, LinksOutOfARootLeadNowhere) {
  TempDir d;
  MakeDir(d / "share");
  MakeDir(d / "outside");
  WriteFile(d / "outside/secret.txt", "s");
  MakeLink("/etc", d / "share/etc");
  MakeLink(d / "outside/made", d / "share/dangling");
  MakeLink("../outside", d / "share/up");
  Start();
  const std::string scope = EncodePreamble({.roots = {{.path = d / "share"}}});
  const std::string outside = kErrOutside.Message();
  EXPECT_EQ(Error("fs.list", "[" + Q(d / "share/etc") + "]", scope), outside);
  EXPECT_EQ(Error("fs.size", "[" + Q(d / "share/etc") + "]", scope), outside);
  EXPECT_EQ(Error("fs.list", "[" + Q(d / "share/up") + "]", scope), outside);
  EXPECT_EQ(Error("fs.mkdir", "[" + Q(d / "share/up") + ",\"x\"]", scope), outside);
  EXPECT_EQ(Error("fs.rename", "[" + Q(d / "share/up/secret.txt") + ",\"x\"]", scope), outside);
  EXPECT_EQ(Error("fs.delete", "[[" + Q(d / "share/etc/hostname") + "],true]", scope), outside);
  // A link whose target does not exist yet passes the check where it stands, but nothing is
  // made through it.
  std::string err = Error("fs.mkdir", "[" + Q(d / "share/dangling") + ",\"x\"]", scope);
  EXPECT_NE(err.find("too many levels of symbolic links"), std::string::npos) << err;
  EXPECT_FALSE(Exists(d / "outside/made"));
  // The link itself is the listing's entry, not what it points to.
  std::vector<std::string> names = Names(Result("fs.list", "[" + Q(d / "share") + "]", scope));
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "etc", "up"}));
  EXPECT_TRUE(Exists("/etc/hostname") || Exists("/etc/passwd"));
}

// A folder inside the root swapped for a link to a folder outside, again and again, while calls
// run: no call ever reads or writes outside, whichever way each swap falls.
TEST_F(FileServerTest, ALinkSwappedInDuringCallsLeadsNowhere) {
  TempDir d;
  MakeDir(d / "share");
  MakeDir(d / "share/sub");
  WriteFile(d / "share/sub/inside.txt", "i");
  MakeDir(d / "outside");
  WriteFile(d / "outside/secret.txt", "s");
  MakeLink(d / "outside", d / "share/swap");
  Start();
  const std::string scope = EncodePreamble({.roots = {{.path = d / "share"}}});
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string a = d / "share/sub", b = d / "share/swap";
    while (!stop.load()) {
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) break;
      ++swaps;
    }
  });
  // A failed assertion returns early: the swapper still stops and is joined.
  struct JoinAtEnd {
    std::atomic<bool>& stop;
    std::thread& t;
    ~JoinAtEnd() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joinSwapper{stop, swapper};
  int listed = 0, made = 0;
  auto conn = Dial();
  ASSERT_FALSE(conn->Write(scope));
  for (int i = 0; i < 300; ++i) {
    Reply r = Exchange(
        conn, Post("{\"id\":1,\"method\":\"fs.list\",\"params\":[" + Q(d / "share/sub") + "]}"));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body.find("secret.txt"), std::string::npos) << "listed outside: " << r.body;
    listed += r.body.find("inside.txt") != std::string::npos;
    r = Exchange(conn, Post("{\"id\":2,\"method\":\"fs.mkdir\",\"params\":[" + Q(d / "share/sub") +
                            "," + Q(base::Sprintf("m%d", i)) + "]}"));
    ASSERT_EQ(r.status, 200) << r.body;
    made += r.body.find("\"result\"") != std::string::npos;
  }
  stop = true;
  swapper.join();
  ASSERT_GT(swaps.load(), 0);
  // Nothing was made outside, whatever landed inside.
  base::Result<localfs::Listing> out = localfs::List(d / "outside", "");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->entries.size(), 1u) << "made outside";
  ::testing::Test::RecordProperty("listed", listed);
  ::testing::Test::RecordProperty("made", made);
}

TEST_F(FileServerTest, BadScopeLinesAndPageOnlyConnections) {
  TempDir d;
  WriteFile(d / "keep.txt", "k");
  Start();
  // A scope line that never ends within its bound, or does not parse: a bare 400, and no
  // request is served. The server closes with the request unread, so what it wrote is read raw
  // (the close may come as a reset after it).
  for (const std::string& line :
       {"{" + std::string(kMaxPreamble, ' '), std::string("{\"roots\":7}\n")}) {
    auto conn = Dial();
    ASSERT_FALSE(conn->Write(line + Post(R"({"id":1,"method":"files.quit"})")));
    std::string got;
    (void)base::ReadAll(*conn, &got);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n400 Bad Request")) << got;
  }
  EXPECT_EQ(quits_.load(), 0);
  Reply r;

  // The pages alone: every path goes to them, the RPC and /_hello included.
  const std::string page = EncodePreamble({.roots = {}, .page = true});
  r = Exchange(page, Post(R"({"id":1,"method":"files.quit"})"));
  EXPECT_EQ(r.status, 404);
  r = Exchange(page, Post("{\"id\":1,\"method\":\"fs.delete\",\"params\":[[" + Q(d / "keep.txt") +
                          "],true]}"));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(Exists(d / "keep.txt"));
  r = Exchange(page, "GET /_hello HTTP/1.1\r\nHost: files\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(quits_.load(), 0);
  // Nor whole files: neither read nor written.
  r = Exchange(page, "GET /file?path=" + d / "keep.txt" + " HTTP/1.1\r\nHost: files\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  r = Exchange(page, "PUT /file?path=" + d / "new.txt" +
                         " HTTP/1.1\r\nHost: files\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(r.status, 405);  // the pages take no PUT
  EXPECT_FALSE(Exists(d / "new.txt"));
}

// The threads of this process.
int Threads() {
  std::string status = base::ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 9);
}

// Connections waiting for their next request, or for the first after their scope line, wait
// in the connection watcher: they hold no thread, and the server answers others at once.
TEST_F(FileServerTest, IdleScopedConnectionsHoldNoThread) {
  MakeDir(tmp_ / "share");
  Start();
  const std::string scope = EncodePreamble({.roots = {{.path = tmp_ / "share", .ro = true}}});
  const std::string hello = "GET /_hello HTTP/1.1\r\nHost: files\r\n\r\n";
  // Settle the process's pools first: what the server starts for itself is not counted.
  EXPECT_EQ(Exchange(scope, hello).status, 200);
  const int before = Threads();
  constexpr int kEach = 300;
  std::vector<std::shared_ptr<base::net::Conn>> idle;
  for (int i = 0; i < kEach; ++i) {
    // The scope line and nothing more.
    auto quiet = Dial();
    ASSERT_TRUE(quiet);
    ASSERT_FALSE(quiet->Write(scope));
    idle.push_back(quiet);
    // The scope line and one request, then kept alive.
    auto kept = Dial();
    ASSERT_TRUE(kept);
    ASSERT_FALSE(kept->Write(scope));
    EXPECT_EQ(Exchange(kept, hello).status, 200);
    idle.push_back(kept);
  }
  ASSERT_TRUE(base::testwait::Eventually([&] { return Threads() < before + 20; }))
      << Threads() << " threads, " << before << " before " << 2 * kEach << " idle connections";
  // Each still works, and a new one is answered meanwhile.
  EXPECT_EQ(Exchange(scope, hello).status, 200);
  EXPECT_EQ(Exchange(idle[0], hello).status, 200);
  EXPECT_EQ(Exchange(idle[1], hello).status, 200);
}

// A body slower than the floor (1 KiB a second over a minute, on the server's clock) ends its
// receive with 408 and nothing half-written left: the part file of a PUT goes, an append gives
// its upload back with what arrived kept. One still read ahead of its handler is answered by the
// server and never reaches the disk.
TEST_F(FileServerTest, BodiesSlowerThanTheFloorEndAndLeaveNothingHalfWritten) {
  base::VirtualClock clock;
  server_clock_ = &clock;
  MakeDir(tmp_ / "share");
  MakeDir(tmp_ / "in");
  Options opts;
  opts.roots = {Root{.name = "In", .path = tmp_ / "in", .inbox = "."}};
  Start(std::move(opts));
  // Part files, and the bytes the first holds.
  auto parts = [&](uintmax_t* size = nullptr) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "share")) {
      if (!e.path().filename().string().ends_with(".vlpart")) continue;
      if (n++ == 0 && size != nullptr) *size = e.file_size();
    }
    return n;
  };
  const std::string scope = EncodePreamble({.roots = {{.path = tmp_ / "share"}}});
  constexpr size_t kFirst = 70 * 1024;

  auto small = Dial();
  ASSERT_TRUE(small);
  ASSERT_FALSE(small->Write(scope + "PUT /file?path=" + tmp_ / "share/small.bin" +
                            " HTTP/1.1\r\nHost: files\r\nContent-Length: 1000\r\n\r\n0123456789"));
  auto put = Dial();
  ASSERT_TRUE(put);
  ASSERT_FALSE(put->Write(scope + "PUT /file?path=" + tmp_ / "share/f.bin" +
                          " HTTP/1.1\r\nHost: files\r\nContent-Length: 1048576\r\n\r\n" +
                          std::string(kFirst, 'p')));
  // What arrived past the read-ahead is written; the small one waits ahead of its handler.
  ASSERT_TRUE(base::testwait::Eventually([&] {
    uintmax_t size = 0;
    return parts(&size) == 1 && size == kFirst;
  }));

  const std::string page = EncodePreamble({.roots = {}, .page = true});
  Reply made = Exchange(page, "POST /In/?upload&name=u.bin HTTP/1.1\r\nHost: files\r\n"
                              "Upload-Length: 1048576\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string at = made.header.Get("Location");
  auto patch = Dial();
  ASSERT_TRUE(patch);
  ASSERT_FALSE(patch->Write(page + "PATCH " + at +
                            " HTTP/1.1\r\nHost: files\r\nUpload-Offset: 0\r\n"
                            "Content-Length: 1048576\r\n\r\n" + std::string(kFirst, 'u')));
  const std::string data = tmp_ / ("in/.vlupload/" + at.substr(at.find('=') + 1));
  ASSERT_TRUE(base::testwait::Eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(data, ec) == kFirst;
  }));

  // The first minute brought 10 bytes of the small body's 1,000: too few. The others brought
  // 70 KiB: enough, until the second minute brings nothing.
  ASSERT_TRUE(clock.WaitForTimers(3, base::testwait::kPatience));
  clock.Advance(kBodyFloor.window);
  auto cut = http::ReadResponse(small, "PUT");
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_EQ(cut->response.status, 408);
  EXPECT_EQ(http::ReadBody(cut->response).value_or(""), "request body came too slowly\n");
  EXPECT_EQ(parts(), 1);
  clock.Advance(kBodyFloor.window);

  auto resp = http::ReadResponse(put, "PUT");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->response.status, 408);
  EXPECT_EQ(http::ReadBody(resp->response).value_or(""),
            base::Sprintf("only %d bytes arrived, so nothing was kept: it came slower than 1 KiB a "
                          "second over a minute\n",
                          kFirst));
  EXPECT_EQ(parts(), 0);
  EXPECT_FALSE(Exists(tmp_ / "share/f.bin"));

  auto stopped = http::ReadResponse(patch, "PATCH");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_EQ(stopped->response.status, 408);
  EXPECT_EQ(stopped->response.header.Get("Upload-Offset"), std::to_string(kFirst));
  // The upload is free again, and goes on from there.
  Reply rest = Exchange(page, "PATCH " + at +
                                  " HTTP/1.1\r\nHost: files\r\nUpload-Offset: " +
                                  std::to_string(kFirst) +
                                  "\r\nUpload-Complete: ?1\r\nContent-Length: " +
                                  std::to_string((1 << 20) - kFirst) + "\r\n\r\n" +
                                  std::string((1 << 20) - kFirst, 'x'));
  EXPECT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(base::ReadFile(tmp_ / "in/u.bin").value_or(""),
            std::string(kFirst, 'u') + std::string((1 << 20) - kFirst, 'x'));
  // Every receive gave back the room it had claimed and not written.
  EXPECT_EQ(Promised(), 0u);
}

}  // namespace
}  // namespace vantrel::fileshost
