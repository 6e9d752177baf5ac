// The app window's file calls to another device, timed end to end through its bridge methods:
// fs.list of a folder of 20,000 entries and fs.view of a 20 MiB picture, from a real
// vantrel-files behind the fake daemon's door "files" (the door is spliced to the file server's
// socket on this machine: no tunnel, so these figures are the file calls' own cost over the
// file link). Beside them, in alternating rounds of the same run: `ls -l` and `cat` of the same
// folder and file on the serving side, the same listing and read here (device "local"), and the
// ceiling of the road: the bare file link call and fetch through the same door.
//
//   gui_files_calls_bench [rounds]   (5 unless told)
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

int run(int rounds) {
  char tmpl[] = "/tmp/gui_files_bench_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string home = root + "/home", big = home + "/big", cfg = root + "/cfg";
  const std::string pic = home + "/pic.png";
  fs::create_directories(big);
  fs::create_directories(cfg);
  fs::permissions(cfg, fs::perms::owner_all);
  for (int i = 0; i < kEntries; ++i) {
    std::ofstream(big + base::Sprintf("/file-%05d.%s", i, i % 3 == 0 ? "txt" : "bin"))
        << std::string(static_cast<size_t>(i % 97), 'x');
  }
  std::ofstream(pic, std::ios::binary) << std::string(kPicture, '\x89');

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
  if (!up) {
    fprintf(stderr, "vantrel-files did not come up\n");
    return 1;
  }
  int rc = 0;
  {
    fakedaemon::Options o;
    o.doors["dev-nas/files"] = sock;
    testing::FakeHome fake(o);
    base::Result<std::string> daemon = sockPath();
    const filesrpc::DialFunc door = fsDoor(*daemon, "dev-nas");
    const std::string qbig = base::json::Quote(big), qpic = base::json::Quote(pic);
    const std::string nas = base::json::Quote("dev-nas"), local = base::json::Quote("local");

    std::map<std::string, std::vector<double>> got;
    size_t list_bytes = 0, view_bytes = 0;
    for (int r = 0; r < rounds + 1; ++r) {
      std::map<std::string, double> round;
      round["fs.list far"] = timed([&] {
        rpcAnswer a = call("fs.list", {nas, qbig});
        if (!a) rc = 1, fprintf(stderr, "fs.list: %s\n", a.error().Message().c_str());
        else list_bytes = a->size();
      });
      round["fs.list here"] = timed([&] { (void)call("fs.list", {local, qbig}); });
      round["bare call far"] = timed([&] { (void)filesrpc::Call(base::Background(), door, "fs.list", {qbig}); });
      round["ls -l"] = timed([&] {
        base::proc::Options o;
        o.argv = {"ls", "-l", big};
        o.stdout_cap = 64 << 20;
        (void)base::proc::Run(base::Background(), o);
      });
      round["fs.view far"] = timed([&] {
        rpcAnswer a = call("fs.view", {nas, qpic});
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
    printf("gui file calls, %d rounds (medians in ms, range beside)\n", rounds);
    printf("folder of %d entries (answer %zu bytes of JSON)\n", kEntries, list_bytes);
    for (const char* k : {"fs.list far", "bare call far", "fs.list here", "ls -l"}) {
      printf("  %-16s %9.1f   (%s)\n", k, med(k), range(k).c_str());
    }
    printf("picture of %zu MiB (answer %zu bytes: base64 in JSON)\n", kPicture >> 20, view_bytes);
    for (const char* k : {"fs.view far", "bare fetch far", "fs.view here", "cat"}) {
      printf("  %-16s %9.1f   (%s)\n", k, med(k), range(k).c_str());
    }
    (void)filesrpc::Call(
        base::Background(),
        [sock](const base::Context& c) { return base::net::Dial(c, "unix", sock); }, "files.quit");
  }
  server.Join();
  fs::remove_all(root);
  return rc;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  return vantrel::gui::run(rounds);
}
