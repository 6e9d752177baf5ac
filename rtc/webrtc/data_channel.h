// A data channel of a peer connection: one message channel on one stream of the SCTP
// association, set up with the establishment protocol (rtc/datachannel). The system's tunnels
// use channels detached: they wait for the open handler, then take the raw message stream
// (Detach, DetachWithDeadline) and read and write it themselves. Without detaching, a read loop
// delivers messages to the message handler.
//
// mu guards every field but the ready state, which is an atomic cell. The lock is never held
// across a handler, the DTLS role query, the identifier generation or a stream close; detaching
// releases it before it takes the SCTP transport's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "rtc/datachannel/datachannel.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::webrtc {

class API;
class SCTPTransport;

enum class DataChannelState : int {
  kUnknown = 0,
  kConnecting = 1,
  kOpen = 2,
  kClosing = 3,
  kClosed = 4,
};
// "connecting", "open", "closing", "closed"; "unknown" for any other value.
std::string_view String(DataChannelState s);
std::string MarshalText(DataChannelState s);
// Exactly one of the four texts; anything else (empty included) gives kUnknown, with no error.
DataChannelState UnmarshalDataChannelState(std::string_view text);

struct DataChannelParameters {
  std::string Label;
  std::string Protocol;
  std::optional<uint16_t> ID;
  bool Ordered = false;
  std::optional<uint16_t> MaxPacketLifeTime;  // milliseconds
  std::optional<uint16_t> MaxRetransmits;
  bool Negotiated = false;
};

struct DataChannelMessage {
  bool IsString = false;
  std::vector<uint8_t> Data;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  struct Key {
   private:
    friend class API;
    Key() = default;
  };
  DataChannel(Key, std::shared_ptr<const API> api, const DataChannelParameters& params,
              std::shared_ptr<SCTPTransport> transport, base::Logger log);

  // Dials the channel on the transport's association; only the first call does anything.
  base::Error open(const std::shared_ptr<SCTPTransport>& transport);

  // Runs once, on a task of its own, when the channel opens, or at once when it is open already;
  // registering again re-arms it.
  void OnOpen(std::function<void()> handler);
  // The raw message stream; needs detaching on in the setting engine and an open channel. The
  // channel leaves the SCTP transport's list: its user owns it from then on.
  base::Result<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>> DetachWithDeadline();
  base::Result<std::shared_ptr<datachannel::ReadWriteCloser>> Detach();

  base::Error Close();
  base::Error GracefulClose();

  std::string Label() const;
  std::string Protocol() const;
  std::optional<uint16_t> ID() const;
  bool Ordered() const;
  std::optional<uint16_t> MaxPacketLifeTime() const;
  std::optional<uint16_t> MaxRetransmits() const;
  bool Negotiated() const;
  uint64_t BufferedAmount() const;
  DataChannelState ReadyState() const;

  // Handlers nothing in the system registers; their cells are dispatched to as the read loop and
  // the transport report.
  void OnClose(std::function<void()> handler);
  void OnMessage(std::function<void(const DataChannelMessage&)> handler);
  void OnError(std::function<void(const base::Error&)> handler);
  void SetBufferedAmountLowThreshold(uint64_t th);
  void OnBufferedAmountLow(std::function<void()> handler);

  void collectStats(const std::shared_ptr<statsReportCollector>& collector);

  // Takes over an established channel: the transport's accept loop for a channel the peer
  // opened (is_remote), open for ours.
  void handleOpen(std::shared_ptr<datachannel::DataChannel> dc, bool is_remote,
                  bool is_already_negotiated);
  void setReadyState(DataChannelState s) { readyState.store(s); }
  // The stream identifier once the channel has its established stream; none before.
  std::optional<uint16_t> establishedStreamID() const;
  const std::string& statsID() const { return statsID_; }

 private:
  base::Error close(bool graceful);
  void onOpen();
  void onClose();
  void onMessage(const DataChannelMessage& m);
  void onError(const base::Error& err);
  void checkDetachAfterOpen();
  void readLoop();
  bool detachEnabled() const;
  uint32_t maxMessageSize() const;

  const std::shared_ptr<const API> api_;
  mutable std::shared_mutex mu;
  const std::string statsID_;
  std::string label;
  bool ordered = false;
  std::optional<uint16_t> maxPacketLifeTime;
  std::optional<uint16_t> maxRetransmits;
  std::string protocol;
  bool negotiated = false;
  std::optional<uint16_t> id;
  std::atomic<DataChannelState> readyState{DataChannelState::kConnecting};
  uint64_t bufferedAmountLowThreshold = 0;
  std::function<void()> onBufferedAmountLow;
  bool detachCalled = false;
  std::shared_ptr<base::Signal> readLoopActive;
  bool isGracefulClosed = false;
  std::function<void()> onOpenHandler;
  std::shared_ptr<base::Once> openHandlerOnce = std::make_shared<base::Once>();
  std::function<void()> onCloseHandler;
  base::Once closeHandlerOnce;
  std::function<void(const DataChannelMessage&)> onMessageHandler;
  std::function<void(const base::Error&)> onErrorHandler;
  std::shared_ptr<SCTPTransport> sctpTransport;
  std::shared_ptr<datachannel::DataChannel> dataChannel;
  const base::Logger log;
};

}  // namespace vantrel::webrtc
