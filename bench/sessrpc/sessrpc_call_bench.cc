// Round trips of Call over a session-link socket (a request line out, the server's reader,
// handler and writer, the answer line back, the client's reader and the waiter's wake-up), and
// beside it, on the same kind of socket, a bare ping-pong: a thread that reads a request-sized
// message and writes back an answer-sized one, which is the cost of the socket and two thread
// wake-ups alone. Items per second are round trips per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::sessrpc {
namespace {

class Ping final : public Handler {
 public:
  base::Result<Value> Call(std::string_view, const std::vector<std::string>&) override {
    return Value{base::json::OrderedJson("pong")};
  }
  void Close(std::string_view) override {}
};

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/sessrpc_bench_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

void BM_Call(benchmark::State& state) {
  Dir dir;
  auto server = Serve(dir.path + "/sess.sock",
                      [](PushFunc) { return std::make_shared<Ping>(); });
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  auto client = Dial(dir.path + "/sess.sock");
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  const std::vector<std::string> params{R"("s1")"};
  for (auto _ : state) {
    auto r = (*client)->Call("sess.ping", params);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*client)->Close();
  (void)(*server)->Close();
}
BENCHMARK(BM_Call)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same line sizes as BM_Call's request and answer, over a socket file of the same kind.
void BM_BarePingPong(benchmark::State& state) {
  const std::string request = R"({"id":1,"method":"sess.ping","params":["s1"]})" "\n";
  const std::string answer = R"({"id":1,"result":"pong"})" "\n";
  Dir dir;
  auto ln = base::net::Listen("unix", dir.path + "/bare.sock");
  if (!ln) {
    state.SkipWithError(ln.error().Message().c_str());
    return;
  }
  auto echo = base::Go("bare echo", [&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    std::string in(request.size(), '\0');
    while (!base::ReadFull(**c,
                           std::span<uint8_t>(reinterpret_cast<uint8_t*>(in.data()), in.size()))) {
      if ((*c)->Write(answer)) break;
    }
    (void)(*c)->Close();
  });
  auto c = base::net::Dial(base::Background(), "unix", dir.path + "/bare.sock");
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  std::string in(answer.size(), '\0');
  for (auto _ : state) {
    if ((*c)->Write(request) ||
        base::ReadFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(in.data()), in.size()))) {
      state.SkipWithError("the bare ping-pong failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*c)->Close();
  echo.Join();
  (void)(*ln)->Close();
}
BENCHMARK(BM_BarePingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::sessrpc
