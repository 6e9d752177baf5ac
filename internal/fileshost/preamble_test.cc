#include "internal/fileshost/preamble.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/http/server.h"
#include "base/io.h"

namespace vantrel::fileshost {
namespace {

TEST(PreambleTest, ParsesAsGoDecodesAndWritesBack) {
  struct {
    std::string line;
    std::optional<FilesPreamble> want;  // nullopt: does not parse
  } cases[] = {
      {R"({"roots":[{"path":"/srv/a","ro":true},{"path":"/srv/b"}]})"
       "\n",
       FilesPreamble{.roots = {{.path = "/srv/a", .ro = true}, {.path = "/srv/b"}}}},
      // Member names in any case, the last of a repeated one, unknown members ignored.
      {R"({"Roots":[{"PATH":"/x","Ro":false,"ro":true,"extra":1}],"who":"peer"})",
       FilesPreamble{.roots = {{.path = "/x", .ro = true}}}},
      {R"({"roots":null})", FilesPreamble{}},
      {R"({})", FilesPreamble{}},
      {R"({"roots":[]})", FilesPreamble{}},
      {R"({"roots":[null,{"path":null}]})", FilesPreamble{.roots = {{}, {}}}},
      {R"({"page":true})", FilesPreamble{.roots = {}, .page = true}},
      {R"({"roots":{}})", std::nullopt},
      {R"({"roots":[{"path":7}]})", std::nullopt},
      {R"({"roots":[{"ro":"yes"}]})", std::nullopt},
      {R"({"roots":["/x"]})", std::nullopt},
      {R"({"page":1})", std::nullopt},
      {R"({"roots":[]} {})", std::nullopt},
      {R"({"roots":[)", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    base::Result<FilesPreamble> got = ParsePreamble(c.line);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_TRUE(base::Is(got.error(), kErrPreambleParse));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(*got, *c.want) << c.line;
  }
  FilesPreamble p{.roots = {{.path = "/srv/a <b>", .ro = true}, {.path = "/srv/c"}}};
  EXPECT_EQ(
      EncodePreamble(p),
      "{\"roots\":[{\"path\":\"/srv/a \\u003cb\\u003e\",\"ro\":true},{\"path\":\"/srv/c\"}]}\n");
  EXPECT_EQ(EncodePreamble(FilesPreamble{.roots = {}, .page = true}),
            "{\"roots\":[],\"page\":true}\n");
  EXPECT_EQ(ParsePreamble(EncodePreamble(p)).value_or(FilesPreamble{}), p);
}

// What a peer sent, through a ScopedConn over a socket pair: the scope it settled and every byte
// that reached HTTP, or the failure every read gives.
struct Seen {
  std::optional<FilesPreamble> scope;
  std::string http;
  base::Error err;
};
Seen ReadThrough(const std::vector<std::string>& writes) {
  auto pair = base::net::SocketPair();
  EXPECT_TRUE(pair.has_value());
  auto [ours, theirs] = *pair;
  std::thread peer([&, theirs = theirs] {
    for (const std::string& w : writes) {
      if (theirs->Write(w)) break;
      // Each write its own read on our side, as a slow peer's pieces come.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)theirs->CloseWrite();
  });
  auto conn = std::make_shared<ScopedConn>(ours);
  Seen seen;
  seen.err = base::ReadAll(*conn, &seen.http);
  if (const FilesPreamble* s = conn->scope()) seen.scope = *s;
  if (seen.err) {
    // A settled failure stays.
    std::string more;
    EXPECT_EQ(base::ReadAll(*conn, &more), seen.err);
  }
  peer.join();
  (void)theirs->Close();
  return seen;
}

TEST(ScopedConnTest, TheFirstLineSettlesTheScopeAndTheRestGoesToHTTP) {
  const std::string req = "POST /rpc HTTP/1.1\r\nHost: files\r\n\r\n";
  Seen s = ReadThrough({R"({"roots":[{"pa)",
                        R"(th":"/srv"}]})"
                        "\n" +
                            req.substr(0, 5),
                        req.substr(5)});
  ASSERT_FALSE(s.err) << s.err.Message();
  ASSERT_TRUE(s.scope.has_value());
  EXPECT_EQ(*s.scope, (FilesPreamble{.roots = {{.path = "/srv"}}}));
  EXPECT_EQ(s.http, req);

  // Anything but "{" first: unscoped, and not one byte taken from HTTP.
  s = ReadThrough({"G", "ET / HTTP/1.1\r\n\r\n"});
  ASSERT_FALSE(s.err);
  EXPECT_FALSE(s.scope.has_value());
  EXPECT_EQ(s.http, "GET / HTTP/1.1\r\n\r\n");

  // The longest line fits, line feed included; one byte more does not.
  const std::string head = R"({"roots":[],"pad":")";
  const std::string fits = head + std::string(kMaxPreamble - head.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(fits.size(), kMaxPreamble);
  s = ReadThrough({fits, req});
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_TRUE(s.scope.has_value());
  EXPECT_EQ(s.http, req);
  const std::string too_long = head + std::string(kMaxPreamble - head.size() - 2, 'x') + "\"}\n";
  s = ReadThrough({too_long, req});
  EXPECT_TRUE(base::Is(s.err, kErrPreambleUnbounded)) << s.err.Message();
  EXPECT_TRUE(base::Is(s.err, base::http::kErrBadRequest));
  EXPECT_EQ(s.err.Message(), "the files preamble did not end within its bound");
  EXPECT_EQ(s.http, "");

  s = ReadThrough({"{" + std::string(kMaxPreamble, ' ')});
  EXPECT_TRUE(base::Is(s.err, kErrPreambleUnbounded));
  // The connection ending before the line does is the same failure.
  s = ReadThrough({R"({"roots":[])"});
  EXPECT_TRUE(base::Is(s.err, kErrPreambleUnbounded));
  s = ReadThrough({"{roots}\n" + req});
  EXPECT_TRUE(base::Is(s.err, kErrPreambleParse));
  EXPECT_TRUE(base::Is(s.err, base::http::kErrBadRequest));
  EXPECT_EQ(s.err.Message(), "the files preamble did not parse");
}

}  // namespace
}  // namespace vantrel::fileshost
