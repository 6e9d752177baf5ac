// An association's configuration and the options that build it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace vantrel::sctp {

VANTREL_SENTINEL(errNilNetConn, "netConn must not be nil");
VANTREL_SENTINEL(errNilLoggerFactory, "loggerFactory must not be nil");
VANTREL_SENTINEL(errZeroMTUOption, "MTU option cannot be set to zero");
VANTREL_SENTINEL(errMTUTooSmallOption, "MTU option is too small");
VANTREL_SENTINEL(errZeroMaxMessageSize, "MaxMessageSize option cannot be set to zero");
VANTREL_SENTINEL(errZeroMaxReceiveBufferOption, "MaxReceiveBuffer option cannot be set to zero");
VANTREL_SENTINEL(errInvalidRTOMax, "RTO max was set to <= 0");
VANTREL_SENTINEL(errInvalidSnapToken, "SNAP token is invalid");

// The stream scheduler used with I-DATA; the pending queue defines it.
class InterleavingStreamScheduler;
using InterleavingStreamSchedulerFactory =
    std::function<std::shared_ptr<InterleavingStreamScheduler>()>;

struct InterleavingSettings {
  InterleavingStreamSchedulerFactory newStreamScheduler;
  std::map<uint16_t, uint16_t> wfqWeights;
};

// RACK's tuning: the window of the minimum-RTT filter (the heartbeat RTTs that RACK and the
// loss-tolerant rule read; 0 means 30 s), the floor of the reordering window and the peer's
// worst-case delayed ack (0 means 200 ms). Each association makes its own filter with that
// window, so one Config can serve several associations.
struct RackSettings {
  base::Duration rackMinRTTWnd{0};
  base::Duration rackReoWndFloor{0};
  base::Duration rackWCDelAck{0};
};

// The out-of-band start: the INIT chunks the two ends exchanged outside SCTP.
struct SnapConfig {
  std::vector<uint8_t> localInit;
  std::vector<uint8_t> remoteInit;
};

struct Config;

// One option of ClientWithOptions: a function on the configuration, or a whole Config to merge.
class ClientOption {
 public:
  using Fn = std::function<base::Error(Config&)>;
  ClientOption() = default;
  ClientOption(Fn fn) : fn_(std::move(fn)) {}  // NOLINT: options are written as values
  ClientOption(const Config& c);               // NOLINT
  base::Error applyClient(Config& c) const { return fn_ ? fn_(c) : base::Error(); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

struct Config {
  std::shared_ptr<base::LoggerFactory> LoggerFactory;
  std::string Name;
  std::shared_ptr<base::net::Conn> NetConn;
  bool BlockWrite = false;
  bool EnableZeroChecksum = false;
  uint32_t MTU = 0;
  uint32_t MaxReceiveBufferSize = 0;
  uint32_t MaxMessageSize = 0;
  double RTOMax = 0;  // ms; 0: creation uses 60000
  uint32_t MinCwnd = 0;
  uint32_t FastRtxWnd = 0;
  uint32_t CwndCAStep = 0;
  bool LossTolerant = false;
  bool HOLDuplicate = false;
  std::string CongestionControl;  // exactly "bbr" selects BBR; anything else Reno
  double RTOMin = 0;              // ms; taken only when above 0
  RackSettings rack;
  std::optional<InterleavingSettings> interleaving;
  uint32_t maxReassemblyQueueEntries = 0;
  std::optional<SnapConfig> snapConfig;
  bool enableInterleaving = false;
  bool enableInterleavingSet = false;
  // The SCTP ports of this end's INIT; 0 stands for 5000. An association that answers an INIT
  // takes the ports that INIT came with.
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
  // Never send an INIT: wait for the peer's and answer it.
  bool Passive = false;
  // The clock the association's timers run on: the real one unless a Config given as an option
  // names another (tests hand in a virtual clock).
  base::Clock* clock = nullptr;

  // Merges this configuration into the one being built (a Config given as an option).
  base::Error applyClient(Config& into) const;
  void applyDefaults();
};

base::Error validateMTU(uint32_t mtu);

ClientOption WithNetConn(std::shared_ptr<base::net::Conn> conn);
ClientOption WithLoggerFactory(std::shared_ptr<base::LoggerFactory> factory);
ClientOption WithMTU(uint32_t mtu);
ClientOption WithMaxMessageSize(uint32_t size);
ClientOption WithMaxReceiveBufferSize(uint32_t size);
ClientOption WithEnableZeroChecksum(bool on);
ClientOption WithBlockWrite(bool on);
ClientOption WithRTOMax(double ms);
ClientOption WithMinCwnd(uint32_t bytes);
ClientOption WithFastRtxWnd(uint32_t bytes);
ClientOption WithCwndCAStep(uint32_t bytes);
ClientOption WithLossTolerant(bool on);
ClientOption WithCongestionControl(std::string name);
ClientOption WithHOLDuplicate(bool on);
ClientOption WithRTOMin(double ms);
ClientOption WithPorts(uint16_t source, uint16_t destination);
ClientOption WithPassive(bool on);
ClientOption WithSNAP(std::vector<uint8_t> local_init, std::vector<uint8_t> remote_init);

// Defaults, the options in order (the first error wins), defaults again; fails without a
// connection unless `need_conn` is false (the out-of-band token needs none).
base::Result<Config> buildClientConfig(const std::vector<ClientOption>& options,
                                       bool need_conn = true);

}  // namespace vantrel::sctp
