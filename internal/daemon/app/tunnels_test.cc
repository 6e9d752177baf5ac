// Two devices in one process, each with its own tunnel registry, over two real peer connections
// on loopback: one dials through the daemon's dial function, the other answers through the
// daemon's answering, and the registered tunnel carries a tcp1: stream and reaches a door.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/app/calls.h"
#include "internal/daemon/app/diag_exchange.h"
#include "internal/daemon/app/doors_testutil.h"
#include "internal/daemon/app/twin_devices_testing.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/peerlink/peerlink.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/proxy/tunnel.h"
#include "internal/daemon/proxy/uses.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using twintest::device;

// The door of the answering device: a TCP server that greets and hangs up.
class GreetingDoor final : public proxy::Doors {
 public:
  explicit GreetingDoor(std::string address) : address_(std::move(address)) {}
  base::Result<std::shared_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                      const std::string& door,
                                                      const std::string&,
                                                      const std::string&) override {
    if (door != "greeter") return base::Fail(base::NewError("no such door"));
    return base::net::Dial(ctx, "tcp", address_);
  }

 private:
  const std::string address_;
};

std::string hex(const std::array<uint8_t, 32>& d) {
  std::string out;
  for (uint8_t b : d) out += base::Sprintf("%02x", b);
  return out;
}

struct sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(ctx); }
  void add(std::span<const uint8_t> p) { EVP_DigestUpdate(ctx, p.data(), p.size()); }
  std::string done() {
    std::array<uint8_t, 32> d{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, d.data(), &n);
    return hex(d);
  }
};

TEST(Tunnels, TwoRegistriesOverRealPeerConnectionsCarryAStreamAndReachADoor) {
  const fs::path tmp = fs::temp_directory_path() / ("vantrel-tunnels-" + std::to_string(getpid()));
  twintest::Twin twin(tmp);
  ASSERT_TRUE(twin.ok);
  device& b = twin.b;

  // What b serves: targets on this machine, and one door.
  auto greeter = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(greeter);
  auto greeting = base::Go("greeter", [l = *greeter] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>("hello through the door"), 22));
      (void)(*c)->Close();
    }
  });
  b.conns->Admit = [](const base::Context&, const std::string&, const proxy::Ask&) {
    return proxy::Admission{"", true};
  };
  b.conns->OfferOf = [](const proxy::Ask& ask) { return std::string(proxy::DoorOffer(ask.door)); };
  b.conns->AllowLocalTargets = true;
  b.conns->Doors = std::make_shared<GreetingDoor>((*greeter)->LocalAddr().String());

  // The sink at the end of the tcp1: stream: hashes what arrives.
  constexpr size_t kTotal = 100 << 20;
  auto sink = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(sink);
  std::string sink_hash;
  size_t sink_got = 0;
  auto sinking = base::Go("sink", [&, l = *sink] {
    auto c = l->Accept();
    if (!c) return;
    sha256 h;
    std::vector<uint8_t> buf(256 << 10);
    while (sink_got < kTotal) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      h.add(std::span(buf.data(), *n));
      sink_got += *n;
    }
    sink_hash = h.done();
    (void)(*c)->Close();
  });

  // b answers calls as the daemon does; a dials through the daemon's dial function.
  const base::Context ctx = base::Background();
  auto dialled = twin.Dial();
  ASSERT_TRUE(dialled) << dialled.error().Message();
  std::shared_ptr<proxy::Tunnel> tunnel = *dialled;
  ASSERT_TRUE(base::testwait::Eventually([&] { return b.conns->Len() == 1; }));

  // 100 MB through a tcp1: stream, intact.
  auto ap = (*sink)->LocalAddr().IPPort();
  ASSERT_TRUE(ap);
  auto opened = tunnel->Open(ctx, proxy::Target{"127.0.0.1", ap->Port()});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto flow = proxy::AwaitStatusFlow(ctx, *opened);
  ASSERT_TRUE(flow) << flow.error().Message();
  std::shared_ptr<proxy::Stream> s = proxy::MaybeFlow(*opened, *flow);
  std::mt19937_64 rng(80);
  std::vector<uint8_t> chunk(64 << 10);
  sha256 sent;
  for (size_t done = 0; done < kTotal; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      const uint64_t r = rng();
      std::memcpy(chunk.data() + i, &r, 8);
    }
    sent.add(chunk);
    std::span<const uint8_t> rest(chunk);
    while (!rest.empty()) {
      auto n = s->Write(rest);
      ASSERT_TRUE(n) << n.error().Message();
      rest = rest.subspan(*n);
    }
  }
  sinking.Join();
  EXPECT_EQ(sink_got, kTotal);
  EXPECT_EQ(sink_hash, sent.done());
  (void)s->Close();

  // A door on b, reached through the same tunnel.
  auto door = tunnel->OpenDoor(ctx, "greeter");
  ASSERT_TRUE(door) << door.error().Message();
  std::string said;
  std::array<uint8_t, 256> buf{};
  while (said.size() < 22) {
    auto n = (*door)->Read(buf);
    if (!n || *n == 0) break;
    said.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ(said, "hello through the door");
  (void)(*door)->Close();

  twin.Stop();
  (void)(*greeter)->Close();
  greeting.Join();
  fs::remove_all(tmp);
}

// The doors of a device that answers as the daemon does, reached by another over real peer
// connections: the record exchange through the in-process door "diag", a mailbox registered on
// the answering device, and a door whose offer is off.
TEST(Tunnels, DoorStreamsReachTheInProcessDoorsAndTheDoorServersOfTheOtherDevice) {
  const fs::path tmp = fs::temp_directory_path() / ("vantrel-doors-" + std::to_string(getpid()));
  twintest::Twin twin(tmp);
  ASSERT_TRUE(twin.ok);
  device& b = twin.b;

  // b's daemon: recording on, a mailbox server registered, the files offer off.
  auto daemon_b = DoorsTestAccess::Make();
  daemon_b->Diag = diag::Recorder::New((tmp / "b").string(), [] { return std::string("dev-b"); }, true);
  auto table = sessreg::New([] { return std::optional<uid_t>(getuid()); });
  DoorsTestAccess::SetTable(*daemon_b, table);
  DoorsTestAccess::Offers(*daemon_b, false, false, false);
  const std::string box = (tmp / "b" / "box.sock").string();
  auto mailbox = base::net::Listen("unix", box);
  ASSERT_TRUE(mailbox) << mailbox.error().Message();
  auto echoing = base::Go("mailbox", [l = *mailbox] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      std::string line;
      uint8_t ch = 0;
      while ((*c)->Read(std::span<uint8_t>(&ch, 1)).value_or(0) == 1) {
        line.push_back(static_cast<char>(ch));
        if (ch == '\n') break;
      }
      (void)(*c)->Write(line);
      (void)(*c)->Close();
    }
  });
  ASSERT_FALSE(table->Register({.door = "chan-test", .address = box, .user = "someone"},
                               {.uid = getuid(), .pid = getpid()}));
  b.conns->Admit = [](const base::Context&, const std::string&, const proxy::Ask&) {
    return proxy::Admission{"", true};
  };
  b.conns->OfferOf = [](const proxy::Ask& ask) { return std::string(proxy::DoorOffer(ask.door)); };
  b.conns->Doors = DoorsTestAccess::Doors(*daemon_b);
  diag::Head about_a, about_c;
  about_a.kind = "ice";
  about_a.peer = "dev-a";
  about_c = about_a;
  about_c.peer = "dev-c";
  ASSERT_FALSE(daemon_b->Diag.Write(about_a));
  ASSERT_FALSE(daemon_b->Diag.Write(about_c));

  auto tunnel_made = twin.Dial();
  ASSERT_TRUE(tunnel_made) << tunnel_made.error().Message();
  std::shared_ptr<proxy::Tunnel> tunnel = *tunnel_made;
  const base::Context ctx;

  // a's daemon opens its door streams through that tunnel.
  auto daemon_a = DoorsTestAccess::Make();
  daemon_a->Diag = diag::Recorder::New((tmp / "a").string(), [] { return std::string("dev-a"); }, true);
  std::mutex mu;
  std::vector<event::Event> events;
  daemon_a->Events = [&](const event::Event& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  };
  DoorsTestAccess::SetOpenDoor(*daemon_a, [tunnel](const base::Context& c, const std::string&,
                                                   const std::string& door) {
    return tunnel->OpenDoor(c, door);
  });

  auto x = std::make_shared<diagExchanger>();
  x->exchange(*daemon_a, "dev-b");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "diag.exchanged");
    EXPECT_EQ(events[0].detail, "1");
  }
  const diag::Selection held = diag::ReadFile(daemon_a->Diag.Path());
  ASSERT_EQ(held.lines.size(), 1u);
  EXPECT_EQ(held.lines[0].head.by, "dev-b");
  EXPECT_EQ(held.lines[0].head.peer, "dev-a");

  // The mailbox hears who calls, as the tunnel authenticated it.
  auto s = daemon_a->openDoorStream(ctx, "dev-b", "chan-test");
  ASSERT_TRUE(s) << s.error().Message();
  std::string said;
  std::array<uint8_t, 256> buf{};
  while (said.find('\n') == std::string::npos) {
    auto n = (*s)->Read(buf);
    if (!n || *n == 0) break;
    said.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ(said, "{\"from\":\"dev-a\"}\n");
  (void)(*s)->Close();

  auto files = daemon_a->openDoorStream(ctx, "dev-b", "files");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(), "that device does not offer this");

  twin.Stop();
  (void)(*mailbox)->Close();
  echoing.Join();
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace vantrel::app
