// The app window's transfers: a copy of 1 GiB as one file and as 10,000 files of 105 KiB, within
// this machine through fs.transfer beside `cp -r`, or to another device through fs.transfer
// beside `scp -r` to the host "b" of an ssh configuration over the same road, in alternating
// rounds of the same run. Across, the ceiling is the bare file link: one fetch of the big file
// through the same door into nothing.
//
//   gui_xfer_bench [rounds]
//   gui_xfer_bench --far RUN_FOLDER DEVICE SHARE SSH_CONFIG [rounds]
//
// Three rounds after a warm-up unless told; the page cache holds the sources throughout, and the
// copies are written into it (no sync), the same for every tool.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "internal/config/config.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/files.h"
#include "tests/gui/lab_probe.h"

namespace vantrel::gui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Q(std::string_view s) { return base::json::Quote(s); }

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int kSmall = 10000;

void makeShapes(const std::string& dir) {
  fs::create_directories(dir + "/one");
  {
    std::ofstream out(dir + "/one/big.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (int64_t n = 0; n < kGiB; n += chunk.size()) out.write(chunk.data(), chunk.size());
  }
  fs::create_directories(dir + "/many");
  const std::string piece(kGiB / kSmall, 's');
  for (int i = 0; i < kSmall; ++i) {
    const std::string sub = dir + "/many/d" + std::to_string(i / 500);
    if (i % 500 == 0) fs::create_directories(sub);
    std::ofstream(sub + "/f" + std::to_string(i) + ".bin", std::ios::binary) << piece;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

struct Way {
  std::string name;
  std::function<bool(const std::string& shape)> run;   // copies the shape
  std::function<void(const std::string& shape)> clear;  // removes the copy
  bool one_only = false;                                // measured on the one big file alone
};

int measure(const std::vector<Way>& ways, int rounds, const char* road) {
  std::map<std::string, std::map<std::string, std::vector<double>>> ms;
  for (int r = 0; r < rounds + 1; ++r) {
    for (const char* shape : {"one", "many"}) {
      for (const Way& w : ways) {
        if (w.one_only && std::string(shape) != "one") continue;
        w.clear(shape);
        const auto t0 = Clock::now();
        if (!w.run(shape)) {
          fprintf(stderr, "%s of %s failed\n", w.name.c_str(), shape);
          return 1;
        }
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r > 0) ms[shape][w.name].push_back(t);
        w.clear(shape);
      }
    }
  }
  printf("gui transfers %s, %d rounds after a warm-up (medians)\n", road, rounds);
  for (const char* shape : {"one", "many"}) {
    printf("%s\n", std::string(shape) == "one" ? "1 GiB as one file" : "1 GiB as 10,000 files");
    for (const Way& w : ways) {
      if (w.one_only && std::string(shape) != "one") continue;
      auto& v = ms[shape][w.name];
      const double m = median(v);
      printf("  %-28s %9.1f ms  %7.1f MiB/s  (%.1f–%.1f)\n", w.name.c_str(), m, 1024.0 / (m / 1000),
             *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    }
  }
  return 0;
}

rpcAnswer transfer(const std::string& from, const std::string& src, const std::string& to,
                   const std::string& dst) {
  static int64_t id = 0;
  return fsTransferMethod(rpcWin{}, {Q(from), "[" + Q(src) + "]", Q(to), Q(dst), "false", "null",
                                     std::to_string(++id)});
}

int runHere(int rounds) {
  char tmpl[] = "/tmp/gui_xfer_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  makeShapes(dir + "/src");
  fs::create_directories(dir + "/out");
  auto clear = [&](const std::string& shape) { fs::remove_all(dir + "/out/" + shape); };
  std::vector<Way> ways = {
      {"fs.transfer here",
       [&](const std::string& s) {
         rpcAnswer a = transfer("local", dir + "/src/" + s, "local", dir + "/out");
         if (!a) fprintf(stderr, "%s\n", a.error().Message().c_str());
         return a.has_value();
       },
       clear},
      {"cp -r", [&](const std::string& s) { return sh("cp -r " + dir + "/src/" + s + " " + dir + "/out/"); },
       clear},
  };
  const int rc = measure(ways, rounds, "within this machine");
  fs::remove_all(dir);
  return rc;
}

class Discard final : public base::Writer {
 protected:
  base::Error DoWrite(std::span<const uint8_t>) override { return {}; }
};

int runFar(const std::string& run_dir, const std::string& device, const std::string& share,
           const std::string& ssh_config, int rounds) {
  probe::DaemonAt daemon(run_dir);
  const std::string src = share + "/src";
  makeShapes(src);
  fs::create_directories(share + "/out");
  fs::create_directories(share + "/scp");
  // The tunnel up first: a listing of the share comes through.
  for (int i = 0; i < 300; ++i) {
    if (probe::call(rpcWin{}, "fs.list", {Q(device), Q(share)})) break;
    usleep(200000);
  }
  const std::string sock = *sockPath();
  std::vector<Way> ways = {
      {"fs.transfer to the device",
       [&](const std::string& s) {
         rpcAnswer a = transfer("local", src + "/" + s, device, share + "/out");
         if (!a) fprintf(stderr, "%s\n", a.error().Message().c_str());
         return a.has_value();
       },
       [&](const std::string& s) { fs::remove_all(share + "/out/" + s); }},
      {"scp -r",
       [&](const std::string& s) {
         return sh("scp -q -r -F " + ssh_config + " " + src + "/" + s + " b:" + share + "/scp/");
       },
       [&](const std::string& s) { fs::remove_all(share + "/scp/" + s); }},
      {"ceiling: bare fetch",
       [&](const std::string&) {
         Discard nothing;
         auto got = filesrpc::FetchSized(base::Background(), fsDoor(sock, device),
                                         src + "/one/big.bin", nothing, {});
         return !got.err && got.n == kGiB;
       },
       [](const std::string&) {}, true},
  };
  const int rc = measure(ways, rounds, "to another device through the daemons and their tunnel");
  fs::remove_all(src);
  return rc;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--far") {
    if (argc < 6) {
      fprintf(stderr, "usage: gui_xfer_bench --far RUN_FOLDER DEVICE SHARE SSH_CONFIG [rounds]\n");
      return 2;
    }
    return vantrel::gui::runFar(argv[2], argv[3], argv[4], argv[5],
                                argc > 6 ? std::max(1, atoi(argv[6])) : 3);
  }
  const int rounds = argc > 1 && argv[1][0] != '-' ? std::max(1, atoi(argv[1])) : 3;
  return vantrel::gui::runHere(rounds);
}
