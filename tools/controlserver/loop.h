// The signaling sockets' event loops: a few threads, each with an epoll set over the sockets it
// owns, one descriptor per socket. A loop reads and parses the frames, answers pings and closing
// handshakes, and hands whole messages to the socket's owner. Any thread may queue a message:
// it is written at once as far as the socket takes it, and the rest waits for the socket to
// drain, so that a peer that reads nothing holds up nobody but itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tools/controlserver/frames.h"

namespace vantrel::controlserver {

// Turns a socket's bytes into plaintext and back, for a socket that speaks TLS. Calls come under
// the socket's lock, one at a time.
class Cipher {
 public:
  virtual ~Cipher() = default;
  // Appends to *plain what the peer's bytes complete, and to *wire what must go back (a reply
  // the session owes the peer). An error ends the socket.
  virtual base::Error Open(std::string_view in, std::string* plain, std::string* wire) = 0;
  virtual base::Error Seal(std::string_view plain, std::string* wire) = 0;
};

class Loops;

class LoopSocket : public std::enable_shared_from_this<LoopSocket> {
 public:
  LoopSocket() = default;
  virtual ~LoopSocket();
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;

  enum class Sent {
    kQueued,    // written, or waiting for the socket to drain
    kClosed,    // the socket is closing or gone: nothing was queued
    kOverflow,  // the bytes waiting would pass the outbox bound: the socket is being dropped
  };
  // Any thread: one text message.
  Sent SendText(std::string_view text);
  // Any thread: the closing handshake. The close frame goes after what is queued; the socket
  // ends when the peer answers it (or when Drop is called). Messages arriving meanwhile are
  // dropped.
  void Close(int code, std::string_view reason);
  // Any thread: ends the socket at once.
  void Drop();
  // Any thread: reading goes on after OnMessage returned false.
  void Resume();

  struct Backlog {
    size_t bytes = 0;       // queued and not yet taken by the socket
    base::Time since{};     // since when bytes have been waiting (zero when none)
    base::Time close_at{};  // when the close frame was queued (zero when none)
    bool gone = false;
  };
  Backlog Pending() const;

 protected:
  // On the loop's thread, for each whole message. Returning false stops reading until Resume.
  virtual bool OnMessage(std::string text) = 0;
  // On the loop's thread, for each batch of bytes from the peer (pings and pongs too).
  virtual void OnHeard() {}
  // On the loop's thread, once, after the descriptor has been closed.
  virtual void OnGone() = 0;

 private:
  friend class Loops;
  struct Loop;

  // Under mu_: appends bytes (sealed first when `seal` and the socket has a cipher), writing
  // what the socket takes now. False when bounded and the outbox would pass its bound.
  bool QueueLocked(std::string_view bytes, bool bounded, bool seal);
  void UpdateEventsLocked();
  void PostDropLocked();
  // Loop thread only.
  void Flush();
  void ReadIn(std::vector<char>& scratch);
  bool Parse();
  void CloseFd();

  Loop* loop_ = nullptr;
  base::Clock* clock_ = nullptr;
  size_t outbox_limit_ = 0;
  uint64_t id_ = 0;

  mutable std::mutex mu_;  // guards what follows; the descriptor is closed under it
  int fd_ = -1;
  bool gone_ = false;
  bool drop_posted_ = false;
  bool paused_ = false;
  bool close_queued_ = false;
  uint32_t events_ = 0;  // the interest set as registered
  std::string out_;
  size_t out_off_ = 0;
  base::Time out_since_{};
  base::Time close_at_{};
  std::unique_ptr<Cipher> cipher_;

  // The loop's thread only.
  std::unique_ptr<FrameReader> reader_;
};

class Loops {
 public:
  struct Options {
    int threads = 4;
    // The longest message read.
    size_t message_limit = 32768;
    // Bytes that may wait for one socket before it is dropped.
    size_t outbox_limit = 1 << 20;
  };
  Loops(base::Clock& clock, Options options);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  base::Error Start();
  // Ends every socket (OnGone runs for each, on its loop) and the threads.
  void Stop();

  // Serves the connected, non-blocking socket fd (taken over). `first_out` is written first (the
  // upgrade's answer) and `read_ahead` is read as if it had just arrived. False, with fd closed
  // and OnGone not called, once stopped.
  bool Attach(const std::shared_ptr<LoopSocket>& s, int fd, std::string first_out,
              std::string read_ahead, std::unique_ptr<Cipher> cipher = nullptr);
  // Sockets being served.
  size_t Count() const { return count_.load(); }

 private:
  base::Clock& clock_;
  const Options options_;
  std::vector<std::unique_ptr<LoopSocket::Loop>> loops_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> ids_{1};
  std::atomic<size_t> count_{0};
  std::mutex mu_;  // guards started_ and stopped_
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace vantrel::controlserver
