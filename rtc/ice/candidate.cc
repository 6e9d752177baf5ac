#include "rtc/ice/candidate.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/clock.h"
#include "base/format.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/random.h"
#include "base/text.h"
#include "rtc/ice/packet_buffer.h"
#include "rtc/ice/pair.h"
#include "rtc/stun/attributes.h"

namespace vantrel::ice {

using base::net::IP;

namespace {

// Datagrams one read of a candidate's socket takes at most.
constexpr size_t kReadBatch = 16;
// The most a socket with UDP GRO hands over in one read: the kernel coalesces a sender's run of
// datagrams up to the largest UDP payload.
constexpr size_t kGROReadSize = 65536;
// The kernel's receive buffer asked for a candidate's socket. A peer sends in bursts (a batch
// of records in one system call); the default (about 200 KB, some 90 full-size datagrams on
// Linux's accounting) overflows under a burst, and every datagram lost there costs the
// association a retransmission and half its congestion window.
constexpr int kSocketReadBuffer = 4 << 20;

thread_local bool t_on_receive_task = false;

}  // namespace

bool OnCandidateReceiveTask() { return t_on_receive_task; }

Result<size_t> CandidateAgent::WriteBatchToBuffer(std::span<const std::span<const uint8_t>> pkts) {
  size_t in = 0;
  for (const auto& p : pkts) {
    auto n = WriteToBuffer(p);
    if (!n && !base::Is(n.error(), kErrBufferFull)) return n;
    if (n) ++in;
  }
  return in;
}

Candidate::~Candidate() {
  if (cancel_) cancel_();
}

base::Time Candidate::LastSent() const { return last_sent_.Load(); }
base::Time Candidate::LastReceived() const { return last_received_.Load(); }

void Candidate::seen(bool outbound, base::Time now) {
  (outbound ? last_sent_ : last_received_).Store(now);
}

void Candidate::copyActivityFrom(const Candidate& old) {
  if (LastReceived().IsZero() && !old.LastReceived().IsZero()) {
    last_received_.Store(old.LastReceived());
  }
  if (LastSent().IsZero() && !old.LastSent().IsZero()) last_sent_.Store(old.LastSent());
}

std::string Candidate::Foundation() const {
  if (!foundation_override_.empty()) return foundation_override_;
  std::string joined;
  joined.append(ice::String(candidate_type_)).append(address_).append(ice::String(network_type_));
  const uint32_t crc = stun::CRC32(
      std::span(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
  return std::to_string(crc);
}

uint16_t Candidate::LocalPreference() const {
  if (candidate_type_ == CandidateType::kRelay) return relay_local_preference_;
  if (!IsTCP(network_type_)) return 0xFFFF;
  int direction = 0;
  switch (candidate_type_) {
    case CandidateType::kHost:
      switch (tcp_type_) {
        case TCPType::kActive: direction = 6; break;
        case TCPType::kPassive: direction = 4; break;
        case TCPType::kSimultaneousOpen: direction = 2; break;
        default: break;
      }
      break;
    case CandidateType::kServerReflexive:
    case CandidateType::kPeerReflexive:
      switch (tcp_type_) {
        case TCPType::kActive: direction = 4; break;
        case TCPType::kPassive: direction = 2; break;
        case TCPType::kSimultaneousOpen: direction = 6; break;
        default: break;
      }
      break;
    default: break;
  }
  return static_cast<uint16_t>(direction * 8192 + 8191);
}

uint32_t Candidate::Priority() const {
  if (priority_override_ != 0) return priority_override_;
  uint8_t type_pref = static_cast<uint8_t>(Preference(candidate_type_));
  if (type_pref != 0 && IsTCP(network_type_)) {
    uint8_t offset = kDefaultTCPPriorityOffset;
    if (auto a = agent_.lock()) offset = a->TCPPriorityOffset();
    type_pref = static_cast<uint8_t>(type_pref - offset);
  }
  const uint32_t component_term = static_cast<uint16_t>(256 - component_);
  return (uint32_t{type_pref} << 24) + (uint32_t{LocalPreference()} << 8) + component_term;
}

bool Candidate::transportAddressEqual(const Candidate& o) const {
  if (resolved_.has_value() != o.resolved_.has_value()) return false;
  if (resolved_ && !addrEqual(*resolved_, *o.resolved_)) return false;
  return network_type_ == o.network_type_ && address_ == o.address_ && port_ == o.port_ &&
         tcp_type_ == o.tcp_type_;
}

bool Candidate::Equal(const Candidate& o) const {
  return transportAddressEqual(o) && candidate_type_ == o.candidate_type_ && related_ == o.related_;
}

std::string Candidate::String() const {
  std::string addr = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return base::Sprintf("%s %s %s:%d%s (resolved: %s)", ice::String(network_type_),
                       ice::String(candidate_type_), addr, port_,
                       related_ ? related_->String() : std::string(),
                       resolved_ ? resolved_->String() : std::string("<nil>"));
}

std::vector<CandidateExtension> Candidate::Extensions() const {
  std::vector<CandidateExtension> out;
  out.reserve(extensions_.size() + 1);
  if (tcp_type_ != TCPType::kUnspecified) {
    out.push_back({"tcptype", std::string(ice::String(tcp_type_))});
  }
  out.insert(out.end(), extensions_.begin(), extensions_.end());
  return out;
}

std::optional<CandidateExtension> Candidate::GetExtension(std::string_view key) const {
  for (const auto& e : extensions_) {
    if (e.key == key) return e;
  }
  if (key == "tcptype" && tcp_type_ != TCPType::kUnspecified) {
    return CandidateExtension{std::string(key), std::string(ice::String(tcp_type_))};
  }
  return std::nullopt;
}

Error Candidate::AddExtension(CandidateExtension ext) {
  if (ext.key == "tcptype") {
    const TCPType t = NewTCPType(ext.value);
    if (t == TCPType::kUnspecified) {
      return base::Errorf("%w: invalid or unsupported TCPtype %s", errParseTCPType, ext.value);
    }
    tcp_type_ = t;
    return {};
  }
  if (ext.key.empty()) return base::Errorf("%w: key is empty", errParseExtension);
  for (auto& e : extensions_) {
    if (e.key == ext.key) {
      e.value = std::move(ext.value);
      return {};
    }
  }
  extensions_.push_back(std::move(ext));
  return {};
}

Error Candidate::setIPAddr(const IP& ip) {
  auto t = determineNetworkType(network_, ip);
  if (!t) return t.error();
  network_type_ = *t;
  resolved_ = createAddr(*t, ip, static_cast<uint16_t>(port_));
  return {};
}

Result<NetworkType> determineNetworkType(std::string_view network, const IP& ip) {
  const bool v4 = ip.Unmap().Is4();
  const std::string n = base::text::ToLower(network);
  if (n.starts_with("udp")) return v4 ? NetworkType::kUDP4 : NetworkType::kUDP6;
  if (n.starts_with("tcp")) return v4 ? NetworkType::kTCP4 : NetworkType::kTCP6;
  return base::Fail(base::Errorf("%w from %s %s", ErrDetermineNetworkType, network, ip.String()));
}

std::string generateCandidateID() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::string id = "candidate:";
  for (int i = 0; i < 32; ++i) id += kAlphabet[base::RandIntn(kAlphabet.size())];
  return id;
}

namespace {

// Parses an IP literal as the address of a candidate ("fe80::1%eth0" keeps its zone).
Result<IP> ParseCandidateIP(const std::string& address) { return IP::Parse(address); }

// The server-reflexive and relay resolved address: always UDP, whatever the network type.
NetAddr UDPAddr(const IP& ip, int port) { return NetAddr::UDP(ip, static_cast<uint16_t>(port)); }

}  // namespace

Result<std::shared_ptr<CandidateHost>> NewCandidateHost(const CandidateHostConfig& c) {
  std::shared_ptr<CandidateHost> h(new CandidateHost());
  h->id_ = c.CandidateID.empty() ? generateCandidateID() : c.CandidateID;
  h->candidate_type_ = CandidateType::kHost;
  h->address_ = c.Address;
  h->component_ = c.Component;
  h->port_ = c.Port;
  h->tcp_type_ = c.TCPType;
  h->foundation_override_ = c.Foundation;
  h->priority_override_ = c.Priority;
  h->is_location_tracked_ = c.IsLocationTracked;
  h->network_ = c.Network;
  if (c.Address.ends_with(".local") || c.Address.ends_with(".invalid")) {
    h->network_type_ = NetworkType::kUDP4;
    return h;
  }
  auto ip = ParseCandidateIP(c.Address);
  if (!ip) return base::Fail(ip.error());
  if (Error err = h->setIPAddr(*ip)) return base::Fail(err);
  return h;
}

Error Candidate::FillReflexive(const std::string& id, const std::string& network,
                               const std::string& address, int port, uint16_t component,
                               uint32_t priority, const std::string& foundation,
                               const std::string& rel_addr, int rel_port, CandidateType type,
                               bool tcp_addr) {
  auto ip = ParseCandidateIP(address);
  if (!ip) return ip.error();
  auto t = determineNetworkType(network, *ip);
  if (!t) return t.error();
  id_ = id.empty() ? generateCandidateID() : id;
  network_type_ = *t;
  candidate_type_ = type;
  address_ = address;
  port_ = port;
  component_ = component;
  foundation_override_ = foundation;
  priority_override_ = priority;
  resolved_ = tcp_addr ? createAddr(*t, *ip, static_cast<uint16_t>(port)) : UDPAddr(*ip, port);
  related_ = CandidateRelatedAddress{rel_addr, rel_port};
  return {};
}

Result<std::shared_ptr<CandidateServerReflexive>> NewCandidateServerReflexive(
    const CandidateServerReflexiveConfig& c) {
  std::shared_ptr<CandidateServerReflexive> s(new CandidateServerReflexive());
  if (Error err = s->FillReflexive(c.CandidateID, c.Network, c.Address, c.Port, c.Component,
                                   c.Priority, c.Foundation, c.RelAddr, c.RelPort,
                                   CandidateType::kServerReflexive, false)) {
    return base::Fail(err);
  }
  return s;
}

Result<std::shared_ptr<CandidatePeerReflexive>> NewCandidatePeerReflexive(
    const CandidatePeerReflexiveConfig& c) {
  std::shared_ptr<CandidatePeerReflexive> p(new CandidatePeerReflexive());
  if (Error err = p->FillReflexive(c.CandidateID, c.Network, c.Address, c.Port, c.Component,
                                   c.Priority, c.Foundation, c.RelAddr, c.RelPort,
                                   CandidateType::kPeerReflexive, true)) {
    return base::Fail(err);
  }
  return p;
}

Result<std::shared_ptr<CandidateRelay>> NewCandidateRelay(const CandidateRelayConfig& c) {
  std::shared_ptr<CandidateRelay> r(new CandidateRelay());
  if (Error err = r->FillReflexive(c.CandidateID, c.Network, c.Address, c.Port, c.Component,
                                   c.Priority, c.Foundation, c.RelAddr, c.RelPort,
                                   CandidateType::kRelay, false)) {
    return base::Fail(err);
  }
  if (c.RelayProtocol == "tls") {
    r->relay_local_preference_ = 0;
  } else if (c.RelayProtocol == "tcp") {
    r->relay_local_preference_ = 1;
  } else if (c.RelayProtocol == "dtls") {
    r->relay_local_preference_ = 2;
  } else {
    r->relay_local_preference_ = 3;
  }
  r->relay_protocol_ = c.RelayProtocol;
  r->on_close_ = c.OnClose;
  return r;
}

Error CandidateRelay::close() {
  Error err = Candidate::close();
  std::function<Error()> action;
  {
    std::lock_guard lk(on_close_mu_);
    action = std::move(on_close_);
    on_close_ = nullptr;
  }
  if (action) return action();
  return err;
}

// --- I/O
// ------------------------------------------------------------------------------------------

void Candidate::start(const std::shared_ptr<CandidateAgent>& agent,
                      std::shared_ptr<base::net::PacketConn> conn,
                      std::shared_ptr<base::Signal> agent_started) {
  {
    std::lock_guard lk(io_mu_);
    if (started_.load()) {
      agent->Log().Warnf("Can't start already started candidateBase");
      return;
    }
    agent_ = agent;
    clock_ = &agent->GetClock();
    conn_ = std::move(conn);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    started_.store(true);
  }
  // Sockets that cannot set it (TCP framing, relays) keep what they have.
  (void)conn_->SetReadBuffer(kSocketReadBuffer);
  agent->RegisterStartedCandidate(shared_from_this());
  auto self = shared_from_this();
  base::Go("ice candidate recv", [self, agent_started] { self->recvLoop(agent_started); });
}

void Candidate::recvLoop(std::shared_ptr<base::Signal> agent_started) {
  const bool started =
      base::Select({base::OnSignal(*agent_started), base::OnDone(ctx_)}) == 0 && !agent_.expired();
  // Where the socket takes UDP GRO, the kernel hands a sender's run of datagrams (a peer's GSO
  // send, whole on loopback) over as one read, split here by its segment size: one pass through
  // the stack for the run instead of one each.
  if (started) gro_ = !conn_->SetGRO(true);
  std::shared_ptr<base::net::ParkingReader> reader;
  {
    std::lock_guard lk(io_mu_);
    // An abort closes conn_ before it looks for the reader under io_mu_: a reader made after
    // that finds the connection closed and ends by itself.
    if (!started || ctx_.Done().Raised()) {
      closed_.Raise();
      return;
    }
    // Between bursts (a tunnel that is up and idle hears a keepalive now and then, and a pair
    // that was not chosen hears nothing) the candidate holds no thread and no read buffers.
    // The reader holds the candidate weakly: a candidate dropped while its reader is parked
    // takes the reader (and its watch) with it.
    std::weak_ptr<Candidate> weak = weak_from_this();
    reader_ = base::net::ParkingReader::New(
        "ice candidate recv", conn_,
        [weak](base::net::ParkingReader& reader) {
          auto self = weak.lock();
          return self && self->recvTurn(reader);
        },
        [weak] {
          if (auto self = weak.lock()) self->closed_.Raise();
        });
    reader = reader_;
  }
  // The first turn reads on this task.
  reader->Run();
}

bool Candidate::recvTurn(base::net::ParkingReader& reader) {
  auto agent = agent_.lock();
  if (!agent) return false;
  t_on_receive_task = true;
  // Datagrams are read in batches (one recvmmsg where the socket can) and the data among them
  // goes to the agent's queue in one hand-over, so the reader on the far side of the queue wakes
  // once per batch rather than once per packet.
  const size_t slot = gro_ ? kGROReadSize : receiveMTU;
  // Left uninitialised: only what reads fill is ever touched.
  auto space = std::make_unique_for_overwrite<uint8_t[]>(kReadBatch * slot);
  std::vector<base::net::PacketConn::Message> msgs(kReadBatch);
  for (size_t i = 0; i < kReadBatch; ++i) {
    msgs[i].buf = std::span<uint8_t>(space.get() + i * slot, slot);
  }
  std::vector<std::span<const uint8_t>> data;
  data.reserve(kReadBatch);
  // STUN messages read together go to the agent's loop in one task: while a tunnel opens the
  // checks arrive in bursts, and a task each made every one wait for this thread's wake-up
  // after the one before.
  std::vector<InboundSTUN> stun_in;
  auto flush_stun = [&] {
    if (stun_in.empty()) return;
    handleInboundSTUN(stun_in);
    stun_in.clear();
  };
  reader.Begin();
  for (;;) {
    if (!reader.Ready()) return true;
    auto got = conn_->ReadBatch(msgs);
    if (!got && (base::Is(got.error(), base::net::kErrTruncated) ||
                 base::Is(got.error(), kErrShortBuffer))) {
      // A packet too large for any ICE packet (a datagram, or a frame over TCP) is dropped; it
      // must not end the reading.
      agent->Log().Debugf("Discarded a datagram larger than %d bytes on %s", receiveMTU, String());
      continue;
    }
    if (!got) {
      const Error& err = got.error();
      // An abort sets a deadline in the past to break the read loose: that is no failure.
      const bool aborted = ctx_.Done().Raised();
      if (!aborted) {
        const auto after = reader.Idle(err);
        if (after == base::net::ParkingReader::After::kPark) return true;
        if (after == base::net::ParkingReader::After::kReadOn) continue;
      }
      if (!aborted && !base::Is(err, base::kEOF) && !base::Is(err, base::net::kErrClosed)) {
        agent->Log().Warnf("Failed to read from candidate %s: %v", String(), err);
      }
      return false;
    }
    reader.Got();
    data.clear();
    size_t data_bytes = 0;
    for (size_t i = 0; i < *got; ++i) {
      const auto& m = msgs[i];
      // A single datagram longer than any ICE packet is dropped, as a read of receiveMTU
      // bytes would; coalesced segments are each shorter than the path's MTU.
      if (m.truncated || (m.segment_size == 0 && m.n > receiveMTU)) {
        agent->Log().Debugf("Discarded a datagram larger than %d bytes on %s", receiveMTU,
                            String());
        continue;
      }
      NetAddr src = createAddr(network_type_, m.addr.Addr().Unmap(), m.addr.Port());
      const std::span<const uint8_t> read(m.buf.data(), m.n);
      // The segments of one read share their source: its data is checked against the remote
      // candidates once for them all. STUN messages are handled each on its own.
      std::optional<bool> data_valid;
      auto take = [&](std::span<const uint8_t> p) {
        if (stun::IsMessage(p)) {
          InboundSTUN& in = stun_in.emplace_back();
          if (Error err = in.m.Decode(p)) {
            agent->Log().Warnf("Failed to handle decode ICE from %s to %s: %v",
                               resolved_ ? resolved_->String() : std::string("<nil>"),
                               src.String(), err);
            stun_in.pop_back();
            return;
          }
          in.src = src;
          return;
        }
        // The STUN messages before a data packet are handled first: one of them may be what
        // makes its sender a known remote candidate.
        flush_stun();
        if (!data_valid) data_valid = handleInboundPacket(src);
        if (!*data_valid) return;
        data.push_back(p);
        data_bytes += p.size();
      };
      if (m.segment_size == 0) {
        take(read);
        continue;
      }
      for (size_t at = 0; at < read.size(); at += m.segment_size) {
        take(read.subspan(at, std::min(m.segment_size, read.size() - at)));
      }
    }
    flush_stun();
    if (data.empty()) continue;
    auto in = agent->WriteBatchToBuffer(data);
    if (!in) {
      agent->Log().Warnf("Failed to write packet: %s", in.error());
      continue;
    }
    if (*in < data.size()) {
      agent->Log().Warnf("Failed to write packet: %s", Error(kErrBufferFull));
    }
    if (*in > 0 && data_bytes > 0) {
      if (auto pair = agent->SelectedPair()) {
        uint64_t count = 0;
        for (const auto& p : data) count += !p.empty();
        pair->UpdatePacketsReceived(count, data_bytes, clock_->Now());
      }
    }
  }
}

void Candidate::handleInboundSTUN(std::vector<InboundSTUN>& batch) {
  auto agent = agent_.lock();
  if (!agent) return;
  auto self = shared_from_this();
  Error err = agent->TaskLoop()->Run(ctx_, [&](const base::Context&) {
    for (InboundSTUN& in : batch) agent->HandleInbound(in.m, self, in.src);
  });
  // Work given up because this candidate was aborted reports the candidate's own error, which
  // stays empty while this receive task runs.
  if (base::Is(err, base::kCanceled)) err = Err();
  if (err) agent->Log().Warnf("Failed to handle message: %v", err);
}

bool Candidate::handleInboundPacket(const NetAddr& src) {
  auto agent = agent_.lock();
  if (!agent) return false;
  auto self = shared_from_this();
  const AddrPortKey key = toAddrPort(src);
  if (auto remote = validateSTUNTrafficCache(key)) {
    remote->seen(false, clock_->Now());
  } else {
    std::shared_ptr<Candidate> found;
    Error err = agent->TaskLoop()->Run(ctx_, [&](const base::Context&) {
      found = agent->ValidateNonSTUNTraffic(self, src);
    });
    if (base::Is(err, base::kCanceled)) err = Err();
    if (err) agent->Log().Warnf("Failed to validate remote candidate: %v", err);
    if (!found) {
      agent->Log().Warnf("Discarded message from %s, not a valid remote candidate", src.String());
      return false;
    }
    addRemoteCandidateCache(key, found);
  }
  return true;
}

std::shared_ptr<Candidate> Candidate::validateSTUNTrafficCache(const AddrPortKey& key) {
  std::shared_lock lk(cache_mu_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

void Candidate::addRemoteCandidateCache(const AddrPortKey& key,
                                        const std::shared_ptr<Candidate>& remote) {
  std::unique_lock lk(cache_mu_);
  cache_.try_emplace(key, remote);
}

void Candidate::replaceRemoteCandidateCacheValues(const std::shared_ptr<Candidate>& old_remote,
                                                  const std::shared_ptr<Candidate>& new_remote) {
  std::unique_lock lk(cache_mu_);
  for (auto& [k, v] : cache_) {
    if (v == old_remote) v = new_remote;
  }
}

size_t Candidate::RemoteCacheSize() const {
  std::shared_lock lk(cache_mu_);
  return cache_.size();
}

Result<size_t> Candidate::writeTo(std::span<const uint8_t> p, const Candidate& dst) {
  std::shared_ptr<base::net::PacketConn> conn;
  base::Clock* clock;
  {
    std::lock_guard lk(io_mu_);
    conn = conn_;
    clock = clock_;
  }
  if (!conn || !dst.resolved_) return base::Fail(base::kErrClosedPipe);
  Error err = conn->WriteTo(p, dst.resolved_->AddrPort());
  if (!err) {
    seen(true, clock->Now());
    return p.size();
  }
  if (base::Is(err, base::kErrClosedPipe)) return base::Fail(err);
  if (auto agent = agent_.lock()) agent->Log().Infof("Failed to send packet: %v", err);
  return size_t{0};
}

Result<size_t> Candidate::writeBatchTo(std::span<const std::span<const uint8_t>> pkts,
                                       const Candidate& dst) {
  std::shared_ptr<base::net::PacketConn> conn;
  base::Clock* clock;
  {
    std::lock_guard lk(io_mu_);
    conn = conn_;
    clock = clock_;
  }
  if (!conn || !dst.resolved_) return base::Fail(base::kErrClosedPipe);
  const base::net::AddrPort to = dst.resolved_->AddrPort();
  // A run of datagrams of one size lying end to end in memory (a DTLS batch's records do), the
  // last possibly shorter, goes to a UDP socket as one message of segments, which it sends with
  // UDP GSO where the kernel can: one pass through the stack for the run instead of one each.
  const bool segments = dynamic_cast<base::net::UDPConn*>(conn.get()) != nullptr;
  std::vector<base::net::PacketConn::Message> msgs;
  msgs.reserve(pkts.size());
  size_t bytes = 0;
  for (size_t i = 0; i < pkts.size();) {
    const std::span<const uint8_t> first = pkts[i];
    size_t len = first.size();
    size_t j = i + 1;
    while (segments && !first.empty() && j < pkts.size() && !pkts[j].empty() &&
           pkts[j].size() <= first.size() && pkts[j].data() == first.data() + len) {
      len += pkts[j].size();
      if (pkts[j++].size() < first.size()) break;  // a shorter datagram ends the run
    }
    base::net::PacketConn::Message m;
    // WriteBatch only reads what buf points at.
    m.buf = std::span<uint8_t>(const_cast<uint8_t*>(first.data()), len);
    m.addr = to;
    m.segment_size = j - i > 1 ? first.size() : 0;
    msgs.push_back(m);
    bytes += len;
    i = j;
  }
  Error err = conn->WriteBatch(msgs);
  if (!err) {
    seen(true, clock->Now());
    return bytes;
  }
  if (base::Is(err, base::kErrClosedPipe)) return base::Fail(err);
  if (auto agent = agent_.lock()) agent->Log().Infof("Failed to send packet: %v", err);
  return size_t{0};
}

Error Candidate::abortIO() {
  if (!started_.load()) return {};
  abort_once_.Do([&] {
    cancel_();
    std::shared_ptr<base::net::PacketConn> conn;
    {
      std::lock_guard lk(io_mu_);
      conn = conn_;
    }
    const auto now = base::RealClock().Now();
    Error err = conn->SetDeadline(now);
    if (auto* wa = dynamic_cast<WriteAborter*>(conn.get())) {
      Error e = wa->AbortWrite();
      if (!err) err = e;
    }
    Error e = conn->Close();
    if (!err) err = e;
    abort_err_ = err;
    std::shared_ptr<base::net::ParkingReader> reader;
    {
      std::lock_guard lk(io_mu_);
      reader = reader_;
    }
    if (reader) reader->Stop();
  });
  return abort_err_;
}

Error Candidate::close() {
  if (!started_.load()) return {};
  Error err = abortIO();
  closed_.Wait();
  if (auto agent = agent_.lock()) agent->UnregisterStartedCandidate(this);
  return err;
}

Error Candidate::setWriteDeadline(base::Time t) {
  std::shared_ptr<base::net::PacketConn> conn;
  {
    std::lock_guard lk(io_mu_);
    conn = conn_;
  }
  if (!conn) return {};
  return conn->SetWriteDeadline(t);
}

Error Candidate::Err() const {
  return closed_.Raised() ? ErrRunCanceled : Error();
}

}  // namespace vantrel::ice
