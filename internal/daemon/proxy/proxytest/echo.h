// An echo server in the test process: a TCP listener on 127.0.0.1 whose every connection sends
// back what it reads, each on a task of its own. It counts what it holds, so that a test can see
// every connection let go.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/task.h"

namespace vantrel::proxytest {

class EchoServer {
 public:
  static base::Result<std::unique_ptr<EchoServer>> Start();
  // Closes the listener and every connection, and waits for their tasks.
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // "127.0.0.1:port".
  std::string Address() const;
  // Connections accepted so far, and those still open.
  size_t Accepted() const { return accepted_.load(); }
  size_t Open() const { return open_.load(); }

 private:
  explicit EchoServer(std::shared_ptr<base::net::Listener> l) : listener_(std::move(l)) {}
  void AcceptLoop();

  const std::shared_ptr<base::net::Listener> listener_;
  base::TaskHandle acceptor_;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> open_{0};
  std::mutex mu_;  // guards the two below
  std::vector<std::weak_ptr<base::net::Conn>> conns_;
  std::vector<base::TaskHandle> tasks_;
};

// A UDP echo in the test process on 127.0.0.1: every datagram goes back to the port it came
// from, whatever the number of senders, in the order it arrived.
class UDPEchoServer {
 public:
  static base::Result<std::unique_ptr<UDPEchoServer>> Start();
  // Closes the socket and waits for its task.
  ~UDPEchoServer();
  UDPEchoServer(const UDPEchoServer&) = delete;
  UDPEchoServer& operator=(const UDPEchoServer&) = delete;

  int Port() const;

 private:
  explicit UDPEchoServer(std::shared_ptr<base::net::PacketConn> c) : conn_(std::move(c)) {}

  const std::shared_ptr<base::net::PacketConn> conn_;
  base::TaskHandle task_;
};

}  // namespace vantrel::proxytest
