// rdcap_capture_bench [seconds] [rounds]: the screen capture (X11Screen: shared-memory grabs
// on damage, libswscale to NV12, x264) beside ffmpeg -f x11grab -c:v libx264 -preset ultrafast
// -tune zerolatency, one after the other on the same Xvfb screen at 1920 × 1080 in the same
// run, at 30 and 60 frames a second and 8,000 kbit/s, over two scenes drawn by the test
// pattern client at 60 frames a second: the whole screen moving, and a 480 × 270 box moving
// over a still screen.
//
// Figures: capture-to-encoded latency (from just before the image was taken until its access
// unit was out: ours from Frame.Captured to the callback; ffmpeg's from x11grab's wall-clock
// stamp, kept with -copyts, to the muxer's -debug_ts line), median and p99; CPU cores (ours:
// the process's CPU over the loop, which holds only the capture; ffmpeg's: its own rusage over
// its run); the bit rate achieved against the 8,000 asked. ffmpeg is given the same rate
// control (-maxrate, -bufsize a second) and 4:2:0. The ceiling of our path is printed too: the
// encoder's own time per picture (Stats.LatAvgMs).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "internal/rdcap/x11.h"
#include "internal/rdcap/x11/screen_testing.h"

namespace {

using namespace vantrel;
using rdcap::x11testing::MonoNs;

constexpr int kW = 1920, kH = 1080, kKbps = 8000;

int64_t WallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Figures {
  std::vector<double> lat_ms;
  double cores = 0;
  double kbps = 0;
  double enc_ms = 0;  // ours only
  int frames = 0;
};

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p / 100 * double(v.size())));
  return v[i];
}

Figures Ours(const std::string& display, int fps, double secs) {
  Figures fig;
  std::mutex mu;
  rdcap::X11Screen screen(display);
  rdcap::Options o;
  o.FPS = fps;
  o.Kbps = kKbps;
  auto [ctx, cancel] = base::WithTimeout(base::Background(),
                                         std::chrono::milliseconds(int64_t(secs * 1000)));
  auto [st, err] = screen.Run(ctx, o, [&](rdcap::Frame&& f) {
    if (f.Captured.IsZero()) return;
    const base::Time now = base::RealClock().Now();
    std::lock_guard lk(mu);
    fig.lat_ms.push_back(std::chrono::duration<double, std::milli>(now - f.Captured).count());
  });
  cancel();
  if (err) fprintf(stderr, "ours: %s\n", err.Message().c_str());
  fig.cores = st.Cores;
  fig.kbps = st.Secs > 0 ? double(st.Bytes) * 8 / st.Secs / 1000 : 0;
  fig.enc_ms = st.LatAvgMs;
  fig.frames = st.Encoded;
  return fig;
}

Figures Ffmpeg(const std::string& display, int fps, double secs) {
  Figures fig;
  char out_path[] = "/tmp/rdcap_bench_XXXXXX";
  const int out_fd = mkstemp(out_path);
  close(out_fd);
  const std::string rate = std::to_string(kKbps) + "k";
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-nostats",
                                   "-debug_ts", "-f", "x11grab", "-framerate",
                                   std::to_string(fps), "-video_size",
                                   std::to_string(kW) + "x" + std::to_string(kH), "-i", display,
                                   "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                   "zerolatency", "-pix_fmt", "yuv420p", "-b:v", rate,
                                   "-maxrate", rate, "-bufsize", rate, "-enc_time_base",
                                   "1:1000000", "-fps_mode", "passthrough", "-copyts",
                                   "-frames:v", std::to_string(int(secs * fps)), "-f", "h264",
                                   "-y", out_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return fig;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int64_t started = MonoNs();
  if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) {
    fprintf(stderr, "ffmpeg cannot be started\n");
    return fig;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(err_pipe[1]);
  std::string buf;
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(err_pipe[0], chunk, sizeof chunk);
    if (n <= 0) break;
    const int64_t at = WallNs();
    buf.append(chunk, size_t(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      const std::string line = buf.substr(0, nl);
      // The encoder's output, its time in microseconds of the wall clock when x11grab took
      // the image.
      if (line.find("encoder -> type:video") == std::string::npos) continue;
      const size_t p = line.find("pkt_pts:");
      if (p == std::string::npos) continue;
      const long long pts = atoll(line.c_str() + p + 8);
      fig.lat_ms.push_back(double(at - pts * 1000) / 1e6);
    }
  }
  close(err_pipe[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const double wall = double(MonoNs() - started) / 1e9;
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fig.cores = cpu / wall;
  struct stat sb {};
  stat(out_path, &sb);
  fig.kbps = double(sb.st_size) * 8 / secs / 1000;
  fig.frames = int(fig.lat_ms.size());
  unlink(out_path);
  return fig;
}

void Print(const char* who, const Figures& f) {
  printf("  %-7s latency median %6.1f ms  p99 %6.1f ms  cores %5.2f  %6.0f kbit/s of %d  (%d frames",
         who, Pct(f.lat_ms, 50), Pct(f.lat_ms, 99), f.cores, f.kbps, kKbps, f.frames);
  if (f.enc_ms > 0) printf(", encoder %.1f ms a picture", f.enc_ms);
  printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? atof(argv[1]) : 6;
  const int rounds = argc > 2 ? atoi(argv[2]) : 1;
  rdcap::x11testing::XServer x(kW, kH);
  if (x.display().empty()) {
    fprintf(stderr, "rdcap_capture_bench: %s\n", x.why().c_str());
    return 1;
  }
  struct Scene {
    const char* name;
    std::vector<std::string> args;
  };
  const Scene scenes[] = {{"whole screen moving", {"--fps", "60"}},
                          {"480x270 box moving", {"--fps", "60", "--box", "480", "270"}}};
  for (int r = 0; r < rounds; ++r) {
    for (const Scene& s : scenes) {
      rdcap::x11testing::Pattern pattern(x.display(), s.args);
      if (!pattern.WaitFrames(10)) {
        fprintf(stderr, "the pattern client does not draw\n");
        return 1;
      }
      for (int fps : {30, 60}) {
        printf("round %d, %s, 1920x1080 at %d frames/s, %d kbit/s asked, %.0f s each\n", r + 1,
               s.name, fps, kKbps, secs);
        Print("ours", Ours(x.display(), fps, secs));
        Print("ffmpeg", Ffmpeg(x.display(), fps, secs));
        fflush(stdout);
      }
    }
  }
  return 0;
}
