#include "internal/daemon/sessreg/sessreg.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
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
  if (uid != getuid()) { EXPECT_EQ(chown(path.c_str(), uid, uid), 0); }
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

// The user-level doors are kept for the user running the test.
OwnerFunc Me() {
  return [] { return std::optional<uid_t>(getuid()); };
}

TEST(Table, RegisterAndResolveAgainstRealSockets) {
  TempDir dir;
  Table t(DialAlive, Me());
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
  Table t(DialAlive, Me());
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
    EXPECT_TRUE(base::Is(err, ErrBadAddress)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_TRUE(base::Is(t.Resolve("files").error(), ErrNotYet));
  }
  EXPECT_TRUE(base::Is(t.Register({"files", "", "me"}, me), ErrBadAddress));
  // Another user's socket: refused unless the caller is root.
  if (getuid() == 0) {
    const std::string theirs = DeadSocket(dir.path + "/theirs.sock", 4321);
    auto err = t.Register({"rd", theirs, "x"}, Caller{1234, 1});
    EXPECT_TRUE(base::Is(err, ErrNotYours)) << err.Message();
    EXPECT_FALSE(t.Register({"rd", theirs, "x"}, Caller{4321, 1}));
  }
}

// Whose server holds a socket is what the liveness check reports; the table is given one.
struct Listening {
  std::mutex mu;
  std::map<std::string, uid_t> servers;  // address -> uid of its server
  void Set(const std::string& address, std::optional<uid_t> uid) {
    std::lock_guard lk(mu);
    if (uid) {
      servers[address] = *uid;
    } else {
      servers.erase(address);
    }
  }
  AliveFunc Func() {
    return [this](const std::string& address) -> std::optional<uid_t> {
      std::lock_guard lk(mu);
      auto it = servers.find(address);
      if (it == servers.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(Table, UserLevelDoorsAreKeptForTheirUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
  TempDir dir;
  Listening listening;
  std::atomic<int64_t> keeper{1001};  // the desktop user; -1: none
  Table t(listening.Func(), [&]() -> std::optional<uid_t> {
    if (keeper < 0) return std::nullopt;
    return static_cast<uid_t>(keeper.load());
  });
  const std::string alice = DeadSocket(dir.path + "/alice.sock", 1001);
  const std::string alice2 = DeadSocket(dir.path + "/alice2.sock", 1001);
  const std::string mallory = DeadSocket(dir.path + "/mallory.sock", 1002);
  const std::string roots = DeadSocket(dir.path + "/root.sock", 0);
  listening.Set(alice, 1001);
  listening.Set(alice2, 1001);
  listening.Set(mallory, 1002);
  listening.Set(roots, 0);

  for (const std::string door : {"files", "sess"}) {
    SCOPED_TRACE(door);
    // Another user is refused, whether or not the keeper's server runs.
    auto err = t.Register({door, mallory, "mallory"}, Caller{1002, 11});
    EXPECT_TRUE(base::Is(err, ErrNotYours)) << err.Message();
    EXPECT_EQ(err.Message(), "\"" + door + "\" is kept for another user of this machine");
    EXPECT_TRUE(base::Is(t.Resolve(door).error(), ErrNotYet));
    ASSERT_FALSE(t.Register({door, alice, "alice"}, Caller{1001, 10}));
    EXPECT_TRUE(base::Is(t.Register({door, mallory, "mallory"}, Caller{1002, 11}), ErrNotYours));
    EXPECT_EQ(t.Resolve(door)->address, alice);
    // A live registration never stands in its keeper's way.
    ASSERT_FALSE(t.Register({door, alice2, "alice"}, Caller{1001, 12}));
    EXPECT_EQ(t.Resolve(door)->address, alice2);
    // Root registers the keeper's server for it, and the registration is the keeper's; root's
    // own socket is another user's.
    ASSERT_FALSE(t.Register({door, alice, "alice"}, Caller{0, 1}));
    EXPECT_EQ(t.Resolve(door)->uid, 1001u);
    EXPECT_TRUE(base::Is(t.Register({door, roots, "root"}, Caller{0, 1}), ErrNotYours));
  }

  // The desktop changes hands: the old keeper's registration no longer answers for the door.
  keeper = 1002;
  EXPECT_TRUE(base::Is(t.Resolve("files").error(), ErrNotYet));
  ASSERT_FALSE(t.Register({"files", mallory, "mallory"}, Caller{1002, 11}));
  EXPECT_EQ(t.Resolve("files")->address, mallory);
  // Nobody to keep them for: the doors are opened to nobody.
  keeper = -1;
  auto none = t.Register({"sess", alice, "alice"}, Caller{1001, 10});
  EXPECT_TRUE(base::Is(none, ErrNotYours)) << none.Message();
  EXPECT_TRUE(base::Is(t.Resolve("files").error(), ErrNotYet));
  Table unset(listening.Func());
  EXPECT_TRUE(base::Is(unset.Register({"files", alice, "alice"}, Caller{1001, 10}), ErrNotYours));
}

TEST(Table, OtherDoorsKeepALiveRegistrationOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
  TempDir dir;
  Listening listening;
  Table t(listening.Func());
  const std::string alice = DeadSocket(dir.path + "/alice.sock", 1001);
  const std::string mallory = DeadSocket(dir.path + "/mallory.sock", 1002);
  listening.Set(alice, 1001);
  listening.Set(mallory, 1002);
  for (const std::string door : {"rd", "chan-inbox"}) {
    SCOPED_TRACE(door);
    ASSERT_FALSE(t.Register({door, alice, "alice"}, Caller{1001, 10}));
    auto err = t.Register({door, mallory, "mallory"}, Caller{1002, 11});
    EXPECT_TRUE(base::Is(err, ErrNotYours));
    EXPECT_EQ(t.Resolve(door)->address, alice);
    // The same user may move it.
    ASSERT_FALSE(t.Register({door, alice, "alice"}, Caller{1001, 12}));
    // Once alice's server is gone, a registration from anyone replaces it.
    listening.Set(alice, std::nullopt);
    EXPECT_FALSE(t.Register({door, mallory, "mallory"}, Caller{1002, 11}));
    EXPECT_EQ(t.Resolve(door)->address, mallory);
    // A different user now listening at a registered path is not the registered server.
    listening.Set(mallory, 1003);
    EXPECT_TRUE(base::Is(t.Resolve(door).error(), ErrLost));
    listening.Set(mallory, 1002);
    listening.Set(alice, 1001);
  }
}

// A server of another user: a child process that takes the user's identity and listens on the
// path until told to go. Only async-signal-safe calls run in the child.
class ServerAs {
 public:
  ServerAs(const std::string& path, uid_t uid, gid_t gid) {
    int ready[2], quit[2];
    if (pipe(ready) != 0 || pipe(quit) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(quit[1]);
      char ok = 0;
      if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        size_t n = 0;
        for (; n + 1 < sizeof(sun.sun_path) && path[n] != 0; ++n) sun.sun_path[n] = path[n];
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) == 0 &&
            listen(fd, 16) == 0) {
          ok = 1;
        }
      }
      (void)!write(ready[1], &ok, 1);
      char b;
      (void)!read(quit[0], &b, 1);
      _exit(0);
    }
    close(ready[1]);
    close(quit[0]);
    quit_ = quit[1];
    char ok = 0;
    listening_ = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~ServerAs() {
    if (pid_ <= 0) return;
    close(quit_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  int quit_ = -1;
  bool listening_ = false;
};

TEST(Table, RootRegistersALiveServerOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a server as nobody";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  const std::string path = dir.path + "/files.sock";
  ServerAs server(path, nobody->pw_uid, nobody->pw_gid);
  ASSERT_TRUE(server.Listening());
  const uid_t theirs = nobody->pw_uid;
  Table t(DialAlive, [theirs] { return std::optional<uid_t>(theirs); });
  // Root announces the server on its user's behalf: the registration is that user's, and the
  // live server is found.
  ASSERT_FALSE(t.Register({"files", path, "nobody"}, Caller{0, getpid()}));
  auto got = t.Resolve("files");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->uid, theirs);
  auto conn = base::net::Dial(base::Background(), "unix", path);
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE(CheckServer(**conn, *got));
  // The same for a door that is kept for nobody in particular.
  ASSERT_FALSE(t.Register({"rd", path, "nobody"}, Caller{0, getpid()}));
  EXPECT_EQ(t.Resolve("rd")->uid, theirs);
}

TEST(Table, DesktopOrLocalUser) {
  uid_t seat = 0;
  if (sd_seat_get_active("seat0", nullptr, &seat) >= 0) {
    EXPECT_EQ(DesktopOrLocalUser("")(), seat);
    return;
  }
  // No one at a desktop here: the named local user, or nobody.
  struct passwd* nobody = getpwnam("nobody");
  if (nobody != nullptr) { EXPECT_EQ(DesktopOrLocalUser("nobody")(), nobody->pw_uid); }
  EXPECT_EQ(DesktopOrLocalUser("")(), std::nullopt);
  EXPECT_EQ(DesktopOrLocalUser("no-such-user-here")(), std::nullopt);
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
