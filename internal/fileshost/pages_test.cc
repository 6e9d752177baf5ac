#include "internal/fileshost/pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/proc/proc.h"
#include "base/text.h"
#include "internal/fileshost/pages_testing.h"
#include "internal/fileshost/streams.h"
#include "internal/localfs/localfs.h"

namespace vantrel::fileshost {
namespace {

using localfs::testing::Exists;
using localfs::testing::MakeDir;
using localfs::testing::MakeLink;
using localfs::testing::WriteFile;
using testing::PagesFixture;
using testing::Reply;

// The listing's rows as "name|size", in page order.
std::vector<std::string> Rows(const std::string& html) {
  std::vector<std::string> out;
  static const std::regex row(
      R"re(class="name"[^>]*>([^<]*)</(?:a|span)><span class="size">([^<]*)</span>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str() + "|" + (*it)[2].str());
  }
  return out;
}

class PagesTest : public PagesFixture {};

TEST_F(PagesTest, RoutesRedirectsAndRefusals) {
  MakeDir(dir("dl/sub"));
  WriteFile(dir("dl/a.txt"), "alpha");
  struct Case {
    std::string method, target;
    int status;
    std::string location, allow;
  } cases[] = {
      {"GET", "/", 302, "/Downloads/", ""},
      {"GET", "/Downloads", 301, "/Downloads/", ""},
      {"GET", "/Downloads/sub", 301, "/Downloads/sub/", ""},
      {"GET", "/downloads/", 404, "", ""},
      {"GET", "/Other/", 404, "", ""},
      {"GET", "/Downloads/missing.txt", 404, "", ""},
      {"GET", "/Downloads/../", 404, "", ""},
      {"GET", "/Downloads/sub/../../dl/a.txt", 404, "", ""},
      {"PUT", "/Downloads/", 405, "", "GET, HEAD, POST"},
      {"DELETE", "/Downloads/a.txt", 405, "", "GET, HEAD, POST"},
      {"POST", "/", 405, "", "GET, HEAD"},
      {"GET", "/?upload", 405, "", "GET, HEAD"},
      {"POST", "/Downloads/sub/", 405, "", "GET, HEAD"},
      {"GET", "/Downloads/a.txt", 200, "", ""},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.target;
    EXPECT_EQ(r.header.Get("Allow"), c.allow) << c.method << " " << c.target;
  }
  EXPECT_EQ(Do("GET", "/Downloads/a.txt").body, "alpha");
  EXPECT_EQ(Do("GET", "/Downloads/sub/../").status, 404);
}

TEST_F(PagesTest, LandingListsRootsWhenItCannotRedirect) {
  MakeDir(dir("pics"));
  roots_.push_back(Root{.name = "My Pictures", .path = dir("pics"), .inbox = ""});
  Reply r = Do("GET", "/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Rows(r.body), (std::vector<std::string>{"Downloads/|folder", "My Pictures/|folder"}));
  EXPECT_NE(r.body.find("<title>desk — Shared folders · Vantrel</title>"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"My%20Pictures/\""), std::string::npos);
  // A root whose receiving folder is missing does not redirect either.
  EXPECT_EQ(Do("GET", "/My%20Pictures").header.Get("Location"), "/My%20Pictures/");
}

TEST_F(PagesTest, LandingRedirectsIntoAReceivingSubfolder) {
  roots_ = {Root{.name = "Home Dir", .path = dir("dl"), .inbox = "Vantrel"}};
  EXPECT_EQ(Do("GET", "/").status, 200) << "no receiving folder yet";
  pages_.reset();
  MakeDir(dir("dl/Vantrel"));
  Reply r = Do("GET", "/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header.Get("Location"), "/Home%20Dir/Vantrel/");
}

TEST_F(PagesTest, FolderRowsFoldersFirstWithoutHiddenOrReservedEntries) {
  WriteFile(dir("dl/b.txt"), "bb");
  MakeDir(dir("dl/A"));
  WriteFile(dir("dl/a.txt"), std::string(1500, 'x'));
  WriteFile(dir("dl/.hidden"), "h");
  MakeDir(dir("dl/.vlupload"));
  WriteFile(dir("dl/.vlupload/0123456789abcdef0123456789abcdef"), "secret");
  WriteFile(dir("dl/.b.txt.12345.vlpart"), "half");
  WriteFile(dir("dl/.vantrel-write-check-1"), "");
  WriteFile(dir("dl/<b>&.txt"), "");
  Reply r = Do("GET", "/Downloads/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Rows(r.body), (std::vector<std::string>{"A/|folder", "&lt;b&gt;&amp;.txt|0 B",
                                                    "a.txt|1.5 kB", "b.txt|2 B"}));
  EXPECT_EQ(r.body.find("vlupload"), std::string::npos);
  EXPECT_EQ(r.body.find("vlpart"), std::string::npos);
  // The receiving folder carries the form; a folder below it does not.
  EXPECT_NE(r.body.find("enctype=\"multipart/form-data\""), std::string::npos);
  Reply sub = Do("GET", "/Downloads/A/");
  EXPECT_EQ(sub.body.find("enctype="), std::string::npos);
  EXPECT_NE(sub.body.find("href=\"../\""), std::string::npos);
  EXPECT_NE(sub.body.find("This folder is empty."), std::string::npos);
  // What the listing leaves out is not served at its exact address either.
  for (std::string target :
       {"/Downloads/.hidden", "/Downloads/.vlupload/", "/Downloads/.vlupload/0123456789abcdef0123456789abcdef",
        "/Downloads/.b.txt.12345.vlpart", "/Downloads/.vantrel-write-check-1"}) {
    EXPECT_EQ(Do("GET", target).status, 404) << target;
  }
}

TEST_F(PagesTest, LinksAreFollowedOnlyInsideTheRoots) {
  MakeDir(dir("other"));
  WriteFile(dir("other/o.txt"), "other root");
  WriteFile(dir("dl/t.txt"), "target");
  MakeDir(dir("dl/.vlupload"));
  WriteFile(dir("dl/.vlupload/0123456789abcdef0123456789abcdef"), "secret");
  roots_.push_back(Root{.name = "Other", .path = dir("other"), .inbox = ""});
  MakeLink("/etc", dir("dl/etc"));
  MakeLink("/etc/passwd", dir("dl/passwd"));
  MakeLink(dir("other/o.txt"), dir("dl/to-other"));
  MakeLink("../../../../../../etc/passwd", dir("dl/climb"));
  MakeLink(".vlupload/0123456789abcdef0123456789abcdef", dir("dl/spool-rel"));
  MakeLink(dir("dl/.vlupload/0123456789abcdef0123456789abcdef"), dir("dl/spool-abs"));
  MakeLink("spool-rel", dir("dl/spool-chain"));
  // Ten absolute links, each to the next.
  for (int i = 0; i < 10; ++i) {
    MakeLink(dir("dl/chain" + std::to_string(i + 1)), dir("dl/chain" + std::to_string(i)));
  }
  WriteFile(dir("dl/chain10"), "end");
  MakeLink(dir("dl/chain8"), dir("dl/short"));  // two hops to the file

  Reply r = Do("GET", "/Downloads/");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> rows = Rows(r.body);
  auto has = [&](const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  EXPECT_TRUE(has("etc|not shared")) << r.body;
  EXPECT_TRUE(has("passwd|not shared"));
  EXPECT_TRUE(has("to-other|10 B"));
  EXPECT_TRUE(has("chain0|not shared"));
  EXPECT_TRUE(has("short|3 B"));
  EXPECT_TRUE(has("spool-abs|not shared"));
  EXPECT_TRUE(has("spool-rel|not shared"));
  // A row that is not shared cannot be opened or downloaded from the page.
  EXPECT_EQ(r.body.find("href=\"etc"), std::string::npos);

  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/Downloads/etc/", 404},      {"/Downloads/etc/passwd", 404},
      {"/Downloads/passwd", 404},    {"/Downloads/climb", 404},
      {"/Downloads/chain0", 404},    {"/Downloads/short", 200},
      {"/Downloads/to-other", 200},  {"/Downloads/spool-rel", 404},
      {"/Downloads/spool-abs", 404}, {"/Downloads/spool-chain", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(Do("GET", c.target).status, c.status) << c.target;
  EXPECT_EQ(Do("GET", "/Downloads/to-other").body, "other root");
}

TEST_F(PagesTest, PicturesGetThumbnails) {
  if (access("/usr/bin/convert", X_OK) != 0)
    GTEST_SKIP() << "ImageMagick's convert is not installed";
  base::proc::Options o;
  o.argv = {"/usr/bin/convert", "-size", "300x200", "xc:blue", dir("dl/pic.png")};
  ASSERT_FALSE(base::proc::Run(base::Background(), o).err);
  WriteFile(dir("dl/fake.png"), "not a picture");
  Reply page = Do("GET", "/Downloads/");
  EXPECT_NE(page.body.find("src=\"pic.png?thumb\""), std::string::npos);
  EXPECT_EQ(page.body.find("src=\"fake.png?thumb\""), std::string::npos);
  Reply thumb = Do("GET", "/Downloads/pic.png?thumb");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.header.Get("Content-Type"), "image/jpeg");
  EXPECT_TRUE(thumb.body.starts_with("\xFF\xD8")) << thumb.body.substr(0, 20);
  EXPECT_EQ(Do("GET", "/Downloads/fake.png?thumb").status, 404);
}

TEST_F(PagesTest, DownloadNamesCannotInjectHeaders) {
  const std::string name = "évil\"\r\nSet-Cookie: x=1;\\%.txt";
  WriteFile(dir("dl/" + name), "payload");
  Reply r = Do("GET", "/Downloads/" + base::http::PathEscape(name) + "?download");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "payload");
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  EXPECT_EQ(r.header.Get("Content-Disposition"),
            "attachment; filename=\"__vil___Set-Cookie: x=1;__.txt\"; "
            "filename*=UTF-8''%C3%A9vil%22%0D%0ASet-Cookie%3A%20x%3D1%3B%5C%25.txt");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Without ?download the file is shown in place.
  EXPECT_FALSE(
      Do("GET", "/Downloads/" + base::http::PathEscape(name)).header.Has("Content-Disposition"));
}

TEST_F(PagesTest, ChecksFindMissingAndUnwritableFolders) {
  EXPECT_FALSE(Make()->Check());
  EXPECT_FALSE(Make()->CheckInbox());
  EXPECT_FALSE(Exists(dir("dl/.vantrel-write-check-" + std::to_string(getpid()))));

  Pages none({}, nullptr, nullptr);
  EXPECT_TRUE(base::Is(none.Check(), kErrNoRoots));
  EXPECT_FALSE(none.CheckInbox());

  Pages gone({Root{.name = "Gone", .path = dir("gone"), .inbox = "."}}, nullptr, nullptr);
  EXPECT_EQ(gone.Check().Message(),
            base::Sprintf("folder \"Gone\" at %s: open %s: no such file or directory", dir("gone"),
                          dir("gone")));
  Pages no_inbox({Root{.name = "D", .path = dir("dl"), .inbox = "Vantrel"}}, nullptr, nullptr);
  EXPECT_FALSE(no_inbox.Check());
  EXPECT_EQ(no_inbox.CheckInbox().Message(),
            "receiving folder " + dir("dl/Vantrel") + ": no such file or directory");
}

TEST(PagesValuesTest, HumanSizeAddressedAndNumbered) {
  struct {
    uint64_t n;
    std::string text;
  } sizes[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.0 kB"},
               {1500, "1.5 kB"},
               {2'000'000, "2.0 MB"},
               {999'999, "1000.0 kB"},
               {3'500'000'000'000, "3.5 TB"},
               {UINT64_MAX, "18.4 EB"}};
  for (const auto& c : sizes) EXPECT_EQ(HumanSize(c.n), c.text) << c.n;

  struct {
    std::string addr;
    bool yes;
  } addrs[] = {{"localhost:4321", true},
               {"LocalHost:4321", true},
               {"localhost:80", false},
               {"127.0.0.1:4321", false},
               {"desk.vantrel.internal:4321", false},
               {"localhost", false},
               {"[localhost]:4321", true}};
  for (const auto& c : addrs) EXPECT_EQ(Addressed(c.addr), c.yes) << c.addr;

  struct {
    std::string name;
    int n;
    std::string out;
  } numbered[] = {{"report.pdf", 1, "report.pdf"}, {"report.pdf", 3, "report (3).pdf"},
                  {".profile", 2, ".profile (2)"}, {"archive.tar.gz", 2, "archive.tar (2).gz"},
                  {"noext", 2, "noext (2)"},       {"dir.d/file", 2, "dir.d/file (2)"}};
  for (const auto& c : numbered) EXPECT_EQ(localfs::Numbered(c.name, c.n), c.out) << c.name;
}

TEST(PagesValuesTest, PartNamesStayWithinAFileSystemsLimit) {
  for (const std::string& name : {std::string("short.txt"), std::string(255, 'a'),
                                  std::string(250, 'a') + "\xED\x95\x9C\xED\x95\x9C"}) {
    const std::string part = PartName(name);
    EXPECT_LE(part.size(), kMaxNameBytes) << name.size();
    EXPECT_TRUE(part.starts_with(".")) << part;
    EXPECT_TRUE(part.ends_with(".vlpart")) << part;
    EXPECT_TRUE(base::text::ValidUTF8(part)) << part;
  }
  EXPECT_TRUE(PartName("short.txt").starts_with(".short.txt."));
}

TEST_F(PagesTest, DialAnswersThePageInProcessAndPassesOthersOn) {
  int passed = 0;
  auto dial =
      Make()->Dial([&](const base::Context&, std::string_view,
                       std::string_view addr) -> base::Result<std::shared_ptr<base::net::Conn>> {
        ++passed;
        EXPECT_EQ(addr, "elsewhere:4321");
        return base::Fail(base::NewError("not here"));
      });
  EXPECT_FALSE(dial(base::Background(), "tcp", "elsewhere:4321"));
  EXPECT_EQ(passed, 1);
  auto conn = dial(base::Background(), "tcp", "LOCALHOST:4321");
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->RemoteAddr().network, "pipe");
  EXPECT_EQ((*conn)->RemoteAddr().text, "vantrel-tunnel");
  EXPECT_EQ(passed, 1);
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace vantrel::fileshost
