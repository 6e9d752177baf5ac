// The far end of a stream connection in a fuzz target, played as a live peer: one task reads
// everything the code under test writes (so that it never stalls on a full socket buffer) and
// another writes the fuzz input, then ends the stream. The input can also be sent as answers to
// the message heads the other side sends, so that an answer can carry something taken from its
// request and a connection can serve several exchanges.
// Destroying the peer closes its end, which ends both tasks, and waits for them.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net/conn.h"

namespace vantrel::fuzz {

class StreamPeer {
 public:
  // Makes the answer from the head the other side sent, or from "" when none came.
  using Answer = std::function<std::string(std::string_view head)>;

  explicit StreamPeer(std::shared_ptr<base::net::Conn> conn) : conn_(std::move(conn)) {
    drain_ = std::thread([this] {
      std::vector<uint8_t> buf(4096);
      while (auto n = conn_->Read(buf)) {
        std::lock_guard lk(mu_);
        received_.append(reinterpret_cast<const char*>(buf.data()), *n);
        cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;
  ~StreamPeer() {
    (void)conn_->Close();
    if (feed_.joinable()) feed_.join();
    drain_.join();
  }

  // Writes bytes at once, then ends the stream.
  void Feed(std::string bytes) {
    feed_ = std::thread([this, bytes = std::move(bytes)] {
      Write(bytes);
      (void)conn_->CloseWrite();
    });
  }
  // Answers each message head the other side sends ("\r\n\r\n" ends one) with the next of
  // `answers`, made from that head, then ends the stream. When the other side stops writing
  // before all its heads came, the answers left are made from "" and sent at once.
  void Serve(std::vector<Answer> answers) {
    feed_ = std::thread([this, answers = std::move(answers)] {
      size_t from = 0;
      for (const Answer& answer : answers) {
        std::string head;
        {
          std::unique_lock lk(mu_);
          size_t end = std::string::npos;
          cv_.wait(lk, [&] {
            end = received_.find("\r\n\r\n", from);
            return ended_ || end != std::string::npos;
          });
          if (end != std::string::npos) {
            head = received_.substr(from, end + 4 - from);
            from = end + 4;
          }
        }
        Write(answer(head));
      }
      (void)conn_->CloseWrite();
    });
  }

 private:
  void Write(std::string_view bytes) {
    if (bytes.empty()) return;
    (void)conn_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  const std::shared_ptr<base::net::Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;  // guarded by mu_
  bool ended_ = false;    // guarded by mu_
  std::thread drain_, feed_;
};

}  // namespace vantrel::fuzz
