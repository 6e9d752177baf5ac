// The association's queues: the pending queue (messages cut into chunks, waiting for a TSN) with
// its two policies and the weighted fair queueing stream scheduler; the in-flight ring (chunks
// given a TSN and sent, until the peer acknowledges them cumulatively); the receive payload queue
// (which TSNs arrived, as a bitmap over the receive window); and a stream's reassembly queue.
// None has a lock of its own: the association's lock guards the first three, a stream's lock
// its reassembly queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "rtc/sctp/chunk.h"
#include "rtc/sctp/config.h"

namespace vantrel::sctp {

using ChunkRef = std::shared_ptr<ChunkPayloadData>;

VANTREL_SENTINEL(ErrPendingQueueModeChangeNonEmpty,
                 "cannot change pending queue interleaving mode while queue is not empty");
VANTREL_SENTINEL(errNilStreamScheduler, "stream scheduler must not be nil");
VANTREL_SENTINEL(ErrUnexpectedChunkPoppedUnordered, "unexpected chunk popped (unordered)");
VANTREL_SENTINEL(ErrUnexpectedChunkPoppedOrdered, "unexpected chunk popped (ordered)");
VANTREL_SENTINEL(ErrUnexpectedChunkPoppedStream, "unexpected chunk popped (stream)");
VANTREL_SENTINEL(ErrUnexpectedQState, "unexpected q state (should've been selected)");
inline const base::Error& ErrUnexpectedChuckPoppedUnordered = ErrUnexpectedChunkPoppedUnordered;
inline const base::Error& ErrUnexpectedChuckPoppedOrdered = ErrUnexpectedChunkPoppedOrdered;

VANTREL_SENTINEL(errReassemblyDataLimit, "reassembly queue data limit exceeded");
VANTREL_SENTINEL(errReassemblyIDataLimit,
                 "reassembly queue i-data message identifier limit exceeded");
VANTREL_SENTINEL(errReassemblyMessageTooLarge,
                 "reassembly queue message larger than the receive buffer");
VANTREL_SENTINEL(errTryAgain, "try again");
VANTREL_SENTINEL(errShortBuffer, "short buffer");

// --- Pending queue ----------------------------------------------------------------------------

// The stream scheduler used with I-DATA. The chunk record serves as the scheduled chunk: it
// answers StreamIdentifier and UserDataLen; a chunk without user data is a reset marker.
class InterleavingStreamScheduler {
 public:
  virtual ~InterleavingStreamScheduler() = default;
  virtual ChunkRef Peek() = 0;
  virtual base::Error Pop(const ChunkRef& c) = 0;
  virtual void Push(ChunkRef c) = 0;
  virtual void Reset() = 0;
  // The chunk Peek answers, without a reference of its own: the scheduler's keeps it alive.
  virtual ChunkPayloadData* PeekRecord() { return Peek().get(); }
  // Pops c, the chunk PeekRecord answered, and hands over the scheduler's reference to it; on a
  // mismatch, as Pop, sets err and answers null.
  virtual ChunkRef Take(const ChunkPayloadData* c, base::Error* err) {
    ChunkRef r = Peek();
    if (!r || r.get() != c) {
      *err = ErrUnexpectedQState;
      return nullptr;
    }
    if (base::Error e = Pop(r)) {
      *err = e;
      return nullptr;
    }
    return r;
  }
};

// Chunks go first by smallest virtual finish time (length over weight), chosen per chunk, so
// messages of different streams interleave.
class WeightedFairQueueingScheduler final : public InterleavingStreamScheduler {
 public:
  explicit WeightedFairQueueingScheduler(std::map<uint16_t, uint16_t> weights = {})
      : weights_(std::move(weights)) {}
  ChunkRef Peek() override;
  base::Error Pop(const ChunkRef& c) override;
  void Push(ChunkRef c) override;
  void Reset() override;
  ChunkPayloadData* PeekRecord() override;
  ChunkRef Take(const ChunkPayloadData* c, base::Error* err) override;
  double virtualTime() const { return virtual_time_; }

 private:
  struct Entry {
    ChunkRef chunk;
    double finish;
  };
  // The selected stream's queue (selecting one when none is), or null when all are empty.
  std::deque<Entry>* select();
  std::map<uint16_t, std::deque<Entry>> stream_queues_;
  std::unordered_map<uint16_t, double> stream_finish_;
  std::map<uint16_t, uint16_t> weights_;
  double virtual_time_ = 0;
  bool stream_selected_ = false;
  uint16_t selected_stream_ = 0;
  std::deque<Entry>* selected_queue_ = nullptr;  // the selected stream's, while one is selected
};

// Stores a factory making weighted fair queueing schedulers with the settings' non-zero weights.
void setWeightedFairQueueingStreamScheduler(InterleavingSettings& settings);

class PendingQueue {
 public:
  explicit PendingQueue(InterleavingStreamSchedulerFactory factory);

  void push(ChunkRef c);
  ChunkRef peek();
  base::Error pop(const ChunkRef& c);
  // The send path's pair: the next chunk without a reference of its own (the queue's keeps it
  // alive), then taking it, which hands the queue's reference over. Each reference copied is an
  // atomic step, which waits for the stores before it; a send pass moves thousands of chunks.
  ChunkPayloadData* peekRecord();
  ChunkRef take(const ChunkPayloadData* c, base::Error* err);
  size_t size() const { return n_chunks_; }
  uint64_t getNumBytes() const { return n_bytes_; }
  bool interleaving() const { return interleaving_; }
  base::Error setInterleaving(bool enabled);

 private:
  // One message at a time: a message whose first fragment has gone is served to its end before
  // anything else; unordered messages go before ordered ones between messages.
  struct MessagePolicy {
    std::deque<ChunkRef> unordered_queue, ordered_queue;
    bool selected = false;
    bool unordered_is_selected = false;
    // The next chunk's place: the selected message's queue, else unordered before ordered.
    const ChunkRef* front() const;
    ChunkRef peek() const {
      const ChunkRef* f = front();
      return f ? *f : nullptr;
    }
    ChunkPayloadData* peekRecord() const {
      const ChunkRef* f = front();
      return f ? f->get() : nullptr;
    }
    ChunkRef take(const ChunkPayloadData* c, base::Error* err);
    void push(ChunkRef c);
  };

  uint64_t n_bytes_ = 0;
  size_t n_chunks_ = 0;
  bool interleaving_ = false;
  InterleavingStreamSchedulerFactory new_stream_scheduler_;
  MessagePolicy message_;
  std::shared_ptr<InterleavingStreamScheduler> scheduler_;
};

// --- In-flight ring ---------------------------------------------------------------------------

// A ring of elements whose capacity is a power of two, at least 16; it doubles when full and never
// shrinks, so a steady flow does not reallocate.
template <typename T>
class RingQueue {
 public:
  explicit RingQueue(size_t cap = 16) {
    size_t c = kMinCap;
    while (c < cap) c *= 2;
    buf_.resize(c);
  }
  void PushBack(T v) {
    if (count_ == buf_.size()) {
      std::vector<T> grown(2 * count_);
      for (size_t i = 0; i < count_; i++) grown[i] = std::move(buf_[(head_ + i) & (buf_.size() - 1)]);
      buf_ = std::move(grown);
      head_ = 0;
      tail_ = count_;
    }
    buf_[tail_] = std::move(v);
    tail_ = (tail_ + 1) & (buf_.size() - 1);
    count_++;
  }
  T PopFront() {
    T v = std::move(buf_[head_]);
    buf_[head_] = T();
    head_ = (head_ + 1) & (buf_.size() - 1);
    count_--;
    return v;
  }
  T& Front() { return buf_[head_]; }
  T& At(size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  const T& At(size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  size_t Len() const { return count_; }
  size_t Cap() const { return buf_.size(); }

 private:
  static constexpr size_t kMinCap = 16;
  std::vector<T> buf_;
  size_t head_ = 0, tail_ = 0, count_ = 0;
};

// Chunks with consecutive TSNs from the one after the cumulative ack point: the chunk with TSN t
// sits at offset t minus the front's TSN (modulo 2^32).
class PayloadQueue {
 public:
  PayloadQueue() : chunks_(128) {}
  void pushNoCheck(ChunkRef c) {
    n_bytes_ += c->userData.size();
    chunks_.PushBack(std::move(c));
  }
  ChunkPayloadData* get(uint32_t tsn) {
    if (chunks_.Len() == 0) return nullptr;
    uint32_t off = tsn - chunks_.Front()->tsn;
    if (off >= chunks_.Len()) return nullptr;
    return chunks_.At(off).get();
  }
  ChunkRef pop(uint32_t tsn);
  // Marks the chunk acknowledged, releases its user data and returns its length (0 when absent).
  size_t markAsAcked(uint32_t tsn);
  // Returns how many chunks were not marked before.
  size_t markAllToRetrasmit();
  // Marks one chunk of the queue for retransmission, or clears its mark. The queue counts its
  // marked chunks, so that a send pass with none to retransmit does not walk the whole window.
  void markToRetransmit(ChunkPayloadData& c) {
    if (!c.retransmit) marked_++;
    c.retransmit = true;
  }
  void clearRetransmit(ChunkPayloadData& c) {
    if (c.retransmit) marked_--;
    c.retransmit = false;
  }
  size_t marked() const { return marked_; }
  size_t size() const { return chunks_.Len(); }
  uint64_t getNumBytes() const { return n_bytes_; }
  ChunkPayloadData* at(size_t i) { return chunks_.At(i).get(); }

 private:
  RingQueue<ChunkRef> chunks_;
  uint64_t n_bytes_ = 0;
  size_t marked_ = 0;
};

// The message's first fragment carries the abandonment flags.
inline ChunkPayloadData& messageHead(ChunkPayloadData& c) { return c.head ? *c.head : c; }
inline bool abandonedAndAllInflight(ChunkPayloadData& c) {
  ChunkPayloadData& h = messageHead(c);
  return h.abandoned_ && h.allInflight_;
}

// --- Receive payload queue --------------------------------------------------------------------

class ReceivePayloadQueue {
 public:
  explicit ReceivePayloadQueue(uint32_t max_tsn_offset);
  void init(uint32_t cumulative_tsn);
  bool canPush(uint32_t tsn) const;
  bool push(uint32_t tsn);
  bool hasChunk(uint32_t tsn) const;
  bool pop();
  void advanceCumulativeTSN(uint32_t tsn);
  std::vector<GapAckBlock> getGapAckBlocks() const;
  std::string getGapAckBlocksString() const;
  std::vector<uint32_t> popDuplicates();
  std::pair<uint32_t, bool> getLastTSNReceived() const { return {tail_tsn_, chunk_size_ > 0}; }
  uint32_t getcumulativeTSN() const { return cumulative_tsn_; }
  uint32_t tailTSN() const { return tail_tsn_; }
  size_t size() const { return chunk_size_; }
  uint32_t maxTSNOffset() const { return max_tsn_offset_; }

 private:
  bool bit(uint32_t tsn) const;
  void setBit(uint32_t tsn, bool on);
  // Clears the bits of first..last (inclusive, in serial order), counting the ones that were set.
  void clearTSNRange(uint32_t first, uint32_t last);

  uint32_t cumulative_tsn_ = 0;
  uint32_t tail_tsn_ = 0;
  size_t chunk_size_ = 0;
  std::vector<uint64_t> bitmask_;
  std::vector<uint32_t> dup_tsn_;
  uint32_t max_tsn_offset_;
};

// --- Reassembly -------------------------------------------------------------------------------

struct ChunkSet {
  uint32_t number = 0;  // SSN for DATA, MID for I-DATA
  PayloadProtocolIdentifier ppi = 0;
  std::vector<ChunkRef> chunks;  // by TSN (DATA) or FSN (I-DATA)
  uint64_t bytes = 0;
  // I-DATA, kept by each push: the fragment numbered 0 is held and begins the message, and
  // whether the message is then complete. The receive path asks for every chunk; the flags spare
  // it a look into the fragments, which have often left the cache by then.
  bool firstBegins = false;
  bool midComplete = false;
  bool isComplete() const;
  // From the flags; valid for sets filled by the queue's pushes.
  bool isCompleteMID() const { return midComplete; }
};

class ReassemblyQueue {
 public:
  // max_message_bytes: a chunk that would make its incomplete message hold more is refused (0:
  // no cap).
  ReassemblyQueue(uint16_t si, uint32_t max_entries, uint64_t max_message_bytes)
      : si_(si), max_entries_(max_entries), max_message_bytes_(max_message_bytes) {}

  // True when the push completed a message; an error when a limit refused the chunk.
  base::Result<bool> pushWithError(ChunkRef c);
  bool isReadable() const;
  struct ReadResult {
    size_t n = 0;
    PayloadProtocolIdentifier ppi = 0;
    base::Error err;
  };
  ReadResult read(std::span<uint8_t> buf);
  // read in two steps, so that the copy can run without the reader's lock: take hands over the
  // next message's chunks (n is its size; errShortBuffer, with its size and payload protocol and
  // nothing taken, when it is larger than cap), and copyOut copies them into a buffer of at least that size.
  struct Taken {
    std::vector<ChunkRef> chunks;
    size_t n = 0;
    PayloadProtocolIdentifier ppi = 0;
    base::Error err;
  };
  Taken take(size_t cap);
  static void copyOut(const std::vector<ChunkRef>& chunks, std::span<uint8_t> buf);
  // A taken message's chunk list, emptied, back for a later message's use (its room stays
  // with the queue rather than being freed on the reader's thread).
  void giveBack(std::vector<ChunkRef>&& chunks);
  void forwardTSNForOrdered(uint16_t last_ssn);
  void forwardTSNForUnordered(uint32_t new_cumulative_tsn);
  void forwardTSNForOrderedMID(uint32_t last_mid);
  void forwardTSNForUnorderedMID(uint32_t last_mid);
  // Drops everything held (a closed stream).
  void clear();
  uint64_t getNumBytes() const { return n_bytes_.load(std::memory_order_relaxed); }
  uint16_t nextSSN() const { return next_ssn_; }
  uint32_t nextMID() const { return next_mid_; }

 private:
  std::vector<ChunkRef> takeSpare();
  // A set for message `number`, from the spares when one is kept, with a spare chunk list.
  std::shared_ptr<ChunkSet> newSet(uint32_t number, PayloadProtocolIdentifier ppi);
  // A set whose message has left the queue, kept for a later message.
  void recycleSet(std::shared_ptr<ChunkSet>&& set);
  bool pushIData(ChunkRef c);
  base::Result<bool> pushUnorderedIData(ChunkRef c);
  base::Result<bool> pushOrderedIData(ChunkRef c);
  bool findCompleteUnorderedChunkSet();
  static bool pushAndCheck(ChunkSet& set, ChunkRef c);
  void addBytes(uint64_t n) { n_bytes_.fetch_add(n, std::memory_order_relaxed); }
  void subtractNumBytes(uint64_t n);
  base::Error checkMessageCap(const ChunkSet& set, const ChunkPayloadData& c) const;
  // The bytes of the unordered DATA message that c, about to go in at `at`, belongs to, as far
  // as its fragments are held.
  uint64_t unorderedMessageBytes(size_t at, const ChunkPayloadData& c) const;

  uint16_t si_;
  uint16_t next_ssn_ = 0;
  uint32_t next_mid_ = 0;
  std::vector<ChunkSet> ordered_;    // by SSN
  std::deque<ChunkSet> unordered_;   // complete, in completion order
  std::vector<ChunkRef> unordered_chunks_;  // by TSN
  // By MID, complete or not: a fragment finds its set by a binary search, and the next message
  // leaves from the front.
  std::deque<std::shared_ptr<ChunkSet>> ordered_mid_;
  std::deque<std::shared_ptr<ChunkSet>> unordered_mid_;
  std::unordered_map<uint32_t, std::shared_ptr<ChunkSet>> unordered_mid_map_;
  bool use_interleaving_ = false;
  std::atomic<uint64_t> n_bytes_{0};
  // As many as one handed-over batch brings before its readers run (128 datagrams, a message of
  // one chunk each in bulk; two for smaller ones), so that a batch's messages give back the room
  // the next batch's arrivals need: with fewer, each batch's messages past the spares cost a set
  // and a chunk list from the allocator, and their freeing after the read.
  static constexpr size_t kSpares = 256;
  std::vector<std::vector<ChunkRef>> spare_;  // emptied chunk lists of messages read
  std::vector<std::shared_ptr<ChunkSet>> spare_sets_;  // I-DATA sets of messages read
  uint32_t max_entries_;
  uint64_t max_message_bytes_;
};

}  // namespace vantrel::sctp
