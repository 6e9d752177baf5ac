// The SCTP transport of a peer connection, as far as its data channels need it: the association
// (set when SCTP has started over the DTLS transport), the stream identifiers of local channels
// by DTLS role, and the list of channels under the transport's lock. Starting, the accept loop
// and the association's accessors belong to the peer connection's SCTP side.
//
// Lock order: the peer connection's lock, then lock; a data channel's own lock is never held
// while lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/net/dtls.h"
#include "rtc/sctp/association.h"
#include "rtc/webrtc/dtls_enums.h"

namespace vantrel::webrtc {

class API;
class DataChannel;
class DTLSTransport;

enum class SCTPTransportState : int64_t {
  kUnknown = 0,
  kConnecting = 1,
  kConnected = 2,
  kClosed = 3,
};

inline constexpr uint16_t sctpMaxChannels = 65535;

// What the association runs over: the DTLS connection, moving every batch the association's
// loops read or write as one batch of records (sealed under one lock hold, sent with one
// system call), so no packet travels alone between the layers.
std::shared_ptr<base::net::Conn> sctpConnOverDTLS(std::shared_ptr<base::net::DTLSConn> dtls);

class SCTPTransport : public std::enable_shared_from_this<SCTPTransport> {
 public:
  struct Key {
   private:
    friend class API;
    Key() = default;
  };
  SCTPTransport(Key, std::shared_ptr<const API> api, std::shared_ptr<DTLSTransport> dtls);

  std::shared_ptr<DTLSTransport> Transport() const;
  SCTPTransportState State() const;
  uint16_t MaxChannels();
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);

  // The association; null before SCTP has started (and on no transport at all).
  std::shared_ptr<sctp::Association> association() const;
  // Takes the association once SCTP has started over the DTLS transport: the transport is then
  // connected.
  void setAssociation(std::shared_ptr<sctp::Association> a);
  // The first free identifier of this DTLS role's parity (even for the client, odd otherwise),
  // reserved and stored in *id; an operation error when none is left.
  base::Error generateAndSetDataChannelID(DTLSRole role, std::optional<uint16_t>* id);
  // Marks an identifier as taken (a channel the peer opened).
  void reserveDataChannelID(uint16_t id);

  // Every channel created here or accepted, until detached.
  mutable std::shared_mutex lock;
  std::vector<std::shared_ptr<DataChannel>> dataChannels;  // guarded by lock

 private:
  friend class DataChannel;

  const std::shared_ptr<const API> api_;
  const base::Logger log;
  std::shared_ptr<DTLSTransport> dtlsTransport;        // guarded by lock
  SCTPTransportState state = SCTPTransportState::kConnecting;  // guarded by lock
  std::optional<uint16_t> maxChannels = sctpMaxChannels;       // guarded by lock
  std::shared_ptr<sctp::Association> sctpAssociation;          // guarded by lock
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannelHandler;  // guarded by lock
  std::set<uint16_t> dataChannelIDsUsed;                       // guarded by lock
};

}  // namespace vantrel::webrtc
