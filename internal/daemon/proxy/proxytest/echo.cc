#include "internal/daemon/proxy/proxytest/echo.h"

#include <array>
#include <vector>

namespace vantrel::proxytest {

base::Result<std::unique_ptr<EchoServer>> EchoServer::Start() {
  auto l = base::net::Listen("tcp4", "127.0.0.1:0");
  if (!l) return base::Fail(l.error());
  std::unique_ptr<EchoServer> s(new EchoServer(*l));
  s->acceptor_ = base::Go("echo accept", [raw = s.get()] { raw->AcceptLoop(); });
  return s;
}

std::string EchoServer::Address() const { return listener_->LocalAddr().text; }

void EchoServer::AcceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) return;
    ++accepted_;
    ++open_;
    std::shared_ptr<base::net::Conn> conn = *c;
    std::lock_guard lk(mu_);
    // Finished connections are dropped from the lists as new ones come.
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    std::erase_if(tasks_, [](const base::TaskHandle& t) { return t.Finished(); });
    conns_.push_back(conn);
    tasks_.push_back(base::Go("echo", [this, conn] {
      std::array<uint8_t, 4096> buf;
      for (;;) {
        auto n = conn->Read(buf);
        if (!n) break;
        if (conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      (void)conn->Close();
      --open_;
    }));
  }
}

EchoServer::~EchoServer() {
  (void)listener_->Close();
  acceptor_.Join();
  std::vector<base::TaskHandle> tasks;
  {
    std::lock_guard lk(mu_);
    for (const auto& w : conns_) {
      if (auto c = w.lock()) (void)c->Close();
    }
    tasks.swap(tasks_);
  }
  for (const auto& t : tasks) t.Join();
}

base::Result<std::unique_ptr<UDPEchoServer>> UDPEchoServer::Start() {
  auto c = base::net::ListenPacket("udp4", "127.0.0.1:0");
  if (!c) return base::Fail(c.error());
  std::unique_ptr<UDPEchoServer> s(new UDPEchoServer(*c));
  s->task_ = base::Go("udp echo", [conn = s->conn_] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = conn->ReadFrom(buf);
      if (!got) {
        if (base::Is(got.error(), base::net::kErrTruncated)) continue;
        return;
      }
      (void)conn->WriteTo(std::span<const uint8_t>(buf.data(), got->n), got->from);
    }
  });
  return s;
}

int UDPEchoServer::Port() const {
  auto ap = conn_->LocalAddr().IPPort();
  return ap ? ap->Port() : 0;
}

UDPEchoServer::~UDPEchoServer() {
  (void)conn_->Close();
  task_.Join();
}

}  // namespace vantrel::proxytest
