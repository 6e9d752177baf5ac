// The ways two devices' exchange and probe meet in tests: an in-memory pipe, a loopback TCP
// connection, and the stream layer's in-memory pair with the serving side behind a pipe and a
// splice, as the daemon serves its in-process doors. Both ends are watched, so that a test can
// wait for a reader to have taken everything before it moves the virtual clock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/proxytest/memstream.h"
#include "internal/daemon/proxy/splice.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::diag::testlink {

// The asker's stream, counting its closes and its reads.
class WatchedStream final : public proxy::Stream {
 public:
  explicit WatchedStream(std::shared_ptr<proxy::Stream> inner) : inner_(std::move(inner)) {}

  uint64_t BufferedAmount() override { return inner_->BufferedAmount(); }
  base::Error Close() override {
    ++closes_;
    return inner_->Close();
  }
  bool Live() override { return inner_->Live(); }
  using proxy::Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }

  int Closes() const { return closes_; }
  // A read ended the stream (its end or a failure): the reader has counted all it will get.
  bool ReadEnded() const { return read_ended_; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    auto n = inner_->Read(p);
    if (!n) read_ended_ = true;
    return n;
  }

 private:
  const std::shared_ptr<proxy::Stream> inner_;
  std::atomic<int> closes_{0};
  std::atomic<bool> read_ended_{false};
};

// The server's end, counting the bytes read from it and written to it, and whether a read is waiting in it now.
class WatchedConn final : public base::net::Conn {
 public:
  explicit WatchedConn(std::shared_ptr<base::net::Conn> inner) : inner_(std::move(inner)) {}

  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::Error SetDeadline(base::Time t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

  uint64_t BytesRead() const { return read_; }
  uint64_t BytesWritten() const { return written_; }
  // Writes that went through whole.
  uint64_t Writes() const { return writes_; }
  // A read is under way and at least `bytes` bytes came out of the earlier ones. Reads are made
  // one after another, so whoever reads has dealt with all of those bytes before this read.
  bool WaitingAfter(uint64_t bytes) const {
    const uint64_t before = read_;
    const bool waiting = waiting_;
    return waiting && read_ == before && before >= bytes;
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    waiting_ = true;
    auto n = inner_->Read(p);
    waiting_ = false;
    if (n) read_ += *n;
    return n;
  }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    base::Error err = inner_->Write(p);
    if (!err) {
      written_ += p.size();
      ++writes_;
    }
    return err;
  }

 private:
  const std::shared_ptr<base::net::Conn> inner_;
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> writes_{0};
  std::atomic<bool> waiting_{false};
};

enum class Carrier { kPipe, kTCP, kMem };

inline std::string CarrierName(const ::testing::TestParamInfo<Carrier>& info) {
  switch (info.param) {
    case Carrier::kPipe:
      return "Pipe";
    case Carrier::kTCP:
      return "TCP";
    case Carrier::kMem:
      return "StreamPair";
  }
  return "Unknown";
}

// One stream between an asking device and a serving one.
struct Link {
  std::shared_ptr<WatchedStream> asker;  // what the asking side runs over
  std::shared_ptr<WatchedConn> server;   // what the serving side is handed
  base::TaskHandle splice;               // the door's splice, for the stream pair

  ~Link() {
    (void)asker->Close();
    (void)server->Close();
    splice.Join();
  }
};

inline std::unique_ptr<Link> MakeLink(Carrier c) {
  auto link = std::make_unique<Link>();
  switch (c) {
    case Carrier::kPipe: {
      auto [a, b] = base::net::Pipe();
      link->asker = std::make_shared<WatchedStream>(std::make_shared<proxy::DirectStream>(a));
      link->server = std::make_shared<WatchedConn>(b);
      break;
    }
    case Carrier::kTCP: {
      auto l = base::net::Listen("tcp", "127.0.0.1:0");
      EXPECT_TRUE(l.has_value());
      auto a = base::net::Dial(base::Context(), "tcp", (*l)->LocalAddr().text);
      EXPECT_TRUE(a.has_value());
      auto b = (*l)->Accept();
      EXPECT_TRUE(b.has_value());
      (void)(*l)->Close();
      link->asker = std::make_shared<WatchedStream>(std::make_shared<proxy::DirectStream>(*a));
      link->server = std::make_shared<WatchedConn>(*b);
      break;
    }
    case Carrier::kMem: {
      // The asker writes through the paced writer a door stream has; the serving device splices
      // its end of the stream to a pipe whose far end is served.
      auto [a, b] = proxytest::MemPair();
      auto paced = std::make_shared<proxy::Paced>(a, proxy::DrainWait(base::Context()));
      auto [near, far] = base::net::Pipe();
      link->asker = std::make_shared<WatchedStream>(paced);
      link->server = std::make_shared<WatchedConn>(far);
      link->splice = base::Go("test door splice", [b = std::shared_ptr<proxy::Stream>(b), near] {
        (void)proxy::Splice(base::Context(), b, near, proxy::ErrTunnel);
      });
      break;
    }
  }
  return link;
}

// Runs a serving function on a task of its own and closes the served end afterwards, as the
// daemon does.
class Served {
 public:
  template <typename F>
  Served(std::shared_ptr<WatchedConn> conn, F fn) : err_(std::make_shared<base::Error>()) {
    task_ = base::Go("test serve", [conn, fn, err = err_] {
      *err = fn(*conn);
      (void)conn->Close();
    });
  }
  ~Served() { task_.Join(); }

  bool Done() const { return task_.Finished(); }
  // The serving function's error, once it has returned (generous real-time patience).
  base::Error Wait() const {
    EXPECT_TRUE(task_.JoinFor(base::testwait::kPatience)) << "the server did not return";
    return *err_;
  }

 private:
  std::shared_ptr<base::Error> err_;
  base::TaskHandle task_;
};

}  // namespace vantrel::diag::testlink
