// Output throughput of a terminal session: `cat` of a large file of coloured text through a
// session (the reader, the master emulator and the raw log; no view), beside the same file
// through a bare terminal into a bare emulator, and through a bare terminal alone (the ceiling of
// the path: what the kernel's pseudo-terminal moves to a reader that does nothing).
//
//   sess_bench [--mib N] [--runs N]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/packet.h"
#include "bench/sess/sgr_text.h"
#include "internal/gui/pty/pty.h"
#include "internal/gui/sess/manager.h"
#include "term/vt/emulator.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sess = vantrel::sess;
namespace pty = vantrel::pty;
namespace vt = vantrel::vt;

pty::Config Cat(const std::string& path) {
  pty::Config c;
  c.cmd = "cat";
  c.args = {path};
  c.cols = 80;
  c.rows = 24;
  return c;
}

// Reads the terminal until the child's output ends; feed gets every read.
template <typename F>
double ThroughBareTerminal(const std::string& path, F feed) {
  const auto start = Clock::now();
  auto p = pty::Start(Cat(path));
  if (!p) {
    std::fprintf(stderr, "sess_bench: %s\n", p.error().Message().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> buf(sess::kReadSize);
  while (true) {
    auto n = (*p)->Read(buf);
    if (!n) break;
    feed(std::span<const uint8_t>(buf.data(), *n));
  }
  (void)(*p)->Close();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ThroughSession(const std::string& path) {
  auto mgr = sess::Manager::New();
  const auto start = Clock::now();
  sess::Options o;
  o.cmd = "cat";
  o.args = {path};
  auto s = mgr->Open(o);
  if (!s) {
    std::fprintf(stderr, "sess_bench: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  (*s)->Dead().Wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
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
  char dir[] = "/tmp/sess-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/output.txt";
  vantrel::bench::WriteFile(path, mib << 20);
  const double size = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::printf("cat of %.0f MiB of SGR text, 80x24, reads of %zu KiB\n", size,
              sess::kReadSize >> 10);

  std::vector<double> bares, emus, sessions;
  for (int r = 0; r < runs; ++r) {
    const double bare = ThroughBareTerminal(path, [](std::span<const uint8_t>) {});

    vt::Emulator em(80, 24);
    std::thread drain([&em] {
      uint8_t b[256];
      while (em.Read(b)) {
      }
    });
    const double emu =
        ThroughBareTerminal(path, [&em](std::span<const uint8_t> p) { (void)em.Write(p); });
    em.Close();
    drain.join();

    const double session = ThroughSession(path);
    std::printf(
        "run %d: bare terminal (ceiling) %7.1f MiB/s | terminal + emulator %7.1f MiB/s | "
        "session %7.1f MiB/s (%.0f%% of terminal + emulator)\n",
        r + 1, size / bare, size / emu, size / session, 100 * emu / session);
    bares.push_back(size / bare);
    emus.push_back(size / emu);
    sessions.push_back(size / session);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "median: bare terminal (ceiling) %7.1f MiB/s | terminal + emulator %7.1f MiB/s | session "
      "%7.1f MiB/s\n",
      median(bares), median(emus), median(sessions));
  std::filesystem::remove_all(dir);
  return 0;
}
