#include "base/http/content.h"

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/task.h"

namespace vantrel::base::http {
namespace {

TEST(ParseRangeTest, Table) {
  struct Case {
    std::string header;
    uint64_t size;
    std::vector<ByteRange> want;
    Error err;
  } cases[] = {
      {"", 10, {}, {}},
      {"bytes=0-4", 10, {{0, 5}}, {}},
      {"bytes=2-", 10, {{2, 8}}, {}},
      {"bytes=-3", 10, {{7, 3}}, {}},
      {"bytes=-30", 10, {{0, 10}}, {}},
      {"bytes=5-100", 10, {{5, 5}}, {}},
      {"bytes=0-0, 9-9", 10, {{0, 1}, {9, 1}}, {}},
      {"bytes=20-30,0-1", 10, {{0, 2}}, {}},
      {"bytes=10-", 10, {}, kErrNoOverlap},
      {"bytes=-0", 10, {}, kErrNoOverlap},
      {"bytes=-5", 0, {}, kErrNoOverlap},
      {"bytes=-0,2-3", 10, {{2, 2}}, {}},
      {"bytes=5-4", 10, {}, kErrInvalidRange},
      {"bytes=a-b", 10, {}, kErrInvalidRange},
      {"bytes=--1", 10, {}, kErrInvalidRange},
      {"items=0-1", 10, {}, kErrInvalidRange},
      {"bytes=1", 10, {}, kErrInvalidRange},
  };
  for (const auto& c : cases) {
    auto got = ParseRange(c.header, c.size);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.header;
      EXPECT_TRUE(Is(got.error(), c.err)) << c.header;
    } else {
      ASSERT_TRUE(got.has_value()) << c.header;
      EXPECT_EQ(*got, c.want) << c.header;
    }
  }
}

TEST(HeaderTest, DatesURLsAndFields) {
  Time t = *ParseRFC3339("1994-11-06T08:49:37Z");
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto p = ParseHTTPDate(form);
    ASSERT_TRUE(p.has_value()) << form;
    EXPECT_EQ(*p, t) << form;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday").has_value());

  // Four-digit years reach far past what a Time holds (about 1678 to 2262): those dates are
  // refused, where they used to overflow into some other time.
  struct Edge {
    const char* text;
    const char* want;  // RFC 3339, or nullptr when the date is out of range
  } edges[] = {
      {"Fri, 11 Apr 2262 23:47:16 GMT", "2262-04-11T23:47:16Z"},
      {"Tue, 21 Sep 1677 00:12:44 GMT", "1677-09-21T00:12:44Z"},
      {"Fri, 11 Apr 2262 23:47:17 GMT", nullptr},
      {"Tue, 21 Sep 1677 00:12:43 GMT", nullptr},
      {"Fri, 31 Dec 9999 23:59:59 GMT", nullptr},
      {"Mon Jan  1 00:00:00 0000", nullptr},
  };
  for (const Edge& e : edges) {
    auto p = ParseHTTPDate(e.text);
    if (e.want == nullptr) {
      ASSERT_FALSE(p.has_value()) << e.text << " read as " << FormatRFC3339(*p);
      EXPECT_EQ(p.error().Message(),
                "parsing time \"" + std::string(e.text) + "\": time out of range");
    } else {
      ASSERT_TRUE(p.has_value()) << e.text;
      EXPECT_EQ(FormatRFC3339(*p), e.want);
    }
  }

  auto u = URL::Parse("https://[::1]:8443/a%20b/c?x=1&y=two+words#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1&y=two+words");
  EXPECT_EQ(u->Query().Get("y"), "two words");
  EXPECT_EQ(u->ResolveReference("../d")->String(), "https://[::1]:8443/d");
  EXPECT_EQ(QueryEscape("a b/ü"), "a+b%2F%C3%BC");

  // Go's reading of the odd forms: opaque URLs, the "*" target, user information, and refusals.
  EXPECT_EQ(URL::Parse("localhost:80")->scheme, "localhost");
  EXPECT_EQ(URL::Parse("localhost:80")->host, "");
  EXPECT_EQ(URL::Parse("mailto:a@b")->String(), "mailto:a@b");
  EXPECT_EQ(URL::Parse("*")->path, "*");
  EXPECT_EQ(URL::Parse("http://u:p@h:1/x")->host, "h:1");
  EXPECT_EQ(URL::Parse("/a b?c").value().RequestURI(), "/a%20b?c");
  EXPECT_EQ(URL::Parse("http://h/#a%20b")->fragment, "a b");
  EXPECT_EQ(URL::Parse("http://h:8x/").error().Message(),
            "parse \"http://h:8x/\": invalid port \":8x\" after host");
  EXPECT_EQ(URL::Parse("http://a b/").error().Message(),
            "parse \"http://a b/\": invalid character \" \" in host name");
  EXPECT_EQ(URL::Parse("http://h/#%zz").error().Message(),
            "parse \"http://h/#%zz\": invalid URL escape \"%zz\"");

  Header h;
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  h.Add("X-One", "1");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  h.Set("set-Cookie", "c");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(h.begin()->first, "Set-Cookie");  // the first field keeps its place and spelling
}

// ServeContent behind a real server, asked by our client.
class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modtime_ = *ParseRFC3339("2024-05-01T10:00:00Z");
    server_ = Server::New([this](ResponseWriter& w, Request& r) {
      if (r.url.path == "/tagged") w.header().Set("Etag", "\"v1\"");
      w.header().Set("Content-Type", "text/plain");
      ServeContent(w, r, modtime_, kContent);
    });
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    base_ = "http://" + (*l)->LocalAddr().text;
    serve_ = Go("serve", [s = server_, l = *l] { (void)s->Serve(l); });
  }
  void TearDown() override {
    http::testing::CloseAndWait(server_);
    serve_.Join();
  }

  static constexpr std::string_view kContent = "0123456789abcdefghij";
  Time modtime_;
  std::shared_ptr<Server> server_;
  TaskHandle serve_;
  std::string base_;
  Client client_;
};

TEST_F(ServeContentTest, RangesConditionsAndHead) {
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string header_name, header_value;
  } cases[] = {
      {"whole", "GET", "/f", {}, 200, std::string(kContent), "Accept-Ranges", "bytes"},
      {"last modified",
       "GET",
       "/f",
       {},
       200,
       std::string(kContent),
       "Last-Modified",
       "Wed, 01 May 2024 10:00:00 GMT"},
      {"head", "HEAD", "/f", {}, 200, "", "Content-Length", "20"},
      {"one range",
       "GET",
       "/f",
       {{"Range", "bytes=2-5"}},
       206,
       "2345",
       "Content-Range",
       "bytes 2-5/20"},
      {"suffix", "GET", "/f", {{"Range", "bytes=-3"}}, 206, "hij", "Content-Length", "3"},
      {"no overlap",
       "GET",
       "/f",
       {{"Range", "bytes=50-"}},
       416,
       "invalid range: failed to overlap\n",
       "Content-Range",
       "bytes */20"},
      {"bad range", "GET", "/f", {{"Range", "bytes=x"}}, 416, "invalid range\n", "", ""},
      {"not modified",
       "GET",
       "/f",
       {{"If-Modified-Since", "Wed, 01 May 2024 10:00:00 GMT"}},
       304,
       "",
       "Content-Type",
       ""},
      {"modified",
       "GET",
       "/f",
       {{"If-Modified-Since", "Wed, 01 May 2024 09:59:59 GMT"}},
       200,
       std::string(kContent),
       "",
       ""},
      {"etag match",
       "GET",
       "/tagged",
       {{"If-None-Match", "W/\"v1\", \"v0\""}},
       304,
       "",
       "Etag",
       "\"v1\""},
      {"etag differs",
       "GET",
       "/tagged",
       {{"If-None-Match", "\"v0\""}},
       200,
       std::string(kContent),
       "",
       ""},
      {"if-match fails", "GET", "/tagged", {{"If-Match", "\"v0\""}}, 412, "", "", ""},
      {"unmodified since fails",
       "GET",
       "/f",
       {{"If-Unmodified-Since", "Tue, 30 Apr 2024 10:00:00 GMT"}},
       412,
       "",
       "",
       ""},
      {"if-range stale",
       "GET",
       "/tagged",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}},
       200,
       std::string(kContent),
       "",
       ""},
      {"if-range current",
       "GET",
       "/tagged",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       206,
       "01",
       "",
       ""},
      {"put ignores if-none-match etag",
       "PUT",
       "/tagged",
       {{"If-None-Match", "\"v1\""}},
       412,
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = *URL::Parse(base_ + c.path);
    for (const auto& [k, v] : c.headers) req.header.Add(k, v);
    auto resp = client_.Do(std::move(req));
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << c.name;
    auto body = ReadBody(*resp);
    ASSERT_TRUE(body.has_value()) << c.name;
    EXPECT_EQ(*body, c.body) << c.name;
    if (!c.header_name.empty()) {
      EXPECT_EQ(resp->header.Get(c.header_name), c.header_value) << c.name;
    }
  }
}

TEST_F(ServeContentTest, MultipleRangesAreMultipart) {
  Request req;
  req.url = *URL::Parse(base_ + "/f");
  req.header.Set("Range", "bytes=0-1,18-");
  auto resp = client_.Do(std::move(req));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 206);
  std::string ctype = resp->header.Get("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  auto body = ReadBody(*resp);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(std::to_string(body->size()), resp->header.Get("Content-Length"));
  std::string want =
      "--" + boundary +
      "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain\r\n\r\n01\r\n--" + boundary +
      "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain\r\n\r\nij\r\n--" + boundary +
      "--\r\n";
  EXPECT_EQ(*body, want);
}

}  // namespace
}  // namespace vantrel::base::http
