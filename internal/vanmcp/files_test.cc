// The file tools against the real file server behind the fake daemon's door "files", and a
// download cut off by a scripted door.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "base/file.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/filesrpc/files_server_testing.h"
#include "internal/vanmcp/remote_testing.h"

namespace vantrel::vanmcp {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
namespace fs = std::filesystem;

void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
std::string get(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    char tmpl[] = "/tmp/vanmcpf_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/state");
    fs::permissions(dir_ + "/state", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir_ + "/far");
    fs::create_directories(dir_ + "/here");
    server_ = std::make_unique<filesrpc::testing::FilesServer>(dir_ + "/state");
    fakedaemon::Options o;
    o.doors["files"] = server_->socket();
    daemon_ = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
    s_ = doorServer(daemon_->Path());
  }
  ~FilesTest() override {
    s_.reset();
    daemon_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }
  std::string run(base::Result<std::string> (*tool)(const base::Context&, Server&,
                                                    std::string_view),
                  const std::string& args) {
    return textOf(tool(base::Background(), *s_, args));
  }
  std::string far() const { return dir_ + "/far"; }
  std::string here() const { return dir_ + "/here"; }

  std::string dir_;
  std::unique_ptr<filesrpc::testing::FilesServer> server_;
  std::unique_ptr<fakedaemon::Fixture> daemon_;
  std::shared_ptr<Server> s_;
};

TEST_F(FilesTest, Listing) {
  EXPECT_EQ(run(runLs, R"({"device":"beta","path":")" + far() + "\"}"),
            "beta:" + far() + "  (0 entries)\n");
  put(far() + "/five.txt", "12345");
  fs::create_directory(far() + "/sub");
  // A name that is not UTF-8 is still listed, its odd byte as U+FFFD.
  put(far() + "/odd\xFF.bin", "");
  const struct timeval t[2] = {{1709622480, 0}, {1709622480, 0}};  // 2024-03-05 07:08 UTC
  ASSERT_EQ(::utimes((far() + "/five.txt").c_str(), t), 0);
  ASSERT_EQ(::utimes((far() + "/sub").c_str(), t), 0);
  ASSERT_EQ(::utimes((far() + "/odd\xFF.bin").c_str(), t), 0);
  EXPECT_EQ(run(runLs, R"({"device":"beta","path":")" + far() + "\"}"),
            "beta:" + far() + "  (3 entries)\n" +
                "       <dir>  2024-03-05 07:08Z  sub/\n"
                "           5  2024-03-05 07:08Z  five.txt\n"
                "           0  2024-03-05 07:08Z  odd\xEF\xBF\xBD.bin\n");
  EXPECT_THAT(run(runLs, R"({"device":"beta","path":")" + far() + "/none\"}"), StartsWith("beta: "));
  EXPECT_EQ(run(runLs, R"({"device":"laptop"})"),
            "laptop is this machine: use your own shell and file tools here");
  EXPECT_EQ(run(runLs, R"({"device":"Alpha"})"),
            "Alpha does not offer files (offers: -): it is switched off there, or its version is "
            "older");
  s_->Door = nullptr;
  EXPECT_EQ(run(runLs, R"({"device":"beta"})"), "beta: no daemon to open doors with");
}

TEST_F(FilesTest, Send) {
  put(here() + "/a.txt", "hello");
  auto args = [](const std::string& local, const std::string& remote, bool overwrite = false) {
    return R"({"device":"beta","local_path":")" + local + R"(","remote_path":")" + remote +
           R"(","overwrite":)" + (overwrite ? "true" : "false") + "}";
  };
  // A far folder ending in a separator keeps the file's name; the local path shows absolute.
  const std::string old_cwd = fs::current_path();
  ASSERT_EQ(::chdir(here().c_str()), 0);
  std::string got = run(runSend, args("a.txt", far() + "/"));
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
  EXPECT_THAT(got, StartsWith("sent 5 bytes: " + here() + "/a.txt → beta:" + far() + "/a.txt  ("));
  EXPECT_THAT(got, EndsWith(")\n"));
  EXPECT_EQ(get(far() + "/a.txt"), "hello");

  // Any other ending names the file there.
  EXPECT_THAT(run(runSend, args(here() + "/a.txt", far() + "/b.txt")), StartsWith("sent 5 bytes"));
  EXPECT_EQ(get(far() + "/b.txt"), "hello");

  // Onto an existing file only with overwrite.
  put(here() + "/a.txt", "changed");
  got = run(runSend, args(here() + "/a.txt", far() + "/b.txt"));
  EXPECT_THAT(got, StartsWith("beta:" + far() + "/b.txt: "));
  EXPECT_THAT(got, EndsWith(" (pass overwrite: true to replace it)"));
  EXPECT_EQ(get(far() + "/b.txt"), "hello");
  EXPECT_THAT(run(runSend, args(here() + "/a.txt", far() + "/b.txt", true)),
              StartsWith("sent 7 bytes"));
  EXPECT_EQ(get(far() + "/b.txt"), "changed");

  EXPECT_EQ(run(runSend, args(here(), far() + "/")),
            here() + " is a folder: send files one at a time (or archive the folder first)");
  EXPECT_EQ(run(runSend, args(here() + "/none", far() + "/")),
            "open " + here() + "/none: no such file or directory");
  EXPECT_EQ(run(runSend, R"({"device":"beta","local_path":"x"})"),
            "local_path and remote_path are both required");
  EXPECT_EQ(run(runSend, R"({"device":"beta","overwrite":"yes"})"),
            "arguments: json: cannot unmarshal string into Go struct field .overwrite of type bool");
}

TEST_F(FilesTest, Fetch) {
  put(far() + "/r.bin", std::string("\0\1\2\3", 4));
  auto args = [](const std::string& remote, const std::string& local, bool overwrite = false) {
    return R"({"device":"beta","remote_path":")" + remote + R"(","local_path":")" + local +
           R"(","overwrite":)" + (overwrite ? "true" : "false") + "}";
  };
  // Into an existing folder: the far name.
  std::string got = run(runFetch, args(far() + "/r.bin", here()));
  EXPECT_THAT(got, StartsWith("fetched 4 bytes: beta:" + far() + "/r.bin → " + here() +
                              "/r.bin  ("));
  EXPECT_EQ(get(here() + "/r.bin"), std::string("\0\1\2\3", 4));
  struct stat st {};
  ASSERT_EQ(::stat((here() + "/r.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600);

  // Without overwrite an existing file stops it before any byte, and stays.
  put(here() + "/keep.bin", "mine");
  EXPECT_EQ(run(runFetch, args(far() + "/r.bin", here() + "/keep.bin")),
            "open " + here() + "/keep.bin: file exists (pass overwrite: true to replace it)");
  EXPECT_EQ(get(here() + "/keep.bin"), "mine");
  // With overwrite it is replaced whole, through a file of its own that is gone after.
  EXPECT_THAT(run(runFetch, args(far() + "/r.bin", here() + "/keep.bin", true)),
              StartsWith("fetched 4 bytes"));
  EXPECT_EQ(get(here() + "/keep.bin"), std::string("\0\1\2\3", 4));
  ASSERT_EQ(::stat((here() + "/keep.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names(here()), (std::vector<std::string>{"keep.bin", "r.bin"}));

  // A far file that is not there leaves nothing here.
  got = run(runFetch, args(far() + "/none", here() + "/n.bin"));
  EXPECT_THAT(got, StartsWith("beta:" + far() + "/none: "));
  EXPECT_THAT(got, EndsWith(" (nothing was kept here)"));
  EXPECT_EQ(names(here()), (std::vector<std::string>{"keep.bin", "r.bin"}));

  // With overwrite a folder where the file would go is never replaced.
  fs::create_directories(here() + "/d/r.bin");
  EXPECT_EQ(run(runFetch, args(far() + "/r.bin", here() + "/d", true)),
            "a folder by that name is here, so it was not replaced: " + here() + "/d/r.bin");
  EXPECT_EQ(run(runFetch, args(far() + "/r.bin", here() + "/no/x.bin")),
            "the receiving folder is not there: " + here() + "/no");
  EXPECT_EQ(run(runFetch, args(far() + "/r.bin", here() + "/r.bin/x")),
            "the receiving folder is not there: " + here() + "/r.bin");
}

// A download that breaks off mid-body keeps nothing of itself: no file, no ".vlpart", and the
// file that was there stays as it was.
TEST_F(FilesTest, CutOffDownload) {
  std::atomic<int> dials = 0;
  s_->Door = [&](const base::Context&, const std::string&, const std::string&)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    ++dials;
    auto [a, b] = base::net::Pipe();
    base::Go("far files", [b = b] {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && b->Read(&c, 1)) head.push_back(c);
      (void)b->Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      (void)b->Close();
    });
    return a;
  };
  auto args = [](const std::string& local, bool overwrite) {
    return R"({"device":"beta","remote_path":"/far/big","local_path":")" + local +
           R"(","overwrite":)" + (overwrite ? "true" : "false") + "}";
  };
  std::string got = run(runFetch, args(here() + "/big", false));
  EXPECT_THAT(got, StartsWith("beta:/far/big: "));
  EXPECT_THAT(got, EndsWith(" (nothing was kept here)"));
  EXPECT_TRUE(names(here()).empty());

  put(here() + "/big", "old");
  got = run(runFetch, args(here() + "/big", true));
  EXPECT_THAT(got, EndsWith(" (any file already here was kept)"));
  EXPECT_EQ(get(here() + "/big"), "old");
  EXPECT_EQ(names(here()), std::vector<std::string>{"big"});
  EXPECT_EQ(dials, 2);
}

// The three readings of a far 409 on a send, from a scripted file server that refuses every
// upload with the given words.
TEST_F(FilesTest, SendRefusedWith409) {
  std::string words;
  s_->Door = [&](const base::Context&, const std::string&, const std::string&)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto [a, b] = base::net::Pipe();
    base::Go("far files", [b = b, words] {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && b->Read(&c, 1)) head.push_back(c);
      size_t at = head.find("Content-Length: ");
      size_t left = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      for (; left > 0 && b->Read(&c, 1); --left) {
      }
      (void)b->Write(base::Sprintf(
          "HTTP/1.1 409 Conflict\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
          words.size(), words));
      (void)b->Close();
    });
    return a;
  };
  put(here() + "/a.txt", "hello");
  struct Case {
    bool overwrite;
    std::string words;
    std::string want;
  };
  const std::string start = "beta:/far/a.txt: ";
  const std::vector<Case> cases = {
      {false, "a file of that name is there", start + "a file of that name is there (pass overwrite: true to replace it)"},
      {true, "a file of that name is there",
       start + "a file of that name is there (beta's vantrel is older than overwrite (version "
               "1.4.2): it has to be upgraded first)"},
      {true, "a folder of that name is there", start + "a folder of that name is there"},
  };
  for (const Case& c : cases) {
    words = c.words;
    EXPECT_EQ(run(runSend, R"({"device":"beta","remote_path":"/far/a.txt","local_path":")" +
                               here() + R"(/a.txt","overwrite":)" + (c.overwrite ? "true" : "false") +
                               "}"),
              c.want);
  }
}

TEST(FarPaths, BaseAndJoin) {
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"/a/b.txt", "b.txt"}, {"C:\\x\\y\\", "y"}, {"/a/b//", "b"}, {"name", "name"},
      {"/", ""},             {"a\\b/c", "c"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(farBase(in), want) << in;
  EXPECT_EQ(farJoin("/srv/", "a.txt"), "/srv/a.txt");
  EXPECT_EQ(farJoin("C:\\in\\", "a.txt"), "C:\\in\\a.txt");
  EXPECT_EQ(farJoin("/srv/b.txt", "a.txt"), "/srv/b.txt");
  EXPECT_EQ(farJoin("", "a.txt"), "");
}

}  // namespace
}  // namespace vantrel::vanmcp
