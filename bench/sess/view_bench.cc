// Output throughput of a terminal session watched by windows: `cat` of a large file of coloured
// text through a session with four views of different sizes, each taking a frame every 16 ms as
// a window's frame pump does, beside the same session unwatched, and beside a bare terminal that
// a reader drains (the ceiling of the path).
//
//   view_bench [--mib N] [--runs N]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/packet.h"
#include "bench/sess/sgr_text.h"
#include "internal/gui/pty/pty.h"
#include "internal/gui/sess/manager.h"
#include "internal/gui/sess/view.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sess = vantrel::sess;
namespace pty = vantrel::pty;

constexpr auto kFramePeriod = std::chrono::milliseconds(16);

double BareTerminal(const std::string& path) {
  pty::Config c;
  c.cmd = "cat";
  c.args = {path};
  c.cols = 80;
  c.rows = 24;
  const auto start = Clock::now();
  auto p = pty::Start(c);
  if (!p) {
    std::fprintf(stderr, "view_bench: %s\n", p.error().Message().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> buf(sess::kReadSize);
  while ((*p)->Read(buf)) {
  }
  (void)(*p)->Close();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from the go to the end of the session's output, with `views` windows watching.
double ThroughSession(const std::string& path, int views, int64_t* frames) {
  auto mgr = sess::Manager::New();
  sess::Options o;
  o.cmd = "sh";
  o.args = {"-c", "read x; exec cat \"$0\"", path};
  auto s = mgr->Open(o);
  if (!s) {
    std::fprintf(stderr, "view_bench: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  const int sizes[4][2] = {{80, 24}, {100, 30}, {120, 40}, {132, 50}};
  std::vector<std::shared_ptr<sess::View>> vs;
  for (int i = 0; i < views; ++i) vs.push_back((*s)->NewViewMargin(sizes[i][0], sizes[i][1], 0));
  std::atomic<int64_t> taken{0};
  std::vector<std::thread> pumps;
  for (auto& v : vs) {
    pumps.emplace_back([&, v] {
      auto next = Clock::now();
      while (!(*s)->Dead().Raised()) {
        (void)v->Frame();
        taken.fetch_add(1);
        next += kFramePeriod;
        std::this_thread::sleep_until(next);
      }
    });
  }
  const auto start = Clock::now();
  (void)(*s)->Key("\r");
  (*s)->Dead().Wait();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : pumps) t.join();
  for (auto& v : vs) v->Close();
  *frames = taken.load();
  return secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  size_t mib = 128;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  char dir[] = "/tmp/view-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/output.txt";
  vantrel::bench::WriteFile(path, mib << 20);
  const double size = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::printf("cat of %.0f MiB of SGR text through a session of 80x24; four views of 80x24, "
              "100x30, 120x40 and 132x50, a frame each every 16 ms\n",
              size);

  std::vector<double> bares, alone, watched;
  for (int r = 0; r < runs; ++r) {
    const double bare = BareTerminal(path);
    int64_t none = 0, frames = 0;
    const double a = ThroughSession(path, 0, &none);
    const double w = ThroughSession(path, 4, &frames);
    std::printf("run %d: bare terminal (ceiling) %7.1f MiB/s | session unwatched %7.1f MiB/s | "
                "session with 4 views %7.1f MiB/s (%.0f%% of unwatched, %lld frames)\n",
                r + 1, size / bare, size / a, size / w, 100 * a / w,
                static_cast<long long>(frames));
    bares.push_back(size / bare);
    alone.push_back(size / a);
    watched.push_back(size / w);
  }
  std::printf("median: bare terminal (ceiling) %7.1f MiB/s | session unwatched %7.1f MiB/s | "
              "session with 4 views %7.1f MiB/s\n",
              Median(bares), Median(alone), Median(watched));
  std::filesystem::remove_all(dir);
  return 0;
}
