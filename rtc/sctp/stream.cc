#include "rtc/sctp/stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "base/io.h"
#include "base/net/conn.h"

namespace vantrel::sctp {

using base::Error;

std::string StreamStateString(int s) {
  switch (s) {
    case StreamStateOpen: return "open";
    case StreamStateClosing: return "closing";
    case StreamStateClosed: return "closed";
  }
  return "unknown";
}

Stream::Stream(std::weak_ptr<StreamOwner> owner, uint16_t si, const std::string& association_name,
               base::Logger log, uint32_t max_reassembly_entries, uint64_t max_message_bytes,
               std::shared_ptr<SendBuffers> buffers)
    : owner_(std::move(owner)),
      buffers_(std::move(buffers)),
      si_(si),
      reassembly_(si, max_reassembly_entries, max_message_bytes),
      log_(std::move(log)),
      name_(base::Sprintf("%d:%s", si, association_name)) {}

Stream::~Stream() {
  if (read_timeout_) read_timeout_->Stop();
}

void Stream::SetReliabilityParams(bool unordered, uint8_t type, uint32_t value) {
  std::unique_lock lk(lock_);
  log_.Debugf("[%s] reliability params: ordered=%v type=%d value=%d", name_, !unordered, type,
              value);
  unordered_ = unordered;
  reliability_type_ = type;
  reliability_value_ = value;
  reliability_word_.store(uint64_t{unordered} << 40 | uint64_t{type} << 32 | value,
                          std::memory_order_relaxed);
}

Stream::Reliability Stream::reliability() const {
  const uint64_t w = reliability_word_.load(std::memory_order_relaxed);
  return {(w >> 40 & 1) != 0, static_cast<uint8_t>(w >> 32), static_cast<uint32_t>(w)};
}

int Stream::State() const {
  std::shared_lock lk(lock_);
  return state_;
}

bool Stream::ReadReady() const {
  std::shared_lock lk(lock_);
  return readReadyLocked();
}

void Stream::OnReadable(std::function<void()> fn) {
  std::function<void()> now;
  {
    std::unique_lock lk(lock_);
    on_readable_ = std::move(fn);
    notice_owed_.store(false, std::memory_order_relaxed);
    if (on_readable_ && readReadyLocked()) now = on_readable_;
  }
  if (now) now();
}

void Stream::runReadableNotice() {
  notice_queued_.store(false);
  std::function<void()> fn;
  {
    std::shared_lock lk(lock_);
    fn = on_readable_;
  }
  if (fn) fn();
}

// --- Reading ----------------------------------------------------------------------------------

Stream::ReadResult Stream::ReadSCTP(std::span<uint8_t> buf) {
  ReadResult r = readMessage(buf);
  if (!r.err && r.n > 0) {
    if (auto owner = owner_.lock()) owner->onInboundRead(r.n);
  }
  return r;
}

Stream::ReadResult Stream::readMessage(std::span<uint8_t> buf) {
  std::unique_lock lk(lock_);
  // Once the read error is set nothing is left for a read deadline to end: every return then
  // cancels a pending one, also one that hands over a message still queued.
  auto done = [&](ReadResult r) {
    if (read_err_ && read_timeout_) {
      read_timeout_->Stop();
      read_timeout_.reset();
    }
    return r;
  };
  for (;;) {
    ReassemblyQueue::Taken t = reassembly_.take(buf.size());
    if (!t.err) {
      ReadResult r = done({t.n, t.ppi, {}});
      // The copy (up to a whole message) runs without the lock, so that the read loop can hand
      // this stream what arrives meanwhile.
      lk.unlock();
      ReassemblyQueue::copyOut(t.chunks, buf);
      // The chunks go (their records and slabs back to their pools); the list's room goes
      // back to the queue.
      for (auto& c : t.chunks) c.reset();
      lk.lock();
      reassembly_.giveBack(std::move(t.chunks));
      return r;
    }
    if (base::Is(t.err, errShortBuffer)) return done({t.n, t.ppi, errShortBuffer});
    if (read_err_) return done({0, 0, read_err_});
    ++readers_waiting_;
    read_notifier_.wait(lk);
    --readers_waiting_;
    if (wakes_owed_ > 0) --wakes_owed_;
  }
}

Stream::ReadMessagesResult Stream::ReadSCTPMessages(std::span<const std::span<uint8_t>> bufs,
                                                    std::span<ReadResult> out) {
  const size_t most = std::min({bufs.size(), out.size(), kMaxReadMessages});
  if (most == 0) return {0, {}};
  std::array<ReassemblyQueue::Taken, kMaxReadMessages> taken;
  size_t count = 0;
  size_t bytes = 0;
  {
    std::unique_lock lk(lock_);
    for (;;) {
      while (count < most) {
        ReassemblyQueue::Taken t = reassembly_.take(bufs[count].size());
        if (t.err) {
          if (count == 0 && base::Is(t.err, errShortBuffer)) {
            out[0] = {t.n, t.ppi, errShortBuffer};
            return {0, errShortBuffer};
          }
          break;
        }
        out[count] = {t.n, t.ppi, {}};
        bytes += t.n;
        taken[count++] = std::move(t);
      }
      if (count > 0) break;
      if (read_err_) {
        if (read_timeout_) {
          read_timeout_->Stop();
          read_timeout_.reset();
        }
        return {0, read_err_};
      }
      ++readers_waiting_;
      read_notifier_.wait(lk);
      --readers_waiting_;
      if (wakes_owed_ > 0) --wakes_owed_;
    }
    if (read_err_ && read_timeout_) {
      read_timeout_->Stop();
      read_timeout_.reset();
    }
  }
  // As in ReadSCTP, the copies run without the lock; the chunks go back to their pools here and
  // the emptied lists to the queue under one more hold of it.
  // Every copy first, then the records: dropping one is a locked instruction (its slab's count),
  // which waits for the stores of the copies before it, so between the copies it would hold up
  // the next one's loads each time.
  for (size_t i = 0; i < count; ++i) ReassemblyQueue::copyOut(taken[i].chunks, bufs[i]);
  for (size_t i = 0; i < count; ++i) {
    for (auto& c : taken[i].chunks) c.reset();
  }
  {
    std::unique_lock lk(lock_);
    for (size_t i = 0; i < count; ++i) reassembly_.giveBack(std::move(taken[i].chunks));
  }
  if (bytes > 0) {
    if (auto owner = owner_.lock()) owner->onInboundRead(bytes);
  }
  return {count, {}};
}

base::Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  ReadResult r = ReadSCTP(buf);
  if (r.err) return base::Fail(r.err);
  return r.n;
}

Error Stream::SetReadDeadline(base::Time t) {
  std::unique_lock lk(lock_);
  if (read_timeout_) {
    read_timeout_->Stop();
    read_timeout_.reset();
  }
  if (read_err_) {
    if (!base::Is(read_err_, ErrReadDeadlineExceeded)) return {};
    read_err_ = {};
  }
  if (t == base::Time{}) return {};
  auto owner = owner_.lock();
  if (!owner) return {};
  base::Clock& clock = owner->clock();
  std::weak_ptr<Stream> weak = weak_from_this();
  // Each deadline has its own number, so a timer that fires after being replaced does nothing.
  uint64_t gen = ++read_deadline_gen_;
  read_timeout_ = clock.AfterFunc(std::max(t - clock.Now(), base::Duration{0}), [weak, gen] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lk(self->lock_);
    if (!self->read_timeout_ || self->read_deadline_gen_ != gen) return;
    if (!self->read_err_) self->read_err_ = ErrReadDeadlineExceeded;
    self->read_timeout_.reset();
    self->read_notifier_.notify_one();
  });
  return {};
}

Error Stream::SetWriteDeadline(base::Time t) {
  std::unique_lock lk(lock_);
  if (t == base::Time{}) {
    write_deadline_.reset();
  } else {
    write_deadline_ = t;
  }
  return {};
}

Error Stream::SetDeadline(base::Time t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

// --- Writing ----------------------------------------------------------------------------------

base::Result<size_t> Stream::Write(std::span<const uint8_t> msg) {
  return WriteSCTP(msg, default_ppi_.load());
}

base::Result<size_t> Stream::WriteSCTP(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi) {
  auto owner = owner_.lock();
  if (!owner) return base::Fail(ErrStreamClosed);
  StreamOwner::WriteParams wp = owner->writeParams();
  if (msg.size() > wp.maxMessageSize) {
    return base::Fail(base::Errorf("%w: %v", ErrOutboundPacketTooLarge, wp.maxMessageSize));
  }
  if (msg.empty()) return base::Fail(ErrEmptyMessage);
  if (State() != StreamStateOpen) return base::Fail(ErrStreamClosed);
  std::unique_lock<std::mutex> wl;
  if (wp.blockWrite) wl = std::unique_lock(write_lock_);
  // The copy and the chunk records are made before the stream's lock is taken: the association's
  // read loop takes that lock to count released bytes after every SACK, and would otherwise wait
  // out a whole message's copy.
  std::vector<ChunkRef> chunks = fragment(msg, ppi, wp);
  std::optional<base::Time> deadline;
  bool unordered;
  {
    std::unique_lock lk(lock_);
    deadline = write_deadline_;
    unordered = stampLocked(chunks, ppi, msg.size(), wp);
  }
  if (Error err = owner->sendPayloadData(deadline, std::move(chunks))) {
    std::unique_lock lk(lock_);
    buffered_amount_ -= std::min<uint64_t>(buffered_amount_, msg.size());
    if (wp.useInterleaving) {
      if (unordered) {
        next_unordered_mid_--;
      } else {
        next_ordered_mid_--;
      }
    } else if (!unordered) {
      sequence_number_--;
    }
    return base::Fail(err);
  }
  return msg.size();
}

base::Result<size_t> Stream::WriteSCTPMessages(std::span<const std::span<const uint8_t>> msgs,
                                               PayloadProtocolIdentifier ppi) {
  if (msgs.size() == 1) return WriteSCTP(msgs[0], ppi);
  auto owner = owner_.lock();
  if (!owner) return base::Fail(ErrStreamClosed);
  StreamOwner::WriteParams wp = owner->writeParams();
  size_t total = 0;
  for (const auto& m : msgs) {
    if (m.size() > wp.maxMessageSize) {
      return base::Fail(base::Errorf("%w: %v", ErrOutboundPacketTooLarge, wp.maxMessageSize));
    }
    if (m.empty()) return base::Fail(ErrEmptyMessage);
    total += m.size();
  }
  if (msgs.empty()) return size_t{0};
  if (State() != StreamStateOpen) return base::Fail(ErrStreamClosed);
  std::unique_lock<std::mutex> wl;
  if (wp.blockWrite) wl = std::unique_lock(write_lock_);
  // As in WriteSCTP, the copies are made before the stream's lock is taken. All the messages'
  // chunks go into one list; ends[i] is where message i's chunks end.
  std::vector<ChunkRef> chunks;
  chunks.reserve(msgs.size());
  std::vector<size_t> ends;
  ends.reserve(msgs.size());
  for (const auto& m : msgs) {
    fragmentInto(m, ppi, wp, chunks);
    ends.push_back(chunks.size());
  }
  std::optional<base::Time> deadline;
  // What the stamps moved, to be taken back when the association refuses the lot.
  uint16_t ssn_before;
  uint32_t ordered_mid_before, unordered_mid_before;
  {
    std::unique_lock lk(lock_);
    deadline = write_deadline_;
    ssn_before = sequence_number_;
    ordered_mid_before = next_ordered_mid_;
    unordered_mid_before = next_unordered_mid_;
    size_t from = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
      stampLocked(std::span(chunks).subspan(from, ends[i] - from), ppi, msgs[i].size(), wp);
      from = ends[i];
    }
  }
  if (Error err = owner->sendPayloadData(deadline, std::move(chunks))) {
    std::unique_lock lk(lock_);
    buffered_amount_ -= std::min<uint64_t>(buffered_amount_, total);
    sequence_number_ = ssn_before;
    next_ordered_mid_ = ordered_mid_before;
    next_unordered_mid_ = unordered_mid_before;
    return base::Fail(err);
  }
  return total;
}

std::pair<std::vector<ChunkRef>, bool> Stream::packetize(std::span<const uint8_t> msg,
                                                         PayloadProtocolIdentifier ppi,
                                                         const StreamOwner::WriteParams& wp) {
  std::vector<ChunkRef> chunks = fragment(msg, ppi, wp);
  bool unordered = stampLocked(chunks, ppi, msg.size(), wp);
  return {std::move(chunks), unordered};
}

std::vector<ChunkRef> Stream::fragment(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi,
                                       const StreamOwner::WriteParams& wp) const {
  std::vector<ChunkRef> chunks;
  fragmentInto(msg, ppi, wp, chunks);
  return chunks;
}

void Stream::fragmentInto(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi,
                          const StreamOwner::WriteParams& wp, std::vector<ChunkRef>& out) const {
  Bytes copy = buffers_ ? buffers_->messages.Copy(msg) : Bytes::Copy(msg);
  size_t max = std::max<uint32_t>(wp.maxPayloadSize, 1);
  auto newChunk = [&] {
    auto c = buffers_ ? buffers_->chunks.New() : std::make_shared<ChunkPayloadData>();
    c->streamIdentifier = si_;
    c->payloadType = ppi;
    c->iData = wp.useInterleaving;
    if (c->iData) c->typ = ctIData;
    return c;
  };
  if (msg.size() <= max) {
    // A message of one chunk (the bulk streams' every message) views its copy directly: the
    // copy's count moves once here and once where the chunk is acknowledged, as a holder's
    // would, without the holder's allocation and its own count.
    auto c = newChunk();
    c->beginningFragment = true;
    c->endingFragment = true;
    c->fragmentSequenceNumber = 0;
    c->userData = std::move(copy);
    out.push_back(std::move(c));
    return;
  }
  // A message of several fragments is viewed through one holder of the copy: the read loop drops
  // their references as they are acknowledged while this thread cuts the next message, and a
  // reference per fragment on the slab itself would move its count between the two threads with
  // nearly every fragment.
  auto holder = std::make_shared<const Bytes>(std::move(copy));
  const std::span<const uint8_t> all = holder->span();
  out.reserve(out.size() + (msg.size() + max - 1) / max);
  ChunkRef head;
  uint32_t fsn = 0;
  for (size_t off = 0; off < msg.size(); off += max) {
    size_t n = std::min(max, msg.size() - off);
    auto c = newChunk();
    c->beginningFragment = off == 0;
    c->endingFragment = off + n == msg.size();
    c->fragmentSequenceNumber = fsn++;
    c->userData = Bytes(holder, all.subspan(off, n));
    c->head = head;
    if (!head) head = c;
    out.push_back(std::move(c));
  }
}

bool Stream::stampLocked(std::span<ChunkRef> chunks, PayloadProtocolIdentifier ppi,
                         size_t size, const StreamOwner::WriteParams& wp) {
  bool unordered = ppi != PayloadTypeWebRTCDCEP && unordered_;
  uint32_t mid = 0;
  if (wp.useInterleaving) mid = unordered ? next_unordered_mid_++ : next_ordered_mid_++;
  const uint16_t ssn = wp.useInterleaving ? static_cast<uint16_t>(mid) : sequence_number_;
  for (auto& c : chunks) {
    c->unordered = unordered;
    c->streamSequenceNumber = ssn;
    c->messageIdentifier = mid;
  }
  if (!wp.useInterleaving && !unordered) sequence_number_++;
  buffered_amount_ += size;
  log_.Tracef("[%s] bufferedAmount = %d", name_, buffered_amount_);
  return unordered;
}

// --- Buffered amount --------------------------------------------------------------------------

size_t Stream::ReadersWaiting() const {
  std::shared_lock lk(lock_);
  return readers_waiting_;
}

uint64_t Stream::BufferedAmount() const {
  std::shared_lock lk(lock_);
  return buffered_amount_;
}

void Stream::SetBufferedAmountLowThreshold(uint64_t th) {
  std::unique_lock lk(lock_);
  buffered_amount_low_ = th;
}

void Stream::OnBufferedAmountLow(std::function<void()> fn) {
  std::unique_lock lk(lock_);
  on_buffered_amount_low_ = std::move(fn);
}

void Stream::onBufferReleased(int64_t n) {
  if (n <= 0) return;
  std::unique_lock lk(lock_);
  uint64_t before = buffered_amount_;
  if (static_cast<uint64_t>(n) > before) {
    buffered_amount_ = 0;
    log_.Errorf("[%s] released buffer size %d should be <= %d", name_, n, before);
  } else {
    buffered_amount_ -= static_cast<uint64_t>(n);
  }
  log_.Tracef("[%s] bufferedAmount = %d", name_, buffered_amount_);
  if (on_buffered_amount_low_ && buffered_amount_low_ < before &&
      buffered_amount_low_ >= buffered_amount_) {
    auto fn = on_buffered_amount_low_;
    lk.unlock();
    fn();
  }
}

// --- From the association ---------------------------------------------------------------------

void Stream::wakeOneIfReadableLocked() {
  if (reassembly_.isReadable()) wakeReaderLocked();
  noteReadyLocked();
}

void Stream::wakeReaderLocked() {
  // Each packet of a burst can find the queue readable; only a reader that sleeps and has not
  // been woken yet gets a wake, so a burst costs one wake-up, not one per packet.
  if (readers_waiting_ <= wakes_owed_) return;
  ++wakes_owed_;
  read_notifier_.notify_one();
}

Error Stream::handleData(ChunkRef c, bool* wake_held) {
  std::unique_lock lk(lock_);
  if (discard_inbound_) return {};
  auto r = reassembly_.pushWithError(std::move(c));
  if (!r) return r.error();
  bool readable = reassembly_.isReadable();
  log_.Debugf("[%s] reassemblyQueue readable=%v", name_, readable);
  if (readable) {
    if (wake_held) {
      // Only a reader asleep now needs the wake: one that comes to read later finds the
      // message without waiting.
      if (readers_waiting_ > wakes_owed_ && !wake_held_back_) {
        wake_held_back_ = true;
        *wake_held = true;
      }
    } else {
      log_.Debugf("[%s] readNotifier.signal()", name_);
      wakeReaderLocked();
      log_.Debugf("[%s] readNotifier.signal() done", name_);
    }
    noteReadyLocked();
  }
  return {};
}

void Stream::wakeHeldBack() {
  std::unique_lock lk(lock_);
  if (std::exchange(wake_held_back_, false)) wakeReaderLocked();
}

void Stream::handleForwardTSNForOrdered(uint16_t ssn) {
  std::unique_lock lk(lock_);
  if (unordered_) return;
  reassembly_.forwardTSNForOrdered(ssn);
  wakeOneIfReadableLocked();
}

void Stream::handleForwardTSNForUnordered(uint32_t tsn) {
  std::unique_lock lk(lock_);
  if (!unordered_) return;
  reassembly_.forwardTSNForUnordered(tsn);
  wakeOneIfReadableLocked();
}

void Stream::handleForwardTSNForOrderedMID(uint32_t mid) {
  std::unique_lock lk(lock_);
  reassembly_.forwardTSNForOrderedMID(mid);
  wakeOneIfReadableLocked();
}

void Stream::handleForwardTSNForUnorderedMID(uint32_t mid) {
  std::unique_lock lk(lock_);
  reassembly_.forwardTSNForUnorderedMID(mid);
  wakeOneIfReadableLocked();
}

void Stream::onInboundStreamReset() {
  std::unique_lock lk(lock_);
  log_.Debugf("[%s] onInboundStreamReset: state=%s", name_, StreamStateString(state_));
  read_err_ = base::kEOF;
  read_notifier_.notify_all();
  noteReadyLocked();
  if (state_ == StreamStateClosing) {
    log_.Debugf("[%s] state change: closing => closed", name_);
    state_ = StreamStateClosed;
  }
}

void Stream::resetOutgoingStreamSequenceNumbers() {
  std::unique_lock lk(lock_);
  sequence_number_ = 0;
  next_ordered_mid_ = 0;
  next_unordered_mid_ = 0;
}

void Stream::unregister(const Error& err) {
  std::unique_lock lk(lock_);
  read_err_ = err;
  read_notifier_.notify_all();
  noteReadyLocked();
}

Error Stream::Close() {
  {
    std::unique_lock lk(lock_);
    log_.Debugf("[%s] Close: state=%s", name_, StreamStateString(state_));
    discard_inbound_ = true;
    reassembly_.clear();
    if (state_ != StreamStateOpen) return {};
    state_ = read_err_ ? StreamStateClosed : StreamStateClosing;
    log_.Debugf("[%s] state change: open => %s", name_, StreamStateString(state_));
  }
  auto owner = owner_.lock();
  if (!owner) return ErrStreamClosed;
  return owner->sendResetRequest(si_);
}

}  // namespace vantrel::sctp
