// Test support for TCP: two stacks on a link with a connection between them, and the programs
// at its ends: a writer of a pseudo-random stream and a reader that hashes what arrives.
#pragma once

#include <gtest/gtest.h>

#include "base/io.h"
#include "netstack/test_link.h"
#include "netstack/ip.h"
#include "netstack/tcp.h"
#include "netstack/wire.h"

namespace vantrel::netstack::testing {

inline Endpoint Ep(const char* ip, uint16_t port) {
  return {Addr::FromIP(*base::net::IP::Parse(ip)), port};
}

// The flows the tests run over, as the connecting side sees them.
inline std::vector<std::pair<const char*, Tuple>> Families() {
  return {{"v4", {Ep("10.0.0.1", 40000), Ep("198.18.0.9", 443)}},
          {"v6", {Ep("fd00::1", 40000), Ep("fd00::99", 443)}}};
}

// One end of a stream: what it has to write and what it has read.
struct Flow {
  uint64_t seed = 1;
  uint64_t to_write = 0, written = 0;
  bool close_after = false, closed_write = false;
  uint64_t read = 0;
  uint64_t hash = 1469598103934665603ULL;
  bool eof = false;
  base::Error err;
  bool reading = true;
  size_t chunk = 16384;

  uint64_t ExpectedHash(uint64_t n, uint64_t seed_of_writer) const {
    uint64_t h = 1469598103934665603ULL;
    for (uint64_t i = 0; i < n; i++) {
      const uint8_t b = StreamByte(seed_of_writer, i);
      h = Fnv(&b, 1, h);
    }
    return h;
  }
};

struct TCPPair {
  base::VirtualClock clock;
  Stack a;
  Stack b;
  Link link{a, b, clock};
  Events ea, eb;
  ConnID ca = 0, cb = 0;
  bool auto_accept = true;
  Flow fa, fb;  // what a writes and reads, what b writes and reads

  TCPPair(const Options& oa, const Options& ob) : a(oa), b(ob) {
    link.each = [this] { Drive(); };
  }

  // The tuple as a sees it (b sees it mirrored).
  Tuple ta;
  Tuple Mirror(const Tuple& t) const { return {t.remote, t.local}; }

  void Pump(Stack& s, ConnID id, Flow& f) {
    if (!id) return;
    std::vector<uint8_t> buf(f.chunk);
    while (f.written < f.to_write) {
      const size_t n = std::min<uint64_t>(f.chunk, f.to_write - f.written);
      for (size_t i = 0; i < n; i++) buf[i] = StreamByte(f.seed, f.written + i);
      auto w = s.Write(id, {buf.data(), n});
      if (!w || *w == 0) break;
      f.written += *w;
    }
    if (f.close_after && !f.closed_write && f.written == f.to_write) {
      f.closed_write = !s.CloseWrite(id);
    }
    while (f.reading && !f.eof && !f.err) {
      auto r = s.Read(id, buf);
      if (!r) {
        if (r.error() == base::kEOF) {
          f.eof = true;
        } else {
          f.err = r.error();
        }
        break;
      }
      if (*r == 0) break;
      f.hash = Fnv(buf.data(), *r, f.hash);
      f.read += *r;
    }
  }

  void Drive() {
    const size_t before_a = ea.all.size(), before_b = eb.all.size();
    ea.Take(a);
    eb.Take(b);
    if (auto_accept) {
      for (size_t i = before_b; i < eb.all.size(); i++) {
        if (eb.all[i].kind == Event::kRequest && !cb) {
          auto c = b.Accept(eb.all[i].id);
          if (c) cb = *c;
        }
      }
      for (size_t i = before_a; i < ea.all.size(); i++) {
        if (ea.all[i].kind == Event::kRequest && !ca) {
          auto c = a.Accept(ea.all[i].id);
          if (c) ca = *c;
        }
      }
    }
    Pump(a, ca, fa);
    Pump(b, cb, fb);
  }

  // a connects to b over `t` (as a sees it), or b to a when `from_b`.
  bool Connect(const Tuple& t, bool from_b = false,
               base::Duration limit = std::chrono::seconds(30)) {
    ta = t;
    auto c = from_b ? b.Connect(Mirror(t)) : a.Connect(t);
    if (!c) return false;
    (from_b ? cb : ca) = *c;
    return link.Run(
        [&] {
          return cb && ea.Has(ca, kEventConnected) && eb.Has(cb, kEventConnected);
        },
        limit);
  }

  // Both ways `n` bytes, each side closing its writing after; true when both read all and EOF.
  bool Transfer(uint64_t a_to_b, uint64_t b_to_a, base::Duration limit = std::chrono::seconds(600)) {
    fa.seed = 11;
    fb.seed = 22;
    fa.to_write = a_to_b;
    fb.to_write = b_to_a;
    fa.close_after = fb.close_after = true;
    return link.Run([&] { return (fa.eof || fa.err) && (fb.eof || fb.err); }, limit);
  }

  void ExpectWhole() {
    EXPECT_FALSE(fa.err) << fa.err.Message();
    EXPECT_FALSE(fb.err) << fb.err.Message();
    EXPECT_EQ(fb.read, fa.to_write);
    EXPECT_EQ(fa.read, fb.to_write);
    EXPECT_EQ(fb.hash, fb.ExpectedHash(fa.to_write, fa.seed));
    EXPECT_EQ(fa.hash, fa.ExpectedHash(fb.to_write, fb.seed));
  }
};

// The TCP header of a packet the link carries (IPv4 or IPv6 without extension headers).
struct Seen {
  bool v6;
  size_t tcp;  // offset of the TCP header
  uint8_t flags;
  uint32_t seq, ack;
  size_t payload;
};
inline std::optional<Seen> Look(const base::PacketBuffer& p) {
  if (p.size() < 40) return std::nullopt;
  const bool v6 = (p.data()[0] >> 4) == 6;
  const size_t ip = v6 ? 40 : static_cast<size_t>(p.data()[0] & 15) * 4;
  const uint8_t proto = v6 ? p.data()[6] : p.data()[9];
  if (proto != 6 || p.size() < ip + 20) return std::nullopt;
  const uint8_t* t = p.data() + ip;
  const size_t doff = static_cast<size_t>(t[12] >> 4) * 4;
  return Seen{v6, ip, t[13], Get32(t + 4), Get32(t + 8), p.size() - ip - doff};
}

// The TSval of a segment that carries timestamps.
inline std::optional<uint32_t> TSval(const base::PacketBuffer& p) {
  auto s = Look(p);
  if (!s) return std::nullopt;
  const uint8_t* t = p.data() + s->tcp;
  const size_t doff = static_cast<size_t>(t[12] >> 4) * 4;
  for (size_t i = kTCPHeader; i + 1 < doff;) {
    if (t[i] == 0) break;
    if (t[i] == 1) {
      i++;
      continue;
    }
    if (t[i] == 8 && t[i + 1] == 10 && i + 10 <= doff) return Get32(t + i + 2);
    i += t[i + 1] ? t[i + 1] : 1;
  }
  return std::nullopt;
}

// A TCP segment from `from` to `to`, as a peer would send it.
inline base::PacketBuffer Segment(const Endpoint& from, const Endpoint& to, uint32_t seq,
                                  uint32_t ack, uint8_t flags, uint16_t wnd = 65535,
                                  const TCPOptions& o = {}, std::span<const uint8_t> data = {}) {
  static auto pool = base::PacketPool::Make(70000, 64, 64);
  base::PacketBuffer p = pool->Get();
  const size_t ip = IPHeaderSize(from.addr), opt = OptionsSize(o);
  uint8_t* b = p.Append(ip + kTCPHeader + opt + data.size()).data();
  if (!data.empty()) std::memcpy(b + ip + kTCPHeader + opt, data.data(), data.size());
  WriteTCPHeader(b + ip, from.addr, to.addr, from.port, to.port, seq, ack, flags, wnd, o,
                 data.size());
  WriteIPHeader(b, from.addr, to.addr, kProtoTCP, kTCPHeader + opt + data.size(), 1, 0);
  return p;
}

}  // namespace vantrel::netstack::testing
