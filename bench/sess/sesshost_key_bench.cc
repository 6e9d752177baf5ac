// Keystroke to screen through the session server: the time from a "sess.key" call carrying one
// byte to the "sess" push whose frame shows it, p50 and p99, beside the same child (cat on a raw
// terminal) echoing the same byte on a bare terminal read directly, in the same run. The
// server's path waits out its 16 ms frame floor by design; that floor is printed as the best the
// path can do.
//
//   sesshost_key_bench [--keys N]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "internal/gui/pty/pty.h"
#include "internal/gui/sess/manager.h"
#include "internal/sesshost/host.h"
#include "internal/sessrpc/sessrpc.h"

namespace {

using namespace vantrel;
using Json = base::json::Json;
using Clock = std::chrono::steady_clock;

constexpr int kRow = 60;  // bytes per line before a carriage return

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; };
  std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms   (%zu keys)\n", what, at(0.50), at(0.99),
              ms.size());
}

char KeyOf(int i) { return static_cast<char>('a' + i % 26); }

// The bare terminal: write the byte, read until it comes back.
std::vector<double> Bare(int keys) {
  std::vector<double> out;
  auto p = pty::Start({.cmd = "/bin/sh", .args = {"-c", "stty raw -echo; echo ready; exec cat"}});
  if (!p) {
    std::fprintf(stderr, "bare terminal: %s\n", p.error().Message().c_str());
    return out;
  }
  std::string seen;
  uint8_t buf[4096];
  while (seen.find("ready") == std::string::npos) {
    auto n = (*p)->Read(buf);
    if (!n || *n == 0) return out;
    seen.append(reinterpret_cast<char*>(buf), *n);
  }
  for (int i = 0; i < keys; i++) {
    const char k = KeyOf(i);
    const auto t0 = Clock::now();
    if ((*p)->Write(std::string_view(&k, 1))) return out;
    for (bool got = false; !got;) {
      auto n = (*p)->Read(buf);
      if (!n || *n == 0) return out;
      got = std::memchr(buf, k, *n) != nullptr;
    }
    out.push_back(Ms(Clock::now() - t0));
  }
  (void)(*p)->Close();
  return out;
}

// Through the server: a shell on a session becomes the same cat; a window watches at 80 x 24.
std::vector<double> Served(int keys) {
  std::vector<double> out;
  char tmpl[] = "/tmp/sesshost-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("HOME", dir.c_str(), 1);  // no start-up file of the person running the bench
  auto m = sess::Manager::New();
  auto h = sesshost::Host::NewWith(m);
  auto srv = sessrpc::Serve(dir + "/sess.sock",
                            [h](sessrpc::PushFunc p) { return h->NewHandler(std::move(p)); });
  if (!srv) return out;
  auto c = sessrpc::Dial(dir + "/sess.sock");
  if (!c) return out;
  auto opened = (*c)->Call("sess.open", {R"({"cols":80,"rows":24})"});
  if (!opened) return out;
  const std::string sid = Json::parse(*opened).at("id");
  const std::string q = base::json::Quote(sid);
  (void)(*c)->Call("sess.watch", {"[{\"sid\":" + q + ",\"cols\":80,\"rows\":24}]"});
  (void)(*c)->Call("sess.key", {q, R"("clear; stty raw -echo; exec cat\r")"});
  auto pushes = (*c)->Pushes();
  // Waits for a frame whose cursor stands at column x; false after 10 s.
  auto until_x = [&](int x) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < limit) {
      std::optional<sessrpc::Push> p;
      if (base::Select({base::OnRecv(pushes, p), base::OnTimeout(std::chrono::seconds(1))}) != 0) {
        continue;
      }
      if (!p) return false;
      if (p->name != "sess") continue;
      Json j = Json::parse(p->payload);
      if (j.at("f").at("x") == x) return true;
    }
    return false;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the shell becomes cat
  (void)(*c)->Call("sess.key", {q, R"("\r")"});
  if (!until_x(0)) return out;
  for (int i = 0; i < keys; i++) {
    if (i > 0 && i % kRow == 0) {
      (void)(*c)->Call("sess.key", {q, R"("\r")"});
      if (!until_x(0)) return out;
    }
    const char k = KeyOf(i);
    const auto t0 = Clock::now();
    if (!(*c)->Call("sess.key", {q, base::json::Quote(std::string(1, k))})) return out;
    if (!until_x(i % kRow + 1)) return out;
    out.push_back(Ms(Clock::now() - t0));
  }
  (void)(*srv)->Close();
  m->CloseAll();
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 300;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--keys") keys = std::atoi(argv[i + 1]);
  }
  std::printf("keystroke to screen, one byte echoed by cat on a raw terminal\n");
  Report("bare terminal echo (reference)", Bare(keys));
  Report("sess.key -> \"sess\" push (session server)", Served(keys));
  std::printf("%-44s %7.3f ms   (the frame floor each frame waits out)\n", "best the path can do",
              Ms(sesshost::kFrameFloor));
  return 0;
}
