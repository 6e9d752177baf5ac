// The command line against the fake daemon:
// - `vantrel status` of 64 devices, wall time and peak resident memory per run (both under GNU
//   time), beside `cat` of the same status JSON (the cost of starting a program and printing that
//   much);
// - `vlcom help` beside `vantrel help`: the console launcher's own cost;
// - `vantrel door` into a sink that counts and drops what comes, through the fake daemon's
//   splice, beside socat into the same sink without the daemon, and beside the ceiling of our
//   own path: the same bytes written in-process into a door stream of the same splice.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/ipc/snapshot.h"
#include "tests/fakedaemon/fixture.h"

extern char** environ;

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 30;
constexpr int kDevices = 64;
constexpr int64_t kDoorBytes = int64_t{512} << 20;
constexpr size_t kChunk = 64 * 1024;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

ipc::Snapshot Devices() {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  s.model.devices.resize(1);
  for (int i = 0; i < kDevices - 1; ++i) {
    screen::Device d;
    d.device_id = base::Sprintf("dev-%02d", i);
    d.name = base::Sprintf("device-%02d", i);
    d.device_type = i % 3 == 0 ? "ANDROID" : "LINUX";
    d.online = i % 4 != 0;
    d.capabilities = {"EXIT", "FILES"};
    d.version = "2.4.5";
    if (i % 2 == 0) {
      d.status = screen::Status("p2p");
      d.status_label = "direct";
      d.can_close = true;
      d.local_addr = "192.168.1.10:51820";
      d.remote_addr = base::Sprintf("203.0.113.%d:41641", i + 1);
    } else {
      d.can_open = d.online;
      d.last_problem = "the other device did not answer within 30s";
    }
    s.model.devices.push_back(d);
  }
  return s;
}

struct Run {
  double ms;
  double max_rss_mb;
  int status;
};

// Runs argv with standard input from /dev/null and standard output to `out_fd` (or /dev/null).
Run Spawn(const std::vector<std::string>& argv, int in_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = argv;
  std::vector<char*> cargv;
  for (auto& a : copy) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return {0, 0, -1};
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return {Millis(Clock::now() - start), static_cast<double>(ru.ru_maxrss) / 1024,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The same, under GNU time for the peak resident memory: a child started straight from this
// process would count this process's memory from before its exec.
Run Measured(const std::vector<std::string>& argv, const std::string& rss_file) {
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  timed.insert(timed.end(), argv.begin(), argv.end());
  Run r = Spawn(timed);
  FILE* f = std::fopen(rss_file.c_str(), "r");
  long kb = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld", &kb) != 1) kb = 0;
    std::fclose(f);
  }
  r.max_rss_mb = static_cast<double>(kb) / 1024;
  return r;
}

void Report(const char* what, const std::vector<Run>& runs) {
  std::vector<double> ms, rss;
  for (const Run& r : runs) {
    ms.push_back(r.ms);
    rss.push_back(r.max_rss_mb);
  }
  std::printf("  %-34s median %6.2f ms, peak RSS %6.1f MB (%zu runs)\n", what, Median(ms),
              *std::max_element(rss.begin(), rss.end()), runs.size());
}

// A door server that counts what arrives, drops it, and ends each connection after kDoorBytes.
class Sink {
 public:
  explicit Sink(const std::string& path) {
    ln_ = *base::net::Listen("unix", path);
    accept_ = base::Go("sink", [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::vector<uint8_t> buf(kChunk);
        int64_t got = 0;
        while (got < kDoorBytes) {
          auto n = (*c)->Read(buf);
          if (!n) break;
          got += static_cast<int64_t>(*n);
        }
        (void)(*c)->Close();
        std::lock_guard lk(mu_);
        done_ = Clock::now();
        received_ = got;
        ++ended_;
        cv_.notify_all();
      }
    });
  }
  ~Sink() {
    (void)ln_->Close();
    accept_.Join();
  }
  // Waits for the next connection to end; the bytes it took and when it ended.
  std::pair<int64_t, Clock::time_point> Next() {
    std::unique_lock lk(mu_);
    const int want = seen_ + 1;
    cv_.wait(lk, [&] { return ended_ >= want; });
    seen_ = want;
    return {received_, done_};
  }

 private:
  std::shared_ptr<base::net::Listener> ln_;
  base::TaskHandle accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0, seen_ = 0;
  int64_t received_ = 0;
  Clock::time_point done_;
};

// A pipe whose reading end a program takes as standard input, fed kDoorBytes of zeros by a
// thread until the reader stops taking them.
class Feed {
 public:
  Feed() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    read_ = p[0];
    // The end of input comes after the last byte: socat ends on it, door does not.
    thread_ = std::thread([fd = p[1]] {
      std::vector<char> zeros(kChunk);
      int64_t left = kDoorBytes;
      while (left > 0) {
        const ssize_t n =
            write(fd, zeros.data(), static_cast<size_t>(std::min<int64_t>(left, kChunk)));
        if (n <= 0) break;
        left -= n;
      }
      close(fd);
    });
  }
  ~Feed() {
    if (read_ >= 0) close(read_);
    if (thread_.joinable()) thread_.join();
  }
  int ReadEnd() const { return read_; }

 private:
  int read_ = -1;
  std::thread thread_;
};

double MBps(int64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const ipc::Snapshot snap = Devices();
  fakedaemon::Options o;
  char tmpl[] = "/tmp/cli_bench_XXXXXX";
  const std::string sink_dir = mkdtemp(tmpl);
  const std::string sink_path = sink_dir + "/sink.sock";
  Sink sink(sink_path);
  o.doors["sink"] = sink_path;
  fakedaemon::Fixture f(snap, o);
  if (f.err) {
    std::fprintf(stderr, "cli_bench: %s\n", f.err.Message().c_str());
    return 1;
  }
  const std::string json = *ipc::Marshal(snap);

  std::printf("vantrel status of %d devices (%zu bytes of status JSON):\n", kDevices, json.size());
  std::vector<Run> status_runs, cat_runs;
  const std::string rss_file = sink_dir + "/rss";
  for (int i = 0; i < kRuns; ++i) {
    status_runs.push_back(Measured({VANTREL_BIN, "status", "--config", f.dir}, rss_file));
    cat_runs.push_back(Measured({"cat", f.snapshot_file}, rss_file));
    if (status_runs.back().status != 0) {
      std::fprintf(stderr, "cli_bench: vantrel status ended with %d\n", status_runs.back().status);
      return 1;
    }
  }
  Report("vantrel status", status_runs);
  Report("cat of the same JSON (reference)", cat_runs);

  // The launcher's own cost: vlcom runs the vantrel beside it, so both sit in one folder.
  std::printf("vantrel help, straight and through vlcom:\n");
  {
    const std::string beside = sink_dir + "/bin";
    std::filesystem::create_directory(beside);
    std::filesystem::copy_file(VLCOM_BIN, beside + "/vlcom");
    std::filesystem::create_symlink(VANTREL_BIN, beside + "/vantrel");
    std::vector<Run> straight, launched;
    for (int i = 0; i < kRuns; ++i) {
      straight.push_back(Measured({VANTREL_BIN, "help"}, rss_file));
      launched.push_back(Measured({beside + "/vlcom", "help"}, rss_file));
      if (launched.back().status != 0) {
        std::fprintf(stderr, "cli_bench: vlcom help ended with %d\n", launched.back().status);
        return 1;
      }
    }
    Report("vlcom help", launched);
    Report("vantrel help (reference)", straight);
  }

  std::printf("door into a sink, %lld MiB:\n", static_cast<long long>(kDoorBytes >> 20));
  // Our path's ceiling: the bytes written in-process into a door stream of the fake daemon.
  {
    const auto start = Clock::now();
    auto conn = ipc::OpenDoor(base::Background(), f.Path(), "dev-nas", "sink");
    if (!conn) {
      std::fprintf(stderr, "cli_bench: %s\n", conn.error().Message().c_str());
      return 1;
    }
    std::vector<uint8_t> zeros(kChunk);
    for (int64_t sent = 0; sent < kDoorBytes; sent += static_cast<int64_t>(kChunk)) {
      if ((*conn)->Write(zeros)) break;
    }
    auto [got, done] = sink.Next();
    (void)(*conn)->Close();
    std::printf("  %-34s %8.0f MB/s\n", "splice ceiling (in-process writer)",
                MBps(got, done - start));
  }
  for (int round = 0; round < 3; ++round) {
    {
      Feed feed;
      const auto start = Clock::now();
      Run r = Spawn({VANTREL_BIN, "door", "--config", f.dir, "nas", "sink"}, feed.ReadEnd());
      auto [got, done] = sink.Next();
      std::printf("  %-34s %8.0f MB/s (status %d, %lld bytes)\n", "vantrel door",
                  MBps(got, done - start), r.status, static_cast<long long>(got));
    }
    {
      Feed feed;
      const auto start = Clock::now();
      Run r = Spawn({"socat", "-u", "-b", "65536", "STDIN", "UNIX-CONNECT:" + sink_path},
                    feed.ReadEnd());
      auto [got, done] = sink.Next();
      std::printf("  %-34s %8.0f MB/s (status %d, %lld bytes)\n", "socat into the sink (reference)",
                  MBps(got, done - start), r.status, static_cast<long long>(got));
    }
  }
  std::filesystem::remove_all(sink_dir);
  return 0;
}
