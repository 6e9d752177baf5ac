// A runaway assistant against the MCP server's protocol core, in process: 20,000 tool calls sent
// at once, each of which waits (the status read blocks until released), then a ping. Printed:
// the process's threads and resident memory once every call is in and the ping answered, how
// many calls were let in and how many answered busy, and the time until every call let in was
// answered after the release; beside the same process idle, and beside 20,000 pings (answered
// where they are read, which is the cost of the line reader and the writer alone).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/vanmcp/server.h"
#include "tests/fakedaemon/fixture.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

// The number after `key` in /proc/self/status.
long Status(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The client's side of the server's output: counts lines, waitable by count.
class Counter final : public base::Writer {
 public:
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_ >= n; });
  }
  size_t Busy() {
    std::lock_guard lock(mu_);
    return busy_;
  }

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    std::string_view s(reinterpret_cast<const char*>(p.data()), p.size());
    std::lock_guard lock(mu_);
    lines_++;
    if (s.find("\"code\":-32000") != std::string_view::npos) busy_++;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t lines_ = 0;
  size_t busy_ = 0;
};

struct Figures {
  long threads = 0;
  long rss_kib = 0;
  size_t busy = 0;
  double feed_ms = 0;
  double drain_ms = 0;
};

Figures Flood(int n, const std::string& method) {
  auto s = std::make_shared<vanmcp::Server>();
  s->Version = "2.4.5";
  auto release = std::make_shared<base::Signal>();
  s->Fetch = [release](const base::Context&) -> base::Result<ipc::Snapshot> {
    release->Wait();
    return fakedaemon::SampleSnapshot();
  };
  auto [client, srv] = base::net::Pipe();
  auto out = std::make_shared<Counter>();
  auto serving = base::Go("serve", [s, srv = srv, out] {
    (void)s->Serve(base::Background(), *srv, out);
  });
  std::string input;
  for (int i = 1; i <= n; i++) {
    input += method == "ping"
                 ? base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"ping"})"
                                 "\n",
                                 i)
                 : base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"tools/call",)"
                                 R"("params":{"name":"vantrel_whoami"}})"
                                 "\n",
                                 i);
  }
  input += R"({"jsonrpc":"2.0","id":0,"method":"ping"})" "\n";
  Figures f;
  auto t0 = Clock::now();
  auto writer = base::Go("client", [client = client, &input] { (void)client->Write(input); });
  writer.Join();
  // Everything is read once the last ping is answered: every refusal and every ping of the
  // flood is written before it.
  size_t let_in = 0;
  if (method == "ping") {
    out->WaitFor(static_cast<size_t>(n) + 1);
  } else {
    let_in = vanmcp::kMaxCallsRunning + vanmcp::kMaxCallsWaiting;
    if (let_in > static_cast<size_t>(n)) let_in = static_cast<size_t>(n);
    out->WaitFor(static_cast<size_t>(n) - let_in + 1);
  }
  f.feed_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  f.threads = Status("Threads");
  f.rss_kib = Status("VmRSS");
  f.busy = out->Busy();
  auto t1 = Clock::now();
  release->Raise();
  out->WaitFor(static_cast<size_t>(n) + 1);
  f.drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  (void)client->Close();
  serving.Join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // The number of requests may be given (scripts/bench passes a filter instead, which is not one).
  int n = 20000;
  if (argc > 1 && std::atoi(argv[1]) > 0) n = std::atoi(argv[1]);
  std::printf("idle: %ld threads, %ld KiB resident\n", Status("Threads"), Status("VmRSS"));
  Figures pings = Flood(n, "ping");
  std::printf("%d pings at once: %ld threads, %ld KiB resident; read and answered in %.0f ms\n",
              n, pings.threads, pings.rss_kib, pings.feed_ms);
  Figures calls = Flood(n, "tools/call");
  std::printf(
      "%d waiting tool calls at once: %ld threads, %ld KiB resident; %zu let in (%d run, the "
      "rest wait), %zu answered busy, in %.0f ms; the calls let in answered %.0f ms after the "
      "release\n",
      n, calls.threads, calls.rss_kib, static_cast<size_t>(n) - calls.busy,
      vanmcp::kMaxCallsRunning, calls.busy, calls.feed_ms, calls.drain_ms);
  return 0;
}
