// The loopback proxy's bind, the device lookup, the file page dials and admission on a daemon
// built by hand: a directory over an in-memory list, a door table, a recorded event stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "internal/daemon/app/admission.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/proxy/proxytest/twin.h"
#include "internal/daemon/registry/registrytest/fake_peer.h"

namespace vantrel::app {

struct AdmitTestAccess {
  static std::shared_ptr<Daemon> Make(base::Logger log) {
    auto d = std::make_shared<Daemon>(Daemon::Key());
    d->logger_ = std::move(log);
    d->who_->Set(self::Identity{"me", "", ""});
    return d;
  }
  static void Port(Daemon& d, int port) {
    std::lock_guard lk(d.proxy_mu_);
    d.proxy_port_ = port;
  }
  static void Exit(Daemon& d, const std::string& device) {
    std::lock_guard lk(d.proxy_mu_);
    d.exit_device_ = device;
  }
  static void OfferFiles(Daemon& d, bool on) {
    std::lock_guard lk(d.offer_mu_);
    d.offer_files_ = on;
  }
  static void Table(Daemon& d, std::shared_ptr<sessreg::Table> t) { d.door_table_ = std::move(t); }
  static void Inbound(Daemon& d, std::shared_ptr<proxy::Inbound> in) { d.inbound_ = std::move(in); }
  static void Serve(Daemon& d, const base::Context& ctx) { d.serveProxy(ctx, proxy::Opener()); }
  static base::Result<proxy::PeerName> Named(Daemon& d, const std::string& name) {
    return d.peerName(base::Background(), name);
  }
  static base::Result<std::shared_ptr<base::net::Conn>> OwnPage(Daemon& d,
                                                                std::string_view address) {
    return d.dialOwnFilePage(base::Background(), address);
  }
  static proxy::DialFunc Target(Daemon& d) { return d.dialTarget(); }
  static void Recheck(Daemon& d) { d.recheckInbound(); }
  static proxy::Admission Admits(Daemon& d, const std::string& peer, const proxy::Ask& ask) {
    return d.admits(base::Background(), peer, ask);
  }
  static bool KnowsWhy(Daemon& d, const std::string& peer) { return d.knowsWhy(peer); }
};

namespace {

using base::testwait::Eventually;
namespace fs = std::filesystem;

// The events a daemon emitted, by kind.
struct Recorder {
  mutable std::mutex mu;
  std::vector<event::Event> all;
  // Held by the sink: the proxy's task may emit after a test has let go of it.
  static event::Emit Sink(const std::shared_ptr<Recorder>& rec) {
    return [rec](const event::Event& e) {
      std::lock_guard lk(rec->mu);
      rec->all.push_back(e);
    };
  }
  std::vector<event::Event> Of(std::string_view kind) const {
    std::lock_guard lk(mu);
    std::vector<event::Event> out;
    for (const auto& e : all) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
};

// An account's device list that a test changes; the directory cache reads it.
struct Account {
  std::mutex mu;
  directory::DeviceList list;
  bool fail = false;
  void Set(directory::DeviceList l) {
    std::lock_guard lk(mu);
    list = std::move(l);
  }
  std::shared_ptr<directory::Cache> Cache() {
    return directory::Cache::New(
        [this](const base::Context&) -> base::Result<directory::DeviceList> {
          std::lock_guard lk(mu);
          if (fail) return base::Fail(base::NewError("the control server is away"));
          return list;
        },
        [] { return std::string("me"); });
  }
};

client::Device Dev(std::string id, std::string name,
                   std::optional<std::vector<std::string>> admits = std::nullopt,
                   std::vector<std::string> caps = {}) {
  client::Device d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.admits = std::move(admits);
  d.capabilities = std::move(caps);
  return d;
}

// A free loopback port, and a listener holding one.
std::shared_ptr<base::net::Listener> Hold(int port = 0) {
  auto l = proxy::Listen(port);
  EXPECT_TRUE(l) << l.error().Message();
  return l ? *l : nullptr;
}
int PortOf(const std::shared_ptr<base::net::Listener>& l) {
  return l->LocalAddr().IPPort()->Port();
}

TEST(ProxyBind, ATakenPortStopsOnceAndANewExitDeviceBindsOnce) {
  auto rec_ = std::make_shared<Recorder>();
  Recorder& rec = *rec_;
  auto d = AdmitTestAccess::Make(base::Logger());
  d->Events = Recorder::Sink(rec_);
  auto taken = Hold();
  const int port = PortOf(taken);
  AdmitTestAccess::Port(*d, port);
  auto [ctx, cancel] = base::WithCancel(base::Background());

  AdmitTestAccess::Serve(*d, ctx);
  auto stopped = rec.Of("proxy.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].detail, std::to_string(port));
  EXPECT_TRUE(stopped[0].err);
  EXPECT_TRUE(rec.Of("proxy.listening").empty());
  EXPECT_EQ(d->ProxyAddress(), "");

  // With the port free, the next change of exit device binds; the same name again does nothing.
  (void)taken->Close();
  d->SetExitDevice("nas");
  ASSERT_EQ(rec.Of("proxy.listening").size(), 1u);
  EXPECT_EQ(rec.Of("proxy.listening")[0].detail, std::to_string(port));
  EXPECT_EQ(d->ProxyAddress(), "127.0.0.1:" + std::to_string(port));
  auto conn = base::net::Dial(base::Background(), "tcp", d->ProxyAddress());
  EXPECT_TRUE(conn) << conn.error().Message();
  d->SetExitDevice("nas");
  EXPECT_EQ(rec.Of("proxy.exit_changed").size(), 1u);
  d->SetExitDevice("box");
  d->SetExitDevice("");
  auto changed = rec.Of("proxy.exit_changed");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[2].device, "");
  EXPECT_EQ(rec.Of("proxy.listening").size(), 1u);
  EXPECT_EQ(rec.Of("proxy.stopped").size(), 1u);
  cancel();
}

TEST(ProxyBind, ClearingTheExitDeviceNeverBinds) {
  auto rec_ = std::make_shared<Recorder>();
  Recorder& rec = *rec_;
  auto d = AdmitTestAccess::Make(base::Logger());
  d->Events = Recorder::Sink(rec_);
  auto taken = Hold();
  AdmitTestAccess::Port(*d, PortOf(taken));
  AdmitTestAccess::Exit(*d, "nas");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  AdmitTestAccess::Serve(*d, ctx);
  ASSERT_EQ(rec.Of("proxy.stopped").size(), 1u);
  EXPECT_EQ(rec.Of("proxy.stopped")[0].device, "nas");
  (void)taken->Close();
  d->SetExitDevice("");
  ASSERT_EQ(rec.Of("proxy.exit_changed").size(), 1u);
  EXPECT_EQ(rec.Of("proxy.exit_changed")[0].device, "");
  EXPECT_TRUE(rec.Of("proxy.listening").empty());
  EXPECT_EQ(d->ProxyAddress(), "");
  cancel();
}

TEST(ProxyBind, BindsStartedTogetherServeOnce) {
  for (int round = 0; round < 5; ++round) {
    auto rec_ = std::make_shared<Recorder>();
    Recorder& rec = *rec_;
    auto d = AdmitTestAccess::Make(base::Logger());
    d->Events = Recorder::Sink(rec_);
    auto probe = Hold();
    const int port = PortOf(probe);
    (void)probe->Close();
    AdmitTestAccess::Port(*d, port);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // A first bind that failed leaves the retry armed; then many exit changes race to bind.
    auto taken = Hold(port);
    AdmitTestAccess::Serve(*d, ctx);
    (void)taken->Close();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { d->SetExitDevice("dev" + std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(rec.Of("proxy.listening").size(), 1u);
    EXPECT_EQ(rec.Of("proxy.stopped").size(), 1u) << "only the first, taken-port bind stops";
    cancel();
  }
}

TEST(PeerNamed, CaseAsideAndDuplicates) {
  Account account;
  account.Set({Dev("me", "Laptop"), Dev("n1", "nas")});
  auto d = AdmitTestAccess::Make(base::Logger());
  d->Directory = account.Cache();
  auto nas = AdmitTestAccess::Named(*d, "NAS");
  ASSERT_TRUE(nas);
  EXPECT_TRUE(nas->found);
  EXPECT_EQ(nas->name, "nas");
  EXPECT_EQ(nas->id, "n1");
  EXPECT_FALSE(nas->self);
  auto me = AdmitTestAccess::Named(*d, "laptop");
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->self);
  auto ghost = AdmitTestAccess::Named(*d, "ghost");
  ASSERT_TRUE(ghost) << "not found is no error";
  EXPECT_FALSE(ghost->found);

  account.Set({Dev("me", "Laptop"), Dev("n1", "nas"), Dev("n2", "Nas")});
  d->Directory = account.Cache();
  auto twice = AdmitTestAccess::Named(*d, "nAs");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "the directory holds more than one device named \"nAs\"; names are supposed to be "
            "unique within an account");
}

TEST(ExitCarrying, OnlyOnceTheExitsTunnelIsOpen) {
  Account account;
  account.Set({Dev("me", "me"), Dev("n1", "nas")});
  auto d = AdmitTestAccess::Make(base::Logger());
  d->Directory = account.Cache();
  d->Conns = registry::Registry::New([] { return std::string("me"); });
  EXPECT_FALSE(d->ExitCarrying(base::Background())) << "no exit device";
  AdmitTestAccess::Exit(*d, "NAS");

  // The dial to nas is held until the gate opens: the tunnel is dialling, not carrying.
  auto gate = std::make_shared<base::Signal>();
  std::atomic<bool> dialling{false};
  std::shared_ptr<registrytest::FakePeer> answerer;  // the far end, kept for the test's length
  registry::Dialer dial = [&](const base::Context& ctx,
                              const std::string&) -> base::Result<registry::Dialed> {
    dialling = true;
    base::Select({base::OnSignal(*gate), base::OnDone(ctx)});
    auto [a, b] = proxytest::Twin(base::RealClock());
    auto peer = registrytest::FakePeer::New(a);
    answerer = registrytest::FakePeer::New(b);
    if (base::Error err = peer->OpenPrimary("vantrel", 1)) return base::Fail(err);
    return registry::Dialed{peer, false, {}};
  };
  auto opened = std::async(std::launch::async, [&] {
    return d->Conns->Dial(base::Background(), "n1", dial, {});
  });
  ASSERT_TRUE(Eventually([&] { return dialling.load(); }));
  EXPECT_FALSE(d->ExitCarrying(base::Background()));
  gate->Raise();
  auto conn = opened.get();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(d->ExitCarrying(base::Background()));
  d->Conns->CloseAll();
  EXPECT_FALSE(d->ExitCarrying(base::Background()));
}

// A file server stand-in: a socket registered for the door "files" by this process's user.
struct FileServer {
  fs::path dir;
  std::shared_ptr<base::net::Listener> l;
  std::shared_ptr<sessreg::Table> table =
      sessreg::New([] { return std::optional<uid_t>(::getuid()); });
  FileServer() {
    dir = fs::temp_directory_path() / ("admit-page-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto listener = base::net::Listen("unix", (dir / "files.sock").string());
    EXPECT_TRUE(listener) << listener.error().Message();
    l = *listener;
  }
  ~FileServer() {
    (void)l->Close();
    fs::remove_all(dir);
  }
  base::Error Register() {
    return table->Register({.door = "files", .address = (dir / "files.sock").string()},
                           {.uid = ::getuid(), .pid = ::getpid()});
  }
  // The first line of the next connection that sends anything: the door table's liveness checks
  // connect and close without a byte.
  std::string FirstLine() {
    for (int tries = 0; tries < 8; ++tries) {
      auto conn = l->Accept();
      if (!conn) return "accept failed";
      std::string line;
      char c = 0;
      while (line.size() < 100) {
        auto n = (*conn)->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&c), 1));
        if (!n || *n == 0) break;
        line.push_back(c);
        if (c == '\n') break;
      }
      (void)(*conn)->Close();
      if (!line.empty()) return line;
    }
    return "";
  }
};

TEST(FilePage, OnlyThePagesOfARegisteredServerWhileOffered) {
  FileServer files;
  auto d = AdmitTestAccess::Make(base::Logger());
  AdmitTestAccess::OfferFiles(*d, true);
  proxy::DialFunc target = AdmitTestAccess::Target(*d);

  // No door table: not this device's page.
  EXPECT_TRUE(base::Is(AdmitTestAccess::OwnPage(*d, "localhost:4321").error(), errNotThePage));
  AdmitTestAccess::Table(*d, files.table);
  for (const char* other : {"localhost:80", "nas.vantrel.internal:4321", "127.0.0.1:4321"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(base::Is(AdmitTestAccess::OwnPage(*d, other).error(), errNotThePage));
  }
  // Nothing registered yet: the door table's own error.
  EXPECT_TRUE(base::Is(AdmitTestAccess::OwnPage(*d, "localhost:4321").error(), sessreg::ErrNotYet));
  EXPECT_TRUE(base::Is(target(base::Background(), "localhost:4321").error(), sessreg::ErrNotYet));

  ASSERT_FALSE(files.Register());
  // Both ways to the page say first that the connection may see the pages only.
  auto own = AdmitTestAccess::OwnPage(*d, "LocalHost:4321");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(files.FirstLine(), "{\"page\":true}\n");
  auto peer = target(base::Background(), "LOCALHOST:4321");
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_EQ(files.FirstLine(), "{\"page\":true}\n");

  // With the files offer off nobody reaches the page.
  AdmitTestAccess::OfferFiles(*d, false);
  EXPECT_TRUE(base::Is(AdmitTestAccess::OwnPage(*d, "localhost:4321").error(),
                       proxy::ErrDoorNotOffered));
  EXPECT_TRUE(
      base::Is(target(base::Background(), "localhost:4321").error(), proxy::ErrDoorNotOffered));

  // Every other target is dialled as it is, with nothing written.
  auto plain = Hold();
  auto other = target(base::Background(), plain->LocalAddr().String());
  ASSERT_TRUE(other) << other.error().Message();
  auto accepted = plain->Accept();
  ASSERT_TRUE(accepted);
  ASSERT_FALSE((*other)->Write("x"));
  char c = 0;
  auto n = (*accepted)->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&c), 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(c, 'x');
}

TEST(Admission, TheDaemonRefusesWhatItCannotKnowAndRechecksOnRefresh) {
  Account account;  // outlives the daemon's directory cache, which reads it
  auto sink = std::make_shared<base::MemorySink>();
  auto d = AdmitTestAccess::Make(base::Logger("daemon", sink, base::LogLevel::kDebug));
  const proxy::Ask files{.target = {}, .door = "files", .lane = ""};
  EXPECT_FALSE(AdmitTestAccess::Admits(*d, "c", files).admitted) << "no directory";
  EXPECT_FALSE(AdmitTestAccess::KnowsWhy(*d, "c"));

  account.fail = true;
  d->Directory = account.Cache();
  EXPECT_FALSE(AdmitTestAccess::Admits(*d, "c", files).admitted) << "an unreadable directory";

  {
    std::lock_guard lk(account.mu);
    account.fail = false;
  }
  account.Set({Dev("me", "me"), Dev("c", "laptop", std::nullopt, {"WHY"}), Dev("b", "phone")});
  d->Directory = account.Cache();
  EXPECT_TRUE(AdmitTestAccess::Admits(*d, "c", files).admitted);
  EXPECT_TRUE(AdmitTestAccess::KnowsWhy(*d, "c"));
  EXPECT_FALSE(AdmitTestAccess::KnowsWhy(*d, "b"));
  EXPECT_FALSE(AdmitTestAccess::KnowsWhy(*d, "ghost"));

  // Streams from c and b; c leaves the account.
  auto inbound = proxy::NewInbound();
  AdmitTestAccess::Inbound(*d, inbound);
  std::atomic<int> ended_c{0}, ended_b{0};
  (void)inbound->Track("c", "", [&] { ++ended_c; }, files);
  (void)inbound->Track("b", "", [&] { ++ended_b; }, files);
  AdmitTestAccess::Recheck(*d);
  EXPECT_EQ(ended_c + ended_b, 0);
  account.Set({Dev("me", "me"), Dev("b", "phone")});
  d->Directory->Invalidate();
  ASSERT_TRUE(Eventually([&] {
    auto list = d->Directory->Devices(base::Background());
    return list && (*list)->size() == 2;
  }));
  AdmitTestAccess::Recheck(*d);
  EXPECT_EQ(ended_c, 1);
  EXPECT_EQ(ended_b, 0);
  bool logged = false;
  for (const auto& l : sink->Lines()) {
    logged |= l.message == "door: ended 1 stream(s) the directory no longer admits";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vantrel::app
