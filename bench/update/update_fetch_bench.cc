// The download and check of a 50 MB setup program as the daemon's update run does it, from the
// development control server on loopback, beside `curl -o` followed by `sha256sum` of the same
// file from the same server in the same run. Also the peak resident memory of this process
// before and after its downloads: the file is streamed to disk, never held.
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/test_peer.h"
#include "base/proc/proc.h"
#include "base/text.h"
#include "internal/daemon/app/selfupdate/selfupdate.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = 50'000'000;
constexpr int kRounds = 5;

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Writes `size` pseudo-random bytes to path a megabyte at a time, hashing as it goes.
std::string WriteRandom(const std::string& path, int64_t size) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::ofstream out(path, std::ios::binary);
  for (int64_t left = size; left > 0;) {
    for (uint64_t& v : block) v = rng();
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(md, block.data(), n);
    left -= static_cast<int64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return base::text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "update-bench-XXXXXX").string();
  const std::string tmp = mkdtemp(tmpl.data());
  fs::create_directories(tmp + "/dl");
  const std::string name = "vantrel-setup-bench";
  const std::string sha = WriteRandom(tmp + "/dl/" + name, kSize);
  const release::File file{name, "linux", "amd64", "", "exe", kSize, sha};

  base::http::testing::Peer server;
  if (!server.Start({VANTREL_CONTROL_BIN, "--data", tmp + "/data", "--listen", "127.0.0.1:0",
                     "--log-level", "warn", "--release-dir", tmp + "/dl"})) {
    std::fprintf(stderr, "vantrel-control did not start\n");
    return 1;
  }
  std::string url;
  while (auto line = server.ReadLine(std::chrono::seconds(30))) {
    if (line->starts_with("listening on ")) {
      url = line->substr(13);
      break;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "vantrel-control did not say where it listens\n");
    return 1;
  }

  const long hwm_before = StatusKiB("VmHWM");
  std::vector<double> ours, theirs;
  for (int i = 0; i < kRounds; ++i) {
    fs::remove_all(tmp + "/update");
    auto t0 = Clock::now();
    auto path = selfupdate::fetchVerified(base::Background(), nullptr, url, file, tmp + "/update");
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!path) {
      std::fprintf(stderr, "fetchVerified: %s\n", path.error().Message().c_str());
      return 1;
    }

    fs::remove(tmp + "/curl.out");
    t0 = Clock::now();
    base::proc::Options curl;
    curl.argv = {"curl", "-s", "-f", "-o", tmp + "/curl.out", url + "/dl/" + name};
    base::proc::Outcome c = base::proc::Run(base::Background(), curl);
    base::proc::Options sum;
    sum.argv = {"sha256sum", tmp + "/curl.out"};
    base::proc::Outcome s = base::proc::Run(base::Background(), sum);
    theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!c.Ok() || !s.Ok() || !s.stdout_data.starts_with(sha)) {
      std::fprintf(stderr, "curl + sha256sum failed: %s %s\n", c.CommandLine().c_str(),
                   s.stdout_data.c_str());
      return 1;
    }
  }
  const long hwm_after = StatusKiB("VmHWM");
  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("download and check of %.0f MB over loopback, median of %d:\n", mb, kRounds);
  std::printf("  fetchVerified           %.3f s  (%.0f MB/s)\n", Median(ours), mb / Median(ours));
  std::printf("  curl -o + sha256sum     %.3f s  (%.0f MB/s)\n", Median(theirs),
              mb / Median(theirs));
  std::printf("peak resident memory of this process: %.1f MiB before the downloads, %.1f MiB after\n",
              hwm_before / 1024.0, hwm_after / 1024.0);
  server.Kill();
  fs::remove_all(tmp);
  return 0;
}
