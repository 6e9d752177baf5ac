// Two vantrel processes of one account on this machine, each with its own --config and proxy
// port, against the development control server: a's loopback proxy reaches b's loopback by b's
// mesh name, b's file page only as pages and only while b offers files, b's admission words
// narrow what a may reach, and a device removed from the account loses its open streams.
#include <pwd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "base/format.h"
#include "base/net/conn.h"
#include "base/random.h"
#include "base/task.h"
#include "internal/daemon/ipc/door.h"
#include "internal/filesrpc/filesrpc.h"
#include "cmd/daemon/program_test.h"
#include "cmd/daemon/test_server_test.h"
#include "internal/daemon/settings/settings.h"

namespace vantrel::programtest {
namespace {

// Polls f every 100 ms until it holds or `limit` passes; f's last answer.
template <typename F>
bool Eventually(F f, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return f();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A program started with its output to a file, killed and reaped with the object.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Spawned() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && !Gone(pid_); }

 private:
  pid_t pid_ = -1;
};

// A port nothing else here is handed: below the kernel's ephemeral range, which every bind to
// port 0 and every outgoing connection of the tests running beside this one draw from, free now,
// and not given out by this process before (a test's two daemons never get the same one). A
// port from that range could be taken again before the daemon that was given it listens, and a
// daemon whose proxy port is taken does not come up on another one.
int FreePort() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low <= 2048) low = 32768;
  static std::set<int> given;
  for (int tries = 0; tries < 100; ++tries) {
    const int port = 1024 + static_cast<int>(base::RandIntn(static_cast<uint64_t>(low - 1024)));
    if (given.contains(port)) continue;
    auto l = base::net::Listen("tcp", "127.0.0.1:" + std::to_string(port));
    if (!l) continue;
    (void)(*l)->Close();
    given.insert(port);
    return port;
  }
  return 0;
}

int PortOf(const testserver::Server& s) {
  return std::stoi(s.Address().substr(s.Address().rfind(':') + 1));
}

// A loopback service standing for what b serves: an HTTP request gets `body` and the end of the
// connection; anything else is echoed back until the caller ends it.
std::unique_ptr<testserver::Server> Service(std::string body) {
  return std::make_unique<testserver::Server>("tcp", "127.0.0.1:0", [body](base::net::Conn& c) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = c.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      got.append(buf, *n);
      if (!got.starts_with("GET ") && !got.starts_with("POST ")) {
        if (c.Write(got)) return;
        got.clear();
        continue;
      }
      if (got.find("\r\n\r\n") != std::string::npos) break;
    }
    (void)c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
  });
}

struct Answer {
  int code = 0;
  std::string body;
};

// curl through a loopback proxy; extra arguments go before the address.
Answer CurlVia(int proxy, const std::string& url, const std::string& extra = "") {
  const std::string cmd = "curl -s -L -m 30 -x http://127.0.0.1:" + std::to_string(proxy) + " " +
                          extra + " -o - -w '\\n%{http_code}' '" + url + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// A connection through the proxy to `target` (CONNECT), once the proxy answered 200; null
// otherwise.
std::shared_ptr<base::net::Conn> Connected(int proxy, const std::string& target) {
  auto conn = base::net::Dial(base::Background(), "tcp", "127.0.0.1:" + std::to_string(proxy));
  if (!conn) return nullptr;
  if ((*conn)->Write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) {
    return nullptr;
  }
  std::string got;
  char buf[1];
  (void)(*conn)->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n || *n == 0) return nullptr;
    got.append(buf, *n);
  }
  if (!got.starts_with("HTTP/1.1 200")) return nullptr;
  (void)(*conn)->SetReadDeadline(base::Time());
  return *conn;
}

// The status a device's control socket answers.
std::string StatusOf(const std::string& dir) {
  const std::string cmd =
      "curl -s -m 10 --unix-socket '" + dir + "/run/daemon.sock' http://d/status 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The status code of a JSON POST to a device's control socket.
std::string PostTo(const std::string& dir, const std::string& path, const std::string& body) {
  const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -m 20 --unix-socket '" + dir +
                          "/run/daemon.sock' -X POST -H 'Content-Type: application/json' -d '" +
                          body + "' http://d" + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char code[8] = {};
  (void)fread(code, 1, sizeof code - 1, p);
  pclose(p);
  return code;
}

class AdmitProgramTest : public DaemonRunTest {
 protected:
  // A device of the account with its own state, name and proxy port, started and registered.
  std::unique_ptr<Program> Device(const std::string& name, int proxy,
                                  const std::vector<std::pair<std::string, std::string>>& set = {}) {
    const std::string dir = Stored(name);
    // The proxy's port is a number, which the settings writer leaves to the person editing.
    std::ofstream(dir + "/settings.json") << "{\"proxy_port\": " << proxy << "}\n";
    for (const auto& [key, value] : set) EXPECT_FALSE(settings::Write(dir, key, value)) << key;
    auto p = std::make_unique<Program>(Start{{"--config", dir, "--name", name}, Env()});
    EXPECT_TRUE(Registered(dir)) << name << "\n"
                                 << p->Stderr() << "\n"
                                 << ReadFile(dir + "/vantrel.log");
    return p;
  }

  // Waits until the device's proxy listens and carries a first request to b's service on
  // `port`; the answer's body.
  std::string FirstThrough(const std::string& name, int proxy, int port) {
    const std::string listening = "the local proxy listens on port " + std::to_string(proxy);
    EXPECT_TRUE(Eventually(
        [&] { return ReadFile(Dir(name) + "/vantrel.log").find(listening) != std::string::npos; },
        std::chrono::seconds(30)));
    Answer first;
    (void)Eventually(
        [&] {
          first = CurlVia(proxy, "http://b.vantrel.internal:" + std::to_string(port) + "/");
          return first.code == 200;
        },
        std::chrono::seconds(30));
    return first.body;
  }

  std::string IDOf(const std::string& name) {
    client::Client api(url_);
    api.token = [t = token_] { return t; };
    auto list = api.ListDevices(base::Background());
    EXPECT_TRUE(list) << list.error().Message();
    if (!list) return "";
    for (const auto& d : *list) {
      if (d.name == name) return d.device_id;
    }
    return "";
  }

  int Call(const std::string& method, const std::string& path, const std::string& body) {
    base::http::Client http;
    base::http::Request req;
    req.method = method;
    req.url = *base::http::URL::Parse(url_ + path);
    req.body = body;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + token_);
    auto resp = http.Do(std::move(req));
    return resp ? resp->status : 0;
  }

  // The file server of b's user, registered with b's daemon.
  std::unique_ptr<Spawned> FileServer(const std::string& daemon_dir) {
    fs::create_directories(Dir("share"));
    std::ofstream(Dir("share") + "/note.txt") << "shared\n";
    return std::make_unique<Spawned>(
        std::vector<std::string>{VANTREL_FILES_BIN, "--config", Dir("files"), "--share-home",
                                 Dir("share"), "--daemon-socket", daemon_dir + "/run/daemon.sock"},
        Dir("files.out"));
  }

  static std::string Me() {
    passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
  }
};

TEST_F(AdmitProgramTest, ThroughTheProxyToAnotherDeviceItsPageAndItsWords) {
  auto web = Service("hello from b\n");
  auto other = Service("another service of b\n");
  const int pa = FreePort(), pb = FreePort();
  auto b = Device("b", pb, {{"local_user", Me()}});
  auto a = Device("a", pa);
  const std::string at_b = "http://b.vantrel.internal:";

  EXPECT_EQ(FirstThrough("a", pa, PortOf(*web)), "hello from b\n");

  // b's file page: the pages answer, the file link behind them does not.
  auto files = FileServer(Dir("b"));
  Answer page;
  EXPECT_TRUE(Eventually(
      [&] {
        page = CurlVia(pa, at_b + "4321/");
        return page.code == 200;
      },
      std::chrono::seconds(30)))
      << page.code << " " << page.body;
  Answer rpc = CurlVia(pa, at_b + "4321/rpc",
                       "-X POST -H 'Content-Type: application/json' "
                       "--data '{\"id\":1,\"method\":\"files.quit\",\"params\":{}}'");
  EXPECT_NE(rpc.code, 200) << rpc.body;
  EXPECT_EQ(rpc.body.find("\"result\""), std::string::npos) << rpc.body;
  Answer hello_door = CurlVia(pa, at_b + "4321/_hello");
  EXPECT_NE(hello_door.code, 200) << hello_door.body;
  EXPECT_TRUE(files->Alive()) << "files.quit did not reach the file server";
  EXPECT_EQ(CurlVia(pa, at_b + "4321/").code, 200);

  // The status of each side: a's proxy address; b names a among the users of its files while a
  // holds a connection to the page.
  EXPECT_THAT(StatusOf(Dir("a")),
              ::testing::HasSubstr("\"proxy_address\":\"127.0.0.1:" + std::to_string(pa) + "\""));
  EXPECT_THAT(StatusOf(Dir("b")), ::testing::HasSubstr("\"offers_files\":true"));
  {
    auto held_page = Connected(pa, "b.vantrel.internal:4321");
    ASSERT_TRUE(held_page);
    std::string status;
    EXPECT_TRUE(Eventually(
        [&] {
          status = StatusOf(Dir("b"));
          return status.find("\"offer_users\":{\"files\":[\"a\"]}") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << status;
    (void)held_page->Close();
  }

  // b restricts (an empty list of its own) and gives a only the word for web's port.
  const std::string a_id = IDOf("a"), b_id = IDOf("b");
  ASSERT_EQ(Call("PATCH", "/v1/devices/" + a_id,
                 "{\"admits\":[\"port:" + std::to_string(PortOf(*web)) + "\"]}"),
            204);
  ASSERT_EQ(Call("PATCH", "/v1/devices/" + b_id, "{\"admits\":[]}"), 204);
  Answer refused;
  EXPECT_TRUE(Eventually(
      [&] {
        refused = CurlVia(pa, at_b + std::to_string(PortOf(*other)) + "/");
        return refused.code != 200;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(refused.code, 502);
  EXPECT_THAT(refused.body, ::testing::HasSubstr("b did not let you in to localhost:" +
                                                 std::to_string(PortOf(*other))));
  EXPECT_EQ(CurlVia(pa, at_b + std::to_string(PortOf(*web)) + "/").body, "hello from b\n");
  EXPECT_NE(CurlVia(pa, at_b + "4321/").code, 200) << "a's words do not hold files";

  // A stream held open through the proxy, then a is removed from the account: b ends it.
  auto conn = Connected(pa, "b.vantrel.internal:" + std::to_string(PortOf(*web)));
  ASSERT_TRUE(conn);
  char buf[4096];
  ASSERT_FALSE(conn->Write("ping\n"));
  (void)conn->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  auto n = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  EXPECT_EQ(std::string(buf, *n), "ping\n");

  ASSERT_EQ(Call("DELETE", "/v1/devices/" + a_id, ""), 204);
  // The held stream ends: its next read meets the end (or an error), not a time-out.
  (void)conn->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  const auto t0 = std::chrono::steady_clock::now();
  auto end = conn->Read(buf, sizeof buf);
  EXPECT_TRUE(!end || *end == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFile(Dir("b") + "/vantrel.log")
                   .find("door: ended 1 stream(s) the directory no longer admits") !=
               std::string::npos;
      },
      std::chrono::seconds(10)))
      << ReadFile(Dir("b") + "/vantrel.log");
  EXPECT_NE(CurlVia(pa, at_b + std::to_string(PortOf(*web)) + "/").body, "hello from b\n");
}

// A stop with streams held open through the proxy: each daemon ends them (and every task its
// servers and tunnels started) before it says it stopped, and leaves at once, with nothing left
// running to name after that line.
TEST_F(AdmitProgramTest, AStopWithStreamsOpenLeavesNothingRunning) {
  auto web = Service("hello from b\n");
  const int pa = FreePort(), pb = FreePort();
  auto b = Device("b", pb, {{"local_user", Me()}});
  auto a = Device("a", pa);
  EXPECT_EQ(FirstThrough("a", pa, PortOf(*web)), "hello from b\n");
  const std::string target = "b.vantrel.internal:" + std::to_string(PortOf(*web));
  std::vector<std::shared_ptr<base::net::Conn>> held;
  for (int i = 0; i < 3; i++) {
    auto conn = Connected(pa, target);
    ASSERT_TRUE(conn);
    char buf[64];
    ASSERT_FALSE(conn->Write("ping\n"));
    (void)conn->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
    auto n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    held.push_back(conn);
  }
  // b first, with the far ends of the streams, then a, with the proxy's ends.
  for (auto* p : {&b, &a}) {
    const std::string name = p == &b ? "b" : "a";
    SCOPED_TRACE(name);
    const auto t0 = std::chrono::steady_clock::now();
    (*p)->Signal(SIGTERM);
    EXPECT_EQ((*p)->Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    const std::string log = ReadFile(Dir(name) + "/vantrel.log");
    EXPECT_THAT(log, ::testing::EndsWith(" daemon stopped: signal\n")) << log;
  }
  char buf[64];
  for (const auto& conn : held) {
    (void)conn->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(10));
    auto end = conn->Read(buf, sizeof buf);
    EXPECT_TRUE(!end || *end == 0);
  }
}

TEST_F(AdmitProgramTest, WithTheFilesOfferOffThePageIsRefused) {
  auto web = Service("hello from b\n");
  const int pa = FreePort(), pb = FreePort();
  auto b = Device("b", pb, {{"local_user", Me()}, {"offer_files", "no"}});
  auto a = Device("a", pa);
  auto files = FileServer(Dir("b"));
  const std::string at_b = "http://b.vantrel.internal:";
  // The tunnel carries b's other services, and the file server is up on b.
  EXPECT_EQ(FirstThrough("a", pa, PortOf(*web)), "hello from b\n");
  ASSERT_TRUE(Eventually([&] { return fs::exists(Dir("files") + "/files.sock"); },
                         std::chrono::seconds(30)));
  Answer page = CurlVia(pa, at_b + "4321/");
  EXPECT_EQ(page.code, 502) << page.body;
  EXPECT_THAT(page.body, ::testing::HasSubstr("b could not reach localhost:4321"));
  EXPECT_THAT(ReadFile(Dir("b") + "/vantrel.log"),
              ::testing::HasSubstr("could not reach localhost:4321: that device does not offer "
                                   "this"));
}

// The files offer switched off on b ends a's open page at once, and the server hears b's new
// capabilities.
TEST_F(AdmitProgramTest, SwitchingTheFilesOfferOffEndsAnOpenPage) {
  auto web = Service("hello from b\n");
  const int pa = FreePort(), pb = FreePort();
  auto b = Device("b", pb, {{"local_user", Me()}});
  auto a = Device("a", pa);
  EXPECT_EQ(FirstThrough("a", pa, PortOf(*web)), "hello from b\n");
  auto files = FileServer(Dir("b"));
  ASSERT_TRUE(Eventually([&] { return CurlVia(pa, "http://b.vantrel.internal:4321/").code == 200; },
                         std::chrono::seconds(30)));
  auto held = Connected(pa, "b.vantrel.internal:4321");
  ASSERT_TRUE(held);
  ASSERT_FALSE(held->Write("GET / HTTP/1.1\r\nHost: b\r\n\r\n"));
  char buf[4096];
  (void)held->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  auto first = held->Read(buf, sizeof buf);
  ASSERT_TRUE(first && *first > 0);
  ASSERT_TRUE(Eventually(
      [&] {
        return StatusOf(Dir("b")).find("\"offer_users\":{\"files\":[\"a\"]}") !=
               std::string::npos;
      },
      std::chrono::seconds(10)));

  EXPECT_EQ(PostTo(Dir("b"), "/offer-files", R"({"on":false})"), "204");
  // The held page ends: its reads meet the end (or an error) well before the deadline.
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    auto n = held->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  client::Client api(url_);
  api.token = [t = token_] { return t; };
  auto list = api.ListDevices(base::Background());
  ASSERT_TRUE(list);
  for (const auto& d : *list) {
    if (d.name == "b") { EXPECT_FALSE(d.HasCapability("FILES")); }
  }
  EXPECT_NE(CurlVia(pa, "http://b.vantrel.internal:4321/").code, 200);
}

// b was switched off before it stopped: started again, it stays off the network (not online at
// the server, no local proxy, nothing answered) until it is switched on, and then works as any.
TEST_F(AdmitProgramTest, AnEngineStoredOffStaysOffTheNetworkUntilSwitchedOn) {
  auto web = Service("hello from b\n");
  const int pa = FreePort(), pb = FreePort();
  auto b = Device("b", pb, {{"local_user", Me()}, {"engine_on", "no"}});
  auto a = Device("a", pa);
  auto online = [&](const std::string& name) {
    client::Client api(url_);
    api.token = [t = token_] { return t; };
    auto list = api.ListDevices(base::Background());
    if (!list) return false;
    for (const auto& d : *list) {
      if (d.name == name) return d.online;
    }
    return false;
  };
  const std::string listening = "the local proxy listens on port ";
  ASSERT_TRUE(Eventually(
      [&] {
        return online("a") &&
               ReadFile(Dir("a") + "/vantrel.log").find(listening) != std::string::npos;
      },
      std::chrono::seconds(30)));
  // a asks for b through its proxy while b is off: refused, and b stays off.
  const std::string to_b = "http://b.vantrel.internal:" + std::to_string(PortOf(*web)) + "/";
  EXPECT_NE(CurlVia(pa, to_b).code, 200);
  EXPECT_FALSE(online("b"));
  EXPECT_EQ(ReadFile(Dir("b") + "/vantrel.log").find(listening), std::string::npos)
      << ReadFile(Dir("b") + "/vantrel.log");
  EXPECT_FALSE(base::net::Dial(base::Background(), "tcp", "127.0.0.1:" + std::to_string(pb)));
  EXPECT_THAT(StatusOf(Dir("b")), ::testing::HasSubstr("\"engine_off\":true"));

  EXPECT_EQ(PostTo(Dir("b"), "/engine", R"({"on":true})"), "204");
  EXPECT_TRUE(Eventually([&] { return online("b"); }, std::chrono::seconds(30)));
  // Its proxy listens now.
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFile(Dir("b") + "/vantrel.log").find(listening + std::to_string(pb)) !=
               std::string::npos;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(base::net::Dial(base::Background(), "tcp", "127.0.0.1:" + std::to_string(pb)));
  // a's call is answered now.
  Answer through;
  EXPECT_TRUE(Eventually(
      [&] {
        through = CurlVia(pa, to_b);
        return through.code == 200;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(through.body, "hello from b\n");
}

TEST_F(AdmitProgramTest, ATakenProxyPortStopsTheProxyOnce) {
  auto taken = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const int port = (*taken)->LocalAddr().IPPort()->Port();
  auto a = Device("a", port);
  const std::string line = "the local proxy on port " + std::to_string(port) + " stopped: ";
  EXPECT_TRUE(Eventually(
      [&] { return ReadFile(Dir("a") + "/vantrel.log").find(line) != std::string::npos; },
      std::chrono::seconds(30)));
  EXPECT_EQ(Count(ReadFile(Dir("a") + "/vantrel.log"), line), 1);
}

}  // namespace
}  // namespace vantrel::programtest

namespace vantrel::programtest {
namespace {

class DoorsProgramTest : public AdmitProgramTest {};

std::string ReadLine(base::net::Conn& c) {
  std::string line;
  char ch = 0;
  (void)c.SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  while (line.size() < 4096) {
    auto n = c.Read(&ch, 1);
    if (!n || *n == 0 || ch == '\n') break;
    line.push_back(ch);
  }
  return line;
}

TEST_F(DoorsProgramTest, FilesAndMailboxDoorsOfAnotherDeviceAndTheRecordExchange) {
  auto web = Service("hello from b\n");
  const int pa = FreePort(), pb = FreePort();
  auto b = Device("b", pb, {{"local_user", Me()}, {"diag_record", "yes"}});
  auto a = Device("a", pa, {{"diag_record", "yes"}});
  EXPECT_EQ(FirstThrough("a", pa, PortOf(*web)), "hello from b\n");
  const std::string a_id = IDOf("a"), b_id = IDOf("b");
  const std::string a_sock = Dir("a") + "/run/daemon.sock";

  // fs.list of b's shared folder through a door1:files stream opened on a's control socket.
  auto files = FileServer(Dir("b"));
  ASSERT_TRUE(Eventually([&] { return fs::exists(Dir("files") + "/files.sock"); },
                         std::chrono::seconds(30)));
  filesrpc::DialFunc door = [&](const base::Context& c)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto s = ipc::OpenDoor(c, a_sock, b_id, "files");
    if (!s) return base::Fail(s.error());
    return std::shared_ptr<base::net::Conn>(*s);
  };
  base::Result<std::string> listed = base::Fail(base::NewError("not asked"));
  EXPECT_TRUE(Eventually(
      [&] {
        listed = filesrpc::Call(base::Background(), door, "fs.list",
                                {"\"" + Dir("share") + "\""});
        return listed.has_value();
      },
      std::chrono::seconds(30)))
      << listed.error().Message();
  if (listed) { EXPECT_THAT(*listed, ::testing::HasSubstr("note.txt")); }

  // A mailbox registered on b hears a's id first.
  const std::string box = Dir("b") + "/box.sock";
  auto l = base::net::Listen("unix", box);
  ASSERT_TRUE(l);
  auto heard = std::make_shared<std::string>();
  // The registration's and the dial's liveness checks connect and say nothing.
  auto task = base::Go("mailbox", [l = *l, heard] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      *heard = ReadLine(**c);
      (void)(*c)->Close();
      if (!heard->empty()) return;
    }
  });
  const std::string reg = base::Sprintf(
      "curl -s -o /dev/null -w '%%{http_code}' --unix-socket %s -X POST "
      "-d '{\"door\":\"chan-test\",\"address\":\"%s\",\"user\":\"root\"}' "
      "http://d/session-server",
      Dir("b") + "/run/daemon.sock", box);
  FILE* p = popen(reg.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char code[8] = {};
  (void)fread(code, 1, 3, p);
  pclose(p);
  ASSERT_EQ(std::string(code), "204");
  auto m = ipc::OpenDoor(base::Background(), a_sock, b_id, "chan-test");
  ASSERT_TRUE(m) << m.error().Message();
  task.Join();
  EXPECT_EQ(*heard, "{\"from\":\"" + a_id + "\"}");
  (void)(*m)->Close();

  // a's record file gains b's records about a, once, a few seconds after the path settled.
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFile(Dir("a") + "/diag.jsonl").find("\"by\":\"" + b_id + "\"") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << ReadFile(Dir("a") + "/vantrel.log");
  for (const std::string& line : Lines(ReadFile(Dir("a") + "/diag.jsonl"))) {
    if (line.find("\"by\":\"" + b_id + "\"") == std::string::npos) continue;
    EXPECT_THAT(line, ::testing::HasSubstr("\"peer\":\"" + a_id + "\"")) << line;
  }
}

// b restricts what comes in and gives a two folders of its share: one to read, one to write.
// Through a's control socket, a's file link reaches b's real file server over the door, which
// holds it to those two folders.
TEST_F(DoorsProgramTest, FolderWordsLimitTheFilesDoorToTheirFolders) {
  auto web = Service("hello from b\n");
  const int pa = FreePort(), pb = FreePort();
  auto b = Device("b", pb, {{"local_user", Me()}});
  auto a = Device("a", pa);
  EXPECT_EQ(FirstThrough("a", pa, PortOf(*web)), "hello from b\n");
  const std::string a_id = IDOf("a"), b_id = IDOf("b");
  auto files = FileServer(Dir("b"));
  const std::string ro = Dir("share") + "/ro", rw = Dir("share") + "/rw";
  fs::create_directories(ro);
  fs::create_directories(rw);
  std::ofstream(ro + "/readme.txt") << "read me\n";
  ASSERT_TRUE(Eventually([&] { return fs::exists(Dir("files") + "/files.sock"); },
                         std::chrono::seconds(30)));
  ASSERT_EQ(Call("PATCH", "/v1/devices/" + a_id,
                 "{\"admits\":[\"files-ro:" + ro + "\",\"files:" + rw + "\"]}"),
            204);
  ASSERT_EQ(Call("PATCH", "/v1/devices/" + b_id, "{\"admits\":[]}"), 204);

  const std::string a_sock = Dir("a") + "/run/daemon.sock";
  filesrpc::DialFunc door =
      [&](const base::Context& c) -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto s = ipc::OpenDoor(c, a_sock, b_id, "files");
    if (!s) return base::Fail(s.error());
    return std::shared_ptr<base::net::Conn>(*s);
  };
  auto call = [&](const std::string& method, const std::vector<std::string>& params) {
    return filesrpc::Call(base::Background(), door, method, params);
  };
  auto q = [](const std::string& path) { return "\"" + path + "\""; };
  // The unscoped grant b's directory held before goes once b has read the new words: the whole
  // share is then outside what a was given.
  base::Result<std::string> outside = base::Fail(base::NewError("not asked"));
  EXPECT_TRUE(Eventually(
      [&] {
        outside = call("fs.list", {q(Dir("share"))});
        return !outside && outside.error().Message().find("outside it") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << (outside ? *outside : outside.error().Message());

  base::Result<std::string> listed = call("fs.list", {q(ro)});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_THAT(*listed, ::testing::HasSubstr("readme.txt"));
  base::Result<std::string> refused = call("fs.mkdir", {q(ro), "\"new\""});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              ::testing::HasSubstr("this folder was given to read only"));
  EXPECT_FALSE(fs::exists(ro + "/new"));
  base::Result<std::string> made = call("fs.mkdir", {q(rw), "\"new\""});
  EXPECT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(fs::is_directory(rw + "/new"));
  refused = call("fs.list", {q(Dir("b"))});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              ::testing::HasSubstr("this connection was given one folder and this is outside it"));
  EXPECT_TRUE(files->Alive());
}

TEST_F(DoorsProgramTest, WithTheFilesOfferOffTheFilesDoorIsRefused) {
  auto web = Service("hello from b\n");
  const int pa = FreePort(), pb = FreePort();
  auto b = Device("b", pb, {{"local_user", Me()}, {"offer_files", "no"}});
  auto a = Device("a", pa);
  EXPECT_EQ(FirstThrough("a", pa, PortOf(*web)), "hello from b\n");
  auto files = FileServer(Dir("b"));
  ASSERT_TRUE(Eventually([&] { return fs::exists(Dir("files") + "/files.sock"); },
                         std::chrono::seconds(30)));
  auto s = ipc::OpenDoor(base::Background(), Dir("a") + "/run/daemon.sock", IDOf("b"), "files");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "that device does not offer this");
}

}  // namespace
}  // namespace vantrel::programtest
