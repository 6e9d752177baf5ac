// Signing a vantrel program in, and its signaling session's ends, with real processes: a daemon
// started without a token serves the login door on its control socket (its six routes, the
// e-mail login with its refusals, the reuse of a held proof only for the same credentials, the
// app's login through the loopback web API, Google in the browser through the control server's
// stand-in), a stored token the server revokes (at start and while the daemon runs, which ends
// it with status 78), a device removed from the directory and a second daemon on a copy of the
// same identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/format.h"
#include "cmd/daemon/program_test.h"
#include "internal/config/config.h"
#include "internal/daemon/app/curl_test.h"
#include "internal/daemon/ipc/server.h"
#include "internal/daemon/ipc/snapshot.h"

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using namespace programtest;
using app::testing::Curl;
using base::testwait::Eventually;

constexpr std::string_view kPassword = "correct horse battery";

// A TCP relay in front of the control server that counts the sign-in requests the daemon sends
// through it. One task serves every connection; client bytes are scanned for the request line.
class CountingRelay {
 public:
  explicit CountingRelay(const std::string& target_url) {
    target_port_ = static_cast<uint16_t>(std::stoi(target_url.substr(target_url.rfind(':') + 1)));
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 64), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    url_ = base::Sprintf("http://127.0.0.1:%d", ntohs(a.sin_port));
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingRelay() {
    (void)write(stop_[1], "x", 1);
    thread_.join();
    for (const Pair& p : pairs_) {
      close(p.client);
      close(p.server);
    }
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  const std::string& URL() const { return url_; }
  int Logins() const { return logins_.load(); }

 private:
  struct Pair {
    int client, server;
    std::string carry;  // the client's last bytes, for a request line split across reads
  };
  static constexpr std::string_view kLogin = "POST /v1/login HTTP/1.1\r\n";

  void Run() {
    while (true) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) Accept();
      std::vector<size_t> ended;
      for (size_t i = 0; i < fds.size() - 2; ++i) {
        if (!fds[i + 2].revents) continue;
        Pair& p = pairs_[i / 2];
        const bool from_client = i % 2 == 0;
        if (!Pass(p, from_client) && (ended.empty() || ended.back() != i / 2)) {
          ended.push_back(i / 2);
        }
      }
      for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
        close(pairs_[*it].client);
        close(pairs_[*it].server);
        pairs_.erase(pairs_.begin() + static_cast<ptrdiff_t>(*it));
      }
    }
  }
  void Accept() {
    const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_port_);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      close(s);
      return;
    }
    pairs_.push_back({c, s, ""});
  }
  // Moves what one side has to the other; false when that side ended.
  bool Pass(Pair& p, bool from_client) {
    char buf[16384];
    const ssize_t n = read(from_client ? p.client : p.server, buf, sizeof buf);
    if (n <= 0) return false;
    if (from_client) {
      std::string seen = p.carry + std::string(buf, static_cast<size_t>(n));
      for (size_t at = seen.find(kLogin); at != std::string::npos;
           at = seen.find(kLogin, at + kLogin.size())) {
        ++logins_;
      }
      p.carry = seen.substr(seen.size() > kLogin.size() ? seen.size() - kLogin.size() + 1 : 0);
    }
    const int to = from_client ? p.server : p.client;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  uint16_t target_port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string url_;
  std::atomic<int> logins_{0};
  std::vector<Pair> pairs_;  // the relay task's own
  std::thread thread_;
};

class SignInRunTest : public DaemonRunTest {
 protected:
  void SetUp() override {
    DaemonRunTest::SetUp();
    if (HasFatalFailure()) return;
    relay_ = std::make_unique<CountingRelay>(url_);
  }
  Args ServerFlags() const override { return {"--google-email", "gail@example.test"}; }
  // The daemon reaches the server through the relay.
  Args RelayEnv() const {
    return {"VANTREL_SERVER_URL=" + relay_->URL(), "VANTREL_STUN_URL=stun:127.0.0.1:3478",
            "JOURNAL_STREAM="};
  }
  static std::string Socket(const std::string& d) { return d + "/run/daemon.sock"; }
  static app::testing::Answer Ask(const std::string& d, const std::string& method,
                                  const std::string& path, const std::string& body = "") {
    Args args = {"--unix-socket", Socket(d), "-X", method};
    if (!body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    }
    return Curl("http://d" + path, args);
  }
  static base::Result<ipc::Snapshot> Status(const std::string& d) {
    app::testing::Answer a = Ask(d, "GET", "/status");
    if (a.status != 200) return base::Fail(base::Errorf("status %d: %s", a.status, a.body));
    return ipc::ParseSnapshot(a.body);
  }
  static std::string Login(std::string_view email, std::string_view password,
                           std::string_view name = "") {
    return base::Sprintf(R"({"email":%q,"password":%q,"name":%q})", email, password, name);
  }
  // The log holds `text` (within the usual patience).
  static bool Logged(const std::string& d, const std::string& text) {
    return Eventually([&] { return ReadFile(d + "/vantrel.log").find(text) != std::string::npos; });
  }
  // The door answers: the daemon waits for a sign-in.
  static bool Door(const std::string& d) {
    return Eventually([&] {
      auto s = Status(d);
      return s && s->model.auth == "out";
    });
  }
  // The full control socket answers with this device.
  static bool Full(const std::string& d) {
    return Eventually([&] {
      auto s = Status(d);
      return s && s->model.auth != "out" && !s->model.self_id.empty();
    });
  }
  std::unique_ptr<client::Client> As(const std::string& token) const {
    auto c = std::make_unique<client::Client>(url_);
    c->token = [token] { return token; };
    return c;
  }
  std::string TokenFor(std::string_view email, std::string_view password) const {
    client::Client api(url_);
    auto token = api.Login(base::Background(), email, password, "test");
    EXPECT_TRUE(token) << token.error().Message();
    return token.value_or("");
  }

  std::unique_ptr<CountingRelay> relay_;
};

// A connection to the door's GET /watch, its head read.
class Watch {
 public:
  explicit Watch(const std::string& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /watch HTTP/1.1\r\nHost: d\r\n\r\n";
    EXPECT_EQ(write(fd_, req.data(), req.size()), ssize_t(req.size()));
    while (got_.find("\r\n\r\n") == std::string::npos && ReadFor(20000)) {
    }
    head_ = got_.substr(0, got_.find("\r\n\r\n") + 4);
  }
  ~Watch() { close(fd_); }
  const std::string& Head() const { return head_; }
  // What arrived after the head within `ms`.
  std::string After(int ms) {
    while (ReadFor(ms)) {
    }
    return got_.substr(head_.size());
  }

 private:
  bool ReadFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[1024];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string got_, head_;
};

TEST_F(SignInRunTest, TheLoginDoorAndTheReuseOfAHeldProof) {
  // Another device of the account holds the name "taken".
  auto other = As(token_)->RegisterDevice(base::Background(), "LINUX", "taken",
                                          std::string(64, 'A'), {}, "2.4.5");
  ASSERT_TRUE(other) << other.error().Message();
  const std::string d = Dir("door");
  // The files door is kept for local_user: the user this test runs as.
  fs::create_directories(d);
  std::ofstream(d + "/settings.json")
      << R"({"local_user": ")" << getpwuid(geteuid())->pw_name << R"("})";
  Program p({{"--config", d, "--name", "door-desk"}, RelayEnv()});
  ASSERT_TRUE(Door(d)) << ReadFile(d + "/vantrel.log");
  const std::string log_at_start = ReadFile(d + "/vantrel.log");
  EXPECT_THAT(log_at_start, HasSubstr(" no stored token; waiting for a login through the app\n"));

  auto snap = Status(d);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->model.auth, "out");
  EXPECT_FALSE(snap->model.registered);
  EXPECT_EQ(snap->model.suggested_name, "door-desk");
  ASSERT_EQ(snap->model.devices.size(), 1u);
  EXPECT_TRUE(snap->model.devices[0].self);
  // The six routes and nothing else.
  app::testing::Answer ui = Ask(d, "GET", "/ui");
  EXPECT_EQ(ui.status, 200);
  EXPECT_THAT(ui.body, HasSubstr(R"({"url":"http://127.0.0.1:)"));
  // A door server registers through the door, as it would on the full socket.
  const std::string files = Dir("files.sock");
  const int door_server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un fa{};
  fa.sun_family = AF_UNIX;
  std::snprintf(fa.sun_path, sizeof fa.sun_path, "%s", files.c_str());
  ASSERT_EQ(bind(door_server, reinterpret_cast<sockaddr*>(&fa), sizeof fa), 0);
  ASSERT_EQ(listen(door_server, 4), 0);
  EXPECT_EQ(Ask(d, "POST", "/session-server",
                base::Sprintf(R"({"door":"files","address":%q,"user":"ada"})", files))
                .status,
            204);
  close(door_server);
  EXPECT_TRUE(Logged(d, " door server registered: door=files user=ada socket=" + files + "\n"));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/stop"},
           {"POST", "/exit"},
           {"POST", "/tunnel"},
           {"POST", "/engine"},
           {"POST", "/accounts"},
           {"POST", "/door"},
           {"POST", "/lane/in"},
           {"GET", "/whereami"},
           {"GET", "/orgs/links"},
           {"POST", "/update"},
       }) {
    EXPECT_EQ(Ask(d, method, path, "{}").status, 404) << method << " " << path;
  }
  Watch watch(Socket(d));
  EXPECT_THAT(watch.Head(), ::testing::StartsWith("HTTP/1.1 200"));

  struct Step {
    std::string name;
    std::string password, device;
    int status;
    int logins_after;  // sign-in requests the server has seen
  };
  const Step steps[] = {
      {"an empty password never reaches the server", "", "", 401, 0},
      {"a wrong password", "wrong horse battery", "", 401, 1},
      {"a name another device holds", std::string(kPassword), "taken", 409, 2},
      // The held proof is not someone else's to use.
      {"another password after the taken name", "guessed horse battery", "fresh", 401, 3},
      // The person again, with another name: the held proof serves.
      {"the same credentials, another name", std::string(kPassword), "fresh", 204, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    app::testing::Answer a =
        Ask(d, "POST", "/login", Login("run@example.com", s.password, s.device));
    EXPECT_EQ(a.status, s.status) << a.body;
    EXPECT_EQ(relay_->Logins(), s.logins_after);
    if (s.status != 204) {
      EXPECT_TRUE(Status(d)) << "the door stays after a refusal";
    }
  }
  // The door's change feed never said anything; it ends with the door (the last chunk).
  const std::string fed = watch.After(100);
  EXPECT_TRUE(fed == "" || fed == "0\r\n\r\n") << fed;

  // The door is gone; the full socket answers with this device.
  ASSERT_TRUE(Full(d)) << ReadFile(d + "/vantrel.log");
  snap = Status(d);
  ASSERT_TRUE(snap);
  const std::string id = snap->model.self_id;
  bool found = false;
  for (const auto& row : snap->model.devices) {
    if (row.device_id == id) {
      found = true;
      EXPECT_EQ(row.name, "fresh");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(Ask(d, "POST", "/login", Login("run@example.com", kPassword)).status, 404);
  const std::string log = ReadFile(d + "/vantrel.log");
  EXPECT_EQ(Count(log, " login complete; token stored and this device registered\n"), 1) << log;
  EXPECT_THAT(log, HasSubstr(" registered as device " + id + " (LINUX)\n"));
  // No password and no web API token in the log.
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  const std::string web_token = ui.body.substr(ui.body.find("token=") + 6, 64);
  EXPECT_EQ(log.find(web_token), std::string::npos);
  auto stored = state::Load(d);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->has_token);
  EXPECT_EQ(stored->state.device_id, id);
  EXPECT_EQ(stored->state.email, "run@example.com");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(SignInRunTest, TheAppAndGoogleSignIn) {
  // The app, through the loopback web API, with the token of the address the door gives.
  const std::string app = Dir("app");
  Program a({{"--config", app, "--name", "app-desk"}, RelayEnv()});
  ASSERT_TRUE(Door(app)) << ReadFile(app + "/vantrel.log");
  const std::string ui = Ask(app, "GET", "/ui").body;
  const size_t from = ui.find("http://"), at = ui.find("/?token=");
  ASSERT_NE(at, std::string::npos) << ui;
  const std::string base = ui.substr(from, at - from);
  const std::string token = ui.substr(at + 8, 64);
  app::testing::Answer in =
      Curl(base + "/v1/login", {"-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
                                "Content-Type: application/json", "-d",
                                Login("run@example.com", kPassword, "app-laptop")});
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, "{\"result\":\"ok\"}\n");
  ASSERT_TRUE(Full(app)) << ReadFile(app + "/vantrel.log");
  auto snap = Status(app);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->model.email, "run@example.com");

  // Google, started on the door; curl plays the browser to the end.
  const std::string g = Dir("google");
  Program b({{"--config", g, "--name", "g-desk"}, RelayEnv()});
  ASSERT_TRUE(Door(g)) << ReadFile(g + "/vantrel.log");
  app::testing::Answer start = Ask(g, "POST", "/login/google", R"({"name":"g-laptop"})");
  ASSERT_EQ(start.status, 200) << start.body;
  auto flow = ipc::DecodeGoogleStart(start.body);
  ASSERT_TRUE(flow) << start.body;
  EXPECT_THAT(flow->url, ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(flow->email, "");
  app::testing::Answer page = Curl(flow->url, {"-L"});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("You are signed in."));
  ASSERT_TRUE(Full(g)) << ReadFile(g + "/vantrel.log");
  snap = Status(g);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->model.email, "gail@example.test");
  auto stored = state::Load(g);
  ASSERT_TRUE(stored);
  auto listed = As(stored->state.token)->ListDevices(base::Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "g-laptop");
  EXPECT_EQ(listed->front().device_id, snap->model.self_id);
  // No e-mail sign-in went to the server for either.
  EXPECT_EQ(relay_->Logins(), 1);
  for (Program* p : {&a, &b}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
}

// Started from a terminal without a token, the daemon opens the app window's login box: here an
// app-window program beside a copy of the executable that notes how it was started.
TEST_F(SignInRunTest, AForegroundRunWithoutATokenOpensTheAppsLoginBox) {
  const std::string bin = Dir("bin");
  fs::create_directories(bin);
  const std::string exe = bin + "/" + config::BinaryName("daemon");
  if (link(VANTREL_BIN, exe.c_str()) != 0) fs::copy_file(VANTREL_BIN, exe);
  const std::string gui = bin + "/" + config::BinaryName("gui");
  std::ofstream(gui) << "#!/bin/sh\necho \"$@\" > " << bin << "/started.tmp && mv " << bin
                     << "/started.tmp " << bin << "/started\n";
  fs::permissions(gui, fs::perms::owner_all);
  const std::string d = Dir("foreground");
  Program p({.args = {"--config", d, "--name", "fg-desk"}, .env = RelayEnv(), .bin = exe});
  ASSERT_TRUE(Door(d)) << ReadFile(d + "/vantrel.log");
  EXPECT_TRUE(Logged(d, " a login is needed: app window started the app, login box\n"))
      << ReadFile(d + "/vantrel.log");
  EXPECT_TRUE(Eventually([&] { return ReadFile(bin + "/started") == "?login=1\n"; }));
  // A stop while the sign-in is awaited ends start-up, with the wait's error.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1) << ReadFile(d + "/vantrel.log");
}

// The daemon's token revoked while it runs (another session changes the password and ends the
// others): it stops with status 78. At the next start the stored token is refused, the device id
// kept, and the sign-in on the door finds the same device by its fingerprint.
TEST_F(SignInRunTest, ARevokedToken) {
  const std::string d = Dir("revoked");
  {
    state::State st;
    st.token = TokenFor("run@example.com", kPassword);
    ASSERT_FALSE(state::Save(d, st));
  }
  Program first({{"--config", d, "--name", "rev-desk"}, RelayEnv()});
  ASSERT_TRUE(Logged(d, " signaling: connected\n")) << ReadFile(d + "/vantrel.log");
  const std::string id = state::Load(d)->state.device_id;
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(
      As(token_)->ChangePassword(base::Background(), kPassword, "another horse battery", true));
  EXPECT_EQ(first.Wait(), 78);
  std::string log = ReadFile(d + "/vantrel.log");
  EXPECT_EQ(Count(log, " the stored token was rejected; stopping. Start again to log in\n"), 1)
      << log;
  EXPECT_EQ(state::Load(d)->state.device_id, id);

  Program again({{"--config", d, "--name", "rev-desk"}, RelayEnv()});
  ASSERT_TRUE(Door(d)) << ReadFile(d + "/vantrel.log");
  EXPECT_TRUE(Logged(d, " the stored token was rejected; logging in again\n"));
  auto kept = state::Load(d);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_token);
  EXPECT_EQ(kept->state.device_id, id);
  auto snap = Status(d);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->model.registered);
  EXPECT_EQ(snap->model.suggested_name, "");
  EXPECT_EQ(Ask(d, "POST", "/login", Login("run@example.com", "another horse battery")).status,
            204);
  ASSERT_TRUE(Full(d));
  EXPECT_EQ(Status(d)->model.self_id, id);
  log = ReadFile(d + "/vantrel.log");
  EXPECT_EQ(Count(log, " registered as device " + id + " (LINUX)\n"), 2) << log;
  EXPECT_EQ(log.find(" registered as \""), std::string::npos) << "no name report";
  auto listed =
      As(TokenFor("run@example.com", "another horse battery"))->ListDevices(base::Background());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

// Removed from the directory: said once, no reconnecting, and the control socket still answers.
// A second daemon on a copy of the same identity replaces the first one's session.
TEST_F(SignInRunTest, RemovedAndReplaced) {
  const std::string d = Stored("removed");
  Program p({{"--config", d, "--name", "gone"}, RelayEnv()});
  ASSERT_TRUE(Logged(d, " signaling: connected\n")) << ReadFile(d + "/vantrel.log");
  const std::string id = state::Load(d)->state.device_id;
  ASSERT_FALSE(As(token_)->DeleteDevice(base::Background(), id));
  const std::string removed =
      " this device was removed from the directory; not reconnecting. Start it again to rejoin "
      "the account as a new device\n";
  ASSERT_TRUE(Logged(d, removed)) << ReadFile(d + "/vantrel.log");
  EXPECT_EQ(Ask(d, "GET", "/status").status, 200);
  const std::string log = ReadFile(d + "/vantrel.log");
  EXPECT_EQ(Count(log, removed), 1);
  EXPECT_EQ(Count(log, " signaling: connected\n"), 1) << log;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);

  const std::string one = Stored("one"), two = Dir("two");
  Program first({{"--config", one, "--name", "twin"}, RelayEnv()});
  ASSERT_TRUE(Logged(one, " signaling: connected\n")) << ReadFile(one + "/vantrel.log");
  fs::create_directories(two);
  for (const char* f : {"session.json", "device-cert.pem", "device-key.pem"}) {
    fs::copy_file(one + "/" + f, two + "/" + f);
  }
  Program second({{"--config", two, "--name", "twin"}, RelayEnv()});
  EXPECT_TRUE(Logged(
      one,
      " another daemon connected with this device's identity; not reconnecting. Two daemons "
      "sharing one --config directory is the usual cause — give each its own directory so each "
      "registers as its own device\n"))
      << ReadFile(one + "/vantrel.log");
  EXPECT_TRUE(Logged(two, " signaling: connected\n"));
  for (Program* q : {&first, &second}) {
    q->Signal(SIGTERM);
    EXPECT_EQ(q->Wait(), 0);
  }
}

}  // namespace
}  // namespace vantrel
