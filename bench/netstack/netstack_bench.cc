// The user-space stack's figures, each beside a reference from the same run.
//
// Bulk transfer: two cores on one thread, joined by handing each one's output packets to the
// other as they are (the pooled buffers move; no copy), one connection writing 64 KiB at a time
// and the other reading as fast as it can: bytes per second and CPU seconds per GB. Beside it,
// kernel TCP over loopback moving the same bytes in the same writes, and the ceiling of the path
// of our own: the packets alone taken from the pool, handed over and freed, with no TCP.
//
// Idle connections: one core holds 10,000 established connections (a second core opened them
// and is then dropped), each of which has carried a few bytes both ways and gone quiet: the
// heap bytes each costs, the free lists of the buffer pools aside.
//
//   netstack_bench [bulk MiB] [connections]
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/packet.h"
#include "base/time.h"
#include "bench/tcp_reference.h"
#include "netstack/stack.h"

using namespace vantrel;
using namespace vantrel::netstack;

namespace {

double CPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

base::Time Now() {
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return base::Time::FromReadings(t, t);
}

// Hands each stack's output to the other; returns how many packets moved.
size_t Exchange(Stack& a, Stack& b, std::vector<base::PacketBuffer>& buf) {
  const base::Time now = Now();
  a.Advance(now);
  b.Advance(now);
  size_t n = 0;
  buf.clear();
  n += a.TakeOutput(buf);
  if (!buf.empty()) b.Input(buf, now);
  buf.clear();
  n += b.TakeOutput(buf);
  if (!buf.empty()) a.Input(buf, now);
  return n;
}

struct Bulk {
  double seconds = 0, cpu = 0;
  uint64_t packets = 0;
};

Bulk Transfer(uint64_t total, uint32_t mtu) {
  Options o;
  o.mtu = mtu;
  Stack a(o), b(o);
  const Tuple t{{Addr::V4(10, 0, 0, 1), 40000}, {Addr::V4(198, 18, 0, 9), 443}};
  const ConnID ca = *a.Connect(t);
  std::vector<base::PacketBuffer> buf;
  std::vector<Event> ev;
  ConnID cb = 0;
  while (!cb) {
    Exchange(a, b, buf);
    ev.clear();
    b.TakeEvents(ev);
    for (auto& e : ev) {
      if (e.kind == Event::kRequest) cb = *b.Accept(e.id);
    }
  }
  for (int i = 0; i < 4; i++) Exchange(a, b, buf);
  std::vector<uint8_t> chunk(65536, 0x42), sink(1 << 20);
  uint64_t written = 0, read = 0;
  Bulk r;
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  while (read < total) {
    while (written < total) {
      auto w = a.Write(ca, std::span(chunk).first(std::min<uint64_t>(chunk.size(), total - written)));
      if (!w || *w == 0) break;
      written += *w;
    }
    r.packets += Exchange(a, b, buf);
    for (;;) {
      auto n = b.Read(cb, sink);
      if (!n || *n == 0) break;
      read += *n;
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = CPUSeconds() - cpu0;
  return r;
}

// The path alone: as many MTU-sized packets as the transfer moved, taken from a pool, handed
// over in batches and freed.
double PathAlone(uint64_t packets, uint32_t mtu) {
  auto pool = base::PacketPool::Make(mtu + 128, 64);
  std::vector<base::PacketBuffer> out, in;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < packets;) {
    out.clear();
    for (int i = 0; i < 64; i++) {
      out.push_back(pool->Get());
      out.back().Append(mtu)[0] = 1;
    }
    in.clear();
    for (auto& p : out) in.push_back(std::move(p));
    done += in.size();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  base::TuneAllocator();
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const size_t conns = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const uint64_t total = mib << 20;

  std::printf("bulk transfer, %llu MiB in 64 KiB writes, one connection:\n",
              static_cast<unsigned long long>(mib));
  for (uint32_t mtu : {1280u, 1500u}) {
    const Bulk r = Transfer(total, mtu);
    const double path = PathAlone(r.packets, mtu);
    std::printf("  two cores, one thread, MTU %u: %7.1f MB/s, %.2f CPU s/GB (%llu packets)\n", mtu,
                static_cast<double>(total) / r.seconds / 1e6, r.cpu / (static_cast<double>(total) / 1e9),
                static_cast<unsigned long long>(r.packets));
    std::printf("    the path alone (packets from the pool, handed over, freed): %7.1f MB/s\n",
                static_cast<double>(r.packets) * mtu / path / 1e6);
  }
  const double cpu0 = CPUSeconds();
  const auto kernel = bench::LoopbackTcp(65536, total);
  const double kcpu = CPUSeconds() - cpu0;
  const double ks = std::chrono::duration<double>(kernel).count();
  if (ks > 0) {
    std::printf("  kernel loopback TCP (reference):  %7.1f MB/s, %.2f CPU s/GB (both ends)\n",
                static_cast<double>(total) / ks / 1e6, kcpu / (static_cast<double>(total) / 1e9));
  }

  // --- idle connections ---
  const size_t before = HeapInUse();
  auto pool = base::PacketPool::Make(1280 + 128, 64);
  Options o;
  o.pool = pool;
  auto s = std::make_unique<Stack>(o);
  {
    Stack p{Options{}};
    std::vector<base::PacketBuffer> buf;
    std::vector<Event> ev;
    std::vector<ConnID> mine, theirs;
    for (size_t i = 0; i < conns; i++) {
      const Tuple t{{Addr::V4(10, 0, static_cast<uint8_t>(i >> 16), 1), static_cast<uint16_t>(1024 + (i & 0xffff))},
                    {Addr::V4(198, 18, 0, 9), 443}};
      theirs.push_back(*p.Connect(t));
      if (i % 256 == 255 || i + 1 == conns) {
        for (int k = 0; k < 4; k++) {
          Exchange(p, *s, buf);
          ev.clear();
          s->TakeEvents(ev);
          for (auto& e : ev) {
            if (e.kind == Event::kRequest) mine.push_back(*s->Accept(e.id));
          }
        }
      }
    }
    // A few bytes each way on every connection, read at once.
    const uint8_t hello[16] = {};
    uint8_t got[64];
    for (auto id : theirs) (void)p.Write(id, hello);
    for (auto id : mine) (void)s->Write(id, hello);
    for (int k = 0; k < 8; k++) {
      Exchange(p, *s, buf);
      for (auto id : mine) (void)s->Read(id, got);
      for (auto id : theirs) (void)p.Read(id, got);
    }
    // The delayed ACKs go out; then everything is quiet.
    const base::Time later = Now() + std::chrono::seconds(1);
    s->Advance(later);
    p.Advance(later);
    Exchange(p, *s, buf);
    buf.clear();
    s->TakeOutput(buf);
    buf.clear();
    std::printf("\nidle connections: %zu established, held by one core (%zu buffer chunks in use, "
                "timers pending: %s)\n",
                mine.size(), s->usage().data_chunks, s->NextWake() ? "yes" : "no");
  }
  const Usage u = s->usage();
  const size_t pools = pool->FreeBlocks() * pool->block_size() + u.data_chunks_free * u.data_chunk_size;
  const size_t held = HeapInUse() - before;
  std::printf("  heap held by the core: %zu bytes, of which pool free lists %zu\n", held, pools);
  std::printf("  per idle connection: %.0f bytes\n",
              static_cast<double>(held - pools) / static_cast<double>(u.connections));
  return 0;
}
