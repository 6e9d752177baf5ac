// turnprobe: our TURN client against a real TURN server, for the network lab. It allocates a
// relayed address over UDP with the long-term credentials, refreshes it once at once, then
// closes it, which releases it on the server. What happens is printed on stdout, one line each:
//
//   allocated RELAYED lifetime=SECONDS local=PORT
//   refreshed lifetime=SECONDS
//   released
//
//   TURN_PASSWORD=... turnprobe --server HOST:PORT --user NAME
//                     [--transport udp|tcp|tls [--ca FILE --name SERVER-NAME]]
//                     [--peer HOST:PORT [--pause SECONDS]] [--refresh-after SECONDS]
//                     [--go FILE]
//
// With --peer (a UDP echo peer) it sends "ping-1" through the relayed connection before the
// peer's channel is bound, waits for the bind, sends "ping-2", and prints for each what form it
// left in and that its echo came back through the relay ("sent ping-1 as indication", "echo
// ping-1 from PEER"); with --pause it then prints "paused", waits that long (the lab sends
// stray packets meanwhile) and does the same with "ping-3". With --refresh-after the refresh
// waits that long and runs as the refresh timer does, retrying a stale nonce; it then prints
// "refreshed lifetime=SECONDS nonce=same|changed" and "refreshing=true|false" (false once a
// final error stopped the refresh timers). With --go FILE, the pause and the wait before the
// refresh end as soon as FILE exists (SECONDS then only bounds them): a lab test ends them once
// it has done what they wait for, however long that took on a loaded machine.
//
//   turnprobe --forge SRC-HOST:PORT --to HOST:PORT
//
// sends, through a raw socket, datagrams that claim to come from SRC (a STUN request, ChannelData
// on a channel nobody bound, three stray bytes): what a client's read loop must survive when
// someone forges the server's address.
// Over TCP and TLS the messages are framed on the stream; TLS checks the server's certificate
// against the CA file and the name. The password comes from the environment, so that it never
// shows in a process listing.
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/net/conn.h"
#include "base/context.h"
#include "base/net/tls.h"
#include "rtc/turn/client.h"
#include "rtc/turn/proto/proto.h"
#include "rtc/turn/udp_conn.h"

namespace {

namespace base = vantrel::base;
namespace turn = vantrel::turn;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "turnprobe: %s\n", what.c_str());
  std::exit(1);
}

long Seconds(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// One IPv4 UDP datagram from `from` to `to` through a raw socket: the kernel fills in the IP
// checksum and length; a UDP checksum of zero means none.
void Forge(const base::net::AddrPort& from, const base::net::AddrPort& to,
           std::span<const uint8_t> payload) {
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) Die(std::string("raw socket: ") + std::strerror(errno));
  std::vector<uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
  std::memcpy(&ip->saddr, from.Addr().As4().data(), 4);
  std::memcpy(&ip->daddr, to.Addr().As4().data(), 4);
  auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
  udp->source = htons(from.Port());
  udp->dest = htons(to.Port());
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
  std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  sockaddr_storage ss;
  const unsigned len = to.ToSockaddr(&ss);
  if (sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    Die(std::string("raw send: ") + std::strerror(errno));
  }
  close(fd);
}

int ForgeStrays(const std::string& from_text, const std::string& to_text) {
  auto from = base::net::AddrPort::Parse(from_text);
  auto to = base::net::AddrPort::Parse(to_text);
  if (!from || !to) Die("--forge and --to take IPv4 HOST:PORT");
  const uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4,
                               5,    6,    7,    8,    9,    10,   11,   12};
  const uint8_t channel[8] = {0x7F, 0xFE, 0x00, 0x04, 'j', 'u', 'n', 'k'};
  const uint8_t stray[3] = {1, 2, 3};
  Forge(*from, *to, request);
  Forge(*from, *to, channel);
  Forge(*from, *to, stray);
  std::printf("forged 3 datagrams from %s to %s\n", from_text.c_str(), to_text.c_str());
  return 0;
}

// Waits `seconds`, or with a go file until it exists (at most `seconds`).
void Wait(int seconds, const std::string& go) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (go.empty()) {
    std::this_thread::sleep_until(until);
    return;
  }
  while (access(go.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > until) Die("no " + go + " within the wait");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, user, transport = "udp", ca, name;
  std::string peer, forge, forge_to, go;
  int refresh_after = -1, pause = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--server") server = argv[i + 1];
    else if (a == "--user") user = argv[i + 1];
    else if (a == "--transport") transport = argv[i + 1];
    else if (a == "--ca") ca = argv[i + 1];
    else if (a == "--name") name = argv[i + 1];
    else if (a == "--refresh-after") refresh_after = std::stoi(argv[i + 1]);
    else if (a == "--peer") peer = argv[i + 1];
    else if (a == "--pause") pause = std::stoi(argv[i + 1]);
    else if (a == "--forge") forge = argv[i + 1];
    else if (a == "--to") forge_to = argv[i + 1];
    else if (a == "--go") go = argv[i + 1];
    else Die("unknown argument " + std::string(a));
  }
  if (!forge.empty()) return ForgeStrays(forge, forge_to);
  const char* password = std::getenv("TURN_PASSWORD");
  if (server.empty() || user.empty() || !password) {
    Die("usage: TURN_PASSWORD=... turnprobe --server HOST:PORT --user NAME");
  }
  base::Result<std::shared_ptr<base::net::PacketConn>> conn = base::Fail(base::NewError("none"));
  if (transport == "udp") {
    conn = base::net::ListenPacket("udp4", "0.0.0.0:0");
  } else if (transport == "tcp" || transport == "tls") {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto stream = base::net::Dial(ctx, "tcp", server);
    if (stream && transport == "tls") {
      base::net::TLSConfig tls;
      tls.server_name = name;
      tls.ca_file = ca;
      auto secured = base::net::TLSConn::Client(ctx, *stream, tls);
      stream = secured ? base::Result<std::shared_ptr<base::net::Conn>>(*secured)
                       : base::Fail(secured.error());
    }
    cancel();
    if (!stream) Die("connect: " + stream.error().Message());
    conn = std::shared_ptr<base::net::PacketConn>(std::make_shared<vantrel::proto::STUNConn>(*stream));
  } else {
    Die("--transport is udp, tcp or tls");
  }
  if (!conn) Die("listen: " + conn.error().Message());
  turn::ClientConfig c;
  c.TURNServerAddr = server;
  c.Username = user;
  c.Password = password;
  c.Conn = *conn;
  // With a peer the trace lines show how each datagram came back (Data indication or ChannelData).
  c.LoggerFactory = std::make_shared<base::LoggerFactory>(
      base::StderrSink(), peer.empty() ? base::LogLevel::kDebug : base::LogLevel::kTrace);
  auto client = turn::Client::NewClient(c);
  if (!client) Die("client: " + client.error().Message());
  if (base::Error err = (*client)->Listen()) Die("listen: " + err.Message());
  auto relayed = (*client)->Allocate();
  if (!relayed) Die("allocate: " + relayed.error().Message());
  turn::Allocation* a = &(*relayed)->allocation();
  auto local = (*conn)->LocalAddr().IPPort();
  std::printf("allocated %s lifetime=%ld local=%d\n", a->RelayedAddr().String().c_str(),
              Seconds(a->Lifetime()), local ? local->Port() : 0);
  std::fflush(stdout);
  if (!peer.empty()) {
    auto to = base::net::AddrPort::Parse(peer);
    if (!to) Die("--peer: " + to.error().Message());
    turn::UDPConn& rc = **relayed;
    std::vector<uint8_t> buf(1500);
    auto ping = [&](const std::string& text) {
      auto b = rc.bindings().findByAddr(*to);
      const bool bound = b && b->state() == turn::bindingState::bindingStateReady;
      if (base::Error err = rc.WriteTo({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                       *to)) {
        Die("write: " + err.Message());
      }
      std::printf("sent %s as %s\n", text.c_str(), bound ? "channel data" : "indication");
      (void)rc.SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(20));
      auto p = rc.ReadFrom(buf);
      if (!p) Die("read: " + p.error().Message());
      std::printf("echo %s from %s\n", std::string(buf.begin(), buf.begin() + p->n).c_str(),
                  p->from.String().c_str());
      std::fflush(stdout);
    };
    auto wait_bound = [&] {
      for (int i = 0; i < 2000; ++i) {
        auto b = rc.bindings().findByAddr(*to);
        if (b && b->state() == turn::bindingState::bindingStateReady) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Die("the channel was not bound");
    };
    ping("ping-1");
    wait_bound();
    ping("ping-2");
    if (pause >= 0) {
      std::printf("paused\n");
      std::fflush(stdout);
      Wait(pause, go);
      ping("ping-3");
    }
  }
  if (refresh_after >= 0) {
    const std::string nonce = a->Nonce();
    Wait(refresh_after, go);
    a->onRefreshTimers(turn::timerIDRefreshAlloc);
    std::printf("refreshed lifetime=%ld nonce=%s\n", Seconds(a->Lifetime()),
                a->Nonce() == nonce ? "same" : "changed");
    std::printf("refreshing=%s\n", a->refreshing() ? "true" : "false");
  } else {
    if (base::Error err = a->refreshAllocation(a->Lifetime(), false)) {
      Die("refresh: " + err.Message());
    }
    std::printf("refreshed lifetime=%ld\n", Seconds(a->Lifetime()));
  }
  std::fflush(stdout);
  if (base::Error err = (*relayed)->Close()) Die("close: " + err.Message());
  // The release is not answered to us on purpose; give it time to leave before the socket goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("released\n");
  (*client)->Close();
  (void)(*conn)->Close();  // ends the read loop; nothing more to report
  return 0;
}
