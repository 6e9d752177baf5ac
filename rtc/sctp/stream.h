// One SCTP stream of an association, which carries one data channel: message-preserving reads
// and writes with their payload protocol identifier, deadlines, the buffered amount with its
// low-threshold callback, partial reliability settings and closing (which resets the stream's
// outgoing side). Towards the association it cuts messages into chunks, reassembles received
// chunks and applies forward-TSN skips.
//
// Lock order: the association's lock, then the stream's. A stream never takes the association's
// lock while holding its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "rtc/sctp/chunk_pool.h"
#include "rtc/sctp/queues.h"
#include "rtc/sctp/receive_slabs.h"

namespace vantrel::sctp {

VANTREL_SENTINEL(ErrOutboundPacketTooLarge, "outbound packet larger than maximum message size");
VANTREL_SENTINEL(ErrStreamClosed, "stream closed");
VANTREL_SENTINEL(ErrAssociationClosed, "association closed");
VANTREL_SENTINEL(ErrPayloadDataStateNotExist, "sending payload data in non-established state");
VANTREL_SENTINEL(ErrResetPacketInStateNotExist, "sending reset packet in non-established state");
// A message of no bytes would take a sequence number without any chunk reaching the peer.
VANTREL_SENTINEL(ErrEmptyMessage, "outbound message must not be empty");

// What a stream read returns when its deadline passes; it wraps the connection's own error.
inline const base::Error ErrReadDeadlineExceeded =
    base::Errorf("read deadline exceeded: %w", base::net::kErrDeadlineExceeded);

enum StreamState : int {
  StreamStateOpen = 0,
  StreamStateClosing = 1,
  StreamStateClosed = 2,
};
std::string StreamStateString(int s);

enum ReliabilityType : uint8_t {
  ReliabilityTypeReliable = 0,
  ReliabilityTypeRexmit = 1,
  ReliabilityTypeTimed = 2,
};

// What a stream asks of its association.
class StreamOwner {
 public:
  struct WriteParams {
    bool useInterleaving = false;
    uint32_t maxPayloadSize = 0;
    uint32_t maxMessageSize = 0;
    bool blockWrite = false;
  };
  virtual ~StreamOwner() = default;
  virtual WriteParams writeParams() = 0;
  // Queues one message's chunks; with a deadline, a blocking write gives up when it passes.
  virtual base::Error sendPayloadData(std::optional<base::Time> deadline,
                                      std::vector<ChunkRef> chunks) = 0;
  virtual base::Error sendResetRequest(uint16_t si) = 0;
  virtual base::Clock& clock() = 0;
  // The reader took n bytes out of the stream's receive queue (called without the stream's lock).
  virtual void onInboundRead(size_t n) { (void)n; }
};

// Where an association's streams put what they send: a message's one copy goes into a message
// slab, and its chunk records come from the pool.
struct SendBuffers {
  ChunkPool chunks;
  MessageSlabs messages;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::weak_ptr<StreamOwner> owner, uint16_t si, const std::string& association_name,
         base::Logger log, uint32_t max_reassembly_entries, uint64_t max_message_bytes,
         std::shared_ptr<SendBuffers> buffers = nullptr);
  ~Stream();

  uint16_t StreamIdentifier() const { return si_; }
  void SetDefaultPayloadType(PayloadProtocolIdentifier ppi) { default_ppi_.store(ppi); }
  void SetReliabilityParams(bool unordered, uint8_t type, uint32_t value);

  struct ReadResult {
    size_t n = 0;
    PayloadProtocolIdentifier ppi = 0;
    base::Error err;
  };
  // Waits for a complete message and copies it into buf. A buffer too small gives the message's
  // length and payload protocol with the short-buffer error and keeps the message for a larger
  // read (so an empty buffer looks at the next message without taking it).
  ReadResult ReadSCTP(std::span<uint8_t> buf);
  // The most messages one ReadSCTPMessages takes.
  static constexpr size_t kMaxReadMessages = 64;
  // Waits for a complete message, then takes it and every complete message queued behind it, up
  // to one per buffer (and kMaxReadMessages): message i goes into bufs[i], its length and payload
  // protocol into out[i]. The messages leave the queue under one hold of the lock and are copied
  // after it is let go, so a reader that drains many small messages pays the locking once. A
  // message that does not fit its buffer ends the batch before it and stays queued; when it is
  // the first, the result is ReadSCTP's for it (its length with the short-buffer error). The
  // count taken, or 0 with the error (the stream's end only once nothing is left to take).
  struct ReadMessagesResult {
    size_t count = 0;
    base::Error err;
  };
  ReadMessagesResult ReadSCTPMessages(std::span<const std::span<uint8_t>> bufs,
                                      std::span<ReadResult> out);
  base::Result<size_t> Read(std::span<uint8_t> buf);
  base::Result<size_t> WriteSCTP(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi);
  base::Result<size_t> Write(std::span<const uint8_t> msg);
  // Several messages of one payload protocol, in order, handed to the association together so
  // that they leave in one pass (one batch of packets) rather than a pass each. Either all of
  // them are queued, and their total size is returned, or none is and the error says why; an
  // empty message among them fails the whole write.
  base::Result<size_t> WriteSCTPMessages(std::span<const std::span<const uint8_t>> msgs,
                                         PayloadProtocolIdentifier ppi);
  // A zero time clears the deadline.
  base::Error SetReadDeadline(base::Time t);
  base::Error SetWriteDeadline(base::Time t);
  base::Error SetDeadline(base::Time t);
  base::Error Close();
  uint64_t BufferedAmount() const;
  void SetBufferedAmountLowThreshold(uint64_t th);
  void OnBufferedAmountLow(std::function<void()> fn);
  int State() const;
  // Whether a read would return at once: a message is complete, or the stream has ended.
  bool ReadReady() const;
  // Readers asleep in ReadSCTP.
  size_t ReadersWaiting() const;
  // Runs fn whenever what the peer sent leaves the stream ready to read (a message complete, or
  // the stream ended; a notice may repeat): without any lock, on the task that handled it (the
  // association's read loop), so fn must return promptly. When the stream is ready as fn is set,
  // fn runs at once on the caller's task. Null stops the notices. For a reader that waits on many
  // streams at once without a thread each.
  void OnReadable(std::function<void()> fn);

  // --- For the association (its lock held, unless said otherwise) ---
  // With wake_held given, a reader that the chunk makes readable for is not woken here: the
  // wake is held back until wakeHeldBack, and *wake_held is set when this stream newly holds
  // one.
  base::Error handleData(ChunkRef c, bool* wake_held = nullptr);
  // Wakes a reader for the wake handleData held back, if any. Without the association's lock.
  void wakeHeldBack();
  void handleForwardTSNForOrdered(uint16_t ssn);
  void handleForwardTSNForUnordered(uint32_t new_cumulative_tsn);
  void handleForwardTSNForOrderedMID(uint32_t mid);
  void handleForwardTSNForUnorderedMID(uint32_t mid);
  // Cuts a message into chunks (copying it once) and counts it in the buffered amount:
  // fragment, then stampLocked.
  std::pair<std::vector<ChunkRef>, bool> packetize(std::span<const uint8_t> msg,
                                                   PayloadProtocolIdentifier ppi,
                                                   const StreamOwner::WriteParams& wp);
  // Without the stream's lock: the copy and the chunk records, all but what orders them.
  std::vector<ChunkRef> fragment(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi,
                                 const StreamOwner::WriteParams& wp) const;
  // The same, appending the chunks to out (a run of messages shares one list).
  void fragmentInto(std::span<const uint8_t> msg, PayloadProtocolIdentifier ppi,
                    const StreamOwner::WriteParams& wp, std::vector<ChunkRef>& out) const;
  // Under the stream's lock: the message's ordering (unordered flag, message identifier or
  // sequence number) onto every chunk, and its bytes into the buffered amount. Returns whether
  // it goes unordered.
  bool stampLocked(std::span<ChunkRef> chunks, PayloadProtocolIdentifier ppi, size_t size,
                   const StreamOwner::WriteParams& wp);
  // Without the association's lock: may run the application's callback.
  void onBufferReleased(int64_t n);
  void onInboundStreamReset();
  void resetOutgoingStreamSequenceNumbers();
  // Whether a readiness notice is owed (the association collects the streams that owe one and
  // runs their notices once its lock is released); taking it clears it and marks the notice
  // queued: until it runs, messages that arrive owe no other (the one queued finds them), so a
  // slice of many messages puts the stream on the list once. Lock-free.
  bool takeReadableNotice() {
    if (!notice_owed_.load(std::memory_order_relaxed) || !notice_owed_.exchange(false)) {
      return false;
    }
    notice_queued_.store(true);
    return true;
  }
  // Runs the readiness callback, if one is set. Without any lock.
  void runReadableNotice();
  // The SSN the next ordered message will carry.
  uint16_t nextSequenceNumber() const {
    std::shared_lock lk(lock_);
    return sequence_number_;
  }
  uint64_t getNumBytesInReassemblyQueue() const { return reassembly_.getNumBytes(); }
  // Whether a read would return a message at once.
  bool readable() const {
    std::shared_lock lk(lock_);
    return reassembly_.isReadable();
  }
  // The association ends (or drops the stream): reads fail with err once drained.
  void unregister(const base::Error& err);
  struct Reliability {
    bool unordered;
    uint8_t type;
    uint32_t value;
  };
  // Read without the stream's lock: the send path asks for every chunk it sends, while the
  // writer's thread holds that lock.
  Reliability reliability() const;
  const std::string& name() const { return name_; }

 private:
  // ReadSCTP under the stream's lock.
  ReadResult readMessage(std::span<uint8_t> buf);
  void wakeOneIfReadableLocked();
  void wakeReaderLocked();
  bool readReadyLocked() const { return reassembly_.isReadable() || read_err_; }
  // A readiness callback is set and the stream is ready: its notice is owed.
  void noteReadyLocked() {
    if (on_readable_ && readReadyLocked() && !notice_queued_.load()) {
      notice_owed_.store(true, std::memory_order_relaxed);
    }
  }

  std::weak_ptr<StreamOwner> owner_;
  std::shared_ptr<SendBuffers> buffers_;  // where packetize's copies go, when set
  mutable std::shared_mutex lock_;
  uint16_t si_;
  std::atomic<PayloadProtocolIdentifier> default_ppi_{0};
  ReassemblyQueue reassembly_;
  uint16_t sequence_number_ = 0;
  uint32_t next_ordered_mid_ = 0;
  uint32_t next_unordered_mid_ = 0;
  std::condition_variable_any read_notifier_;
  // Readers asleep on read_notifier_, and how many of them were woken for data and have not run
  // yet.
  size_t readers_waiting_ = 0;
  size_t wakes_owed_ = 0;
  bool wake_held_back_ = false;
  base::Error read_err_;
  std::shared_ptr<base::Timer> read_timeout_;
  uint64_t read_deadline_gen_ = 0;
  std::optional<base::Time> write_deadline_;
  std::mutex write_lock_;  // one blocking write at a time; taken before the association's lock
  bool unordered_ = false;
  uint8_t reliability_type_ = ReliabilityTypeReliable;
  uint32_t reliability_value_ = 0;
  // The three above in one word (unordered, type, value), set with them under the lock.
  std::atomic<uint64_t> reliability_word_{uint64_t{ReliabilityTypeReliable} << 32};
  uint64_t buffered_amount_ = 0;
  uint64_t buffered_amount_low_ = 0;
  std::function<void()> on_buffered_amount_low_;
  int state_ = StreamStateOpen;
  base::Logger log_;
  std::string name_;
  bool discard_inbound_ = false;
  std::function<void()> on_readable_;  // guarded by lock_
  std::atomic<bool> notice_owed_{false};
  // Taken and not yet run. Cleared before the callback runs, so what arrives while it runs
  // owes a notice again; what arrives before finds the queued one (both under lock_, the clear
  // and the check sequentially consistent).
  std::atomic<bool> notice_queued_{false};
};

}  // namespace vantrel::sctp
