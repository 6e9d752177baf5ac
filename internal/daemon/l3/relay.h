// The relay: one task that carries the bytes of every captured connection between its stack
// connection and its tunnel stream, woken by their readiness notices. An idle captured connection
// holds no thread: it waits as two notices (the driver's for the connection, the transport's for
// the stream) and, while a direction is held back, a timer.
//
// Each pair ends as a splice does (proxy/splice.h): both sides closed once, as soon as either
// direction ends, with nothing for an ordinary end, ErrSocketStalled when the program left the
// stream's bytes unread for the stall limit, the carrier's error when the stream failed, or
// ErrPanicked when the code carrying it threw. The program's connection gets a FIN only after an
// ordinary end (either side's end of its bytes); every other end, and an end from outside (the
// pair's context, Stop), resets it, so that a transfer cut short never reads as a whole one.
// Every step reads and writes without waiting: the stream is written while its send buffer is at
// or below the high-water mark (looked at again every kDrainPoll while above), the connection as
// far as its send buffer has room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "internal/daemon/proxy/stream.h"
#include "netstack/driver.h"

namespace vantrel::l3 {

// Bytes one step moves in each direction before the pair yields to the others.
inline constexpr size_t kRelayTurn = 64 * 1024;

class RelayLoop : public std::enable_shared_from_this<RelayLoop> {
 public:
  struct Key {};
  RelayLoop(Key, base::Clock& clock);
  // Starts the loop's task, which runs until Stop.
  static std::shared_ptr<RelayLoop> Start(base::Clock& clock = base::RealClock());

  // Carries the pair until either side ends; `done` then runs once, on the loop, with the result
  // as a splice gives it (`carrier` marks the stream's failures; `stall` 0: no limit). The end
  // of `ctx` ends the pair. False, and nothing taken, when the stream gives no readiness notices
  // or the loop has stopped: the caller splices on a task of its own.
  bool Add(const base::Context& ctx, std::shared_ptr<proxy::Stream> s,
           std::shared_ptr<netstack::TCPConn> conn, base::Error carrier, base::Duration stall,
           std::function<void(base::Error)> done);

  // Pairs being carried.
  size_t Active() const;
  // Ends every pair still carried (as the end of its context does), waits for their `done`, and
  // ends the loop's task. Idempotent.
  void Stop();

 private:
  struct Pair;
  void Wake(const std::shared_ptr<Pair>& p);
  void Run();
  void Step(const std::shared_ptr<Pair>& p);
  // One step's work: true when the pair has more to move at once; the pair may have ended.
  bool Move(const std::shared_ptr<Pair>& p);
  // Stream to connection, then connection to stream.
  bool ToConn(const std::shared_ptr<Pair>& p);
  bool ToStream(const std::shared_ptr<Pair>& p);
  // A read of the pair's connection failed: the pair ends, with nothing for the program's end of
  // its bytes, unless the read only found nothing to take yet.
  void ConnReadFailed(const std::shared_ptr<Pair>& p, const base::Error& err);
  void Finish(const std::shared_ptr<Pair>& p, base::Error err);
  // Runs the pair's step again after `d`, on the timer in `slot`.
  void WakeAfter(const std::shared_ptr<Pair>& p, std::shared_ptr<base::Timer>& slot,
                 base::Duration d);

  base::Clock& clock_;
  base::TaskHandle task_;
  // The loop task's buffer for reading a message of a stream without flow control.
  std::vector<uint8_t> read_buf_;
  std::atomic<std::thread::id> loop_thread_{};

  mutable std::mutex mu_;  // guards the four below
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Pair>> ready_;
  std::unordered_set<std::shared_ptr<Pair>> live_;  // the pairs carried, held until they end
  bool stopping_ = false;
};

}  // namespace vantrel::l3
