// What the panes do to large files. A file of MIB MiB (1 GiB by default) between two running
// vantrel-files through `vantrel file` on a pseudo-terminal against the fake daemon, from F5 to
// the completion, beside the transfer engine's relay of the same file between the same two
// servers (as across_bench relays it: fetched here into a temporary file, then sent on). And the
// viewer's decoding and wrapping of a 2 MiB text file beside a bare read of it. Each figure is
// the best of RUNS runs.
//
//   vpntui_carry_bench [MIB] [RUNS]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/filepath.h"
#include "base/file.h"
#include "base/proc/proc.h"
#include "internal/across/across.h"
#include "internal/filesrpc/files_server_testing.h"
#include "internal/vpntui/work.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/termharness/termharness.h"

namespace {

namespace fs = std::filesystem;
namespace base = vantrel::base;
namespace across = vantrel::across;
namespace vpntui = vantrel::vpntui;
using Clock = std::chrono::steady_clock;
using vantrel::termharness::Term;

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

double Best(int runs, const std::function<void()>& before, const std::function<bool()>& once) {
  double fastest = 1e18;
  for (int i = 0; i < runs; ++i) {
    before();
    sync();
    const auto t0 = Clock::now();
    if (!once()) {
      fprintf(stderr, "a run failed\n");
      exit(1);
    }
    fastest = std::min(fastest, Seconds(t0));
  }
  return fastest;
}

vantrel::ipc::Snapshot Account() {
  vantrel::ipc::Snapshot s = vantrel::fakedaemon::SampleSnapshot();
  vantrel::screen::Device pi;
  pi.device_id = "dev-pi";
  pi.name = "pi";
  pi.device_type = "LINUX";
  pi.online = true;
  pi.status = vantrel::screen::Status("lan");
  pi.can_close = true;
  s.model.devices.push_back(pi);
  return s;
}

std::string Backslashed(const std::string& device, const std::string& path) {
  std::string out = "\\\\" + device;
  for (char c : path) out += c == '/' ? '\\' : c;
  return out;
}

// 2 MiB of text as logs and sources look: lines of many lengths, tabs, some wide characters.
std::string Text() {
  std::string out;
  for (int i = 0; out.size() < (2u << 20); ++i) {
    out += std::to_string(i) + "\tINFO request handled in " + std::to_string(i % 97) + " ms";
    if (i % 7 == 0) out += " — 요청을 처리했습니다 (漢字)";
    if (i % 13 == 0) out += std::string(static_cast<size_t>(150 + i % 200), 'x');
    out += i % 2 ? "\r\n" : "\n";
  }
  out.resize(2u << 20);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? atoll(argv[1]) : 1024;
  const int runs = argc > 2 ? atoi(argv[2]) : 2;
  char tmpl[] = "/tmp/vpntui-carry-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string home = dir + "/home", nas = dir + "/nas", pi = dir + "/pi";
  for (const std::string& d : {home, nas, pi + "/out", dir + "/cfg-nas", dir + "/cfg-pi"}) {
    fs::create_directories(d);
  }
  fs::permissions(dir + "/cfg-nas", fs::perms::owner_all);
  fs::permissions(dir + "/cfg-pi", fs::perms::owner_all);
  const std::string file = nas + "/big.bin";
  const std::string out = pi + "/out/big.bin";
  if (!Run({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(mib),
            "status=none"}) ||
      !Run({"sh", "-c", "cat \"$0\" >/dev/null", file})) {
    return 1;
  }
  const int64_t size = mib << 20;
  const double bytes = static_cast<double>(size);
  auto clear = [&] { fs::remove(out); };
  printf("%lld MiB, best of %d, in %s\n", static_cast<long long>(mib), runs, dir.c_str());

  {
    vantrel::filesrpc::testing::FilesServer a(dir + "/cfg-nas", nas), b(dir + "/cfg-pi", pi);
    // The reference: the engine alone, relaying between the two servers' sockets.
    across::Doors doors([&](const std::string& dev) -> base::Result<vantrel::filesrpc::DialFunc> {
      return dev == "nas" ? a.dial() : b.dial();
    });
    const double relay = Best(runs, clear, [&] {
      across::Ran r = across::Run(base::Background(), doors,
                                  {.From = "nas", .Paths = {file}, .To = "pi", .Dst = pi + "/out"},
                                  nullptr);
      if (r.err) fprintf(stderr, "%s\n", r.err.Message().c_str());
      return !r.err;
    });
    doors.Close();
    printf("%-46s %8.3f s  %8.1f MB/s\n", "engine relay nas -> pi (reference)", relay,
           bytes / relay / 1e6);
    fflush(stdout);

    // The same file through the UI: F5 in the left pane on the nas, into the pi's folder on the
    // right, to the end of the transfer.
    vantrel::fakedaemon::Options o;
    o.doors["dev-nas/files"] = a.socket();
    o.doors["dev-pi/files"] = b.socket();
    vantrel::fakedaemon::Fixture daemon(Account(), o);

    if (daemon.err) {
      fprintf(stderr, "%s\n", daemon.err.Message().c_str());
      return 1;
    }
    auto started = Term::Start({.program = VANTREL_BIN,
                                .args = {"file", "--config", daemon.dir},
                                .cols = 120,
                                .rows = 30,
                                .env = {"HOME=" + home},
                                .dir = {}});
    if (!started) return 1;
    Term& t = **started;
    const auto limit = std::chrono::minutes(10);
    t.Settle();
    t.Key(vantrel::vt::kKeyTab);
    t.Key(vantrel::vt::kKeyTab);
    t.Text(Backslashed("PI", pi + "/out"));
    t.Key(vantrel::vt::kKeyEnter);
    t.WaitFor("pi/out\n");
    t.Key(vantrel::vt::kKeyTab, vantrel::vt::kModShift);
    t.Text(Backslashed("NAS", nas));
    t.Key(vantrel::vt::kKeyEnter);
    if (!t.WaitFor("big")) {
      fprintf(stderr, "%s\n", t.Screen().c_str());
      return 1;
    }
    t.Key(vantrel::vt::kKeyDown);  // from the up row to the file
    const double ui = Best(runs, clear, [&] {
      t.Key(vantrel::vt::kKeyF1 + 4);
      if (!t.WaitFor("big.bin will be copied")) {
        fprintf(stderr, "%s\n", t.Screen().c_str());
        return false;
      }
      t.Key(vantrel::vt::kKeyEnter);
      return t.WaitUntil(
          [&](const std::string& s) {
            std::error_code ec;
            return s.find("Esc stop") == std::string::npos &&
                   static_cast<int64_t>(fs::file_size(out, ec)) == size;
          },
          limit);
    });
    printf("%-46s %8.3f s  %8.1f MB/s\n", "vantrel file, F5 to the end", ui, bytes / ui / 1e6);
    fflush(stdout);
    t.Key(vantrel::vt::kKeyF1 + 9);
    t.WaitFor("Close vantrel file?");
    t.Key(vantrel::vt::kKeyEnter);
    (void)t.Wait();
  }

  // The viewer on 2 MiB of text.
  const std::string text_file = dir + "/view.txt";
  std::ofstream(text_file, std::ios::binary) << Text();
  std::string got;
  const double read = Best(runs * 10, [] {}, [&] {
    auto r = base::ReadFile(text_file, 4u << 20);
    if (r) got = std::move(*r);
    return static_cast<bool>(r);
  });
  size_t lines = 0;
  const double view = Best(runs * 10, [] {}, [&] {
    vpntui::Viewing v;
    v.lines = vpntui::textLines(got);
    lines = v.wrap(86).size();
    return lines > 0;
  });
  printf("%-46s %8.3f ms\n", "read of 2 MiB (reference)", read * 1e3);
  printf("%-46s %8.3f ms  (%zu lines at 86 columns)\n", "viewer: textLines and wrap of it", view * 1e3,
         lines);
  fs::remove_all(dir);
  return 0;
}
