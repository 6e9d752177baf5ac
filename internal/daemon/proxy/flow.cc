#include "internal/daemon/proxy/flow.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/proxy/env.h"

namespace vantrel::proxy {

namespace {

// a + b, held at the largest value instead of wrapping: a peer announcing a huge credit must
// not turn the window into a tiny one.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                       : a + b;
}

}  // namespace

uint64_t FlowRecvWindow() {
  static const uint64_t v = EnvBytes("VANTREL_FLOW_RECV_WINDOW", 2 * 1024 * 1024);
  return v;
}

uint64_t FlowRecvBudget() {
  static const uint64_t v = EnvBytes("VANTREL_FLOW_RECV_BUDGET", 16 * 1024 * 1024);
  return v;
}

bool LoanPool::Borrow(uint64_t n) {
  std::lock_guard lk(mu_);
  if (SaturatingAdd(lent_, n) > limit_) return false;
  lent_ += n;
  return true;
}

void LoanPool::GiveBack(uint64_t n) {
  std::lock_guard lk(mu_);
  lent_ = n > lent_ ? 0 : lent_ - n;
}

uint64_t LoanPool::Lent() const {
  std::lock_guard lk(mu_);
  return lent_;
}

LoanPool& FlowLoans() {
  static LoanPool* pool = new LoanPool(FlowRecvBudget());  // lives for the whole process
  return *pool;
}

std::optional<uint64_t> ParseCredit(std::span<const uint8_t> message) {
  if (message.size() < 2 || message[0] != 'c') return std::nullopt;
  const char* begin = reinterpret_cast<const char*>(message.data()) + 1;
  const char* end = reinterpret_cast<const char*>(message.data()) + message.size();
  uint64_t n = 0;
  const auto [stop, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return n;
}

FlowStream::FlowStream(Key, std::shared_ptr<MessageStream> inner, uint64_t window,
                       uint64_t recv_window, LoanPool* pool, base::Clock& clock)
    : inner_(std::move(inner)),
      window_(window),
      recv_window_(std::max(window, recv_window)),
      loans_(pool),
      clock_(clock) {}

std::shared_ptr<FlowStream> WithFlowRecv(std::shared_ptr<MessageStream> inner, uint64_t window,
                                         uint64_t recv_window, LoanPool* pool,
                                         base::Clock& clock) {
  auto s = std::make_shared<FlowStream>(FlowStream::Key(), std::move(inner), window, recv_window,
                                        pool, clock);
  if (auto* n = dynamic_cast<ReadNotifier*>(s->inner_.get())) {
    {
      std::lock_guard lk(s->mu_);
      s->on_notices_ = true;
    }
    if (n->OnReadable([w = std::weak_ptr<FlowStream>(s)] {
          if (auto f = w.lock()) f->ReceiveReady();
        })) {
      return s;
    }
    std::lock_guard lk(s->mu_);
    s->on_notices_ = false;
  }
  base::Go("flow receive", [s] { s->Receive(); });
  return s;
}

std::shared_ptr<Stream> MaybeFlow(std::shared_ptr<Stream> s, bool on, base::Clock& clock) {
  if (!on) return s;
  auto messages = std::dynamic_pointer_cast<MessageStream>(s);
  if (!messages) return s;
  return WithFlowRecv(std::move(messages), FlowWindow, FlowRecvWindow(), &FlowLoans(), clock);
}

std::unique_ptr<FlowStream::Buffer> FlowStream::SpareLocked() {
  if (spare_.empty()) return std::make_unique<Buffer>();
  std::unique_ptr<Buffer> b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void FlowStream::PushLocked(Piece piece) {
  if (count_ == ring_.size()) {
    std::vector<Piece> bigger(std::max<size_t>(16, ring_.size() * 2));
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(piece);
  ++count_;
}

void FlowStream::GiveBackLocked() {
  if (returned_) return;
  returned_ = true;
  if (extra_ != 0 && loans_ != nullptr) loans_->GiveBack(extra_);
}

void FlowStream::TryBorrowLocked() {
  if (extra_ != 0 || recv_window_ == window_ || returned_ || loans_ == nullptr) return;
  if (consumed_ < window_) return;
  if (loans_->Borrow(recv_window_ - window_)) extra_ = recv_window_ - window_;
}

void FlowStream::Receive() {
  RecvBuffers in;
  while (ReceiveBatch(in)) {
  }
}

bool FlowStream::TakeInLocked(const MessageStream::Message& m, std::unique_ptr<Buffer>& buf,
                              bool* data, bool* credit) {
  if (m.text) {
    auto c = ParseCredit(std::span<const uint8_t>(buf->data(), m.n));
    if (c && *c > peer_used_) {
      peer_used_ = *c;
      *credit = true;
    }
    return true;
  }
  if (m.n == 0) return true;
  const uint64_t n = m.n;
  if (queued_ + n > extra_ + window_ + kMaxMessage) {
    read_err_ = base::Errorf("%w: %d bytes held, window %d", ErrFlowOverrun, queued_ + n,
                             extra_ + window_);
    return false;
  }
  // A small message joins the last piece when it fits there, so that a peer sending tiny
  // messages cannot make the queue hold a whole buffer per byte.
  Piece* tail = count_ > 0 ? &ring_[(head_ + count_ - 1) % ring_.size()] : nullptr;
  if (tail != nullptr && tail->off + tail->len + n <= kMaxMessage) {
    std::memcpy(tail->buf->data() + tail->off + tail->len, buf->data(), n);
    tail->len += static_cast<uint32_t>(n);
  } else {
    PushLocked(Piece{std::move(buf), 0, static_cast<uint32_t>(n)});
  }
  queued_ += n;
  queued_high_ = std::max(queued_high_, queued_);
  *data = true;
  return true;
}

bool FlowStream::ReceiveBatch(RecvBuffers& in, Wakes* wakes) {
  std::array<std::span<uint8_t>, kRecvBatch> spans;
  std::array<MessageStream::Message, kRecvBatch> msgs;
  const size_t slots = in.used;
  if (std::any_of(in.bufs.begin(), in.bufs.begin() + slots, [](const auto& b) { return !b; })) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < slots; ++i) {
      if (!in.bufs[i]) in.bufs[i] = SpareLocked();
    }
  }
  for (size_t i = 0; i < slots; ++i) spans[i] = *in.bufs[i];
  auto got = inner_->ReadDataChannelMessages(std::span(spans).first(slots),
                                             std::span(msgs).first(slots));
  std::shared_ptr<base::Signal> data_woke;
  std::shared_ptr<base::Signal> credit_woke;
  std::shared_ptr<const std::function<void()>> notice;
  bool overrun = false;
  bool ended = false;
  {
    std::lock_guard lk(mu_);
    bool data = false;
    bool credit = false;
    if (!got) {
      read_err_ = got.error();
    } else {
      for (size_t i = 0; i < *got; ++i) {
        if (!TakeInLocked(msgs[i], in.bufs[i], &data, &credit)) {
          overrun = true;
          break;
        }
      }
      // The buffers that went into the queue are replaced now, under the same hold of the lock.
      // A step that filled every buffer gets twice as many for the next; one that used less than
      // a quarter of them lets half go, so a stream that has fallen quiet holds few.
      if (*got == slots) {
        in.used = std::min(kRecvBatch, slots * 2);
      } else if (*got < slots / 4) {
        in.used = slots / 2;
        for (size_t i = in.used; i < slots; ++i) in.bufs[i].reset();
      }
      for (size_t i = 0; i < in.used; ++i) {
        if (!in.bufs[i]) in.bufs[i] = SpareLocked();
      }
    }
    if (read_err_) {
      GiveBackLocked();
      ended = true;
    }
    // Readers hold the data signal and writers the credit one; a step raises the one whose
    // waiters it has something for (the end, both), and only when someone took it.
    if (data || ended) data_woke = data_wake_.Swap();
    if (credit || ended) credit_woke = credit_wake_.Swap();
    notice = notice_;
  }
  if (wakes != nullptr && !ended) {
    // Held for the end of the caller's run of steps: one wake for all of them. A waiter that
    // took the newer signal too means whoever holds the older one is woken now.
    auto hold = [](std::shared_ptr<base::Signal>& held, std::shared_ptr<base::Signal> woke) {
      if (!woke) return;
      if (held) held->Raise();
      held = std::move(woke);
    };
    hold(wakes->data, std::move(data_woke));
    hold(wakes->credit, std::move(credit_woke));
    if (notice) wakes->notice = std::move(notice);
  } else {
    if (wakes != nullptr) wakes->Run();
    if (data_woke) data_woke->Raise();
    if (credit_woke) credit_woke->Raise();
    if (notice) (*notice)();
  }
  if (ended) {
    // The overrun is what ends the flow; a failure to close the stream under it adds nothing.
    if (overrun) (void)inner_->Close();
    return false;
  }
  return true;
}

void FlowStream::ReceiveReady() {
  {
    std::lock_guard lk(recv_mu_);
    if (recv_done_) return;
    if (receiving_) {
      again_ = true;
      return;
    }
    receiving_ = true;
    again_ = false;
  }
  // Only the caller that set receiving_ touches recv_bufs_ and reads from below, and the stream
  // below holds a message whenever it says so: the read never waits.
  auto* below = dynamic_cast<ReadNotifier*>(inner_.get());
  for (;;) {
    bool going = true;
    // The reader is woken once for what arrived together, not once per message.
    Wakes wakes;
    while (going && below->ReadReady()) going = ReceiveBatch(recv_bufs_, &wakes);
    wakes.Run();
    // Receiving has ended: no more notices are wanted from below.
    if (!going) below->OnReadable(nullptr);
    std::lock_guard lk(recv_mu_);
    if (!going) recv_done_ = true;
    if (!going || !again_) {
      receiving_ = false;
      return;
    }
    again_ = false;
  }
}

bool FlowStream::ReadReady() {
  std::lock_guard lk(mu_);
  return count_ > 0 || static_cast<bool>(read_err_);
}

bool FlowStream::OnReadable(std::function<void()> fn) {
  auto n = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  bool now;
  {
    std::lock_guard lk(mu_);
    if (!on_notices_) return false;
    notice_ = n;
    now = n && (count_ > 0 || read_err_);
  }
  if (now) (*n)();
  return true;
}

uint64_t FlowStream::WritableNow() {
  std::lock_guard lk(mu_);
  const uint64_t limit = SaturatingAdd(peer_used_, window_);
  return sent_ >= limit ? 0 : limit - sent_;
}

std::optional<uint64_t> FlowStream::ConsumedLocked(uint64_t n) {
  queued_ -= n;
  consumed_ += n;
  // Credit goes out once per quarter window read, not per message.
  if (consumed_ - told_ < window_ / 4) return std::nullopt;
  TryBorrowLocked();
  told_ = consumed_;
  return consumed_ + extra_;
}

void FlowStream::SendCredit(uint64_t credit) {
  char text[24] = {'c'};
  const auto [end, ec] = std::to_chars(text + 1, text + sizeof text, credit);
  (void)ec;
  // A failed credit shows up as the stream failing; nothing to do about it here.
  (void)inner_->WriteDataChannel(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text),
                               static_cast<size_t>(end - text)),
      true);
}

base::Result<size_t> FlowStream::ReadInPlace(size_t max, const InPlace& fn) {
  // The pieces handed out: the receiver may still add bytes to the last one, past those lent,
  // and nothing else touches them until they are given back.
  std::array<std::span<const uint8_t>, kReadPieces> lent;
  size_t pieces = 0;
  size_t n = 0;
  {
    std::lock_guard lk(mu_);
    if (lent_) return size_t{0};
    if (count_ == 0) {
      if (read_err_) return base::Fail(read_err_);
      return size_t{0};
    }
    if (max == 0) return size_t{0};
    for (size_t i = 0; i < count_ && pieces < lent.size() && n < max; ++i) {
      const Piece& piece = ring_[(head_ + i) % ring_.size()];
      const size_t k = std::min<size_t>(piece.len, max - n);
      lent[pieces++] = std::span<const uint8_t>(piece.buf->data() + piece.off, k);
      n += k;
    }
    lent_ = true;
  }
  base::Result<size_t> got;
  try {
    got = fn(std::span(lent).first(pieces));
  } catch (...) {
    // Nothing was taken: the loan goes back whole, and the reader meets the throw.
    EndReadLoan(0);
    throw;
  }
  const size_t took = got ? std::min(*got, n) : 0;
  EndReadLoan(took);
  if (!got) return got;
  return took;
}

void FlowStream::EndReadLoan(size_t took) {
  std::optional<uint64_t> credit;
  std::shared_ptr<base::Signal> woke;
  {
    std::lock_guard lk(mu_);
    lent_ = false;
    size_t left = took;
    while (left > 0) {
      Piece& head = ring_[head_];
      if (head.len > left) {
        head.off += static_cast<uint32_t>(left);
        head.len -= static_cast<uint32_t>(left);
        break;
      }
      left -= head.len;
      spare_.push_back(std::move(head.buf));
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    if (took > 0) credit = ConsumedLocked(took);
    // A Read that came during the loan waits for its return.
    woke = data_wake_.Swap();
  }
  if (woke) woke->Raise();
  if (credit) SendCredit(*credit);
}

base::Result<size_t> FlowStream::DoRead(std::span<uint8_t> p) {
  if (p.empty()) return size_t{0};
  std::unique_lock lk(mu_);
  while (count_ == 0 || lent_) {
    // Queued data always goes out before the error that ended receiving.
    if (count_ == 0 && read_err_) return base::Fail(read_err_);
    std::shared_ptr<base::Signal> wake = data_wake_.Take();
    lk.unlock();
    wake->Wait();
    lk.lock();
  }
  // As much of the queue as the buffer holds: a reader with a large buffer takes many messages
  // in one read (and one write to its socket) rather than a read each. Whole pieces leave the
  // queue here and are copied after the lock is let go, so that receiving (on the association's
  // task) does not wait for a long copy; a piece cut by the end of the buffer is copied here,
  // since the receiver may still add to it.
  std::array<Piece, kReadPieces> taken;
  size_t pieces = 0;
  size_t n = 0;
  while (count_ > 0 && n < p.size()) {
    Piece& head = ring_[head_];
    const size_t room = p.size() - n;
    if (head.len > room) {
      // Its bytes come after those of the pieces taken before it.
      std::memcpy(p.data() + n, head.buf->data() + head.off, room);
      n += room;
      head.off += static_cast<uint32_t>(room);
      head.len -= static_cast<uint32_t>(room);
      break;
    }
    if (pieces == taken.size()) break;
    n += head.len;
    taken[pieces++] = std::move(head);
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  const std::optional<uint64_t> credit = ConsumedLocked(n);
  lk.unlock();
  size_t at = 0;
  for (size_t i = 0; i < pieces; ++i) {
    std::memcpy(p.data() + at, taken[i].buf->data() + taken[i].off, taken[i].len);
    at += taken[i].len;
  }
  if (pieces > 0) {
    lk.lock();
    for (size_t i = 0; i < pieces; ++i) spare_.push_back(std::move(taken[i].buf));
    lk.unlock();
  }
  if (credit) SendCredit(*credit);
  return n;
}

base::Result<size_t> FlowStream::Write(std::span<const uint8_t> p) {
  return Write(std::span<const std::span<const uint8_t>>(&p, 1));
}

base::Result<size_t> FlowStream::Write(std::span<const std::span<const uint8_t>> pieces) {
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  if (total > window_) {
    return base::Fail(
        base::Errorf("a write of %d bytes cannot fit a flow window of %d", total, window_));
  }
  size_t done = 0;
  // What went out before a failure is not lost to the caller.
  auto fail = [&done](base::Error err) {
    if (done > 0) err = base::MakeError<PartialWrite>(done, std::move(err));
    return base::Fail(std::move(err));
  };
  // Where the next message starts: byte `off` of piece `at`, never at the end of a piece.
  size_t at = 0;
  size_t off = 0;
  auto onward = [&pieces](size_t& a, size_t& o) {
    while (a < pieces.size() && o == pieces[a].size()) {
      ++a;
      o = 0;
    }
  };
  onward(at, off);
  std::array<std::span<const uint8_t>, kMaxRun> run;
  while (done < total) {
    // A longer message would fail the reader at the far end; none spans two pieces.
    const size_t first = std::min(kMaxMessage, pieces[at].size() - off);
    size_t n = 0;  // the bytes of the run
    size_t count = 0;
    {
      std::unique_lock lk(mu_);
      while (sent_ + first > SaturatingAdd(peer_used_, window_)) {
        if (read_err_) return fail(base::Errorf("waiting for flow credit: %w", read_err_));
        std::shared_ptr<base::Signal> wake = credit_wake_.Take();
        lk.unlock();
        const std::shared_ptr<base::Timer> poll = clock_.NewTimer(kCreditPoll);
        const int i = base::Select({
            base::OnSignal(*wake),
            base::OnSignal(*closed_),
            base::OnRecv(poll->C()),
        });
        poll->Stop();
        // Closing here also ends receiving, which raises the wake signal too: the close is the
        // reason that counts.
        if (i == 1 || closed_->Raised()) return fail(ErrClosedWaitingCredit);
        if (i == 2 && !inner_->Live()) return fail(ErrDiedWaitingCredit);
        lk.lock();
      }
      // As many whole messages as the credit lets go now, up to a run: they go to the stream
      // below in one call, and so leave in one batch of packets.
      const uint64_t limit = SaturatingAdd(peer_used_, window_);
      size_t a = at;
      size_t o = off;
      while (count < kMaxRun && a < pieces.size()) {
        const size_t m = std::min(kMaxMessage, pieces[a].size() - o);
        if (sent_ + n + m > limit) break;
        run[count++] = pieces[a].subspan(o, m);
        n += m;
        o += m;
        onward(a, o);
      }
      sent_ += n;
    }
    auto w = count == 1 ? inner_->WriteDataChannel(run[0], false)
                        : inner_->WriteDataChannelMessages(std::span(run.data(), count), false);
    if (!w) {
      std::lock_guard lk(mu_);
      sent_ -= n;
      return fail(w.error());
    }
    done += *w;
    for (size_t k = *w; k > 0;) {
      const size_t m = std::min(k, pieces[at].size() - off);
      off += m;
      k -= m;
      onward(at, off);
    }
    if (*w < n) {
      {
        std::lock_guard lk(mu_);
        sent_ -= n - *w;
      }
      // A run cut short stopped at a message that failed: the next turn sends what is left, and
      // meets that failure itself. A single message cut short ends the write, as it always has.
      if (count == 1 || *w == 0) break;
    }
  }
  return done;
}

size_t WrittenBefore(const base::Error& err) {
  const PartialWrite* p = base::As<PartialWrite>(err);
  return p != nullptr ? p->written() : 0;
}

base::Error FlowStream::Close() {
  if (closing_.exchange(true)) return {};
  {
    std::lock_guard lk(mu_);
    GiveBackLocked();
  }
  closed_->Raise();
  return inner_->Close();
}

FlowStream::Stats FlowStream::GetStats() const {
  std::lock_guard lk(mu_);
  return Stats{queued_, queued_high_, extra_, consumed_, sent_, peer_used_, count_};
}

}  // namespace vantrel::proxy
