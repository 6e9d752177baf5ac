// icepeer: one ICE agent with host candidates, for the network lab. Two of them, one in each lab
// host, swap their credentials and candidates through files in a folder both can see, connect,
// and exchange datagrams over the selected pair; what happens is printed on stdout, one event a
// line, each line starting with the wall time in milliseconds since the epoch:
//
//   T state Checking|Connected|Disconnected|Failed|...
//   T selected LOCAL REMOTE           the selected pair changed (addresses as ip:port)
//   T exchanged N                     N datagrams went out and N echoes came back
//   T renominated LOCAL REMOTE        the renomination moved the connection to that pair
//   T pair LOCAL REMOTE sent=N received=N state=S   pair counters, at the end
//   T log LEVEL MESSAGE               the agent's warnings and errors
//
//   T candidate TYPE ADDR:PORT        a gathered candidate (with --stun or --turn); a relay
//                                     candidate ends with its relay protocol (udp, tcp, tls, dtls)
//   T gathered                        gathering ended (with --gather-only, which then exits)
//
//   icepeer --dir DIR --name NAME --peer NAME --role controlling|controlled
//           (--addr IP --ports P1[,P2...] | [--stun URL] [--turn URL --turn-user NAME])
//           [--relay-only] [--gather-only] [--renominate] [--stream] [--max-binding-requests N]
//           [--host-wait MS]
//
// One host candidate per port, the first one the most preferred; with --stun the agent gathers
// its host and server-reflexive candidates itself, asking that server; with --turn it also gathers
// relay candidates from that TURN server, with the password taken from TURN_PASSWORD (never the
// command line), and with --relay-only it gathers those alone. The controlled side echoes
// every datagram. The controlling side sends ten and waits for their echoes; with --stream it
// then keeps sending one every 100 ms; with --renominate it waits for DIR/renominate to appear,
// renominates the pair made of the other local and the other remote candidate, and sends ten
// more over it. With --host-wait a host pair is nominated no sooner than MS milliseconds after
// the checks start (the host acceptance wait), so that every pair has had time to succeed and the
// most preferred one is nominated first. Both sides end when DIR/quit appears or the agent fails, print their pair
// counters and exit 0; anything unexpected exits 1.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/time.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/enums.h"
#include "rtc/stun/uri.h"

namespace {

namespace ice = vantrel::ice;
namespace base = vantrel::base;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::mutex out_mu;

template <typename... Args>
void Emit(const char* fmt, Args... args) {
  std::lock_guard lk(out_mu);
  std::printf("%lld ", static_cast<long long>(base::UnixMilli(base::RealClock().Now())));
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "icepeer: %s\n", what.c_str());
  std::exit(1);
}

// The agent's warnings and errors go to stdout, where the lab test looks for them; the rest of
// its log goes to stderr.
class Sink final : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override {
    if (r.level >= base::LogLevel::kWarn) {
      Emit("log %s %s", std::string(base::LogLevelName(r.level)).c_str(), r.message.c_str());
    } else if (r.level >= base::LogLevel::kInfo) {
      std::lock_guard lk(out_mu);
      std::fprintf(stderr, "%s: %s\n", std::string(r.scope).c_str(), r.message.c_str());
    }
  }
};

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Waits up to `limit` for a file to appear.
bool WaitFor(const std::string& path, base::Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!Exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::string Where(const ice::CandidatePtr& c) {
  return c->Address() + ":" + std::to_string(c->Port());
}

struct Options {
  std::string dir, name, peer, addr, stun, turn, turn_user;
  bool relay_only = false;
  bool gather_only = false;
  bool controlling = false;
  bool renominate = false;
  bool stream = false;
  std::vector<int> ports;
  std::optional<uint16_t> max_binding_requests;
  std::optional<int> host_wait_ms;
};

Options Parse(int argc, char** argv) {
  Options o;
  std::string role;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + std::string(a));
      return argv[++i];
    };
    if (a == "--dir") o.dir = value();
    else if (a == "--name") o.name = value();
    else if (a == "--peer") o.peer = value();
    else if (a == "--addr") o.addr = value();
    else if (a == "--stun") o.stun = value();
    else if (a == "--turn") o.turn = value();
    else if (a == "--turn-user") o.turn_user = value();
    else if (a == "--relay-only") o.relay_only = true;
    else if (a == "--gather-only") o.gather_only = true;
    else if (a == "--role") role = value();
    else if (a == "--renominate") o.renominate = true;
    else if (a == "--stream") o.stream = true;
    else if (a == "--max-binding-requests") o.max_binding_requests = std::stoi(value());
    else if (a == "--host-wait") o.host_wait_ms = std::stoi(value());
    else if (a == "--ports") {
      std::stringstream ss(value());
      std::string p;
      while (std::getline(ss, p, ',')) o.ports.push_back(std::stoi(p));
    } else {
      Die("unknown argument " + std::string(a));
    }
  }
  const bool gathers = !o.stun.empty() || !o.turn.empty();
  if ((!o.gather_only && (o.dir.empty() || o.name.empty() || o.peer.empty())) ||
      (!gathers && (o.addr.empty() || o.ports.empty()))) {
    Die("usage: icepeer --dir DIR --name NAME --peer NAME --role controlling|controlled "
        "(--addr IP --ports P1[,P2...] | [--stun URL] [--turn URL --turn-user NAME]) "
        "[--relay-only] [--gather-only] [--renominate] [--stream]");
  }
  if (!o.gather_only && role != "controlling" && role != "controlled") {
    Die("--role is controlling or controlled");
  }
  o.controlling = role == "controlling";
  return o;
}

// Sends `n` numbered datagrams and waits for as many echoes.
void Exchange(ice::Conn& conn, int n) {
  for (int i = 0; i < n; ++i) {
    std::string msg = "datagram " + std::to_string(i);
    auto w = conn.Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
    if (!w) Die("write: " + w.error().Message());
  }
  (void)conn.SetReadDeadline(base::RealClock().Now() + seconds(20));  // cannot fail
  std::vector<uint8_t> buf(1500);
  for (int i = 0; i < n; ++i) {
    auto r = conn.Read(buf);
    if (!r) Die("reading echo " + std::to_string(i) + ": " + r.error().Message());
  }
  (void)conn.SetReadDeadline(base::Time{});  // cannot fail
  Emit("exchanged %d", n);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const bool gathers = !o.stun.empty() || !o.turn.empty();

  ice::AgentConfig config;
  config.NetworkTypes = {ice::NetworkType::kUDP4};
  config.CandidateTypes = {ice::CandidateType::kHost};
  if (!o.stun.empty()) {
    auto url = vantrel::stun::URI::Parse(o.stun);
    if (!url) Die("--stun: " + url.error().Message());
    config.Urls = {*url};
    config.CandidateTypes.push_back(ice::CandidateType::kServerReflexive);
  }
  if (!o.turn.empty()) {
    auto url = vantrel::stun::URI::Parse(o.turn);
    if (!url) Die("--turn: " + url.error().Message());
    const char* password = std::getenv("TURN_PASSWORD");
    if (o.turn_user.empty() || password == nullptr) Die("--turn needs --turn-user and TURN_PASSWORD");
    url->username = o.turn_user;
    url->password = password;
    config.Urls.push_back(*url);
    config.CandidateTypes.push_back(ice::CandidateType::kRelay);
  }
  if (o.relay_only) config.CandidateTypes = {ice::CandidateType::kRelay};
  config.MulticastDNSMode = ice::MulticastDNSMode::kDisabled;
  config.MaxBindingRequests = o.max_binding_requests;
  if (o.host_wait_ms) config.HostAcceptanceMinWait = milliseconds(*o.host_wait_ms);
  config.LoggerFactory = std::make_shared<base::LoggerFactory>(std::make_shared<Sink>());
  std::vector<ice::AgentOption> opts;
  if (o.renominate && o.controlling) {
    auto next = std::make_shared<std::atomic<uint32_t>>(0);
    opts.push_back(ice::WithRenomination([next] { return ++*next; }));
  }
  auto made = ice::Agent::newAgentFromConfig(config, opts);
  if (!made) Die("agent: " + made.error().Message());
  std::shared_ptr<ice::Agent> agent = *made;

  auto failed = std::make_shared<base::Signal>();
  agent->OnConnectionStateChange([failed](ice::ConnectionState s) {
    Emit("state %s", std::string(ice::String(s)).c_str());
    if (s == ice::ConnectionState::kFailed) failed->Raise();
  });
  agent->OnSelectedCandidatePairChange([](const ice::CandidatePtr& l, const ice::CandidatePtr& r) {
    Emit("selected %s %s", Where(l).c_str(), Where(r).c_str());
  });

  // Gathered candidates, or host candidates on the given ports, the first the most preferred.
  if (gathers) {
    auto gathered = std::make_shared<base::Signal>();
    agent->OnCandidate([gathered](const ice::CandidatePtr& c) {
      if (!c) {
        gathered->Raise();
        return;
      }
      if (c->Type() == ice::CandidateType::kRelay) {
        Emit("candidate relay %s %s", Where(c).c_str(),
             std::static_pointer_cast<ice::CandidateRelay>(c)->RelayProtocol().c_str());
        return;
      }
      Emit("candidate %s %s", std::string(ice::String(c->Type())).c_str(), Where(c).c_str());
    });
    if (base::Error err = agent->GatherCandidates()) Die("gathering: " + err.Message());
    if (!gathered->WaitFor(seconds(20))) Die("gathering did not end");
    if (o.gather_only) {
      Emit("gathered");
      (void)agent->Close();  // always succeeds; releases the allocations
      return 0;
    }
  }
  for (size_t i = 0; i < o.ports.size(); ++i) {
    auto conn = base::net::ListenPacket("udp4", o.addr + ":" + std::to_string(o.ports[i]));
    if (!conn) Die("listen: " + conn.error().Message());
    ice::CandidateHostConfig hc;
    hc.Network = "udp";
    hc.Address = o.addr;
    hc.Port = o.ports[i];
    hc.Component = ice::ComponentRTP;
    hc.Priority = (126u << 24) | ((65535u - static_cast<uint32_t>(i)) << 8) | 255u;
    auto c = ice::NewCandidateHost(hc);
    if (!c) Die("candidate: " + c.error().Message());
    if (base::Error err = agent->addCandidate(base::Background(), *c, *conn)) {
      Die("adding candidate: " + err.Message());
    }
  }

  // Our offer: credentials, then one candidate line each; written whole, then renamed.
  auto creds = agent->GetLocalUserCredentials();
  auto locals = agent->GetLocalCandidates();
  if (!creds || !locals) Die("reading the local description");
  {
    const std::string tmp = o.dir + "/" + o.name + ".tmp";
    std::ofstream f(tmp);
    f << creds->first << "\n" << creds->second << "\n";
    for (const auto& c : *locals) f << c->Marshal() << "\n";
    f.close();
    if (!f || std::rename(tmp.c_str(), (o.dir + "/" + o.name + ".offer").c_str()) != 0) {
      Die("writing the offer");
    }
  }
  const std::string peer_offer = o.dir + "/" + o.peer + ".offer";
  if (!WaitFor(peer_offer, seconds(20))) Die("no offer from " + o.peer);
  std::ifstream f(peer_offer);
  std::string ufrag, pwd, line;
  std::getline(f, ufrag);
  std::getline(f, pwd);
  while (std::getline(f, line)) {
    auto c = ice::UnmarshalCandidate(line);
    if (!c) Die("peer candidate " + line + ": " + c.error().Message());
    if (base::Error err = agent->AddRemoteCandidate(*c)) Die("remote candidate: " + err.Message());
  }

  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(20));
  auto conn = o.controlling ? agent->Dial(ctx, ufrag, pwd) : agent->Accept(ctx, ufrag, pwd);
  cancel();
  if (!conn) Die("connecting: " + conn.error().Message());
  std::shared_ptr<ice::Conn> c = *conn;

  std::vector<base::TaskHandle> tasks;
  if (!o.controlling) {
    // Echo everything until the agent closes.
    tasks.push_back(base::Go("echo", [c] {
      std::vector<uint8_t> buf(1500);
      for (;;) {
        auto r = c->Read(buf);
        if (!r) return;
        (void)c->Write({buf.data(), *r});  // a refused echo is a lost datagram, as on a network
      }
    }));
  } else {
    Exchange(*c, 10);
    if (o.renominate) {
      if (!WaitFor(o.dir + "/renominate", seconds(30))) Die("never told to renominate");
      auto selected = agent->getSelectedPair();
      auto ls = agent->GetLocalCandidates();
      auto rs = agent->GetRemoteCandidates();
      if (!selected || !ls || !rs) Die("no selected pair to move from");
      ice::CandidatePtr to_local, to_remote;
      for (const auto& l : *ls) {
        if (!l->Equal(*selected->Local)) to_local = l;
      }
      for (const auto& r : *rs) {
        if (!r->Equal(*selected->Remote)) to_remote = r;
      }
      if (!to_local || !to_remote) Die("no other pair to renominate");
      if (base::Error err = agent->RenominateCandidate(to_local, to_remote)) {
        Die("renominating: " + err.Message());
      }
      const auto until = std::chrono::steady_clock::now() + seconds(20);
      for (;;) {
        auto now = agent->getSelectedPair();
        if (now && now->Local->Equal(*to_local) && now->Remote->Equal(*to_remote)) break;
        if (std::chrono::steady_clock::now() > until) Die("the renominated pair was never selected");
        std::this_thread::sleep_for(milliseconds(10));
      }
      Emit("renominated %s %s", Where(to_local).c_str(), Where(to_remote).c_str());
      Exchange(*c, 10);
    }
    if (o.stream) {
      // Keeps traffic flowing both ways, so the peer's silence starts when the network drops it.
      tasks.push_back(base::Go("stream", [c] {
        const std::string msg = "stream";
        for (;;) {
          // Refusals while no pair is selected (the agent failed) are expected; closing ends it.
          auto w = c->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
          if (!w && base::Is(w.error(), ice::ErrClosed)) return;
          std::this_thread::sleep_for(milliseconds(100));
        }
      }));
      tasks.push_back(base::Go("drain", [c] {
        std::vector<uint8_t> buf(1500);
        while (c->Read(buf)) {
        }
      }));
    }
  }

  while (!Exists(o.dir + "/quit") && !failed->Raised()) {
    failed->WaitFor(milliseconds(50));
  }

  // The counters of every pair, by candidate address.
  std::map<std::string, std::string> where;
  if (auto ls = agent->GetLocalCandidates()) {
    for (const auto& l : *ls) where[l->ID()] = Where(l);
  }
  if (auto rs = agent->GetRemoteCandidates()) {
    for (const auto& r : *rs) where[r->ID()] = Where(r);
  }
  for (const auto& s : agent->GetCandidatePairsStats()) {
    Emit("pair %s %s sent=%u received=%u state=%s", where[s.LocalCandidateID].c_str(),
         where[s.RemoteCandidateID].c_str(), s.PacketsSent, s.PacketsReceived,
         std::string(ice::String(s.State)).c_str());
  }
  (void)agent->Close();  // always succeeds
  for (auto& t : tasks) t.Join();
  return 0;
}
