// Whole files and thumbnails from a running vantrel-files. GET of a large file over the file
// server's socket (a bare client that reads and drops the body) next to `cat` of the same file
// into a pipe read the same way; and thumbnails per second of a 4000 x 3000 photo, made in this
// process and over the socket, next to decoding the photo alone and ImageMagick's -thumbnail of
// it. Each figure is the best of a few runs, after one that warms the page cache.
//
//   files_stream_bench [MIB] [FOLDER-TO-MAKE-IT-IN]
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/fileshost/thumb.h"
#include "internal/localfs/machine.h"

namespace base = vantrel::base;
namespace fileshost = vantrel::fileshost;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Reads fd to its end, dropping the bytes; the count.
uint64_t Drain(int fd) {
  static std::vector<char> buf(1 << 20);
  uint64_t n = 0;
  for (;;) {
    ssize_t k = read(fd, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return n;
    n += static_cast<uint64_t>(k);
  }
}

int DialUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET on a connection of its own (closed after the answer); the bytes after the head, or
// -1 when the answer is not a 200.
int64_t Get(const std::string& sock, const std::string& target) {
  int fd = DialUnix(sock);
  if (fd < 0) return -1;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: files\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && read(fd, &c, 1) == 1) head += c;
  const int64_t body = head.starts_with("HTTP/1.1 200") ? static_cast<int64_t>(Drain(fd)) : -1;
  close(fd);
  return body;
}

// `argv` with its standard output into a pipe that this process drains; the bytes read.
int64_t PipeFrom(std::vector<std::string> argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (err != 0) {
    close(p[0]);
    return -1;
  }
  const uint64_t n = Drain(p[0]);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? static_cast<int64_t>(n) : -1;
}

// The best time of `runs` runs after a warming one; negative when a run failed.
template <typename F>
double Best(int runs, F f) {
  if (!f()) return -1;
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    if (!f()) return -1;
    best = std::min(best, Seconds(t));
  }
  return best;
}

bool DecodeOnly(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  std::vector<uint8_t> row(size_t{d.output_width} * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string under = argc > 2 ? argv[2] : "/tmp";
  std::string dir = under + "/files-stream-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string big = dir + "/big.bin", photo = dir + "/photo.jpg";
  const std::string state = dir + "/state", sock = state + "/files.sock";
  int rc = 0;
  {
    base::Fd fd(open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t i = 0; i < mib && fd.valid(); ++i) {
      if (write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        std::perror("writing the file");
        rc = 1;
        break;
      }
    }
  }
  const bool have_photo = PipeFrom({"/usr/bin/convert", "-size", "4000x3000", "plasma:fractal",
                                    "-quality", "90", photo}) >= 0;

  base::proc::Outcome server;
  base::TaskHandle run = base::Go("vantrel-files", [&] {
    base::proc::Options o;
    o.argv = {VANTREL_FILES_PROGRAM, "--config", state, "--daemon-socket", dir + "/none.sock"};
    server = base::proc::Run(base::Background(), o);
  });
  bool up = false;
  for (int i = 0; i < 3000 && !up; ++i) {
    up = Get(sock, "/_hello") > 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    std::fprintf(stderr, "the file server did not come up\n");
    rc = 1;
  }

  if (rc == 0) {
    const int64_t size = static_cast<int64_t>(mib) << 20;
    const double get_s = Best(3, [&] { return Get(sock, "/file?path=" + big) == size; });
    const double cat_s = Best(3, [&] { return PipeFrom({"cat", big}) == size; });
    std::printf("GET of a %llu MiB file (page cache warm)\n", static_cast<unsigned long long>(mib));
    std::printf("  GET /file over files.sock %8.3f s  %8.0f MiB/s\n", get_s, double(mib) / get_s);
    std::printf("  cat into a pipe           %8.3f s  %8.0f MiB/s  (reference)\n", cat_s,
                double(mib) / cat_s);
    if (get_s > 0 && cat_s > 0) std::printf("  GET / cat time            %8.2f\n", get_s / cat_s);

    if (have_photo) {
      constexpr int kCount = 8;
      const double made_s = Best(1, [&] {
        for (int i = 0; i < kCount; ++i) {
          if (!fileshost::Thumbnail(photo)) return false;
        }
        return true;
      });
      const double socket_s = Best(1, [&] {
        for (int i = 0; i < kCount; ++i) {
          if (Get(sock, "/file?thumb=1&path=" + photo) <= 0) return false;
        }
        return true;
      });
      // Two clients at once: what the two-slot gate lets through.
      const double pair_s = Best(1, [&] {
        bool ok[2] = {true, true};
        std::thread t[2];
        for (int c = 0; c < 2; ++c) {
          t[c] = std::thread([&, c] {
            for (int i = 0; i < kCount / 2; ++i)
              ok[c] &= Get(sock, "/file?thumb=1&path=" + photo) > 0;
          });
        }
        for (auto& th : t) th.join();
        return ok[0] && ok[1];
      });
      const double decode_s = Best(1, [&] {
        for (int i = 0; i < kCount; ++i) {
          if (!DecodeOnly(photo)) return false;
        }
        return true;
      });
      const double im_s = Best(1, [&] {
        return PipeFrom({"/usr/bin/convert", photo, "-thumbnail", "96x96", "-quality", "78",
                         "jpeg:-"}) > 0;
      });
      std::printf("thumbnails of a 4000 x 3000 JPEG\n");
      std::printf("  in process                %8.1f /s\n", kCount / made_s);
      std::printf("  GET thumb=1 over the socket %6.1f /s\n", kCount / socket_s);
      std::printf("  two clients at once       %8.1f /s\n", kCount / pair_s);
      std::printf("  decoding alone (libjpeg)  %8.1f /s  (reference: the floor)\n",
                  kCount / decode_s);
      std::printf("  ImageMagick -thumbnail    %8.1f /s  (reference)\n", 1 / im_s);
    } else {
      std::printf("thumbnails: skipped, ImageMagick's convert is not installed\n");
    }
  }
  // The program stops when asked over its socket.
  const std::string q = R"({"id":1,"method":"files.quit"})";
  if (int fd = DialUnix(sock); fd >= 0) {
    const std::string req =
        "POST /rpc HTTP/1.1\r\nHost: files\r\nConnection: close\r\nContent-Length: " +
        std::to_string(q.size()) + "\r\n\r\n" + q;
    (void)!write(fd, req.data(), req.size());
    Drain(fd);
    close(fd);
  }
  run.Join();
  if (base::Error err = vantrel::localfs::detail::RemoveAll(dir)) {
    std::fprintf(stderr, "cleaning up: %s\n", err.Message().c_str());
    rc = 1;
  }
  return rc;
}
