// Candidate gathering: the driver that runs the host, server-reflexive and relay gatherers in
// parallel and signals the end of gathering, the optional address watch of the continual mode,
// and the host and server-reflexive gatherers themselves.
#include "rtc/ice/gather.h"

#include <set>
#include <tuple>

#include "base/sync.h"
#include "base/task.h"
#include "rtc/ice/active_tcp.h"
#include "rtc/ice/agent.h"
#include "rtc/stun/client.h"

namespace vantrel::ice {

namespace {

std::string networkName(NetworkType t) {
  switch (t) {
    case NetworkType::kUDP4:
      return "udp4";
    case NetworkType::kUDP6:
      return "udp6";
    default:
      return ErrUnknownType.Message();
  }
}

// Whether the URL's server can be asked for a mapped address over UDP (a turn server can).
bool servesSrflx(const stun::URI& u) {
  return urlTransport(u) == stun::ProtoType::kUDP &&
         (u.scheme == stun::SchemeType::kSTUN || u.scheme == stun::SchemeType::kTURN);
}

std::optional<base::net::AddrPort> udpAddr(const base::net::Addr& a) {
  if (a.network != "udp") return std::nullopt;
  return a.IPPort();
}

std::optional<base::net::AddrPort> tcpAddr(const base::net::Addr& a) {
  if (a.network != "tcp") return std::nullopt;
  return a.IPPort();
}

// The STUN server's address on the network, or nothing (logged) when it does not resolve or is
// location-tracked.
std::optional<base::net::AddrPort> resolveStunServer(const stdnet::Net& net,
                                                     const base::Logger& log,
                                                     const std::string& network,
                                                     const stun::URI& url) {
  const std::string host_port = hostPort(url);
  auto server = net.ResolveUDPAddr(network, host_port);
  if (!server) {
    log.Debugf("Failed to resolve STUN host: %s %s: %v", network, host_port, server.error());
    return std::nullopt;
  }
  if (shouldFilterLocationTracked(rawIP(server->Addr()))) {
    log.Warnf("STUN host %s is somehow filtered for location tracking reasons", host_port);
    return std::nullopt;
  }
  return *server;
}

// A server-reflexive candidate of the mapped address, with the local address as related one.
Result<std::shared_ptr<CandidateServerReflexive>> newSrflx(const std::string& network,
                                                           const base::net::AddrPort& mapped,
                                                           const base::net::AddrPort& rel) {
  CandidateServerReflexiveConfig sc;
  sc.Network = network;
  sc.Address = mapped.Addr().String();
  sc.Port = mapped.Port();
  sc.Component = ComponentRTP;
  sc.RelAddr = rel.Addr().String();
  sc.RelPort = rel.Port();
  return NewCandidateServerReflexive(sc);
}

// A server-reflexive address that is unspecified (a broken STUN server's answer, or the wildcard
// address of a socket that no rewrite rule mapped) reaches nobody: it is not announced.
constexpr const char* kUnspecifiedSrflx =
    "Server reflexive address %s is unspecified; no candidate is made";

void joinAll(std::vector<base::TaskHandle>& tasks) {
  for (auto& t : tasks) t.Join();
  tasks.clear();
}

}  // namespace

stun::ProtoType urlTransport(const stun::URI& u) {
  if (u.proto != stun::ProtoType::kUnknown) return u.proto;
  switch (u.scheme) {
    case stun::SchemeType::kSTUN:
    case stun::SchemeType::kTURN:
      return stun::ProtoType::kUDP;
    case stun::SchemeType::kSTUNS:
    case stun::SchemeType::kTURNS:
      return stun::ProtoType::kTCP;
    default:
      return stun::ProtoType::kUnknown;
  }
}

std::string hostPort(const stun::URI& u) {
  const std::string port = std::to_string(u.port);
  if (u.host.find(':') != std::string::npos) return "[" + u.host + "]:" + port;
  return u.host + ":" + port;
}

bool shouldFilterLocationTrackedIP(const base::net::IP& ip) {
  if (!ip.IsValid() || ip.Is4()) return false;
  if (ip.Is4In6()) {
    const auto b = ip.As4();
    return (b[0] == 169 && b[1] == 254) || (b[0] == 224 && b[1] == 0 && b[2] == 0);
  }
  const auto& b = ip.Bytes16();
  const bool link_local_unicast = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  const bool link_local_multicast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;
  return link_local_unicast || link_local_multicast;
}

bool shouldFilterLocationTracked(std::span<const uint8_t> ip) {
  if (ip.size() != 16) return false;
  std::array<uint8_t, 16> b{};
  std::copy(ip.begin(), ip.end(), b.begin());
  return shouldFilterLocationTrackedIP(base::net::IP::V6(b));
}

std::vector<uint8_t> rawIP(const base::net::IP& ip) {
  if (ip.Is4()) {
    const auto b = ip.As4();
    return {b.begin(), b.end()};
  }
  if (ip.Is6()) return {ip.Bytes16().begin(), ip.Bytes16().end()};
  return {};
}

std::string findIfaceForIP(const std::vector<ifaceAddr>& addrs, const base::net::IP& ip) {
  if (!ip.IsValid()) return "";
  const std::string text = ip.String();
  for (const auto& a : addrs) {
    if (a.addr.String() == text) return a.iface;
  }
  return "";
}

std::vector<base::net::IP> appendHostMappedAddrs(std::vector<base::net::IP> list,
                                                 const std::vector<base::net::IP>& external,
                                                 const base::net::IP& local,
                                                 const base::Logger& log) {
  for (const auto& ip : external) {
    if (!ip.IsValid()) {
      log.Warnf("Failed to convert mapped external IP to address for %s", local);
      continue;
    }
    list.push_back(ip.Unmap());
  }
  return list;
}

base::Result<stun::XORMappedAddress> getXORMappedAddr(const base::Context& ctx,
                                                      UniversalUDPMux& mux,
                                                      const base::net::AddrPort& server,
                                                      base::Duration deadline) {
  if (auto* c = dynamic_cast<contextXORMappedAddrGetter*>(&mux)) {
    return c->GetXORMappedAddrContext(ctx, server, deadline);
  }
  if (base::Error err = ctx.Err()) return base::Fail(err);
  return mux.GetXORMappedAddr(server, deadline);
}

// --- The driver --------------------------------------------------------------------------------

Error Agent::GatherCandidates() {
  Error refused;
  Error err = loop_->Run(loop_->Context(), [&](const base::Context&) {
    if (gathering_state_ != GatheringState::kNew) {
      refused = ErrMultipleGatherAttempted;
      return;
    }
    if (!handlers_->candidate.load()) {
      refused = ErrNoOnCandidateHandler;
      return;
    }
    gather_candidate_cancel_();
    auto [ctx, cancel] = base::WithCancel(loop_->Context());
    gather_candidate_cancel_ = cancel;
    auto done = std::make_shared<base::Signal>();
    gather_candidate_done_ = done;
    // The task keeps the agent alive; closing waits for `done`, which it raises before it lets
    // go of the agent.
    base::Go("ice-gather", [self = shared_from_this(), ctx, done]() mutable {
      self->gatherCandidates(ctx, done);
      self.reset();
    });
  });
  if (err) return err;
  return refused;
}

void Agent::gatherCandidates(const base::Context& ctx, const std::shared_ptr<base::Signal>& done) {
  struct RaiseOnExit {
    const std::shared_ptr<base::Signal>& s;
    ~RaiseOnExit() { s->Raise(); }
  } raise{done};

  if (Error err = setGatheringState(GatheringState::kGathering)) {
    log_.Warnf("Failed to set gatheringState to GatheringStateGathering: %v", err);
    return;
  }
  gatherCandidatesInternal(ctx);
  // A restart (or close) abandoned this gathering: it must not end a newer one, which the state
  // already belongs to.
  if (ctx.Err()) return;

  switch (continual_gathering_policy_) {
    case ContinualGatheringPolicy::kGatherOnce:
      if (Error err = setGatheringState(GatheringState::kComplete)) {
        log_.Warnf("Failed to set gatheringState to GatheringStateComplete: %v", err);
      }
      break;
    case ContinualGatheringPolicy::kGatherContinually: {
      auto listed = localInterfaces(*net_, interface_filter_, ip_filter_, network_types_,
                                    include_loopback_);
      if (!listed) {
        log_.Warnf("Failed to get initial interfaces for monitoring: %v", listed.error());
      } else {
        for (const auto& a : listed->addrs) last_known_interfaces_[a.addr.String()] = a.addr;
        log_.Infof("Initialized network monitoring with %d IP addresses", listed->addrs.size());
      }
      base::Go("ice-netmon", [self = shared_from_this(), ctx] { self->startNetworkMonitoring(ctx); });
      break;
    }
  }
}

void Agent::gatherCandidatesInternal(const base::Context& ctx) {
  std::vector<base::TaskHandle> tasks;
  auto self = shared_from_this();
  for (CandidateType t : candidate_types_) {
    switch (t) {
      case CandidateType::kHost:
        tasks.push_back(base::Go("ice-gather-host", [self, ctx] {
          self->gatherCandidatesLocal(ctx, self->network_types_);
        }));
        break;
      case CandidateType::kServerReflexive:
        gatherServerReflexiveCandidates(ctx, tasks);
        break;
      case CandidateType::kRelay:
        tasks.push_back(base::Go("ice-gather-relay", [self, ctx] {
          self->gatherCandidatesRelay(ctx, self->urls());
        }));
        break;
      default:
        break;
    }
  }
  joinAll(tasks);
}

void Agent::gatherServerReflexiveCandidates(const base::Context& ctx,
                                            std::vector<base::TaskHandle>& tasks) {
  auto self = shared_from_this();
  const auto& mapper = address_rewrite_mapper_;
  const bool replace = mapper && mapper->hasRuleWithMode(CandidateType::kServerReflexive,
                                                         AddressRewriteMode::AddressRewriteReplace);
  if (!replace) {
    tasks.push_back(base::Go("ice-gather-srflx", [self, ctx] {
      if (self->udp_mux_srflx_) {
        self->gatherCandidatesSrflxUDPMux(ctx, self->urls(), self->network_types_);
      } else {
        self->gatherCandidatesSrflx(ctx, self->urls(), self->network_types_);
      }
    }));
  }
  if (mapper && mapper->hasRules(CandidateType::kServerReflexive)) {
    tasks.push_back(base::Go("ice-gather-srflx-mapped", [self, ctx] {
      self->gatherCandidatesSrflxMapped(ctx, self->network_types_);
    }));
  }
}

void Agent::startNetworkMonitoring(const base::Context& ctx) {
  auto ticker = clock_->NewTicker(network_monitor_interval_);
  for (;;) {
    if (base::Select({base::OnDone(ctx), base::OnRecv(ticker->C())}) == 0) {
      ticker->Stop();
      return;
    }
    if (detectNetworkChanges()) gatherCandidatesInternal(ctx);
  }
}

bool Agent::detectNetworkChanges() {
  if (net_) {
    if (Error err = net_->UpdateInterfaces()) log_.Warnf("Failed to update interfaces: %v", err);
  }
  auto listed =
      localInterfaces(*net_, interface_filter_, ip_filter_, network_types_, include_loopback_);
  if (!listed) {
    log_.Warnf("Failed to get local interfaces during network monitoring: %v", listed.error());
    return false;
  }
  std::map<std::string, base::net::IP> fresh;
  for (const auto& a : listed->addrs) fresh[a.addr.String()] = a.addr;
  bool changed = false;
  for (const auto& [text, ip] : fresh) {
    if (last_known_interfaces_.contains(text)) continue;
    log_.Infof("New IP address detected: %s", text);
    changed = true;
  }
  last_known_interfaces_ = std::move(fresh);
  return changed;
}

void Agent::addGatheredCandidate(const base::Context& ctx, const CandidatePtr& c,
                                 const std::shared_ptr<base::net::PacketConn>& conn,
                                 std::string_view failure_format) {
  if (Error err = addCandidate(ctx, c, conn)) {
    if (Error cerr = c->close()) log_.Warnf("Failed to close candidate: %v", cerr);
    closeConnAndLog(conn, log_, failure_format, err);
  }
}

// --- Host candidates ---------------------------------------------------------------------------

void Agent::gatherCandidatesLocal(const base::Context& ctx, const std::vector<NetworkType>& types) {
  std::set<std::string> networks;
  for (NetworkType t : types) networks.insert(IsTCP(t) ? "tcp" : "udp");

  if (udp_mux_) {
    if (Error err = gatherCandidatesLocalUDPMux(ctx)) {
      log_.Warnf("Failed to create host candidate for UDPMux: %s", err);
    }
    networks.erase("udp");
  }

  auto listed = localInterfaces(*net_, interface_filter_, ip_filter_, types, include_loopback_);
  if (!listed) {
    log_.Warnf("Failed to iterate local interfaces, host candidates will not be gathered %s",
               listed.error());
    return;
  }

  const bool mdns_gather = mdns_mode_ == MulticastDNSMode::kQueryAndGather;
  for (const auto& [local, iface] : listed->addrs) {
    std::vector<base::net::IP> addresses{local};
    if (!mdns_gather && address_rewrite_mapper_ &&
        address_rewrite_mapper_->hasRules(CandidateType::kHost)) {
      auto [rewritten, keep] = applyHostAddressRewrite(local, {local}, iface);
      if (!keep) continue;
      addresses = std::move(rewritten);
    }
    for (const auto& address : addresses) {
      const std::string announced = mdns_gather ? mdns_name_ : address.String();
      const bool tracked = mdns_gather ? false : shouldFilterLocationTrackedIP(address);

      for (const std::string& network : networks) {
        std::vector<std::pair<std::shared_ptr<base::net::PacketConn>, int>> conns;
        TCPType tcp_type = TCPType::kUnspecified;
        if (network == "tcp") {
          if (!tcp_mux_) continue;
          if (auto* g = dynamic_cast<LocalAddrGetter*>(tcp_mux_.get())) {
            auto bound = tcpAddr(g->LocalAddr());
            if (bound && bound->Addr().IsValid() && !bound->Addr().IsUnspecified() &&
                bound->Addr() != local) {
              continue;
            }
          }
          std::vector<std::shared_ptr<base::net::PacketConn>> got;
          if (auto* all = dynamic_cast<AllConnsGetter*>(tcp_mux_.get())) {
            log_.Debugf("GetAllConns by ufrag: %s", local_ufrag_);
            auto r = all->GetAllConns(local_ufrag_, address.Is6(), local);
            if (!r) {
              log_.Warnf("Failed to get all TCP connections by ufrag: %s %s %s", network, local,
                         local_ufrag_);
              continue;
            }
            got = std::move(*r);
          } else {
            log_.Debugf("GetConn by ufrag: %s", local_ufrag_);
            auto r = tcp_mux_->GetConnByUfrag(local_ufrag_, address.Is6(), local);
            if (!r) {
              log_.Warnf("Failed to get TCP connections by ufrag: %s %s %s", network, local,
                         local_ufrag_);
              continue;
            }
            got.push_back(std::move(*r));
          }
          for (auto& c : got) {
            if (auto a = tcpAddr(c->LocalAddr())) {
              conns.emplace_back(c, a->Port());
            } else {
              closeConnAndLog(c, log_, "Failed to get port of connection from TCPMux: %s %s %s",
                              network, local, local_ufrag_);
            }
          }
          if (conns.empty()) continue;
          tcp_type = TCPType::kPassive;
        } else {
          auto conn = listenUDPInPortRange(*net_, log_, port_max_, port_min_, network,
                                           base::net::AddrPort(local, 0));
          if (!conn) {
            log_.Warnf("Failed to listen %s %s", network, local);
            continue;
          }
          auto a = udpAddr((*conn)->LocalAddr());
          if (!a) {
            log_.Warnf("Failed to get port of UDPAddr from ListenUDPInPortRange: %s %s %s",
                       network, local, local_ufrag_);
            (void)(*conn)->Close();  // the socket is useless; its close result tells nothing more
            continue;
          }
          conns.emplace_back(*conn, a->Port());
        }

        for (auto& [conn, port] : conns) {
          CandidateHostConfig hc;
          hc.Network = network;
          hc.Address = announced;
          hc.Port = port;
          hc.Component = ComponentRTP;
          hc.TCPType = tcp_type;
          hc.IsLocationTracked = tracked;
          auto c = NewCandidateHost(hc);
          Error err = c ? Error() : c.error();
          if (c && mdns_gather) err = (*c)->setIPAddr(local);
          if (err) {
            closeConnAndLog(conn, log_, "failed to create host candidate: %s %s %d: %v", network,
                            announced, port, err);
            continue;
          }
          addGatheredCandidate(ctx, *c, conn,
                               "Failed to append to localCandidates and run onCandidateHdlr: %v");
        }
      }
    }
  }
}

std::pair<std::vector<base::net::IP>, bool> Agent::applyHostAddressRewrite(
    const base::net::IP& local, std::vector<base::net::IP> list, const std::string& iface) {
  auto found = address_rewrite_mapper_->findExternalIPs(CandidateType::kHost, local.String(), iface);
  if (!found) {
    log_.Warnf("Address rewrite mapping is enabled but no external IP is found for %s", local);
    return {std::move(list), true};
  }
  if (!found->matched) return {std::move(list), true};
  const bool append = found->mode == AddressRewriteMode::AddressRewriteAppend;
  std::vector<base::net::IP> base_list;
  if (append) base_list = std::move(list);
  auto result = appendHostMappedAddrs(std::move(base_list), found->ips, local, log_);
  if (!result.empty() || append) return {std::move(result), true};
  log_.Warnf("Address rewrite mapping is enabled but produced no usable external IP for %s", local);
  return {{}, false};
}

Error Agent::gatherCandidatesLocalUDPMux(const base::Context& ctx) {
  if (!udp_mux_) return errUDPMuxDisabled;
  const bool mdns_gather = mdns_mode_ == MulticastDNSMode::kQueryAndGather;
  std::set<std::tuple<std::string, int, bool>> added;
  for (const auto& listen_addr : udp_mux_->GetListenAddresses()) {
    auto listen = udpAddr(listen_addr);
    if (!listen) return errInvalidAddress;
    // No mux of the system's own exists, so there is no default mux whose loopback addresses
    // would be skipped: every listen address is used.
    std::vector<base::net::IP> ips{listen->Addr()};
    if (!mdns_gather && address_rewrite_mapper_ &&
        address_rewrite_mapper_->hasRules(CandidateType::kHost)) {
      auto [rewritten, keep] = applyHostRewriteForUDPMux({listen->Addr()}, *listen);
      if (!keep) continue;
      ips = std::move(rewritten);
    }
    for (const auto& ip : ips) {
      CandidateHostConfig hc;
      hc.Network = "udp";
      hc.Address = mdns_gather ? mdns_name_ : ip.String();
      hc.Port = listen->Port();
      hc.Component = ComponentRTP;
      hc.IsLocationTracked = mdns_gather ? false : shouldFilterLocationTracked(rawIP(ip));
      auto key = std::make_tuple(hc.Address, hc.Port, hc.IsLocationTracked);
      if (added.contains(key)) continue;
      auto conn = udp_mux_->GetConn(local_ufrag_, listen_addr);
      if (!conn) return conn.error();
      auto c = NewCandidateHost(hc);
      if (!c) {
        closeConnAndLog(*conn, log_, "failed to create host mux candidate: %s %d: %v", ip,
                        listen->Port(), c.error());
        continue;
      }
      if (Error err = addCandidate(ctx, *c, *conn)) {
        if (Error cerr = (*c)->close()) log_.Warnf("Failed to close candidate: %v", cerr);
        closeConnAndLog(*conn, log_, "failed to add candidate: %s %d: %v", ip, listen->Port(), err);
        continue;
      }
      added.insert(key);
    }
  }
  return {};
}

std::pair<std::vector<base::net::IP>, bool> Agent::applyHostRewriteForUDPMux(
    std::vector<base::net::IP> list, const base::net::AddrPort& listen) {
  auto found =
      address_rewrite_mapper_->findExternalIPs(CandidateType::kHost, listen.Addr().String(), "");
  if (!found) {
    log_.Warnf("Address rewrite mapping is enabled but failed for %s: %v", listen.Addr(),
               found.error());
    return {{}, false};
  }
  if (!found->matched) return {std::move(list), true};
  const bool replace = found->mode == AddressRewriteMode::AddressRewriteReplace;
  if (found->ips.empty()) {
    if (replace) return {{}, false};
    return {std::move(list), true};
  }
  if (replace) return {found->ips, true};
  list.insert(list.end(), found->ips.begin(), found->ips.end());
  return {std::move(list), true};
}

// --- Server-reflexive candidates ---------------------------------------------------------------

void Agent::gatherCandidatesSrflx(const base::Context& ctx, const std::vector<stun::URI>& urls,
                                  const std::vector<NetworkType>& types) {
  const bool filtered = static_cast<bool>(interface_filter_) || static_cast<bool>(ip_filter_);
  std::vector<ifaceAddr> addrs;
  if (filtered) {
    auto listed = localInterfaces(*net_, interface_filter_, ip_filter_, types, include_loopback_);
    if (!listed) {
      log_.Warnf("Failed to iterate local interfaces, srflx candidates will not be gathered %s",
                 listed.error());
      return;
    }
    addrs = std::move(listed->addrs);
  }
  std::vector<base::TaskHandle> tasks;
  auto self = shared_from_this();
  for (NetworkType t : types) {
    if (IsTCP(t)) continue;
    const std::string network = networkName(t);
    for (const auto& url : urls) {
      if (!servesSrflx(url)) continue;
      auto start = [&](base::net::AddrPort local) {
        tasks.push_back(base::Go("ice-srflx", [self, ctx, network, url, local] {
          self->srflxWorker(ctx, network, url, local);
        }));
      };
      if (!filtered) {
        start(base::net::AddrPort());
        continue;
      }
      for (const auto& a : addrs) {
        if (IsIPv4(t) != a.addr.Is4()) continue;
        start(base::net::AddrPort(a.addr, 0));
      }
    }
  }
  joinAll(tasks);
}

void Agent::srflxWorker(const base::Context& ctx, const std::string& network, const stun::URI& url,
                        const base::net::AddrPort& local) {
  auto server = resolveStunServer(*net_, log_, network, url);
  if (!server) return;
  auto listened = listenUDPInPortRange(*net_, log_, port_max_, port_min_, network, local);
  if (!listened) {
    closeConnAndLog(std::shared_ptr<base::net::PacketConn>(), log_, "failed to listen for %s: %v",
                    *server, listened.error());
    return;
  }
  std::shared_ptr<base::net::PacketConn> conn = *listened;

  // Closing the agent ends the query at once by closing the socket; the end of the gathering
  // alone lets the query run to its time limit. The loop's end also ends the worker's context,
  // so which wait woke the watcher does not tell: the loop's state does.
  auto [worker_ctx, worker_done] = base::WithCancel(ctx);
  auto watcher = base::Go("ice-srflx-watch", [worker_ctx, loop = loop_, conn] {
    (void)base::Select({base::OnDone(worker_ctx), base::OnSignal(loop->Done())});
    if (loop->Done().Raised()) {
      (void)conn->Close();  // breaks the query loose; the worker reports the failure
    }
  });
  struct Release {
    base::CancelFunc& cancel;
    base::TaskHandle& task;
    ~Release() {
      cancel();
      task.Join();
    }
  } release{worker_done, watcher};

  // Over UDP the request is sent again on the retransmission schedule within the limit: one
  // lost datagram must not cost the candidate.
  auto mapped = stun::GetXORMappedAddr(*conn, *server, stun_gather_timeout_);
  if (!mapped) {
    closeConnAndLog(conn, log_, "failed to get server reflexive address %s %s: %v", network,
                    url.String(), mapped.error());
    return;
  }
  if (mapped->addr.Addr().IsUnspecified()) {
    closeConnAndLog(conn, log_, kUnspecifiedSrflx, mapped->addr.Addr());
    return;
  }
  base::net::IP rel_ip = local.Addr();
  int rel_port = 0;
  if (auto bound = udpAddr(conn->LocalAddr())) {
    rel_ip = bound->Addr();
    rel_port = bound->Port();
  }
  if (!rel_ip.IsValid()) {
    rel_ip = network == "udp6" ? *base::net::IP::Parse("::") : base::net::IP::V4(0, 0, 0, 0);
  }
  auto c = newSrflx(network, mapped->addr, base::net::AddrPort(rel_ip, rel_port));
  if (!c) {
    closeConnAndLog(conn, log_, "failed to create server reflexive candidate: %s %s %d: %v",
                    network, mapped->addr.Addr(), mapped->addr.Port(), c.error());
    return;
  }
  if (Error err = addCandidate(ctx, *c, conn)) {
    if (Error cerr = (*c)->close()) log_.Warnf("Failed to close candidate: %v", cerr);
    log_.Warnf("Failed to append to localCandidates and run onCandidateHdlr: %v", err);
    (void)conn->Close();  // no candidate owns the socket; nothing more to report
  }
}

void Agent::gatherCandidatesSrflxUDPMux(const base::Context& ctx,
                                        const std::vector<stun::URI>& urls,
                                        const std::vector<NetworkType>& types) {
  std::vector<base::TaskHandle> tasks;
  auto self = shared_from_this();
  for (NetworkType t : types) {
    if (IsTCP(t)) continue;
    const std::string network = networkName(t);
    for (const auto& url : urls) {
      if (!servesSrflx(url)) continue;
      for (const auto& listen_addr : udp_mux_srflx_->GetListenAddresses()) {
        auto listen = udpAddr(listen_addr);
        if (!listen) {
          log_.Warnf("Failed to cast udpMuxSrflx listen address to UDPAddr");
          continue;
        }
        tasks.push_back(base::Go("ice-srflx-mux", [self, ctx, network, url, l = *listen] {
          self->srflxMuxWorker(ctx, network, url, l);
        }));
      }
    }
  }
  joinAll(tasks);
}

void Agent::srflxMuxWorker(const base::Context& ctx, const std::string& network,
                           const stun::URI& url, const base::net::AddrPort& listen) {
  auto server = resolveStunServer(*net_, log_, network, url);
  if (!server) return;
  auto mapped = getXORMappedAddr(ctx, *udp_mux_srflx_, *server, stun_gather_timeout_);
  if (!mapped) {
    log_.Warnf("Failed get server reflexive address %s %s: %v", network, url.String(),
               mapped.error());
    return;
  }
  if (mapped->addr.Addr().IsUnspecified()) {
    log_.Warnf(kUnspecifiedSrflx, mapped->addr.Addr());
    return;
  }
  auto conn = udp_mux_srflx_->GetConnForURL(local_ufrag_, url.String(),
                                            base::net::Addr{"udp", listen.String()});
  if (!conn) {
    log_.Warnf("Failed to find connection in UDPMuxSrflx %s %s: %v", network, url.String(),
               conn.error());
    return;
  }
  auto c = newSrflx(network, mapped->addr, listen);
  if (!c) {
    closeConnAndLog(*conn, log_, "failed to create server reflexive candidate: %s %s %d: %v",
                    network, mapped->addr.Addr(), mapped->addr.Port(), c.error());
    return;
  }
  addGatheredCandidate(ctx, *c, *conn, "Failed to append srflx mux candidate to localCandidates: %v");
}

void Agent::gatherCandidatesSrflxMapped(const base::Context& ctx,
                                        const std::vector<NetworkType>& types) {
  std::vector<ifaceAddr> addrs;
  if (auto listed =
          localInterfaces(*net_, interface_filter_, ip_filter_, types, include_loopback_)) {
    addrs = std::move(listed->addrs);
  }
  std::vector<base::TaskHandle> tasks;
  auto self = shared_from_this();
  for (NetworkType t : types) {
    if (IsTCP(t)) continue;
    tasks.push_back(base::Go("ice-srflx-mapped", [self, ctx, network = networkName(t), addrs] {
      self->srflxMappedWorker(ctx, network, addrs);
    }));
  }
  joinAll(tasks);
}

void Agent::srflxMappedWorker(const base::Context& ctx, const std::string& network,
                              const std::vector<ifaceAddr>& addrs) {
  using PacketConnPtr = std::shared_ptr<base::net::PacketConn>;
  auto listened =
      listenUDPInPortRange(*net_, log_, port_max_, port_min_, network, base::net::AddrPort());
  if (!listened) {
    log_.Warnf("Failed to listen %s: %v", network, listened.error());
    return;
  }
  PacketConnPtr conn = *listened;
  auto bound = udpAddr(conn->LocalAddr());
  if (!bound) {
    closeConnAndLog(conn, log_, "Address rewrite mapping is enabled but LocalAddr is not a UDPAddr");
    return;
  }
  const base::net::IP local_ip = bound->Addr();
  auto [externals, make] = resolveSrflxAddresses(local_ip, findIfaceForIP(addrs, local_ip));
  if (!make) {
    closeConnAndLog(conn, log_, "Address rewrite mapping did not provide usable external IPs for %s",
                    local_ip);
    return;
  }
  for (size_t i = 0; i < externals.size(); ++i) {
    PacketConnPtr c_conn = conn;
    base::net::AddrPort c_bound = *bound;
    if (i > 0) {
      auto more = listenUDPInPortRange(*net_, log_, port_max_, port_min_, network,
                                       base::net::AddrPort(local_ip, 0));
      if (!more) {
        closeConnAndLog(PacketConnPtr(), log_, "Failed to listen %s for additional srflx mapping: %v",
                        network, more.error());
        return;
      }
      c_conn = *more;
      auto a = udpAddr(c_conn->LocalAddr());
      if (!a) {
        closeConnAndLog(c_conn, log_,
                        "Address rewrite mapping is enabled but LocalAddr is not a UDPAddr");
        return;
      }
      c_bound = *a;
    }
    const base::net::IP& external = externals[i];
    if (shouldFilterLocationTracked(rawIP(external))) {
      closeConnAndLog(c_conn, log_,
                      "external IP is somehow filtered for location tracking reasons %s", external);
      continue;
    }
    // No rule matched the socket's wildcard address, which nobody can send to.
    if (external.IsUnspecified()) {
      closeConnAndLog(c_conn, log_, kUnspecifiedSrflx, external);
      continue;
    }
    auto c = newSrflx(network, base::net::AddrPort(external, c_bound.Port()), c_bound);
    if (!c) {
      closeConnAndLog(c_conn, log_, "failed to create server reflexive candidate: %s %s %d: %v",
                      network, external, c_bound.Port(), c.error());
      continue;
    }
    if (Error err = addCandidate(ctx, *c, c_conn)) {
      if (Error cerr = (*c)->close()) log_.Warnf("Failed to close candidate: %v", cerr);
      log_.Warnf("Failed to append to localCandidates and run onCandidateHdlr: %v", err);
      closeConnAndLog(c_conn, log_, "closing srflx conn after addCandidate failure: %v", err);
    }
  }
}

std::pair<std::vector<base::net::IP>, bool> Agent::resolveSrflxAddresses(
    const base::net::IP& local, const std::string& iface) {
  const auto& mapper = address_rewrite_mapper_;
  if (!mapper || !mapper->hasRules(CandidateType::kServerReflexive)) return {{local}, true};
  auto found = mapper->findExternalIPs(CandidateType::kServerReflexive, local.String(), iface);
  if (!found) {
    log_.Warnf("Address rewrite mapping is enabled but no external IP is found for %s: %v", local,
               found.error());
    return {{}, false};
  }
  if (!found->matched) return {{local}, true};
  if (!found->ips.empty()) return {found->ips, true};
  if (found->mode == AddressRewriteMode::AddressRewriteReplace) return {{}, false};
  return {{local}, true};
}

}  // namespace vantrel::ice
