#include "internal/daemon/proxy/splice.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/format.h"
#include "base/io.h"
#include "base/net/socket.h"
#include "base/task.h"
#include "internal/daemon/proxy/flow.h"

namespace vantrel::proxy {

namespace {

// The calling task's stack, a frame per line.
std::string StackText() {
  std::array<void*, 64> frames;
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  char** names = backtrace_symbols(frames.data(), n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names != nullptr ? names[i] : base::Sprintf("%p", frames[i]);
  }
  std::free(names);
  return out;
}

// Runs one direction of a splice; a crash inside it becomes its result.
base::Error Guarded(const std::function<base::Error()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Panicked(e.what());
  } catch (...) {
    return Panicked("unknown exception");
  }
}

}  // namespace

base::Error Wrap(const base::Error& tag, const base::Error& err) {
  return base::Errorf("%w: %w", tag, err);
}

bool IsTornDown(const base::Error& err) {
  if (!err) return false;
  const std::string text = err.Message();
  return text.find("stream closed") != std::string::npos ||
         text.find("Stream closed") != std::string::npos ||
         text.find("read/write on closed pipe") != std::string::npos;
}

base::Error NormalClose(const base::Error& err) {
  if (base::Is(err, ErrPanicked) || base::Is(err, ErrSocketStalled)) return err;
  if (!err) return {};
  if (base::Is(err, base::kEOF) || base::Is(err, base::kErrClosedPipe) ||
      base::Is(err, ErrSocket) || base::Is(err, base::net::kErrClosed) || IsTornDown(err)) {
    return {};
  }
  return err;
}

bool EndsWithReset(const base::Error& err) { return err && !base::Is(err, ErrSocket); }

base::Error CloseSocket(Socket& sock, const base::Error& err) {
  return EndsWithReset(err) ? base::net::CloseWithReset(sock) : sock.Close();
}

base::Error Panicked(std::string_view what) {
  return base::Errorf("%w: %v\n%s", ErrPanicked, what, StackText());
}

// What the watch's timer and its writer share.
struct StallWatch::State {
  std::mutex mu;
  bool writing = false;  // a write is under way
  base::Time due;        // when it runs out
  bool fired = false;    // its deadline was forced
};

StallWatch::StallWatch(std::shared_ptr<Socket> sock, base::Duration limit, base::Clock& clock)
    : sock_(std::move(sock)), limit_(limit), clock_(clock), state_(std::make_shared<State>()) {}

StallWatch::~StallWatch() {
  if (timer_) timer_->Stop();
}

base::Error StallWatch::Write(std::span<const uint8_t> p) {
  if (limit_ > base::Duration::zero()) {
    {
      std::lock_guard lk(state_->mu);
      state_->writing = true;
      state_->fired = false;
      state_->due = clock_.Now() + limit_;
    }
    if (!timer_) {
      // The limit runs on the clock; when it runs out, a deadline already past wakes the blocked
      // write at once. A late callback of an earlier write finds its time not yet come.
      timer_ = clock_.AfterFunc(limit_, [state = state_, sock = sock_, &clock = clock_] {
        std::lock_guard lk(state->mu);
        if (!state->writing || clock.Now() < state->due) return;
        state->fired = true;
        (void)sock->SetWriteDeadline(base::RealClock().Now());
      });
    } else {
      timer_->Reset(limit_);
    }
  }
  base::Error err = sock_->Write(p);
  if (limit_ > base::Duration::zero()) {
    timer_->Stop();
    bool fired = false;
    {
      std::lock_guard lk(state_->mu);
      state_->writing = false;
      fired = state_->fired;
    }
    // The socket goes on without a deadline; when it is closed already there is none to clear.
    if (fired) (void)sock_->SetWriteDeadline(base::Time{});
  }
  if (!err) return {};
  if (base::Is(err, base::net::kErrDeadlineExceeded)) return ErrSocketStalled;
  return Wrap(ErrSocket, err);
}

base::Error WriteWithin(const std::shared_ptr<Socket>& sock, std::span<const uint8_t> p,
                        base::Duration stall, base::Clock& clock) {
  return StallWatch(sock, stall, clock).Write(p);
}

base::Error CopyToSocket(const std::shared_ptr<Socket>& sock, Stream& s, base::Duration stall,
                         const base::Error& carrier, base::Clock& clock,
                         const std::function<void(const base::Error&)>& close_both) {
  // A flow-controlled sender stops at its window while our reader waits, so a slow local reader
  // holds back only its own stream.
  const bool flow = dynamic_cast<FlowStream*>(&s) != nullptr;
  StallWatch watch(sock, flow ? base::Duration::zero() : stall, clock);
  // A stream under flow control reads across its messages, so it is read in large pieces: one
  // write to the socket takes what has arrived rather than one message. Other streams give one
  // message per read, and a message longer than the buffer fails the read.
  CopyBuffer copy(flow);
  base::Error write_err;
  for (;;) {
    const std::span<uint8_t> buf = copy.Span();
    auto n = s.Read(buf);
    if (!n) {
      if (write_err) return write_err;
      if (base::Is(n.error(), base::kEOF)) return {};
      return Wrap(carrier, n.error());
    }
    if (write_err) continue;  // draining what is left after the socket failed
    if (base::Error err = watch.Write(std::span<const uint8_t>(buf.data(), *n))) {
      close_both(err);
      write_err = err;
    }
    copy.Read(*n);
  }
}

namespace {

// The kept result of a splice and the one-time close of both sides.
struct SpliceEnd {
  std::mutex mu;  // guards kept and closed; the sides are closed while it is held
  base::Error kept;
  bool closed = false;
  std::shared_ptr<Stream> s;
  std::shared_ptr<Socket> sock;

  // Closes both sides for the first end, `why`, which decides between the socket's FIN and its
  // reset: whatever the other direction ends with follows from this close.
  void CloseLocked(const base::Error& why) {
    if (closed) return;
    closed = true;
    // The splice is over whatever closing says.
    (void)s->Close();
    (void)CloseSocket(*sock, why);
  }

  void CloseBoth(const base::Error& why) {
    std::lock_guard lk(mu);
    CloseLocked(why);
  }

  void Finish(base::Error err) {
    std::lock_guard lk(mu);
    if (!kept) {
      // No error keeps nothing, so that a later real one is still kept.
      kept = err;
    } else if (base::Is(err, ErrSocketStalled) && !NormalClose(kept)) {
      // A stall matters more than the ordinary end it caused on the other side.
      kept = err;
    }
    CloseLocked(err);
  }
};

}  // namespace

base::Error SpliceWithin(const base::Context& ctx, const std::shared_ptr<Stream>& s,
                         const std::shared_ptr<Socket>& sock, const base::Error& carrier,
                         base::Duration stall, base::Clock& clock) {
  auto end = std::make_shared<SpliceEnd>();
  end->s = s;
  end->sock = sock;
  const WaitFunc wait = DrainWait(ctx, clock);

  base::TaskHandle to_socket = base::Go("splice stream to socket", [end, carrier, stall, &clock] {
    end->Finish(Guarded([&] {
      return CopyToSocket(end->sock, *end->s, stall, carrier, clock,
                          [&](const base::Error& why) { end->CloseBoth(why); });
    }));
  });
  // This task carries the other direction.
  end->Finish(Guarded([&] { return Pump(*s, *sock, wait, carrier).err; }));
  to_socket.Join();

  std::lock_guard lk(end->mu);
  return NormalClose(end->kept);
}

base::Error Splice(const base::Context& ctx, const std::shared_ptr<Stream>& s,
                   const std::shared_ptr<Socket>& sock, const base::Error& carrier,
                   base::Clock& clock) {
  return SpliceWithin(ctx, s, sock, carrier, kStallLimit, clock);
}

}  // namespace vantrel::proxy
