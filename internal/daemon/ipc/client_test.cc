#include "internal/daemon/ipc/client.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/http/server.h"
#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/ipc/ipctest.h"

namespace vantrel::ipc {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// An HTTP server on a socket path answering whatever the test's routes say.
struct FakeDaemon {
  std::shared_ptr<base::http::Server> server;
  base::TaskHandle task;
  FakeDaemon(const std::string& path, base::http::ServeMux mux) {
    auto ln = base::net::Listen("unix", path);
    EXPECT_TRUE(ln.has_value());
    server = base::http::Server::New(mux.AsHandler());
    task = base::Go("fake daemon", [s = server, l = *ln] { (void)s->Serve(l); });
  }
  ~FakeDaemon() { Close(); }
  void Close() {
    if (!server) return;
    (void)server->Close();
    task.Join();
    server.reset();
  }
};

TEST(Client, NoDaemonIsNotRunning) {
  ipctest::TempDir dir;
  const std::string path = Path(dir.path);
  const base::Context ctx = base::Background();
  EXPECT_TRUE(base::Is(Fetch(ctx, path).error(), ErrNotRunning));
  EXPECT_TRUE(base::Is(SetKillSwitch(ctx, path, true), ErrNotRunning));
  EXPECT_TRUE(base::Is(JoinLinks(ctx, path).error(), ErrNotRunning));
  EXPECT_TRUE(base::Is(Watch(ctx, path, [] {}), ErrNotRunning));
  EXPECT_TRUE(base::Is(OpenDoor(ctx, path, "d", "files").error(), ErrNotRunning));
  EXPECT_TRUE(base::Is(OpenLaneIn(ctx, path).error(), ErrNotRunning));
  EXPECT_FALSE(Stop(ctx, path));
  EXPECT_FALSE(WaitGone(ctx, path));
  // A socket file nobody listens on refuses: also not running.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
  close(fd);
  EXPECT_TRUE(base::Is(Fetch(ctx, path).error(), ErrNotRunning));
}

TEST(Client, StatusCodesBecomeKinds) {
  ipctest::TempDir dir;
  const std::string path = Path(dir.path);
  base::http::ServeMux mux;
  auto answer = [](int status, std::string body) {
    return [status, body](ResponseWriter& w, Request&) {
      if (body.empty()) {
        w.WriteHeader(status);
      } else {
        base::http::WriteError(w, body, status);
      }
    };
  };
  mux.Handle("POST /accounts", answer(409, ""));
  mux.Handle("POST /accounts/use", answer(422, "that account is the one in use"));
  mux.Handle("DELETE /accounts", answer(410, "no saved account with that email: a@b"));
  mux.Handle("POST /login", answer(401, "email or password was not accepted"));
  mux.Handle("POST /login/google", answer(501, "this server does not offer google login"));
  mux.Handle("POST /language", answer(500, "  disk full \n"));
  mux.Handle("POST /orgs/use", answer(422, "plain words"));
  mux.Handle("POST /orgs/links", [](ResponseWriter& w, Request&) {
    writeJSON(w, 422, R"({"status":409,"error":"name the organisation first"})");
  });
  mux.Handle("GET /status", [](ResponseWriter& w, Request&) {
    writeJSON(w, 200, R"({"model":{"auth":"in"}})");
  });
  mux.Handle("GET /whereami", [](ResponseWriter& w, Request&) { writeJSON(w, 200, "[1]"); });
  FakeDaemon fake(path, mux);
  const base::Context ctx = base::Background();

  struct Case {
    std::string name;
    base::Error err;
    base::Error kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"409 without words", AddAccount(ctx, path, "a@b", "pw", ""), ErrNameTaken,
       "daemon said 409 Conflict"},
      {"422", UseAccount(ctx, path, "a@b"), ErrCurrentAccount, "that account is the one in use"},
      {"410", ForgetAccount(ctx, path, "a@b"), ErrNoSuchAccount,
       "no saved account with that email: a@b"},
      {"401", Login(ctx, path, "a", "b", ""), ErrBadCredentials,
       "email or password was not accepted"},
      {"501", LoginGoogle(ctx, path, "").error(), ErrGoogleOff,
       "this server does not offer google login"},
      {"500 trimmed", SetLanguage(ctx, path, "en"), {}, "disk full"},
      {"404", SetEngineOn(ctx, path, true), ErrOutdatedDaemon,
       "the daemon answering is older than this binary"},
      {"422 in plain text on an org route", UseOrg(ctx, path, "acc"), ErrCurrentAccount,
       "plain words"},
      {"status without language", Fetch(ctx, path).error(), ErrOutdatedDaemon,
       "the daemon answering is older than this binary"},
      {"undecodable answer", WhereWeGo(ctx, path).error(), {},
       "decode /whereami: json: cannot unmarshal array into Go value of type "
       "ipc.AddressReport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message(), c.text);
    if (c.kind) {
      EXPECT_TRUE(base::Is(c.err, c.kind));
    }
    EXPECT_EQ(base::As<OrgRefusal>(c.err), nullptr);
  }
  auto link = CreateJoinLink(ctx, path, "", "member");
  ASSERT_FALSE(link.has_value());
  const OrgRefusal* r = base::As<OrgRefusal>(link.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Status, 409);
  EXPECT_TRUE(r->NameTheOrganisation());
}

TEST(Client, WatchCallsOncePerByte) {
  ipctest::TempDir dir;
  const std::string path = Path(dir.path);
  base::http::ServeMux mux;
  mux.Handle("GET /watch", [](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    (void)w.Flush();
    (void)w.Write("\nx\n");
  });
  FakeDaemon fake(path, mux);
  int changed = 0;
  // The feed's end is the daemon going away: its read error comes back.
  EXPECT_TRUE(base::Is(Watch(base::Background(), path, [&] { changed++; }), base::kEOF));
  EXPECT_EQ(changed, 3);
}

// The loop's waits run on a virtual clock; the test steps it once the loop is waiting.
TEST(Client, WatchLoopReportsEachNewFailureOnce) {
  ipctest::TempDir dir;
  const std::string path = Path(dir.path);
  base::VirtualClock clock;
  std::mutex mu;
  std::vector<std::string> reports;
  std::atomic<int> refreshes{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::TaskHandle loop = base::Go("watch loop", [&, ctx = ctx] {
    WatchLoop(ctx, path, [&] { refreshes++; },
              [&](const base::Error& err) {
                std::lock_guard lk(mu);
                reports.push_back(err ? err.Message() : "<none>");
              },
              clock);
  });
  auto retry = [&] {
    ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
    clock.Advance(watchRetry);
  };
  // Down for several rounds: one report.
  for (int i = 0; i < 4; i++) retry();
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(reports, ::testing::ElementsAre("no daemon is listening"));
  }
  // The daemon comes back with a feed that sends one change and ends the answer.
  base::http::ServeMux mux;
  mux.Handle("GET /watch", [](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    (void)w.Write("\n");
  });
  auto fake = std::make_unique<FakeDaemon>(path, mux);
  int before = refreshes.load();
  retry();
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
  // A refresh before the watch and one for the byte.
  EXPECT_EQ(refreshes.load() - before, 2);
  retry();  // the same ending again: not reported
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
  fake.reset();
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
  retry();
  retry();
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
  cancel();
  loop.Join();
  std::lock_guard lk(mu);
  EXPECT_THAT(reports,
              ::testing::ElementsAre("no daemon is listening", "EOF", "no daemon is listening"));
}

// Run as the user nobody: a socket in a directory only root and its group may enter.
TEST(Client, OutsiderIsNotPermitted) {
  if (const char* path = getenv("VANTREL_IPC_CHILD_FETCH")) {
    auto snap = Fetch(base::Background(), path);
    std::fprintf(stderr, "child: %s\n", snap ? "fetched" : snap.error().Message().c_str());
    _exit(!snap && base::Is(snap.error(), ErrNotPermitted) ? 0 : 3);
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";

  ipctest::TempDir dir;
  std::string run = dir.path + "/run";
  ASSERT_EQ(mkdir(run.c_str(), 0750), 0);
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  struct NoModel final : Snapshotter {
    base::Result<screen::Model> Snapshot(const base::Context&) override {
      return screen::Model{};
    }
  };
  Options o;
  o.snap = std::make_shared<NoModel>();
  o.lang = [] { return std::string("en"); };
  auto stop = Serve(Path(run), o);
  ASSERT_TRUE(stop.has_value());
  pid_t pid = ipctest::SpawnSelf("Client.OutsiderIsNotPermitted",
                                 {"VANTREL_IPC_CHILD_FETCH=" + Path(run)},
                                 std::pair{nobody->pw_uid, nobody->pw_gid});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE((*stop)());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 5) GTEST_SKIP() << "nobody cannot run the test";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vantrel::ipc
