#include "rtc/sctp/queues.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "rtc/sctp/chunk_pool.h"
#include "rtc/sctp/serial.h"

namespace vantrel::sctp {

using base::Error;

// --- Weighted fair queueing -------------------------------------------------------------------

void WeightedFairQueueingScheduler::Push(ChunkRef c) {
  uint16_t s = c->StreamIdentifier();
  auto wi = weights_.find(s);
  double w = wi == weights_.end() || wi->second == 0 ? 1.0 : static_cast<double>(wi->second);
  double& f = stream_finish_[s];
  double finish = std::max(virtual_time_, f) + static_cast<double>(c->UserDataLen()) / w;
  f = finish;
  stream_queues_[s].push_back({std::move(c), finish});
}

namespace {

// How far ahead of the chunk about to be sent the scheduler fetches records.
constexpr size_t kFetchAhead = 4;

// The writer's thread made the queued chunks' records, long before they are sent: fetch the one
// kFetchAhead places on. Each record is fetched once, as the queue moves up by one chunk per send.
template <typename Queue>
void fetchAhead(const Queue& q) {
  if (q.size() > kFetchAhead) FetchRecord(q[kFetchAhead].chunk.get());
}

}  // namespace

std::deque<WeightedFairQueueingScheduler::Entry>* WeightedFairQueueingScheduler::select() {
  if (stream_selected_) {
    // The selected stream's queue stays in the map until its last chunk is popped.
    if (selected_queue_ == nullptr || selected_queue_->empty()) return nullptr;
    return selected_queue_;
  }
  std::pair<const uint16_t, std::deque<Entry>>* best = nullptr;
  for (auto& kv : stream_queues_) {
    if (kv.second.empty()) continue;
    // The map runs by stream identifier, so a tie keeps the lower one.
    if (!best || kv.second.front().finish < best->second.front().finish) best = &kv;
  }
  if (!best) return nullptr;
  stream_selected_ = true;
  selected_stream_ = best->first;
  selected_queue_ = &best->second;
  fetchAhead(best->second);
  return selected_queue_;
}

ChunkRef WeightedFairQueueingScheduler::Peek() {
  auto* q = select();
  return q ? q->front().chunk : nullptr;
}

ChunkPayloadData* WeightedFairQueueingScheduler::PeekRecord() {
  auto* q = select();
  return q ? q->front().chunk.get() : nullptr;
}

ChunkRef WeightedFairQueueingScheduler::Take(const ChunkPayloadData* c, Error* err) {
  if (!stream_selected_) {
    *err = ErrUnexpectedQState;
    return nullptr;
  }
  auto it = stream_queues_.find(selected_stream_);
  if (it == stream_queues_.end() || it->second.empty()) {
    *err = ErrUnexpectedQState;
    return nullptr;
  }
  Entry e = std::move(it->second.front());
  it->second.pop_front();
  if (e.chunk.get() != c) {
    *err = ErrUnexpectedChunkPoppedStream;
    return nullptr;
  }
  virtual_time_ = std::max(virtual_time_, e.finish);
  if (it->second.empty()) stream_queues_.erase(it);
  stream_selected_ = false;
  selected_stream_ = 0;
  selected_queue_ = nullptr;
  return std::move(e.chunk);
}

Error WeightedFairQueueingScheduler::Pop(const ChunkRef& c) {
  Error err;
  (void)Take(c.get(), &err);
  return err;
}

void WeightedFairQueueingScheduler::Reset() {
  stream_queues_.clear();
  stream_finish_.clear();
  virtual_time_ = 0;
  stream_selected_ = false;
  selected_stream_ = 0;
  selected_queue_ = nullptr;
}

void setWeightedFairQueueingStreamScheduler(InterleavingSettings& settings) {
  std::map<uint16_t, uint16_t> weights;
  for (const auto& [si, w] : settings.wfqWeights) {
    if (w != 0) weights[si] = w;
  }
  settings.newStreamScheduler = [weights]() -> std::shared_ptr<InterleavingStreamScheduler> {
    return std::make_shared<WeightedFairQueueingScheduler>(weights);
  };
}

// --- Pending queue ----------------------------------------------------------------------------

const ChunkRef* PendingQueue::MessagePolicy::front() const {
  if (selected) {
    const auto& q = unordered_is_selected ? unordered_queue : ordered_queue;
    return q.empty() ? nullptr : &q.front();
  }
  if (!unordered_queue.empty()) return &unordered_queue.front();
  if (!ordered_queue.empty()) return &ordered_queue.front();
  return nullptr;
}

ChunkRef PendingQueue::MessagePolicy::take(const ChunkPayloadData* c, Error* err) {
  // c is read before it is popped: the queue's reference may be the only one.
  const bool unordered = c->unordered, first = c->beginningFragment, last = c->endingFragment;
  auto pop_from = [&](bool from_unordered) -> ChunkRef {
    auto& q = from_unordered ? unordered_queue : ordered_queue;
    Error mismatch =
        from_unordered ? ErrUnexpectedChunkPoppedUnordered : ErrUnexpectedChunkPoppedOrdered;
    if (q.empty()) {
      *err = mismatch;
      return nullptr;
    }
    ChunkRef front = std::move(q.front());
    q.pop_front();
    if (front.get() != c) {
      *err = mismatch;
      return nullptr;
    }
    return front;
  };
  if (selected) {
    ChunkRef r = pop_from(unordered_is_selected);
    if (r && last) selected = false;
    return r;
  }
  if (!first) {
    *err = ErrUnexpectedQState;
    return nullptr;
  }
  ChunkRef r = pop_from(unordered);
  if (r && !last) {
    selected = true;
    unordered_is_selected = unordered;
  }
  return r;
}

void PendingQueue::MessagePolicy::push(ChunkRef c) {
  if (c->unordered) {
    unordered_queue.push_back(std::move(c));
  } else {
    ordered_queue.push_back(std::move(c));
  }
}

PendingQueue::PendingQueue(InterleavingStreamSchedulerFactory factory)
    : new_stream_scheduler_(std::move(factory)) {}

void PendingQueue::push(ChunkRef c) {
  n_bytes_ += c->userData.size();
  n_chunks_++;
  if (interleaving_) {
    scheduler_->Push(std::move(c));
  } else {
    message_.push(std::move(c));
  }
}

ChunkRef PendingQueue::peek() { return interleaving_ ? scheduler_->Peek() : message_.peek(); }

ChunkPayloadData* PendingQueue::peekRecord() {
  return interleaving_ ? scheduler_->PeekRecord() : message_.peekRecord();
}

ChunkRef PendingQueue::take(const ChunkPayloadData* c, Error* err) {
  ChunkRef r = interleaving_ ? scheduler_->Take(c, err) : message_.take(c, err);
  if (!r) return r;
  size_t n = r->userData.size();
  n_bytes_ = n_bytes_ >= n ? n_bytes_ - n : 0;
  n_chunks_--;
  return r;
}

Error PendingQueue::pop(const ChunkRef& c) {
  Error err;
  if (!c) return ErrUnexpectedQState;
  (void)take(c.get(), &err);
  return err;
}

Error PendingQueue::setInterleaving(bool enabled) {
  if (enabled == interleaving_) return {};
  if (n_chunks_ != 0) return ErrPendingQueueModeChangeNonEmpty;
  if (enabled) {
    std::shared_ptr<InterleavingStreamScheduler> s;
    if (new_stream_scheduler_) s = new_stream_scheduler_();
    if (!s) return errNilStreamScheduler;
    s->Reset();
    scheduler_ = std::move(s);
    interleaving_ = true;
    return {};
  }
  if (scheduler_) scheduler_->Reset();
  scheduler_.reset();
  message_ = MessagePolicy();
  interleaving_ = false;
  return {};
}

// --- In-flight ring ---------------------------------------------------------------------------

ChunkRef PayloadQueue::pop(uint32_t tsn) {
  if (chunks_.Len() == 0 || chunks_.Front()->tsn != tsn) return nullptr;
  ChunkRef c = chunks_.PopFront();
  if (c->retransmit) marked_--;
  size_t n = c->userData.size();
  n_bytes_ = n_bytes_ >= n ? n_bytes_ - n : 0;
  return c;
}

size_t PayloadQueue::markAsAcked(uint32_t tsn) {
  ChunkPayloadData* c = get(tsn);
  if (!c) return 0;
  c->acked = true;
  clearRetransmit(*c);
  size_t n = c->userData.size();
  n_bytes_ = n_bytes_ >= n ? n_bytes_ - n : 0;
  c->userData.Release();
  return n;
}

size_t PayloadQueue::markAllToRetrasmit() {
  size_t marked = 0;
  for (size_t i = 0; i < chunks_.Len(); i++) {
    ChunkPayloadData& c = *chunks_.At(i);
    if (c.acked || abandonedAndAllInflight(c)) continue;
    if (!c.retransmit) marked++;
    markToRetransmit(c);
  }
  return marked;
}

// --- Receive payload queue --------------------------------------------------------------------

ReceivePayloadQueue::ReceivePayloadQueue(uint32_t max_tsn_offset)
    : bitmask_(max_tsn_offset / 64), max_tsn_offset_(max_tsn_offset) {}

void ReceivePayloadQueue::init(uint32_t cumulative_tsn) {
  cumulative_tsn_ = tail_tsn_ = cumulative_tsn;
  chunk_size_ = 0;
  std::fill(bitmask_.begin(), bitmask_.end(), 0);
  dup_tsn_.clear();
}

bool ReceivePayloadQueue::bit(uint32_t tsn) const {
  return (bitmask_[(tsn / 64) % bitmask_.size()] >> (tsn % 64)) & 1;
}

void ReceivePayloadQueue::setBit(uint32_t tsn, bool on) {
  uint64_t& w = bitmask_[(tsn / 64) % bitmask_.size()];
  uint64_t m = uint64_t{1} << (tsn % 64);
  w = on ? (w | m) : (w & ~m);
}

bool ReceivePayloadQueue::hasChunk(uint32_t tsn) const {
  if (chunk_size_ == 0 || sna32LTE(tsn, cumulative_tsn_) || sna32GT(tsn, tail_tsn_)) return false;
  return bit(tsn);
}

bool ReceivePayloadQueue::canPush(uint32_t tsn) const {
  if (sna32LTE(tsn, cumulative_tsn_)) return false;
  if (sna32GT(tsn, cumulative_tsn_ + max_tsn_offset_)) return false;
  return !hasChunk(tsn);
}

bool ReceivePayloadQueue::push(uint32_t tsn) {
  if (sna32GT(tsn, cumulative_tsn_ + max_tsn_offset_)) return false;
  if (sna32LTE(tsn, cumulative_tsn_) || hasChunk(tsn)) {
    dup_tsn_.push_back(tsn);
    return false;
  }
  setBit(tsn, true);
  chunk_size_++;
  if (chunk_size_ == 1 || sna32GT(tsn, tail_tsn_)) tail_tsn_ = tsn;
  return true;
}

bool ReceivePayloadQueue::pop() {
  uint32_t next = cumulative_tsn_ + 1;
  if (!hasChunk(next)) return false;
  setBit(next, false);
  chunk_size_--;
  cumulative_tsn_ = next;
  return true;
}

void ReceivePayloadQueue::clearTSNRange(uint32_t first, uint32_t last) {
  uint32_t n = last - first + 1;
  uint32_t t = first;
  while (n > 0) {
    uint32_t bit_off = t % 64;
    uint32_t take = std::min(n, 64 - bit_off);
    uint64_t mask = take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1) << bit_off;
    uint64_t& w = bitmask_[(t / 64) % bitmask_.size()];
    chunk_size_ -= std::popcount(w & mask);
    w &= ~mask;
    t += take;
    n -= take;
  }
}

void ReceivePayloadQueue::advanceCumulativeTSN(uint32_t tsn) {
  if (!sna32GT(tsn, cumulative_tsn_)) return;
  if (chunk_size_ == 0 || sna32GTE(tsn, tail_tsn_)) {
    std::fill(bitmask_.begin(), bitmask_.end(), 0);
    chunk_size_ = 0;
    cumulative_tsn_ = tail_tsn_ = tsn;
    return;
  }
  clearTSNRange(cumulative_tsn_ + 1, tsn);
  cumulative_tsn_ = tsn;
  if (chunk_size_ == 0) tail_tsn_ = tsn;
}

std::vector<GapAckBlock> ReceivePayloadQueue::getGapAckBlocks() const {
  std::vector<GapAckBlock> out;
  if (chunk_size_ == 0) return out;
  // Scan from cumulative+1 to tail a word at a time: find the next set bit, then the next clear.
  uint32_t t = cumulative_tsn_ + 1;
  uint32_t end = tail_tsn_;
  auto find = [&](uint32_t from, bool want_set) -> uint32_t {
    // Returns the first TSN at or after `from` (up to end+1) whose bit equals want_set.
    uint32_t x = from;
    while (sna32LTE(x, end)) {
      uint64_t w = bitmask_[(x / 64) % bitmask_.size()];
      if (!want_set) w = ~w;
      w >>= (x % 64);
      if (w != 0) {
        uint32_t hit = x + static_cast<uint32_t>(std::countr_zero(w));
        return sna32LTE(hit, end) ? hit : end + 1;
      }
      x += 64 - (x % 64);
    }
    return end + 1;
  };
  while (sna32LTE(t, end)) {
    uint32_t s = find(t, true);
    if (!sna32LTE(s, end)) break;
    uint32_t e = find(s, false);  // first clear after s, or end+1
    out.push_back({static_cast<uint16_t>(s - cumulative_tsn_),
                   static_cast<uint16_t>(e - 1 - cumulative_tsn_)});
    t = e;
  }
  return out;
}

std::string ReceivePayloadQueue::getGapAckBlocksString() const {
  std::string s = base::Sprintf("cumTSN=%d", cumulative_tsn_);
  for (const auto& b : getGapAckBlocks()) s += base::Sprintf(",%d-%d", b.start, b.end);
  return s;
}

std::vector<uint32_t> ReceivePayloadQueue::popDuplicates() {
  std::vector<uint32_t> d;
  d.swap(dup_tsn_);
  return d;
}

// --- Reassembly -------------------------------------------------------------------------------

bool ChunkSet::isComplete() const {
  if (chunks.empty() || !chunks.front()->beginningFragment || !chunks.back()->endingFragment) {
    return false;
  }
  for (size_t i = 1; i < chunks.size(); i++) {
    if (chunks[i]->tsn != chunks[i - 1]->tsn + 1) return false;
  }
  return true;
}

namespace {

bool isFragmented(const ChunkPayloadData& c) { return !(c.beginningFragment && c.endingFragment); }

// Inserts c into v kept sorted by key; arrivals are mostly in order, so the search runs from the
// back.
template <typename Key>
void insertSorted(std::vector<ChunkRef>& v, ChunkRef c, Key key) {
  auto it = v.end();
  while (it != v.begin() && key(**(it - 1), *c)) --it;
  v.insert(it, std::move(c));
}

}  // namespace

void ReassemblyQueue::subtractNumBytes(uint64_t n) {
  uint64_t cur = n_bytes_.load(std::memory_order_relaxed);
  n_bytes_.store(cur >= n ? cur - n : 0, std::memory_order_relaxed);
}

Error ReassemblyQueue::checkMessageCap(const ChunkSet& set, const ChunkPayloadData& c) const {
  // An incomplete message that would hold more than the whole receive buffer can never complete:
  // the window closes on it and every stream stalls behind it.
  if (max_message_bytes_ != 0 && set.bytes + c.userData.size() > max_message_bytes_) {
    return errReassemblyMessageTooLarge;
  }
  return {};
}

// The fragments of one message carry consecutive TSNs, so the held fragments known to share
// c's message are the run of consecutive TSNs around it, cut at its B and E fragments. Other
// incomplete messages of the stream do not count: together they may exceed the receive buffer
// while each of them fits (their missing fragments fill holes, which are taken even when the
// buffer is full).
uint64_t ReassemblyQueue::unorderedMessageBytes(size_t at, const ChunkPayloadData& c) const {
  uint64_t n = c.userData.size();
  const ChunkPayloadData* x = &c;
  for (size_t i = at; i > 0 && !x->beginningFragment; i--) {
    const ChunkPayloadData& prev = *unordered_chunks_[i - 1];
    if (prev.tsn != x->tsn - 1 || prev.endingFragment) break;
    n += prev.userData.size();
    x = &prev;
  }
  x = &c;
  for (size_t i = at; i < unordered_chunks_.size() && !x->endingFragment; i++) {
    const ChunkPayloadData& next = *unordered_chunks_[i];
    if (next.tsn != x->tsn + 1 || next.beginningFragment) break;
    n += next.userData.size();
    x = &next;
  }
  return n;
}

base::Result<bool> ReassemblyQueue::pushWithError(ChunkRef c) {
  if (c->IsIData()) {
    use_interleaving_ = true;
    if (c->streamIdentifier != si_) return false;
    return c->unordered ? pushUnorderedIData(std::move(c)) : pushOrderedIData(std::move(c));
  }
  if (c->streamIdentifier != si_) return false;

  if (c->unordered) {
    if (max_entries_ > 0) {
      size_t n = unordered_chunks_.size();
      for (const auto& s : unordered_) n += s.chunks.size();
      if (n >= max_entries_) return base::Fail(errReassemblyDataLimit);
    }
    auto at = unordered_chunks_.end();
    while (at != unordered_chunks_.begin() && sna32GT((*(at - 1))->tsn, c->tsn)) --at;
    if (max_message_bytes_ != 0 && isFragmented(*c) &&
        unorderedMessageBytes(at - unordered_chunks_.begin(), *c) > max_message_bytes_) {
      return base::Fail(errReassemblyMessageTooLarge);
    }
    addBytes(c->userData.size());
    unordered_chunks_.insert(at, std::move(c));
    return findCompleteUnorderedChunkSet();
  }

  if (sna16LT(c->streamSequenceNumber, next_ssn_)) return false;
  ChunkSet* set = nullptr;
  if (isFragmented(*c)) {
    for (auto& s : ordered_) {
      if (s.number == c->streamSequenceNumber && !s.chunks.empty() && isFragmented(*s.chunks[0])) {
        set = &s;
        break;
      }
    }
    if (set) {
      for (const auto& x : set->chunks) {
        if (x->tsn == c->tsn) return false;
      }
    }
  }
  if (max_entries_ > 0) {
    size_t n = 0;
    for (const auto& s : ordered_) n += s.chunks.size();
    if (n >= max_entries_) return base::Fail(errReassemblyDataLimit);
  }
  if (set) {
    if (Error err = checkMessageCap(*set, *c)) return base::Fail(err);
  } else {
    ChunkSet fresh;
    fresh.chunks = takeSpare();
    fresh.number = c->streamSequenceNumber;
    fresh.ppi = c->payloadType;
    // Sorted by SSN: find the place from the back.
    auto it = ordered_.end();
    while (it != ordered_.begin() &&
           sna16LT(static_cast<uint16_t>(fresh.number), static_cast<uint16_t>((it - 1)->number))) {
      --it;
    }
    set = &*ordered_.insert(it, std::move(fresh));
  }
  set->bytes += c->userData.size();
  addBytes(c->userData.size());
  insertSorted(set->chunks, std::move(c), [](const ChunkPayloadData& a, const ChunkPayloadData& b) {
    return sna32GT(a.tsn, b.tsn);
  });
  return set->isComplete();
}

bool ReassemblyQueue::findCompleteUnorderedChunkSet() {
  size_t start = 0, n = 0;
  bool have = false;
  uint32_t last_tsn = 0;
  for (size_t i = 0; i < unordered_chunks_.size(); i++) {
    const ChunkPayloadData& c = *unordered_chunks_[i];
    if (c.beginningFragment) {
      start = i;
      n = 1;
      have = true;
      last_tsn = c.tsn;
      if (c.endingFragment) break;
      continue;
    }
    if (!have) continue;
    if (c.tsn != last_tsn + 1) {
      have = false;
      continue;
    }
    n++;
    last_tsn = c.tsn;
    if (c.endingFragment) break;
  }
  if (!have || n == 0 || !unordered_chunks_[start + n - 1]->endingFragment) return false;
  ChunkSet set;
  set.chunks = takeSpare();
  set.ppi = unordered_chunks_[start]->payloadType;
  set.chunks.assign(unordered_chunks_.begin() + start, unordered_chunks_.begin() + start + n);
  for (const auto& x : set.chunks) set.bytes += x->userData.size();
  unordered_chunks_.erase(unordered_chunks_.begin() + start,
                          unordered_chunks_.begin() + start + n);
  unordered_.push_back(std::move(set));
  return true;
}

bool ReassemblyQueue::pushAndCheck(ChunkSet& set, ChunkRef c) {
  if (set.isCompleteMID()) return false;
  // Fragments mostly arrive in order: one past the last held cannot be a duplicate.
  if (!set.chunks.empty() &&
      c->fragmentSequenceNumber <= set.chunks.back()->fragmentSequenceNumber) {
    for (const auto& x : set.chunks) {
      if (x->fragmentSequenceNumber == c->fragmentSequenceNumber) return false;
    }
  }
  if (c->beginningFragment) set.ppi = c->payloadType;
  set.bytes += c->userData.size();
  // The set's FSNs are distinct and ascending, so fragment 0 is always the first; and they run
  // without a gap from 0 exactly when the last is one less than their number: no walk over the
  // fragments, which each push and each readiness check would otherwise make.
  if (c->fragmentSequenceNumber == 0) set.firstBegins = c->beginningFragment;
  insertSorted(set.chunks, std::move(c), [](const ChunkPayloadData& a, const ChunkPayloadData& b) {
    return a.fragmentSequenceNumber > b.fragmentSequenceNumber;
  });
  const ChunkPayloadData& last = *set.chunks.back();
  set.midComplete = set.firstBegins && last.endingFragment &&
                    last.fragmentSequenceNumber == set.chunks.size() - 1;
  return set.midComplete;
}

base::Result<bool> ReassemblyQueue::pushUnorderedIData(ChunkRef c) {
  uint32_t mid = c->messageIdentifier;
  for (const auto& s : unordered_mid_) {
    if (s->number == mid) return false;
  }
  auto it = unordered_mid_map_.find(mid);
  if (it == unordered_mid_map_.end()) {
    if (max_entries_ > 0 && unordered_mid_map_.size() + unordered_mid_.size() >= max_entries_) {
      return base::Fail(errReassemblyIDataLimit);
    }
    it = unordered_mid_map_.emplace(mid, newSet(mid, c->payloadType)).first;
  }
  if (Error err = checkMessageCap(*it->second, *c)) return base::Fail(err);
  size_t n = c->userData.size();
  uint64_t before = it->second->bytes;
  bool complete = pushAndCheck(*it->second, std::move(c));
  if (it->second->bytes != before) addBytes(n);
  if (!complete) return false;
  unordered_mid_.push_back(std::move(it->second));
  unordered_mid_map_.erase(it);
  return true;
}

base::Result<bool> ReassemblyQueue::pushOrderedIData(ChunkRef c) {
  uint32_t mid = c->messageIdentifier;
  if (sna32LT(mid, next_mid_)) return false;
  // Arrivals are mostly the next message: past the back, where no search is needed.
  auto pos = !ordered_mid_.empty() && sna32LT(ordered_mid_.back()->number, mid)
                 ? ordered_mid_.end()
                 : std::partition_point(ordered_mid_.begin(), ordered_mid_.end(),
                                        [&](const auto& x) { return sna32LT(x->number, mid); });
  if (pos == ordered_mid_.end() || (*pos)->number != mid) {
    if (max_entries_ > 0 && ordered_mid_.size() >= max_entries_) {
      return base::Fail(errReassemblyIDataLimit);
    }
    pos = ordered_mid_.insert(pos, newSet(mid, c->payloadType));
  }
  ChunkSet& set = **pos;
  if (Error err = checkMessageCap(set, *c)) return base::Fail(err);
  size_t n = c->userData.size();
  uint64_t before = set.bytes;
  bool complete = pushAndCheck(set, std::move(c));
  if (set.bytes != before) addBytes(n);
  return complete;
}

bool ReassemblyQueue::isReadable() const {
  if (use_interleaving_) {
    if (!unordered_mid_.empty()) return true;
    return !ordered_mid_.empty() && ordered_mid_.front()->isCompleteMID() &&
           sna32LTE(ordered_mid_.front()->number, next_mid_);
  }
  if (!unordered_.empty()) return true;
  return !ordered_.empty() && ordered_.front().isComplete() &&
         sna16LTE(static_cast<uint16_t>(ordered_.front().number), next_ssn_);
}

ReassemblyQueue::Taken ReassemblyQueue::take(size_t cap) {
  ChunkSet* set = nullptr;
  enum { kUnordered, kOrdered, kUnorderedMID, kOrderedMID } from;
  if (use_interleaving_ && !unordered_mid_.empty()) {
    set = unordered_mid_.front().get();
    from = kUnorderedMID;
  } else if (!use_interleaving_ && !unordered_.empty()) {
    set = &unordered_.front();
    from = kUnordered;
  } else if (use_interleaving_) {
    if (ordered_mid_.empty() || !ordered_mid_.front()->isCompleteMID() ||
        sna32GT(ordered_mid_.front()->number, next_mid_)) {
      return {{}, 0, 0, errTryAgain};
    }
    set = ordered_mid_.front().get();
    from = kOrderedMID;
  } else {
    if (ordered_.empty() || !ordered_.front().isComplete() ||
        sna16GT(static_cast<uint16_t>(ordered_.front().number), next_ssn_)) {
      return {{}, 0, 0, errTryAgain};
    }
    set = &ordered_.front();
    from = kOrdered;
  }
  const size_t total = set->bytes;
  if (total > cap) return {{}, total, set->ppi, errShortBuffer};
  Taken out{std::move(set->chunks), total, set->ppi, {}};
  const uint32_t number = set->number;
  switch (from) {
    case kUnordered: unordered_.pop_front(); break;
    case kUnorderedMID:
      recycleSet(std::move(unordered_mid_.front()));
      unordered_mid_.pop_front();
      break;
    case kOrdered:
      if (static_cast<uint16_t>(number) == next_ssn_) next_ssn_++;
      ordered_.erase(ordered_.begin());
      break;
    case kOrderedMID:
      if (number == next_mid_) next_mid_++;
      recycleSet(std::move(ordered_mid_.front()));
      ordered_mid_.pop_front();
      break;
  }
  subtractNumBytes(total);
  return out;
}

std::vector<ChunkRef> ReassemblyQueue::takeSpare() {
  if (spare_.empty()) return {};
  std::vector<ChunkRef> v = std::move(spare_.back());
  spare_.pop_back();
  return v;
}

std::shared_ptr<ChunkSet> ReassemblyQueue::newSet(uint32_t number,
                                                  PayloadProtocolIdentifier ppi) {
  std::shared_ptr<ChunkSet> s;
  if (spare_sets_.empty()) {
    s = std::make_shared<ChunkSet>();
  } else {
    s = std::move(spare_sets_.back());
    spare_sets_.pop_back();
    // The next message's set: a spare was last touched when a reader took its message, a
    // batch's worth of packets and copies ago, and has mostly left the cache since.
    if (!spare_sets_.empty()) FetchLines(spare_sets_.back().get(), sizeof(ChunkSet));
  }
  s->number = number;
  s->ppi = ppi;
  s->bytes = 0;
  s->firstBegins = false;
  s->midComplete = false;
  if (s->chunks.capacity() == 0) s->chunks = takeSpare();
  return s;
}

void ReassemblyQueue::recycleSet(std::shared_ptr<ChunkSet>&& set) {
  std::shared_ptr<ChunkSet> s = std::move(set);
  if (!s || s.use_count() != 1 || spare_sets_.size() >= kSpares) return;
  s->chunks.clear();
  spare_sets_.push_back(std::move(s));
}

void ReassemblyQueue::giveBack(std::vector<ChunkRef>&& chunks) {
  chunks.clear();
  if (spare_.size() < kSpares && chunks.capacity() > 0) spare_.push_back(std::move(chunks));
}

void ReassemblyQueue::copyOut(const std::vector<ChunkRef>& chunks, std::span<uint8_t> buf) {
  size_t off = 0;
  for (const auto& c : chunks) {
    std::memcpy(buf.data() + off, c->userData.data(), c->userData.size());
    off += c->userData.size();
  }
}

ReassemblyQueue::ReadResult ReassemblyQueue::read(std::span<uint8_t> buf) {
  Taken t = take(buf.size());
  if (t.err) return {t.n, 0, t.err};
  copyOut(t.chunks, buf);
  return {t.n, t.ppi, {}};
}

void ReassemblyQueue::forwardTSNForOrdered(uint16_t last_ssn) {
  uint64_t dropped = 0;
  std::erase_if(ordered_, [&](const ChunkSet& s) {
    if (sna16LTE(static_cast<uint16_t>(s.number), last_ssn) && !s.isComplete()) {
      dropped += s.bytes;
      return true;
    }
    return false;
  });
  subtractNumBytes(dropped);
  if (sna16LTE(next_ssn_, last_ssn)) next_ssn_ = last_ssn + 1;
}

void ReassemblyQueue::forwardTSNForUnordered(uint32_t new_cumulative_tsn) {
  size_t n = 0;
  uint64_t dropped = 0;
  while (n < unordered_chunks_.size() && sna32LTE(unordered_chunks_[n]->tsn, new_cumulative_tsn)) {
    dropped += unordered_chunks_[n]->userData.size();
    n++;
  }
  unordered_chunks_.erase(unordered_chunks_.begin(), unordered_chunks_.begin() + n);
  subtractNumBytes(dropped);
}

void ReassemblyQueue::forwardTSNForOrderedMID(uint32_t last_mid) {
  uint64_t dropped = 0;
  std::erase_if(ordered_mid_, [&](const std::shared_ptr<ChunkSet>& s) {
    if (sna32LTE(s->number, last_mid) && !s->isCompleteMID()) {
      dropped += s->bytes;
      return true;
    }
    return false;
  });
  subtractNumBytes(dropped);
  if (sna32LTE(next_mid_, last_mid)) next_mid_ = last_mid + 1;
}

void ReassemblyQueue::forwardTSNForUnorderedMID(uint32_t last_mid) {
  uint64_t dropped = 0;
  std::erase_if(unordered_mid_map_, [&](const auto& kv) {
    if (sna32LTE(kv.first, last_mid) && !kv.second->isCompleteMID()) {
      dropped += kv.second->bytes;
      return true;
    }
    return false;
  });
  subtractNumBytes(dropped);
}

void ReassemblyQueue::clear() {
  ordered_.clear();
  unordered_.clear();
  unordered_chunks_.clear();
  ordered_mid_.clear();
  unordered_mid_.clear();
  unordered_mid_map_ = {};
  n_bytes_.store(0, std::memory_order_relaxed);
}

}  // namespace vantrel::sctp
