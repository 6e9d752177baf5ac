// What a hostile client can make the server spend: memory for repair floors, Google sign-in flows
// and slow readers' messages, sockets and descriptors, password derivations, and what one
// member may have the server do for another member's devices.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net/conn_testutil.h"
#include "base/net/socket.h"
#include "base/process_testutil.h"
#include "base/random.h"
#include "base/text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/protocol/protocol.h"
#include "tools/controlserver/crypto.h"
#include "tools/controlserver/server.h"
#include "tools/controlserver/testenv.h"

namespace vantrel::controlserver {
namespace {

using namespace std::chrono_literals;
using base::Sprintf;
using base::testwait::Eventually;
using testing::Answer;
using testing::Body;
using testing::Env;
using testing::Identity;
using testing::Next;
using testing::NextOf;
using testing::SendText;
namespace http = base::http;
namespace json = base::json;
namespace net = base::net;


std::string Offer(const std::string& to, std::string_view sdp) {
  return Sprintf(R"({"kind":"offer","to":"%s","payload":{"type":"offer","sdp":"%s"}})", to, sdp);
}

// A connection to the server whose receive buffer holds a few kilobytes, so that what the server
// sends it backs up at once when it does not read.
std::shared_ptr<net::Conn> DialSmallBuffer(Env& env) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  base::Result<net::AddrPort> addr = net::AddrPort::Parse(env.host());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr->Port());
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  base::Result<std::shared_ptr<net::SocketConn>> conn = net::FromFd(fd);
  return conn ? *conn : nullptr;
}

// A greeted signaling socket whose receive buffer holds a few kilobytes, so that a device that
// stops reading backs its messages up on the server at once.
base::Result<std::shared_ptr<http::WebSocket>> ConnectSmallBuffer(Env& env, const std::string& token,
                                                                  const std::string& device,
                                                                  const Identity& id) {
  std::shared_ptr<net::Conn> conn = DialSmallBuffer(env);
  if (!conn) return base::Fail(base::NewError("connect failed"));
  http::Request req;
  req.url = http::URL::Parse(env.url() + "/v1/signal").value();
  req.header.Set("Upgrade", "websocket");
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Sec-WebSocket-Key", base::text::Base64Encode(std::string(16, 'k')));
  req.header.Set("Sec-WebSocket-Version", "13");
  req.header.Set("Authorization", "Bearer " + token);
  if (base::Error err = http::WriteRequest(*conn, req)) return base::Fail(err);
  base::Result<http::RawResponse> raw = http::ReadResponse(conn);
  if (!raw) return base::Fail(raw.error());
  if (raw->response.status != 101) return base::Fail(base::NewError("upgrade refused"));
  auto ws = std::make_shared<http::WebSocket>(raw->conn, http::WebSocket::Role::kClient, 32768);
  int64_t at = base::UnixMilli(env.clock().Now()) / 1000;
  if (base::Error err = SendText(*ws, env.Hello(token, device, id, at))) return base::Fail(err);
  base::Result<json::Json> ready = Next(*ws);
  if (!ready || ready->value("kind", "") != "ready") return base::Fail(base::NewError("no ready"));
  return ws;
}


// Release downloads that devices do not read hold no thread for the half hour a write may take:
// the file goes out as each device takes it, and one that reads at last gets all of it.
TEST(ControlLimits, DownloadsNobodyReadsHoldNoThread) {
  std::string dir = (std::filesystem::temp_directory_path() / "control-dl.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::filesystem::create_directory(dir + "/dl");
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir + "/dl/big", std::ios::binary) << big;
  {
    Env env([&](ServerConfig& c) { c.release_dir = dir + "/dl"; });
    ASSERT_EQ(env.Call("GET", "/v1/whoami").status, 200);
    const int before = base::testutil::ThreadsOf();
    std::vector<std::shared_ptr<net::Conn>> stalled;
    for (int i = 0; i < 50; ++i) {
      auto c = DialSmallBuffer(env);
      ASSERT_TRUE(c);
      ASSERT_FALSE(c->Write(std::string_view("GET /dl/big HTTP/1.1\r\nHost: x\r\n\r\n")));
      stalled.push_back(c);
    }
    // The requests' tasks end once their answers are handed to the connection watcher; a
    // download that held its thread would hold it for the half hour.
    EXPECT_TRUE(Eventually([&] { return base::testutil::ThreadsOf() - before < 20; }))
        << "threads for 50 stalled downloads: " << base::testutil::ThreadsOf() - before;
    EXPECT_EQ(env.Call("GET", "/v1/whoami").status, 200);
    (void)stalled[0]->SetReadDeadline(base::RealClock().Now() + 60s);
    base::Result<http::RawResponse> resp = http::ReadResponse(stalled[0]);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->response.status, 200);
    base::Result<std::string> body = http::ReadBody(resp->response);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_TRUE(*body == big) << body->size() << " bytes of " << big.size();
  }
  std::filesystem::remove_all(dir);
}

int HandshakeStatus(const base::Result<std::shared_ptr<http::WebSocket>>& ws) {
  if (ws) return 101;
  const auto* refused = base::As<http::HandshakeError>(ws.error());
  return refused ? refused->status() : -1;
}

// --- Signaling ------------------------------------------------------------------------------

// Sixteen devices that never read, flooded with large offers, back up only their own sockets:
// an unrelated account's offer goes through while all sixteen are still connected with bytes
// waiting for them. Past the outbox's bound, or once bytes have waited too long, such a socket is
// dropped, so what waits for them stays bounded.
TEST(ControlLimits, SlowReadersHoldUpNobodyElse) {
  Env env([](ServerConfig& c) { c.hub.outbox_limit = 512 * 1024; });
  Hub& hub = env.server().hub();
  std::string ann = env.NewAccount("ann@example.test");
  Identity is;
  std::string sender = env.Register(ann, "sender", is);
  auto ws = env.Connect(ann, sender, is);
  ASSERT_TRUE(ws);
  constexpr int kStalled = 16;
  std::vector<std::unique_ptr<Identity>> ids;
  std::vector<std::string> stalled;
  std::vector<std::shared_ptr<http::WebSocket>> sockets;
  for (int i = 0; i < kStalled; ++i) {
    ids.push_back(std::make_unique<Identity>());
    stalled.push_back(env.Register(ann, Sprintf("stalled%d", i), *ids.back()));
    auto s = ConnectSmallBuffer(env, ann, stalled.back(), *ids.back());
    ASSERT_TRUE(s) << s.error().Message();
    sockets.push_back(*s);
  }
  std::string big(30000, 'x');
  for (const std::string& to : stalled) {
    for (int n = 0; hub.Queued(to) == 0; n += 16) {
      ASSERT_LT(n, 400) << "the kernel took more than 12 MB for one device";
      for (int k = 0; k < 16; ++k) ASSERT_FALSE(SendText(**ws, Offer(to, big)));
      // A round trip on the sender's socket: the offers before it have been relayed.
      ASSERT_FALSE(SendText(**ws, R"({"kind":"tunnel_check","about":"dnobody"})"));
      ASSERT_TRUE(NextOf(**ws, "tunnel_absent"));
    }
  }

  std::string bob = env.NewAccount("bob@example.test");
  Identity ix, iy;
  std::string x = env.Register(bob, "x", ix), y = env.Register(bob, "y", iy);
  auto wx = env.Connect(bob, x, ix);
  auto wy = env.Connect(bob, y, iy);
  ASSERT_TRUE(wx && wy);
  ASSERT_FALSE(SendText(**wx, Offer(y, "v=0")));
  auto got = NextOf(**wy, "offer");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["from"], x);
  for (const std::string& to : stalled) {
    EXPECT_TRUE(hub.Online(to)) << to;
    EXPECT_GT(hub.Queued(to), 0u) << to;
    EXPECT_LE(hub.Queued(to), 512u * 1024) << to;
  }

  // One that keeps being flooded passes the bound and is dropped.
  for (int n = 0; hub.Online(stalled[0]); ++n) {
    ASSERT_LT(n, 100);
    ASSERT_FALSE(SendText(**ws, Offer(stalled[0], big)));
    ASSERT_FALSE(SendText(**ws, R"({"kind":"tunnel_check","about":"dnobody"})"));
    ASSERT_TRUE(NextOf(**ws, "tunnel_absent"));
  }
  // The others are dropped once their bytes have waited past the limit; the sender, which
  // reads, stays.
  env.vclock().Advance(11s);
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& to : stalled)
      if (hub.Online(to)) return false;
    return true;
  }));
  EXPECT_TRUE(hub.Online(x));
  EXPECT_TRUE(hub.Online(sender));
}

// Allocations made on this thread while counting is on, seen through the sanitizers' allocator
// hooks (present under ASan and TSan, where these tests run).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;
void CountMalloc(const volatile void*, size_t) {
  if (t_counting) ++t_allocations;
}
void IgnoreFree(const volatile void*) {}

// An envelope's payload is relayed, not read: the loops do not build it into a tree, so an
// envelope of thousands of tiny members costs them what a plain one does. It still arrives as it
// was sent, while another account's relays go on.
TEST(ControlLimits, PayloadsAreRelayedUnread) {
  std::string heavy = "{";
  for (int i = 0; heavy.size() < 32000; ++i) {
    if (i > 0) heavy += ',';
    heavy += Sprintf(R"("k%d":%d)", i, i);
  }
  heavy += '}';
  if (__sanitizer_install_malloc_and_free_hooks == nullptr ||
      !__sanitizer_install_malloc_and_free_hooks(CountMalloc, IgnoreFree)) {
    GTEST_SKIP() << "needs a sanitizer's allocator hooks to count allocations";
  }
  auto allocations = [](const std::string& text) {
    t_allocations = 0;
    t_counting = true;
    Result<std::string> out = RelayedEnvelope(text, "dsender", 1700000000000);
    t_counting = false;
    EXPECT_TRUE(out) << out.error().Message();
    return t_allocations;
  };
  size_t plain = allocations(Offer("dpeer", "v=0"));
  size_t thousands = allocations(R"({"kind":"offer","to":"dpeer","payload":)" + heavy + "}");
  EXPECT_LT(thousands, plain + 40) << "a plain envelope took " << plain;

  Env env;
  std::string ann = env.NewAccount("ann@example.test");
  std::string bob = env.NewAccount("bob@example.test");
  Identity ia, ib, ic, id;
  std::string a = env.Register(ann, "a", ia), b = env.Register(ann, "b", ib);
  std::string c = env.Register(bob, "c", ic), d = env.Register(bob, "d", id);
  auto wa = env.Connect(ann, a, ia), wb = env.Connect(ann, b, ib);
  auto wc = env.Connect(bob, c, ic), wd = env.Connect(bob, d, id);
  ASSERT_TRUE(wa && wb && wc && wd);
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"offer","to":"%s","payload":%s})", b, heavy)));
  }
  ASSERT_FALSE(SendText(**wc, Offer(d, "v=0")));
  auto theirs = NextOf(**wd, "offer");
  ASSERT_TRUE(theirs) << theirs.error().Message();
  EXPECT_EQ((*theirs)["payload"]["sdp"], "v=0");
  for (int i = 0; i < 20; ++i) {
    auto got = NextOf(**wb, "offer");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)["payload"].size(), json::Parse(heavy)->size());
  }
}

// The server accepts a message of up to 32768 bytes, but a device reads no more than that
// either: an offer that the relay's stamps would take past it is refused to its sender, and the
// peer, which would have had to drop its socket, hears nothing of it.
TEST(ControlLimits, RelayTooLargeForThePeerIsRefusedToTheSender) {
  Env env;
  std::string token = env.NewAccount("ann@example.test");
  Identity ia, ib;
  std::string a = env.Register(token, "a", ia), b = env.Register(token, "b", ib);
  auto wa = env.Connect(token, a, ia);
  auto wb = env.Connect(token, b, ib);
  ASSERT_TRUE(wa && wb);
  ASSERT_TRUE(NextOf(**wa, "directory_changed"));
  std::string text = Offer(b, "");
  text = Offer(b, std::string(kMaxEnvelope - text.size(), 's'));
  ASSERT_EQ(text.size(), kMaxEnvelope);
  ASSERT_FALSE(SendText(**wa, text));
  auto err = Next(**wa);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["kind"], "error");
  EXPECT_EQ((*err)["about"], b);
  EXPECT_THAT((*err)["reason"].get<std::string>(), ::testing::HasSubstr("too large"));

  ASSERT_FALSE(SendText(**wa, Offer(b, "v=0")));
  auto offer = Next(**wb);
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ((*offer)["payload"]["sdp"], "v=0");
  EXPECT_TRUE(env.server().hub().Online(b));
}

// Repair floors are kept per device pair: an id no device can have keeps nothing, a device and
// an account hold a bounded number (a claim past it is answered with an error about that peer,
// which ends the device's claim), and a device's floors leave with it.
TEST(ControlLimits, RepairFloorsAreBoundedAndLeaveWithTheirDevice) {
  Env env([](ServerConfig& c) {
    c.hub.max_floors_per_device = 8;
    c.hub.max_floors_per_account = 12;
  });
  Hub& hub = env.server().hub();
  std::string token = env.NewAccount("ann@example.test");
  Identity ia, ib;
  std::string a = env.Register(token, "a", ia), b = env.Register(token, "b", ib);
  auto wa = env.Connect(token, a, ia);
  ASSERT_TRUE(wa);

  auto next_answer = [](http::WebSocket& ws) -> std::string {
    while (true) {
      auto m = Next(ws);
      if (!m) return "";
      std::string kind = (*m)["kind"];
      if (kind != "directory_changed") return kind;
    }
  };
  auto claims = [&](http::WebSocket& ws, int from, int n) {
    std::map<std::string, int> answers;
    for (int i = from; i < from + n; ++i) {
      std::string peer = Sprintf("d%016d", i);
      EXPECT_FALSE(SendText(ws, Sprintf(R"({"kind":"repair_claim","to":"%s","about":"%s"})", peer, peer)));
      ++answers[next_answer(ws)];
    }
    return answers;
  };

  auto first = claims(**wa, 0, 40);
  EXPECT_EQ(first["repair_floor"], 8);
  EXPECT_EQ(first["error"], 32);
  // An id longer than any device's keeps nothing and gets no answer; the check after it shows
  // that it was read.
  std::string huge(15000, 'z');
  ASSERT_FALSE(SendText(**wa, Sprintf(R"({"kind":"repair_claim","to":"%s","about":"%s"})", huge, huge)));
  ASSERT_FALSE(SendText(**wa, R"({"kind":"tunnel_check","about":"dnobody"})"));
  EXPECT_EQ(next_answer(**wa), "tunnel_absent");
  EXPECT_EQ(hub.FloorCount(), 8u);

  auto wb = env.Connect(token, b, ib);
  ASSERT_TRUE(wb);
  auto second = claims(**wb, 100, 10);
  EXPECT_EQ(second["repair_floor"], 4);  // the account's twelve are taken
  EXPECT_EQ(hub.FloorCount(), 12u);

  (void)(*wa)->CloseNow();
  EXPECT_TRUE(Eventually([&] { return hub.FloorCount() == 4; }));
  (void)(*wb)->CloseNow();
  EXPECT_TRUE(Eventually([&] { return hub.FloorCount() == 0; }));
}

// One account cannot take every socket: it holds a bounded number of devices and of signaling
// sockets, and sockets from one address that have not said hello are bounded too, while their
// time to say it runs on.
TEST(ControlLimits, OneAccountCannotTakeEverySocket) {
  Env env([](ServerConfig& c) {
    c.max_devices_per_account = 3;
    c.hub.max_sockets_per_account = 4;
    c.hub.max_waiting_per_address = 2;
  });
  Hub& hub = env.server().hub();
  std::string ann = env.NewAccount("ann@example.test");
  std::string bob = env.NewAccount("bob@example.test");
  Identity ids[4];
  std::string devs[3];
  for (int i = 0; i < 3; ++i) {
    devs[i] = env.Register(ann, Sprintf("d%d", i), ids[i]);
    ASSERT_FALSE(devs[i].empty());
  }
  Answer fourth = env.Call("POST", "/v1/devices", ann,
                           Sprintf(R"({"device_type":"LINUX","name":"d3","fingerprint":"%s"})",
                                   ids[3].fingerprint()));
  EXPECT_EQ(fourth.status, 403) << fourth.body;

  // Two sockets that say nothing wait; a third from the same address is refused, whoever's.
  auto quiet1 = env.Dial(ann);
  auto quiet2 = env.Dial(ann);
  ASSERT_TRUE(quiet1 && quiet2);
  EXPECT_EQ(HandshakeStatus(env.Dial(bob)), 429);
  // Their time runs out (on the server's clock), and the address may open sockets again.
  env.vclock().Advance(11s);
  EXPECT_FALSE(Next(**quiet1));
  EXPECT_FALSE(Next(**quiet2));
  EXPECT_TRUE(Eventually([&] { return hub.Sockets() == 0; }));

  // Ann's three devices and one more socket make four; a fifth of hers is refused, Bob's not.
  std::vector<std::shared_ptr<http::WebSocket>> up;
  for (int i = 0; i < 3; ++i) {
    auto ws = env.Connect(ann, devs[i], ids[i]);
    ASSERT_TRUE(ws);
    up.push_back(*ws);
  }
  auto fourth_socket = env.Dial(ann);
  ASSERT_TRUE(fourth_socket);
  EXPECT_EQ(HandshakeStatus(env.Dial(ann)), 429);
  Identity ib;
  std::string bobs = env.Register(bob, "b", ib);
  EXPECT_TRUE(env.Connect(bob, bobs, ib));
  EXPECT_EQ(env.Call("GET", "/v1/devices", bob).status, 200);
}

// --- TURN credentials -----------------------------------------------------------------------

// A credential names its device, so a member gets one for their own devices only, even in an
// organisation where the others' devices are listed to them.
TEST(ControlLimits, TurnCredentialsOnlyForOwnDevices) {
  Env env([](ServerConfig& c) {
    c.turn_secret = "s3cret";
    c.turn_uris = {"turn:127.0.0.1:3478?transport=udp"};
  });
  std::string ann = env.NewAccount("ann@example.test");
  std::string bob = env.NewAccount("bob@example.test");
  std::string code = env.Call("POST", "/v1/join-links", ann, R"({"name":"Acme","role":"member"})")
                         .json.value("code", "");
  Answer joined = env.Call("POST", "/v1/join", bob, Body({{"code", code}}));
  ASSERT_EQ(joined.status, 200) << joined.body;
  std::string acme = joined.json["account_id"];
  std::string req = env.Call("GET", "/v1/join-requests", ann).json["requests"][0]["request_id"];
  ASSERT_EQ(env.Call("POST", "/v1/join-requests/" + req + "/approve", ann).status, 204);
  auto switch_to = [&](const std::string& token) {
    return env.Call("POST", "/v1/seats/switch", token,
                    Body({{"device_id", ""}, {"device_label", ""}, {"account_id", acme}}))
        .json.value("token", "");
  };
  std::string ann_acme = switch_to(ann), bob_acme = switch_to(bob);
  Identity ia, ib;
  std::string anns = env.Register(ann_acme, "admin-box", ia);
  std::string bobs = env.Register(bob_acme, "member-box", ib);
  ASSERT_EQ(env.Call("GET", "/v1/devices", bob_acme).json["devices"].size(), 2u);

  auto cred = [&](const std::string& token, const std::string& device) {
    return env.Call("GET", "/v1/turn-credentials?device_id=" + device, token);
  };
  EXPECT_EQ(cred(bob_acme, bobs).status, 200);
  EXPECT_EQ(cred(ann_acme, anns).status, 200);
  Answer theirs = cred(bob_acme, anns);
  EXPECT_EQ(theirs.status, 403) << theirs.body;
  EXPECT_FALSE(theirs.json.contains("username"));
  EXPECT_EQ(cred(ann_acme, bobs).status, 403);  // an admin's credential would name Bob's too
}

// --- Sign-in ----------------------------------------------------------------------------------

// Every refused sign-in costs the same one derivation, whether the e-mail is unknown, has a
// wrong password or has no password at all (a Google account): the time of the answer tells
// nothing about which e-mails have accounts.
TEST(ControlLimits, EveryRefusedSignInCostsOneDerivation) {
  Env env;
  env.NewAccount("ann@example.test");
  ASSERT_TRUE(env.server().store().CreateUser("gail@example.test", "", 0));
  struct Case {
    std::string what, email, password;
    int status;
  } cases[] = {
      {"unknown e-mail", "nobody@example.test", "password1", 401},
      {"wrong password", "ann@example.test", "password2", 401},
      {"account without a password", "gail@example.test", "password1", 401},
      {"right password", "ann@example.test", "password1", 200},
  };
  for (const Case& c : cases) {
    int64_t before = PasswordDerivations();
    Answer a = env.Call("POST", "/v1/login", "",
                        Body({{"email", c.email}, {"password", c.password}, {"device_label", "t"}}));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(PasswordDerivations() - before, 1) << c.what;
  }
}

// Derivations run on the server's few password threads, however many sign-ins arrive at once.
TEST(ControlLimits, DerivationsRunOnABoundedPool) {
  Env env([](ServerConfig& c) {
    c.password_threads = 1;
    c.password_cost = 20000;  // long enough for the sign-ins to overlap
  });
  (void)TakeMostDerivationsAtOnce();
  std::vector<std::thread> logins;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i) {
    logins.emplace_back([&, i] {
      Answer a = env.Call("POST", "/v1/login", "",
                          Body({{"email", Sprintf("u%d@example.test", i)},
                                {"password", "password1"},
                                {"device_label", "t"}}));
      if (a.status == 401) ++refused;
    });
  }
  for (auto& t : logins) t.join();
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(TakeMostDerivationsAtOnce(), 1);
}

// Failures repeated for one e-mail, or from one address, are slowed down: past a few, each one
// doubles the wait before the next try, during which even the right password is not tried.
TEST(ControlLimits, RepeatedFailedSignInsAreSlowed) {
  Env env;
  env.NewAccount("ann@example.test");
  auto login = [&](const std::string& email, const std::string& password) {
    return env.Call("POST", "/v1/login", "",
                    Body({{"email", email}, {"password", password}, {"device_label", "t"}}));
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login("ann@example.test", "wrong-one").status, 401) << i;
  int64_t before = PasswordDerivations();
  Answer slowed = login("ANN@example.test", "password1");
  EXPECT_EQ(slowed.status, 429) << slowed.body;
  EXPECT_EQ(PasswordDerivations(), before);
  env.vclock().Advance(1s);
  EXPECT_EQ(login("ann@example.test", "password1").status, 200);

}

TEST(ControlLimits, RepeatedFailedSignInsFromOneAddressAreSlowed) {
  Env env;
  env.NewAccount("ann@example.test");
  auto login = [&](const std::string& email, const std::string& password) {
    return env.Call("POST", "/v1/login", "",
                    Body({{"email", email}, {"password", password}, {"device_label", "t"}}));
  };
  for (int i = 0; i < 21; ++i) EXPECT_EQ(login(Sprintf("x%d@example.test", i), "p").status, 401) << i;
  EXPECT_EQ(login("other@example.test", "p").status, 429);
  EXPECT_EQ(login("ann@example.test", "password1").status, 429);
  env.vclock().Advance(16min);  // failures are forgotten after a quiet while
  EXPECT_EQ(login("ann@example.test", "password1").status, 200);
}

// Sign-ins sent at once get no more tries than sign-ins sent one after another: of many guesses
// at one e-mail sent together, the few that are free and the one that starts the wait are
// tried, the rest refused untried, and another account's sign-in meanwhile goes through.
TEST(ControlLimits, SignInsSentAtOnceGetNoMoreTries) {
  Env env([](ServerConfig& c) { c.password_cost = 100000; });  // long enough to overlap
  env.NewAccount("ann@example.test");
  env.NewAccount("bob@example.test");
  auto login = [&](const std::string& email, const std::string& password) {
    return env.Call("POST", "/v1/login", "",
                    Body({{"email", email}, {"password", password}, {"device_label", "t"}}));
  };
  int64_t before = PasswordDerivations();
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> guesses;
  for (int i = 0; i < 66; ++i) {
    guesses.emplace_back([&, i] {
      int status = login("ann@example.test", Sprintf("guess-%d", i)).status;
      std::lock_guard lk(mu);
      ++statuses[status];
    });
  }
  Answer bob = login("bob@example.test", "password1");
  for (auto& t : guesses) t.join();
  EXPECT_EQ(bob.status, 200) << bob.body;
  EXPECT_EQ(statuses[401], 6);
  EXPECT_EQ(statuses[429], 60);
  EXPECT_EQ(PasswordDerivations() - before, 7);
}

// Sign-ups from one address are slowed as failed sign-ins are, and they cannot crowd sign-ins out
// of the password work: a burst of them from one address leaves a sign-in from another its turn.
TEST(ControlLimits, SignUpsAreSlowedPerAddressAndLeaveSignInsTheirTurn) {
  {
    Env env;
    auto signup = [&](const std::string& source, int i) {
      return env.CallFrom(
          source, "POST", "/v1/signup", "",
          Body({{"email", Sprintf("u%d@example.test", i)}, {"password", "password1"}}));
    };
    for (int i = 0; i < 21; ++i) ASSERT_EQ(signup("127.0.0.2", i).status, 201) << i;
    Answer slowed = signup("127.0.0.2", 21);
    EXPECT_EQ(slowed.status, 429) << slowed.body;
    EXPECT_EQ(slowed.json.value("error", ""),
              "too many sign-ups from this address; try again in 1s");
    EXPECT_EQ(signup("127.0.0.3", 22).status, 201);
    env.vclock().Advance(1s);
    EXPECT_EQ(signup("127.0.0.2", 23).status, 201);
  }
  // A derivation takes a tenth of a second or more, so that what is served before what shows.
  Env env([](ServerConfig& c) {
    c.password_cost = 400000;
    c.password_threads = 1;
    c.free_signups_per_address = 1000;
  });
  env.NewAccount("ann@example.test");
  std::atomic<int> created{0}, busy{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 70; ++i) {
    burst.emplace_back([&, i] {
      int status =
          env.CallFrom("127.0.0.2", "POST", "/v1/signup", "",
                       Body({{"email", Sprintf("x%d@example.test", i)}, {"password", "password1"}}))
              .status;
      (status == 201 ? created : busy) += 1;
    });
  }
  // The burst has filled whatever queue it may by now.
  std::this_thread::sleep_for(200ms);
  const int at_ann = created.load();
  Answer ann = env.Call(
      "POST", "/v1/login", "",
      Body({{"email", "ann@example.test"}, {"password", "password1"}, {"device_label", "t"}}));
  const int before_ann = created.load();
  for (auto& t : burst) t.join();
  EXPECT_EQ(ann.status, 200) << ann.body;
  // The sign-in took its turn after a sign-up or two (the one being derived, one served in turn,
  // and one whose answer was still on its way when the sign-in was sent), not after the burst;
  // most of the burst was refused at once rather than queued. Counted from the sign-in's start:
  // how many were served before it depends on how fast this machine derives.
  EXPECT_LE(before_ann - at_ann, 3) << at_ann << " served before the sign-in was sent";
  EXPECT_GT(busy.load(), 50);
  EXPECT_EQ(created + busy, 70);
}

// Clients of one IPv6 /64 are one address to the bounds, however many of its addresses they
// use: their sign-ups are slowed together, while another /64's go through.
TEST(ControlLimits, IPv6ClientsCountByTheirSlash64) {
  std::vector<std::string> remotes;
  for (int i = 1; i <= 22; ++i) remotes.push_back(Sprintf("[2001:db8:1:2::%x]:40000", i));
  remotes.push_back("[2001:db8:1:3::1]:40000");
  Env env(nullptr, true, [&](std::shared_ptr<net::Listener> l) -> std::shared_ptr<net::Listener> {
    return std::make_shared<net::testutil::AddressedListener>(std::move(l), remotes);
  });
  auto signup = [&](int i) {
    // A connection of its own each, so that each shows the next address.
    return env.CallFrom("127.0.0.1", "POST", "/v1/signup", "",
                        Body({{"email", Sprintf("v%d@example.test", i)}, {"password", "password1"}}));
  };
  for (int i = 0; i < 21; ++i) ASSERT_EQ(signup(i).status, 201) << i;
  Answer slowed = signup(21);
  EXPECT_EQ(slowed.status, 429) << slowed.body;
  EXPECT_EQ(slowed.json.value("error", ""),
            "too many sign-ups from this address; try again in 1s");
  EXPECT_EQ(signup(22).status, 201);
}

// What the server keeps about failed sign-ins is bounded in bytes: an e-mail no account can have
// (longer than 254 bytes) is refused before anything is counted, and records whose time has
// passed are dropped when the next attempt comes, not only when their own key comes back.
TEST(ControlLimits, FailedSignInRecordsStayBounded) {
  Env env;
  Passwords& passwords = env.server().passwords();
  auto login = [&](const std::string& email) {
    return env.Call("POST", "/v1/login", "",
                    Body({{"email", email}, {"password", "password1"}, {"device_label", "t"}}));
  };
  Answer huge = login(std::string(60 * 1024, 'a') + "@example.test");
  EXPECT_EQ(huge.status, 400) << huge.body;
  EXPECT_EQ(huge.json.value("error", ""), "that is not an email address");
  EXPECT_EQ(passwords.RecordCount(), 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login(Sprintf("x%d@example.test", i)).status, 401);
  EXPECT_EQ(passwords.RecordCount(), 11u);  // ten e-mails and the address
  env.vclock().Advance(16min);
  EXPECT_EQ(login("y@example.test").status, 401);
  EXPECT_EQ(passwords.RecordCount(), 2u);
}

// --- Google sign-in stand-in ------------------------------------------------------------------

// What a flow keeps until its exchange is bounded in size, and so is the number of flows: the
// oldest makes room for a new one.
TEST(ControlLimits, GoogleFlowsAreBounded) {
  Env env([](ServerConfig& c) {
    c.google_email = "gail@example.test";
    c.max_google_flows = 16;
  });
  std::string verifier = base::text::Base64RawURLEncode(std::string(32, 'v'));
  std::string challenge =
      base::text::Base64RawURLEncode(base::text::HexDecode(Digest(verifier)).value());
  http::Client client;
  auto start = [&](std::string challenge, std::string redirect, std::string state) {
    http::Values q;
    q.Add("code_challenge", challenge);
    q.Add("code_challenge_method", "S256");
    q.Add("redirect_uri", redirect);
    q.Add("state", state);
    http::Request req;
    req.url = http::URL::Parse(env.url() + "/auth/google/start?" + q.Encode()).value();
    auto resp = client.Do(req);
    if (!resp) return std::make_pair(-1, std::string());
    std::string code;
    if (auto back = http::URL::Parse(resp->header.Get("Location"))) code = back->Query().Get("code");
    (void)http::ReadBody(*resp);
    return std::make_pair(resp->status, code);
  };
  std::string loopback = "http://127.0.0.1:9/cb";
  EXPECT_EQ(start(challenge + "A", loopback, "s").first, 400);
  EXPECT_EQ(start(std::string(780 * 1024 / 2, 'A'), loopback, "s").first, 400);
  EXPECT_EQ(start(challenge, loopback + "?" + std::string(600, 'q'), "s").first, 400);
  EXPECT_EQ(start(challenge, loopback, std::string(600, 's')).first, 400);

  auto [status, oldest] = start(challenge, loopback, "s");
  ASSERT_EQ(status, 302);
  std::string newest;
  for (int i = 0; i < 20; ++i) {
    auto [st, code] = start(challenge, loopback, "s");
    ASSERT_EQ(st, 302);
    newest = code;
  }
  EXPECT_EQ(env.server().GoogleFlowCount(), 16u);
  auto exchange = [&](const std::string& code) {
    return env.Call("POST", "/v1/login/google", "",
                    Body({{"code", code}, {"code_verifier", verifier}, {"redirect_uri", loopback},
                          {"device_label", "t"}}))
        .status;
  };
  EXPECT_EQ(exchange(oldest), 401);
  EXPECT_EQ(exchange(newest), 200);
}

// --- Operator files -------------------------------------------------------------------------

// A release manifest named by mistake as a FIFO or a device is refused at once, not waited on
// or read without end.
TEST(ControlLimits, OperatorFilesMustBeRegular) {
  std::string dir = (std::filesystem::temp_directory_path() / "ctlfiles.XXXXXX").string();
  dir = mkdtemp(dir.data());
  std::string fifo = dir + "/manifest.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string key = dir + "/release.pem";
  {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FILE* f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(k);
  }
  for (const std::string& manifest : {fifo, std::string("/dev/zero")}) {
    ServerConfig cfg;
    cfg.data_dir = dir + "/data";
    cfg.password_cost = 1000;
    cfg.release_key = key;
    cfg.release_manifest = manifest;
    base::VirtualClock clock;
    auto s = ControlServer::New(cfg, clock, base::Logger("control", base::NullSink()));
    ASSERT_FALSE(s) << manifest;
    EXPECT_TRUE(base::Is(s.error(), base::kErrNotRegularFile)) << s.error().Message();
  }
  for (const std::string& k : {fifo, std::string("/dev/zero")}) {
    auto signer = ReleaseSigner::Load(k);
    ASSERT_FALSE(signer) << k;
    EXPECT_TRUE(base::Is(signer.error(), base::kErrNotRegularFile)) << signer.error().Message();
  }
  std::filesystem::remove_all(dir);
}

// --- Required parameters --------------------------------------------------------------------

TEST(ControlLimits, MissingRequiredParametersAreNamed) {
  Env env([](ServerConfig& c) {
    c.google_email = "gail@example.test";
    c.turn_secret = "s3cret";
    c.turn_uris = {"turn:127.0.0.1:3478?transport=udp"};
  });
  std::string token = env.NewAccount("ann@example.test");
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* missing;
  } cases[] = {
      {"POST", "/v1/signup", R"({"password":"password1"})", "email"},
      {"POST", "/v1/signup", R"({"email":"x@example.test"})", "password"},
      {"POST", "/v1/login", R"({"password":"password1"})", "email"},
      {"POST", "/v1/login", R"({"email":"ann@example.test","password":""})", "password"},
      {"POST", "/v1/devices", R"({"device_type":"LINUX","fingerprint":"AB"})", "name"},
      {"POST", "/v1/devices", R"({"device_type":"LINUX","name":"x"})", "fingerprint"},
      {"POST", "/v1/devices", R"({"name":"x","fingerprint":"AB"})", "device_type"},
      {"GET", "/v1/turn-credentials", "", "device_id"},
      {"POST", "/v1/join", "{}", "code"},
      {"POST", "/v1/join/peek", "{}", "code"},
      {"POST", "/v1/join-links", R"({"name":"Acme"})", "role"},
      {"POST", "/v1/me/password", R"({"password":"password2"})", "current_password"},
      {"POST", "/v1/login/google", R"({"code_verifier":"v","redirect_uri":"http://127.0.0.1/"})",
       "code"},
  };
  for (const Case& c : cases) {
    Answer a = env.Call(c.method, c.path, token, c.body);
    EXPECT_EQ(a.status, 400) << c.path << " " << a.body;
    EXPECT_EQ(a.json.value("error", ""), Sprintf("%s is required", c.missing)) << c.path;
  }
  http::Client client;
  http::Request req;
  req.url = http::URL::Parse(env.url() + "/auth/google/start?code_challenge_method=S256").value();
  auto resp = client.Do(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 400);
  EXPECT_THAT(http::ReadBody(*resp).value_or(""), ::testing::HasSubstr("code_challenge is required"));
}

}  // namespace
}  // namespace vantrel::controlserver
