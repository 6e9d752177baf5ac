// Credit flow control ("fc1"): all streams of a tunnel share one SCTP association and the peer's
// one receive window, so one stream whose reader stalls could stall them all. Under fc1 a sender
// runs at most a window ahead of what the receiving program has read, and the receiver returns
// credit as it reads. A stream that has moved a whole window may borrow a larger receive window
// from a budget the whole process shares.
//
// On the wire both directions carry data as byte messages of 1 to kMaxMessage bytes, and credit
// as text messages "c<n>": the total the receiver has handed to its reader plus its loan, which
// lets the sender have sent up to n plus the base window.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::proxy {

// The base window of every flow-controlled stream.
inline constexpr uint64_t FlowWindow = 512 * 1024;
// The receive window a bulk stream may grow to (VANTREL_FLOW_RECV_WINDOW, default 2 MiB) and the
// process's budget for the growth (VANTREL_FLOW_RECV_BUDGET, default 16 MiB).
uint64_t FlowRecvWindow();
uint64_t FlowRecvBudget();

// The most messages one Write hands to the stream below in one call.
inline constexpr size_t kMaxRun = 256;

// How often a writer waiting for credit checks that the stream below is still alive.
inline constexpr base::Duration kCreditPoll = std::chrono::milliseconds(5);

VANTREL_SENTINEL(ErrFlowOverrun, "the peer sent past its flow window");
VANTREL_SENTINEL(ErrClosedWaitingCredit, "the stream closed while waiting for flow credit");
VANTREL_SENTINEL(ErrDiedWaitingCredit, "the stream died while waiting for flow credit");

// A Write that failed after some of its pieces had gone out: how many bytes did, beside the
// cause, which the error's text is and which Is and As still find.
class PartialWrite final : public base::ErrorNode {
 public:
  PartialWrite(size_t written, base::Error cause) : written_(written), cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  size_t written() const { return written_; }

 private:
  size_t written_;
  base::Error cause_;
};

// The bytes a failed Write had sent before it failed: 0 unless the error is a PartialWrite.
size_t WrittenBefore(const base::Error& err);

// The shared budget of receive-window loans. Lock order: a stream's own lock, then the pool's.
class LoanPool {
 public:
  explicit LoanPool(uint64_t limit) : limit_(limit) {}
  // Lends n when it fits the limit.
  bool Borrow(uint64_t n);
  // Never goes below nothing lent.
  void GiveBack(uint64_t n);
  uint64_t Lent() const;

 private:
  mutable std::mutex mu_;  // taken only with a stream's lock already held, never the reverse
  const uint64_t limit_;
  uint64_t lent_ = 0;
};

// The process's pool, with FlowRecvBudget as its limit.
LoanPool& FlowLoans();

// The number of a credit message: "c" and a base-10 unsigned 64-bit number.
std::optional<uint64_t> ParseCredit(std::span<const uint8_t> message);

// Over a stream that gives readiness notices, receiving runs on those notices and the stream
// gives notices of its own (ReadNotifier); over one that does not, a task of its own receives.
class FlowStream final : public Stream,
                         public ReadNotifier,
                         public std::enable_shared_from_this<FlowStream> {
 public:
  struct Key {
   private:
    friend std::shared_ptr<FlowStream> WithFlowRecv(std::shared_ptr<MessageStream>, uint64_t,
                                                    uint64_t, LoanPool*, base::Clock&);
    Key() = default;
  };
  FlowStream(Key, std::shared_ptr<MessageStream> inner, uint64_t window, uint64_t recv_window,
             LoanPool* pool, base::Clock& clock);
  FlowStream(const FlowStream&) = delete;
  FlowStream& operator=(const FlowStream&) = delete;

  uint64_t BufferedAmount() override { return inner_->BufferedAmount(); }
  bool Live() override { return inner_->Live(); }
  // Closes once: gives the loan back, wakes a writer waiting for credit and closes the stream
  // below. Later calls return no error.
  base::Error Close() override;
  // Sends the bytes as messages of at most kMaxMessage, each once the peer's credit allows it;
  // the messages the credit lets go at once go to the stream below together, in runs of up to
  // kMaxRun. More than a window at once can never fit and fails at once. A failure after some
  // messages went out is a PartialWrite that counts them. A read takes as much of what has
  // arrived as its buffer holds, across messages.
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  // The same for the bytes of several pieces in order, as one write: a writer whose bytes sit in
  // pieces elsewhere (a connection's buffer) hands them over without joining them. A message
  // never spans two pieces, so a piece's end ends a message.
  base::Result<size_t> Write(std::span<const std::span<const uint8_t>> pieces);

  // Readiness, when receiving runs on the notices of the stream below (false from OnReadable
  // otherwise). The notice also runs when credit arrives, for a writer that waits for
  // WritableNow without blocking.
  bool ReadReady() override;
  bool OnReadable(std::function<void()> fn) override;
  // Bytes a Write sends now without waiting for credit.
  uint64_t WritableNow();

  // Reading in place, for a reader that moves the bytes straight on (a gathered write into a
  // connection) instead of copying them out first: hands `fn` up to `max` of the bytes queued,
  // as the queue's pieces in order, without the stream's lock; `fn` says how many of their first
  // bytes it took, and only those are read (credit goes back for them as for a Read), the rest
  // staying queued for the next read. The pieces stay where they are until `fn` returns,
  // whatever the stream meets meanwhile (its end, a close); a Read meanwhile waits for the
  // return. Never waits itself: 0 when nothing is queued, else `fn`'s count, `fn`'s error
  // (nothing read), or, once the queue is empty, the error that ended receiving (kEOF at the
  // end). One loan at a time: a second caller meanwhile gets 0.
  using InPlace =
      std::function<base::Result<size_t>(std::span<const std::span<const uint8_t>> pieces)>;
  base::Result<size_t> ReadInPlace(size_t max, const InPlace& fn);

  // What the stream holds now, for tests and diagnostics.
  struct Stats {
    uint64_t queued = 0;       // received and not yet read
    uint64_t queued_high = 0;  // the most ever queued
    uint64_t extra = 0;        // the loan
    uint64_t consumed = 0;     // handed to the reader
    uint64_t sent = 0;
    uint64_t peer_used = 0;    // the highest credit the peer announced
    size_t pieces = 0;         // buffers holding the queued bytes
  };
  Stats GetStats() const;

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;

 private:
  friend std::shared_ptr<FlowStream> WithFlowRecv(std::shared_ptr<MessageStream>, uint64_t,
                                                  uint64_t, LoanPool*, base::Clock&);
  using Buffer = std::array<uint8_t, kMaxMessage>;
  // The most whole pieces one read takes out of the queue to copy without the lock.
  static constexpr size_t kReadPieces = 256;
  struct Piece {
    std::unique_ptr<Buffer> buf;
    uint32_t off = 0;
    uint32_t len = 0;
  };

  // What a waiter waits on: a signal that the next receive step bringing what it waits for
  // raises and replaces. Readers wait for data and writers for credit on signals of their own,
  // so that the credit coming back to a sender does not wake the idle reader of its stream's
  // other direction each time (nor data a writer).
  struct WakeSlot {
    std::shared_ptr<base::Signal> signal = std::make_shared<base::Signal>();
    bool taken = false;  // someone may wait on signal, so the next step that concerns it raises it
    // The signal for a waiter to wait on.
    std::shared_ptr<base::Signal> Take() {
      taken = true;
      return signal;
    }
    // The signal to raise once the lock is let go, a fresh one left in its place; null when
    // nobody took it.
    std::shared_ptr<base::Signal> Swap() {
      if (!taken) return nullptr;
      taken = false;
      return std::exchange(signal, std::make_shared<base::Signal>());
    }
  };

  // The wake signals and readiness notice a step of receiving owes, when the caller runs them
  // once after a run of steps.
  struct Wakes {
    std::shared_ptr<base::Signal> data;    // readers'
    std::shared_ptr<base::Signal> credit;  // writers'
    std::shared_ptr<const std::function<void()>> notice;
    void Run() {
      if (data) std::exchange(data, nullptr)->Raise();
      if (credit) std::exchange(credit, nullptr)->Raise();
      if (notice) (*std::exchange(notice, nullptr))();
    }
  };

  // The most messages one step of receiving takes from the stream below.
  static constexpr size_t kRecvBatch = 32;
  // The buffers a step of receiving reads into: the first `used` are held (the others null), and
  // `used` grows while steps fill them all, so that a stream carrying little holds one buffer.
  struct RecvBuffers {
    std::array<std::unique_ptr<Buffer>, kRecvBatch> bufs;
    size_t used = 1;
  };

  void Receive();
  // The messages waiting below (at least one: the step waits for it) into the queue, under one
  // hold of the lock; false once receiving has ended. With `wakes`, what the step owes its
  // waiters is left there (unless it ended receiving).
  bool ReceiveBatch(RecvBuffers& in, Wakes* wakes = nullptr);
  // One received message into the queue (or its credit taken); false when it ends receiving
  // (read_err_ set). *data and *credit are set when it queued bytes or raised the peer's credit.
  bool TakeInLocked(const MessageStream::Message& m, std::unique_ptr<Buffer>& buf, bool* data,
                    bool* credit);
  // Receives what the stream below holds, on its notices: one caller at a time, the others
  // leaving it a turn more.
  void ReceiveReady();
  std::unique_ptr<Buffer> SpareLocked();
  void PushLocked(Piece piece);
  void TryBorrowLocked();
  void GiveBackLocked();
  // Counts n bytes as handed to the reader: the credit to send, once a quarter window has been
  // read since the last one.
  std::optional<uint64_t> ConsumedLocked(uint64_t n);
  // Sends the credit message for a total of `credit`.
  void SendCredit(uint64_t credit);
  // Ends ReadInPlace's loan of the queue's front, its first `took` bytes read. (Not the window
  // loans that GiveBackLocked returns to the pool.)
  void EndReadLoan(size_t took);

  const std::shared_ptr<MessageStream> inner_;
  const uint64_t window_;
  const uint64_t recv_window_;
  LoanPool* const loans_;  // may be null: no borrowing
  base::Clock& clock_;
  const std::shared_ptr<base::Signal> closed_ = std::make_shared<base::Signal>();
  std::atomic<bool> closing_{false};  // Close acts once

  // Guards everything below. Lock order: mu_, then the loan pool's lock.
  mutable std::mutex mu_;
  uint64_t extra_ = 0;
  bool returned_ = false;
  // Received data not yet read: a ring of pooled buffers, oldest at head_.
  std::vector<Piece> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::vector<std::unique_ptr<Buffer>> spare_;  // buffers to receive into again
  uint64_t queued_ = 0;
  uint64_t queued_high_ = 0;
  bool lent_ = false;  // ReadInPlace has the front of the queue out
  base::Error read_err_;
  uint64_t consumed_ = 0;
  uint64_t told_ = 0;
  uint64_t sent_ = 0;
  uint64_t peer_used_ = 0;
  WakeSlot data_wake_;    // readers wait on it for data
  WakeSlot credit_wake_;  // writers wait on it for credit
  bool on_notices_ = false;  // receiving runs on the notices of the stream below
  std::shared_ptr<const std::function<void()>> notice_;  // the reader's, run without mu_

  std::mutex recv_mu_;  // guards the three below; taken without mu_
  bool receiving_ = false;
  bool again_ = false;
  bool recv_done_ = false;
  RecvBuffers recv_bufs_;  // the receiving caller's alone
};

// Wraps a message stream for credit flow control with the given windows and pool, receiving on
// its notices, or on a task of its own when it gives none. Waits for credit are polled on `clock`.
std::shared_ptr<FlowStream> WithFlowRecv(std::shared_ptr<MessageStream> inner, uint64_t window,
                                         uint64_t recv_window, LoanPool* pool,
                                         base::Clock& clock = base::RealClock());

// The stream under flow control with the process's windows and pool when `on` and the stream
// keeps message boundaries; else the stream as it is.
std::shared_ptr<Stream> MaybeFlow(std::shared_ptr<Stream> s, bool on,
                                  base::Clock& clock = base::RealClock());

}  // namespace vantrel::proxy
