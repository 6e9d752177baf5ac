#include "internal/daemon/ipc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/daemon/googleback/googleback.h"
#include "internal/daemon/ipc/client.h"
#include "internal/daemon/ipc/ipctest.h"

namespace vantrel::ipc {
namespace {

using ipctest::Exchange;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ModelSource final : public Snapshotter {
 public:
  base::Result<screen::Model> Snapshot(const base::Context&) override {
    if (fail) return base::Fail(base::NewError("cache not loaded"));
    screen::Model m;
    m.auth = "in";
    m.lang = "en";
    m.self_id = "dev-self";
    return m;
  }
  std::atomic<bool> fail{false};
};

Options Bare(std::shared_ptr<Snapshotter> snap) {
  Options o;
  o.snap = std::move(snap);
  o.lang = [] { return std::string("ko"); };
  return o;
}

class OrgFake final : public OrgActions {
 public:
  explicit OrgFake(std::shared_ptr<ipctest::Calls> c) : c_(std::move(c)) {}
  base::Error AnswerJoin(const base::Context&, const std::string& id, bool a) override {
    return c_->Note("AnswerJoin(" + id + "," + ipctest::B(a) + ")");
  }
  base::Error ChangePassword(const base::Context&, const std::string& cur, const std::string& p,
                             bool end) override {
    return c_->Note("ChangePassword(" + cur + "," + p + "," + ipctest::B(end) + ")");
  }
  base::Result<client::ConsoleToken> ConsoleToken(const base::Context&) override {
    if (auto err = c_->Note("ConsoleToken()")) return base::Fail(err);
    return client::ConsoleToken{"https://c", "tok", "acc", "a@b", ""};
  }
  base::Result<client::JoinLink> CreateJoinLink(const base::Context&, const std::string& n,
                                                const std::string& r) override {
    if (auto err = c_->Note("CreateJoinLink(" + n + "," + r + ")")) return base::Fail(err);
    client::JoinLink l;
    l.link_id = "L1";
    l.role = r;
    l.expires_at = base::FromUnixMilli(1700000000000);
    return l;
  }
  base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context&) override {
    if (auto err = c_->Note("JoinLinks()")) return base::Fail(err);
    return std::vector<client::JoinLink>{};
  }
  base::Result<client::JoinTarget> JoinOrg(const base::Context&, const std::string& l) override {
    if (auto err = c_->Note("JoinOrg(" + l + ")")) return base::Fail(err);
    return client::JoinTarget{"acc2", "Team"};
  }
  base::Result<std::vector<client::JoinRequest>> JoinRequests(const base::Context&) override {
    if (auto err = c_->Note("JoinRequests()")) return base::Fail(err);
    return std::vector<client::JoinRequest>{{"r1", "x@y", "member", std::nullopt}};
  }
  base::Result<client::JoinTarget> PeekJoin(const base::Context&, const std::string& l) override {
    if (auto err = c_->Note("PeekJoin(" + l + ")")) return base::Fail(err);
    return client::JoinTarget{"acc3", "Other"};
  }
  base::Error RevokeJoinLink(const base::Context&, const std::string& id) override {
    return c_->Note("RevokeJoinLink(" + id + ")");
  }
  base::Error SetMyTag(const base::Context&, const std::string& t) override {
    return c_->Note("SetMyTag(" + t + ")");
  }
  base::Error SwitchOrg(const base::Context&, const std::string& id) override {
    return c_->Note("SwitchOrg(" + id + ")");
  }
  base::Error UpdateOrg(const base::Context&, const std::string& n, const std::string& t) override {
    return c_->Note("UpdateOrg(" + n + "," + t + ")");
  }

 private:
  std::shared_ptr<ipctest::Calls> c_;
};

// A full socket with fake collaborators for every group.
struct Daemon {
  ipctest::TempDir dir;
  std::string path = Path(dir.path);
  std::shared_ptr<ipctest::Calls> calls = std::make_shared<ipctest::Calls>();
  std::shared_ptr<ModelSource> model = std::make_shared<ModelSource>();
  std::shared_ptr<base::Chan<bool>> wakes = base::MakeChan<bool>(1);
  std::atomic<int> stops{0};
  std::atomic<int> cancels{0};
  StopFunc stop;

  explicit Daemon(bool full = true, std::function<void(Options&)> more = {}) {
    Options o = Bare(model);
    if (full) {
      o.actions = std::make_shared<ipctest::FakeActions>(calls);
      o.orgs = std::make_shared<OrgFake>(calls);
      o.ui_url = [] { return std::string("http://127.0.0.1:4040/?t=x"); };
      o.subscribe = [this] {
        return Subscription{wakes, [this] { cancels++; }};
      };
      o.stop = [this] { stops++; };
      o.update = [this](const base::Context&, const std::string& flavor)
          -> base::Result<std::string> {
        if (auto err = calls->Note("Update(" + flavor + ")")) return base::Fail(err);
        return std::string("1.2.3");
      };
      o.login_google = [this](const base::Context&, const std::string& name,
                              std::optional<uid_t> caller) -> base::Result<GoogleStart> {
        std::string by = caller ? std::to_string(*caller) : "nobody told";
        if (auto err = calls->Note("LoginGoogle(" + name + ") by " + by)) return base::Fail(err);
        return GoogleStart{"https://accounts.example/x", "", 7};
      };
    } else {
      o.login = [this](const base::Context&, const std::string& e, const std::string& p,
                       const std::string& n) { return calls->Note("Login(" + e + "," + p + "," + n + ")"); };
    }
    if (more) more(o);
    auto s = Serve(path, std::move(o));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (s) stop = *s;
  }
  ~Daemon() {
    if (stop) {
      EXPECT_FALSE(stop());
    }
  }
};

TEST(Serve, SocketIsGroupOnlyAndStaleEntriesAreJudged) {
  ipctest::TempDir dir;
  std::string path = Path(dir.path);
  // A crashed daemon's empty placeholder is cleared; the new socket is 0660 whatever the umask.
  std::ofstream(path).close();
  mode_t old = umask(0);
  auto stop = Serve(path, Bare(std::make_shared<ModelSource>()));
  umask(old);
  ASSERT_TRUE(stop.has_value()) << stop.error().Message();
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(Exchange(path, "GET", "/status").status, 200);
  EXPECT_FALSE((*stop)());
  EXPECT_FALSE(std::filesystem::exists(path));

  // A socket left behind by a crash is replaced.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
    close(fd);
    auto again = Serve(path, Bare(std::make_shared<ModelSource>()));
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(Exchange(path, "GET", "/status").status, 200);
    EXPECT_FALSE((*again)());
  }

  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  std::vector<Case> cases = {
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "is a directory; refusing to remove it"},
      {"non-empty file",
       [](const std::string& p) { std::ofstream(p) << "keep me"; },
       "exists, is not a socket and is not empty; refusing to remove it"},
      {"symlink to a directory",
       [&](const std::string& p) {
         std::filesystem::create_directory(dir.path + "/target");
         std::filesystem::create_directory_symlink(dir.path + "/target", p);
       },
       "exists, is not a socket and is not empty; refusing to remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(path);
    auto s = Serve(path, Bare(std::make_shared<ModelSource>()));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), path + " " + c.want);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    std::filesystem::remove(path);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/target"));
}

// A second daemon on the same run directory must not take over a socket the first still
// serves: it is refused, and the first goes on answering on it.
TEST(Serve, ALiveSocketIsNotStale) {
  ipctest::TempDir dir;
  std::string path = Path(dir.path);
  auto first = Serve(path, Bare(std::make_shared<ModelSource>()));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = Serve(path, Bare(std::make_shared<ModelSource>()));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrSocketLive)) << second.error().Message();
  EXPECT_EQ(second.error().Message(), "another daemon is serving this control socket: " + path);
  EXPECT_EQ(Exchange(path, "GET", "/status").status, 200);
  EXPECT_FALSE((*first)());

  // Once the first has stopped (and left its socket file, as a crash would), the next one
  // takes the place.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_TRUE(base::Is(removeStale(path), ErrSocketLive));
    close(fd);
  }
  EXPECT_FALSE(removeStale(path));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(Serve, StatusWithOnlyTheRequiredFields) {
  ipctest::TempDir dir;
  auto model = std::make_shared<ModelSource>();
  auto stop = Serve(Path(dir.path), Bare(model));
  ASSERT_TRUE(stop.has_value());
  auto a = Exchange(Path(dir.path), "GET", "/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  ASSERT_TRUE(a.body.ends_with("}\n"));
  auto doc = base::json::Parse(a.body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["language"], "ko");
  for (const char* key : {"offers_exit", "exit_on", "exit_suspended", "kill_switch", "engine_off"}) {
    EXPECT_EQ((*doc)[key], false) << key;
  }
  for (const char* key : {"offers_files", "diag_record", "offers_sessions", "proxy_address",
                          "local_user", "exit_device", "share_home", "offer_users"}) {
    EXPECT_FALSE(doc->contains(key)) << key;
  }
  auto snap = Fetch(base::Background(), Path(dir.path));
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->language, "ko");
  EXPECT_EQ(snap->model.self_id, "dev-self");

  model->fail = true;
  a = Exchange(Path(dir.path), "GET", "/status");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "directory unavailable: cache not loaded\n");
  EXPECT_FALSE((*stop)());
}

TEST(Serve, StatusCarriesEverySetField) {
  Daemon d(true, [](Options& o) {
    o.proxy = [] { return std::string("127.0.0.1:8118"); };
    o.offering = [] { return true; };
    o.offering_files = [] { return false; };
    o.offer_users = [] {
      return std::map<std::string, std::vector<std::string>>{{"exit", {"phone"}}};
    };
    o.offering_sessions = [] { return std::optional<bool>(); };
    o.exit = [] { return ExitReport{"box", true, false, "", "", true, true}; };
    o.diag_record = [] { return true; };
    o.share_home = [] { return std::string("/home/me"); };
  });
  auto snap = Fetch(base::Background(), d.path);
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->proxy_address, "127.0.0.1:8118");
  EXPECT_TRUE(snap->offers_exit);
  EXPECT_EQ(snap->offers_files, std::optional<bool>(false));
  EXPECT_EQ(snap->offers_sessions, std::nullopt);
  EXPECT_EQ(snap->offer_users["exit"], std::vector<std::string>{"phone"});
  EXPECT_EQ(snap->exit_device, "box");
  EXPECT_TRUE(snap->exit_on && snap->exit_lost && snap->kill_switch);
  EXPECT_EQ(snap->diag_record, std::optional<bool>(true));
  EXPECT_EQ(snap->share_home, "/home/me");
}

// Every write route through its client function: the action it calls and with what.
TEST(Routes, EachClientCallReachesItsAction) {
  Daemon d;
  const base::Context ctx = base::Background();
  const std::string& p = d.path;
  struct Case {
    std::function<base::Error()> call;
    std::string want;
  };
  std::vector<Case> cases = {
      {[&] { return SetExit(ctx, p, "box"); }, "SetExit(box)"},
      {[&] { return SetExit(ctx, p, ""); }, "SetExit()"},
      {[&] { return StartExit(ctx, p, "box"); }, "StartExit(box)"},
      {[&] { return SetKillSwitch(ctx, p, true); }, "SetKillSwitch(true)"},
      {[&] { return SetOfferExit(ctx, p, true); }, "SetOfferExit(true)"},
      {[&] { return SetOfferSessions(ctx, p, false); }, "SetOfferSessions(false)"},
      {[&] { return SetOfferFiles(ctx, p, true); }, "SetOfferFiles(true)"},
      {[&] { return SetOfferRemoteDesktop(ctx, p, true); }, "SetOfferRemoteDesktop(true)"},
      {[&] { return SetDiagRecord(ctx, p, true); }, "SetDiagRecord(true)"},
      {[&] { return SetEngineOn(ctx, p, false); }, "SetEngineOn(false)"},
      {[&] { return Tunnel(ctx, p, "box", true); }, "Tunnel(box,true)"},
      {[&] { return Tunnel(ctx, p, "box", false); }, "Tunnel(box,false)"},
      {[&] { return StartTunnel(ctx, p, "box"); }, "StartTunnel(box)"},
      {[&] { return Rename(ctx, p, "box", "cube"); }, "Rename(box,cube)"},
      {[&] { return Delete(ctx, p, "box"); }, "Delete(box)"},
      {[&] { return AddAccount(ctx, p, "a@b", "pw", "lap"); },
       "AddAccount(a@b,pw,lap) by " + std::to_string(getuid())},
      {[&] { return UseAccount(ctx, p, "a@b"); }, "UseAccount(a@b)"},
      {[&] { return ForgetAccount(ctx, p, "a@b"); }, "ForgetAccount(a@b)"},
      {[&] { return SetLanguage(ctx, p, "ko"); }, "SetLanguage(ko)"},
      {[&] { return HurrySignaling(ctx, p); }, "HurrySignaling()"},
      {[&] { return UseOrg(ctx, p, "acc"); }, "SwitchOrg(acc)"},
      {[&] { return AnswerJoin(ctx, p, "r1", true); }, "AnswerJoin(r1,true)"},
      {[&] { return RevokeJoinLink(ctx, p, "L1"); }, "RevokeJoinLink(L1)"},
      {[&] { return SetMyTag(ctx, p, "ops"); }, "SetMyTag(ops)"},
      {[&] { return ChangePassword(ctx, p, "old", "new", true); },
       "ChangePassword(old,new,true)"},
      {[&] { return UpdateOrg(ctx, p, "Team", "tm"); }, "UpdateOrg(Team,tm)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_FALSE(c.call());
    EXPECT_THAT(d.calls->Take(), ElementsAre(c.want));
  }

  // POST /tunnel with on false and detach true closes: detach only matters when opening.
  EXPECT_EQ(Exchange(p, "POST", "/tunnel", R"({"device":"box","on":false,"detach":true})").status,
            204);
  EXPECT_THAT(d.calls->Take(), ElementsAre("Tunnel(box,false)"));
  // POST /exit turning the exit off waits for its end even when asked not to.
  EXPECT_EQ(Exchange(p, "POST", "/exit", R"({"device":"","detach":true})").status, 204);
  EXPECT_THAT(d.calls->Take(), ElementsAre("SetExit()"));

  // Answers with records.
  auto where = WhereWeGo(ctx, p);
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->direct, "198.51.100.7");
  EXPECT_TRUE(where->exit_on);
  auto ui = UIURL(ctx, p);
  ASSERT_TRUE(ui.has_value());
  EXPECT_EQ(*ui, "http://127.0.0.1:4040/?t=x");
  auto version = StartUpdate(ctx, p, "beta");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, "1.2.3");
  EXPECT_EQ(Exchange(p, "POST", "/update", R"({"flavor":""})").status, 202);
  (void)d.calls->Take();
  auto google = LoginGoogle(ctx, p, "lap");
  ASSERT_TRUE(google.has_value()) << google.error().Message();
  // The sign-in goes to the action with the caller the socket reports.
  EXPECT_THAT(d.calls->Take(), ElementsAre("LoginGoogle(lap) by " + std::to_string(getuid())));
  EXPECT_EQ(google->url, "https://accounts.example/x");
  EXPECT_EQ(google->flow, 7u);
  auto peek = PeekJoin(ctx, p, "https://x/join/abc");
  ASSERT_TRUE(peek.has_value());
  EXPECT_EQ(peek->name, "Other");
  auto joined = JoinOrg(ctx, p, "abc");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->account_id, "acc2");
  auto reqs = JoinRequests(ctx, p);
  ASSERT_TRUE(reqs.has_value()) << reqs.error().Message();
  ASSERT_EQ(reqs->size(), 1u);
  EXPECT_EQ((*reqs)[0].email, "x@y");
  auto link = CreateJoinLink(ctx, p, "Team", "admin");
  ASSERT_TRUE(link.has_value()) << link.error().Message();
  EXPECT_EQ(link->role, "admin");
  auto console = ConsoleToken(ctx, p);
  ASSERT_TRUE(console.has_value());
  EXPECT_EQ(console->token, "tok");
  // An empty list is [], never null.
  auto links = Exchange(p, "GET", "/orgs/links");
  EXPECT_EQ(links.status, 200);
  EXPECT_EQ(links.body, "[]\n");
  // The console route does not read its body.
  EXPECT_EQ(Exchange(p, "POST", "/orgs/console", "not json at all").status, 200);
  d.calls->Take();
}

TEST(Routes, BodiesAreDecodedStrictly) {
  Daemon d;
  struct Case {
    std::string route, body;
    int status;
    std::string text;  // start of the 400 text
  };
  std::vector<Case> cases = {
      {"/signaling/hurry", "", 400, "bad request: EOF"},
      {"/signaling/hurry", "{}", 204, ""},
      // Anything after the document but white space is refused: a second document could
      // otherwise ride along behind the first.
      {"/signaling/hurry", "{} \r\n\t", 204, ""},
      {"/signaling/hurry", "{} trailing words", 400,
       "bad request: invalid character \"t\" after top-level value"},
      {"/tunnel", R"({"device":"box","on":true}{"device":"other","on":false})", 400,
       "bad request: invalid character \"{\" after top-level value"},
      {"/tunnel", R"({"device":"box","on":true,"extra":1})", 400,
       "bad request: json: unknown field \"extra\""},
      {"/tunnel", R"({"device":"box","on":"yes"})", 400, "bad request: json: cannot unmarshal"},
      {"/tunnel", R"({"device":)", 400, "bad request: unexpected EOF"},
      {"/tunnel", R"([1,2])", 400, "bad request: json: cannot unmarshal array"},
      // A body past 64 KiB is refused whole, not cut at the limit and decoded as far as that.
      {"/tunnel", "{\"device\":\"" + std::string(70000, 'a') + "\"}", 413,
       "request body too large"},
      {"/tunnel", R"({"device":"box","on":false})" + std::string(70 * 1024, ' ') + "garbage", 413,
       "request body too large"},
      {"/tunnel", R"({"device":"box","on":false})" + std::string(65536 - 27, ' '), 204, ""},
      // Member names match as Go's decoder matches them.
      {"/tunnel", R"({"Device":"box","ON":false})", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.substr(0, 40));
    auto a = Exchange(d.path, "POST", c.route, c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 400 || c.status == 413) {
      EXPECT_THAT(a.body, ::testing::StartsWith(c.text));
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // Only the accepted bodies reached an action.
  EXPECT_THAT(d.calls->Take(),
              ElementsAre("HurrySignaling()", "HurrySignaling()", "Tunnel(box,false)",
                          "Tunnel(box,false)"));
}

TEST(Routes, StatusCodesByErrorKind) {
  Daemon d;
  const base::Context ctx = base::Background();
  struct Case {
    base::Error fail;
    std::function<base::Error()> call;
    int status;             // as the daemon answers
    base::Error kind;       // as the client reads it back
  };
  auto wrapped = base::Errorf("switching: %w", ErrCurrentAccount);
  std::vector<Case> cases = {
      {ErrBadCredentials, [&] { return AddAccount(ctx, d.path, "a", "b", ""); }, 401,
       ErrBadCredentials},
      {ErrNameTaken, [&] { return AddAccount(ctx, d.path, "a", "b", ""); }, 409, ErrNameTaken},
      {wrapped, [&] { return AddAccount(ctx, d.path, "a", "b", ""); }, 422, ErrCurrentAccount},
      {wrapped, [&] { return UseAccount(ctx, d.path, "a"); }, 422, ErrCurrentAccount},
      {ErrNoSuchAccount, [&] { return ForgetAccount(ctx, d.path, "a"); }, 410, ErrNoSuchAccount},
      {ErrNameTaken, [&] { return LoginGoogle(ctx, d.path, "n").error(); }, 409, ErrNameTaken},
      {base::Errorf("google: %w", googleback::ErrNotOffered),
       [&] { return LoginGoogle(ctx, d.path, "n").error(); }, 501, ErrGoogleOff},
      {base::NewError("an update is already under way on this device"),
       [&] { return StartUpdate(ctx, d.path, "").error(); }, 409, ErrNameTaken},
      {base::NewError("no device named \"x\" on this account"),
       [&] { return Rename(ctx, d.path, "x", "y"); }, 500, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail.Message());
    d.calls->Fail(c.fail);
    base::Error err = c.call();
    ASSERT_TRUE(err);
    // The daemon's whole text comes back, whatever the kind.
    EXPECT_EQ(err.Message(), c.fail.Message());
    if (c.kind) {
      EXPECT_TRUE(base::Is(err, c.kind));
    }
  }
  d.calls->Fail(wrapped);
  auto a = Exchange(d.path, "POST", "/accounts", R"({"email":"a","password":"p"})");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, "switching: that account is the one in use\n");
  a = Exchange(d.path, "GET", "/whereami");
  EXPECT_EQ(a.status, 503);
}

TEST(Routes, OrganisationRefusalsPassThrough) {
  Daemon d;
  d.calls->Fail(base::MakeError<client::StatusError>("POST", "/api/v1/orgs/links", 409,
                                                     R"({"error":"name the organisation first"})"));
  auto a = Exchange(d.path, "POST", "/orgs/links", R"({"name":"","role":"member"})");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, "{\"status\":409,\"error\":\"name the organisation first\"}\n");
  auto link = CreateJoinLink(base::Background(), d.path, "", "member");
  ASSERT_FALSE(link.has_value());
  const OrgRefusal* refusal = base::As<OrgRefusal>(link.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_TRUE(refusal->NameTheOrganisation());

  // The daemon's own failure is a 500 with its text.
  d.calls->Fail(base::NewError("not signed in"));
  a = Exchange(d.path, "GET", "/orgs/links");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "not signed in\n");
}

TEST(Routes, LoginDoorServesItsFewRoutes) {
  Daemon d(false);
  struct Case {
    std::string method, route;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"POST", "/tunnel", 404, "404 page not found\n"},
      {"GET", "/orgs/links", 404, "404 page not found\n"},
      {"POST", "/update", 404, "404 page not found\n"},
      {"POST", "/status", 405, "Method Not Allowed\n"},
      {"GET", "/login", 405, "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    auto a = Exchange(d.path, c.method, c.route, std::string("{}"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_EQ(Exchange(d.path, "POST", "/status").header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Exchange(d.path, "GET", "/login").header.Get("Allow"), "POST");
  // The client reads a 404 as an older daemon.
  EXPECT_TRUE(base::Is(Tunnel(base::Background(), d.path, "x", true), ErrOutdatedDaemon));

  EXPECT_FALSE(Login(base::Background(), d.path, "a@b", "secret", "lap"));
  EXPECT_THAT(d.calls->Take(), ElementsAre("Login(a@b,secret,lap)"));
  d.calls->Fail(base::Errorf("%w", ErrBadCredentials));
  auto err = Login(base::Background(), d.path, "a@b", "wrong", "");
  EXPECT_TRUE(base::Is(err, ErrBadCredentials));
  d.calls->Fail(ErrNotAwaitingLogin);
  err = Login(base::Background(), d.path, "a@b", "pw", "");
  EXPECT_EQ(err.Message(), "this daemon is not waiting for a login here");
  EXPECT_FALSE(base::Is(err, ErrBadCredentials));
}

// curl as the other end: the plain texts and headers every client sees.
TEST(Routes, CurlSeesThePlainTexts) {
  if (!base::proc::LookPath("curl")) GTEST_SKIP() << "no curl";
  Daemon d;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{"http://ipc/nothing"}, {"HTTP/1.1 404 Not Found", "404 page not found"}},
      {{"-X", "POST", "http://ipc/status"},
       {"HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD", "Method Not Allowed"}},
      {{"-X", "POST", "-d", R"({"on":true,"x":1})", "http://ipc/kill-switch"},
       {"HTTP/1.1 400 Bad Request", "X-Content-Type-Options: nosniff",
        "bad request: json: unknown field \"x\""}},
      {{"-X", "POST", "-d", "{}", "http://ipc/signaling/hurry"}, {"HTTP/1.1 204 No Content"}},
  };
  for (const Case& c : cases) {
    base::proc::Options o;
    o.argv = {"curl", "-s", "-i", "--max-time", "20", "--unix-socket", d.path};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    base::proc::Outcome out = base::proc::Run(base::Background(), o);
    ASSERT_TRUE(out.Ok()) << out.err.Message();
    for (const std::string& w : c.want) EXPECT_THAT(out.stdout_data, HasSubstr(w));
  }
}

TEST(Routes, WatchAnswersAtOnceAndWakesPerChange) {
  Daemon d;
  std::atomic<int> changes{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::TaskHandle t = base::Go("watch", [&, ctx = ctx] {
    EXPECT_FALSE(Watch(ctx, d.path, [&] { changes++; }));
  });
  // Subscribed before any change: the subscription exists once the head came.
  ASSERT_TRUE(base::testwait::Eventually([&] { return d.cancels == 0 && d.wakes->Len() == 0; }));
  for (int i = 0; i < 3; i++) (void)d.wakes->TrySend(true);
  ASSERT_TRUE(base::testwait::Eventually([&] { return changes.load() >= 1; }));
  cancel();
  t.Join();
  EXPECT_LE(changes.load(), 3);
  ASSERT_TRUE(base::testwait::Eventually([&] { return d.cancels.load() == 1; }));
}

TEST(Routes, StopAnswersBeforeStopping) {
  Daemon d;
  EXPECT_FALSE(Stop(base::Background(), d.path));
  // The answer goes out first; the stop follows it.
  EXPECT_TRUE(base::testwait::Eventually([&] { return d.stops.load() == 1; }));
}

// The login door is stopped as soon as a login succeeds, while its answer may still be on its
// way: the stop lets that answer out whole, and a change feed held open (the door's never
// wakes) ends rather than holding the stop.
TEST(Routes, StopLetsTheAnswerBeingWrittenOut) {
  auto entered = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  Daemon d(false, [&](Options& o) {
    o.login = [entered, release](const base::Context&, const std::string&, const std::string&,
                                 const std::string&) {
      entered->Raise();
      release->Wait();
      return base::Error();
    };
    o.subscribe = [] { return Subscription{}; };
  });
  base::TaskHandle watch = base::Go("watch", [path = d.path] {
    (void)Watch(base::Background(), path, [] {});
  });
  base::Error login_err = base::NewError("not answered");
  base::TaskHandle login = base::Go("login", [&login_err, path = d.path] {
    login_err = Login(base::Background(), path, "a@b", "pw", "");
  });
  entered->Wait();
  base::TaskHandle stopping = base::Go("stop", [&d] { EXPECT_FALSE(d.stop()); });
  // The socket takes no new connection once the stop has begun.
  ASSERT_TRUE(base::testwait::Eventually([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", d.path.c_str());
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return refused;
  }));
  release->Raise();
  login.Join();
  EXPECT_FALSE(login_err) << login_err.Message();
  stopping.Join();
  watch.Join();
  d.stop = nullptr;
}

// The tray's way: Stop, then WaitGone until the socket no longer answers.
TEST(Routes, StopThenWaitGone) {
  ipctest::TempDir dir;
  const std::string path = Path(dir.path);
  auto stopper = std::make_shared<StopFunc>();
  std::mutex mu;
  base::TaskHandle closing;
  Options o = Bare(std::make_shared<ModelSource>());
  o.stop = [&] {
    std::lock_guard lk(mu);
    closing = base::Go("daemon stop", [stopper] { EXPECT_FALSE((*stopper)()); });
  };
  auto s = Serve(path, std::move(o));
  ASSERT_TRUE(s.has_value());
  *stopper = *s;
  EXPECT_FALSE(Stop(base::Background(), path));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  EXPECT_FALSE(WaitGone(ctx, path));
  cancel();
  std::lock_guard lk(mu);
  closing.Join();
}

TEST(Routes, RegistrationCarriesTheCallersUid) {
  std::vector<std::pair<sessreg::Registration, sessreg::Caller>> seen;
  std::mutex mu;
  Daemon d(true, [&](Options& o) {
    o.register_session_server = [&](const sessreg::Registration& r, const sessreg::Caller& c) {
      std::lock_guard lk(mu);
      seen.emplace_back(r, c);
      if (r.door == "nope") return base::Errorf("%w: %q", sessreg::ErrUnknownDoor, r.door);
      if (r.door == "sess") {
        return base::Wrap("\"sess\" is kept for another user of this machine",
                          {sessreg::ErrNotYours});
      }
      if (r.door == "rd") return base::NewError("the table broke");
      return base::Error();
    };
  });
  sessreg::Registration reg{"files", "/tmp/x.sock", "me", 4242};
  EXPECT_FALSE(RegisterSessionServer(base::Background(), d.path, reg));
  // Refusals are the caller's to mend: 4xx with the table's words, and the kind comes back.
  struct Case {
    std::string door;
    int status;
    base::Error kind;
    std::string text;
  };
  const Case cases[] = {
      {"nope", 404, sessreg::ErrUnknownDoor, "this daemon does not know that door: \"nope\""},
      {"sess", 403, sessreg::ErrNotYours, "\"sess\" is kept for another user of this machine"},
      {"rd", 500, {}, "the table broke"},
  };
  for (const Case& c : cases) {
    reg.door = c.door;
    auto err = RegisterSessionServer(base::Background(), d.path, reg);
    EXPECT_EQ(err.Message(), c.text);
    if (c.kind) { EXPECT_TRUE(base::Is(err, c.kind)) << c.door; }
    EXPECT_FALSE(base::Is(err, ErrOutdatedDaemon)) << c.door;
    auto raw = ipctest::Exchange(d.path, "POST", "/session-server",
                                 "{\"door\":\"" + c.door + "\",\"address\":\"/x\"}");
    EXPECT_EQ(raw.status, c.status) << c.door;
  }
  // A daemon without the route is older than this client.
  Daemon bare(false);
  EXPECT_TRUE(
      base::Is(RegisterSessionServer(base::Background(), bare.path, reg), ErrOutdatedDaemon));
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].first.address, "/tmp/x.sock");
  // The uid in the body is not what counts: the socket's credentials are.
  EXPECT_EQ(seen[0].second.uid, getuid());
  EXPECT_EQ(seen[0].second.pid, getpid());
}

// Connects to the socket as another user: the thread alone takes that effective user (the raw
// system call changes only the calling thread), so the socket's credentials name it.
std::vector<std::shared_ptr<base::net::Conn>> ConnectAs(uid_t uid, const std::string& path,
                                                        int n) {
  std::vector<std::shared_ptr<base::net::Conn>> conns;
  std::thread t([&] {
    if (syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    for (int i = 0; i < n; ++i) {
      auto c = base::net::Dial(base::Background(), "unix", path);
      if (!c) break;
      conns.push_back(*c);
    }
    (void)syscall(SYS_setresuid, -1, 0, -1);
  });
  t.join();
  return conns;
}

// One member of the socket's group opening connections by the thousand cannot stall the
// others: past its bound it hears why at once, and root and the users whose door servers
// registered are served meanwhile.
TEST(Serve, ConnectionsAreBoundedPerUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  Daemon d(true, [](Options& o) {
    o.register_session_server = [](const sessreg::Registration&, const sessreg::Caller&) {
      return base::Error();
    };
  });
  // Other users reach the socket through its group.
  ASSERT_EQ(chmod(d.dir.path.c_str(), 0755), 0);
  auto flood = ConnectAs(4242, d.path, static_cast<int>(kMaxConnsPerUser) + 5);
  ASSERT_EQ(flood.size(), kMaxConnsPerUser + 5);
  int refused = 0;
  for (size_t i = kMaxConnsPerUser; i < flood.size(); ++i) {
    (void)flood[i]->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(20));
    std::string out;
    (void)base::ReadAll(*flood[i], &out);
    refused += out.starts_with("HTTP/1.1 429 Too Many Requests\r\n") &&
               out.ends_with("\r\n\r\ntoo many connections from this user\n");
  }
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(ipctest::Exchange(d.path, "GET", "/status").status, 200);
  // Another user is served; a user whose door server registered is bound by the total alone.
  auto other = ConnectAs(4343, d.path, 1);
  ASSERT_EQ(other.size(), 1u);
  ASSERT_FALSE(other[0]->Write(
      std::string_view("GET /status HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")));
  auto resp = base::http::ReadResponse(other[0]);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->response.status, 200);
  std::thread reg([&] {
    if (syscall(SYS_setresuid, -1, 4343, -1) != 0) return;
    EXPECT_FALSE(RegisterSessionServer(base::Background(), d.path,
                                       sessreg::Registration{"files", "/x", "", 0}));
    (void)syscall(SYS_setresuid, -1, 0, -1);
  });
  reg.join();
  auto held = ConnectAs(4343, d.path, static_cast<int>(kMaxConnsPerUser) + 5);
  ASSERT_EQ(held.size(), kMaxConnsPerUser + 5);
  ASSERT_FALSE(held.back()->Write(
      std::string_view("GET /status HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")));
  resp = base::http::ReadResponse(held.back());
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->response.status, 200);
}

}  // namespace
}  // namespace vantrel::ipc
