// Doors over one tunnel: two devices in one process over the daemon's real peer connections on
// loopback (ICE, DTLS, our SCTP, the stream layer), the answering one serving its doors as the
// daemon does.
// - The speed test (the daemon's DiagProbe over the door "speed") down and up, beside one tcp1:
//   stream's throughput over the same tunnel (the tunnel's own ceiling for one stream) and one
//   loopback TCP connection (the machine's ceiling).
// - The round trip of an fs.list through the door "files" to a real vantrel-files, beside an
//   echo round trip over a tcp1: stream of the same tunnel and fs.list straight on the file
//   server's socket.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/app/doors_testutil.h"
#include "internal/daemon/app/twin_devices_testing.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/splice.h"
#include "internal/daemon/proxy/status.h"
#include "internal/filesrpc/filesrpc.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBulk = 64u << 20;
constexpr int kRounds = 200;

int Fail(const std::string& why) {
  std::printf("failed: %s\n", why.c_str());
  return 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MBps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A loopback TCP server that reads everything of each connection and says how much came.
struct Sink {
  std::shared_ptr<base::net::Listener> l;
  base::TaskHandle task;
  std::shared_ptr<base::Chan<size_t>> got = base::MakeChan<size_t>(4);
  Sink() {
    l = base::net::Listen("tcp", "127.0.0.1:0").value();
    task = base::Go("sink", [l = l, got = got] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        std::vector<uint8_t> buf(256 << 10);
        size_t n = 0;
        for (;;) {
          auto r = (*c)->Read(buf);
          if (!r || *r == 0) break;
          n += *r;
          if (n >= kBulk) break;
        }
        (void)got->TrySend(n);
        (void)(*c)->Close();
      }
    });
  }
  ~Sink() {
    (void)l->Close();
    task.Join();
  }
  uint16_t port() const { return l->LocalAddr().IPPort()->Port(); }
};

// A loopback TCP echo server.
struct Echo {
  std::shared_ptr<base::net::Listener> l;
  base::TaskHandle task;
  Echo() {
    l = base::net::Listen("tcp", "127.0.0.1:0").value();
    task = base::Go("echo", [l = l] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        base::Go("echo conn", [c = *c] {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto r = c->Read(buf);
            if (!r || *r == 0) break;
            if (c->Write(std::span<const uint8_t>(buf.data(), *r))) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~Echo() {
    (void)l->Close();
    task.Join();
  }
  uint16_t port() const { return l->LocalAddr().IPPort()->Port(); }
};

base::Result<std::shared_ptr<proxy::Stream>> OpenTCP(proxy::Tunnel& t, uint16_t port) {
  auto opened = t.Open(base::Context(), proxy::Target{"127.0.0.1", port});
  if (!opened) return opened;
  auto flow = proxy::AwaitStatusFlow(base::Context(), *opened);
  if (!flow) return base::Fail(flow.error());
  return proxy::MaybeFlow(*opened, *flow);
}

// Writes kBulk bytes and gives the time until the sink has them all.
template <typename W>
base::Result<Clock::duration> Bulk(W write, Sink& sink) {
  std::vector<uint8_t> chunk(64 << 10, 0x5a);
  const auto t0 = Clock::now();
  for (size_t done = 0; done < kBulk; done += chunk.size()) {
    if (base::Error err = write(std::span<const uint8_t>(chunk))) return base::Fail(err);
  }
  auto n = sink.got->Recv();
  if (!n || *n < kBulk) return base::Fail(base::NewError("the sink got less than was sent"));
  return Clock::now() - t0;
}

}  // namespace

int main() {
  const fs::path tmp = fs::path("/tmp") / ("vantrel-doors-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{tmp};

  app::twintest::Twin twin(tmp);
  if (!twin.ok) return Fail("identities");

  // b: the daemon's doors with vantrel-files registered and the files offer on.
  const std::string files_dir = (tmp / "files").string();
  fs::create_directories(files_dir);
  // The file server keeps its socket only in a folder closed to others.
  fs::permissions(files_dir, fs::perms::owner_all, fs::perm_options::replace);
  const std::string shared = (tmp / "shared").string();
  fs::create_directories(shared);
  for (int i = 0; i < 20; ++i) {
    if (FILE* f = std::fopen((shared + "/f" + std::to_string(i)).c_str(), "w")) std::fclose(f);
  }
  base::TaskHandle files_run = base::Go("vantrel-files", [files_dir] {
    base::proc::Options o;
    o.argv = {VANTREL_FILES_BIN, "--config", files_dir};
    o.timeout = std::chrono::seconds(600);
    (void)base::proc::Run(base::Background(), o);
  });
  const std::string files_sock = files_dir + "/files.sock";
  filesrpc::DialFunc direct = [files_sock](const base::Context& c) {
    return base::net::Dial(c, "unix", files_sock);
  };
  for (int i = 0; i < 200 && !fs::exists(files_sock); ++i) usleep(50000);
  auto daemon_b = app::DoorsTestAccess::Make();
  daemon_b->Diag = diag::Recorder::New((tmp / "b").string(), [] { return std::string("dev-b"); },
                                       false);
  auto table = sessreg::New([] { return std::optional<uid_t>(getuid()); });
  if (base::Error err = table->Register({.door = "files", .address = files_sock, .user = "bench"},
                                        {.uid = getuid(), .pid = getpid()})) {
    return Fail("register vantrel-files: " + err.Message());
  }
  app::DoorsTestAccess::SetTable(*daemon_b, table);
  app::DoorsTestAccess::Offers(*daemon_b, false, true, false);
  twin.b.conns->Admit = [](const base::Context&, const std::string&, const proxy::Ask&) {
    return proxy::Admission{"", true};
  };
  twin.b.conns->OfferOf = [](const proxy::Ask& ask) {
    return std::string(proxy::DoorOffer(ask.door));
  };
  twin.b.conns->AllowLocalTargets = true;
  twin.b.conns->Doors = app::DoorsTestAccess::Doors(*daemon_b);

  auto tunnel = twin.Dial();
  if (!tunnel) return Fail("tunnel: " + tunnel.error().Message());
  auto daemon_a = app::DoorsTestAccess::Make();
  app::DoorsTestAccess::SetOpenDoor(
      *daemon_a, [t = *tunnel](const base::Context& c, const std::string&, const std::string& door) {
        return t->OpenDoor(c, door);
      });

  // Throughput.
  Sink sink;
  auto conn = base::net::Dial(base::Context(), "tcp", "127.0.0.1:" + std::to_string(sink.port()));
  if (!conn) return Fail("loopback: " + conn.error().Message());
  auto loop = Bulk([&](std::span<const uint8_t> p) { return (*conn)->Write(p); }, sink);
  (void)(*conn)->Close();
  if (!loop) return Fail("loopback: " + loop.error().Message());

  auto s = OpenTCP(**tunnel, sink.port());
  if (!s) return Fail("tcp1: " + s.error().Message());
  auto paced = proxy::NewPaced(base::Context(), *s);
  auto over = Bulk(
      [&](std::span<const uint8_t> p) -> base::Error {
        auto n = paced->Write(p);
        return n ? base::Error() : n.error();
      },
      sink);
  (void)paced->Close();
  if (!over) return Fail("tcp1: " + over.error().Message());

  auto down = daemon_a->DiagProbe(base::Context(), "dev-b", "down");
  if (!down) return Fail("speed test down: " + down.error().Message());
  auto up = daemon_a->DiagProbe(base::Context(), "dev-b", "up");
  if (!up) return Fail("speed test up: " + up.error().Message());

  std::printf("throughput, MB/s (%zu MiB each for the streams)\n", kBulk >> 20);
  std::printf("  speed test down             %8.1f  (%lld ms, %s)\n", down->rate / 1e6,
              static_cast<long long>(down->ms), down->rough ? "rough" : "settled");
  std::printf("  speed test up               %8.1f  (%lld ms, %s)\n", up->rate / 1e6,
              static_cast<long long>(up->ms), up->rough ? "rough" : "settled");
  std::printf("  one tcp1: stream, same tunnel %6.1f  (the tunnel's ceiling for one stream)\n",
              MBps(kBulk, *over));
  std::printf("  loopback TCP                %8.1f  (the machine's ceiling)\n", MBps(kBulk, *loop));

  // Round trips.
  Echo echo;
  auto es = OpenTCP(**tunnel, echo.port());
  if (!es) return Fail("echo stream: " + es.error().Message());
  std::vector<double> echo_rtt;
  std::array<uint8_t, 32> ping{};
  std::array<uint8_t, 64> pong{};
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    if (!(*es)->Write(std::span<const uint8_t>(ping))) return Fail("echo write");
    size_t got = 0;
    while (got < ping.size()) {
      auto n = (*es)->Read(pong);
      if (!n || *n == 0) return Fail("echo read");
      got += *n;
    }
    echo_rtt.push_back(Micros(Clock::now() - t0));
  }
  (void)(*es)->Close();

  // fs.list through the door: a local socket on a whose every connection is spliced to a
  // door stream, as the control socket's door route does.
  const std::string door_sock = (tmp / "a-files.sock").string();
  auto door_l = base::net::Listen("unix", door_sock);
  if (!door_l) return Fail("door socket: " + door_l.error().Message());
  base::TaskHandle doors_task = base::Go("files door", [l = *door_l, daemon_a] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      base::Go("files door splice", [c = *c, daemon_a] {
        auto st = daemon_a->openDoorStream(base::Context(), "dev-b", "files");
        if (!st) {
          (void)c->Close();
          return;
        }
        (void)proxy::Splice(base::Context(), *st, c, proxy::ErrTunnel);
      });
    }
  });
  auto through_door = filesrpc::NewClient(
      [door_sock](const base::Context& c) { return base::net::Dial(c, "unix", door_sock); });
  auto straight = filesrpc::NewClient(direct);
  const std::vector<std::string> params = {"\"" + shared + "\""};
  auto rtt = [&](filesrpc::Client& cl) -> base::Result<std::vector<double>> {
    std::vector<double> out;
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = Clock::now();
      auto r = cl.Call(base::Context(), "fs.list", params);
      if (!r) return base::Fail(r.error());
      out.push_back(Micros(Clock::now() - t0));
    }
    return out;
  };
  auto door_rtt = rtt(*through_door);
  if (!door_rtt) return Fail("fs.list through the door: " + door_rtt.error().Message());
  auto local_rtt = rtt(*straight);
  if (!local_rtt) return Fail("fs.list on the socket: " + local_rtt.error().Message());
  std::printf("round trips, median of %d, µs\n", kRounds);
  std::printf("  fs.list through the files door   %8.0f\n", Median(*door_rtt));
  std::printf("  echo over a tcp1: stream         %8.0f  (the tunnel's own round trip)\n",
              Median(echo_rtt));
  std::printf("  fs.list on the server's socket   %8.0f  (the file server alone)\n",
              Median(*local_rtt));

  through_door->Close();
  (void)filesrpc::Call(base::Context(), direct, "files.quit");
  straight->Close();
  files_run.Join();
  (void)(*door_l)->Close();
  doors_task.Join();
  twin.Stop();
  return 0;
}
