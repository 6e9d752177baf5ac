#include "rtc/sctp/association.h"

#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "base/random.h"
#include "base/task.h"
#include "rtc/sctp/udp_conn.h"

namespace vantrel::sctp {

using base::Error;
using base::Time;

// Creates associations; the only holder of Association::Key.
class AssociationFactory {
 public:
  static std::shared_ptr<Association> New(Config config, uint32_t initial_tsn) {
    auto a = std::make_shared<Association>(Association::Key(), std::move(config), initial_tsn);
    a->core_ = std::make_unique<AssociationCore>(a->config_, initial_tsn, a->MakeHooks());
    a->core_->setStreamOwner(std::weak_ptr<StreamOwner>(a));
    return a;
  }
  // With `await` false both return once the association has started, before its handshake.
  static base::Result<std::shared_ptr<Association>> Client(Config config, bool await);
  static base::Result<std::shared_ptr<Association>> Server(Config config, bool await);
  static base::Result<std::shared_ptr<Association>> Snap(Config config);
};

Association::Association(Key, Config config, uint32_t)
    : config_(std::move(config)), net_conn_(config_.NetConn), clock_(config_.clock) {}

Association::~Association() {
  if (timer_) timer_->Stop();
}

AssociationCore::Hooks Association::MakeHooks() {
  AssociationCore::Hooks h;
  // The hooks run under lock_ while the association is alive; the raw pointer is safe there.
  Association* self = this;
  h.close = [self]() -> Error {
    Error err = self->net_conn_->Close();
    self->CloseWriteLoop();
    return err;
  };
  h.wakeWriteLoop = [self] {
    if (self->read_batch_) {
      self->pass_wanted_ = true;
    } else {
      self->WakeWriteLoop();
    }
  };
  h.deliverHandshakeResult = [self](Error result) {
    return self->DeliverHandshakeResult(std::move(result));
  };
  h.abortSent = [self] { self->abort_sent_.Raise(); };
  h.pushAccept = [self](std::shared_ptr<Stream> s) {
    {
      std::lock_guard lk(self->accept_mu_);
      self->accept_queue_.push_back(std::move(s));
    }
    self->accept_cv_.notify_one();
    self->accept_notice_ = true;
  };
  h.notifyWritable = [self] { self->write_notify_.notify_one(); };
  return h;
}

// --- Loops ------------------------------------------------------------------------------------

void Association::StartLoops() {
  auto self = shared_from_this();
  base::Go("sctp read loop " + Name(), [self] { self->ReadLoop(); });
  base::Go("sctp write loop " + Name(), [self] { self->WriteLoop(); });
}

void Association::BeginServing() {
  auto* batch = dynamic_cast<BatchConn*>(net_conn_.get());
  if (batch && batch->CanServePackets()) {
    // Packets go to the association from here on, on the task that receives them, rather than
    // from when the read loop's task first runs: on a busy host that can be milliseconds later,
    // and the peer's answers to the INIT would wait for it.
    std::weak_ptr<Association> weak = weak_from_this();
    // Readers are woken once the connection's hand-over is handled, not for each message in it.
    Locked([&] { core_->setHoldReaderWakes(true); });
    serve_begin_err_ = batch->BeginServePackets(
        [weak](std::span<const std::span<const uint8_t>> pkts) {
          auto self = weak.lock();
          return self ? self->HandleBatch(pkts) : Error(base::kErrClosedPipe);
        },
        [weak] {
          if (auto self = weak.lock()) self->WakeHeldReaders();
        });
    serving_ = true;
  }
  serve_decided_.Raise();
}

void Association::ReadLoop() {
  const base::Logger& log = core_->log();
  log.Debugf("[%s] readLoop entered", Name());
  auto* batch = dynamic_cast<BatchConn*>(net_conn_.get());
  Error reason;
  serve_decided_.Wait();
  if (serving_) {
    // The connection hands its packets over on the task that receives them, which then runs
    // the association's part too; this task only waits for the end.
    reason = serve_begin_err_ ? serve_begin_err_ : batch->FinishServePackets();
  } else {
    // Datagrams are read in batches where the connection can.
    constexpr size_t kBatch = 32;
    size_t slots = batch ? kBatch : 1;
    std::vector<uint8_t> buf(receiveMTU * slots);
    std::vector<std::span<uint8_t>> bufs(slots);
    for (size_t i = 0; i < slots; i++) {
      bufs[i] = std::span<uint8_t>(buf).subspan(i * receiveMTU, receiveMTU);
    }
    std::vector<size_t> sizes(slots);
    std::vector<std::span<const uint8_t>> pkts(slots);
    while (!reason) {
      size_t n = 0;
      if (batch) {
        auto r = batch->ReadPackets(bufs, sizes);
        if (!r) {
          reason = r.error();
          break;
        }
        n = *r;
      } else {
        auto r = net_conn_->Read(bufs[0]);
        if (!r) {
          reason = r.error();
          break;
        }
        sizes[0] = *r;
        n = 1;
      }
      for (size_t i = 0; i < n; i++) pkts[i] = bufs[i].first(sizes[i]);
      reason = HandleBatch(std::span(pkts).first(n));
    }
  }
  log.Debugf("[%s] readLoop exited %s", Name(), reason);
  FinishReadLoop(reason);
}

Error Association::HandleBatch(std::span<const std::span<const uint8_t>> pkts) {
  Error reason;
  for (size_t at = 0; at < pkts.size() && !reason; at += kReadSlice) {
    // A slice of packets is decoded (checksums, chunk views into the receive slabs) without the
    // lock, then handled under one hold of it; other tasks run between slices.
    auto slice = pkts.subspan(at, std::min(kReadSlice, pkts.size() - at));
    // One reading of the clock per slice: the packets of a slice arrived together.
    const Time now = clock_->Now();
    // The records of the slice are kept from slice to slice, with the room of their chunk lists.
    if (decoded_.size() < slice.size()) decoded_.resize(slice.size());
    size_t n = 0;
    uint64_t bytes = 0;
    for (const auto& raw : slice) {
      bytes += raw.size();
      Bytes copy = slabs_.Copy(raw);
      // A packet of data is decoded from the datagram as handed over, which this task has just
      // written, rather than from the slab's copy: the slab's lines were last read by the
      // reader's thread, and reading them back at once would wait for their transfer.
      if (core_->decodeDataOnly(decoded_[n], raw, copy) ||
          !core_->decodeInboundInto(decoded_[n], copy, now)) {
        n++;
      }
    }
    bytes_received_.fetch_add(bytes, std::memory_order_relaxed);
    if (n == 0) continue;
    // The readiness notices wait for the batch's last slice: a stream that receives in every
    // slice is told once and takes the whole batch's messages in one run (one wake of its own
    // reader), and a notice already owed joins whatever the later slices bring.
    reason = Locked(
        [&] {
          read_batch_ = true;
          Error err;
          for (size_t i = 0; i < n && !err; i++) err = core_->handlePacket(decoded_[i], now);
          core_->takeHeldWakes(held_wakes_);
          return err;
        },
        &batch_notices_);
    // The chunks the core kept hold their slabs; the rest go back now, on this task.
    for (size_t i = 0; i < n; i++) decoded_[i].chunks.clear();
  }
  // Before the batch's SACKs are gathered, so that the window they give counts what the
  // notices' readers took; also after a failure, so that readers hear of what came before it.
  RunBatchNotices();
  FlushAfterReadBatch();
  return reason;
}

void Association::RunBatchNotices() {
  // The notices run from a list of their own, whose room goes back for the next batch.
  std::vector<std::shared_ptr<Stream>> notices;
  notices.swap(batch_notices_);
  for (auto& s : notices) s->runReadableNotice();
  notices.clear();
  if (batch_notices_.empty()) batch_notices_.swap(notices);
}

void Association::WakeHeldReaders() {
  for (const auto& s : held_wakes_) s->wakeHeldBack();
  held_wakes_.clear();
}

void Association::FinishReadLoop(const Error& reason) {
  // The serving has ended: no hand-over's end will come for the wakes still held.
  Locked([&] { core_->takeHeldWakes(held_wakes_); });
  WakeHeldReaders();
  CloseWriteLoop();
  Locked([&] { core_->onReadLoopEnded(reason); });
  write_notify_.notify_all();
  {
    std::lock_guard lk(accept_mu_);
    accept_closed_ = true;
  }
  accept_cv_.notify_all();
  RunAcceptNotice();
  {
    std::lock_guard lk(hs_mu_);
    read_loop_closed_.Raise();
  }
  hs_cv_.notify_all();
  const base::Logger& log = core_->log();
  log.Debugf("[%s] association closed", Name());
  LogStats(false);
}

void Association::LogStats(bool full) const {
  const base::Logger& log = core_->log();
  const AssociationStats& s = core_->stats();
  if (full) {
    log.Debugf("[%s] stats nPackets (in) : %d", Name(), s.nPacketsReceived.load());
    log.Debugf("[%s] stats nPackets (out) : %d", Name(), s.nPacketsSent.load());
  }
  log.Debugf("[%s] stats nDATAs (in) : %d", Name(), s.nDATAs.load());
  log.Debugf("[%s] stats nSACKs (in) : %d", Name(), s.nSACKsReceived.load());
  if (full) log.Debugf("[%s] stats nSACKs (out) : %d", Name(), s.nSACKsSent.load());
  log.Debugf("[%s] stats nT3Timeouts : %d", Name(), s.nT3Timeouts.load());
  log.Debugf("[%s] stats nAckTimeouts: %d", Name(), s.nAckTimeouts.load());
  log.Debugf("[%s] stats nFastRetrans: %d", Name(), s.nFastRetrans.load());
}

void Association::FlushAfterReadBatch() {
  // While another task is sending a pass, the read loop does not wait behind it: the holder
  // takes this pass after its own.
  std::unique_lock send(send_mu_, std::try_to_lock);
  bool to_write_loop = false;
  bool owed = false;
  Outbound out = Locked([&] {
    read_batch_ = false;
    // Whether the SACKs of this batch tell of less than half the window (onInboundRead).
    if (core_->getMyReceiverWindowCredit() < HalfReceiveWindow()) window_low_.store(true);
    if (!std::exchange(pass_wanted_, false)) return Outbound();
    if (!send.owns_lock()) {
      owed = true;
      return Outbound();
    }
    // Anything but the handshake's answers and plain data transfer (an ABORT, the shutdown, a
    // stopped loop) stays with the write loop, which ends the association's sending. The
    // handshake's answers (INIT ACK, COOKIE ECHO, COOKIE ACK) leave from here too: on a busy
    // host a wake of the write loop costs a wait for a CPU per round trip of the set-up.
    const uint32_t state = core_->state();
    const bool inline_state = state == cookieWait || state == cookieEchoed || state == established;
    if (write_loop_stopped_.load() || !inline_state || core_->willSendAbort()) {
      to_write_loop = true;
      return Outbound();
    }
    core_->recycleOutbound(spent_);
    return core_->gatherOutbound(clock_->Now());
  });
  if (owed) {
    // The holder may have let go of the send lock since the try above.
    if (!TakeOrLeavePass(send)) return;
    SendOwedPass();
    ReleaseSend(send);
    return;
  }
  if (to_write_loop) {
    if (send.owns_lock()) ReleaseSend(send);
    WakeWriteLoop();
    return;
  }
  if (!send.owns_lock()) return;
  if (!out.packets.empty() && SendTakenPass(out.packets)) {
    // The write loop's next pass meets the failure and ends; the read ends too.
    WakeWriteLoop();
  }
  ReleaseSend(send);
}

void Association::PassAfterWrite() {
  // The writer's own task sends the pass when no other pass is being sent: the message it has
  // just copied is still in this CPU's cache, and no other task has to be woken for it. While
  // another task sends a pass, this one is left to that task, which sends it when it lets go of
  // the send lock.
  std::unique_lock send(send_mu_, std::try_to_lock);
  if (!send.owns_lock()) {
    if (!TakeOrLeavePass(send)) return;
  }
  SendOwedPass();
  ReleaseSend(send);
}

bool Association::TakeOrLeavePass(std::unique_lock<std::mutex>& send) {
  pass_owed_.store(true);
  // Pairs with the fence in ReleaseSend: either this try sees the lock free, or the holder's
  // look after letting go sees the pass owed.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!send.try_lock()) return false;
  // This task sends the pass now, and it covers whatever other task left one meanwhile: taking
  // the mark (rather than overwriting it) orders their writes before this pass's look at them.
  pass_owed_.exchange(false);
  return true;
}

void Association::ReleaseSend(std::unique_lock<std::mutex>& send) {
  send.unlock();
  for (int taken = 0;; ++taken) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!pass_owed_.load()) return;
    // The holder's own task has other work (a writer's next read, the next hand-over of
    // packets): passes left one after another past a few go to the write loop.
    if (taken == kOwedPassesPerRelease) {
      WakeWriteLoop();
      return;
    }
    // Another task holds the lock again: it looks in its turn when it lets go.
    if (!send.try_lock()) return;
    pass_owed_.exchange(false);
    SendOwedPass();
    send.unlock();
  }
}

void Association::SendOwedPass() {
  // Plain data transfer only: anything else goes to the write loop.
  bool to_write_loop = false;
  Outbound out;
  {
    std::unique_lock lk(lock_);
    DrainIntakeLocked();
    if (write_loop_stopped_.load() || core_->state() != established || core_->willSendAbort()) {
      to_write_loop = true;
    } else {
      core_->recycleOutbound(spent_);
      out = core_->gatherOutbound(clock_->Now());
    }
    SyncIntakeLocked();
    RearmLocked();
    // The streams' callbacks that the pass left owed never run inside the application's write
    // (nor the read's hand-over): the write loop runs them.
    if (core_->hasReleases() || accept_notice_) to_write_loop = true;
  }
  // After a failure, as after a read batch, the write loop's next pass meets it and ends.
  if (!out.packets.empty() && SendTakenPass(out.packets)) to_write_loop = true;
  if (to_write_loop) WakeWriteLoop();
}

void Association::SendFirstPass() {
  // A pass the write loop took first is not sent twice: the core hands each packet out once,
  // and the send lock keeps the two passes in order.
  std::unique_lock send(send_mu_);
  Outbound out = Locked([&] {
    // Anything past the INIT (an ABORT, a peer's INIT already answered) stays with the loops.
    if (write_loop_stopped_.load() || core_->state() != cookieWait || core_->willSendAbort()) {
      return Outbound();
    }
    core_->recycleOutbound(spent_);
    return core_->gatherOutbound(clock_->Now());
  });
  if (!out.packets.empty() && SendTakenPass(out.packets)) {
    // As after a read batch: the write loop's next pass meets the failure and ends.
    WakeWriteLoop();
  }
  ReleaseSend(send);
}

Error Association::SendTakenPass(std::vector<std::vector<uint8_t>>& packets) {
  Error err = SendPass(packets);
  KeepSpent(packets);
  if (err && !base::Is(err, base::kEOF)) {
    core_->log().Warnf("[%s] failed to write packets on netConn: %v", Name(), err);
  }
  return err;
}

Error Association::SendPass(const std::vector<std::vector<uint8_t>>& packets) {
  for (const auto& pkt : packets) core_->noteOutboundSize(pkt);
  // The whole pass goes out in one batch where the connection can; an ABORT is only ever the
  // single packet of its pass.
  auto* batch = dynamic_cast<BatchConn*>(net_conn_.get());
  bool single_abort = packets.size() == 1 && packets[0].size() > commonHeaderSize &&
                      packets[0][commonHeaderSize] == ctAbort;
  // The counts go up before the write and back down if it fails: counted after, a packet the
  // peer has already taken could be missing from our own count when asked for at that moment.
  if (batch && packets.size() > 1 && !single_abort) {
    uint64_t bytes = 0;
    for (const auto& pkt : packets) bytes += pkt.size();
    bytes_sent_.fetch_add(bytes, std::memory_order_relaxed);
    core_->stats().nPacketsSent.fetch_add(packets.size(), std::memory_order_relaxed);
    if (Error err = batch->WritePackets(packets)) {
      bytes_sent_.fetch_sub(bytes, std::memory_order_relaxed);
      core_->stats().nPacketsSent.fetch_sub(packets.size(), std::memory_order_relaxed);
      return err;
    }
    return {};
  }
  for (const auto& pkt : packets) {
    bool is_abort = pkt.size() > commonHeaderSize && pkt[commonHeaderSize] == ctAbort;
    bytes_sent_.fetch_add(pkt.size(), std::memory_order_relaxed);
    core_->stats().nPacketsSent.fetch_add(1, std::memory_order_relaxed);
    Error err = net_conn_->Write(pkt);
    if (is_abort) abort_sent_.Raise();
    if (err) {
      bytes_sent_.fetch_sub(pkt.size(), std::memory_order_relaxed);
      core_->stats().nPacketsSent.fetch_sub(1, std::memory_order_relaxed);
      return err;
    }
  }
  return {};
}

void Association::KeepSpent(std::vector<std::vector<uint8_t>>& packets) {
  if (spent_.empty()) {
    spent_.swap(packets);
  } else {
    for (auto& b : packets) spent_.push_back(std::move(b));
  }
  packets.clear();
}

void Association::WriteLoop() {
  const base::Logger& log = core_->log();
  log.Debugf("[%s] writeLoop entered", Name());
  for (;;) {
    Outbound out;
    Error err;
    {
      std::unique_lock send(send_mu_);
      out = Locked([&] {
        core_->recycleOutbound(spent_);
        return core_->gatherOutbound(clock_->Now());
      });
      err = SendPass(out.packets);
      KeepSpent(out.packets);
      // A pass left meanwhile goes out from here; after a failure it meets it and wakes the
      // loop, which then ends.
      ReleaseSend(send);
    }
    if (err) {
      if (!base::Is(err, base::kEOF)) {
        log.Warnf("[%s] failed to write packets on netConn: %v", Name(), err);
      }
      log.Debugf("[%s] writeLoop ended", Name());
      Locked([&] { core_->onWriteLoopEnded(); });
      log.Debugf("[%s] writeLoop exited", Name());
      return;
    }
    if (!out.cont) {
      Error err = Locked([&] { return core_->close(); });
      if (err) log.Warnf("[%s] failed to close association: %v", Name(), err);
      log.Debugf("[%s] writeLoop exited", Name());
      return;
    }
    bool closed;
    {
      std::unique_lock lk(wake_mu_);
      wake_cv_.wait(lk, [&] { return wake_pending_ || write_loop_closed_; });
      closed = !wake_pending_;
      wake_pending_ = false;
    }
    if (closed) {
      // A pending ABORT still goes out after the loop was told to stop.
      bool again = Locked([&] {
        if (core_->willSendAbort()) return true;
        core_->onWriteLoopEnded();
        return false;
      });
      if (!again) {
        log.Debugf("[%s] writeLoop exited", Name());
        return;
      }
    }
  }
}

void Association::WakeWriteLoop() {
  {
    std::lock_guard lk(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void Association::CloseWriteLoop() {
  {
    std::lock_guard lk(wake_mu_);
    if (write_loop_closed_) return;
    write_loop_closed_ = true;
  }
  write_loop_stopped_.store(true);
  wake_cv_.notify_one();
  hs_cv_.notify_all();
}

// --- Timer ------------------------------------------------------------------------------------

void Association::RearmLocked() {
  const bool stopped = write_loop_stopped_.load();
  std::optional<Time> next = stopped ? std::nullopt : core_->nextDeadline();
  if (!next) {
    // While the association runs, a timer with nothing left to wake stays pending: its fire
    // finds nothing due and costs one pass, where stopping it and arming it again around every
    // batch (the retransmission and delayed-ack timers stop and start with each SACK) would wake
    // the timer service each time. Moving a pending timer later takes no wake-up.
    if (stopped && armed_) {
      armed_.reset();
      if (timer_) timer_->Stop();
    }
    return;
  }
  if (next == armed_) return;
  armed_ = next;
  base::Duration d = *next - clock_->Now();
  if (timer_) {
    timer_->Reset(d);
    return;
  }
  std::weak_ptr<Association> weak = weak_from_this();
  timer_ = clock_->AfterFunc(d, [weak] {
    if (auto self = weak.lock()) self->OnTimer();
  });
}

void Association::OnTimer() {
  std::unique_lock lk(lock_);
  DrainIntakeLocked();
  armed_.reset();
  if (!write_loop_stopped_.load()) core_->handleTimers(clock_->Now());
  SyncIntakeLocked();
  RearmLocked();
}

void Association::DrainIntakeLocked() {
  if (intake_bytes_.load(std::memory_order_acquire) == 0) return;
  {
    std::lock_guard lk(intake_mu_);
    intake_spare_.swap(intake_);
    intake_bytes_.store(0, std::memory_order_release);
  }
  if (intake_spare_.empty()) return;
  core_->takeAcceptedPayloadData(intake_spare_);
  intake_spare_.clear();
}

void Association::SyncIntakeLocked() {
  const bool open = core_->state() == established;
  const WriteParams wp = core_->writeParams();
  std::lock_guard lk(intake_mu_);
  intake_params_ = wp;
  if (intake_open_ == open) return;
  intake_open_ = open;
  if (!open && !intake_.empty()) {
    // Taken while established: queued as if the write had come just before the change.
    intake_bytes_.store(0, std::memory_order_release);
    std::vector<ChunkRef> last;
    last.swap(intake_);
    core_->takeAcceptedPayloadData(last);
  }
}

// --- Handshake --------------------------------------------------------------------------------

bool Association::DeliverHandshakeResult(Error result) {
  std::lock_guard lk(hs_mu_);
  if (write_loop_stopped_.load() || read_loop_closed_.Raised() || hs_result_) return false;
  hs_result_ = std::move(result);
  hs_cv_.notify_all();
  return true;
}

Error Association::AwaitHandshake() {
  std::unique_lock lk(hs_mu_);
  hs_cv_.wait(lk, [&] { return hs_result_.has_value() || read_loop_closed_.Raised(); });
  if (hs_result_) return *hs_result_;
  return ErrAssociationClosedBeforeConn;
}

base::Result<std::shared_ptr<Association>> AssociationFactory::Client(Config config, bool await) {
  auto a = New(std::move(config), static_cast<uint32_t>(base::FastRand64()));
  // The INIT goes out before the loops' tasks start: on a busy machine a new task can take
  // milliseconds to be scheduled, and the starting task may wait behind it. What the peer
  // answers meanwhile waits in the connection for the read loop.
  a->Locked([&] { a->core_->initClient(a->clock_->Now()); });
  a->SendFirstPass();
  a->Locked([&] { a->StartLoops(); });
  a->BeginServing();
  if (!await) return a;
  if (Error err = a->AwaitHandshake()) return base::Fail(err);
  return a;
}

base::Result<std::shared_ptr<Association>> AssociationFactory::Server(Config config, bool await) {
  auto a = New(std::move(config), static_cast<uint32_t>(base::FastRand64()));
  a->Locked([&] { a->StartLoops(); });
  a->BeginServing();
  if (!await) return a;
  if (Error err = a->AwaitHandshake()) return base::Fail(err);
  return a;
}

base::Result<std::shared_ptr<Association>> AssociationFactory::Snap(Config config) {
  ChunkInit remote, local;
  if (Error err = remote.Unmarshal(Bytes::Copy(config.snapConfig->remoteInit))) {
    return base::Fail(err);
  }
  if (Error err = local.Unmarshal(Bytes::Copy(config.snapConfig->localInit))) {
    return base::Fail(err);
  }
  auto a = New(std::move(config), local.initialTSN);
  Error err = a->Locked([&] {
    a->StartLoops();
    return a->core_->initWithOutOfBandTokens(local, remote);
  });
  a->BeginServing();
  if (err) return base::Fail(err);
  return a;
}

namespace {

base::Result<std::shared_ptr<Association>> StartWithOptions(
    const std::vector<ClientOption>& options, bool await) {
  auto config = buildClientConfig(options);
  if (!config) return base::Fail(config.error());
  if (config->snapConfig && !config->snapConfig->localInit.empty() &&
      !config->snapConfig->remoteInit.empty()) {
    return AssociationFactory::Snap(std::move(*config));
  }
  if (config->MTU != 0) {
    if (Error err = validateMTU(config->MTU)) return base::Fail(errMTUTooSmallOption);
  }
  if (config->Passive) return AssociationFactory::Server(std::move(*config), await);
  return AssociationFactory::Client(std::move(*config), await);
}

}  // namespace

base::Result<std::shared_ptr<Association>> ClientWithOptions(
    const std::vector<ClientOption>& options) {
  return StartWithOptions(options, true);
}

base::Result<std::shared_ptr<Association>> StartClientWithOptions(
    const std::vector<ClientOption>& options) {
  return StartWithOptions(options, false);
}

Error Association::AwaitEstablished() {
  // An out-of-band start is established when it returns, with no handshake to wait for.
  if (Locked([&] { return core_->state() == established; })) return {};
  return AwaitHandshake();
}

base::Result<std::vector<uint8_t>> GenerateOutOfBandToken(const std::vector<ClientOption>& options) {
  auto config = buildClientConfig(options, /*need_conn=*/false);
  if (!config) return base::Fail(config.error());
  ChunkInit init;
  do {
    init.initiateTag = static_cast<uint32_t>(base::FastRand64());
  } while (init.initiateTag == 0);
  init.advertisedReceiverWindowCredit = config->MaxReceiveBufferSize;
  init.numOutboundStreams = 65535;
  init.numInboundStreams = 65535;
  init.initialTSN = static_cast<uint32_t>(base::FastRand64());
  std::vector<uint8_t> types = {ctReconfig, ctForwardTSN};
  if (config->enableInterleaving) {
    types.push_back(ctIData);
    types.push_back(ctIForwardTSN);
  }
  init.params.push_back(std::make_shared<ParamSupportedExtensions>(types));
  if (config->EnableZeroChecksum) {
    init.params.push_back(std::make_shared<ParamZeroChecksumAcceptable>(dtlsErrorDetectionMethod));
  }
  if (CheckResult c = init.Check(); c.err) return base::Fail(c.err);
  return init.Marshal();
}

// --- User calls -------------------------------------------------------------------------------

Error Association::Close() {
  core_->log().Debugf("[%s] closing association..", Name());
  Error err = Locked([&] { return core_->close(); });
  read_loop_closed_.Wait();
  core_->log().Debugf("[%s] association closed", Name());
  LogStats(true);
  return err;
}

namespace {

// Connection deadlines are on the real wall clock, whatever clock the timers use.
Time WallNow() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

}  // namespace

void Association::Abort(const std::string& reason) {
  core_->log().Debugf("[%s] aborting association: %s", Name(), reason);
  Locked([&] { core_->abort(reason); });
  (void)net_conn_->SetWriteDeadline(WallNow() + std::chrono::milliseconds(200));
  WakeWriteLoop();
  abort_sent_.WaitFor(std::chrono::milliseconds(200));
  (void)net_conn_->SetReadDeadline(WallNow());
  read_loop_closed_.Wait();
  abort_sent_.WaitFor(std::chrono::milliseconds(200));
}

Error Association::Shutdown(const base::Context& ctx) {
  if (Error err = Locked([&] { return core_->shutdown(clock_->Now()); })) return err;
  if (base::Select({base::OnSignal(read_loop_closed_), base::OnDone(ctx)}) != 0 &&
      !read_loop_closed_.Raised()) {
    Abort("shutdown unfinished");
    return ctx.Err();
  }
  std::shared_lock lk(lock_);
  return core_->endedGracefully() ? Error() : Error(ErrAssociationClosed);
}

base::Result<base::Duration> Association::Heartbeat(const base::Context& ctx) {
  std::shared_ptr<base::Signal> acked;
  base::Time start;
  if (Error err = Locked([&]() -> Error {
        if (core_->state() != established) return ErrHeartbeatNotEstablished;
        acked = core_->heartbeatAckedSignal();
        start = clock_->Now();
        core_->sendActiveHeartbeatLocked(start);
        return {};
      })) {
    return base::Fail(err);
  }
  if (base::Select({base::OnSignal(*acked), base::OnDone(ctx)}) == 0 || acked->Raised()) {
    return clock_->Now() - start;
  }
  return base::Fail(ErrHeartbeatUnanswered);
}

void Association::PathChanged() {
  Locked([&] { core_->pathChanged(clock_->Now()); });
}

std::pair<AssociationMetadata, bool> Association::Metadata() const {
  std::shared_lock lk(lock_);
  if (core_->state() != established) return {AssociationMetadata{}, false};
  return {core_->metadata(), true};
}

std::pair<uint64_t, uint64_t> Association::Retransmits() const {
  return {core_->stats().nT3Timeouts.load(), core_->stats().nFastRetrans.load()};
}

std::pair<uint64_t, uint64_t> Association::LossJudgments() const {
  return {core_->lossRandom(), core_->lossQueue()};
}

sctp::SendState Association::SendState() const {
  std::shared_lock lk(lock_);
  return core_->sendState(clock_->Now());
}

int64_t Association::BufferedAmount() const {
  std::shared_lock lk(lock_);
  return static_cast<int64_t>(intake_bytes_.load(std::memory_order_acquire) +
                              core_->pendingQueue().getNumBytes() +
                              core_->inflightQueue().getNumBytes());
}

size_t Association::StreamCount() const {
  std::shared_lock lk(lock_);
  return core_->streamCount();
}

int64_t Association::PendingBytes() const {
  std::shared_lock lk(lock_);
  return static_cast<int64_t>(intake_bytes_.load(std::memory_order_acquire) +
                              core_->pendingQueue().getNumBytes());
}

void Association::RunReleases(std::unique_lock<std::shared_mutex>& lk,
                              std::vector<std::shared_ptr<Stream>>* held_notices) {
  const bool accept = std::exchange(accept_notice_, false);
  if (!core_->hasReleases() && !accept) return;
  auto releases = core_->takeReleases();
  auto readables = core_->takeReadables();
  lk.unlock();
  for (auto& r : releases) r.stream->onBufferReleased(r.bytes);
  if (held_notices != nullptr) {
    for (auto& s : readables) held_notices->push_back(std::move(s));
  } else {
    for (auto& s : readables) s->runReadableNotice();
  }
  if (accept) RunAcceptNotice();
}

void Association::RunAcceptNotice() {
  std::function<void()> fn;
  {
    std::lock_guard lk(accept_mu_);
    fn = on_accept_;
  }
  if (fn) fn();
}

// --- Streams ----------------------------------------------------------------------------------

base::Result<std::shared_ptr<Stream>> Association::OpenStream(uint16_t si,
                                                              PayloadProtocolIdentifier ppi) {
  return Locked([&] { return core_->OpenStream(si, ppi); });
}

base::Result<std::shared_ptr<Stream>> Association::AcceptStream() {
  std::unique_lock lk(accept_mu_);
  accept_cv_.wait(lk, [&] { return !accept_queue_.empty() || accept_closed_; });
  if (accept_queue_.empty()) return base::Fail(base::kEOF);
  auto s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return s;
}

base::Result<std::shared_ptr<Stream>> Association::TryAcceptStream() {
  std::lock_guard lk(accept_mu_);
  if (accept_queue_.empty()) {
    if (accept_closed_) return base::Fail(base::kEOF);
    return std::shared_ptr<Stream>();
  }
  auto s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return s;
}

void Association::OnAcceptReady(std::function<void()> fn) {
  bool now;
  {
    std::lock_guard lk(accept_mu_);
    on_accept_ = fn;
    now = fn && (!accept_queue_.empty() || accept_closed_);
  }
  if (now) fn();
}

Error Association::RefuseStream(const std::shared_ptr<Stream>& s) {
  Locked([&] { core_->refuseStream(s); });
  // Our side's reset, as closing any stream does (after the association's lock: the stream's
  // comes second).
  return s->Close();
}

StreamOwner::WriteParams Association::writeParams() {
  {
    // While established, the copy the last hold of lock_ left, so a write does not wait for a
    // pass to finish encoding.
    std::lock_guard lk(intake_mu_);
    if (intake_open_) return intake_params_;
  }
  std::shared_lock lk(lock_);
  return core_->writeParams();
}

Error Association::sendPayloadData(std::optional<Time> deadline, std::vector<ChunkRef> chunks) {
  if (!core_->blockWrite()) {
    bool taken = false, first = false;
    {
      std::lock_guard lk(intake_mu_);
      if (intake_open_) {
        uint64_t bytes = 0;
        for (const auto& c : chunks) bytes += c->userData.size();
        first = intake_.empty();
        for (auto& c : chunks) intake_.push_back(std::move(c));
        intake_bytes_.fetch_add(std::max<uint64_t>(bytes, 1), std::memory_order_release);
        taken = true;
      }
    }
    if (taken) {
      // The first write since the last drain asks for a pass; later ones ride on it.
      if (first) PassAfterWrite();
      return {};
    }
    // Not established: the core gives the error.
  }
  std::unique_lock lk(lock_);
  DrainIntakeLocked();
  auto state_err = [&] {
    return base::Errorf("%w: state=%s", ErrPayloadDataStateNotExist,
                        getAssociationStateString(core_->state()));
  };
  if (core_->state() != established) return state_err();
  if (core_->blockWrite()) {
    while (core_->writePending()) {
      if (deadline) {
        base::Duration left = *deadline - clock_->Now();
        if (left <= base::Duration{0} ||
            write_notify_.wait_for(lk, left) == std::cv_status::timeout) {
          if (core_->writePending()) return base::kDeadlineExceeded;
        }
      } else {
        write_notify_.wait(lk);
      }
      if (core_->state() != established) return state_err();
    }
    core_->setWritePending(true);
  }
  Error err = core_->sendPayloadData(std::move(chunks));
  RearmLocked();
  return err;
}

void Association::onInboundRead(size_t n) {
  // The peer learns of room in our window only from a SACK, and SACKs go out as its data comes
  // in: once it has stopped for want of room, nothing more comes. When a read opens the window
  // past half of the receive buffer, a SACK tells the peer at once instead of the delayed-ack
  // timer or the peer's window probe.
  (void)n;
  if (!window_low_.load(std::memory_order_relaxed)) return;
  Locked([&] {
    if (core_->getMyReceiverWindowCredit() < HalfReceiveWindow()) return;
    window_low_.store(false, std::memory_order_relaxed);
    if (core_->state() == established) core_->requestImmediateAck();
  });
}

uint32_t Association::HalfReceiveWindow() const {
  return (config_.MaxReceiveBufferSize != 0 ? config_.MaxReceiveBufferSize : initialRecvBufSize) /
         2;
}

Error Association::sendResetRequest(uint16_t si) {
  return Locked([&] { return core_->sendResetRequest(si); });
}

}  // namespace vantrel::sctp
