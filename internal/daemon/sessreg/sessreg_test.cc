#include "internal/daemon/sessreg/sessreg.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/net/conn.h"
#include "gtest/gtest.h"

namespace vantrel::sessreg {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/sessreg_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A socket file with nobody listening, owned by uid.
std::string DeadSocket(const std::string& path, uid_t uid) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
  close(fd);
  if (uid != getuid()) EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
  return path;
}

TEST(Doors, KnownNamesAreExact) {
  struct Case {
    std::string door;
    bool known;
  };
  std::vector<Case> cases = {
      {"sess", true},
      {"rd", true},
      {"files", true},
      {"Files", false},
      {"chan-", false},
      {"chan-" + std::string(32, 'a'), true},
      {"chan-" + std::string(33, 'a'), false},
      {"chan-a-0-z", true},
      {"chan-Box", false},
      {"chan-my_box", false},
      {"chan-caf\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Known(c.door), c.known) << c.door;
  EXPECT_EQ(ChanDoor("inbox"), "chan-inbox");
  EXPECT_TRUE(IsChan(ChanDoor("inbox")));
}

TEST(Table, RegisterAndResolveAgainstRealSockets) {
  TempDir dir;
  Table t;
  const Caller me{getuid(), getpid()};
  const std::string a = dir.path + "/a.sock", b = dir.path + "/b.sock";

  auto rd = t.Resolve("rd");
  ASSERT_FALSE(rd.has_value());
  EXPECT_TRUE(base::Is(rd.error(), ErrNotYet));
  EXPECT_EQ(rd.error().Message(), "no session server has registered on this machine yet: rd");

  auto err = t.Register({"nope", a, "me"}, me);
  EXPECT_TRUE(base::Is(err, ErrUnknownDoor));
  EXPECT_EQ(err.Message(), "this daemon does not know that door: \"nope\"");
  EXPECT_EQ(t.Register({"files", "", "me"}, me).Message(),
            "the registration for \"files\" carries no address");
  EXPECT_TRUE(base::Is(t.Resolve("files").error(), ErrNotYet));
  EXPECT_TRUE(base::Is(t.Resolve("Files").error(), ErrUnknownDoor));

  auto la = base::net::Listen("unix", a);
  auto lb = base::net::Listen("unix", b);
  ASSERT_TRUE(la && lb);
  ASSERT_FALSE(t.Register({"sess", a, "me"}, me));
  ASSERT_FALSE(t.Register({"sess", b, "me"}, me));
  auto got = t.Resolve("sess");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->address, b);
  EXPECT_EQ(got->uid, getuid());

  // The server goes away: lost, and the registration stays for when it listens again.
  ASSERT_FALSE((*lb)->Close());
  auto lost = t.Resolve("sess");
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(base::Is(lost.error(), ErrLost));
  EXPECT_EQ(lost.error().Message(), "the session server that registered here is gone: sess");
  auto again = base::net::Listen("unix", b);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(t.Resolve("sess").has_value());
}

TEST(Table, AddressMustBeTheCallersOwnSocket) {
  TempDir dir;
  Table t;
  const Caller me{getuid(), getpid()};
  const std::string sock = dir.path + "/s.sock";
  auto ln = base::net::Listen("unix", sock);
  ASSERT_TRUE(ln.has_value());
  std::ofstream(dir.path + "/plain") << "x";
  std::filesystem::create_symlink(sock, dir.path + "/link");

  struct Case {
    std::string name, address;
    std::string want;  // the start of the refusal
  };
  std::vector<Case> cases = {
      {"regular file", dir.path + "/plain", "the registration for \"files\" names"},
      {"symlink to a socket", dir.path + "/link", "the registration for \"files\" names"},
      {"missing", dir.path + "/none", "the registration for \"files\" names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = t.Register({"files", c.address, "me"}, me);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_TRUE(base::Is(t.Resolve("files").error(), ErrNotYet));
  }
  // Another user's socket: refused unless the caller is root.
  if (getuid() == 0) {
    const std::string theirs = DeadSocket(dir.path + "/theirs.sock", 4321);
    auto err = t.Register({"files", theirs, "x"}, Caller{1234, 1});
    EXPECT_TRUE(base::Is(err, ErrNotYours)) << err.Message();
    EXPECT_FALSE(t.Register({"files", theirs, "x"}, Caller{4321, 1}));
  }
}

// Whose server holds a socket is what the liveness check reports; the table is given one.
TEST(Table, LiveRegistrationOfAnotherUserIsKept) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
  TempDir dir;
  std::mutex mu;
  std::map<std::string, uid_t> listening;  // address -> uid of its server
  Table t([&](const std::string& address) -> std::optional<uid_t> {
    std::lock_guard lk(mu);
    auto it = listening.find(address);
    if (it == listening.end()) return std::nullopt;
    return it->second;
  });
  const std::string alice = DeadSocket(dir.path + "/alice.sock", 1001);
  const std::string mallory = DeadSocket(dir.path + "/mallory.sock", 1002);
  {
    std::lock_guard lk(mu);
    listening[alice] = 1001;
    listening[mallory] = 1002;
  }
  ASSERT_FALSE(t.Register({"files", alice, "alice"}, Caller{1001, 10}));
  auto err = t.Register({"files", mallory, "mallory"}, Caller{1002, 11});
  EXPECT_TRUE(base::Is(err, ErrNotYours));
  EXPECT_EQ(t.Resolve("files")->address, alice);

  // The same user may move it.
  ASSERT_FALSE(t.Register({"files", alice, "alice"}, Caller{1001, 12}));
  // Once alice's server is gone, a registration from anyone replaces it.
  {
    std::lock_guard lk(mu);
    listening.erase(alice);
  }
  EXPECT_FALSE(t.Register({"files", mallory, "mallory"}, Caller{1002, 11}));
  EXPECT_EQ(t.Resolve("files")->address, mallory);
  // A different user now listening at a registered path is not the registered server.
  {
    std::lock_guard lk(mu);
    listening[mallory] = 1003;
  }
  EXPECT_TRUE(base::Is(t.Resolve("files").error(), ErrLost));
  EXPECT_FALSE(t.Register({"files", alice, "root"}, Caller{0, 1}));
  {
    std::lock_guard lk(mu);
    listening[alice] = 0;
  }
  EXPECT_EQ(t.Resolve("files")->uid, 0u);
}

TEST(Table, CheckServerComparesThePeersUid) {
  TempDir dir;
  const std::string path = dir.path + "/s.sock";
  auto ln = base::net::Listen("unix", path);
  ASSERT_TRUE(ln.has_value());
  auto conn = base::net::Dial(base::Background(), "unix", path);
  ASSERT_TRUE(conn.has_value());
  Registration reg{"sess", path, "me", getuid()};
  EXPECT_FALSE(CheckServer(**conn, reg));
  reg.uid = getuid() + 1;
  EXPECT_TRUE(base::Is(CheckServer(**conn, reg), ErrLost));
}

TEST(Preambles, OneJSONLineEach) {
  EXPECT_EQ(*EncodeChanPreamble({"dev-1"}), "{\"from\":\"dev-1\"}\n");
  FilesPreamble p{{{"/srv/b", true}, {"/home/a", true}, {"/srv/b", false}, {"/home/a", true}}};
  EXPECT_EQ(*EncodeFilesPreamble(p),
            "{\"roots\":[{\"path\":\"/home/a\",\"ro\":true},{\"path\":\"/srv/b\"}]}\n");
}

}  // namespace
}  // namespace vantrel::sessreg
