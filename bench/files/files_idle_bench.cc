// What idle and slow clients cost a running vantrel-files: its threads, resident memory and
// inotify instances, and the time another client waits for /_hello (median and slowest of 50),
// with the server idle, with 3,000 idle scoped connections (half have sent their scope line
// only, half a request too and are kept alive), with 3,000 scoped connections halfway through a
// request head, with 1,000 scoped uploads stalled past the 64 KiB read-ahead (their part files
// counted), and with 200 folder watches open through four grants, all in the same run. Another
// build of the program can be named, to compare.
//
//   files_idle_bench [CONNECTIONS] [WATCHES] [PROGRAM] [UPLOADS]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/http/message.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/fileshost/preamble.h"

namespace base = vantrel::base;
namespace http = vantrel::base::http;
namespace fileshost = vantrel::fileshost;

namespace {

struct Figures {
  int threads = 0;
  long rss_kib = 0;
  int inotify = 0;
  double p50_ms = 0, max_ms = 0;
};

long StatusField(int pid, const std::string& field) {
  std::string status =
      base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  const size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + field.size() + 2);
}

int InotifyInstances(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    n += std::filesystem::read_symlink(e.path(), ec2) == "anon_inode:inotify";
  }
  return n;
}

std::shared_ptr<base::net::Conn> Dial(const std::string& sock, const std::string& preamble) {
  auto c = base::net::Dial(base::Background(), "unix", sock);
  if (!c) return nullptr;
  (void)(*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(120));
  if (!preamble.empty() && (*c)->Write(preamble)) return nullptr;
  return *c;
}

const std::string kHello = "GET /_hello HTTP/1.1\r\nHost: files\r\n\r\n";

// One request on conn; its status (0 when it failed).
int Exchange(const std::shared_ptr<base::net::Conn>& conn, const std::string& request,
             bool read_body = true) {
  if (conn == nullptr || conn->Write(request)) return 0;
  auto resp = http::ReadResponse(conn, "GET");
  if (!resp) return 0;
  if (read_body) (void)http::ReadBody(resp->response);
  return resp->response.status;
}

Figures Measure(int pid, const std::string& sock) {
  Figures f;
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int status = Exchange(Dial(sock, ""), kHello);
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    ms.push_back(status == 200 ? took : 1e9);
  }
  std::sort(ms.begin(), ms.end());
  f.p50_ms = ms[ms.size() / 2];
  f.max_ms = ms.back();
  // Let what the requests started settle before counting.
  usleep(300'000);
  f.threads = static_cast<int>(StatusField(pid, "Threads"));
  f.rss_kib = StatusField(pid, "VmRSS");
  f.inotify = InotifyInstances(pid);
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-44s %8d %10.1f %8d %10.2f %10.2f\n", what, f.threads, f.rss_kib / 1024.0,
              f.inotify, f.p50_ms, f.max_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int watches = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string program = argc > 3 ? argv[3] : VANTREL_FILES_PROGRAM;
  const int uploads = argc > 4 ? std::atoi(argv[4]) : 1000;
  std::string dir = "/tmp/files-idle-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string share = dir + "/share";
  std::filesystem::create_directories(share);
  for (int g = 0; g < 4; ++g) std::filesystem::create_directories(share + "/g" + std::to_string(g));
  const std::string sock = dir + "/state/files.sock";

  auto [ctx, stop] = base::WithCancel(base::Background());
  base::proc::Outcome out;
  base::TaskHandle run = base::Go("vantrel-files", [&, ctx = ctx] {
    base::proc::Options o;
    o.argv = {program, "--config", dir + "/state", "--share-home", share, "--daemon-socket",
              dir + "/no-daemon.sock"};
    out = base::proc::Run(ctx, o);
  });
  int pid = 0;
  for (int i = 0; i < 400 && pid == 0; ++i) {
    usleep(25'000);
    auto c = Dial(sock, "");
    if (c == nullptr || c->Write(kHello)) continue;
    auto resp = http::ReadResponse(c, "GET");
    if (!resp) continue;
    const std::string body = http::ReadBody(resp->response).value_or("");
    const size_t at = body.find("\"pid\":");
    if (at != std::string::npos) pid = std::atoi(body.c_str() + at + 6);
  }
  if (pid == 0) {
    std::fprintf(stderr, "the file server did not answer: %s\n", out.stderr_data.c_str());
    stop();
    run.Join();
    return 1;
  }

  std::printf("vantrel-files: %s\n\n", program.c_str());
  std::printf("%-44s %8s %10s %8s %10s %10s\n", "", "threads", "RSS MiB", "inotify",
              "hello p50", "hello max");
  (void)Measure(pid, sock);  // warms what the first requests start
  Print("idle", Measure(pid, sock));

  // Idle scoped connections: half with the scope line alone, half after one request.
  const std::string scope = fileshost::EncodePreamble({.roots = {{.path = share, .ro = true}}});
  std::vector<std::shared_ptr<base::net::Conn>> idle;
  int failed = 0;
  for (int i = 0; i < connections; ++i) {
    auto c = Dial(sock, scope);
    if (c != nullptr && i % 2 == 1 && Exchange(c, kHello) != 200) c = nullptr;
    if (c == nullptr) {
      ++failed;
      continue;
    }
    idle.push_back(std::move(c));
  }
  const std::string label = std::to_string(idle.size()) + " idle scoped connections";
  Print(label.c_str(), Measure(pid, sock));
  if (failed > 0) std::printf("  (%d connections failed)\n", failed);
  idle.clear();
  usleep(500'000);

  // Halfway through a request head, behind the scope line.
  std::vector<std::shared_ptr<base::net::Conn>> halves;
  failed = 0;
  for (int i = 0; i < connections; ++i) {
    auto c = Dial(sock, scope + "GET /_hello HTTP/1.1\r\nHo");
    if (c == nullptr) {
      ++failed;
      continue;
    }
    halves.push_back(std::move(c));
  }
  Print((std::to_string(halves.size()) + " halfway through a head").c_str(), Measure(pid, sock));
  if (failed > 0) std::printf("  (%d connections failed)\n", failed);
  halves.clear();
  usleep(500'000);

  // Uploads stalled past the read-ahead, each with a part file of what came.
  const std::string rw = fileshost::EncodePreamble({.roots = {{.path = share}}});
  std::vector<std::shared_ptr<base::net::Conn>> slow;
  failed = 0;
  for (int i = 0; i < uploads; ++i) {
    auto c = Dial(sock, rw + "PUT /file?path=" + share + "/up" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: files\r\nContent-Length: 1048576\r\n\r\n" +
                            std::string(70 * 1024, 'u'));
    if (c == nullptr) {
      ++failed;
      continue;
    }
    slow.push_back(std::move(c));
  }
  usleep(1'000'000);
  int parts = 0;
  for (const auto& e : std::filesystem::directory_iterator(share)) {
    parts += e.path().filename().string().ends_with(".vlpart");
  }
  Print((std::to_string(slow.size()) + " uploads stalled past the read-ahead").c_str(),
        Measure(pid, sock));
  std::printf("  (%d part files%s)\n", parts,
              failed > 0 ? (", " + std::to_string(failed) + " connections failed").c_str() : "");
  slow.clear();
  usleep(500'000);

  // Watches through four grants, each of a folder of its own.
  std::vector<std::shared_ptr<base::net::Conn>> open;
  int refused = 0;
  for (int i = 0; i < watches; ++i) {
    const std::string folder = share + "/g" + std::to_string(i % 4);
    auto c = Dial(sock, fileshost::EncodePreamble({.roots = {{.path = folder, .ro = true}}}));
    if (c == nullptr || c->Write("GET /watch?path=" + folder + " HTTP/1.1\r\nHost: files\r\n\r\n")) {
      ++refused;
      continue;
    }
    auto resp = http::ReadResponse(c, "GET");
    std::string armed(6, '\0');
    if (!resp || resp->response.status != 200 ||
        base::ReadFull(*resp->response.body,
                       std::span<uint8_t>(reinterpret_cast<uint8_t*>(armed.data()), 6)) ||
        armed != "armed\n") {
      ++refused;
      continue;
    }
    open.push_back(std::move(c));
  }
  const std::string watching = std::to_string(open.size()) + " folder watches";
  Print(watching.c_str(), Measure(pid, sock));
  if (refused > 0) std::printf("  (%d watches refused)\n", refused);
  open.clear();

  stop();
  run.Join();
  std::filesystem::remove_all(dir);
  return 0;
}
