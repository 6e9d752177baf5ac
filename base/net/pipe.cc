// Pipe(): two in-memory Conns that hand bytes over without a buffer.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/net/conn.h"

namespace vantrel::base::net {
namespace {

// What a call on an end that was closed returns: a closed pipe, as Go's net.Pipe says, and a
// closed connection, as every Conn says.
const Error& ErrLocalClosed() {
  // Never destroyed, as the sentinels it wraps.
  static const Error& err =
      *new Error(Wrap(kErrClosedPipe.Message(), {kErrClosedPipe, kErrClosed}));
  return err;
}

// A deadline on the steady clock; none when unset.
using Deadline = std::optional<SteadyTime>;

struct PipeState {
  // Bytes travelling from end i to end 1-i: the slice a Write on end i offers until the reader
  // has taken all of it.
  struct Flow {
    const uint8_t* data = nullptr;
    size_t left = 0;
    bool writing = false;  // a Write holds the flow; others queue behind it
    bool done = false;     // end i closed or shut its sending side
  };
  struct End {
    bool closed = false;
    Deadline read_deadline;
    Deadline write_deadline;
  };

  std::mutex mu;
  std::condition_variable cv;
  Flow flow[2];  // guarded by mu
  End end[2];    // guarded by mu
};

Deadline ToDeadline(Time t) {
  if (t.IsZero()) return std::nullopt;
  return base::internal::SteadyDeadline(t);
}

bool Passed(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

void WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
             const Deadline& deadline) {
  if (!deadline) {
    cv.wait(lk);
  } else {
    cv.wait_until(lk, *deadline);
  }
}

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeState> s, int me) : s_(std::move(s)), me_(me) {}
  ~PipeConn() override { (void)Close(); }

  Error Close() override {
    std::lock_guard lk(s_->mu);
    s_->end[me_].closed = true;
    s_->flow[me_].done = true;
    s_->cv.notify_all();
    return {};
  }

  Error CloseWrite() override {
    std::lock_guard lk(s_->mu);
    if (s_->end[me_].closed) return ErrLocalClosed();
    s_->flow[me_].done = true;
    s_->cv.notify_all();
    return {};
  }

  Error SetDeadline(Time t) override { return Set(true, true, t); }
  Error SetReadDeadline(Time t) override { return Set(true, false, t); }
  Error SetWriteDeadline(Time t) override { return Set(false, true, t); }
  Addr LocalAddr() const override { return Addr{"pipe", "pipe"}; }
  Addr RemoteAddr() const override { return Addr{"pipe", "pipe"}; }

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override {
    std::unique_lock lk(s_->mu);
    PipeState::Flow& in = s_->flow[1 - me_];
    const PipeState::End& end = s_->end[me_];
    for (;;) {
      if (end.closed) return Fail(ErrLocalClosed());
      if (in.done) return Fail(kEOF);
      if (Passed(end.read_deadline)) return Fail(kErrDeadlineExceeded);
      if (p.empty()) return 0;
      if (in.left > 0) {
        size_t n = std::min(p.size(), in.left);
        memcpy(p.data(), in.data, n);
        in.data += n;
        in.left -= n;
        if (in.left == 0) s_->cv.notify_all();
        return n;
      }
      WaitFor(s_->cv, lk, end.read_deadline);
    }
  }

  Error DoWrite(std::span<const uint8_t> p) override {
    std::unique_lock lk(s_->mu);
    PipeState::Flow& out = s_->flow[me_];
    const PipeState::End& end = s_->end[me_];
    auto blocked = [&]() -> Error {
      if (end.closed) return ErrLocalClosed();
      if (out.done || s_->end[1 - me_].closed) return kErrClosedPipe;
      if (Passed(end.write_deadline)) return kErrDeadlineExceeded;
      return {};
    };
    for (;;) {
      if (Error err = blocked()) return err;
      if (!out.writing) break;
      WaitFor(s_->cv, lk, end.write_deadline);
    }
    if (p.empty()) return {};
    out.writing = true;
    out.data = p.data();
    out.left = p.size();
    s_->cv.notify_all();
    Error err;
    while (out.left > 0) {
      if ((err = blocked())) break;
      WaitFor(s_->cv, lk, end.write_deadline);
    }
    out.writing = false;
    out.data = nullptr;
    out.left = 0;
    s_->cv.notify_all();
    return err;
  }

 private:
  Error Set(bool read, bool write, Time t) {
    std::lock_guard lk(s_->mu);
    PipeState::End& end = s_->end[me_];
    if (end.closed) return ErrLocalClosed();
    if (read) end.read_deadline = ToDeadline(t);
    if (write) end.write_deadline = ToDeadline(t);
    s_->cv.notify_all();
    return {};
  }

  std::shared_ptr<PipeState> s_;
  const int me_;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeConn>(s, 0), std::make_shared<PipeConn>(s, 1)};
}

}  // namespace vantrel::base::net
