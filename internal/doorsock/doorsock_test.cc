#include "internal/doorsock/doorsock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/net/conn.h"
#include "internal/config/scoped_env_testing.h"

namespace vantrel::doorsock {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/doorsock-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A socket file nothing listens on any more, as a server killed outright leaves it.
void LeaveStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof sun.sun_path);
  memcpy(sun.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0) << strerror(errno);
  close(fd);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
}

bool Answers(const std::string& path, const std::shared_ptr<base::net::Listener>& l) {
  auto c = base::net::Dial(base::Background(), "unix", path);
  if (!c) return false;
  auto accepted = l->Accept();
  (void)(*c)->Close();
  return accepted.has_value();
}

TEST(DoorSockTest, NamesPathsAndStrayArguments) {
  EXPECT_EQ(SockName("files"), "files.sock");
  EXPECT_EQ(SockName("chan-ops"), "chan-ops.sock");
  EXPECT_EQ(Path("/tmp/x", "files.sock").value_or(""), "/tmp/x/files.sock");

  config::ScopedEnv env("XDG_STATE_HOME", "/tmp/state");
  EXPECT_EQ(Path("", "sess.sock").value_or(""), "/tmp/state/vantrel/sess.sock");

  // 107 bytes fit a socket address; 108 do not, and the error names the path.
  const std::string dir = "/tmp/" + std::string(107 - 5 - 1 - 10, 'd');
  EXPECT_EQ(Path(dir, "files.sock").value_or("").size(), 107u);
  auto too_long = Path(dir + "d", "files.sock");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().Message().find(dir + "d/files.sock"), std::string::npos);
  EXPECT_NE(too_long.error().Message().find("108 bytes"), std::string::npos);

  EXPECT_FALSE(StrayArgs({}));
  EXPECT_EQ(StrayArgs({"a", "b"}).Message(),
            "unexpected argument \"a\": a door server takes flags only (--hello asks the running "
            "one who it is)");
  EXPECT_EQ(StrayArgs({"tab\there"}).Message().substr(0, 32),
            "unexpected argument \"tab\\there\":");
}

TEST(DoorSockTest, ClaimMakesThePrivateFolderAndClosingGivesTheSocketUp) {
  TempDir tmp;
  const std::string path = tmp.path() + "/a/b/files.sock";
  auto l = Claim(path);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  struct stat st {};
  ASSERT_EQ(stat((tmp.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((tmp.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ((*l)->LocalAddr().text, path);
  EXPECT_TRUE(Alive(path));
  EXPECT_TRUE(Answers(path, *l));

  ASSERT_FALSE((*l)->Close());
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file outlived its listener";
  EXPECT_FALSE(Alive(path));
  // The lock went with it: the next server claims at once.
  auto again = Claim(path);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (void)(*again)->Close();
}

TEST(DoorSockTest, ClaimRefusesAFolderOthersCanReach) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/open";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  auto l = Claim(dir + "/files.sock");
  ASSERT_FALSE(l.has_value());
  EXPECT_NE(l.error().Message().find("must belong to this user and be closed to others"),
            std::string::npos)
      << l.error().Message();
  struct stat st {};
  EXPECT_NE(lstat((dir + "/files.sock").c_str(), &st), 0);
}

TEST(DoorSockTest, StaleSocketIsReplacedAndALiveServerKeepsItsOwn) {
  TempDir tmp;
  const std::string path = tmp.path() + "/files.sock";
  LeaveStaleSocket(path);
  EXPECT_FALSE(Alive(path));
  auto first = Claim(path);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(Answers(path, *first));

  auto second = Claim(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), kErrAlreadyServing));
  EXPECT_TRUE(Answers(path, *first)) << "the running server lost its socket";
  (void)(*first)->Close();

  // A server that takes no lock (an older build) is found by the liveness test, within about
  // the dial limit, and left alone too.
  auto plain = base::net::Listen("unix", path);
  ASSERT_TRUE(plain.has_value());
  auto third = Claim(path);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(base::Is(third.error(), kErrAlreadyServing));
  EXPECT_TRUE(Answers(path, *plain));
  (void)(*plain)->Close();
}

// Servers started in the same instant: exactly one claims the socket, every time.
TEST(DoorSockTest, SimultaneousClaimsLeaveOneServer) {
  TempDir tmp;
  const std::string path = tmp.path() + "/files.sock";
  for (int round = 0; round < 20; ++round) {
    if (round % 2 == 1) LeaveStaleSocket(path);
    constexpr int kServers = 6;
    std::atomic<int> ready{0};
    std::vector<base::Result<std::shared_ptr<base::net::Listener>>> got(
        kServers, base::Fail(base::NewError("not run")));
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kServers) {
        }
        got[i] = Claim(path);
      });
    }
    for (auto& t : threads) t.join();
    int won = 0;
    std::shared_ptr<base::net::Listener> winner;
    for (auto& g : got) {
      if (g) {
        ++won;
        winner = *g;
      } else {
        EXPECT_TRUE(base::Is(g.error(), kErrAlreadyServing)) << g.error().Message();
      }
    }
    ASSERT_EQ(won, 1) << "round " << round;
    EXPECT_TRUE(Answers(path, winner)) << "round " << round;
    (void)winner->Close();
  }
}

}  // namespace
}  // namespace vantrel::doorsock
