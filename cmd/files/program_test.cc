#include "cmd/files/program.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/context.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::files {
namespace {

namespace http = base::http;
using localfs::testing::TempDir;

// A daemon's control socket as far as the file server uses it: GET /status and POST
// /session-server, answering what the test sets and keeping what it was sent.
class StandInDaemon {
 public:
  explicit StandInDaemon(std::string path) : path_(std::move(path)) {
    auto l = base::net::Listen("unix", path_);
    EXPECT_TRUE(l.has_value());
    server_ = http::Server::New([this](http::ResponseWriter& w, http::Request& r) {
      std::string body;
      (void)base::ReadAll(*r.body_reader, &body);
      std::lock_guard lk(mu_);
      if (r.method == "GET" && r.url.path == "/status") {
        ++status_asks_;
        if (stall_) return stall_->Wait();
        w.WriteHeader(status_code_);
        (void)w.Write(status_body_);
      } else if (r.method == "POST" && r.url.path == "/session-server") {
        registrations_.push_back(body);
        types_.push_back(r.header.Get("Content-Type"));
        w.WriteHeader(register_code_);
        (void)w.Write(register_body_);
      } else {
        http::NotFound(w, r);
      }
    });
    serve_ = base::Go("stand-in daemon", [s = server_, l = *l] { (void)s->Serve(l); });
  }
  ~StandInDaemon() {
    if (stall_) stall_->Raise();
    (void)server_->Close();
    serve_.Join();
  }
  void Status(int code, std::string body) {
    std::lock_guard lk(mu_);
    status_code_ = code;
    status_body_ = std::move(body);
  }
  void Registration(int code, std::string body) {
    std::lock_guard lk(mu_);
    register_code_ = code;
    register_body_ = std::move(body);
  }
  void Stall() { stall_ = std::make_shared<base::Signal>(); }
  int status_asks() {
    std::lock_guard lk(mu_);
    return status_asks_;
  }
  std::vector<std::string> registrations() {
    std::lock_guard lk(mu_);
    return registrations_;
  }
  std::vector<std::string> types() {
    std::lock_guard lk(mu_);
    return types_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<http::Server> server_;
  base::TaskHandle serve_;
  std::mutex mu_;
  int status_code_ = 200;
  std::string status_body_;
  int register_code_ = 204;
  std::string register_body_;
  std::shared_ptr<base::Signal> stall_;
  int status_asks_ = 0;
  std::vector<std::string> registrations_;
  std::vector<std::string> types_;
};

constexpr char kStatus[] =
    R"({"language":"ko","model":{"devices":[{"name":"laptop","self":false},)"
    R"({"name":"desk","self":true},{"name":"other","self":true}]},"extra":[1,2]})";

// The facts refresh before each page request when there is a daemon socket, keep what they had
// when the daemon fails, and are never asked for without one.
TEST(FactsTest, RefreshedBeforePagesAndKeptOnFailure) {
  TempDir d;
  StandInDaemon daemon(d / "daemon.sock");
  daemon.Status(200, kStatus);
  int served = 0;
  http::Handler page = [&](http::ResponseWriter&, http::Request&) { ++served; };
  http::Request req;
  struct Discard final : http::ResponseWriter {
    http::Header h;
    http::Header& header() override { return h; }
    void WriteHeader(int) override {}
    base::Error Write(std::string_view) override { return {}; }
    base::Error Flush() override { return {}; }
    base::Result<std::shared_ptr<http::BufferedConn>> Hijack() override {
      return base::Fail(http::kErrHijackAfterWrite);
    }
    int status() const override { return 200; }
    bool WroteHeader() const override { return false; }
  } w;

  auto none = std::make_shared<Facts>("");
  http::Handler same = none->Wrap(page);
  same(w, req);
  EXPECT_EQ(daemon.status_asks(), 0);
  EXPECT_EQ(none->lang(), "");
  EXPECT_EQ(none->device(), "");

  auto facts = std::make_shared<Facts>(daemon.path());
  EXPECT_EQ(facts->lang(), "");
  http::Handler wrapped = facts->Wrap(page);
  wrapped(w, req);
  EXPECT_EQ(daemon.status_asks(), 1);
  EXPECT_EQ(facts->lang(), "ko");
  EXPECT_EQ(facts->device(), "desk");
  daemon.Status(503, "");
  wrapped(w, req);
  EXPECT_EQ(daemon.status_asks(), 2);
  EXPECT_EQ(facts->lang(), "ko");
  EXPECT_EQ(facts->device(), "desk");
  EXPECT_EQ(served, 3);
}

std::string ThisUser() {
  passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// The program with a daemon: it registers its door once, and asks for the status before a page.
TEST(ProgramTest, RegistersWithTheDaemonAndStopsOnQuit) {
  TempDir d;
  StandInDaemon daemon(d / "daemon.sock");
  daemon.Status(200, kStatus);
  const std::string state = d / "state";
  base::proc::Outcome out;
  base::TaskHandle run = base::Go("vantrel-files", [&] {
    base::proc::Options o;
    o.argv = {VANTREL_FILES_PROGRAM, "--config", state, "--daemon-socket", daemon.path()};
    o.timeout = std::chrono::seconds(60);
    out = base::proc::Run(base::Background(), o);
  });
  const std::string sock = state + "/files.sock";
  ASSERT_TRUE(base::testwait::Eventually([&] { return !daemon.registrations().empty(); }));
  EXPECT_EQ(daemon.registrations(), (std::vector<std::string>{base::Sprintf(
                                        R"({"door":"files","address":%s,"user":%s})",
                                        base::json::Quote(sock), base::json::Quote(ThisUser()))}));

  http::ClientOptions co;
  co.timeout = std::chrono::seconds(20);
  co.transport.dial = [sock](const base::Context& ctx, std::string_view, std::string_view) {
    return base::net::Dial(ctx, "unix", sock);
  };
  http::Client client(co);
  auto page = client.Get(base::Background(), "http://files/Downloads/");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->status, 404);
  (void)http::ReadBody(*page);
  EXPECT_EQ(daemon.status_asks(), 1);
  http::Request quit;
  quit.method = "POST";
  quit.url = http::URL::Parse("http://files/rpc").value();
  quit.body = R"({"id":1,"method":"files.quit"})";
  quit.content_length = static_cast<int64_t>(quit.body.size());
  auto stopped = client.Do(std::move(quit));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_EQ(http::ReadBody(*stopped).value_or(""), "{\"id\":1,\"result\":\"stopping\"}\n");
  run.Join();
  EXPECT_TRUE(out.Ok()) << out.Failure().Message() << "\n" << out.stderr_data;
  EXPECT_NE(out.stderr_data.find(base::Sprintf("register: told the daemon - door=files user=%s "
                                               "socket=%s",
                                               ThisUser(), sock)),
            std::string::npos)
      << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("stopping - the tray asked (files.quit)"), std::string::npos);
  EXPECT_EQ(daemon.registrations().size(), 1u);
}

// Without --daemon-socket the program finds the daemon's socket where the daemon puts it for
// the same --config folder, in its run folder: it registers there, and its pages ask that daemon
// for their language and this device's name.
TEST(ProgramTest, FindsTheDaemonInTheRunFolderOfItsConfig) {
  TempDir d;
  const std::string config = d / "cfg";
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((config + "/run").c_str(), 0700), 0);
  StandInDaemon daemon(config + "/run/daemon.sock");
  daemon.Status(200, kStatus);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::proc::Outcome out;
  base::TaskHandle run = base::Go("vantrel-files", [&, ctx = ctx] {
    base::proc::Options o;
    o.argv = {VANTREL_FILES_PROGRAM, "--config", config};
    o.timeout = std::chrono::seconds(60);
    out = base::proc::Run(ctx, o);
  });
  ASSERT_TRUE(base::testwait::Eventually([&] { return !daemon.registrations().empty(); }));
  EXPECT_EQ(daemon.registrations(),
            (std::vector<std::string>{base::Sprintf(
                R"({"door":"files","address":%s,"user":%s})",
                base::json::Quote(config + "/files.sock"), base::json::Quote(ThisUser()))}));
  http::ClientOptions co;
  co.timeout = std::chrono::seconds(20);
  co.transport.dial = [sock = config + "/files.sock"](const base::Context& c, std::string_view,
                                                      std::string_view) {
    return base::net::Dial(c, "unix", sock);
  };
  http::Client client(co);
  auto page = client.Get(base::Background(), "http://files/Downloads/");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  (void)http::ReadBody(*page);
  EXPECT_EQ(daemon.status_asks(), 1);
  cancel();
  run.Join();
}

}  // namespace
}  // namespace vantrel::files
