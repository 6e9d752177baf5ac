// Test support: a connection to put under the multiplexer. It gives the packets it was handed
// (once started) and those pushed later, waiting for more until it is closed, or ending once they
// are read when told to; what is written to it is dropped, or fails with the error it was given.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "base/io.h"
#include "base/net/conn.h"
#include "base/sync.h"

namespace vantrel::webrtc::mux::testutil {

class ScriptedConn final : public base::net::Conn {
 public:
  struct Script {
    std::deque<std::string> packets;
    bool end_after_packets = false;  // end-of-file after them instead of waiting for Close
    bool start_at_once = true;       // else reading waits for Start
    base::Error write_error;
  };
  ScriptedConn() : ScriptedConn(Script{}) {}
  explicit ScriptedConn(Script s) : script_(std::move(s)) {
    if (script_.start_at_once) started_.Raise();
  }
  void Start() { started_.Raise(); }
  void Push(std::string packet) {
    std::lock_guard lk(mu_);
    script_.packets.push_back(std::move(packet));
    cv_.notify_all();
  }

  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"udp", "127.0.0.1:1"}; }
  base::net::Addr RemoteAddr() const override { return {"udp", "127.0.0.1:2"}; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    started_.Wait();
    std::string d;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk,
               [&] { return !script_.packets.empty() || closed_ || script_.end_after_packets; });
      if (script_.packets.empty()) return base::Fail(base::kEOF);
      d = std::move(script_.packets.front());
      script_.packets.pop_front();
    }
    if (d.size() > p.size()) return base::Fail(base::net::kErrTruncated);
    std::copy(d.begin(), d.end(), p.begin());
    return d.size();
  }
  base::Error DoWrite(std::span<const uint8_t>) override { return script_.write_error; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;        // packets guarded by mu_
  bool closed_ = false;  // guarded by mu_
  base::Signal started_;
};

}  // namespace vantrel::webrtc::mux::testutil
