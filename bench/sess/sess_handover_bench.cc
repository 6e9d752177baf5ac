// The upgrade hand-over's pause, as a window sees it: from its "sess.reexec" call to the first
// frame on the window that dialled the new server, with ten sessions each holding a full raw log
// (2 MiB), beside a cold start of the same server to the first frame of a new session, in the
// same run. The old server looks for the new one every 200 ms: that pass is the floor of the
// pause's part between the new server's start and the old one's leaving.
//
//   sess_handover_bench [--sessions N] [--runs N]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "internal/sessrpc/sessrpc.h"

#ifndef VANTREL_SESS_PROGRAM
#error "VANTREL_SESS_PROGRAM names the built server"
#endif

extern char** environ;

namespace {

using namespace vantrel;
using Json = base::json::Json;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Server {
  std::string dir;
  std::vector<std::string> env;
  std::string Sock() const { return dir + "/sess.sock"; }
};

std::unique_ptr<sessrpc::Client> DialUntil(const std::string& sock) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    if (auto c = sessrpc::Dial(sock)) {
      if ((*c)->Call("sess.list", {})) return std::move(*c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

std::optional<Json> Call(sessrpc::Client& c, std::string_view method,
                         std::vector<std::string> params = {}) {
  auto got = c.Call(method, params);
  if (!got) {
    std::fprintf(stderr, "%.*s: %s\n", int(method.size()), method.data(),
                 got.error().Message().c_str());
    return std::nullopt;
  }
  return Json::parse(got->empty() ? "null" : *got);
}

std::string Watch(const std::string& sid) {
  return R"([{"sid":")" + sid + R"(","cols":80,"rows":24}])";
}

// Starts the server as its own program and gives the time to the first frame of a new session.
std::optional<double> ColdStart(const Server& s, const std::string& exe, pid_t* pid) {
  const auto t0 = Clock::now();
  base::proc::DetachedOptions o;
  o.env = s.env;
  auto d = base::proc::SpawnDetached({exe, "--config", s.dir, "--daemon-socket", "/nonexistent"},
                                     o);
  if (!d) {
    std::fprintf(stderr, "start: %s\n", d.error().Message().c_str());
    return std::nullopt;
  }
  *pid = d->Pid();
  auto c = DialUntil(s.Sock());
  if (!c) return std::nullopt;
  auto opened = Call(*c, "sess.open", {R"({"cols":80,"rows":24})"});
  if (!opened) return std::nullopt;
  if (!Call(*c, "sess.watch", {Watch(opened->at("id"))})) return std::nullopt;
  const double ms = Ms(Clock::now() - t0);
  (void)c->Close();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/sess-handover-bench-XXXXXX";
  Server s{mkdtemp(tmpl), {}};
  chmod(s.dir.c_str(), 0700);
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("HOME=")) s.env.emplace_back(*e);
  }
  s.env.push_back("HOME=" + s.dir);  // no start-up file of the person running it
  s.env.push_back("HISTFILE=/dev/null");
  // Two copies: each hand-over goes to the other one, as an update installs a new build.
  std::vector<std::string> copies;
  for (const char* name : {"a", "b"}) {
    std::filesystem::create_directory(s.dir + "/" + name);
    copies.push_back(s.dir + "/" + name + "/vantrel-sess");
    std::filesystem::copy_file(VANTREL_SESS_PROGRAM, copies.back());
  }

  pid_t pid = 0;
  std::vector<double> cold;
  for (int r = 0; r < runs; ++r) {
    auto ms = ColdStart(s, copies[0], &pid);
    if (!ms) return 1;
    cold.push_back(*ms);
    auto c = DialUntil(s.Sock());
    if (!c || !Call(*c, "sess.quit")) return 1;
    while (kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ColdStart(s, copies[0], &pid)) return 1;

  auto c = DialUntil(s.Sock());
  for (int i = 1; i < sessions; ++i) {
    if (!Call(*c, "sess.open", {R"({"cols":80,"rows":24})"})) return 1;
  }
  // Every log full: well over 2 MiB of output each.
  for (int i = 1; i <= sessions; ++i) {
    const std::string sid = "\"s" + std::to_string(i) + "\"";
    if (!Call(*c, "sess.key", {sid, R"("seq 1 500000\r")"})) return 1;
  }
  for (int i = 1; i <= sessions; ++i) {
    const std::string sid = "\"s" + std::to_string(i) + "\"";
    int64_t last = -1;
    for (;;) {
      auto raw = Call(*c, "sess.raw", {sid});
      if (!raw) return 1;
      const int64_t total = raw->at("total").get<int64_t>();
      if (total > (3 << 20) && total == last) break;
      last = total;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::vector<double> pause;
  for (int r = 0; r < runs; ++r) {
    const std::string next = copies[(r + 1) % 2];
    const auto t0 = Clock::now();
    if (!Call(*c, "sess.reexec", {base::json::Quote(next)})) return 1;
    // The old server says it restarts and closes the link; the window then dials until the new
    // one answers.
    while (auto p = c->Pushes()->Recv()) {
      if (p->name == "sess.restarting") break;
    }
    while (c->Pushes()->Recv()) {
    }
    (void)c->Close();
    c = DialUntil(s.Sock());
    if (!c) return 1;
    auto frame = Call(*c, "sess.watch", {Watch("s1")});
    if (!frame) return 1;
    pause.push_back(Ms(Clock::now() - t0));
    auto list = Call(*c, "sess.list");
    if (!list || static_cast<int>(list->size()) != sessions) {
      std::fprintf(stderr, "after the hand-over: %s\n", list ? list->dump().c_str() : "?");
      return 1;
    }
    (void)Call(*c, "sess.watch", {"[]"});
  }
  auto hello = c->Hello();
  (void)Call(*c, "sess.quit");
  if (hello) {
    for (int i = 0; i < 10000 && kill(hello->pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::filesystem::remove_all(s.dir);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("hand-over pause, %d sessions x 2 MiB raw log   median %8.1f ms  (%d runs)\n",
              sessions, median(pause), runs);
  std::printf("cold start to a new session's first frame        median %8.1f ms  (%d runs)\n",
              median(cold), runs);
  std::printf("old server's look for the new one, every         %8.1f ms\n", 200.0);
  return 0;
}
