#include "rtc/sctp/config.h"

namespace vantrel::sctp {

using base::Error;

Error validateMTU(uint32_t mtu) {
  if (mtu == 0) return errZeroMTUOption;
  // Room for the common header and an I-DATA chunk header, and at least 4 bytes of data.
  if (mtu < 32 || ((mtu - 32) & ~uint32_t{3}) < 4) return errMTUTooSmallOption;
  return {};
}

ClientOption::ClientOption(const Config& c)
    : fn_([c](Config& into) { return c.applyClient(into); }) {}

Error Config::applyClient(Config& into) const {
  if (LoggerFactory) into.LoggerFactory = LoggerFactory;
  if (!Name.empty()) into.Name = Name;
  if (NetConn) into.NetConn = NetConn;
  if (clock) into.clock = clock;
  into.BlockWrite = BlockWrite;
  into.EnableZeroChecksum = EnableZeroChecksum;
  if (MTU != 0) {
    if (validateMTU(MTU)) return errMTUTooSmallOption;
    into.MTU = MTU;
  }
  if (MaxReceiveBufferSize != 0) into.MaxReceiveBufferSize = MaxReceiveBufferSize;
  if (MaxMessageSize != 0) into.MaxMessageSize = MaxMessageSize;
  if (maxReassemblyQueueEntries != 0) into.maxReassemblyQueueEntries = maxReassemblyQueueEntries;
  if (RTOMax != 0) into.RTOMax = RTOMax;
  if (MinCwnd != 0) into.MinCwnd = MinCwnd;
  if (FastRtxWnd != 0) into.FastRtxWnd = FastRtxWnd;
  if (CwndCAStep != 0) into.CwndCAStep = CwndCAStep;
  if (LossTolerant) into.LossTolerant = true;
  if (HOLDuplicate) into.HOLDuplicate = true;
  if (!CongestionControl.empty()) into.CongestionControl = CongestionControl;
  if (RTOMin != 0) into.RTOMin = RTOMin;
  if (SourcePort != 0) into.SourcePort = SourcePort;
  if (DestinationPort != 0) into.DestinationPort = DestinationPort;
  if (Passive) into.Passive = true;
  into.rack = rack;
  InterleavingSettings fresh;
  if (interleaving) {
    fresh.newStreamScheduler = interleaving->newStreamScheduler;
    if (!interleaving->wfqWeights.empty()) fresh.wfqWeights = interleaving->wfqWeights;
  }
  into.interleaving = std::move(fresh);
  if (enableInterleavingSet) {
    into.enableInterleaving = enableInterleaving;
    into.enableInterleavingSet = true;
  }
  into.snapConfig = snapConfig;
  return {};
}

void Config::applyDefaults() {
  if (!LoggerFactory) {
    LoggerFactory = std::make_shared<base::LoggerFactory>(base::StderrSink(), base::LogLevel::kWarn);
  }
  if (MaxReceiveBufferSize == 0) MaxReceiveBufferSize = 1048576;
  if (MaxMessageSize == 0) MaxMessageSize = 65536;
  if (MTU == 0) MTU = 1191;
  if (!enableInterleavingSet) enableInterleaving = true;
  if (!interleaving) interleaving.emplace();
  // The pending queue fills in its weighted-fair-queueing factory where none is given.
  if (!clock) clock = &base::RealClock();
}

namespace {

ClientOption Set(std::function<Error(Config&)> fn) { return ClientOption(std::move(fn)); }

}  // namespace

ClientOption WithNetConn(std::shared_ptr<base::net::Conn> conn) {
  return Set([conn](Config& c) -> Error {
    if (!conn) return errNilNetConn;
    c.NetConn = conn;
    return {};
  });
}
ClientOption WithLoggerFactory(std::shared_ptr<base::LoggerFactory> factory) {
  return Set([factory](Config& c) -> Error {
    if (!factory) return errNilLoggerFactory;
    c.LoggerFactory = factory;
    return {};
  });
}
ClientOption WithMTU(uint32_t mtu) {
  return Set([mtu](Config& c) -> Error {
    if (Error err = validateMTU(mtu)) return err;
    c.MTU = mtu;
    return {};
  });
}
ClientOption WithMaxMessageSize(uint32_t size) {
  return Set([size](Config& c) -> Error {
    if (size == 0) return errZeroMaxMessageSize;
    c.MaxMessageSize = size;
    return {};
  });
}
ClientOption WithMaxReceiveBufferSize(uint32_t size) {
  return Set([size](Config& c) -> Error {
    if (size == 0) return errZeroMaxReceiveBufferOption;
    c.MaxReceiveBufferSize = size;
    return {};
  });
}
ClientOption WithEnableZeroChecksum(bool on) {
  return Set([on](Config& c) -> Error {
    c.EnableZeroChecksum = on;
    return {};
  });
}
ClientOption WithBlockWrite(bool on) {
  return Set([on](Config& c) -> Error {
    c.BlockWrite = on;
    return {};
  });
}
ClientOption WithRTOMax(double ms) {
  return Set([ms](Config& c) -> Error {
    if (!(ms > 0)) return errInvalidRTOMax;
    c.RTOMax = ms;
    return {};
  });
}
ClientOption WithMinCwnd(uint32_t bytes) {
  return Set([bytes](Config& c) -> Error {
    c.MinCwnd = bytes;
    return {};
  });
}
ClientOption WithFastRtxWnd(uint32_t bytes) {
  return Set([bytes](Config& c) -> Error {
    c.FastRtxWnd = bytes;
    return {};
  });
}
ClientOption WithCwndCAStep(uint32_t bytes) {
  return Set([bytes](Config& c) -> Error {
    c.CwndCAStep = bytes;
    return {};
  });
}
ClientOption WithLossTolerant(bool on) {
  return Set([on](Config& c) -> Error {
    c.LossTolerant = on;
    return {};
  });
}
ClientOption WithCongestionControl(std::string name) {
  return Set([name](Config& c) -> Error {
    c.CongestionControl = name;
    return {};
  });
}
ClientOption WithHOLDuplicate(bool on) {
  return Set([on](Config& c) -> Error {
    c.HOLDuplicate = on;
    return {};
  });
}
ClientOption WithRTOMin(double ms) {
  return Set([ms](Config& c) -> Error {
    c.RTOMin = ms;
    return {};
  });
}
ClientOption WithPorts(uint16_t source, uint16_t destination) {
  return Set([source, destination](Config& c) -> Error {
    c.SourcePort = source;
    c.DestinationPort = destination;
    return {};
  });
}
ClientOption WithPassive(bool on) {
  return Set([on](Config& c) -> Error {
    c.Passive = on;
    return {};
  });
}
ClientOption WithSNAP(std::vector<uint8_t> local_init, std::vector<uint8_t> remote_init) {
  return Set([local_init, remote_init](Config& c) -> Error {
    if (local_init.empty() || remote_init.empty()) return errInvalidSnapToken;
    c.snapConfig = SnapConfig{local_init, remote_init};
    return {};
  });
}

base::Result<Config> buildClientConfig(const std::vector<ClientOption>& options, bool need_conn) {
  Config c;
  c.applyDefaults();
  for (const ClientOption& o : options) {
    if (!o) continue;
    if (Error err = o.applyClient(c)) return base::Fail(err);
  }
  c.applyDefaults();
  if (need_conn && !c.NetConn) return base::Fail(errNilNetConn);
  return c;
}

}  // namespace vantrel::sctp
