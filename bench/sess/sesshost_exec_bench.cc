// One command through the session server: the round trip of a "sess.exec" of `true` over the
// session link, p50 and p99, beside base::proc::Run of the same argv (`<login shell> -c true`)
// in this process, in the same run. The difference is the link, the host and the JSON answer.
//
//   sesshost_exec_bench [--runs N]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/proc/proc.h"
#include "internal/gui/sess/manager.h"
#include "internal/sesshost/exec.h"
#include "internal/sesshost/host.h"
#include "internal/sessrpc/sessrpc.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("%-48s no samples\n", what);
    return;
  }
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; };
  std::printf("%-48s p50 %7.3f ms   p99 %7.3f ms   (%zu runs)\n", what, at(0.50), at(0.99),
              ms.size());
}

std::vector<double> Bare(int runs) {
  std::vector<double> out;
  base::proc::Options o;
  o.argv = sesshost::ExecShell("true");
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const base::proc::Outcome r = base::proc::Run(base::Background(), o);
    if (!r.Ok()) {
      std::fprintf(stderr, "run: %s\n", r.err.Message().c_str());
      break;
    }
    out.push_back(Ms(Clock::now() - t0));
  }
  return out;
}

std::vector<double> Served(const std::string& dir, int runs) {
  std::vector<double> out;
  auto host = sesshost::Host::NewWith(sess::Manager::New());
  auto srv = sessrpc::Serve(dir + "/sess.sock",
                            [host](sessrpc::PushFunc p) { return host->NewHandler(std::move(p)); });
  if (!srv) {
    std::fprintf(stderr, "serve: %s\n", srv.error().Message().c_str());
    return out;
  }
  auto c = sessrpc::Dial(dir + "/sess.sock");
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
    return out;
  }
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto got = (*c)->Call("sess.exec", {R"({"command":"true"})"});
    if (!got) {
      std::fprintf(stderr, "sess.exec: %s\n", got.error().Message().c_str());
      break;
    }
    out.push_back(Ms(Clock::now() - t0));
  }
  (void)(*c)->Close();
  (void)(*srv)->Close();
  (*srv)->Wait();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/sesshost-exec-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("HOME", dir.c_str(), 1);  // no start-up file of the person running the bench
  std::printf("command: %s -c true\n", sesshost::ExecShellPath().c_str());
  Report("base::proc::Run (same process, reference)", Bare(runs));
  Report("sess.exec over the session link", Served(dir, runs));
  std::filesystem::remove_all(dir);
  return 0;
}
