// Fuzzes the server's reading of requests: the input is what a client sends on one connection
// (request heads, chunked or sized bodies, pipelined requests), served by a real server over a
// socket pair. Whatever comes, the server must answer or close, and never crash.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/http/server.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "tests/fuzz/input_listener.h"

using namespace vantrel::base;
using vantrel::fuzz::InputListener;

namespace {

std::shared_ptr<http::Server> MakeServer() {
  http::ServeMux mux;
  mux.Handle("POST /echo", [](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    if (Error err = ReadAll(*r.body_reader, &body, 1 << 16)) {
      http::WriteError(w, err.Message(), 400);
      return;
    }
    (void)w.Write(body);
  });
  mux.Handle("GET /hello", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("hello " + r.host + " " + r.url.path);
  });
  mux.Handle("/", [](http::ResponseWriter& w, http::Request& r) { (void)w.Write(r.method); });
  http::ServerOptions opts;
  opts.max_header_bytes = 8192;
  opts.read_timeout = std::chrono::seconds(5);
  opts.write_timeout = std::chrono::seconds(5);
  return http::Server::New(mux.AsHandler(), opts);
}

// One server for the whole run, as in the daemon: starting one per input cost an accept task and a
// shutdown each time. Each connection still gets the task (thread) the server starts for it, and
// waits between requests in the process's watcher. Never destroyed: its accept task outlives main.
struct Harness {
  std::shared_ptr<http::Server> server = MakeServer();
  std::shared_ptr<InputListener> listener = std::make_shared<InputListener>();
  Harness() {
    Go("fuzz serve", [s = server, l = listener] { (void)s->Serve(l); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness;
  auto pair = net::SocketPair();
  if (!pair) return 0;
  auto [client, served] = std::move(*pair);
  h->listener->Hand(served);
  (void)client->SetDeadline(RealClock().Now() + std::chrono::seconds(10));
  (void)client->Write(std::span<const uint8_t>(data, size));
  (void)client->CloseWrite();
  std::string answer;
  (void)ReadAll(*client, &answer, 1 << 20);
  (void)client->Close();
  // The server closes its end before it forgets the connection: wait for that too, so that no
  // input's connection is still being served when the next input starts.
  while (h->server->ConnCount() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return 0;
}
