// The app window's file calls to another device, timed end to end through its bridge methods:
// fs.list of a folder of 20,000 entries and fs.view of a 20 MiB picture from a real
// vantrel-files. Beside them, in alternating rounds of the same run: `ls -l` and `cat` of the
// same folder and file on the serving side, the same listing and read here (device "local"), and
// the ceiling of the road: the bare file link call and fetch through the same door.
//
//   gui_files_calls_bench [rounds]
//       through the fake daemon's door, spliced to the file server's socket on this machine (no
//       tunnel: the file calls' own cost over the file link);
//   gui_files_calls_bench --far RUN_FOLDER DEVICE HOME [rounds]
//       through the daemon whose run folder is given and its tunnel to DEVICE, whose file server
//       shares HOME on the same file system (the lab's hosts; files_tunnel_bench.sh runs it).
// Five rounds unless told.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/gui/daemon_testing.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/files.h"

namespace vantrel::gui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kEntries = 20000;
constexpr size_t kPicture = 20 << 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
double timed(F f) {
  const auto t0 = Clock::now();
  f();
  return ms(Clock::now() - t0);
}

rpcAnswer call(std::string_view method, std::vector<std::string> params) {
  for (auto& [name, handler] : fileMethods()) {
    if (name == method) return handler(rpcWin{}, params);
  }
  return base::Fail(base::NewError("no such method"));
}

class nullWriter final : public base::Writer {
 public:
  size_t n = 0;

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    n += p.size();
    return {};
  }
};

// The folder of 20,000 entries and the picture, under home.
void makeFixtures(const std::string& home) {
  const std::string big = home + "/big";
  fs::create_directories(big);
  for (int i = 0; i < kEntries; ++i) {
    std::ofstream(big + base::Sprintf("/file-%05d.%s", i, i % 3 == 0 ? "txt" : "bin"))
        << std::string(static_cast<size_t>(i % 97), 'x');
  }
  std::ofstream(home + "/pic.png", std::ios::binary) << std::string(kPicture, '\x89');
}

// Alternating rounds against `device`, whose file server shares home; the daemon is the one the
// app window finds.
int measure(const std::string& device, const std::string& home, int rounds, const char* road) {
  int rc = 0;
  const std::string big = home + "/big", pic = home + "/pic.png";
  base::Result<std::string> daemon = sockPath();
  if (!daemon) {
    fprintf(stderr, "%s\n", daemon.error().Message().c_str());
    return 1;
  }
  const filesrpc::DialFunc door = fsDoor(*daemon, device);
  const std::string qbig = base::json::Quote(big), qpic = base::json::Quote(pic);
  const std::string far = base::json::Quote(device), local = base::json::Quote("local");
  // The first call opens the tunnel where there is one.
  for (int i = 0; i < 300 && !call("fs.size", {far, qbig}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  std::map<std::string, std::vector<double>> got;
  size_t list_bytes = 0, view_bytes = 0;
  for (int r = 0; r < rounds + 1; ++r) {
    std::map<std::string, double> round;
    round["fs.list far"] = timed([&] {
      rpcAnswer a = call("fs.list", {far, qbig});
      if (!a) rc = 1, fprintf(stderr, "fs.list: %s\n", a.error().Message().c_str());
      else list_bytes = a->size();
    });
    round["fs.list here"] = timed([&] { (void)call("fs.list", {local, qbig}); });
    round["bare call far"] =
        timed([&] { (void)filesrpc::Call(base::Background(), door, "fs.list", {qbig}); });
    round["ls -l"] = timed([&] {
      base::proc::Options o;
      o.argv = {"ls", "-l", big};
      o.stdout_cap = 64 << 20;
      (void)base::proc::Run(base::Background(), o);
    });
    round["fs.view far"] = timed([&] {
      rpcAnswer a = call("fs.view", {far, qpic});
      if (!a) rc = 1, fprintf(stderr, "fs.view: %s\n", a.error().Message().c_str());
      else view_bytes = a->size();
    });
    round["fs.view here"] = timed([&] { (void)call("fs.view", {local, qpic}); });
    round["bare fetch far"] = timed([&] {
      nullWriter w;
      (void)filesrpc::Fetch(base::Background(), door, pic, w);
    });
    round["cat"] = timed([&] {
      base::proc::Options o;
      o.argv = {"cat", pic};
      o.stdout_cap = 64 << 20;
      (void)base::proc::Run(base::Background(), o);
    });
    if (r == 0) continue;  // the first round warms the caches
    for (auto& [k, v] : round) got[k].push_back(v);
  }
  auto med = [&](const std::string& k) {
    std::vector<double> v = got[k];
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto range = [&](const std::string& k) {
    auto [lo, hi] = std::minmax_element(got[k].begin(), got[k].end());
    return base::Sprintf("%.1f–%.1f", *lo, *hi);
  };
  printf("gui file calls %s, %d rounds (medians in ms, range beside)\n", road, rounds);
  printf("folder of %d entries (answer %zu bytes of JSON)\n", kEntries, list_bytes);
  for (const char* k : {"fs.list far", "bare call far", "fs.list here", "ls -l"}) {
    printf("  %-16s %9.1f   (%s)\n", k, med(k), range(k).c_str());
  }
  printf("picture of %zu MiB (answer %zu bytes: base64 in JSON)\n", kPicture >> 20, view_bytes);
  for (const char* k : {"fs.view far", "bare fetch far", "fs.view here", "cat"}) {
    printf("  %-16s %9.1f   (%s)\n", k, med(k), range(k).c_str());
  }
  return rc;
}

// Through the fake daemon's door, spliced to a vantrel-files of this run.
int runLocal(int rounds) {
  char tmpl[] = "/tmp/gui_files_bench_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string home = root + "/home", cfg = root + "/cfg";
  fs::create_directories(cfg);
  fs::permissions(cfg, fs::perms::owner_all);
  makeFixtures(home);
  int rc = 1;
  {
    fakedaemon::Options o;
    o.doors["dev-nas/files"] = cfg + "/files.sock";
    testing::FakeHome fake(o);
    base::TaskHandle server = base::Go("vantrel-files", [&] {
      base::proc::Options o;
      o.argv = {VANTREL_FILES_PROGRAM, "--config", cfg, "--share-home", home};
      o.timeout = std::chrono::seconds(3600);
      (void)base::proc::Run(base::Background(), o);
    });
    const std::string sock = cfg + "/files.sock";
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      if (auto c = base::net::Dial(base::Background(), "unix", sock)) {
        (void)(*c)->Close();
        up = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (up) {
      rc = measure("dev-nas", home, rounds, "through a door spliced to the file server's socket");
    } else {
      fprintf(stderr, "vantrel-files did not come up\n");
    }
    (void)filesrpc::Call(
        base::Background(),
        [sock](const base::Context& c) { return base::net::Dial(c, "unix", sock); }, "files.quit");
    server.Join();
  }
  fs::remove_all(root);
  return rc;
}

// Through a real daemon (its run folder given) and its tunnel to the device sharing home.
int runFar(const std::string& run_dir, const std::string& device, const std::string& home,
           int rounds) {
  char tmpl[] = "/tmp/gui_files_bench_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  fs::create_directories(root + "/run");
  fs::create_directory_symlink(run_dir, root + "/run/vantrel");
  config::SetMachineRootForTesting(root);
  makeFixtures(home);
  const int rc = measure(device, home, rounds, "through the daemon and its tunnel");
  config::SetMachineRootForTesting("");
  fs::remove_all(root);
  return rc;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--far") {
    if (argc < 5) {
      fprintf(stderr, "usage: gui_files_calls_bench --far RUN_FOLDER DEVICE HOME [rounds]\n");
      return 2;
    }
    const int rounds = argc > 5 ? std::max(1, atoi(argv[5])) : 5;
    return vantrel::gui::runFar(argv[2], argv[3], argv[4], rounds);
  }
  const int rounds = argc > 1 && argv[1][0] != '-' ? std::max(1, atoi(argv[1])) : 5;
  return vantrel::gui::runLocal(rounds);
}
