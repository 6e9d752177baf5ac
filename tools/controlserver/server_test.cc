#include "tools/controlserver/server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/protocol/protocol.h"
#include "tools/controlserver/crypto.h"
#include "tools/controlserver/testenv.h"

namespace vantrel::controlserver {
namespace {

using namespace std::chrono_literals;
using base::Sprintf;
using testing::Answer;
using testing::Body;
using testing::Env;
using testing::Identity;
using testing::Next;
using testing::NextOf;
using testing::SendText;
namespace json = base::json;
namespace http = base::http;


TEST(ControlAccounts, SignUpLogInAndPasswords) {
  Env env;
  struct Case {
    std::string body;
    int status;
  } signups[] = {
      {Body({{"email", "ann@example.test"}, {"password", "password1"}}), 201},
      {Body({{"email", "ANN@example.test"}, {"password", "password2"}}), 409},  // case-blind
      {Body({{"email", "bob@example.test"}, {"password", "short"}}), 400},
      {Body({{"email", "not an address"}, {"password", "password1"}}), 400},
      {"[1]", 400},
  };
  for (const Case& c : signups) EXPECT_EQ(env.Call("POST", "/v1/signup", "", c.body).status, c.status) << c.body;

  auto login = [&](std::string email, std::string password) {
    return env.Call("POST", "/v1/login", "",
                    Body({{"email", email}, {"password", password}, {"device_label", "lap"}}));
  };
  EXPECT_EQ(login("ann@example.test", "wrong-password").status, 401);
  EXPECT_EQ(login("nobody@example.test", "password1").status, 401);
  Answer ok = login("ann@example.test", "password1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string token = ok.json.value("token", "");
  EXPECT_EQ(token.size(), 43u);
  std::string other = login("ann@example.test", "password1").json.value("token", "");
  ASSERT_FALSE(other.empty());
  EXPECT_NE(token, other);

  // Nothing secret is stored in the clear.
  std::ifstream db(env.dir() + "/data/control.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  std::ifstream wal(env.dir() + "/data/control.db-wal", std::ios::binary);
  bytes.append((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("password1"), std::string::npos);
  EXPECT_EQ(bytes.find(token), std::string::npos);

  Answer who = env.Call("GET", "/v1/whoami", token);
  EXPECT_EQ(who.json.value("ip", ""), "127.0.0.1");
  EXPECT_EQ(who.json.value("email", ""), "ann@example.test");
  EXPECT_EQ(env.Call("GET", "/v1/whoami").json.value("ip", ""), "127.0.0.1");

  auto change = [&](std::string current, std::string next, bool end) {
    return env.Call("POST", "/v1/me/password", token,
                    Sprintf("{\"current_password\":%s,\"password\":%s,\"end_sessions\":%t}",
                            json::Quote(current), json::Quote(next), end))
        .status;
  };
  EXPECT_EQ(change("nope-nope", "password9", false), 403);
  EXPECT_EQ(change("password1", "short", false), 400);
  EXPECT_EQ(change("password1", "password9", true), 204);
  // Ending the other sessions revokes the other token, not this one.
  EXPECT_EQ(env.Call("GET", "/v1/devices", other).status, 401);
  EXPECT_EQ(env.Call("GET", "/v1/devices", token).status, 200);
  EXPECT_EQ(login("ann@example.test", "password1").status, 401);
  EXPECT_EQ(login("ann@example.test", "password9").status, 200);
}

// A token revoked between a request's head and the end of its body acts no more: it mints no
// seat token and no console token. Revoked here by another session's password change.
TEST(ControlAccounts, ATokenRevokedWhileItsBodyCameMintsNothing) {
  Env env;
  std::string keeper = env.NewAccount("ann@example.test");
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/v1/seats/switch", Body({{"device_id", ""}, {"device_label", "x"}})},
      {"/v1/web-token", "{}"},
  };
  int passwords = 1;
  for (const Case& c : cases) {
    std::string doomed = env.Call("POST", "/v1/login", "",
                                  Body({{"email", "ann@example.test"},
                                        {"password", Sprintf("password%d", passwords)},
                                        {"device_label", "doomed"}}))
                             .json.value("token", "");
    ASSERT_FALSE(doomed.empty()) << c.path;
    auto conn = base::net::Dial(base::Background(), "tcp", env.host());
    ASSERT_TRUE(conn.has_value());
    ASSERT_FALSE((*conn)->Write(
        Sprintf("POST %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Type: "
                "application/json\r\nContent-Length: %d\r\n\r\n%s",
                c.path, doomed, c.body.size(), c.body.substr(0, 1))));
    // A server that acts on the head alone has looked at the token by now.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(env.Call("POST", "/v1/me/password", keeper,
                       Sprintf(R"({"current_password":"password%d","password":"password%d",)"
                               R"("end_sessions":true})",
                               passwords, passwords + 1))
                  .status,
              204);
    ++passwords;
    ASSERT_FALSE((*conn)->Write(c.body.substr(1)));
    (void)(*conn)->SetReadDeadline(base::RealClock().Now() + 20s);
    auto resp = http::ReadResponse(*conn);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    std::string body = http::ReadBody(resp->response).value_or("");
    EXPECT_EQ(resp->response.status, 401) << c.path << ": " << body;
    EXPECT_EQ(body.find("token"), std::string::npos) << c.path << ": " << body;
  }
}

// A PBKDF2 cost whose one derivation takes about `want` here, measured now.
int CostTaking(base::Duration want) {
  constexpr int kProbe = 20000;
  auto start = std::chrono::steady_clock::now();
  (void)HashPassword("probe", kProbe);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double per = std::max(took, 1e-6) / kProbe;
  return static_cast<int>(std::chrono::duration<double>(want).count() / per) + 1;
}

// A person whose stored password (old-password1) takes about 400 ms to check, the time a sign-in
// or a password change waits for its derivation, while new hashes cost next to nothing: the
// window in which the routes below race.
struct SlowPassword {
  Env env{[](ServerConfig& c) { c.password_threads = 2; }};
  // How long a check of the old password takes, as the last sign-in with it took.
  base::Duration check = std::chrono::milliseconds(400);
  SlowPassword() {
    EXPECT_TRUE(env.server().store().CreateUser(
        "ann@example.test", HashPassword("old-password1", CostTaking(check)), 0));
  }
  Answer Login(const std::string& password) {
    auto start = std::chrono::steady_clock::now();
    Answer a = env.Call("POST", "/v1/login", "",
                        Body({{"email", "ann@example.test"}, {"password", password},
                              {"device_label", "lap"}}));
    if (password == "old-password1") check = std::chrono::steady_clock::now() - start;
    return a;
  }
  Answer Change(const std::string& token, const std::string& next) {
    return env.Call("POST", "/v1/me/password", token,
                    Sprintf(R"({"current_password":"old-password1","password":%s,)"
                            R"("end_sessions":true})",
                            json::Quote(next)));
  }
  bool Live(const std::string& token) { return env.Call("GET", "/v1/devices", token).status == 200; }
};

// A sign-in with the old password that was let in before the owner changed it and ended the
// other sessions, but whose derivation ends after the change, gets no token that lives on.
TEST(ControlAccounts, ASignInRacingAPasswordChangeGetsNoLiveToken) {
  SlowPassword p;
  std::string keeper = p.Login("old-password1").json.value("token", "");
  ASSERT_FALSE(keeper.empty());
  Answer changed, signed_in;
  // The change checks the current password first; the sign-in reads the stored hash while that
  // check runs, and its own check ends after the change has ended the other sessions.
  std::thread change([&] { changed = p.Change(keeper, "new-password1"); });
  std::this_thread::sleep_for(p.check / 2);
  std::thread login([&] { signed_in = p.Login("old-password1"); });
  change.join();
  login.join();
  EXPECT_EQ(changed.status, 204) << changed.body;
  std::string token = signed_in.json.is_object() ? signed_in.json.value("token", "") : "";
  // Refused (401) when it came after the change, as the timing above makes it; a sign-in that
  // ended first would have had its token ended by the change.
  EXPECT_TRUE(token.empty() || !p.Live(token))
      << "the old password's sign-in answered " << signed_in.status << " with a live token";
  EXPECT_TRUE(p.Live(keeper));
  EXPECT_EQ(p.Login("new-password1").status, 200);
}

// Two sessions change the password at once, each ending the other sessions: one change stands,
// and the session it ended neither sets its password nor ends the winner's session.
TEST(ControlAccounts, TwoPasswordChangesRacingLeaveOneStanding) {
  SlowPassword p;
  std::string first = p.Login("old-password1").json.value("token", "");
  std::string second = p.Login("old-password1").json.value("token", "");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  Answer a, b;
  std::thread ta([&] { a = p.Change(first, "first-password1"); });
  std::this_thread::sleep_for(p.check / 2);
  std::thread tb([&] { b = p.Change(second, "second-password1"); });
  ta.join();
  tb.join();
  ASSERT_NE(a.status == 204, b.status == 204) << "first " << a.status << " " << a.body
                                              << ", second " << b.status << " " << b.body;
  const bool first_won = a.status == 204;
  const std::string winner = first_won ? first : second;
  const std::string loser = first_won ? second : first;
  EXPECT_TRUE(p.Live(winner));
  EXPECT_FALSE(p.Live(loser));
  EXPECT_EQ(p.Login(first_won ? "first-password1" : "second-password1").status, 200);
  EXPECT_EQ(p.Login(first_won ? "second-password1" : "first-password1").status, 401);
  // The loser is told its session was ended (or, had it come second to a change that ended no
  // sessions, that the password it knew is no longer the current one).
  EXPECT_THAT((first_won ? b : a).status, ::testing::AnyOf(401, 403));
}

// The same inside the store, where nothing stands between the look-up and the act: a revoked
// token gets no successor (and its device does not move), nor a token issued under it.
TEST(ControlAccounts, ARevokedTokenHasNoSuccessor) {
  Env env;
  std::string token = env.NewAccount("ann@example.test");
  Identity id;
  std::string device = env.Register(token, "laptop", id);
  Store& store = env.server().store();
  int64_t now = base::UnixMilli(env.clock().Now());
  Result<Token> t = store.LookupToken(token, now);
  ASSERT_TRUE(t);
  std::string other = env.Call("POST", "/v1/login", "",
                               Body({{"email", "ann@example.test"}, {"password", "password1"},
                                     {"device_label", "other"}}))
                          .json.value("token", "");
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(store.RevokeOtherTokens(t->user_id, Digest(other), now));
  // A revoked token cannot revoke the others in turn.
  Result<std::vector<std::string>> back = store.RevokeOtherTokens(t->user_id, t->hash, now);
  ASSERT_FALSE(back);
  EXPECT_TRUE(base::Is(back.error(), kErrNotFound)) << back.error().Message();
  EXPECT_TRUE(store.LookupToken(other, now));
  Result<std::string> next =
      store.ReplaceToken(t->hash, t->user_id, "anywhere", "session", "x", now, device);
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::Is(next.error(), kErrNotFound)) << next.error().Message();
  EXPECT_EQ(store.DeviceByID(device)->account_id, t->account_id);
  Result<std::string> web =
      store.IssueTokenUnder(t->hash, t->user_id, t->account_id, "web", "x", now, now + 1000);
  ASSERT_FALSE(web);
  EXPECT_TRUE(base::Is(web.error(), kErrNotFound)) << web.error().Message();
}

TEST(ControlAccounts, SignupCanBeClosed) {
  Env env([](ServerConfig& c) { c.signup_open = false; });
  EXPECT_EQ(env.Call("POST", "/v1/signup", "",
                     Body({{"email", "ann@example.test"}, {"password", "password1"}}))
                .status,
            403);
}

TEST(ControlDevices, RegisterListRenameDelete) {
  Env env;
  std::string token = env.NewAccount("ann@example.test");
  Identity a, b;
  std::string laptop = env.Register(token, "laptop", a);
  ASSERT_FALSE(laptop.empty());

  struct Case {
    std::string name;
    int status;
  } names[] = {{"Laptop", 409}, {"  laptop ", 409}, {"", 400}, {"a:b", 400},
               {std::string(65, 'x'), 400}, {std::string(64 * 3 / 3, 'y'), 200}};
  for (const Case& c : names) {
    Answer r = env.Call("POST", "/v1/devices", token,
                        Sprintf("{\"device_type\":\"LINUX\",\"name\":%s,\"fingerprint\":%s,"
                                "\"version\":\"1\",\"capabilities\":[\"EXIT\"]}",
                                json::Quote(c.name), json::Quote(b.fingerprint())));
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
  }
  EXPECT_EQ(env.Call("POST", "/v1/devices", token,
                     R"({"name":"x","fingerprint":"nope","capabilities":[]})")
                .status,
            400);

  Answer list = env.Call("GET", "/v1/devices?for=" + laptop, token);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["devices"].size(), 2u);
  const json::Json& d0 = list.json["devices"][0];
  EXPECT_EQ(d0["device_id"], laptop);
  EXPECT_EQ(d0["name"], "laptop");
  EXPECT_EQ(d0["fingerprint"], a.fingerprint());
  EXPECT_EQ(d0["online"], false);
  EXPECT_EQ(d0["capabilities"], json::Json::array());
  EXPECT_FALSE(d0.contains("tag"));
  EXPECT_EQ(list.json["devices"][1]["capabilities"], json::Json::array({"EXIT"}));

  EXPECT_EQ(env.Call("PATCH", "/v1/devices/" + laptop, token, R"({"name":"desk"})").status, 204);
  EXPECT_EQ(env.Call("PATCH", "/v1/devices/" + laptop, token,
                     R"({"capabilities":["RD","WHY"],"version":"2.0"})")
                .status,
            204);
  EXPECT_EQ(env.Call("PATCH", "/v1/devices/" + laptop, token,
                     Sprintf("{\"name\":%s}", json::Quote(std::string(64, 'y'))))
                .status,
            409);
  EXPECT_EQ(env.Call("PATCH", "/v1/devices/nope", token, R"({"name":"z"})").status, 404);
  list = env.Call("GET", "/v1/devices", token);
  EXPECT_EQ(list.json["devices"][0]["name"], "desk");
  EXPECT_EQ(list.json["devices"][0]["version"], "2.0");
  EXPECT_EQ(list.json["devices"][0]["capabilities"], json::Json::array({"RD", "WHY"}));

  // The admission list: absent until set, an empty list kept apart from none, untouched by other
  // changes, removed by null.
  EXPECT_FALSE(list.json["devices"][0].contains("admits"));
  auto admits_of_laptop = [&]() -> std::optional<json::Json> {
    json::Json d = env.Call("GET", "/v1/devices", token).json["devices"][0];
    if (!d.contains("admits")) return std::nullopt;
    return d["admits"];
  };
  EXPECT_EQ(env.Call("PATCH", "/v1/devices/" + laptop, token, R"({"admits":[]})").status, 204);
  EXPECT_EQ(admits_of_laptop(), json::Json::array());
  EXPECT_EQ(env.Call("PATCH", "/v1/devices/" + laptop, token, R"({"admits":["port:8000","*"]})")
                .status,
            204);
  EXPECT_EQ(env.Call("PATCH", "/v1/devices/" + laptop, token, R"({"name":"desk2"})").status, 204);
  EXPECT_EQ(admits_of_laptop(), json::Json::array({"port:8000", "*"}));
  for (const char* bad : {R"({"admits":"*"})", R"({"admits":[1]})", R"({"admits":{}})"}) {
    EXPECT_EQ(env.Call("PATCH", "/v1/devices/" + laptop, token, bad).status, 400) << bad;
  }
  EXPECT_EQ(admits_of_laptop(), json::Json::array({"port:8000", "*"}));
  EXPECT_EQ(env.Call("PATCH", "/v1/devices/" + laptop, token, R"({"admits":null})").status, 204);
  EXPECT_EQ(admits_of_laptop(), std::nullopt);
  EXPECT_EQ(env.Call("PATCH", "/v1/devices/" + laptop, token, R"({"name":"desk"})").status, 204);

  // Another person's account sees none of it and can touch none of it.
  std::string eve = env.NewAccount("eve@example.test");
  EXPECT_EQ(env.Call("GET", "/v1/devices", eve).json["devices"].size(), 0u);
  EXPECT_EQ(env.Call("DELETE", "/v1/devices/" + laptop, eve).status, 404);

  EXPECT_EQ(env.Call("DELETE", "/v1/devices/" + laptop, token).status, 204);
  EXPECT_EQ(env.Call("GET", "/v1/devices", token).json["devices"].size(), 1u);
}

TEST(ControlDevices, EveryRouteRefusesABadToken) {
  Env env;
  std::string token = env.NewAccount("ann@example.test");
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {{"GET", "/v1/devices"},         {"POST", "/v1/devices"},
                {"PATCH", "/v1/devices/d1"},    {"DELETE", "/v1/devices/d1"},
                {"GET", "/v1/seats"},           {"POST", "/v1/seats/switch"},
                {"GET", "/v1/turn-credentials"}, {"POST", "/v1/join"},
                {"POST", "/v1/join-links"},     {"PATCH", "/v1/me"},
                {"POST", "/v1/me/password"},    {"PATCH", "/v1/org"},
                {"POST", "/v1/web-token"},      {"GET", "/v1/whoami"},
                {"GET", "/v1/signal"}};
  for (const Route& r : routes) {
    EXPECT_EQ(env.Call(r.method, r.path, token + "x", "{}").status, 401) << r.path;
    if (std::string_view(r.path) != "/v1/whoami") {
      EXPECT_EQ(env.Call(r.method, r.path, "", "{}").status, 401) << r.path;
    }
  }
}

TEST(ControlTurn, CredentialsInCoturnsScheme) {
  Env none;
  std::string t0 = none.NewAccount("ann@example.test");
  Identity id;
  std::string d0 = none.Register(t0, "laptop", id);
  EXPECT_EQ(none.Call("GET", "/v1/turn-credentials?device_id=" + d0, t0).status, 503);

  Env env([](ServerConfig& c) {
    c.turn_secret = "s3cret";
    c.turn_uris = {"turn:127.0.0.1:3478?transport=udp"};
    c.turn_ttl = 24h;
  });
  std::string token = env.NewAccount("ann@example.test");
  std::string dev = env.Register(token, "laptop", id);
  Answer a = env.Call("GET", "/v1/turn-credentials?device_id=" + dev, token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["ttl"], 86400);
  EXPECT_EQ(a.json["uris"], json::Json::array({"turn:127.0.0.1:3478?transport=udp"}));
  std::string user = a.json["username"];
  int64_t expires = std::stoll(user.substr(0, user.find(':')));
  EXPECT_EQ(expires, base::UnixMilli(env.clock().Now()) / 1000 + 86400);
  EXPECT_EQ(user.substr(user.find(':') + 1), dev);
  unsigned char mac[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), "s3cret", 6, reinterpret_cast<const unsigned char*>(user.data()), user.size(),
       mac, &len);
  EXPECT_EQ(a.json["password"],
            base::text::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len)));
  std::string eve = env.NewAccount("eve@example.test");
  EXPECT_EQ(env.Call("GET", "/v1/turn-credentials?device_id=" + dev, eve).status, 404);
}

// Two devices of one account greet the server, see each other come online and trade an offer
// and an answer through it.
TEST(ControlSignaling, TwoDevicesExchangeEnvelopes) {
  Env env;
  std::string token = env.NewAccount("ann@example.test");
  Identity ia, ib;
  std::string a = env.Register(token, "a", ia), b = env.Register(token, "b", ib);
  auto wa = env.Connect(token, a, ia);
  ASSERT_TRUE(wa) << wa.error().Message();
  auto wb = env.Connect(token, b, ib);
  ASSERT_TRUE(wb) << wb.error().Message();
  auto changed = Next(**wa);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, json::Json::parse(R"({"kind":"directory_changed"})"));

  Answer list = env.Call("GET", "/v1/devices", token);
  EXPECT_EQ(list.json["devices"][0]["online"], true);
  EXPECT_EQ(list.json["devices"][1]["online"], true);

  // The payload's bytes pass through untouched; the server stamps who sent it and when.
  std::string payload = R"({"type":"offer","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n","restart":true})";
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"offer","to":"%s","from":"forged","payload":%s,"sent_at":1700000000000})",
                                      b, payload)));
  base::Result<http::Message> raw = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto m = (*wb)->Read(ctx);
    cancel();
    return m;
  }();
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->data.find(payload), std::string::npos) << raw->data;
  json::Json offer = json::Json::parse(raw->data);
  EXPECT_EQ(offer["kind"], "offer");
  EXPECT_EQ(offer["from"], a);
  EXPECT_EQ(offer["to"], b);
  EXPECT_EQ(offer["sent_at"], 1700000000000);
  EXPECT_EQ(offer["relayed_at"], base::UnixMilli(env.clock().Now()));

  ASSERT_FALSE(SendText(**wb, Sprintf(R"({"kind":"answer","to":"%s","payload":{"type":"answer","sdp":"x"}})", a)));
  auto answer = Next(**wa);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["from"], b);
  EXPECT_EQ((*answer)["payload"]["sdp"], "x");

  // To a device that is not connected, or not in this account: an error about it.
  std::string eve = env.NewAccount("eve@example.test");
  Identity ie;
  std::string e = env.Register(eve, "e", ie);
  auto we = env.Connect(eve, e, ie);
  ASSERT_TRUE(we);
  for (std::string to : {e, std::string("dnothere")}) {
    ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"candidate","to":"%s","payload":{"candidate":"c"}})", to)));
    auto err = Next(**wa);
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["kind"], "error");
    EXPECT_EQ((*err)["about"], to);
    EXPECT_NE((*err)["reason"].get<std::string>().find("not connected"), std::string::npos);
  }

  // One going away is a directory change for the other.
  (void)(*wb)->Close(http::kCloseNormal, "");  // what the server does next is under test
  auto gone = Next(**wa);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["kind"], "directory_changed");
  EXPECT_EQ(env.Call("GET", "/v1/devices", token).json["devices"][1]["online"], false);
  EXPECT_TRUE(env.Call("GET", "/v1/devices", token).json["devices"][1].contains("last_seen"));
}

TEST(ControlSignaling, HelloProofIsChecked) {
  Env env;
  std::string token = env.NewAccount("ann@example.test");
  Identity id, stranger;
  std::string dev = env.Register(token, "laptop", id);
  int64_t now = base::UnixMilli(env.clock().Now()) / 1000;
  std::string other_token = env.NewAccount("bob@example.test");

  struct Case {
    std::string what;
    std::string hello;
    std::string reason;  // the refusal's reason contains this
  } cases[] = {
      {"signed by another key",
       [&] {
         std::string h = env.Hello(token, dev, id, now);
         json::Json j = json::Json::parse(h);
         j["proof"] = base::text::Base64Encode(
             stranger.Sign(protocol::HelloProofMessage(dev, token, now)));
         return j.dump();
       }(),
       "proof does not verify"},
      {"another device's certificate", env.Hello(token, dev, stranger, now), "not the one registered"},
      {"proof over another token", [&] {
         std::string h = env.Hello(other_token, dev, id, now);
         return h;
       }(), "proof does not verify"},
      {"stale proof", env.Hello(token, dev, id, now - 3600), "out of date"},
      {"no proof", Sprintf(R"({"kind":"hello","device_id":"%s"})", dev), "no proof"},
      {"not a hello", R"({"kind":"offer","to":"x"})", "must be a hello"},
      {"no device", R"({"kind":"hello"})", "names no device"},
  };
  for (const Case& c : cases) {
    auto ws = env.Dial(token);
    ASSERT_TRUE(ws) << c.what;
    ASSERT_FALSE(SendText(**ws, c.hello)) << c.what;
    auto refusal = Next(**ws);
    ASSERT_TRUE(refusal) << c.what << ": " << refusal.error().Message();
    EXPECT_EQ((*refusal)["kind"], "error") << c.what;
    EXPECT_THAT((*refusal)["reason"].get<std::string>(), ::testing::HasSubstr(c.reason)) << c.what;
    auto end = Next(**ws);
    ASSERT_FALSE(end) << c.what;
    EXPECT_EQ(http::CloseStatus(end.error()), http::kClosePolicyViolation) << c.what;
  }

  // A device that the directory does not hold is told so with 4001.
  auto ws = env.Dial(token);
  ASSERT_TRUE(ws);
  ASSERT_FALSE(SendText(**ws, env.Hello(token, "dgone", id, now)));
  auto end = Next(**ws);
  ASSERT_FALSE(end);
  EXPECT_EQ(http::CloseStatus(end.error()), kCloseDeviceUnknown);
  EXPECT_FALSE(env.server().hub().Online(dev));
}

TEST(ControlSignaling, CloseCodes) {
  Env env;
  std::string token = env.NewAccount("ann@example.test");
  Identity ia, ib;
  std::string a = env.Register(token, "a", ia), b = env.Register(token, "b", ib);

  // A second connection for one device replaces the first: 4002.
  auto first = env.Connect(token, a, ia);
  ASSERT_TRUE(first);
  auto second = env.Connect(token, a, ia);
  ASSERT_TRUE(second);
  auto end = Next(**first);
  ASSERT_FALSE(end);
  EXPECT_EQ(http::CloseStatus(end.error()), kCloseDeviceReplaced);

  // A device removed from the directory: 4001.
  ASSERT_EQ(env.Call("DELETE", "/v1/devices/" + a, token).status, 204);
  end = NextOf(**second, "never");
  ASSERT_FALSE(end);
  EXPECT_EQ(http::CloseStatus(end.error()), kCloseDeviceUnknown);

  // A revoked token: the socket is closed, and dialling again is refused with 401.
  std::string other = env.Call("POST", "/v1/login", "",
                               Body({{"email", "ann@example.test"}, {"password", "password1"},
                                     {"device_label", "x"}}))
                          .json.value("token", "");
  auto wb = env.Connect(other, b, ib);
  ASSERT_TRUE(wb);
  ASSERT_EQ(env.Call("POST", "/v1/me/password", token,
                     R"({"current_password":"password1","password":"password2","end_sessions":true})")
                .status,
            204);
  end = NextOf(**wb, "never");
  ASSERT_FALSE(end);
  EXPECT_EQ(http::CloseStatus(end.error()), http::kClosePolicyViolation);
  auto again = env.Dial(other);
  ASSERT_FALSE(again);
  auto* refused = base::As<http::HandshakeError>(again.error());
  ASSERT_NE(refused, nullptr) << again.error().Message();
  EXPECT_EQ(refused->status(), 401);
}

// A seat switch retires the token a device's socket was opened with; the socket goes on under
// the token that took its place, and revoking that one closes it with 1008. A switch that takes
// the token to another organisation than the device's closes the socket with 4003.
TEST(ControlSignaling, ASeatSwitchHandsTheSocketsToTheNewToken) {
  Env env;
  std::string ann = env.NewAccount("ann@example.test");
  std::string bob = env.NewAccount("bob@example.test");
  Identity ia, ib;
  std::string a = env.Register(ann, "a", ia), b = env.Register(ann, "b", ib);
  std::string ann_b = env.Call("POST", "/v1/login", "",
                               Body({{"email", "ann@example.test"},
                                     {"password", "password1"},
                                     {"device_label", "b"}}))
                          .json.value("token", "");
  auto wa = env.Connect(ann, a, ia);
  auto wb = env.Connect(ann_b, b, ib);
  ASSERT_TRUE(wa && wb);

  Answer sw =
      env.Call("POST", "/v1/seats/switch", ann, Body({{"device_id", a}, {"device_label", ""}}));
  ASSERT_EQ(sw.status, 200) << sw.body;
  std::string ann2 = sw.json["token"];
  EXPECT_EQ(env.Call("GET", "/v1/seats", ann).status, 401);
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"offer","to":"%s","payload":{"sdp":"v=0"}})", b)));
  auto offer = NextOf(**wb, "offer");
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ((*offer)["from"], a);

  // Another session ends the others, the new token among them: the socket opened with the token
  // it replaced ends with it.
  std::string other = env.Call("POST", "/v1/login", "",
                               Body({{"email", "ann@example.test"},
                                     {"password", "password1"},
                                     {"device_label", "other"}}))
                          .json.value("token", "");
  ASSERT_EQ(
      env.Call("POST", "/v1/me/password", other,
               R"({"current_password":"password1","password":"password2","end_sessions":true})")
          .status,
      204);
  EXPECT_EQ(env.Call("GET", "/v1/seats", ann2).status, 401);
  auto end = NextOf(**wa, "never");
  ASSERT_FALSE(end);
  EXPECT_EQ(http::CloseStatus(end.error()), http::kClosePolicyViolation);

  // Bob's organisation with Ann in it; Ann's token goes there, her device stays: 4003.
  std::string code = env.Call("POST", "/v1/join-links", bob, R"({"name":"Acme","role":"member"})")
                         .json.value("code", "");
  ASSERT_EQ(env.Call("POST", "/v1/join", other, Body({{"code", code}})).status, 200);
  std::string req = env.Call("GET", "/v1/join-requests", bob).json["requests"][0]["request_id"];
  ASSERT_EQ(env.Call("POST", "/v1/join-requests/" + req + "/approve", bob).status, 204);
  auto wa2 = env.Connect(other, a, ia);
  ASSERT_TRUE(wa2);
  std::string acme;
  Answer seats = env.Call("GET", "/v1/seats", other);
  for (const auto& seat : seats.json["seats"]) {
    if (seat["name"] == "Acme") acme = seat["account_id"];
  }
  ASSERT_FALSE(acme.empty());
  sw = env.Call("POST", "/v1/seats/switch", other,
                Body({{"device_id", ""}, {"device_label", ""}, {"account_id", acme}}));
  ASSERT_EQ(sw.status, 200) << sw.body;
  end = NextOf(**wa2, "never");
  ASSERT_FALSE(end);
  EXPECT_EQ(http::CloseStatus(end.error()), kCloseDeviceMoved);
}

TEST(ControlSignaling, TunnelChecksRepairFloorsAndIdleSockets) {
  Env env;
  std::string token = env.NewAccount("ann@example.test");
  Identity ia, ib, ic;
  std::string a = env.Register(token, "a", ia), b = env.Register(token, "b", ib),
              c = env.Register(token, "c", ic);
  auto wa = env.Connect(token, a, ia);
  auto wb = env.Connect(token, b, ib);
  ASSERT_TRUE(wa && wb);
  ASSERT_TRUE(Next(**wa));  // b came online

  // About a device that is not connected: absent at once.
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"tunnel_check","about":"%s"})", c)));
  auto v = Next(**wa);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::Json::parse(Sprintf(R"({"kind":"tunnel_absent","about":"%s"})", c)));

  // About b, whose claims the server has not heard: b is asked, and its claims decide.
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"tunnel_check","about":"%s"})", b)));
  auto probe = Next(**wb);
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)["kind"], "tunnel_probe");
  ASSERT_FALSE(SendText(**wb, Sprintf(R"({"kind":"tunnel_claims","payload":{"peers":["%s"]}})", a)));
  v = Next(**wa);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["kind"], "tunnel_held");
  EXPECT_EQ((*v)["about"], b);
  // Fresh claims answer the next check at once.
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"tunnel_check","about":"%s"})", b)));
  v = Next(**wa);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["kind"], "tunnel_held");

  // When b stops claiming a while a still claims b, a hears that b dropped the tunnel.
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"tunnel_claims","payload":{"peers":["%s"]}})", b)));
  // A round trip on a's socket: its claims are in before b's arrive.
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"tunnel_check","about":"%s"})", c)));
  ASSERT_EQ((*Next(**wa))["kind"], "tunnel_absent");
  ASSERT_FALSE(SendText(**wb, R"({"kind":"tunnel_claims","payload":{"peers":[]}})"));
  v = Next(**wa);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::Json::parse(Sprintf(R"({"kind":"tunnel_dropped","about":"%s"})", b)));

  // Stale claims and a peer that does not answer the probe: the verdict comes after the wait.
  env.vclock().Advance(3s);
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"tunnel_check","about":"%s"})", b)));
  probe = Next(**wb);
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)["kind"], "tunnel_probe");
  ASSERT_TRUE(env.vclock().WaitForTimers(2, 20s));  // the idle watch and the verdict
  env.vclock().Advance(1500ms);
  v = Next(**wa);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["kind"], "tunnel_dropped");

  // Repair floors: the first claimant gets it and the peer is told to hold; the peer yields
  // until the floor runs out.
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"repair_claim","to":"%s","about":"%s"})", b, b)));
  v = Next(**wa);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::Json::parse(Sprintf(R"({"kind":"repair_floor","about":"%s"})", b)));
  auto hold = Next(**wb);
  ASSERT_TRUE(hold);
  EXPECT_EQ(*hold, json::Json::parse(Sprintf(R"({"kind":"repair_hold","about":"%s"})", a)));
  ASSERT_FALSE(SendText(**wb, Sprintf(R"({"kind":"repair_claim","to":"%s","about":"%s"})", a, a)));
  v = Next(**wb);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["kind"], "repair_yield");
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"repair_claim","to":"%s","about":"%s"})", b, b)));
  EXPECT_EQ((*Next(**wa))["kind"], "repair_floor");  // the holder claims again
  ASSERT_TRUE(Next(**wb));                             // and b is told to hold again
  env.vclock().Advance(21s);
  ASSERT_FALSE(SendText(**wb, Sprintf(R"({"kind":"repair_claim","to":"%s","about":"%s"})", a, a)));
  EXPECT_EQ((*Next(**wb))["kind"], "repair_floor");

  // A socket that has been silent for 45 s is dropped; one that speaks is kept. a speaks last
  // here.
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"tunnel_check","about":"%s"})", c)));
  ASSERT_TRUE(NextOf(**wa, "tunnel_absent"));
  env.vclock().Advance(30s);
  ASSERT_FALSE(SendText(**wb, Sprintf(R"({"kind":"tunnel_check","about":"%s"})", c)));
  ASSERT_EQ((*Next(**wb))["kind"], "tunnel_absent");
  env.vclock().Advance(20s);
  EXPECT_TRUE(env.server().hub().Online(b));
  auto end = NextOf(**wa, "never");
  ASSERT_FALSE(end);  // a said nothing for 50 s
  // b hears of it once the server has let a go (a closed socket may reach a first).
  ASSERT_TRUE(NextOf(**wb, "directory_changed"));
  EXPECT_FALSE(env.server().hub().Online(a));
}

TEST(ControlOrganisations, LinksRequestsSeatsAndTags) {
  Env env;
  std::string ann = env.NewAccount("ann@example.test");
  std::string bob = env.NewAccount("bob@example.test");
  Identity ib;
  std::string bob_dev = env.Register(bob, "laptop", ib);

  EXPECT_EQ(env.Call("POST", "/v1/join-links", ann, R"({"name":"","role":"member"})").json["error"],
            "name the organisation first");
  EXPECT_EQ(env.Call("POST", "/v1/join-links", ann, R"({"name":"Acme","role":"owner"})").status, 400);
  Answer link = env.Call("POST", "/v1/join-links", ann, R"({"name":"Acme","role":"member"})");
  ASSERT_EQ(link.status, 200) << link.body;
  std::string code = link.json["code"];
  EXPECT_EQ(link.json["link"], env.url() + "/j/" + code);
  EXPECT_EQ(link.json["role"], "member");
  Answer links = env.Call("GET", "/v1/join-links", ann);
  ASSERT_EQ(links.json["links"].size(), 1u);
  EXPECT_FALSE(links.json["links"][0].contains("code"));

  Answer peek = env.Call("POST", "/v1/join/peek", bob, Body({{"code", code}}));
  ASSERT_EQ(peek.status, 200) << peek.body;
  EXPECT_EQ(peek.json["name"], "Acme");
  std::string acme = peek.json["account_id"];
  EXPECT_EQ(env.Call("POST", "/v1/join/peek", ann, Body({{"code", code}})).status, 409);
  EXPECT_EQ(env.Call("POST", "/v1/join/peek", bob, Body({{"code", "nope"}})).status, 404);
  ASSERT_EQ(env.Call("POST", "/v1/join", bob, Body({{"code", code}})).status, 200);
  EXPECT_EQ(env.Call("POST", "/v1/join", bob, Body({{"code", code}})).status, 404);  // used

  Answer seats = env.Call("GET", "/v1/seats", bob);
  EXPECT_EQ(seats.json["pending"].size(), 1u);
  EXPECT_EQ(seats.json["pending"][0]["name"], "Acme");
  EXPECT_EQ(env.Call("GET", "/v1/join-requests", bob).json["requests"].size(), 0u);  // his own
  Answer reqs = env.Call("GET", "/v1/join-requests", ann);
  ASSERT_EQ(reqs.json["requests"].size(), 1u);
  EXPECT_EQ(reqs.json["requests"][0]["email"], "bob@example.test");
  std::string req = reqs.json["requests"][0]["request_id"];
  ASSERT_EQ(env.Call("POST", "/v1/join-requests/" + req + "/approve", ann).status, 204);
  seats = env.Call("GET", "/v1/seats", bob);
  ASSERT_EQ(seats.json["seats"].size(), 2u);
  EXPECT_EQ(seats.json["seats"][1]["account_id"], acme);
  EXPECT_EQ(seats.json["seats"][1]["role"], "member");
  EXPECT_EQ(seats.json["seats"][1]["kind"], "org");
  EXPECT_EQ(seats.json["pending"].size(), 0u);

  // Tags: shape, top-level domains, and who may hold which.
  struct TagCase {
    std::string token, tag;
    int status;
  } tags[] = {{bob, "Bob", 400}, {bob, "-bob", 400}, {bob, "com", 400}, {bob, "bob", 204},
              {ann, "bob", 409}, {ann, "ann", 204}};
  for (const TagCase& t : tags) {
    EXPECT_EQ(env.Call("PATCH", "/v1/me", t.token, Body({{"tag", t.tag}})).status, t.status) << t.tag;
  }
  EXPECT_EQ(env.Call("PATCH", "/v1/me", ann, R"({"tag":"bob"})").json["error"], "that tag is taken");

  // Bob moves his laptop into Acme from another session of his; the laptop's socket (on its own
  // token) hears 4003. The switch gives that session a new token and retires the one it used.
  std::string bob_phone = env.Call("POST", "/v1/login", "",
                                   Body({{"email", "bob@example.test"}, {"password", "password1"},
                                         {"device_label", "phone"}}))
                              .json.value("token", "");
  ASSERT_FALSE(bob_phone.empty());
  auto ws = env.Connect(bob, bob_dev, ib);
  ASSERT_TRUE(ws);
  Answer sw = env.Call("POST", "/v1/seats/switch", bob_phone,
                       Body({{"device_id", bob_dev}, {"device_label", ""}, {"account_id", acme}}));
  ASSERT_EQ(sw.status, 200) << sw.body;
  EXPECT_EQ(sw.json["account_id"], acme);
  std::string phone_acme = sw.json["token"];
  EXPECT_EQ(env.Call("GET", "/v1/seats", bob_phone).status, 401);
  EXPECT_EQ(env.Call("GET", "/v1/seats", phone_acme).status, 200);
  auto end = NextOf(**ws, "never");
  ASSERT_FALSE(end);
  EXPECT_EQ(http::CloseStatus(end.error()), kCloseDeviceMoved);
  // The laptop's token, asking for the seat where the device sits now, follows it there, and is
  // retired in turn.
  Answer follow = env.Call("POST", "/v1/seats/switch", bob,
                           Body({{"device_id", bob_dev}, {"device_label", ""}}));
  ASSERT_EQ(follow.status, 200) << follow.body;
  EXPECT_EQ(follow.json["account_id"], acme);
  std::string bob_acme = follow.json["token"];
  EXPECT_EQ(env.Call("POST", "/v1/seats/switch", bob,
                     Body({{"device_id", bob_dev}, {"device_label", ""}}))
                .status,
            401);
  EXPECT_TRUE(env.Connect(bob_acme, bob_dev, ib));

  // Ann now sees Bob's laptop in Acme under Bob's tag.
  Answer ann_acme = env.Call("POST", "/v1/seats/switch", ann,
                             Body({{"device_id", ""}, {"device_label", ""}, {"account_id", acme}}));
  Answer list = env.Call("GET", "/v1/devices", ann_acme.json["token"].get<std::string>());
  ASSERT_EQ(list.json["devices"].size(), 1u);
  EXPECT_EQ(list.json["devices"][0]["tag"], "bob");
  EXPECT_FALSE(env.Call("GET", "/v1/devices", bob_acme).json["devices"][0].contains("tag"));

  // Organisation name and tag: admins only; the tag may equal an admin's own tag only.
  std::string acme_admin = ann_acme.json["token"];
  EXPECT_EQ(env.Call("PATCH", "/v1/org", bob_acme, R"({"name":"Bob Inc"})").status, 403);
  EXPECT_EQ(env.Call("GET", "/v1/join-requests", bob_acme).status, 403);
  EXPECT_EQ(env.Call("POST", "/v1/join-links", bob_acme, R"({"name":"","role":"member"})").status, 403);
  EXPECT_EQ(env.Call("PATCH", "/v1/org", acme_admin, R"({"tag":"bob"})").status, 409);
  EXPECT_EQ(env.Call("PATCH", "/v1/org", acme_admin, R"({"tag":"ann","name":"Acme Two"})").status, 204);
  EXPECT_EQ(env.Call("PATCH", "/v1/org", acme_admin, Body({{"name", std::string(41, 'x')}})).status, 400);
  EXPECT_EQ(env.Call("GET", "/v1/seats", bob_acme).json["seats"][1]["name"], "Acme Two");

  Answer web = env.Call("POST", "/v1/web-token", acme_admin, "{}");
  ASSERT_EQ(web.status, 200);
  EXPECT_EQ(web.json["url"], env.url() + "/console/");
  EXPECT_EQ(web.json["account_id"], acme);
  EXPECT_EQ(web.json["email"], "ann@example.test");
  EXPECT_TRUE(web.json["seats"].is_array());
  std::string web_token = web.json["token"];
  EXPECT_EQ(env.Call("GET", "/v1/devices", web_token).status, 200);
  EXPECT_EQ(env.Call("POST", "/v1/web-token", web_token, "{}").status, 401);
  EXPECT_EQ(env.Call("GET", "/v1/signal", web_token).status, 401);

  std::string link_id = env.Call("GET", "/v1/join-links", acme_admin).json["links"].size() == 0
                            ? env.Call("POST", "/v1/join-links", acme_admin, R"({"name":"","role":"admin"})")
                                  .json["link_id"].get<std::string>()
                            : "";
  EXPECT_EQ(env.Call("DELETE", "/v1/join-links/" + link_id, acme_admin).status, 204);
  EXPECT_EQ(env.Call("DELETE", "/v1/join-links/" + link_id, acme_admin).status, 404);
}

TEST(ControlGoogle, DevelopmentSignInWithPKCE) {
  Env off;
  EXPECT_EQ(off.Call("GET", "/auth/google/start").status, 404);

  Env env([](ServerConfig& c) { c.google_email = "gail@example.test"; });
  EXPECT_EQ(env.Call("GET", "/auth/google/start").status, 400);  // offered, but no query
  std::string verifier = base::text::Base64RawURLEncode(std::string(32, 'v'));
  std::string challenge = base::text::Base64RawURLEncode(
      base::text::HexDecode(Digest(verifier)).value());
  auto start = [&](std::string redirect) {
    http::Values q;
    q.Add("code_challenge", challenge);
    q.Add("code_challenge_method", "S256");
    q.Add("redirect_uri", redirect);
    q.Add("state", "st4te");
    return env.Call("GET", "/auth/google/start?" + q.Encode());
  };
  EXPECT_EQ(start("http://evil.example/oauth").status, 400);
  EXPECT_EQ(start("https://127.0.0.1:9/oauth").status, 400);

  // The Location header carries the code back to the loopback address.
  http::Request req;
  http::Values q;
  q.Add("code_challenge", challenge);
  q.Add("code_challenge_method", "S256");
  q.Add("redirect_uri", "http://127.0.0.1:9/oauth");
  q.Add("state", "st4te");
  req.url = http::URL::Parse(env.url() + "/auth/google/start?" + q.Encode()).value();
  http::Client client;
  auto resp = client.Do(req);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status, 302);
  http::URL back = http::URL::Parse(resp->header.Get("Location")).value();
  EXPECT_EQ(back.host, "127.0.0.1:9");
  EXPECT_EQ(back.path, "/oauth");
  EXPECT_EQ(back.Query().Get("state"), "st4te");
  std::string code = back.Query().Get("code");
  ASSERT_FALSE(code.empty());

  auto exchange = [&](std::string v) {
    return env.Call("POST", "/v1/login/google", "",
                    Body({{"code", code}, {"code_verifier", v},
                          {"redirect_uri", "http://127.0.0.1:9/oauth"}, {"device_label", "x"}}));
  };
  EXPECT_EQ(exchange("wrong").status, 401);
  // A failed exchange spends the code, as a stolen code must not be tried again and again.
  EXPECT_EQ(exchange(verifier).status, 401);
  resp = client.Do(req);
  code = http::URL::Parse(resp->header.Get("Location")).value().Query().Get("code");
  Answer ok = exchange(verifier);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["email"], "gail@example.test");
  EXPECT_EQ(env.Call("GET", "/v1/whoami", ok.json["token"].get<std::string>()).json["email"],
            "gail@example.test");
  EXPECT_EQ(exchange(verifier).status, 401);  // one exchange per code
  // A Google account has no password to change.
  EXPECT_EQ(env.Call("POST", "/v1/me/password", ok.json["token"].get<std::string>(),
                     R"({"current_password":"x","password":"password1","end_sessions":false})")
                .status,
            409);
}

TEST(ControlGoogle, ClosedSignupSaysSoToTheDevice) {
  Env env([](ServerConfig& c) {
    c.google_email = "gail@example.test";
    c.signup_open = false;
  });
  http::Client client;
  http::Request req;
  req.url = http::URL::Parse(env.url() +
                             "/auth/google/start?code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&"
                             "code_challenge_method=S256&"
                             "redirect_uri=http%3A%2F%2Flocalhost%3A9%2Foauth&state=s")
                .value();
  auto resp = client.Do(req);
  ASSERT_TRUE(resp);
  http::URL back = http::URL::Parse(resp->header.Get("Location")).value();
  EXPECT_EQ(back.Query().Get("error"), "signup_closed");
  EXPECT_EQ(back.Query().Get("state"), "s");
  EXPECT_FALSE(back.Query().Has("code"));
}

TEST(ControlRelease, SignedNoticeIsPushedAndFilesServed) {
  std::string dir = (std::filesystem::temp_directory_path() / "ctlrelease.XXXXXX").string();
  dir = mkdtemp(dir.data());
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  FILE* f = std::fopen((dir + "/key.pem").c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  std::string manifest =
      R"({"version":"9.9.9","files":[{"name":"setup","platform":"linux","arch":"amd64","kind":"exe","size":5,"sha256":"x"}]} )";
  std::ofstream(dir + "/manifest.json", std::ios::binary) << manifest;
  std::filesystem::create_directory(dir + "/dl");
  std::ofstream(dir + "/dl/setup", std::ios::binary) << "hello";
  std::ofstream(dir + "/secret", std::ios::binary) << "nope";
  std::filesystem::create_symlink(dir + "/secret", dir + "/dl/link");

  Env env([&](ServerConfig& c) {
    c.release_key = dir + "/key.pem";
    c.release_manifest = dir + "/manifest.json";
    c.release_dir = dir + "/dl";
  });
  std::string token = env.NewAccount("ann@example.test");
  Identity id;
  std::string dev = env.Register(token, "a", id);
  auto ws = env.Connect(token, dev, id);
  ASSERT_TRUE(ws);
  auto notice = NextOf(**ws, "release");
  ASSERT_TRUE(notice);
  const json::Json& payload = (*notice)["payload"];
  ASSERT_EQ(payload["manifest"], manifest);  // the bytes as signed, trailing space and all
  json::Json sig = json::Json::parse(payload["sig"].get<std::string>());
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  std::string key_id = Digest(std::string_view(reinterpret_cast<char*>(raw), len)).substr(0, 16);
  EXPECT_EQ(sig["key"], key_id);
  std::string sig_bytes = base::text::Base64Decode(sig["sig"].get<std::string>()).value();
  ASSERT_EQ(sig_bytes.size(), 64u);
  std::string signed_bytes = "vantrel-release-manifest-v1\n" + manifest;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig_bytes.data()), 64,
                             reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                             signed_bytes.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  Answer file = env.Call("GET", "/dl/setup");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello");
  for (std::string bad : {"/dl/link", "/dl/..%2Fsecret", "/dl/%2E%2E", "/dl/missing"}) {
    Answer a = env.Call("GET", bad);
    EXPECT_TRUE(a.status == 404 || a.status == 301) << bad << " " << a.status;
    EXPECT_EQ(a.body.find("nope"), std::string::npos) << bad;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::controlserver

namespace vantrel::controlserver {
namespace {

// Devices of one account connecting at once each hear "ready" before the others' presence
// notices: a daemon takes any other first answer as a refusal.
TEST(ControlSignaling, ReadyComesFirstWhileOthersConnect) {
  testing::Env env;
  std::string token = env.NewAccount("ann@example.test");
  constexpr int kDevices = 16;
  std::vector<std::unique_ptr<testing::Identity>> ids;
  std::vector<std::string> devs;
  for (int i = 0; i < kDevices; ++i) {
    ids.push_back(std::make_unique<testing::Identity>());
    devs.push_back(env.Register(token, base::Sprintf("d%d", i), *ids.back()));
  }
  std::vector<std::shared_ptr<base::http::WebSocket>> socks(kDevices);
  std::vector<std::string> errors(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      auto ws = env.Connect(token, devs[i], *ids[i]);
      if (ws) {
        socks[i] = *ws;
      } else {
        errors[i] = ws.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDevices; ++i) EXPECT_EQ(errors[i], "") << "device " << i;
}

}  // namespace
}  // namespace vantrel::controlserver
