#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "internal/filesrpc/files_server_testing.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::filesrpc {
namespace {

namespace http = base::http;
using localfs::testing::TempDir;
using localfs::testing::WriteFile;

class StringReader final : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (pos_ == s_.size()) return base::Fail(base::kEOF);
    const size_t n = std::min(p.size(), s_.size() - pos_);
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class StringWriter final : public base::Writer {
 public:
  std::string data;

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {};
  }
};

// The client against the real file server: calls, refusals as FarError with the server's words,
// streams both ways and the watch.
TEST(ClientLiveTest, CallsStreamsAndRefusals) {
  TempDir d;
  testing::FilesServer server(d / "state");
  const std::string dir = d / "data";
  localfs::testing::MakeDir(dir);
  WriteFile(dir + "/a.txt", "hello");
  Client c(server.dial());
  const base::Context ctx = base::Background();

  base::Result<std::string> listed = c.Call(ctx, "fs.list", {base::json::Quote(dir)});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  base::Result<localfs::Listing> l = localfs::DecodeListing(*listed);
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->entries.size(), 1u);
  EXPECT_EQ(l->entries[0].name, "a.txt");

  base::Result<std::string> unknown = c.Call(ctx, "fs.nothing");
  ASSERT_FALSE(unknown.has_value());
  const FarError* far = AsFar(unknown.error());
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->Code(), 0);
  EXPECT_EQ(unknown.error().Message(), "this file server does not know \"fs.nothing\"");
  EXPECT_TRUE(sessrpc::IsFarRefusal(unknown.error()));

  // Up, down, and the clash and replace rules of the receiving side.
  const std::string target = dir + "/b c.bin";
  StringReader up("0123456789");
  Space space;
  base::Result<int64_t> sent = c.PushWith(
      ctx, target, up, 10, {.Mtime = base::FromUnixMilli(1600000000LL * 1000), .space = &space});
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(*sent, 10);
  EXPECT_GT(space.Total, 0u);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);

  StringWriter down;
  int64_t announced = -2;
  Fetched f = c.FetchSized(ctx, target, down, [&](int64_t n) { announced = n; });
  EXPECT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.n, 10);
  EXPECT_EQ(announced, 10);
  EXPECT_EQ(down.data, "0123456789");

  StringReader again("xy");
  sent = c.Push(ctx, target, again, 2);
  ASSERT_FALSE(sent.has_value());
  ASSERT_NE(AsFar(sent.error()), nullptr);
  EXPECT_EQ(AsFar(sent.error())->Code(), 409);
  StringReader replace("xy");
  sent = c.PushReplace(ctx, target, replace, 2);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  StringWriter now;
  EXPECT_FALSE(c.Fetch(ctx, target, now).err);
  EXPECT_EQ(now.data, "xy");

  StringWriter none;
  f = c.Fetch(ctx, dir + "/missing", none);
  ASSERT_NE(AsFar(f.err), nullptr);
  EXPECT_EQ(AsFar(f.err)->Code(), 404);
  EXPECT_EQ(f.n, 0);

  // A file that is no picture has no thumbnail.
  base::Result<std::string> thumb = c.Thumb(ctx, target);
  ASSERT_FALSE(thumb.has_value());
  EXPECT_TRUE(base::Is(thumb.error(), ErrNoThumb)) << thumb.error().Message();
}

TEST(ClientLiveTest, WatchReportsChangesAndEndsWithItsContext) {
  TempDir d;
  testing::FilesServer server(d / "state");
  const std::string dir = d / "w";
  localfs::testing::MakeDir(dir);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> changes{0};
  base::Error ended;
  base::TaskHandle watch = base::Go(
      "watch", [&, ctx = ctx] { ended = Watch(ctx, server.dial(), dir, [&] { ++changes; }); });
  // Writes until the watch, once armed, reports one.
  int n = 0;
  EXPECT_TRUE(base::testwait::Eventually([&] {
    WriteFile(base::Sprintf("%s/f%d", dir, n++), "x");
    return changes.load() > 0;
  }));
  cancel();
  watch.Join();
  EXPECT_TRUE(base::Is(ended, base::kCanceled)) << ended.Message();
}

// Dial failures reach the caller as the dial's own error, not inside the HTTP client's record.
TEST(ClientTest, TransportFailuresAreTheDialsOwnError) {
  const base::Error refused = base::NewError("door closed");
  Client c([&](const base::Context&) -> base::Result<std::shared_ptr<base::net::Conn>> {
    return base::Fail(refused);
  });
  base::Result<std::string> r = c.Call(base::Background(), "files.build");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), refused);
  StringWriter w;
  EXPECT_EQ(c.Fetch(base::Background(), "/x", w).err, refused);
  StringReader up("x");
  auto p = c.Push(base::Background(), "/x", up, 1);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), refused);
  EXPECT_EQ(Watch(
                base::Background(),
                [&](const base::Context&) -> base::Result<std::shared_ptr<base::net::Conn>> {
                  return base::Fail(refused);
                },
                "/x", nullptr),
            refused);

  TempDir d;
  auto gone = Call(
      base::Background(),
      [sock = d / "none.sock"](const base::Context& ctx) {
        return base::net::Dial(ctx, "unix", sock);
      },
      "files.build");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(base::ErrnoOf(gone.error()), ENOENT) << gone.error().Message();
  EXPECT_FALSE(gone.error().Message().starts_with("Post")) << gone.error().Message();
}

// A server of the test's making, for answers the real one never gives.
class FakeServer {
 public:
  FakeServer() {
    auto l = base::net::Listen("unix", d_ / "fake.sock");
    EXPECT_TRUE(l.has_value());
    server_ = http::Server::New([this](http::ResponseWriter& w, http::Request& r) {
      http::Handler h;
      {
        std::lock_guard lk(mu_);
        queries_.push_back(r.url.raw_query);
        h = handler_;
      }
      h(w, r);
    });
    serve_ = base::Go("fake files", [s = server_, l = *l] { (void)s->Serve(l); });
  }
  ~FakeServer() {
    (void)server_->Close();
    serve_.Join();
  }
  void Set(http::Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<std::string> queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }
  DialFunc dial() {
    return [this, sock = d_ / "fake.sock"](const base::Context& ctx) {
      ++dials;
      return base::net::Dial(ctx, "unix", sock);
    };
  }
  std::atomic<int> dials{0};

 private:
  TempDir d_;
  std::shared_ptr<http::Server> server_;
  base::TaskHandle serve_;
  std::mutex mu_;
  http::Handler handler_;
  std::vector<std::string> queries_;
};

http::Handler Answer(int status, std::string body, std::string thumb = "") {
  return [=](http::ResponseWriter& w, http::Request& r) {
    std::string in;
    (void)base::ReadAll(*r.body_reader, &in);
    if (!thumb.empty()) w.header().Set("Vantrel-Thumb", thumb);
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    (void)w.Write(body);
  };
}

TEST(ClientTest, RequestLimitIsCheckedBeforeSending) {
  FakeServer s;
  s.Set(Answer(200, R"({"id":1,"result":true})"));
  Client c(s.dial());
  // The envelope around an empty text parameter, and a parameter that brings it to the limit.
  const size_t around = std::string(R"({"id":1,"method":"fs.list","params":[""]})").size();
  const std::string fits(MaxBody - around, 'x');
  base::Result<std::string> ok = c.Call(base::Background(), "fs.list", {base::json::Quote(fits)});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, "true");
  const int dials = s.dials.load();
  base::Result<std::string> big =
      c.Call(base::Background(), "fs.list", {base::json::Quote(fits + "x")});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "fs.list: 주문이 규약 한도(65536바이트)를 넘었다");
  EXPECT_EQ(s.dials.load(), dials);
  EXPECT_EQ(s.queries().size(), 1u);
}

TEST(ClientTest, AnswersTheServerShouldNotGive) {
  FakeServer s;
  Client c(s.dial());
  const base::Context ctx = base::Background();
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string want;  // the error's text; empty: success
    int far_code;      // -1: not a FarError
  } cases[] = {
      {"rpc refused by status", 404, "no", "파일 문이 이 주문을 규약으로 안 봤다: 404 Not Found",
       -1},
      {"rpc error in a 200", 200, R"({"id":1,"error":"no such folder"})", "no such folder", 0},
      {"rpc error and result", 200, R"({"ID":1,"Result":3,"Error":""})", "", -1},
      {"rpc answer not json", 200, "<html>", "답이 이 규약이 아니다: ", -1},
      {"rpc answer cut short", 200, R"({"id":1,"result":[1,2)", "답이 이 규약이 아니다: ", -1},
  };
  for (const Case& k : cases) {
    s.Set(Answer(k.status, k.body));
    base::Result<std::string> r = c.Call(ctx, "fs.list");
    if (k.want.empty()) {
      EXPECT_TRUE(r.has_value()) << k.what;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << k.what;
    EXPECT_TRUE(r.error().Message().starts_with(k.want)) << k.what << ": " << r.error().Message();
    const FarError* far = AsFar(r.error());
    EXPECT_EQ(far == nullptr ? -1 : far->Code(), k.far_code) << k.what;
  }

  // An answer over 16 MiB is cut at the limit and does not decode.
  s.Set([](http::ResponseWriter& w, http::Request&) {
    (void)w.Write(R"({"id":1,"result":")");
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 17; ++i) (void)w.Write(chunk);
    (void)w.Write(R"("})");
  });
  base::Result<std::string> huge = c.Call(ctx, "fs.list");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().Message().starts_with("답이 이 규약이 아니다: "));

  // Stream refusals: the body without line ends, or the status line when it is empty.
  s.Set(Answer(403, "not yours\r\n"));
  StringWriter w;
  Fetched f = c.Fetch(ctx, "/x", w);
  ASSERT_NE(AsFar(f.err), nullptr);
  EXPECT_EQ(f.err.Message(), "not yours");
  EXPECT_EQ(AsFar(f.err)->Code(), 403);
  s.Set(Answer(507, ""));
  StringReader up("x");
  auto p = c.Push(ctx, "/x", up, 1);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "507 Insufficient Storage");
}

TEST(ClientTest, ThumbnailsNeedTheMarkAndFitTheLimit) {
  FakeServer s;
  Client c(s.dial());
  struct Case {
    int status;
    std::string thumb;
    size_t size;
    bool ok;
  } cases[] = {
      {200, "", 10, false},  // no mark: the page answer, not a thumbnail
      {404, "", 10, false},
      {200, "1", kMaxThumb, true},
      {200, "1", kMaxThumb + 1, false},
  };
  for (const Case& k : cases) {
    s.Set(Answer(k.status, std::string(k.size, 'j'), k.thumb));
    base::Result<std::string> t = c.Thumb(base::Background(), "/p.jpg");
    EXPECT_EQ(t.has_value(), k.ok) << k.size;
    if (t) { EXPECT_EQ(t->size(), k.size); }
    if (!t) { EXPECT_TRUE(base::Is(t.error(), ErrNoThumb)) << t.error().Message(); }
  }
  s.Set(Answer(500, "broken"));
  base::Result<std::string> t = c.Thumb(base::Background(), "/p.jpg");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "broken");
  EXPECT_EQ(s.queries().back(), "path=%2Fp.jpg&thumb=1");
}

TEST(ClientTest, UploadQueries) {
  FakeServer s;
  s.Set(Answer(200, R"({"size":1,"room":5,"total":9})"));
  Client c(s.dial());
  struct Case {
    PushOpts opts;
    std::string query;
  } cases[] = {
      {{.Replace = true}, "path=%2Fa+b%2Fc&replace=1"},
      {{.Mtime = base::FromUnixMilli(-5 * 1000LL)}, "path=%2Fa+b%2Fc&mtime=-5"},
      {{.Replace = true, .Mtime = base::FromUnixMilli(1700000000 * 1000LL), .Root = "/r x"},
       "path=%2Fa+b%2Fc&replace=1&mtime=1700000000&root=%2Fr+x"},
  };
  for (const Case& k : cases) {
    StringReader up("x");
    ASSERT_TRUE(c.PushWith(base::Background(), "/a b/c", up, 1, k.opts).has_value());
    EXPECT_EQ(s.queries().back(), k.query);
  }
  Space sp;
  StringReader up("x");
  ASSERT_TRUE(c.PushWith(base::Background(), "/a", up, 1, {.space = &sp}).has_value());
  EXPECT_EQ(sp.Room, 5u);
  EXPECT_EQ(sp.Total, 9u);
}

TEST(ClientTest, BrokenDownloadAndWatchWithoutArming) {
  FakeServer s;
  Client c(s.dial());
  s.Set([](http::ResponseWriter& w, http::Request&) {
    auto conn = w.Hijack();
    if (!conn) return;
    (void)(*conn)->Write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" +
                         std::string(1000, 'z'));
    (void)(*conn)->Close();
  });
  StringWriter w;
  Fetched f = c.Fetch(base::Background(), "/big", w);
  EXPECT_EQ(f.n, 1000);
  EXPECT_TRUE(f.err.Message().starts_with("1000바이트에서 끊겼습니다: ")) << f.err.Message();
  EXPECT_EQ(w.data.size(), 1000u);

  // An older server answers /watch with a file page.
  s.Set(Answer(200, "<html>files</html>\nchanged\n"));
  int calls = 0;
  base::Error err = Watch(base::Background(), s.dial(), "/d", [&] { ++calls; });
  EXPECT_EQ(err, ErrNoWatch);
  EXPECT_EQ(calls, 0);
  // A line longer than 256 bytes ends the watch with a failure; the lines before it count.
  s.Set(Answer(200, "armed\nchanged\nother\n" + std::string(300, 'l') + "\n"));
  err = Watch(base::Background(), s.dial(), "/d", [&] { ++calls; });
  EXPECT_TRUE(err) << "a long line is a failure";
  EXPECT_EQ(calls, 1);
  s.Set(Answer(200, "armed\nchanged\nchanged"));
  calls = 0;
  EXPECT_FALSE(Watch(base::Background(), s.dial(), "/d", [&] { ++calls; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vantrel::filesrpc
