// The daemon's write side as a real process against the development control server: the control
// socket's actions through curl, and the settings and device writes of the loopback web API.
#include <sys/stat.h>

#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "cmd/daemon/program_test.h"
#include "internal/daemon/app/curl_test.h"
#include "internal/daemon/ipc/snapshot.h"

namespace vantrel::programtest {
namespace {

using app::testing::Answer;
using app::testing::Curl;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ActionsProgramTest : public DaemonRunTest {
 protected:
  void SetUp() override {
    DaemonRunTest::SetUp();
    api_ = std::make_unique<client::Client>(url_);
    api_->token = [t = token_] { return t; };
    // Two other devices of the account that never come online.
    for (const std::string name : {"pi", "Laptop"}) {
      auto id = api_->RegisterDevice(base::Background(), "LINUX", name,
                                     std::string(64, name == "pi" ? 'a' : 'b'), {"NARROW"}, "2.4.5");
      ASSERT_TRUE(id) << id.error().Message();
    }
    dir_ = Stored("desk");
    desk_ = std::make_unique<Program>(
        Start{{"--config", dir_, "--name", "desk", "--local-api"}, Env()});
    ASSERT_TRUE(Registered(dir_)) << desk_->Stderr() << ReadFile(dir_ + "/vantrel.log");
    ASSERT_TRUE(Eventually([&] { return Online("desk"); })) << ReadFile(dir_ + "/vantrel.log");
  }

  Answer Ask(const std::string& method, const std::string& path, const std::string& body = "") {
    Args args = {"--unix-socket", dir_ + "/run/daemon.sock", "-X", method};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    Answer a = Curl("http://d" + path, args);
    while (!a.body.empty() && a.body.back() == '\n') a.body.pop_back();
    return a;
  }
  // The same request from curl run as another user (nobody) that the socket lets in, as a second
  // member of the daemon's group would be let in.
  Answer AskAsAnother(const std::string& method, const std::string& path, const std::string& body) {
    const std::string sock = dir_ + "/run/daemon.sock";
    for (const std::string& d : {tmp_, dir_, dir_ + "/run"}) EXPECT_EQ(chmod(d.c_str(), 0711), 0);
    EXPECT_EQ(chown(sock.c_str(), static_cast<uid_t>(-1), 65534), 0);
    base::proc::Options o;
    o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s",
              "--max-time", "20", "-w", "\n%{http_code}", "--unix-socket", sock, "-X", method,
              "-H", "Content-Type: application/json", "-d", body, "http://d" + path};
    base::proc::Outcome out = base::proc::Run(base::Background(), o);
    Answer a;
    const size_t nl = out.stdout_data.rfind('\n');
    if (out.err || nl == std::string::npos) return a;
    a.body = out.stdout_data.substr(0, nl);
    a.status = std::atoi(out.stdout_data.c_str() + nl + 1);
    while (!a.body.empty() && a.body.back() == '\n') a.body.pop_back();
    return a;
  }
  // A request to the loopback web API with the token the control socket gives.
  Answer Web(const std::string& method, const std::string& path, const std::string& body = "") {
    if (web_.empty()) {
      const std::string ui = Ask("GET", "/ui").body;
      const size_t from = ui.find("http://"), at = ui.find("/?token=");
      EXPECT_NE(at, std::string::npos) << ui;
      if (at == std::string::npos) return {};
      web_ = ui.substr(from, at - from);
      web_token_ = ui.substr(at + 8, 64);
    }
    Args args = {"-X", method, "-H", "Authorization: Bearer " + web_token_};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    Answer a = Curl(web_ + path, args);
    while (!a.body.empty() && a.body.back() == '\n') a.body.pop_back();
    return a;
  }
  std::optional<client::Device> Listed(const std::string& name) {
    auto list = api_->ListDevices(base::Background());
    if (!list) return std::nullopt;
    for (const client::Device& d : *list) {
      if (d.name == name) return d;
    }
    return std::nullopt;
  }
  bool Online(const std::string& name) {
    auto d = Listed(name);
    return d && d->online;
  }
  template <typename F>
  static bool Eventually(F f) {
    return base::testwait::Eventually(f);
  }

  std::unique_ptr<client::Client> api_;
  std::string dir_;
  std::unique_ptr<Program> desk_;
  std::string web_, web_token_;
};

TEST_F(ActionsProgramTest, TheSocketsActionsRefuseWithThePersonsSentence) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"POST", "/exit", R"({"device":"nowhere"})", 500,
       "no device named \"nowhere\" on this account"},
      {"POST", "/exit", R"({"device":" DESK "})", 500,
       "\"desk\" is not offering itself as an exit; run 'vantrel offer-exit on' there first"},
      {"POST", "/tunnel", R"({"device":"pi","on":true})", 500,
       "\"pi\" is offline; nothing can be dialled until it is running and reaching the "
       "directory"},
      {"POST", "/tunnel", R"({"device":"desk","on":true,"detach":true})", 500,
       "\"desk\" is this machine"},
      {"DELETE", "/devices", R"({"device":"desk"})", 500,
       "\"desk\" is this machine; it cannot remove its own directory entry"},
      {"PATCH", "/devices", R"({"device":"pi","name":" laptop "})", 500,
       "another device in this account has that name"},
      {"PATCH", "/devices", R"({"device":"ghost","name":"x"})", 500,
       "no device named \"ghost\" on this account"},
      {"POST", "/language", R"({"code":"xx"})", 500,
       "setting language: \"xx\" is not a value this build accepts"},
  };
  for (const Case& c : cases) {
    Answer a = Ask(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(a.body, c.said) << c.method << " " << c.path << " " << c.body;
  }
  // Nothing above was dialled.
  const std::string log = ReadFile(dir_ + "/vantrel.log");
  EXPECT_EQ(log.find("tunnel"), std::string::npos) << log;

  // Renaming works, this machine included, and the directory shows it.
  EXPECT_EQ(Ask("PATCH", "/devices", R"({"device":"PI","name":" garden "})").status, 204);
  EXPECT_TRUE(Listed("garden"));
  EXPECT_EQ(Ask("PATCH", "/devices", R"({"device":"desk","name":"study"})").status, 204);
  EXPECT_TRUE(Listed("study"));
  EXPECT_EQ(Ask("DELETE", "/devices", R"({"device":"garden"})").status, 204);
  EXPECT_FALSE(Listed("garden"));
  EXPECT_EQ(Ask("POST", "/signaling/hurry", "{}").status, 204);
}

TEST_F(ActionsProgramTest, SettingsThroughTheSocketAndTheWebAPI) {
  // Every offer off: the server lists exactly the two words every device understands.
  Answer a = Web("PATCH", "/v1/settings",
                 R"({"offer_exit":false,"offer_remote_desktop":false,"offer_sessions":false,)"
                 R"("offer_files":false})");
  EXPECT_EQ(a.status, 200) << a.body;
  auto desk = Listed("desk");
  ASSERT_TRUE(desk);
  EXPECT_THAT(desk->capabilities, ElementsAre("NARROW", "WHY"));
  EXPECT_EQ(Ask("POST", "/offer-exit", R"({"on":true})").status, 204);
  desk = Listed("desk");
  ASSERT_TRUE(desk);
  EXPECT_THAT(desk->capabilities, ElementsAre("EXIT", "NARROW", "WHY"));
  EXPECT_THAT(Web("GET", "/v1/settings").body, HasSubstr("\"offer_exit\":true"));

  // The language: Korean renders the status text in Korean; a regional form is kept as given.
  EXPECT_EQ(Ask("POST", "/language", R"({"code":"ko"})").status, 204);
  Answer status = Ask("GET", "/status");
  auto snap = ipc::ParseSnapshot(status.body);
  ASSERT_TRUE(snap) << status.body;
  EXPECT_EQ(snap->language, "ko");
  const std::string korean = ipc::Render(base::RealClock().Now(), *snap);
  snap->language = "en";
  EXPECT_NE(korean, ipc::Render(base::RealClock().Now(), *snap));
  a = Web("PATCH", "/v1/settings", R"({"language":"en-GB"})");
  EXPECT_THAT(a.body, HasSubstr("\"language\":\"en-GB\""));
  snap = ipc::ParseSnapshot(Ask("GET", "/status").body);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->language, "en");
  EXPECT_THAT(ReadFile(dir_ + "/settings.json"), HasSubstr("\"language\": \"en-GB\""));

  // The engine: off takes the device offline at the server, on brings it back.
  EXPECT_EQ(Ask("POST", "/engine", R"({"on":false})").status, 204);
  EXPECT_TRUE(Eventually([&] { return !Online("desk"); }));
  EXPECT_THAT(Ask("GET", "/status").body, HasSubstr("\"engine_off\":true"));
  a = Web("PATCH", "/v1/settings", R"({"engine_on":true})");
  EXPECT_THAT(a.body, HasSubstr("\"engine_on\":true"));
  EXPECT_TRUE(Eventually([&] { return Online("desk"); }));
}

TEST_F(ActionsProgramTest, TheWebAPIsDeviceWrites) {
  const std::string pi = Listed("pi")->device_id, self = Listed("desk")->device_id;
  // A refused rename carries the server's status and its sentence.
  Answer a = Web("PATCH", "/v1/devices/" + pi, R"({"name":"Laptop"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_THAT(a.body, HasSubstr("another device in this account has that name"));
  a = Web("DELETE", "/v1/devices/" + self);
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body, HasSubstr("\"desk\" is this machine; it cannot remove its own"));
  a = Web("POST", "/v1/devices/" + pi + "/tunnel", R"({"on":true})");
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body, HasSubstr("is offline; nothing can be dialled"));
  a = Web("DELETE", "/v1/devices/" + pi);
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_FALSE(Listed("pi"));
}

// A second account at the same server, added, switched to and back and refused its forgetting,
// all through the control socket as a person would with curl.
TEST_F(ActionsProgramTest, SecondAccountThroughTheSocket) {
  // No account is saved yet: there is nothing to use or forget.
  Answer a = Ask("POST", "/accounts/use", R"({"email":"other@example.com"})");
  EXPECT_EQ(a.status, 410) << a.body;
  EXPECT_THAT(a.body, ::testing::StartsWith("no saved account with that email"));
  EXPECT_EQ(Ask("DELETE", "/accounts", R"({"email":"other@example.com"})").status, 410);
  ASSERT_FALSE(fs::exists(dir_ + "/accounts"));

  // The other account, with a device already called as this machine.
  base::http::Client http;
  base::http::Request req;
  req.method = "POST";
  req.url = *base::http::URL::Parse(url_ + "/v1/signup");
  req.body = R"({"email":"other@example.com","password":"correct horse battery"})";
  req.header.Set("Content-Type", "application/json");
  auto resp = http.Do(std::move(req));
  ASSERT_TRUE(resp && resp->status == 201);
  client::Client other(url_);
  auto token = other.Login(base::Background(), "other@example.com", "correct horse battery", "t");
  ASSERT_TRUE(token) << token.error().Message();
  other.token = [t = *token] { return t; };
  ASSERT_TRUE(other.RegisterDevice(base::Background(), "LINUX", "desk", std::string(64, 'c'),
                                   {"NARROW"}, "2.4.5"));
  auto names = [&] {
    std::vector<std::string> out;
    if (auto list = other.ListDevices(base::Background())) {
      for (const client::Device& d : *list) out.push_back(d.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  a = Ask("POST", "/accounts", R"({"email":" RUN@example.com ","password":"x"})");
  EXPECT_EQ(a.status, 422) << a.body;
  a = Ask("POST", "/accounts", R"({"email":"other@example.com","password":"wrong password"})");
  EXPECT_EQ(a.status, 401) << a.body;
  EXPECT_THAT(a.body, ::testing::StartsWith("email or password was not accepted: "));
  // This machine's name is taken there: the login is held for a retry.
  a = Ask("POST", "/accounts",
          R"({"email":"other@example.com","password":"correct horse battery"})");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_THAT(a.body, ::testing::StartsWith("another device in that account has this name: "));
  // Another user let into the socket cannot finish it without the password.
  a = AskAsAnother("POST", "/accounts",
                   R"({"email":"other@example.com","password":"","name":"desk2"})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.body, "a password is required");
  EXPECT_THAT(names(), ElementsAre("desk"));
  // The one who started it can, with another name and no password (so no login at the server).
  a = Ask("POST", "/accounts", R"({"email":"Other@Example.com ","password":"","name":"desk2"})");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_THAT(names(), ElementsAre("desk", "desk2"));
  EXPECT_THAT(ReadFile(dir_ + "/vantrel.log"),
              HasSubstr("logged in to Other@Example.com as device "));

  // That account's exit, as a switch away from it would have put it aside.
  auto kept = state::Accounts(dir_);
  ASSERT_TRUE(kept && kept->size() == 1u);
  (*kept)[0].exit = state::Exit{"pi", false};
  ASSERT_FALSE(state::Stash(dir_, (*kept)[0]));

  // A tunnel to another running device of the first account.
  const std::string lap_dir = Stored("lap");
  Program lap(Start{{"--config", lap_dir, "--name", "lap"}, Env()});
  ASSERT_TRUE(Registered(lap_dir)) << ReadFile(lap_dir + "/vantrel.log");
  ASSERT_TRUE(Eventually([&] { return Online("lap"); }));
  // This machine's directory learns that it came online a moment after the server does.
  ASSERT_TRUE(Eventually([&] {
    a = Ask("POST", "/tunnel", R"({"device":"lap","on":true})");
    return a.status == 204;
  })) << a.body << ReadFile(dir_ + "/vantrel.log");
  const std::string lap_id = Listed("lap")->device_id;
  const size_t before = ReadFile(dir_ + "/vantrel.log").size();

  // Switched with the engine on: the tunnel is closed, signaling comes back on the other
  // account's token, this machine leaves the first account's directory, and the adopted exit is
  // written.
  a = Ask("POST", "/accounts/use", R"({"email":" OTHER@example.com"})");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_TRUE(Eventually([&] { return !Online("desk"); }));
  EXPECT_TRUE(Eventually([&] {
    auto list = other.ListDevices(base::Background());
    return list && std::any_of(list->begin(), list->end(), [](const client::Device& d) {
             return d.name == "desk2" && d.online;
           });
  }));
  const std::string during = ReadFile(dir_ + "/vantrel.log").substr(before);
  const size_t closed = during.find("this peer " + lap_id + ": open → idle");
  EXPECT_NE(closed, std::string::npos) << during;
  EXPECT_LT(closed, during.find("switched to Other@Example.com as device ")) << during;
  std::string settings = ReadFile(dir_ + "/settings.json");
  EXPECT_THAT(settings, HasSubstr("\"exit_device\": \"pi\""));
  EXPECT_THAT(settings, HasSubstr("\"exit_on\": \"no\""));
  a = Ask("DELETE", "/accounts", R"({"email":"other@example.com"})");
  EXPECT_EQ(a.status, 422) << a.body;

  // And back.
  a = Ask("POST", "/accounts/use", R"({"email":"run@example.com"})");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_TRUE(Eventually([&] { return Online("desk"); }));
  settings = ReadFile(dir_ + "/settings.json");
  EXPECT_THAT(settings, Not(HasSubstr("exit_device"))) << settings;

  // The server fails the device's removal: nothing is forgotten.
  server_.Kill();
  const std::string port = url_.substr(url_.rfind(':') + 1);
  auto l = base::net::Listen("tcp", "127.0.0.1:" + port);
  ASSERT_TRUE(l) << l.error().Message();
  auto broken = base::http::Server::New([](base::http::ResponseWriter& w, base::http::Request&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    (void)w.Write(R"({"error":"database is down"})");
  });
  base::TaskHandle serving = base::Go("broken server", [broken, l = *l] { (void)broken->Serve(l); });
  a = Ask("DELETE", "/accounts", R"({"email":"other@example.com"})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_THAT(a.body, HasSubstr("could not take this machine out of Other@Example.com (nothing "
                                "was forgotten): "));
  auto saved = state::Accounts(dir_);
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].email, "Other@Example.com");
  desk_.reset();
  (void)broken->Close();
  serving.Join();
}

}  // namespace
}  // namespace vantrel::programtest
