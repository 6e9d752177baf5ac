// A large file between two running vantrel-files, each on a config folder of its own, through
// the transfer engine over their sockets: pulled from one to this machine, pushed from this
// machine to the other, and relayed from one to the other (fetched here into a temporary file
// and sent on, as every far-to-far copy goes); beside `cp` of the same file on the same disk.
// Each figure is the best of a few runs, after one `cat` that warms the page cache.
//
//   across_bench [MIB] [FOLDER-TO-MAKE-IT-IN] [RUNS]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/across/across.h"
#include "internal/localfs/machine.h"

namespace base = vantrel::base;
namespace across = vantrel::across;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool Run(std::vector<std::string> argv) {
  base::proc::Options o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::minutes(10);
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  if (!out.Ok()) fprintf(stderr, "%s: %s\n", o.argv[0].c_str(), out.Failure().Message().c_str());
  return out.Ok();
}

struct Server {
  std::string config;
  base::TaskHandle task;
  std::string sock() const { return config + "/files.sock"; }
};

void Start(Server& s) {
  s.task = base::Go("vantrel-files", [config = s.config] {
    (void)Run({VANTREL_FILES_PROGRAM, "--config", config});
  });
  for (int i = 0; i < 400; ++i) {
    auto c = base::net::Dial(base::Background(), "unix", s.sock());
    if (c) {
      (void)(*c)->Close();
      return;
    }
    usleep(50'000);
  }
  fprintf(stderr, "vantrel-files did not come up at %s\n", s.sock().c_str());
  exit(1);
}

void Stop(Server& s) {
  (void)vantrel::filesrpc::Call(
      base::Background(),
      [sock = s.sock()](const base::Context& ctx) { return base::net::Dial(ctx, "unix", sock); },
      "files.quit");
  s.task.Join();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? atoll(argv[1]) : 1024;
  const std::string under = argc > 2 ? argv[2] : "/tmp";
  const int runs = argc > 3 ? atoi(argv[3]) : 2;
  std::string tmpl = under + "/across-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  for (const char* sub : {"src", "out", "relay"}) mkdir((dir + "/" + sub).c_str(), 0700);
  const std::string file = dir + "/src/big.bin";
  if (!Run({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(mib),
            "status=none"}) ||
      !Run({"sh", "-c", "cat \"$0\" >/dev/null", file})) {
    return 1;
  }
  Server a{.config = dir + "/a"}, b{.config = dir + "/b"};
  Start(a);
  Start(b);
  across::Doors doors([&](const std::string& dev) -> base::Result<vantrel::filesrpc::DialFunc> {
    const std::string sock = dev == "a" ? a.sock() : b.sock();
    return vantrel::filesrpc::DialFunc(
        [sock](const base::Context& ctx) { return base::net::Dial(ctx, "unix", sock); });
  });

  const double bytes = static_cast<double>(mib) * (1 << 20);
  auto best = [&](const char* what, const std::function<bool()>& once) {
    double fastest = 1e18;
    for (int i = 0; i < runs; ++i) {
      (void)vantrel::localfs::detail::RemoveAll(dir + "/out/big.bin");
      sync();
      const auto t0 = Clock::now();
      if (!once()) {
        fprintf(stderr, "%s failed\n", what);
        exit(1);
      }
      fastest = std::min(fastest, Seconds(t0));
    }
    printf("%-40s %8.3f s  %8.1f MB/s\n", what, fastest, bytes / fastest / 1e6);
    fflush(stdout);
  };
  auto job = [&](const std::string& from, const std::string& to) {
    return [&, from, to] {
      across::Ran r = across::Run(
          base::Background(), doors,
          {.From = from, .Paths = {file}, .To = to, .Dst = dir + "/out", .TempDir = dir + "/relay"},
          nullptr);
      if (r.err) fprintf(stderr, "%s\n", r.err.Message().c_str());
      return !r.err;
    };
  };
  printf("%lld MiB, best of %d, in %s\n", static_cast<long long>(mib), runs, dir.c_str());
  best("cp (reference)", [&] { return Run({"cp", file, dir + "/out/big.bin"}); });
  best("local -> local (engine, no link)", job("local", "local"));
  best("pull a -> local", job("a", "local"));
  best("push local -> b", job("local", "b"));
  best("relay a -> b (fetch here, then send)", job("a", "b"));
  doors.Close();
  Stop(a);
  Stop(b);
  (void)vantrel::localfs::detail::RemoveAll(dir);
  return 0;
}
