// Relay candidates: for every TURN URL the gatherer connects to the server (UDP, TCP, TLS or
// DTLS), makes a TURN client on that connection, allocates a relayed address and announces it, or
// the external addresses the relay rewrite rules put in its place, as relay candidates.
#include "rtc/ice/relay.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/net/dtls.h"
#include "base/net/tls.h"
#include "base/task.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/fakenet/packet_conn.h"
#include "rtc/ice/gather.h"
#include "rtc/turn/proto/proto.h"
#include "rtc/turn/udp_conn.h"

namespace vantrel::ice {

namespace {

class defaultClient final : public turnClient {
 public:
  explicit defaultClient(std::shared_ptr<turn::Client> c) : client_(std::move(c)) {}
  base::Error Listen() override { return client_->Listen(); }
  base::Result<std::shared_ptr<base::net::PacketConn>> Allocate() override {
    auto a = client_->Allocate();
    if (!a) return base::Fail(a.error());
    return std::shared_ptr<base::net::PacketConn>(*a);
  }
  void Close() override { client_->Close(); }

 private:
  std::shared_ptr<turn::Client> client_;
};

// What a relay worker holds before its candidates own it. The end of the gathering closes the
// TURN client and the connection to the server, which ends a handshake, a transaction or a read
// waiting on them at once: closing the agent never waits out a TURN server that does not answer.
struct relayHold {
  std::mutex mu;
  bool handed_over = false;
  std::shared_ptr<base::net::PacketConn> conn;
  std::shared_ptr<turnClient> client;

  void Abort() {
    std::shared_ptr<base::net::PacketConn> c;
    std::shared_ptr<turnClient> t;
    {
      std::lock_guard lk(mu);
      if (handed_over) return;
      c = conn;
      t = client;
    }
    if (t) t->Close();
    if (c) (void)c->Close();  // the worker reports what this breaks
  }
  void Set(std::shared_ptr<base::net::PacketConn> c, std::shared_ptr<turnClient> t) {
    std::lock_guard lk(mu);
    conn = std::move(c);
    client = std::move(t);
  }
  void HandOver() {
    std::lock_guard lk(mu);
    handed_over = true;
  }
};

std::string ipText(const base::net::Addr& a) {
  auto ap = a.IPPort();
  return ap ? ap->Addr().String() : "";
}

int portOf(const base::net::Addr& a) {
  auto ap = a.IPPort();
  return ap ? ap->Port() : 0;
}

// A TLS or DTLS handshake with a TURN server ends with the gathering, and at the latest after as
// long as the TURN client gives a transaction: a server that stays silent then costs the
// gathering what a silent server over UDP costs (the Allocate transaction), where the handshake
// alone would wait for ever over TLS and for minutes over DTLS.
base::Duration relayHandshakeTimeout() { return turn::transactionTimeout(); }

}  // namespace

base::Result<std::shared_ptr<turnClient>> defaultTurnClient(const turn::ClientConfig& config) {
  auto c = turn::Client::NewClient(config);
  if (!c) return base::Fail(c.error());
  return std::shared_ptr<turnClient>(std::make_shared<defaultClient>(*c));
}

std::vector<NetworkType> turnNetworkTypesForURL(const stun::URI& url,
                                                const std::vector<NetworkType>& types) {
  static const std::vector<NetworkType> kAll = {NetworkType::kUDP4, NetworkType::kUDP6,
                                                NetworkType::kTCP4, NetworkType::kTCP6};
  const std::vector<NetworkType>& base_list = types.empty() ? kAll : types;
  const stun::ProtoType transport = urlTransport(url);
  std::vector<NetworkType> out;
  for (NetworkType t : base_list) {
    if ((transport == stun::ProtoType::kUDP && IsUDP(t)) ||
        (transport == stun::ProtoType::kTCP && IsTCP(t))) {
      out.push_back(t);
    }
  }
  return out;
}

void Agent::gatherCandidatesRelay(const base::Context& ctx, const std::vector<stun::URI>& urls) {
  std::vector<ifaceAddr> addrs;
  if (auto listed =
          localInterfaces(*net_, interface_filter_, ip_filter_, network_types_, include_loopback_)) {
    addrs = std::move(listed->addrs);
  }
  const bool filtered = static_cast<bool>(interface_filter_) || static_cast<bool>(ip_filter_);
  if (filtered && addrs.empty()) return;
  // Relayed addresses are UDP, and relay gathering is IPv4 only, so its candidates are udp4:
  // an agent that does not take udp4 gathers none.
  const bool udp4 = network_types_.empty() ||
                    std::find(network_types_.begin(), network_types_.end(), NetworkType::kUDP4) !=
                        network_types_.end();
  if (!udp4) return;

  std::vector<base::TaskHandle> tasks;
  auto self = shared_from_this();
  for (const auto& url : urls) {
    if (url.scheme != stun::SchemeType::kTURN && url.scheme != stun::SchemeType::kTURNS) continue;
    if (url.username.empty()) {
      log_.Errorf("Failed to gather relay candidates: %v", ErrUsernameEmpty);
      break;
    }
    if (url.password.empty()) {
      log_.Errorf("Failed to gather relay candidates: %v", ErrPasswordEmpty);
      break;
    }
    for (NetworkType t : turnNetworkTypesForURL(url, turn_transport_protocols_)) {
      if (t == NetworkType::kUDP6 || t == NetworkType::kTCP6) continue;
      const std::string network = t == NetworkType::kUDP4 ? "udp4" : "tcp4";
      std::vector<std::string> binds;
      if (!filtered) {
        binds.push_back("0.0.0.0:0");
      } else {
        for (const auto& a : addrs) {
          if (a.addr.Is4()) binds.push_back(a.addr.String() + ":0");
        }
      }
      for (const auto& bind : binds) {
        tasks.push_back(base::Go("ice-relay", [self, ctx, url, network, bind, addrs] {
          self->relayWorker(ctx, url, network, bind, addrs);
        }));
      }
    }
  }
  for (auto& t : tasks) t.Join();
}

void Agent::relayWorker(const base::Context& ctx, const stun::URI& url, const std::string& network,
                        const std::string& bind, const std::vector<ifaceAddr>& addrs) {
  using PacketConnPtr = std::shared_ptr<base::net::PacketConn>;
  auto hold = std::make_shared<relayHold>();
  std::function<bool()> unbind = base::AfterFunc(ctx, [hold] { hold->Abort(); });
  struct Unbind {
    std::function<bool()>& stop;
    ~Unbind() { stop(); }
  } unbind_on_exit{unbind};

  const std::string host_port = hostPort(url);
  const stun::ProtoType transport = urlTransport(url);
  const bool turn = url.scheme == stun::SchemeType::kTURN;
  const bool turns = url.scheme == stun::SchemeType::kTURNS;
  PacketConnPtr conn;
  base::net::Addr local;
  std::string protocol;
  // The server's address as the connection reaches it: the TURN client is given this one
  // address, not the name to resolve again, since it takes answers from that address only. A
  // name with several addresses, or with both families, could otherwise resolve to another.
  std::optional<base::net::AddrPort> server_addr;

  if (transport == stun::ProtoType::kUDP && turn) {
    auto l = net_->ListenPacket(network, bind);
    if (!l) {
      log_.Warnf("Failed to listen %s: %v", network, l.error());
      return;
    }
    conn = *l;
    local = conn->LocalAddr();
    protocol = "udp";
    auto server = net_->ResolveUDPAddr(network, host_port);
    if (!server) {
      closeConnAndLog(conn, log_, "failed to create new TURN client %s %s", host_port,
                      server.error());
      return;
    }
    server_addr = *server;
  } else if (proxy_dialer_ && transport == stun::ProtoType::kTCP && (turn || turns)) {
    auto c = proxy_dialer_(ctx, network, host_port);
    if (!c) {
      log_.Warnf("Failed to dial TCP address %s via proxy dialer: %v", host_port, c.error());
      return;
    }
    local = (*c)->LocalAddr();
    // What the stream's reads say they come from.
    server_addr = (*c)->RemoteAddr().IPPort();
    conn = std::make_shared<proto::STUNConn>(*c);
    protocol = turn ? "tcp" : "tls";
  } else if (transport == stun::ProtoType::kTCP && turn) {
    auto server = net_->ResolveTCPAddr(network, host_port);
    if (!server) {
      log_.Warnf("Failed to resolve TCP address %s: %v", host_port, server.error());
      return;
    }
    auto c = net_->DialTCP(ctx, network, base::net::AddrPort(), *server);
    if (!c) {
      log_.Warnf("Failed to dial TCP address %s: %v", host_port, c.error());
      return;
    }
    local = (*c)->LocalAddr();
    server_addr = *server;
    conn = std::make_shared<proto::STUNConn>(*c);
    protocol = "tcp";
  } else if (transport == stun::ProtoType::kUDP && turns) {
    auto server = net_->ResolveUDPAddr(network, host_port);
    if (!server) {
      log_.Warnf("Failed to resolve UDP address %s: %v", host_port, server.error());
      return;
    }
    auto socket = net_->ListenUDP(network, base::net::AddrPort());
    if (!socket) {
      log_.Warnf("Failed to dial DTLS address %s: %v", host_port, socket.error());
      return;
    }
    local = (*socket)->LocalAddr();
    base::net::DTLSConfig dc;
    dc.server_name = url.host;
    auto [hs_ctx, hs_done] = base::WithTimeout(ctx, relayHandshakeTimeout(), *clock_);
    auto d = base::net::DTLSConn::Client(hs_ctx, *socket, *server, dc);
    hs_done();
    if (!d) {
      log_.Warnf("Failed to create DTLS client: %v", d.error());
      return;
    }
    server_addr = *server;
    conn = std::make_shared<fakenet::PacketConn>(*d);
    protocol = "dtls";
  } else if (transport == stun::ProtoType::kTCP && turns) {
    auto server = net_->ResolveTCPAddr(network, host_port);
    if (!server) {
      log_.Warnf("Failed to resolve relay address %s: %v", host_port, server.error());
      return;
    }
    auto c = net_->DialTCP(ctx, network, base::net::AddrPort(), *server);
    if (!c) {
      log_.Warnf("Failed to connect to relay: %v", c.error());
      return;
    }
    local = (*c)->LocalAddr();
    base::net::TLSConfig tc;
    tc.server_name = url.host;
    auto [hs_ctx, hs_done] = base::WithTimeout(ctx, relayHandshakeTimeout(), *clock_);
    auto t = base::net::TLSConn::Client(hs_ctx, *c, tc);
    hs_done();
    if (!t) {
      log_.Warnf("Failed to connect to relay: %v", t.error());
      return;
    }
    server_addr = *server;
    conn = std::make_shared<proto::STUNConn>(*t);
    protocol = "tls";
  } else {
    log_.Warnf("Unable to handle URL in gatherCandidatesRelay %v", url.String());
    return;
  }
  hold->Set(conn, nullptr);
  // The gathering may have ended while the connection was being made.
  if (ctx.Err()) hold->Abort();

  turn::ClientConfig cfg;
  cfg.TURNServerAddr = server_addr ? server_addr->String() : host_port;
  cfg.Conn = conn;
  cfg.Username = url.username;
  cfg.Password = url.password;
  cfg.Net = net_;
  cfg.LoggerFactory = logger_factory_;
  auto made = turn_client_factory_ ? turn_client_factory_(cfg) : defaultTurnClient(cfg);
  if (!made) {
    closeConnAndLog(conn, log_, "failed to create new TURN client %s %s", host_port, made.error());
    return;
  }
  std::shared_ptr<turnClient> client = *made;
  hold->Set(conn, client);
  if (ctx.Err()) hold->Abort();
  if (base::Error err = client->Listen()) {
    client->Close();
    closeConnAndLog(conn, log_, "failed to listen on TURN client %s %s", host_port, err);
    return;
  }
  auto relay = client->Allocate();
  if (!relay) {
    client->Close();
    closeConnAndLog(conn, log_, "failed to allocate on TURN client %s %s", host_port,
                    relay.error());
    return;
  }
  PacketConnPtr relay_conn = *relay;
  // From here the allocation's own close (through its candidates, or below) releases it.
  hold->HandOver();

  base::net::IP relayed_ip;
  int relayed_port = 0;
  if (auto ap = relay_conn->LocalAddr().IPPort()) {
    relayed_ip = ap->Addr();
    relayed_port = ap->Port();
  }
  std::function<void()> close_relay = [relay_conn, log = log_] {
    if (base::Error err = relay_conn->Close()) log.Warnf("Failed to close relay %v", err);
  };
  if (shouldFilterLocationTracked(rawIP(relayed_ip))) {
    close_relay();
    client->Close();
    closeConnAndLog(conn, log_, "TURN address %s is somehow filtered for location tracking reasons",
                    relayed_ip);
    return;
  }

  relayEndpoint ep;
  ep.address = relayed_ip;
  ep.port = relayed_port;
  ep.relAddr = ipText(local);
  ep.relPort = portOf(local);
  ep.protocol = protocol;
  if (auto rel = base::net::IP::Parse(ep.relAddr)) ep.iface = findIfaceForIP(addrs, *rel);
  ep.conn = relay_conn;
  ep.onClose = [client, conn]() -> base::Error {
    client->Close();
    return conn->Close();
  };
  ep.closeConn = close_relay;
  addRelayCandidates(ctx, ep);
}

void Agent::addRelayCandidates(const base::Context& ctx, const relayEndpoint& ep) {
  if (!ep.conn || !ep.address.IsValid()) return;
  auto [ips, make] = resolveRelayAddresses(ep);
  if (!make) {
    ep.closeConn();
    (void)ep.onClose();  // the allocation is given up; its server connection ends with it
    return;
  }
  for (size_t i = 0; i < ips.size(); ++i) {
    bool closed = false;
    Error err = createRelayCandidate(ctx, ips[i], i == 0 ? ep.onClose : nullptr, ep, &closed);
    if (!err) continue;
    if (i == 0) {
      ep.closeConn();
      if (!closed) (void)ep.onClose();
      return;
    }
    log_.Warnf("failed to create additional relay candidate for %s: %v", ips[i], err);
  }
}

Error Agent::createRelayCandidate(const base::Context& ctx, const base::net::IP& ip,
                                  std::function<Error()> on_close, const relayEndpoint& ep,
                                  bool* closed) {
  *closed = false;
  CandidateRelayConfig rc;
  rc.Network = ep.network;
  rc.Address = ip.String();
  rc.Port = ep.port;
  rc.Component = ComponentRTP;
  rc.RelAddr = ep.relAddr;
  rc.RelPort = ep.relPort;
  rc.RelayProtocol = ep.protocol;
  const bool owns = static_cast<bool>(on_close);
  rc.OnClose = std::move(on_close);
  auto c = NewCandidateRelay(rc);
  if (!c) {
    log_.Warnf("failed to create relay candidate: %s %d: %v", ip, ep.port, c.error());
    return c.error();
  }
  if (Error err = addCandidate(ctx, *c, ep.conn)) {
    if (Error cerr = (*c)->close()) log_.Warnf("Failed to close candidate: %v", cerr);
    *closed = owns;
    log_.Warnf("Failed to append to localCandidates and run onCandidateHdlr: %v", err);
    return err;
  }
  return {};
}

std::pair<std::vector<base::net::IP>, bool> Agent::resolveRelayAddresses(const relayEndpoint& ep) {
  const auto& mapper = address_rewrite_mapper_;
  if (!mapper || !mapper->hasRules(CandidateType::kRelay)) return {{ep.address}, true};
  auto found = mapper->findExternalIPs(CandidateType::kRelay, ep.relAddr, ep.iface);
  if (!found) return {{}, false};
  if (!found->matched) return {{ep.address}, true};
  const bool replace = found->mode == AddressRewriteMode::AddressRewriteReplace;
  if (!found->ips.empty()) {
    if (replace) return {found->ips, true};
    std::vector<base::net::IP> ips{ep.address};
    ips.insert(ips.end(), found->ips.begin(), found->ips.end());
    return {std::move(ips), true};
  }
  if (replace) {
    log_.Warnf("Address rewrite mapping returned no external relay addresses for %s", ep.relAddr);
    return {{}, false};
  }
  return {{ep.address}, true};
}

}  // namespace vantrel::ice
