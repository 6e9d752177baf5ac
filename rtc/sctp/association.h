// An SCTP association over a datagram connection (one packet per read and per write): the
// association core run by a read loop, a write loop and a timer, under one reader-writer lock.
//
// Lock order: the association's lock, then a stream's lock. The core's hooks run under the
// association's lock and never block; the write loop writes to the connection without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "rtc/sctp/config.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/receive_slabs.h"

namespace vantrel::sctp {

class Association : public StreamOwner, public std::enable_shared_from_this<Association> {
 public:
  struct Key {
   private:
    friend class AssociationFactory;
    Key() = default;
  };
  Association(Key, Config config, uint32_t initial_tsn);
  ~Association();

  // Closes the connection (no SHUTDOWN, no ABORT) and waits for the read loop to end.
  base::Error Close();
  // Sends an ABORT with a User-Initiated Abort cause carrying the reason, waiting at most about
  // 200 ms for it to go out, then ends the read loop.
  void Abort(const std::string& reason);
  // Ends the association gracefully (RFC 9260 9.2): no new data is taken, what is queued goes out
  // and is acknowledged, then SHUTDOWN, the peer's SHUTDOWN ACK and our SHUTDOWN COMPLETE; returns
  // once the association has ended. Should the context end first, the association is aborted and
  // the context's error returned; the association ending any other way (an ABORT from the peer)
  // gives ErrAssociationClosed.
  base::Error Shutdown(const base::Context& ctx);

  // For an association from StartClientWithOptions: waits for the handshake and returns its
  // failure, as ClientWithOptions would have (the association goes on until its connection
  // ends), or the end of the read loop first.
  base::Error AwaitEstablished();

  // The negotiated features, and true, in Established; an all-zero record and false otherwise.
  std::pair<AssociationMetadata, bool> Metadata() const;
  uint32_t MTU() const { return core_->mtu(); }
  uint32_t MaxMessageSize() const { return core_->maxMessageSize(); }
  uint64_t BytesSent() const { return bytes_sent_.load(std::memory_order_relaxed); }
  uint64_t BytesReceived() const { return bytes_received_.load(std::memory_order_relaxed); }
  uint32_t CWND() const { return core_->cwnd(); }
  uint32_t RWND() const { return core_->rwnd(); }
  double SRTT() const { return core_->srtt(); }
  std::pair<uint64_t, uint64_t> Retransmits() const;
  std::pair<uint64_t, uint64_t> LossJudgments() const;
  // Diagnostics, callable from any task: the counters take no lock, the rest the shared side.
  sctp::WireCounts WireCounts() const { return core_->wireCounts(); }
  sctp::SendStall SendStall() const { return core_->sendStall(clock_->Now()); }
  sctp::SendState SendState() const;
  // Pending bytes plus in-flight bytes, and pending bytes alone.
  int64_t BufferedAmount() const;
  int64_t PendingBytes() const;

  const std::string& Name() const { return core_->name(); }
  // Streams in the table: ours, and the peer's until it resets them (refused ones leave at once).
  size_t StreamCount() const;
  uint32_t State() const { return core_->state(); }
  // True once the read loop has ended.
  bool ReadLoopDone() const { return read_loop_closed_.Raised(); }

  // Sends a timestamp heartbeat and waits, until the context is done, for the next HEARTBEAT
  // ACK of any kind; returns the time the wait took.
  base::Result<base::Duration> Heartbeat(const base::Context& ctx);
  // The path under the association changed (an ICE switch): the RTT and window history go and
  // what is in flight is sent again.
  void PathChanged();

  // Opens (or finds) a stream of ours; only before the association has ended.
  base::Result<std::shared_ptr<Stream>> OpenStream(uint16_t si, PayloadProtocolIdentifier ppi);
  // Waits for a stream the peer opened; end-of-file once the association has ended and every
  // queued stream was taken.
  base::Result<std::shared_ptr<Stream>> AcceptStream();
  // AcceptStream without waiting: null when no stream is queued.
  base::Result<std::shared_ptr<Stream>> TryAcceptStream();
  // Runs fn each time a stream the peer opened is queued for accepting, and once when the queue
  // closes: without any lock, on the association's read loop, so fn must return promptly; at once
  // on the caller's task when a stream is queued already or the queue has closed. Null stops it.
  // For an accept loop that waits on other things too (with TryAcceptStream).
  void OnAcceptReady(std::function<void()> fn);
  // Refuses a stream the peer opened that nobody will use: the association forgets it, drops (and
  // acknowledges) what the peer sends on it until the peer resets its side, and resets our side.
  base::Error RefuseStream(const std::shared_ptr<Stream>& s);

  // What streams ask of their association.
  WriteParams writeParams() override;
  base::Error sendPayloadData(std::optional<base::Time> deadline,
                              std::vector<ChunkRef> chunks) override;
  base::Error sendResetRequest(uint16_t si) override;
  base::Clock& clock() override { return *clock_; }
  void onInboundRead(size_t n) override;

 private:
  friend class AssociationFactory;

  AssociationCore::Hooks MakeHooks();
  void StartLoops();
  // Once the loops are started and the lock is released: where the connection hands its packets
  // over, they go to the association from now on; the read loop then only waits for the end.
  void BeginServing();
  void ReadLoop();
  // The read loop's work on one batch of packets, on whichever task received them; an error ends
  // the read loop.
  base::Error HandleBatch(std::span<const std::span<const uint8_t>> pkts);
  // At the end of a batch: the readiness notices its slices left (batch_notices_).
  void RunBatchNotices();
  // At the end of a hand-over of packets: wakes the readers whose wakes the core held back.
  void WakeHeldReaders();
  void WriteLoop();
  // Sends one pass of the core's outbound packets, in one batch where the connection can.
  base::Error SendPass(const std::vector<std::vector<uint8_t>>& packets);
  // A pass taken off the write loop (after a read batch, a write, the first INIT): sent, its
  // buffers kept for the next, a failure other than the end logged and returned.
  base::Error SendTakenPass(std::vector<std::vector<uint8_t>>& packets);
  // After a batch of read packets: the pass they called for (SACKs, data the peer's SACK let
  // go) goes out from the read loop itself rather than through a wake of the write loop.
  void FlushAfterReadBatch();
  // The client's INIT, sent from the task that starts the association.
  void SendFirstPass();
  // After a write the intake took first: the pass it asks for, from the writer's task where it
  // can, else from the task sending a pass at that moment (or the write loop).
  void PassAfterWrite();
  // With the send lock busy: leaves a pass owed to its holder, unless the lock is free after
  // all, in which case the caller holds it and sends the pass itself (true).
  bool TakeOrLeavePass(std::unique_lock<std::mutex>& send);
  // Lets go of the send lock, then sends the passes other tasks left meanwhile.
  void ReleaseSend(std::unique_lock<std::mutex>& send);
  // One pass of plain data transfer, with the send lock held; anything else (and the streams'
  // callbacks the pass leaves owed) goes to the write loop.
  void SendOwedPass();
  uint32_t HalfReceiveWindow() const;
  void FinishReadLoop(const base::Error& reason);
  // Runs fn on the core under the write lock, then re-arms the timer for the core's next
  // deadline; stream buffer releases that fn left run after the lock is released.
  // The writes taken into the intake meanwhile go to the core first, so fn sees every write
  // that returned before it.
  // With held_notices, the readiness notices fn left are added there for the caller to run
  // later rather than run now.
  template <typename F>
  auto Locked(F&& fn, std::vector<std::shared_ptr<Stream>>* held_notices = nullptr) {
    std::unique_lock lk(lock_);
    DrainIntakeLocked();
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      AfterLocked(lk, held_notices);
    } else {
      auto r = fn();
      AfterLocked(lk, held_notices);
      return r;
    }
  }
  // After a hold of lock_: the intake follows the core's state, the timer its next deadline,
  // then the releases run without the lock.
  void AfterLocked(std::unique_lock<std::shared_mutex>& lk,
                   std::vector<std::shared_ptr<Stream>>* held_notices = nullptr) {
    SyncIntakeLocked();
    RearmLocked();
    RunReleases(lk, held_notices);
  }
  // Moves the intake's chunks into the core's pending queue, in the order they were written.
  void DrainIntakeLocked();
  // Opens the intake while the core is established, closes it (after a last drain) otherwise.
  void SyncIntakeLocked();
  // After fn: the stream buffer releases, readiness notices and the accept notice that it left,
  // run without the lock; the readiness notices go to held_notices instead when it is given.
  void RunReleases(std::unique_lock<std::shared_mutex>& lk,
                   std::vector<std::shared_ptr<Stream>>* held_notices = nullptr);
  void RunAcceptNotice();
  void HandlePacket(Bytes raw);
  void RearmLocked();
  void OnTimer();
  void CloseWriteLoop();
  void WakeWriteLoop();
  bool DeliverHandshakeResult(base::Error result);
  // Waits for the handshake's result or the end of the read loop.
  base::Error AwaitHandshake();
  void LogStats(bool full) const;

  Config config_;
  std::shared_ptr<base::net::Conn> net_conn_;
  base::Clock* clock_;
  mutable std::shared_mutex lock_;  // over the core; taken before any stream's lock
  std::unique_ptr<AssociationCore> core_;

  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> bytes_received_{0};

  // Held over one pass, from gathering it to its last packet written, so passes go out in the
  // order they were gathered; taken before lock_.
  std::mutex send_mu_;
  // Packets of the last pass, once written; the next pass's gather hands their buffers back to
  // the core for its encoding (guarded by send_mu_).
  std::vector<std::vector<uint8_t>> spent_;
  void KeepSpent(std::vector<std::vector<uint8_t>>& packets);
  // While the read loop handles a batch, wake-ups of the write loop are noted here instead and
  // served by the read loop's pass at the batch's end; both guarded by lock_.
  bool read_batch_ = false;
  bool pass_wanted_ = false;
  // A pass another task left to the send lock's holder (TakeOrLeavePass, ReleaseSend), and
  // how many of them one release sends before it hands the rest to the write loop.
  std::atomic<bool> pass_owed_{false};
  static constexpr int kOwedPassesPerRelease = 4;
  // The read path's own: the buffers its datagrams are copied into and the packets of the
  // slice being handled (kept for their capacity).
  static constexpr size_t kReadSlice = 16;
  ReceiveSlabs slabs_;
  std::vector<Packet> decoded_;
  // The streams whose readiness notices wait for the end of the batch being handled.
  std::vector<std::shared_ptr<Stream>> batch_notices_;
  // Set when a batch's SACKs told the peer of less than half the receive window; the read that
  // opens it past half again then sends a SACK (onInboundRead).
  std::atomic<bool> window_low_{false};

  // Write-loop wake-ups merge into one pending flag.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;
  bool write_loop_closed_ = false;
  std::atomic<bool> write_loop_stopped_{false};

  base::Signal read_loop_closed_;
  // Set by BeginServing before serve_decided_ is raised, read by the read loop after it.
  base::Signal serve_decided_;
  bool serving_ = false;
  base::Error serve_begin_err_;
  // Streams whose readers' wakes wait for the end of the hand-over; the serving task's.
  std::vector<std::shared_ptr<Stream>> held_wakes_;
  base::Signal abort_sent_;

  std::mutex hs_mu_;
  std::condition_variable hs_cv_;
  std::optional<base::Error> hs_result_;

  // Streams the peer opened, waiting for AcceptStream.
  std::mutex accept_mu_;
  std::condition_variable accept_cv_;
  std::deque<std::shared_ptr<Stream>> accept_queue_;
  bool accept_closed_ = false;
  std::function<void()> on_accept_;  // guarded by accept_mu_
  // A stream was queued for accepting under lock_: on_accept_ runs once the lock is released.
  bool accept_notice_ = false;  // guarded by lock_

  // Writes of data (outside blocking-write mode) go into the intake without taking lock_, which
  // a pass holds while it encodes its packets; whoever takes lock_ next moves them to the core.
  // The intake is open only while the core is established: a write finding it closed fails as
  // the core would have, and a write it took is queued even if the state has changed since (as
  // a write just before the change would have been).
  std::mutex intake_mu_;
  std::vector<ChunkRef> intake_;        // guarded by intake_mu_
  std::vector<ChunkRef> intake_spare_;  // its spare room; guarded by lock_
  bool intake_open_ = false;            // guarded by intake_mu_
  WriteParams intake_params_;           // the core's, as of the last hold of lock_; intake_mu_
  std::atomic<uint64_t> intake_bytes_{0};

  // Blocking-write mode: a write waits here, under lock_, for the previous one's data to leave
  // the pending queue.
  std::condition_variable_any write_notify_;

  // The timer that wakes the core; guarded by lock_.
  std::shared_ptr<base::Timer> timer_;
  std::optional<base::Time> armed_;
};

// Builds the configuration, creates the association, starts it and waits for the handshake
// (or starts it from the out-of-band tokens at once). A passive association (WithPassive) sends
// no INIT and waits, without a limit, for the peer's. A failed handshake's error is returned
// and the association goes on until its connection ends.
base::Result<std::shared_ptr<Association>> ClientWithOptions(
    const std::vector<ClientOption>& options);

// ClientWithOptions without the wait: returns once the association has started (the INIT has
// left), for a caller that goes on meanwhile and then calls AwaitEstablished.
base::Result<std::shared_ptr<Association>> StartClientWithOptions(
    const std::vector<ClientOption>& options);

// The INIT chunk that this end would send, encoded, for the out-of-band start.
base::Result<std::vector<uint8_t>> GenerateOutOfBandToken(const std::vector<ClientOption>& options);

}  // namespace vantrel::sctp
