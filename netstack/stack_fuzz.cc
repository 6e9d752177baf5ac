// Fuzz target for the stack's packet path. A core is set up holding an established connection
// with data in flight both ways (its peer is a second core), an open connection request and
// partial reassemblies of an IPv4 and an IPv6 datagram. The input is a sequence of records:
// raw packets; TCP segments on the open connection with fuzzed fields and options but a right
// checksum (so they reach the state machine); segments for other flows (SYN floods among them);
// fragments that collide with the partial datagrams; UDP datagrams; the passing of time; the
// owner's calls; and exchanges with the peer, some packets lost. After every record the
// harness checks that each queue and table is within its bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "netstack/ip.h"
#include "netstack/stack.h"
#include "netstack/tcp.h"
#include "netstack/wire.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace ns = vantrel::netstack;
namespace base = vantrel::base;
using vantrel::fuzz::FuzzInput;

const ns::Endpoint kProgram{ns::Addr::V4(10, 0, 0, 1), 40000};
const ns::Endpoint kTarget{ns::Addr::V4(198, 18, 0, 9), 443};

ns::Options Limits() {
  ns::Options o;
  o.secret = {1, 2, 3};
  o.max_requests = 16;
  o.out_queue = 64;
  o.max_time_wait = 4;
  o.time_wait = std::chrono::milliseconds(500);
  o.reassembly_bytes = 32 * 1024;
  o.reassembly_fragments = 8;
  o.udp_queue_bytes = 8 * 1024;
  o.max_udp_endpoints = 8;
  o.max_connections = 64;
  o.max_half_open = 8;
  o.rcvbuf = {4096, 65536, 262144};
  o.sndbuf = {4096, 16384, 65536};
  return o;
}

std::shared_ptr<base::PacketPool>& Pool() {
  static auto pool = base::PacketPool::Make(70000, 64, 64);
  return pool;
}

base::PacketBuffer Copy(const uint8_t* p, size_t n) {
  base::PacketBuffer b = Pool()->Get();
  if (n) std::memcpy(b.Append(n).data(), p, n);
  return b;
}

// A TCP segment from `from` to `to` with the given options bytes, a right checksum.
base::PacketBuffer Segment(const ns::Endpoint& from, const ns::Endpoint& to, uint32_t seq,
                           uint32_t ack, uint8_t flags, uint16_t wnd,
                           std::string_view options, size_t payload) {
  const size_t ip = ns::IPHeaderSize(from.addr);
  const size_t opt = (options.size() + 3) & ~size_t{3};
  base::PacketBuffer b = Pool()->Get();
  uint8_t* p = b.Append(ip + ns::kTCPHeader + opt + payload).data();
  std::memset(p, 0, ip + ns::kTCPHeader + opt + payload);
  std::memcpy(p + ip + ns::kTCPHeader, options.data(), options.size());
  uint8_t* t = p + ip;
  ns::Put16(t, from.port);
  ns::Put16(t + 2, to.port);
  ns::Put32(t + 4, seq);
  ns::Put32(t + 8, ack);
  t[12] = static_cast<uint8_t>(((ns::kTCPHeader + opt) / 4) << 4);
  t[13] = flags;
  ns::Put16(t + 14, wnd);
  const size_t len = ns::kTCPHeader + opt + payload;
  ns::Put16(t + 16, ns::TransportChecksum(from.addr, to.addr, ns::kProtoTCP, t, len));
  ns::WriteIPHeader(p, from.addr, to.addr, ns::kProtoTCP, len, 7, 0);
  return b;
}

struct World {
  base::Time now = base::VirtualClock::kDefaultStart;
  ns::Stack s{Limits()};
  ns::Stack peer{ns::Options{}};
  ns::ConnID sc = 0, pc = 0;
  std::vector<ns::Event> events;
  std::vector<ns::RequestID> requests;
  std::vector<ns::UDPID> udp;
  std::vector<base::PacketBuffer> out;

  World() {
    s.SetUDPHandler([this](const ns::UDPRequest& r) {
      if (!r.payload.empty() && (r.payload[0] & 1)) {
        if (auto id = s.OpenUDP(r.tuple)) udp.push_back(*id);
      }
    });
    pc = *peer.Connect({kProgram, kTarget});
    for (int i = 0; i < 6 && !sc; i++) {
      Exchange(0);
      TakeEvents();
      if (!requests.empty()) {
        sc = *s.Accept(requests.back());
        requests.pop_back();
      }
    }
    Exchange(0);
    Exchange(0);
    // Data both ways, some of it left on the way.
    std::vector<uint8_t> data(20000, 0x5a);
    if (sc) (void)s.Write(sc, data);
    (void)peer.Write(pc, data);
    Exchange(0);
    Exchange(3);
    // An open request, and the first fragments of an IPv4 and an IPv6 datagram.
    s.Input(Segment({kProgram.addr, 40001}, kTarget, 1000, 0, ns::kSYN, 65535, "", 0), now);
    for (bool v6 : {false, true}) {
      ns::Stack f{ns::Options{}};
      const ns::Tuple t = v6 ? ns::Tuple{{ns::Addr::FromIP(*base::net::IP::Parse("fd00::1")), 5000},
                                         {ns::Addr::FromIP(*base::net::IP::Parse("fd00::9")), 53}}
                             : ns::Tuple{{kProgram.addr, 5000}, {kTarget.addr, 53}};
      const ns::UDPID u = *f.OpenUDP(t);
      std::vector<uint8_t> big(5000, 1);
      (void)f.WriteUDP(u, big);
      std::vector<base::PacketBuffer> frags;
      f.TakeOutput(frags);
      s.Input(std::move(frags[0]), now);
      s.Input(std::move(frags[2]), now);
    }
    TakeEvents();
  }

  void TakeEvents() {
    events.clear();
    s.TakeEvents(events);
    for (auto& e : events) {
      if (e.kind == ns::Event::kRequest) requests.push_back(e.id);
    }
    events.clear();
    peer.TakeEvents(events);
  }

  // Carries each side's output to the other; `lose` drops every n-th packet (0: none).
  void Exchange(unsigned lose) {
    unsigned n = 0;
    out.clear();
    s.TakeOutput(out);
    for (auto& p : out) {
      if (lose && ++n % lose == 0) continue;
      peer.Input(std::move(p), now);
    }
    out.clear();
    peer.TakeOutput(out);
    for (auto& p : out) {
      if (lose && ++n % lose == 0) continue;
      s.Input(std::move(p), now);
    }
  }

  void Check() const {
    const ns::Usage u = s.usage();
    const ns::Options& o = s.options();
    if (u.requests > o.max_requests || u.out_queue > o.out_queue ||
        u.reassembly_bytes > o.reassembly_bytes || u.time_wait > o.max_time_wait ||
        u.udp_queue_max > o.udp_queue_bytes || u.udp_endpoints > o.max_udp_endpoints ||
        u.connections > o.max_connections || u.half_open > o.max_half_open || u.ooo_max > o.rcvbuf.max ||
        u.rcv_held_max > o.rcvbuf.max || u.snd_held_max > o.sndbuf.max) {
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World w;
  FuzzInput in(data, size);
  std::vector<uint8_t> buf(70000);
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    switch (op % 8) {
      case 0: {  // a raw packet
        auto bytes = in.Bytes(in.Pick(1600) + 1);
        w.s.Input(Copy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), w.now);
        break;
      }
      case 1:    // a segment on the open connection
      case 2: {  // a segment for another flow
        ns::Endpoint from = kProgram;
        if (op % 8 == 2) from.port = static_cast<uint16_t>(in.Pick(65536));
        const auto info = w.sc ? w.s.Info(w.sc) : std::nullopt;
        const uint32_t rcv = info ? info->rcv_nxt : 0, una = info ? info->snd_una : 0;
        const uint8_t flags = in.Byte();
        const int32_t dseq = static_cast<int16_t>(in.Pick(65536));
        const int32_t dack = static_cast<int16_t>(in.Pick(65536));
        const uint16_t wnd = static_cast<uint16_t>(in.Pick(65536));
        const auto options = in.Bytes(in.Pick(41));
        // Now and then a long one, as the device's offloads hand over: the receive buffer takes
        // such a segment's bytes in place, in the packet's own block.
        const size_t payload = (op & 0x40) ? 32768 + in.Pick(8192) : in.Pick(3000);
        w.s.Input(Segment(from, kTarget, rcv + static_cast<uint32_t>(dseq),
                          una + static_cast<uint32_t>(dack), flags, wnd, options, payload),
                  w.now);
        break;
      }
      case 3: {  // a fragment of one of a few datagrams, in either family
        const bool v6 = op & 8;
        const ns::Addr src = v6 ? ns::Addr::FromIP(*base::net::IP::Parse("fd00::1")) : kProgram.addr;
        const ns::Addr dst = v6 ? ns::Addr::FromIP(*base::net::IP::Parse("fd00::9")) : kTarget.addr;
        const uint32_t id = in.Pick(4);
        const uint32_t off = in.Pick(1024) * 8;
        const bool more = in.Chance(70);
        const size_t len = more ? (in.Pick(200) + 1) * 8 : in.Pick(1500);
        const size_t ip = ns::IPHeaderSize(src) + (v6 ? ns::kFragmentHeader : 0);
        base::PacketBuffer b = Pool()->Get();
        uint8_t* p = b.Append(ip + len).data();
        std::memset(p, static_cast<int>(op), ip + len);
        if (v6) {
          ns::WriteIPHeader(p, src, dst, 44, ns::kFragmentHeader + len, 0, 0);
          p[40] = ns::kProtoUDP;
          p[41] = 0;
          ns::Put16(p + 42, static_cast<uint16_t>(off | (more ? 1 : 0)));
          ns::Put32(p + 44, id);
        } else {
          ns::WriteIPHeader(p, src, dst, ns::kProtoUDP, len, static_cast<uint16_t>(id),
                            static_cast<uint16_t>((off / 8) | (more ? ns::kMoreFragments : 0)));
        }
        w.s.Input(std::move(b), w.now);
        break;
      }
      case 4: {  // time passes
        w.now += std::chrono::milliseconds(in.Pick(4000));
        w.s.Advance(w.now);
        w.peer.Advance(w.now);
        break;
      }
      case 5: {  // the owner's calls
        const uint8_t what = in.Byte();
        if (!w.requests.empty() && (what & 0x80)) {
          const ns::RequestID r = w.requests.back();
          w.requests.pop_back();
          if (what & 0x40) {
            (void)w.s.Refuse(r);
          } else if (auto c = w.s.Accept(r); c && !w.sc) {
            w.sc = *c;
          }
          break;
        }
        if (!w.sc) break;
        switch (what % 6) {
          case 0:
            (void)w.s.Write(w.sc, std::span(buf).first(in.Pick(40000)));
            break;
          case 1:
            (void)w.s.Read(w.sc, std::span(buf).first(in.Pick(40000) + 1));
            break;
          case 2:
            (void)w.s.CloseWrite(w.sc);
            break;
          case 3:
            (void)w.s.SetBuffers(w.sc, in.Pick(100000), in.Pick(100000));
            break;
          case 4:
            (void)w.s.SetNoDelay(w.sc, what & 8);
            break;
          case 5:
            if (what & 8) {
              w.s.Abort(w.sc);
            } else {
              w.s.Close(w.sc);
            }
            w.sc = 0;
            break;
        }
        break;
      }
      case 6: {  // an exchange with the peer, the peer's owner reading and writing
        (void)w.peer.Read(w.pc, buf);
        if (op & 8) (void)w.peer.Write(w.pc, std::span(buf).first(in.Pick(20000)));
        if (op & 16) (void)w.peer.CloseWrite(w.pc);
        w.Exchange(in.Pick(5));
        break;
      }
      case 7: {  // a UDP datagram
        const uint16_t sport = static_cast<uint16_t>(in.Pick(8) + 6000);
        const auto payload = in.Bytes(in.Pick(300));
        const size_t n = 8 + payload.size();
        base::PacketBuffer b = Pool()->Get();
        uint8_t* p = b.Append(20 + n).data();
        ns::Put16(p + 20, sport);
        ns::Put16(p + 22, 53);
        ns::Put16(p + 24, static_cast<uint16_t>(n));
        ns::Put16(p + 26, 0);
        std::memcpy(p + 28, payload.data(), payload.size());
        ns::Put16(p + 26, ns::TransportChecksum(kProgram.addr, kTarget.addr, ns::kProtoUDP,
                                                p + 20, n));
        ns::WriteIPHeader(p, kProgram.addr, kTarget.addr, ns::kProtoUDP, n, 9, 0);
        w.s.Input(std::move(b), w.now);
        for (auto id : w.udp) (void)w.s.ReadUDP(id);
        break;
      }
    }
    w.TakeEvents();
    w.Check();
    if (op & 0x40) {
      std::vector<base::PacketBuffer> drained;
      w.s.TakeOutput(drained);
    }
  }
  return 0;
}
