// A connected pair of in-memory message streams standing in for a data channel in tests: message
// boundaries and text flags are kept, a read buffer too small for the next message fails as the
// SCTP reader fails, and closing either end ends both. Buffered amount, liveness, the route and
// the answer to "is the peer there?" are set by the test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::proxytest {

// What a read into a buffer smaller than the next message gives; the message is consumed.
VANTREL_SENTINEL(kErrShortBuffer, "short buffer");

namespace internal {
struct Link;
}

class MemStream final : public proxy::MessageStream,
                        public proxy::FlowAsked,
                        public proxy::RouteAware,
                        public proxy::Asker,
                        public proxy::ReadNotifier {
 public:
  MemStream(std::shared_ptr<internal::Link> link, int side);

  // Stream and MessageStream.
  uint64_t BufferedAmount() override;
  base::Error Close() override;
  bool Live() override;
  using proxy::Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  base::Result<Message> ReadDataChannel(std::span<uint8_t> p) override;
  // Every message queued, up to one per buffer, as a data channel takes them: a message too
  // large for its buffer ends the batch before it (when it is the first, it fails the read as
  // ReadDataChannel does).
  base::Result<size_t> ReadDataChannelMessages(std::span<const std::span<uint8_t>> bufs,
                                               std::span<Message> out) override;
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool text) override;
  // The rest.
  bool AskedFlow() override;
  bool RouteDown() override;
  std::shared_ptr<const base::Signal> RouteGone() override;
  base::Error Unanswered(base::Duration after) override;
  bool ReadReady() override;
  bool OnReadable(std::function<void()> fn) override;

  // Knobs.
  void SetBufferedAmount(uint64_t n);
  void SetLive(bool live);
  void SetAskedFlow(bool asked);
  void SetRouteDown(bool down);
  // Raises this end's route-lost signal.
  void LoseRoute();
  // What Unanswered answers (no error when unset); every call is counted with its duration.
  void SetUnanswered(std::function<base::Error(base::Duration)> fn);
  std::vector<base::Duration> Asked() const;
  // Messages this end has written, and the largest of them.
  uint64_t MessagesWritten() const;
  size_t LargestWritten() const;
  bool Closed() const;

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;

 private:
  const std::shared_ptr<internal::Link> link_;
  const int side_;
  mutable std::mutex mu_;  // guards the knobs below
  uint64_t buffered_ = 0;
  bool live_ = true;
  bool asked_flow_ = true;
  bool route_down_ = false;
  const std::shared_ptr<base::Signal> route_gone_ = std::make_shared<base::Signal>();
  std::function<base::Error(base::Duration)> unanswered_;
  std::vector<base::Duration> asked_;
  uint64_t written_ = 0;
  size_t largest_ = 0;
};

// Two ends: what one writes, the other reads.
std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> MemPair();

}  // namespace vantrel::proxytest
