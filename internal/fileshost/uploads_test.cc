#include "internal/fileshost/uploads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/file.h"
#include "internal/fileshost/pages_testing.h"

namespace vantrel::fileshost {
namespace {

using localfs::testing::Exists;
using localfs::testing::MakeDir;
using localfs::testing::WriteFile;
using testing::PagesFixture;
using testing::Reply;

std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

std::string Form(const std::vector<std::pair<std::string, std::string>>& files,
                 const std::string& closing = "--XyZ--\r\n") {
  std::string body;
  for (const auto& [name, content] : files) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return body + closing;
}
const std::string kFormType = "Content-Type: multipart/form-data; boundary=XyZ\r\n";

class UploadsTest : public PagesFixture {
 protected:
  std::string Create(const std::string& name, int64_t total) {
    Reply r = Do("POST", "/Downloads/?upload&name=" + base::http::QueryEscape(name),
                 base::Sprintf("Upload-Length: %d\r\nUpload-Complete: ?0\r\n", total));
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header.Get("Upload-Offset"), "0");
    EXPECT_EQ(r.header.Get("Upload-Complete"), "?0");
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    const std::string loc = r.header.Get("Location");
    EXPECT_TRUE(loc.starts_with("/Downloads/?upload=")) << loc;
    return loc.substr(loc.find('=') + 1);
  }
  Reply Patch(const std::string& id, int64_t offset, const std::string& body, bool complete) {
    return Do(
        "PATCH", "/Downloads/?upload=" + id,
        base::Sprintf("Upload-Offset: %d\r\n%s", offset, complete ? "Upload-Complete: ?1\r\n" : ""),
        body);
  }
};

TEST(SafeNameTest, KeepsTheLastElement) {
  struct {
    std::string in, out;
  } cases[] = {{"report.pdf", "report.pdf"},
               {"../../evil.txt", "evil.txt"},
               {"..\\..\\evil.txt", "evil.txt"},
               {"  a b.txt  ", "a b.txt"},
               {"dir/", "dir"},
               {"", "upload"},
               {"..", "upload"},
               {"/", "upload"},
               {"a/.", "upload"},
               {"C:\\Users\\x\\doc.txt", "doc.txt"}};
  for (const auto& c : cases) EXPECT_EQ(SafeName(c.in), c.out) << c.in;
}

TEST_F(UploadsTest, FormStoresEachFileUnderAFreeName) {
  WriteFile(dir("dl/report.pdf"), "old");
  WriteFile(dir("dl/report (2).pdf"), "old2");
  Reply r = Do("POST", "/Downloads/", kFormType,
               Form({{"report.pdf", "new"}, {"../../evil.txt", "e"}, {"", "skipped"}}));
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header.Get("Location"), "/Downloads/");
  EXPECT_EQ(Read(dir("dl/report (3).pdf")), "new");
  EXPECT_EQ(Read(dir("dl/report.pdf")), "old");
  EXPECT_EQ(Read(dir("dl/evil.txt")), "e");
  EXPECT_FALSE(Exists(dir("evil.txt")));
  EXPECT_FALSE(Exists(dir("dl/upload")));
}

TEST_F(UploadsTest, FormFailures) {
  WriteFile(dir("dl/a.txt"), "");
  for (int n = 2; n <= 100; ++n) WriteFile(dir("dl/a (" + std::to_string(n) + ").txt"), "");
  struct Case {
    std::string what, headers, body;
    int status;
    std::string text;
  } cases[] = {
      {"no free name", kFormType, Form({{"a.txt", "x"}}), 409,
       "could not save a.txt: too many files with that name\n"},
      {"not a form", "Content-Type: text/plain\r\n", "hello", 400, "this needs a file\n"},
      {"no delimiter", kFormType, "hello", 400, "this needs a file\n"},
      {"no file part", kFormType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ny\r\n--XyZ--\r\n", 400,
       "this needs a file\n"},
      {"cut short", kFormType, Form({{"cut.txt", "half"}}, ""), 400, "the upload did not finish\n"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", "/Downloads/", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << c.what;
  }
  // The cut file is not left behind under any name.
  EXPECT_FALSE(Exists(dir("dl/cut.txt")));
}

TEST_F(UploadsTest, SaveKeepsTheReserve) {
  base::Fd folder(open(dir("dl").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Body final : base::Reader {
    std::string data = std::string(100, 'x');
    size_t at = 0;
    base::Result<size_t> DoRead(std::span<uint8_t> p) override {
      if (at == data.size()) return base::Fail(base::kEOF);
      const size_t n = std::min<size_t>(p.size(), 10);
      memcpy(p.data(), data.data() + at, n);
      at += n;
      return n;
    }
  };
  // Room for a number of bytes, claimed piece by piece before each is written.
  struct Allowance final : Room {
    explicit Allowance(uint64_t n) : left(n) {}
    bool ClaimFor(uint64_t n) override { return n <= left; }
    void Wrote(uint64_t n) override { left -= n; }
    std::string Detail() const override { return std::to_string(left) + " bytes left"; }
    uint64_t left;
  };
  Body over;
  Allowance room55(55);
  base::Result<std::string> saved = Save(folder.get(), "big.bin", over, &room55);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(base::Is(saved.error(), kErrNoRoom));
  EXPECT_EQ(saved.error().Message(), "not enough room on the receiving disk: 5 bytes left");
  EXPECT_FALSE(Exists(dir("dl/big.bin")));
  Body fits;
  Allowance room100(100);
  EXPECT_EQ(Save(folder.get(), "big.bin", fits, &room100).value_or(""), "big.bin");
  EXPECT_EQ(Read(dir("dl/big.bin")), std::string(100, 'x'));
}

TEST_F(UploadsTest, ResumableSequence) {
  const std::string id = Create("../movie.mp4", 100);
  ASSERT_TRUE(IsUploadID(id)) << id;
  const std::string spool = dir("dl/.vlupload");
  struct stat st {};
  ASSERT_EQ(stat(spool.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0775u & ~mask);

  Reply head = Do("HEAD", "/Downloads/?upload=" + id);
  EXPECT_EQ(head.status, 204);
  EXPECT_EQ(head.header.Get("Upload-Offset"), "0");
  EXPECT_EQ(head.header.Get("Upload-Length"), "100");

  Reply r = Patch(id, 0, std::string(20, 'a'), false);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.header.Get("Upload-Offset"), "20");
  EXPECT_EQ(r.header.Get("Upload-Complete"), "?0");
  // From the wrong place.
  r = Patch(id, 10, "zz", false);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.header.Get("Upload-Offset"), "20");
  // Completing short of the total leaves the upload as it is.
  r = Patch(id, 20, std::string(70, 'b'), true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header.Get("Upload-Offset"), "90");
  EXPECT_EQ(Do("GET", "/Downloads/?upload=" + id).header.Get("Upload-Offset"), "90");
  // A landing never replaces what is there.
  WriteFile(dir("dl/movie.mp4"), "mine");
  r = Patch(id, 90, std::string(10, 'c'), true);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Location"), "movie%20%282%29.mp4");
  EXPECT_EQ(r.header.Get("Upload-Offset"), "100");
  EXPECT_EQ(r.header.Get("Upload-Complete"), "?1");
  EXPECT_EQ(Read(dir("dl/movie (2).mp4")),
            std::string(20, 'a') + std::string(70, 'b') + std::string(10, 'c'));
  EXPECT_EQ(Read(dir("dl/movie.mp4")), "mine");
  ASSERT_EQ(stat(dir("dl/movie (2).mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_FALSE(Exists(spool + "/" + id));
  EXPECT_FALSE(Exists(spool + "/" + id + ".json"));
  // Landed, it says so: a client whose answer was lost (a send paused after its last byte) finds
  // the upload complete instead of gone, and its final request gets the same answer, once.
  head = Do("HEAD", "/Downloads/?upload=" + id);
  EXPECT_EQ(head.status, 204);
  EXPECT_EQ(head.header.Get("Upload-Offset"), "100");
  EXPECT_EQ(head.header.Get("Upload-Complete"), "?1");
  r = Patch(id, 100, "", true);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Location"), "movie%20%282%29.mp4");
  EXPECT_EQ(r.header.Get("Upload-Offset"), "100");
  struct {
    int64_t offset;
    std::string body;
    bool complete;
  } after_landing[] = {{0, std::string(100, 'a'), true}, {100, "more", true}, {100, "", false}};
  for (const auto& c : after_landing) {
    r = Patch(id, c.offset, c.body, c.complete);
    EXPECT_EQ(r.status, 409) << c.offset << " " << c.body;
    EXPECT_EQ(r.header.Get("Upload-Offset"), "100");
  }
  EXPECT_FALSE(Exists(dir("dl/movie (3).mp4")));
  EXPECT_EQ(Do("DELETE", "/Downloads/?upload=" + id).status, 204);
  EXPECT_EQ(Do("HEAD", "/Downloads/?upload=" + id).status, 404);
  EXPECT_EQ(Read(dir("dl/movie (2).mp4")).size(), 100u);

  // Deleting, an unknown length, and an overrun.
  const std::string dropped = Create("x", -1);
  EXPECT_TRUE(Exists(spool + "/" + dropped));
  EXPECT_EQ(Do("DELETE", "/Downloads/?upload=" + dropped).status, 204);
  EXPECT_FALSE(Exists(spool + "/" + dropped));
  EXPECT_FALSE(Exists(spool + "/" + dropped + ".json"));
  const std::string open_ended = Create("open.bin", -1);
  EXPECT_FALSE(Do("HEAD", "/Downloads/?upload=" + open_ended).header.Has("Upload-Length"));
  EXPECT_EQ(Patch(open_ended, 0, "abc", true).status, 200);
  EXPECT_EQ(Read(dir("dl/open.bin")), "abc");
  const std::string over = Create("over.bin", 2);
  r = Patch(over, 0, "abc", true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header.Get("Upload-Offset"), "3");
  EXPECT_EQ(Do("HEAD", "/Downloads/?upload=" + over).status, 404);
}

TEST_F(UploadsTest, ResumableRefusals) {
  MakeDir(dir("dl/sub"));
  const std::string id = Create("a", 5);
  struct Case {
    std::string method, target, headers;
    int status;
    std::string allow;
  } cases[] = {
      {"HEAD", "/Downloads/?upload=ABC", "", 400, ""},
      {"HEAD", "/Downloads/?upload=0123456789abcdef0123456789abcdef", "", 404, ""},
      {"PATCH", "/Downloads/?upload=" + id, "Upload-Offset: -1\r\n", 400, ""},
      {"PATCH", "/Downloads/?upload=" + id, "Upload-Offset: x\r\n", 400, ""},
      {"PATCH", "/Downloads/?upload=../../x", "Upload-Offset: 0\r\n", 400, ""},
      {"DELETE", "/Downloads/?upload=..%2F..%2Fa.txt", "", 400, ""},
      {"PUT", "/Downloads/?upload=" + id, "", 405, "POST, HEAD, PATCH, DELETE"},
      {"POST", "/Downloads/sub/?upload&name=a", "", 405, "GET, HEAD"},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.header.Get("Allow"), c.allow) << c.method << " " << c.target;
  }
  EXPECT_TRUE(Exists(dir("dl")));
  // The spool is never listed and never served.
  Reply page = Do("GET", "/Downloads/");
  EXPECT_EQ(page.body.find(".vlupload"), std::string::npos);
  EXPECT_EQ(Do("GET", "/Downloads/.vlupload/" + id).status, 404);
  EXPECT_EQ(Do("GET", "/Downloads/.vlupload/" + id + ".json").status, 404);
}

TEST_F(UploadsTest, SweepDropsUploadsUntouchedForAWeek) {
  base::VirtualClock clock(base::RealClock().Now());
  Make(&clock);
  const std::string old_id = Create("old", 10);
  const std::string fresh = Create("fresh", 10);
  const std::string spool = dir("dl/.vlupload");
  // The old one was last written 7 days ago, the fresh one a second short of that.
  const base::Time now = clock.Now();
  auto age = [&](const std::string& id, base::Duration d) {
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(
        (base::Time(now.time_since_epoch()) - d).time_since_epoch());
    const timespec times[2] = {{t.count(), 0}, {t.count(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (spool + "/" + id).c_str(), times, 0), 0);
  };
  // Landed records age the same way.
  const std::string old_landed = Create("old-landed", 1), fresh_landed = Create("fresh-landed", 1);
  ASSERT_EQ(Patch(old_landed, 0, "x", true).status, 200);
  ASSERT_EQ(Patch(fresh_landed, 0, "y", true).status, 200);
  age(old_landed + ".landed", kSpoolLife);
  age(fresh_landed + ".landed", kSpoolLife - std::chrono::seconds(2));
  age(old_id, kSpoolLife);
  age(fresh, kSpoolLife - std::chrono::seconds(2));
  WriteFile(spool + "/notes-of-someone-else", "");
  Create("new", 1);
  EXPECT_FALSE(Exists(spool + "/" + old_id));
  EXPECT_FALSE(Exists(spool + "/" + old_id + ".json"));
  EXPECT_TRUE(Exists(spool + "/" + fresh));
  EXPECT_TRUE(Exists(spool + "/notes-of-someone-else"));
  EXPECT_EQ(Do("HEAD", "/Downloads/?upload=" + old_landed).status, 404);
  EXPECT_EQ(Do("HEAD", "/Downloads/?upload=" + fresh_landed).header.Get("Upload-Complete"), "?1");
  EXPECT_EQ(Read(dir("dl/old-landed")), "x");
}

TEST(UploadGateTest, AppendsToOneUploadWaitTheirTurn) {
  base::VirtualClock clock;
  UploadGate gate;
  auto first = gate.Hold(base::Background(), "a", clock);
  ASSERT_TRUE(first);
  // Another upload is not held up.
  EXPECT_TRUE(gate.Hold(base::Background(), "b", clock));
  EXPECT_EQ(gate.Entries(), 1u);

  // A second holder of "a" waits, and gives up when the wait runs out on the clock.
  std::atomic<int> got{-1};
  std::thread waiter([&] { got = gate.Hold(base::Background(), "a", clock) ? 1 : 0; });
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  EXPECT_EQ(got.load(), -1);
  clock.Advance(kHoldWait - std::chrono::milliseconds(1));
  EXPECT_EQ(got.load(), -1);
  clock.Advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_EQ(got.load(), 0);

  // One that waits gets the token as soon as it is given back.
  std::thread next([&] { got = gate.Hold(base::Background(), "a", clock) ? 1 : 0; });
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  first = UploadGate::Held();
  next.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(gate.Entries(), 0u);

  // The request ending ends the wait.
  auto held = gate.Hold(base::Background(), "c", clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(gate.Hold(ctx, "c", clock));
  EXPECT_EQ(gate.Entries(), 1u);
}

}  // namespace
}  // namespace vantrel::fileshost
