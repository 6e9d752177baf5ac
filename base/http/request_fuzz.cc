// Fuzzes the server's reading of requests: the input is what a client sends on one connection
// (request heads, chunked or sized bodies, pipelined requests), served by a real server over a
// socket pair. Whatever comes, the server must answer or close, and never crash.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/task.h"

using namespace vantrel::base;

namespace {

// Hands out one connection, then reports itself closed.
class OneConnListener final : public net::Listener {
 public:
  explicit OneConnListener(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  Result<std::shared_ptr<net::Conn>> Accept() override {
    {
      std::lock_guard lk(mu_);
      if (conn_) return std::exchange(conn_, nullptr);
    }
    closed_.Wait();
    return Fail(net::kErrClosed);
  }
  net::Addr LocalAddr() const override { return {"pipe", "fuzz"}; }
  Error Close() override {
    closed_.Raise();
    return {};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<net::Conn> conn_;
  Signal closed_;
};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pair = net::SocketPair();
  if (!pair) return 0;
  auto [client, served] = std::move(*pair);
  auto server = MakeServer();
  auto listener = std::make_shared<OneConnListener>(served);
  TaskHandle serve = Go("fuzz serve", [server, listener] { (void)server->Serve(listener); });
  (void)client->SetDeadline(RealClock().Now() + std::chrono::seconds(10));
  (void)client->Write(std::span<const uint8_t>(data, size));
  (void)client->CloseWrite();
  std::string answer;
  (void)ReadAll(*client, &answer, 1 << 20);
  (void)client->Close();
  (void)server->Close();
  serve.Join();
  // Waits for the connection's task, so that no run outlives its input.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  (void)server->Shutdown(ctx);
  cancel();
  return 0;
}
