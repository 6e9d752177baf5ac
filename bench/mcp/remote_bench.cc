// The remote tools of vantrel mcp, in process, through the fake daemon's doors to a real session
// server and a real file server:
//   - vantrel_exec of `true` (door, session link, the command, the text), beside a bare
//     "sess.exec" on the session server's own socket, which is the cost of the command alone;
//   - vantrel_send and vantrel_fetch of a 256 MiB file, beside curl's PUT and GET of the same file
//     on the same file server's socket, which is the file server's own pace.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/proc/proc.h"
#include "base/text.h"
#include "internal/daemon/ipc/door.h"
#include "internal/sessrpc/sessrpc.h"
#include "internal/vanmcp/remote.h"
#include "tests/fakedaemon/fixture.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int64_t kBig = int64_t{256} << 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
std::vector<double> timed(int n, F f) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "remote bench: %s\n", what.c_str());
    std::exit(1);
  }
}

bool curl(std::vector<std::string> args) {
  base::proc::Options o;
  o.argv = {"curl", "-sS", "-f", "-o", "/dev/null"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::minutes(2);
  auto out = base::proc::Run(base::Background(), o);
  return out.Ok();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/mcp_remote_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string servers = dir + "/servers", home = dir + "/home";
  fs::create_directories(servers);
  fs::create_directories(home);
  fs::create_directories(dir + "/far");
  fs::create_directories(dir + "/here");
  fs::permissions(servers, fs::perms::owner_all, fs::perm_options::replace);

  std::vector<std::string> env = {"HOME=" + home, "SHELL=/bin/sh", "PATH=/usr/bin:/bin"};
  std::vector<base::proc::Detached> kids;
  for (const char* prog : {VANTREL_SESS_PROGRAM, VANTREL_FILES_PROGRAM}) {
    base::proc::DetachedOptions o;
    o.env = env;
    auto d = base::proc::SpawnDetached(
        {prog, "--config", servers, "--daemon-socket", dir + "/no-daemon.sock"}, o);
    must(d.has_value(), std::string("could not start ") + prog);
    kids.push_back(std::move(*d));
  }
  for (int i = 0; i < 500 && !(fs::exists(servers + "/sess.sock") &&
                               fs::exists(servers + "/files.sock"));
       ++i) {
    usleep(10000);
  }

  ipc::Snapshot snap = fakedaemon::SampleSnapshot();
  snap.model.devices[1].capabilities = {"SESS", "FILES"};
  fakedaemon::Options fo;
  fo.doors["sess"] = servers + "/sess.sock";
  fo.doors["files"] = servers + "/files.sock";
  {
    fakedaemon::Fixture fake(snap, fo);
    must(!fake.err, "fake daemon did not start");
    auto s = std::make_shared<vanmcp::Server>();
    s->Fetch = [snap](const base::Context&) -> base::Result<ipc::Snapshot> { return snap; };
    const std::string sock = fake.Path();
    s->Door = [sock](const base::Context& ctx, const std::string& device, const std::string& door)
        -> base::Result<std::shared_ptr<base::net::Conn>> {
      auto conn = ipc::OpenDoor(ctx, sock, device, door);
      if (!conn) return base::Fail(conn.error());
      return std::shared_ptr<base::net::Conn>(*conn);
    };
    const base::Context bg = base::Background();

    auto exec = timed(40, [&](int) {
      auto r = vanmcp::runExec(bg, *s, R"({"device":"nas","command":"true"})");
      must(r && r->starts_with("exit: 0"), r ? *r : r.error().Message());
    });
    auto link = sessrpc::Dial(servers + "/sess.sock");
    must(link.has_value(), "could not dial the session server");
    auto bare = timed(40, [&](int) {
      must((*link)->Call("sess.exec", {R"({"command":"true"})"}).has_value(), "sess.exec failed");
    });
    // The parts of the door's cost: a new session-link connection per call, and the door itself.
    auto fresh = timed(40, [&](int) {
      auto c = sessrpc::Dial(servers + "/sess.sock");
      must(c && (*c)->Call("sess.exec", {R"({"command":"true"})"}).has_value(), "sess.exec failed");
    });
    auto door = timed(40, [&](int) {
      auto c = s->Door(bg, "dev-nas", "sess");
      must(c.has_value(), "the door did not open");
      (void)(*c)->Close();
    });
    std::printf("vantrel_exec of true through the door: median %.0f µs over %zu\n", median(exec),
                exec.size());
    std::printf("bare sess.exec of true on a new connection each (reference): median %.0f µs "
                "over %zu\n",
                median(fresh), fresh.size());
    std::printf("opening and closing the door alone (the door's ceiling): median %.0f µs over "
                "%zu\n",
                median(door), door.size());
    std::printf("bare sess.exec of true on the session server's socket (reference): median %.0f "
                "µs over %zu\n",
                median(bare), bare.size());

    const std::string src = dir + "/here/big", far = dir + "/far/big";
    {
      std::ofstream f(src, std::ios::binary);
      std::string block(1 << 20, 'v');
      for (int64_t i = 0; i < kBig; i += block.size()) f << block;
    }
    auto mbps = [](double us) { return kBig / us; };
    const std::string send_args = R"({"device":"nas","overwrite":true,"local_path":")" + src +
                                  R"(","remote_path":")" + far + "\"}";
    const std::string fetch_args = R"({"device":"nas","overwrite":true,"local_path":")" + dir +
                                   R"(/here/back","remote_path":")" + far + "\"}";
    auto send = timed(3, [&](int) {
      auto r = vanmcp::runSend(bg, *s, send_args);
      must(r.has_value(), r ? "" : r.error().Message());
    });
    auto fetch = timed(3, [&](int) {
      auto r = vanmcp::runFetch(bg, *s, fetch_args);
      must(r.has_value(), r ? "" : r.error().Message());
    });
    const std::string url = "http://files/file?path=" + far;
    auto put = timed(3, [&](int) {
      must(curl({"--unix-socket", servers + "/files.sock", "-T", src, url + "&replace=1"}),
           "curl PUT failed");
    });
    auto get = timed(3, [&](int) {
      must(curl({"--unix-socket", servers + "/files.sock", url}), "curl GET failed");
    });
    std::printf("vantrel_send of 256 MiB through the door: median %.0f MB/s over %zu\n",
                mbps(median(send)), send.size());
    std::printf("curl --unix-socket PUT of the same file (reference): median %.0f MB/s over %zu\n",
                mbps(median(put)), put.size());
    std::printf("vantrel_fetch of 256 MiB through the door: median %.0f MB/s over %zu\n",
                mbps(median(fetch)), fetch.size());
    std::printf("curl --unix-socket GET of the same file (reference): median %.0f MB/s over %zu\n",
                mbps(median(get)), get.size());
    (void)(*link)->Call("sess.quit");
  }
  for (auto& k : kids) {
    (void)k.Kill(SIGTERM);
    (void)k.WaitFor(std::chrono::seconds(5));
  }
  fs::remove_all(dir);
  return 0;
}
